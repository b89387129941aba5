#!/usr/bin/env bash
# The tree builds as an integrator would first build it, with nothing but the build type
# (tests on, warnings not errors, the compiler's -O3) and without a single warning: a
# warning the presets turn into an error must not wait for a plain build to show.
# With TREE_CACHE set and ccache installed, an object whose sources and flags are those
# of an earlier run comes from that cache, with its warnings (ccache keeps what the
# compiler said): a run compiles only what changed. The tree is built afresh in WORK, a
# folder of its own at the same place each time (the test programs carry paths into
# it), and removed after.
# Usage: plain_build_test.sh SOURCE WORK JOBS [CMAKE-ARG...]
set -uo pipefail
source_dir=$1 work=$2 jobs=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
if [[ -n ${TREE_CACHE:-} ]] && command -v ccache >/dev/null; then
  export CCACHE_DIR=$TREE_CACHE CCACHE_MAXSIZE=500M
  set -- -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
fi
cmake -S "$source_dir" -B "$work/b" -DCMAKE_BUILD_TYPE=Release "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "plain configure failed"; exit 1; }
# At the lowest priority: it runs beside the other tests and takes what they leave idle.
nice -n 19 cmake --build "$work/b" -j "$jobs" >"$work/build.log" 2>&1
built=$?
if grep -q 'warning:' "$work/build.log"; then
  grep -B2 -A6 'warning:' "$work/build.log" | head -80
  echo "the plain Release build warns"
  exit 1
fi
[[ $built -eq 0 ]] || { tail -40 "$work/build.log"; echo "the plain Release build failed"; exit 1; }
grep -q 'TFTPC_WERROR:BOOL=OFF' "$work/b/CMakeCache.txt" || { echo "-Werror is on by default"; exit 1; }
echo "plain Release build: built without a warning"
