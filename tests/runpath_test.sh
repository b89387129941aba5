#!/usr/bin/env bash
# No program or library of this build, in the build tree or installed, has a run path
# with an empty or relative entry: the loader reads those from the current folder, so
# root starting a program from a folder another user owns would load that user's
# libraries. Entries are absolute folders or $ORIGIN-based. readelf reads either target.
# Usage: runpath_test.sh BUILD
set -uo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null || { echo "install failed"; exit 1; }
status=0 checked=0
while IFS= read -r -d '' f; do
  [[ $(od -An -N4 -tx1 "$f" | tr -d ' ') == 7f454c46 ]] || continue
  readelf -h "$f" 2>/dev/null | grep -qE 'Type: +(EXEC|DYN)' || continue
  checked=$((checked + 1))
  while IFS= read -r path; do
    IFS=: read -ra entries <<<"$path:"  # the extra ':' keeps a trailing empty entry visible
    for ((i = 0; i < ${#entries[@]} - 1; i++)); do
      e=${entries[i]}
      # shellcheck disable=SC2016  # $ORIGIN is the loader's, not the shell's
      [[ $e == /* || $e == '$ORIGIN' || $e == '$ORIGIN/'* ]] && continue
      echo "${f#"$build_dir"/}: run path [$path] has the entry '$e'"
      status=1
      break
    done
  done < <(readelf -dW "$f" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]$/\2/p')
done < <(find "$build_dir" "$prefix" -type f ! -name '*.o' ! -name '*.a' ! -path '*/CMakeFiles/*' -print0)
[[ $checked -gt 10 ]] || { echo "only $checked programs and libraries found"; status=1; }
[[ $status -eq 0 ]] && echo "run paths: $checked programs and libraries, no empty or relative entry"
exit $status
