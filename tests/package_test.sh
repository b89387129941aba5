#!/usr/bin/env bash
# Builds the Debian packages of this build with CPack, checks their fields and contents
# (dpkg-deb --info/--contents), installs them into a scratch root with dpkg and runs
# the programs from there, then removes them and finds the root empty again.
# Usage: package_test.sh BUILD ARCH LIBDIR WITH_SECD
set -uo pipefail
build_dir=$1 arch=$2 libdir=$3 with_secd=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*"; status=1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
names=(libtftpclient0 tftpclient libtftpclient-dev)
[[ $with_secd == yes ]] && names+=(tftpclient-secd)
debs=()
for n in "${names[@]}"; do
  deb="$work/out/${n}_${version}_${arch}.deb"
  [[ -f $deb ]] || { fail "no package $n for $arch: $(ls "$work/out")"; continue; }
  debs+=("$deb")
  dpkg-deb --info "$deb" >"$work/$n.info" || fail "$n: dpkg-deb --info fails"
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/$n.list"
  grep -q "^ Package: $n$" "$work/$n.info" || fail "$n: wrong Package field"
  grep -q "^ Architecture: $arch$" "$work/$n.info" || fail "$n: not $arch"
  grep -q "^ Description: ." "$work/$n.info" || fail "$n: no description"
done
[[ $(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l) -eq ${#names[@]} ]] || fail "unexpected packages: $(ls "$work/out")"
[[ $status -eq 0 ]] || exit 1

# Which package holds what: every file in exactly one, in the one for its purpose.
L=/usr/$libdir
while IFS='|' read -r pkg file; do
  [[ $pkg == tftpclient-secd && $with_secd != yes ]] && continue
  grep -qx -- "$file" "$work/$pkg.list" || fail "$pkg lacks $file"
done <<LIST
libtftpclient0|$L/libsecd_common.so.0.1
libtftpclient0|$L/libsecd_reqApi.so.0
libtftpclient0|$L/libfetch_client.so.0
libtftpclient0|$L/libvexa.so
libtftpclient0|$L/libwlan.so
tftpclient|/usr/sbin/tftpClient
tftpclient|/usr/sbin/tftp
tftpclient|/usr/bin/tftpfetch
tftpclient|/usr/bin/secd-request
tftpclient|/usr/bin/handset-sandbox
tftpclient|/usr/bin/handset-up
tftpclient|/usr/share/man/man5/platform.conf.5
tftpclient|/usr/share/man/man1/handset-up.1
tftpclient|/usr/share/doc/tftpclient/examples/platform.conf
tftpclient|/usr/share/doc/tftpclient/examples/init/inittab
tftpclient|/usr/share/doc/tftpclient/examples/init/S50tftpclient
tftpclient|/usr/share/doc/tftpclient/examples/init/handset-dev.service
tftpclient|/usr/share/bash-completion/completions/tftpfetch
tftpclient|/usr/share/bash-completion/completions/handset-sandbox
libtftpclient-dev|$L/libsecd_common.so
libtftpclient-dev|$L/libfetch_client.so
libtftpclient-dev|/usr/include/fetch_client/fetch_client.h
libtftpclient-dev|/usr/include/fetch_daemon/tftp_client_msg.h
libtftpclient-dev|/usr/include/platform/platform.h
libtftpclient-dev|$L/pkgconfig/secd_reqApi.pc
libtftpclient-dev|$L/cmake/fetch_client/fetch_clientConfig.cmake
tftpclient-secd|/usr/sbin/secd
tftpclient-secd|/usr/bin/secd-tool
tftpclient-secd|/usr/share/man/man5/secd.conf.5
tftpclient-secd|/usr/share/doc/tftpclient/examples/secd.conf
tftpclient-secd|/usr/share/bash-completion/completions/secd-tool
LIST
dups=$(cat "$work"/*.list | sort | uniq -d)
[[ -z $dups ]] || fail "in more than one package: $dups"
grep -q include/ "$work/libtftpclient0.list" && fail "headers in the library package"
grep '\.so$' "$work/libtftpclient0.list" | grep -v -e libvexa -e libwlan | grep -q . &&
  fail "a link-time name in the library package"
grep -q 'secd$' "$work/tftpclient.list" && fail "secd in the daemon package"
grep -q "^ Depends: .*libtftpclient0 (= $version)" "$work/tftpclient.info" || fail "tftpclient does not depend on its libraries"
grep -q "^ Depends: .*libtftpclient0 (= $version)" "$work/libtftpclient-dev.info" || fail "the development package does not depend on the libraries"

# Installed with dpkg into a scratch root (its own database; the system's libc and
# OpenSSL stand in for the dependencies).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-architecture \
    --force-script-chrootless "$@"
}
dpkg_root -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
for n in "${names[@]}"; do
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$n" | grep -q 'install ok installed' ||
    fail "$n is not installed in the scratch root"
done
[[ -x $root/usr/sbin/tftpClient && -f $root$L/libfetch_client.so.0 ]] || fail "files missing from the scratch root"
# No run path in /usr: the loader finds the libraries where the package put them.
for f in "$root"/usr/bin/* "$root"/usr/sbin/* "$root$L"/*.so*; do
  [[ -L $f ]] || ! readelf -h "$f" >/dev/null 2>&1 && continue
  readelf -d "$f" | grep -q -e RUNPATH -e RPATH && fail "${f#"$root"} has a run path"
done
if [[ $arch == amd64 ]]; then
  out=$(LD_LIBRARY_PATH=$root$L "$root/usr/bin/tftpfetch" --version 2>&1)
  [[ $out == "tftpfetch $version" ]] || fail "the installed tftpfetch does not run: $out"
  # The .pc files find the prefix from where they lie: here, inside the root.
  out=$(PKG_CONFIG_PATH=$root$L/pkgconfig pkg-config --cflags-only-I fetch_client | sed 's/^-I//; s/ *$//')
  [[ $(realpath -m "$out") == "$root/usr/include" ]] || fail "pkg-config in the root: '$out'"
fi
dpkg_root --purge "${names[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
left=$(cd "$root" && find usr -type f 2>/dev/null)
[[ -z $left ]] || fail "left after removal: $left"
[[ $status -eq 0 ]] && echo "packages: ${names[*]} ($arch) build, install and remove cleanly"
exit $status
