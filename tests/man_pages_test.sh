#!/usr/bin/env bash
# Every manual page renders without a warning and has the sections its kind needs: a
# program's page its exit statuses, a daemon's its signals, a file's page its keys and an
# example; each its files and references.
# Usage: man_pages_test.sh --all|--some PAGE...   (--some: not every page is built here,
#   so references are not checked)
set -uo pipefail
all=$1
shift
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for page in "$@"; do
  file=$(basename "$page")
  name=${file%.*} section=${file##*.}
  # Rendered once, as man would (tables, plain text); the warnings come with it.
  text=$(groff -man -t -k -Tutf8 -ww -P-cbou "$page" 2>"$work/warnings")
  warnings=$(<"$work/warnings")
  [[ -z $warnings ]] || { echo "$page: $warnings"; status=1; }
  [[ $text == *"$name - "* ]] || { echo "$page: no '$name - ' in NAME"; status=1; }
  want=(NAME SYNOPSIS DESCRIPTION FILES "SEE ALSO")
  case $section in
    5) want+=(KEYS EXAMPLE) ;;
    *) want+=("EXIT STATUS") ;;
  esac
  case $name in tftpClient | tftp | secd) want+=(SIGNALS) ;; esac
  for heading in "${want[@]}"; do
    grep -qx "$heading" <<<"$text" || { echo "$page: no $heading section"; status=1; }
  done
  # A page that points to another names one that is built too.
  [[ $all == --all ]] || continue
  while read -r ref; do
    [[ -n $ref ]] || continue
    found=0
    for other in "$@"; do [[ $(basename "$other") == "$ref" ]] && found=1; done
    [[ $found -eq 1 ]] || { echo "$page: SEE ALSO names $ref, which is not built"; status=1; }
  # A name hyphenated at a line's end is joined again first.
  done < <(sed -n '/^SEE ALSO$/,/^[^ ]/{/^ /p}' <<<"$text" | sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba}' |
           grep -o '[a-zA-Z_.-]*([0-9])' | sed 's/(\(.\))/.\1/')
done
[[ $status -eq 0 ]] && echo "manual pages: $# render with their sections"
exit $status
