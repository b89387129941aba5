#!/usr/bin/env bash
# The sources as .clang-format wants them (make format fixes them); part of make test.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.c')
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/check-format.$$; then
  grep -oE '^[^:]+:[0-9]+' /tmp/check-format.$$ | cut -d: -f1 | sort -u | sed 's/^/  not formatted: /'
  rm -f /tmp/check-format.$$
  echo "format: run 'make format'" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "format: ${#files[@]} files as .clang-format wants"
