#!/usr/bin/env bash
# Event-stream fan-out: STREAMS browsers hold "/events" open on one korven;
# a node renamed through "/ajax.php" must reach all of them. Prints, per
# trial, how many streams were open, korven's memory growth per stream and
# the delay from the rename until each stream had the frame (the first
# stream, the 50th and 99th percentile and the slowest, measured by the
# receiving client).
#
#   bench/events/run.sh [streams] [trials]   (defaults 10000 and 3)
#   bench/events/run.sh resume [streams] [missed] [trials]
#                                            (defaults 1000, 100 and 3)
#
# The resume mode has `missed` frames published while no stream is open,
# then `streams` streams reconnect at once naming the id they stood at, and
# prints when each of them had caught up (the last missed frame arrived).
#
# KORVEN_BENCH_BUILD names a build directory to use instead of building
# build-release. Goals: every stream receives the frame, 99th percentile at
# most 100 ms, at most 32 KiB per open stream; resuming, all caught up
# within 1 s.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mode=fanout
if [ "${1:-}" = resume ]; then
  mode=resume
  shift
  streams="${1:-1000}"
  missed="${2:-100}"
  trials="${3:-3}"
else
  streams="${1:-10000}"
  trials="${2:-3}"
fi
# The server holds one descriptor per stream and so does the client.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((streams + 1100)) ]; then
  echo "bench: descriptor limit $(ulimit -n) is too low for $streams streams" >&2
  exit 1
fi

build="${KORVEN_BENCH_BUILD:-$root/build-release}"
if [ -z "${KORVEN_BENCH_BUILD:-}" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi
tool="$build/events_client"
if [ ! -x "$tool" ] || [ "$root/bench/events/events_client.cpp" -nt "$tool" ]; then
  g++ -std=c++20 -O2 -o "$tool" "$root/bench/events/events_client.cpp"
fi

source "$root/bench/lib.sh"
work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
cleanup() {
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

# 250 streams per source address, well within the per-address share.
sources=$(( (streams + 249) / 250 ))
[ "$sources" -gt 250 ] && sources=250

api() { bench_api "$kport" "$1"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

for trial in $(seq "$trials"); do
  rm -rf "$work/korven"
  bench_korven_start "$build/korven" "$work/korven"
  kpid=$BENCH_PID kport=$BENCH_PORT
  token=$(bench_login "$kport")
  # A board on an address where nothing answers: its checks change nothing.
  id=$(api "c=term&a=info&act=add&ttype=single&ip=127.254.0.1&name=bench&token=$token" |
       field '["data"]["id"]')
  echo "trial $trial:"
  if [ "$mode" = resume ]; then
    "$tool" "$kport" "$token" "$id" "$streams" "$sources" "$kpid" resume "$missed" | sed 's/^/  /'
  else
    "$tool" "$kport" "$token" "$id" "$streams" "$sources" "$kpid" 3 | sed 's/^/  /'
  fi
  kill "$kpid" 2>/dev/null || true
  wait "$kpid" 2>/dev/null || true
  kpid=
done
