#!/usr/bin/env bash
# Runs ctest for one half of `make test` and ends with that half's own closing line:
# "NAME: P passed, F failed, S skipped" (with the run's time on the line before). A
# skipped test is never counted as passed; the reasons of the skips are listed before
# the closing line. Under CI=true a skip fails the half, except for tests labelled
# native_only in a build for the handset (they cannot run under qemu-user; doc/testing.md
# lists them).
# Usage: scripts/ctest-half.sh NAME PRESET [CTEST-ARGS...]
set -uo pipefail
name=$1 preset=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s)
# The native half runs as many tests at once as the machine has processors (four at the
# least: most tests mostly wait); the emulated half keeps its preset's four.
jobs=()
if [[ $preset == test ]]; then
  cores=$(nproc)
  jobs=(-j "$((cores > 4 ? cores : 4))")
fi
ctest --preset "$preset" "${jobs[@]}" --output-junit "$work/junit.xml" "$@"
status=$?
took=$(($(date +%s) - start))

# Test names carrying a label, one a line.
labelled() {
  ctest --preset "$preset" -N -L "^$1\$" 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: //p'
}
labelled native_only >"$work/native_only"
labelled slow >"$work/slow"

# One line per test: status, seconds, name, and for a skip its reason (GoogleTest's
# message after "Skipped", else the last line the test printed).
awk '
  function unxml(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "'"'"'", s)
    gsub(/&amp;/, "\\&", s); return s
  }
  function attr(s, a,   m) { return match(s, a "=\"[^\"]*\"") ? unxml(substr(s, RSTART + length(a) + 2, RLENGTH - length(a) - 3)) : "" }
  /<testcase / { tname = attr($0, "name"); ttime = attr($0, "time"); tstatus = attr($0, "status")
                 skipped = 0; inout = 0; reason = ""; last = ""; after = 0; next }
  /<skipped / { skipped = 1 }
  /<system-out>/ { inout = 1; sub(/.*<system-out>/, "") }
  inout {
    line = $0; end = sub(/<\/system-out>.*/, "", line); line = unxml(line)
    if (after && line !~ /^\[/ && reason == "") reason = line
    after = line ~ /: Skipped$/
    if (line ~ /[^ \t]/) last = line
    if (end) inout = 0
    next
  }
  /<\/testcase>/ {
    s = tstatus == "run" ? "passed" : tstatus == "fail" ? "failed" : tstatus == "disabled" ? "disabled" : skipped ? "skipped" : "failed"
    if (s == "skipped" && reason == "") reason = last
    printf "%s\t%s\t%s\t%s\n", s, ttime, tname, reason
  }
' "$work/junit.xml" 2>/dev/null >"$work/results"

count() { awk -F'\t' -v s="$1" '$1 == s' "$work/results" | wc -l; }
passed=$(count passed) failed=$(count failed) skipped=$(count skipped)

# Skips, with their reasons; under CI the ones this machine could have run fail the half.
unexcused=0
while IFS=$'\t' read -r s _ test reason; do
  [[ $s == skipped ]] || continue
  if grep -qxF -- "$test" "$work/native_only"; then
    echo "$name: skipped (cannot run under qemu-user): $test: $reason"
  else
    echo "$name: skipped: $test: $reason"
    unexcused=$((unexcused + 1))
  fi
done <"$work/results"
# Tests longer than 5 s here belong to the label slow, which the everyday loop leaves
# out (under qemu everything takes longer).
[[ $preset == test ]] && while IFS=$'\t' read -r s t test _; do
  [[ $s == passed ]] && awk -v t="$t" 'BEGIN { exit !(t > 5) }' && ! grep -qxF -- "$test" "$work/slow" &&
    echo "$name: note: $test took $t s and is not labelled slow"
done <"$work/results"

echo "$name: ctest took $took s"
echo "$name: $passed passed, $failed failed, $skipped skipped"
if [[ ${CI:-} == true && $unexcused -gt 0 ]]; then
  echo "$name: $unexcused skipped test(s) that this machine can run: under CI a skip is a failure" >&2
  [[ $status -ne 0 ]] || status=1
fi
[[ -s $work/results || $status -ne 0 ]] || { echo "$name: no test results" >&2; status=1; }
exit "$status"
