#!/usr/bin/env bash
# Throughput of state-changing management calls (account created, remark
# edited) with and without the change journal: two korven builds side by side,
# each with its own fresh configuration directory.
#
#   KORVEN_BENCH_BEFORE=<build dir> KORVEN_BENCH_AFTER=<build dir> \
#     bench/journal/run.sh [calls per run] [runs]        (defaults 2000 and 7)
#
# Each build dir needs a korven binary (scripts/build.sh <dir>
# -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF). Prints farm-bench's figures:
# A is the build with the journal, B the one before; A/B above 1 is slower.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
calls="${1:-2000}"
runs="${2:-7}"
before="${KORVEN_BENCH_BEFORE:?build dir of the code before}"
after="${KORVEN_BENCH_AFTER:-$root/build-release}"

work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {  # build dir, name; sets $port
  port=$(free_port)
  mkdir -p "$work/$2"
  (cd "$work/$2" && KORVEN_PROXY_HTTP_PORT=$port KORVEN_INIT_ADMIN_PWD=bench-pass \
     exec "$1/korven" >/dev/null 2>&1) &
  pids+=($!)
  for _ in $(seq 300); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/ajax.php" && break
    sleep 0.1
  done
}

start "$after" after; pa=$port
start "$before" before; pb=$port
farm-bench -n "$runs" --timeout 900 --vs "python3 $root/bench/journal/client.py $pb $calls" \
  -- python3 "$root/bench/journal/client.py" "$pa" "$calls"
