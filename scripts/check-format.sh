#!/usr/bin/env bash
# The sources as .clang-format wants them (make format fixes them) and the shell scripts
# as shellcheck wants them (.shellcheckrc); part of make test.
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

# Every script: the .sh files and the ones without a suffix that start a shell.
mapfile -t scripts < <({
  git ls-files '*.sh'
  git ls-files | grep -v '\.[^/]*$' | while read -r f; do
    [[ -f $f ]] && head -n 1 "$f" | grep -qE '^#!.*[/ ](ba)?sh$' && echo "$f"
  done
} | sort -u)
if ! shellcheck "${scripts[@]}"; then
  echo "shellcheck: fix what it reports (a deliberate exception: a disable directive saying why)" >&2
  exit 1
fi
echo "shellcheck: ${#scripts[@]} scripts clean"
