#!/bin/sh
# Runs each libFuzzer harness of the fuzz build for a bounded time (FUZZ_SECONDS, 60 by
# default). New inputs collect in build/fuzz/work/NAME; a crash leaves crash-* files
# there: copy each into the harness's corpus folder so that `make test` replays it.
set -eu
build=build/fuzz
seconds=${FUZZ_SECONDS:-60}
status=0
while IFS='|' read -r name binary corpus sandbox; do
  [ -n "$name" ] || continue
  work="$PWD/$build/work/$name"
  mkdir -p "$work/new"
  echo "== $name: $seconds s, corpus $corpus"
  if [ "$sandbox" = TRUE ]; then
    run="$PWD/$build/handset/sandbox/handset-sandbox --keep $PWD --share $work:$work --"
  else
    run=""
  fi
  # shellcheck disable=SC2086
  (cd "$work" && $run "$binary" -max_total_time="$seconds" -timeout=10 \
      -artifact_prefix="$work/" "$work/new" "$corpus") || status=1
done < "$build/fuzz-targets.txt"
exit $status
