#!/usr/bin/env bash
# The public C headers must mean the same on the 64-bit build machine and the 32-bit
# handset, whatever the large-file and time settings: no record or prototype may use
# off_t, time_t, long or ssize_t (their size changes with them). Comments are ignored.
set -euo pipefail
src=$1
status=0
for h in "$src"/*/include/*/*.h; do
  # Drop block and line comments and string literals, then look for the types.
  hits=$(sed -E ':a;N;$!ba;s#/\*([^*]|\*+[^*/])*\*+/##g' "$h" | sed -E 's#//.*##; s#"([^"\\]|\\.)*"#""#g' |
         grep -nwE 'off_t|time_t|long|ssize_t|suseconds_t|clock_t' || true)
  if [[ -n $hits ]]; then
    echo "${h#"$src"/}: a size that differs between targets:"
    echo "$hits"
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "public headers: fixed-size types only"
exit $status
