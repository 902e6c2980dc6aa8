#!/usr/bin/env bash
# Static files and the management API under load: korven against nginx
# serving the same files on the same machine, side by side.
#
#   bench/http/run.sh [seconds per run] [rounds]   (defaults 5 and 3)
#
# Prints requests per second of each case and the ratio korven/nginx.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
secs="${1:-5}"
rounds="${2:-3}"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# KORVEN_BENCH_BUILD names a build directory to use instead of building
# build-release.
build="${KORVEN_BENCH_BUILD:-$root/build-release}"
if [ -z "${KORVEN_BENCH_BUILD:-}" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi

work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
chmod 755 "$work"  # nginx workers run as another user
cleanup() {
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"

mkdir -p "$work/korven/share" "$work/korven/html"
head -c 200 /dev/urandom | base64 > "$work/korven/share/small.txt"
head -c 1048576 /dev/urandom > "$work/korven/share/big.bin"
# The same small file in the installation's own tree, which follows links
# anywhere: the difference to the share is the share's confinement check.
cp "$work/korven/share/small.txt" "$work/korven/html/small.txt"

nport=$(bench_free_port)
cat > "$work/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types { text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nport;
    location /share/ { alias $work/korven/share/; }
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work"

# korven keeps small files in memory once they have gone unchanged for two
# seconds; files on a real server were written long before they are asked
# for, so the runs start after that.
sleep 2

bench_korven_start "$build/korven" "$work/korven"
kpid=$BENCH_PID kport=$BENCH_PORT

check() {  # url: both servers must really answer with the file
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$1")
  [ "${got%% *}" = 200 ] || { echo "bench: $1 answered $got" >&2; exit 1; }
}
rps() {  # url
  wrk -t2 -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One case: korven and nginx take turns `rounds` times, so a slow moment of
# the machine hits both; the row shows the median of each and the median of
# the rounds' ratios, and the ratios of all rounds for the spread.
row() {  # label korven-url nginx-url
  local ks="" ns="" rs="" k n
  for _ in $(seq "$rounds"); do
    k=$(rps "$2")
    n=$(rps "$3")
    ks="$ks $k"
    ns="$ns $n"
    rs="$rs $(ratio "$k" "$n")"
  done
  printf '%-22s %14s %14s %10s   %s\n' "$1" "$(echo "$ks" | median)" "$(echo "$ns" | median)" \
    "$(echo "$rs" | median)" "${rs# }"
}

printf '%-22s %14s %14s %10s   %s\n' "case" "korven req/s" "nginx req/s" "ratio" "ratio per round"
for f in small.txt big.bin; do
  check "http://127.0.0.1:$kport/share/$f"
  check "http://127.0.0.1:$nport/share/$f"
  row "static $f" "http://127.0.0.1:$kport/share/$f" "http://127.0.0.1:$nport/share/$f"
done
check "http://127.0.0.1:$kport/small.txt"
row "small.txt, web root" "http://127.0.0.1:$kport/small.txt" "http://127.0.0.1:$nport/share/small.txt"

token=$(bench_login "$kport")
row "home.check vs small" "http://127.0.0.1:$kport/ajax.php?c=home&a=check&token=$token" \
  "http://127.0.0.1:$nport/share/small.txt"
