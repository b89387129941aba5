#!/bin/sh
# Runs a test command inside a fresh handset: handset-sandbox OPTION... -- COMMAND.
# Where no sandbox can be built, nothing runs: it says why and exits 77, which ctest
# reports as a skip.
# Usage: run-in-handset.sh SANDBOX OPTION... -- COMMAND [ARG]...
sandbox=$1
if ! why=$("$sandbox" --probe 2>&1 >/dev/null); then
  echo "no simulated handset: ${why:-the sandbox command failed}"
  exit 77
fi
exec "$@"
