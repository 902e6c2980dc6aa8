#!/usr/bin/env bash
# Configures and builds one build directory: build.sh <dir> [cmake options...]
# KORVEN_BUILD_TARGETS (space-separated) builds only those targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
# Clones in other places (CI) reuse the compiler cache of this one.
export CCACHE_BASEDIR="$root"
# The test binaries share a precompiled header, which ccache caches only
# with these relaxations (the header holds library headers alone).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# With debug information ccache would key every object on the build
# directory's absolute path, so a clone elsewhere could never hit.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
else
  cmake "$dir" "$@" >/dev/null
fi
# shellcheck disable=SC2086  # the target list is meant to split
ninja -C "$dir" -j "$(nproc)" ${KORVEN_BUILD_TARGETS:-}
