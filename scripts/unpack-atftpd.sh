#!/bin/sh
# Unpacks Debian's atftpd into DIR (default build/test/tools/atftpd) without installing
# it: it conflicts with tftpd-hpa, and the tests need both servers.
set -eu
dest=${1:-build/test/tools/atftpd}
[ -x "$dest/usr/sbin/atftpd" ] && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download atftpd >/dev/null 2>&1) ||
  { apt-get update >/dev/null 2>&1 && (cd "$tmp" && apt-get download atftpd >/dev/null); }
mkdir -p "$dest"
dpkg -x "$tmp"/atftpd_*.deb "$dest"
echo "unpacked atftpd into $dest"
