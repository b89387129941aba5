#!/usr/bin/env bash
# Runs ctest for one half of `make test` and ends with that half's own closing line:
# "NAME: P passed, F failed" (with the run's time on the line before).
# Usage: scripts/ctest-half.sh NAME PRESET [CTEST-ARGS...]
set -uo pipefail
name=$1 preset=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$(date +%s)
ctest --preset "$preset" "$@" | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
failed=$(sed -nE 's/.* ([0-9]+) tests failed out of [0-9]+.*/\1/p' <<<"$summary")
total=$(sed -nE 's/.* tests failed out of ([0-9]+).*/\1/p' <<<"$summary")
echo "$name: ctest took $(( $(date +%s) - start )) s"
echo "$name: $(( ${total:-0} - ${failed:-0} )) passed, ${failed:-0} failed"
exit "$status"
