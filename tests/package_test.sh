#!/usr/bin/env bash
# Builds the Debian packages as `make package` does (a fresh optimised tree installed in
# /usr, for this build's target), checks their fields and contents (dpkg-deb
# --info/--contents), has lintian find no error in them, installs them into a scratch
# root with dpkg and runs the programs from there, then removes them and finds the root
# empty again. Runs for a normal user with a default PATH too.
# Two steps, so that only the compiling one holds JOBS processors: "build" configures and
# builds the tree in TREE; "check" packs it and checks the packages, then removes TREE.
# With TREE_CACHE set and ccache installed, the build takes what an earlier one compiled
# from the same sources and flags from that cache (the tree is always configured afresh).
# Usage: package_test.sh build TREE SOURCE ARCH JOBS [TOOLCHAIN_FILE MAN_DIR]
#        package_test.sh check TREE ARCH WITH_SECD
#   MAN_DIR: the pages a native build wrote, which a cross build cannot write (used when
#   it holds them, as make package uses the native package build's)
set -uo pipefail
step=$1 tree=$2
shift 2
if [[ $step == build ]]; then
  source_dir=$1 jobs=$3 toolchain=${4:-} man_dir=${5:-}
  rm -rf "$tree"
  mkdir -p "$tree"
  config=(-S "$source_dir" -B "$tree/b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTFTPC_BUILD_TESTS=OFF
          -DTFTPC_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr)
  [[ -n $toolchain ]] && config+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
  [[ -n $man_dir && -f $man_dir/tftpClient.8 ]] && config+=("-DTFTPC_MAN_DIR=$man_dir")
  # What an earlier run compiled from the same sources and flags comes from its cache.
  if [[ -n ${TREE_CACHE:-} ]] && command -v ccache >/dev/null; then
    export CCACHE_DIR=$TREE_CACHE CCACHE_MAXSIZE=500M
    config+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  { cmake "${config[@]}" && cmake --build "$tree/b" -j "$jobs"; } >"$tree/build.log" 2>&1 ||
    { tail -40 "$tree/build.log"; echo "the package build failed"; exit 1; }
  touch "$tree/built"
  exit 0
fi
[[ $step == check ]] || { echo "unknown step $step"; exit 2; }
arch=$1 with_secd=$2
work=$(mktemp -d)
lint_pid=
trap '[[ -z $lint_pid ]] || { kill "$lint_pid"; wait "$lint_pid"; } 2>/dev/null; rm -rf "$work" "$tree"' EXIT
status=0
fail() { echo "$*"; status=1; }
# dpkg wants ldconfig and start-stop-daemon on the PATH, which a normal user's lacks.
export PATH=$PATH:/usr/sbin:/sbin
command -v lintian >/dev/null || { echo "lintian is not installed (scripts/install-deps.sh build)"; exit 1; }
[[ -f $tree/built ]] || { echo "no package tree built in $tree"; exit 1; }
(cd "$tree/b" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$tree/b/CPackConfig.cmake")
case $arch in
  amd64) multiarch=x86_64-linux-gnu ;;
  armhf) multiarch=arm-linux-gnueabihf ;;
  *) echo "unknown architecture $arch"; exit 1 ;;
esac
L=/usr/lib/$multiarch
names=(libtftpclient0 tftpclient libtftpclient-dev)
[[ $with_secd == yes ]] && names+=(tftpclient-secd)
with_code=(libtftpclient0 tftpclient)
[[ $with_secd == yes ]] && with_code+=(tftpclient-secd)
debs=()
synopses=()
for n in "${names[@]}"; do
  deb="$work/out/${n}_${version}_${arch}.deb"
  [[ -f $deb ]] || { fail "no package $n for $arch: $(ls "$work/out")"; continue; }
  debs+=("$deb")
  dpkg-deb --info "$deb" >"$work/$n.info" || fail "$n: dpkg-deb --info fails"
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/$n.list"
  grep -q "^ Package: $n$" "$work/$n.info" || fail "$n: wrong Package field"
  grep -q "^ Architecture: $arch$" "$work/$n.info" || fail "$n: not $arch"
  grep -q "^ Description: ." "$work/$n.info" || fail "$n: no description"
  synopses+=("$(sed -n 's/^ Description: //p' "$work/$n.info")")
  for f in copyright changelog.gz; do
    grep -qx "/usr/share/doc/$n/$f" "$work/$n.list" || fail "$n: no /usr/share/doc/$n/$f"
  done
  grep -E '^/usr/share/man/.*\.[0-9]$' "$work/$n.list" && fail "$n: a manual page not compressed"
done
for n in "${with_code[@]}"; do
  # A handset with an older ARM core than the packages' code needs is told before it installs.
  grep -q "ARMv7-A with VFPv3-D16" "$work/$n.info" || [[ $n == tftpclient-secd ]] ||
    fail "$n: the description does not state the least ARM architecture"
  [[ -f $work/out/${n}-dbgsym_${version}_${arch}.ddeb ]] || fail "no debugging symbols package for $n"
done
[[ $(printf '%s\n' "${synopses[@]}" | sort -u | wc -l) -eq ${#names[@]} ]] || fail "packages share a synopsis: ${synopses[*]}"
[[ $(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l) -eq ${#names[@]} ]] || fail "unexpected packages: $(ls "$work/out")"
[[ $status -eq 0 ]] || exit 1

# lintian, on the packages and their debugging symbols, runs beside the checks below (it
# takes the longest); what it finds is judged at the end.
lintian --no-cfg --fail-on error "${debs[@]}" "$work"/out/*.ddeb >"$work/lintian.log" 2>&1 &
lint_pid=$!

# Which package holds what: every file in exactly one, in the one for its purpose.
while IFS='|' read -r pkg file; do
  [[ $pkg == tftpclient-secd && $with_secd != yes ]] && continue
  grep -qx -- "$file" "$work/$pkg.list" || fail "$pkg lacks $file"
done <<LIST
libtftpclient0|$L/libsecd_common.so.0.1
libtftpclient0|$L/libsecd_reqApi.so.0
libtftpclient0|$L/libfetch_client.so.0
libtftpclient0|$L/libvexa.so
libtftpclient0|$L/libwlan.so
libtftpclient0|/usr/share/lintian/overrides/libtftpclient0
tftpclient|/usr/sbin/tftpClient
tftpclient|/usr/sbin/tftp
tftpclient|/usr/bin/tftpfetch
tftpclient|/usr/bin/secd-request
tftpclient|/usr/bin/handset-sandbox
tftpclient|/usr/bin/handset-up
tftpclient|/usr/share/man/man5/platform.conf.5.gz
tftpclient|/usr/share/man/man1/handset-up.1.gz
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
tftpclient-secd|/usr/share/man/man5/secd.conf.5.gz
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
grep -q "^ Depends: .*libc6 (>= " "$work/tftpclient.info" || fail "tftpclient does not depend on the C library"
# The libraries and their development files install beside another architecture's.
for n in libtftpclient0 libtftpclient-dev; do
  grep -q "^ Multi-Arch: same$" "$work/$n.info" || fail "$n is not Multi-Arch: same"
done
# The libraries' package tells dependent packages its versions and has dpkg rebuild the
# loader's cache by trigger, with no script of its own.
dpkg-deb -e "$work/out/libtftpclient0_${version}_${arch}.deb" "$work/control"
grep -q "^libfetch_client 0 libtftpclient0 (>= $version)$" "$work/control/shlibs" 2>/dev/null || fail "no shlibs entry for libfetch_client"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null || fail "the libraries do not activate the ldconfig trigger"
[[ -e $work/control/postinst || -e $work/control/postrm ]] && fail "the libraries carry maintainer scripts"

# Stripped programs and libraries; their debugging symbols in the -dbgsym package, found
# by build ID.
mkdir "$work/x" "$work/dbg"
for n in "${with_code[@]}"; do
  dpkg-deb -x "$work/out/${n}_${version}_${arch}.deb" "$work/x"
  dpkg-deb -x "$work/out/${n}-dbgsym_${version}_${arch}.ddeb" "$work/dbg"
done
elves=0
while IFS= read -r -d '' f; do
  [[ $(od -An -N4 -tx1 "$f" | tr -d ' ') == 7f454c46 ]] || continue
  elves=$((elves + 1))
  name=${f#"$work/x"}
  readelf -SW "$f" | grep -qE ' \.(debug_info|symtab) ' && fail "$name is not stripped"
  id=$(readelf -nW "$f" | sed -n 's/.*Build ID: *//p')
  [[ -n $id && -f $work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
    fail "$name: no debugging symbols for build ID '$id'"
done < <(find "$work/x" -type f -print0)
[[ $elves -ge 9 ]] || fail "only $elves programs and libraries in the packages"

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

# lintian: no error; warnings are printed (the ones the packages have are overridden
# there, each with its reason).
wait "$lint_pid"
lint=$?
lint_pid=
grep -v 'running with root privileges' "$work/lintian.log"
[[ $lint -eq 0 ]] || fail "lintian finds errors in the $arch packages (exit $lint)"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
[[ $status -eq 0 ]] && echo "packages: ${names[*]} and their debugging symbols ($arch) build, pass lintian, install and remove cleanly"
exit $status
