#!/usr/bin/env bash
# Builds the fuzz targets with clang (which also checks the lock annotations)
# and runs each for a bounded time over its corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh [seconds per target]     (default 30)
#   scripts/fuzz.sh build [targets...]       builds only, the named targets
#                                            too (e.g. korven_unit_tests: the
#                                            same ASan+UBSan build runs them)
# New inputs go to a scratch directory, never into the repository; a crash
# fails the run and prints where its input was kept.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_only=
if [ "${1:-}" = build ]; then
  build_only=1
  shift
fi
seconds="${1:-30}"
"$root/scripts/install-deps.sh" checks

dir="$root/build-fuzz"
export CCACHE_BASEDIR="$root"
# The test binaries share a precompiled header, which ccache caches only
# with these relaxations (the header holds library headers alone).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# With the tests configured, so that the unit tests can be built here too.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEN_FUZZ=ON -DKORVEN_TESTS=ON >/dev/null
# The library alone first: it is what the lock annotations are checked on.
if [ -n "$build_only" ]; then
  ninja -C "$dir" -j "$(nproc)" korven_core korven_fuzz_all "$@"
  exit 0
fi
ninja -C "$dir" -j "$(nproc)" korven_core korven_fuzz_all

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
# One target per core at a time: each is a single process on one core, so
# the stage takes its share of the wall clock, not the sum of the targets.
slots="$(nproc)"
run_one() {  # binary, name; a failure leaves its report to be printed at the end
  local bin="$1" name="$2" corpus="$root/fuzz/corpus/$2"
  mkdir -p "$scratch/$name" "$scratch/$name.crash"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=0 -artifact_prefix="$scratch/$name.crash/" \
       "$scratch/$name" $( [ -d "$corpus" ] && echo "$corpus" ) \
       >"$scratch/$name.log" 2>&1; then
    {
      echo "fuzz $name failed:"
      tail -n 60 "$scratch/$name.log"
      for f in "$scratch/$name.crash"/*; do
        [ -f "$f" ] || continue
        echo "failing input of $name (base64):"; base64 -w 0 "$f"; echo
      done
    } >"$scratch/$name.report"
    return 1
  fi
}
pids=()
for bin in "$dir"/fuzz/korven_*_fuzz; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"; name="${name#korven_}"; name="${name%_fuzz}"
  if [ "${#pids[@]}" -ge "$slots" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
  echo "fuzz $name for ${seconds}s"
  run_one "$bin" "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for report in "$scratch"/*.report; do
  [ -f "$report" ] && cat "$report"
done
exit $status
