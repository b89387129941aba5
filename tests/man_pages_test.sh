#!/usr/bin/env bash
# Every manual page renders without a warning and has its NAME and DESCRIPTION.
# Usage: man_pages_test.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
  name=$(basename "$page")
  name=${name%.*}
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || { echo "$page: $warnings"; status=1; }
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for want in NAME DESCRIPTION "$name -"; do
    [[ $text == *"$want"* ]] || { echo "$page: no '$want'"; status=1; }
  done
done
[[ $status -eq 0 ]] && echo "manual pages: $# render cleanly"
exit $status
