#!/usr/bin/env bash
# The bash completions offer each tool's own options, commands and values.
# Usage: completion_test.sh DIR   (the folder with the completion files)
set -uo pipefail
dir=$1
status=0
for f in "$dir"/*; do
  # shellcheck disable=SC1090
  source "$f" || { echo "$f does not load"; status=1; }
done
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch fw.bin && mkdir keys
# LINE (the words, the last being completed)|WORDS that must be offered|WORDS that must not
while IFS='|' read -r line want unwanted; do
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  fn=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  [[ -n $fn ]] || { echo "no completion for ${COMP_WORDS[0]}"; status=1; continue; }
  "$fn"
  got=" ${COMPREPLY[*]} "
  for w in $want; do [[ $got == *" $w "* ]] || { echo "'$line': no '$w' in:$got"; status=1; }; done
  for w in $unwanted; do [[ $got != *" $w "* ]] || { echo "'$line': '$w' offered"; status=1; }; done
done <<'CASES'
tftpfetch --s|--signed --server|--encrypted
tftpfetch --server |0 1|fw.bin
tftpfetch -p 1|1 10 19|
tftpfetch cfg.xml f|fw.bin|
tftpfetch ||fw.bin
secd-tool |genkey sign encrypt ctl keyid verify|
secd-tool ctl --|--key --version --server --signer|--device
secd-tool sign --key k|keys|
secd-tool sign --|--key --name|--version
handset-sandbox --|--tftp --share --keep --probe|
handset-sandbox --keep k|keys|fw.bin
handset-sandbox -- bas|bash|
handset-sandbox --keep keys bash f|fw.bin|
CASES
[[ $status -eq 0 ]] && echo "completions: tftpfetch, secd-tool and handset-sandbox complete"
exit $status
