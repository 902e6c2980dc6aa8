#!/usr/bin/env bash
# Throughput of state-changing management calls (account created, remark
# edited) with and without the change journal: two korven builds side by side,
# each with its own fresh configuration directory.
#
#   KORVEN_BENCH_BEFORE=<build dir> KORVEN_BENCH_AFTER=<build dir> \
#     bench/journal/run.sh [calls per run] [runs]        (defaults 2000 and 7)
#
# Each build dir needs a korven binary (scripts/build.sh <dir>
# -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF). Prints bench/vs.py's figures:
# A is the build with the journal, B the one before; A/B above 1 is slower.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
calls="${1:-2000}"
runs="${2:-7}"
before="${KORVEN_BENCH_BEFORE:?build dir of the code before}"
after="${KORVEN_BENCH_AFTER:-$root/build-release}"

source "$root/bench/lib.sh"
bench_work_with_korvens

start() {  # build dir, name; sets $port
  bench_korven_start "$1/korven" "$work/$2"
  pids+=("$BENCH_PID")
  port=$BENCH_PORT
}

start "$after" after; pa=$port
start "$before" before; pb=$port
python3 "$root/bench/vs.py" -n "$runs" --b "python3 $root/bench/journal/client.py $pb $calls" \
  --a "python3 $root/bench/journal/client.py $pa $calls"
