#!/bin/sh
# The example start script starts, reloads, reports and stops the daemon. Run inside a
# handset sandbox. Usage: init_script_test.sh SCRIPT DAEMON
set -u
script=$1
export DAEMON="$2"
[ -n "${HANDSET_SANDBOX:-}" ] || { echo "run me inside handset-sandbox" >&2; exit 2; }
fail() { echo "$*"; exit 1; }
printf 'network.readable = yes\nnetwork.first_pair = 127.0.0.2\n' >/etc/handset/platform.conf 2>/dev/null ||
  { mkdir -p /etc/handset && printf 'network.readable = yes\nnetwork.first_pair = 127.0.0.2\n' >/etc/handset/platform.conf; }
"$script" status >/dev/null && fail "status before start: running"
out=$("$script" start) || fail "start: $out"
[ -S /var/tmp/tftpClientSock ] || fail "start: no socket"
pid=$(cat /var/run/tftpd.pid)
# Its output, which the transfer programs inherit, goes to the log, not to the console.
for fd in 1 2; do
  [ "$(readlink /proc/"$pid"/fd/$fd)" = /var/log/tftpClient.log ] || fail "start: the daemon's fd $fd is $(readlink /proc/"$pid"/fd/$fd)"
done
"$script" start | grep -q "is running" || fail "a second start is not refused"
[ "$(cat /var/run/tftpd.pid)" = "$pid" ] || fail "a second start replaced the daemon"
"$script" status | grep -q "running (pid $pid)" || fail "status: $("$script" status)"
"$script" reload || fail "reload"
kill -0 "$pid" || fail "reload ended the daemon"
"$script" stop >/dev/null || fail "stop"
kill -0 "$pid" 2>/dev/null && fail "stop left the daemon running"
"$script" status >/dev/null; [ $? -eq 3 ] || fail "status after stop is not 3"
# A pid file naming another process is not obeyed.
sleep 30 & other=$!
echo "$other" >/var/run/tftpd.pid
"$script" stop | grep -q "not running" || fail "stop obeyed a pid file of another process"
kill -0 "$other" || fail "stop killed another process"
kill "$other"
"$script" bogus 2>/dev/null; [ $? -eq 2 ] || fail "an unknown action is not exit 2"
echo "init script: start, reload, status and stop"
