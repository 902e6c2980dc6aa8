#!/usr/bin/env bash
# Waited device calls under load: "/sync" list calls through korven against
# nginx proxying the same path to the same simulated device, side by side.
#
#   bench/proxy/run.sh [seconds per run]   (default 5)
#
# KORVEN_BENCH_BUILD names a build directory to use instead of building
# build-release. Prints calls per second of each run and the ratio
# korven/nginx.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
secs="${1:-5}"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
build="${KORVEN_BENCH_BUILD:-$root/build-release}"
if [ -z "${KORVEN_BENCH_BUILD:-}" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi

work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
chmod 755 "$work"  # nginx workers run as another user
cleanup() {
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"

# One single board with a few instances; its SDK answers on port 81.
net="127.$((200 + $$ % 50))"
"$build/tools/devsim/korven-devsim" --singles 1 --instances 8 --net "$net" --password bench \
  --sdk-image reg.example.com/orb/sdk:orb_1.0 --state "$work/devsim" \
  --summary-file "$work/summary.json" >/dev/null 2>"$work/devsim.err" &
spid=$!
for _ in $(seq 100); do [ -f "$work/summary.json" ] && break; sleep 0.1; done
ip=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["singles"][0]["ip"])' "$work/summary.json")

nport=$(bench_free_port)
cat > "$work/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location /sync/ { proxy_pass http://$ip:81/; }
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work"

# Errors only: one log line per call would measure the log.
bench_korven_start "$build/korven" "$work/korven" -- -log 1
kpid=$BENCH_PID kport=$BENCH_PORT
token=$(bench_login "$kport")

path="/sync/dc_api/v1/list/$ip?token=$token"
check() {  # url: both must hand back the device's list of 8
  local n
  n=$(curl -s "$1" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
  [ "$n" = 8 ] || { echo "bench: $1 answered $n instances" >&2; exit 1; }
}
rps() {  # url
  wrk -t2 -c32 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

check "http://127.0.0.1:$kport$path"
check "http://127.0.0.1:$nport$path"
k=$(rps "http://127.0.0.1:$kport$path")
n=$(rps "http://127.0.0.1:$nport$path")
printf '%-22s %14s %14s %10s\n' "case" "korven calls/s" "nginx calls/s" "ratio"
printf '%-22s %14s %14s %10s\n' "/sync list" "$k" "$n" "$(ratio "$k" "$n")"
