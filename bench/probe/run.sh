#!/usr/bin/env bash
# What the liveness probes cost korven: a simulated fleet of cluster boards
# with cores (1,000 boards and cores by default) is added and synchronised,
# then korven's CPU time is read from /proc over a quiet window, once with
# the probes on (PROBE_INTERVAL, 15 s by default) and once with them off, in
# the same run.
#
#   bench/probe/run.sh [clusters] [cores per board] [window seconds] [interval]
#     defaults: 40 24 60 15   (40 boards + 960 cores = 1,000 probed nodes)
#
# Environment: BUILD_DIR (default build-release, built here when missing).
# Prints korven's CPU use in the window as a share of one core for both runs,
# their difference (the probes' cost) and the probe rounds seen in the fleet.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
clusters="${1:-40}"
cores="${2:-24}"
window="${3:-60}"
interval="${4:-15}"
build="${BUILD_DIR:-$root/build-release}"

if [ ! -x "$build/korven" ] || [ ! -x "$build/tools/devsim/korven-devsim" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi

work="$(mktemp -d /tmp/korven-bench-probe-XXXXXX)"
cleanup() {
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  [ -n "${dpid:-}" ] && kill "$dpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

password="bench pw"
image="registry.example.com/korven/orb_sdk:orb_sdk_3.0.0"
net="127.$((60 + RANDOM % 60))"
mkdir -p "$work/sim"
"$build/tools/devsim/korven-devsim" --clusters "$clusters" --cores "$cores" --instances 0 \
  --net "$net" --password "$password" --sdk-image "$image" --state "$work/sim/state" \
  --summary-file "$work/sim/summary.json" >"$work/sim/out" 2>"$work/sim/err" &
dpid=$!
for _ in $(seq 600); do [ -f "$work/sim/summary.json" ] && break; sleep 0.1; done
[ -f "$work/sim/summary.json" ] || { echo "devsim did not start"; cat "$work/sim/err"; exit 1; }

# One korven with PROBE_INTERVAL=$1: add the fleet, wait until every core is
# at 3, let it settle, then measure. Prints the CPU share in percent.
measure() {
  local probe_interval="$1" port
  bench_korven_start "$build/korven" "$work/korven-$1" KORVEN_ORB_SYS_PWD="$password" \
    KORVEN_ORB_SDK_IMAGE="$image" KORVEN_PROBE_INTERVAL="$probe_interval"
  kpid=$BENCH_PID port=$BENCH_PORT
  api() { bench_api "$port" "$1"; }
  local token
  token=$(bench_login "$port")
  python3 - "$work/sim/summary.json" <<'PY' | while read -r ip; do api "c=term&a=info&act=add&ttype=z36&name=b&ip=$ip&token=$token" >/dev/null; done
import json, sys
for c in json.load(open(sys.argv[1]))["clusters"]: print(c["ip"])
PY
  local want=$((clusters * cores)) ready=0
  for _ in $(seq 3000); do
    ready=$(api "c=term&a=search&ttype=coreboard&page=1&limit=100000&rand=$RANDOM$RANDOM&token=$token" |
      python3 -c 'import json,sys; print(sum(1 for c in json.load(sys.stdin).get("data") or [] if c["status"] == 3))')
    [ "$ready" -ge "$want" ] && break
    sleep 0.2
  done
  [ "$ready" -ge "$want" ] || { echo "not synchronised: $ready/$want" >&2; exit 1; }
  sleep 5
  local t0 t1
  t0=$(ticks "$kpid")
  sleep "$window"
  t1=$(ticks "$kpid")
  # Every board and core still normal: no probe mistook a live one for dead.
  local bad
  bad=$(api "c=term&a=search&ttype=coreboard&page=1&limit=100000&rand=$RANDOM$RANDOM&token=$token" |
    python3 -c 'import json,sys; print(sum(1 for c in json.load(sys.stdin).get("data") or [] if c["status"] != 3))')
  echo "interval=$probe_interval not-normal-after-window=$bad fds=$(ls /proc/$kpid/fd | wc -l)" >&2
  kill "$kpid"; wait "$kpid" 2>/dev/null || true
  kpid=""
  python3 -c "print(f'{100.0 * ($t1 - $t0) / $hz / $window:.3f}')"
}

on=$(measure "$interval")
off=$(measure 0)
nodes=$((clusters * (1 + cores)))
echo "boards and cores probed: $nodes, every $interval s, window $window s"
echo "korven CPU with probes:    $on % of one core"
echo "korven CPU without probes: $off % of one core"
python3 -c "print(f'probe cost: {$on - $off:.3f} % of one core')"
