#!/bin/sh
# The kill harness with more trials: SIGKILL of the daemon, secd and either part of the
# transfer program at random moments of a plain fetch and of a signed one that replaces
# a verified copy (tests/kill_harness_test.cc, which runs 2 of each in `make test`).
# Prints, per victim and kind, the trials, the kills that found their victim running,
# how often the old file stayed and the new one was put in place, what was left, the
# next fetches that succeeded and the longest answer after a kill.
#   bench/kill_harness.sh [TRIALS] [BYTES] [BUILD]   (50, 8 MiB, build/test: the test
#   build). Larger releases make the transfer last, so more kills find its parts running.
set -eu
trials=${1:-50}
bytes=${2:-8388608}
build=${3:-build/test}
test=$build/tests/kill_harness_test
[ -x "$test" ] || { echo "kill_harness: build the test preset first ($test)" >&2; exit 1; }
KILL_TRIALS=$trials KILL_BYTES=$bytes "$test" --gtest_brief=1 | grep -E '^(kill harness|daemon|secd|transfer)' || true
