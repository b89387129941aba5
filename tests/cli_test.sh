#!/usr/bin/env bash
# Every command-line tool answers --help (on standard output, exit 0) and --version
# ("NAME VERSION", exit 0) without doing anything else. Run inside a handset sandbox:
# tftpClient is among them.
# Usage: cli_test.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
status=0
for p in "$@"; do
  name=$(basename "$p")
  if ! out=$("$p" --version 2>&1) || [[ $out != "$name $version" ]]; then
    echo "$name --version: '$out'"
    status=1
  fi
  for h in --help -h; do
    if ! out=$("$p" "$h" 2>/dev/null) || [[ $out != *usage:* ]]; then
      echo "$name $h: no usage on standard output"
      status=1
    fi
  done
done
[[ ! -e /var/run/tftpd.pid && ! -e /var/tmp/tftpClientSock ]] || { echo "a daemon was started"; status=1; }

# A usage error: one line naming it, the pointer to --help, exit 2 (tftp: 9, which the
# daemon reads as "wrong arguments"). tftpClient ignores what it does not know and starts
# as usual (its own tests run that).
for p in "$@"; do
  name=$(basename "$p")
  [[ $name == tftpClient ]] && continue
  want=2
  [[ $name == tftp ]] && want=9
  err=$("$p" --no-such-option 2>&1 >/dev/null); rc=$?
  [[ $rc -eq $want && $err == "$name: "*$'\n'"Try '$name --help'." && $err == *no-such-option* ]] ||
    { echo "$name --no-such-option: exit $rc, '$err'"; status=1; }
done

# secd-request keeps results and the library's log lines apart (no secd runs here).
for p in "$@"; do
  [[ $(basename "$p") == secd-request ]] || continue
  out=$("$p" lookup 127.0.0.2 2>/tmp/secd-request.err)
  [[ $out == "127.0.0.2: 1 (FAILED)" ]] || { echo "secd-request result: '$out'"; status=1; }
  grep -q 'secd not running' /tmp/secd-request.err || { echo "secd-request: no log line on standard error"; status=1; }
  # One line naming the mistake, then the pointer to --help; exit 2.
  while IFS='|' read -r args line; do
    # shellcheck disable=SC2086
    err=$("$p" $args 2>&1 >/dev/null); rc=$?
    [[ $rc -eq 2 && $err == "secd-request: $line"$'\n'"Try 'secd-request --help'." ]] ||
      { echo "secd-request $args: exit $rc, '$err'"; status=1; }
  done <<'CASES'
frobnicate|unknown command 'frobnicate'
--bogus|unknown option '--bogus'
lookup|lookup needs ADDRESS
verify f n --encryptd|unknown option '--encryptd' for verify
ctl-delete now|ctl-delete takes no arguments
CASES
done
# secd-tool signs a file larger than secd's default limit, and says so.
for p in "$@"; do
  [[ $(basename "$p") == secd-tool ]] || continue
  "$p" genkey /tmp/k >/dev/null || { echo "secd-tool genkey failed"; status=1; }
  truncate -s 67108864 /tmp/limit.bin
  err=$("$p" sign --key /tmp/k /tmp/limit.bin /tmp/limit.bin.sgn 2>&1); rc=$?
  size=$(stat -c %s /tmp/limit.bin.sgn 2>/dev/null)
  [[ $rc -eq 0 && $err == "secd-tool: warning: /tmp/limit.bin.sgn is $size bytes, more than secd's default max_file_size (67108864): secd refuses it unless its secd.conf allows more" ]] ||
    { echo "secd-tool sign above the limit: exit $rc, '$err'"; status=1; }
  truncate -s 1000 /tmp/limit.bin
  err=$("$p" sign --key /tmp/k /tmp/limit.bin /tmp/limit.bin.sgn 2>&1); rc=$?
  [[ $rc -eq 0 && -z $err ]] || { echo "secd-tool sign below the limit: exit $rc, '$err'"; status=1; }
  rm -f /tmp/k /tmp/k.pub /tmp/limit.bin /tmp/limit.bin.sgn
done

# An option without its value names the option; every tool's help says its exit statuses.
for p in "$@"; do
  name=$(basename "$p")
  case $name in
    secd)
      err=$("$p" --config 2>&1 >/dev/null); rc=$?
      [[ $rc -eq 2 && $err == "secd: option '--config' needs a value"$'\n'"Try 'secd --help'." ]] ||
        { echo "secd --config: exit $rc, '$err'"; status=1; } ;;
  esac
  "$p" --help | grep -qi '^exit status' || { echo "$name --help: no exit statuses"; status=1; }
done

[[ $status -eq 0 ]] && echo "command lines: $# programs answer --help and --version"
exit $status
