#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C program against that tree alone,
# through its pkg-config files.
# Usage: install_tree_test.sh BUILD SOURCE SANITIZE CC WITH_SECD [MARK]
#   CC builds for the tree's target; MARK, for a cross build, marks the program so the
#   ARM test run's binfmt_misc rule runs it; WITH_SECD no when secd is not built there.
set -euo pipefail
build_dir=$1 source=$2 sanitize=$3 cc=$4 with_secd=$5 mark=${6:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in lib/libvexa.so lib/libwlan.so lib/libsecd_common.so include/secd_common/sec_log.h \
         include/platform/platform.h lib/pkgconfig/secd_common.pc lib/pkgconfig/handset-platform.pc \
         lib/libsecd_reqApi.so lib/libfetch_client.so include/fetch_daemon/tftp_client_msg.h \
         lib/pkgconfig/secd_reqApi.pc lib/pkgconfig/fetch_client.pc \
         sbin/tftpClient sbin/tftp bin/tftpfetch bin/handset-sandbox bin/secd-request \
         $([[ $with_secd == yes ]] && echo sbin/secd bin/secd-tool) \
         bin/handset-up share/man/man5/platform.conf.5 share/man/man1/handset-up.1 \
         share/doc/tftpclient/examples/platform.conf share/doc/tftpclient/examples/init/inittab \
         share/doc/tftpclient/examples/init/S50tftpclient share/doc/tftpclient/examples/init/handset-dev.service \
         share/bash-completion/completions/tftpfetch share/bash-completion/completions/handset-sandbox \
         $([[ $with_secd == yes ]] && echo share/man/man5/secd.conf.5 share/bash-completion/completions/secd-tool \
                                           share/doc/tftpclient/examples/secd.conf) \
         $([[ -z $mark ]] && echo share/man/man8/tftpClient.8 share/man/man8/tftp.8 share/man/man1/tftpfetch.1 \
                                  share/man/man1/secd-request.1 share/man/man1/handset-sandbox.1); do
  [[ -e $prefix/$f ]] || { echo "missing from the install tree: $f"; exit 1; }
done
# The init examples name the programs where this install put them.
init=$prefix/share/doc/tftpclient/examples/init
if ! grep -qxF "DAEMON=\${DAEMON:-$prefix/sbin/tftpClient}" "$init/S50tftpclient" ||
   ! grep -qF "ExecStart=$prefix/bin/handset-up " "$init/handset-dev.service"; then
  echo "the init examples do not name $prefix:"; grep -h -e ^DAEMON= -e ^ExecStart= "$init"/*; exit 1
fi
[[ -x $init/S50tftpclient ]] || { echo "S50tftpclient is not executable"; exit 1; }
# Every installed run path leads to the tree's own lib folder and nowhere else: an empty
# entry would be the current folder, where anyone may put a libc.
runpath() { readelf -d "$1" 2>/dev/null | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]/\2/p'; }
# shellcheck disable=SC2016 # $ORIGIN is the loader's, literally
for f in "$prefix"/bin/* "$prefix"/sbin/* "$prefix"/lib/*.so*; do
  [[ -L $f ]] || ! readelf -h "$f" >/dev/null 2>&1 && continue
  want='$ORIGIN/../lib'
  [[ $f == "$prefix"/lib/* ]] && want='$ORIGIN'
  rp=$(runpath "$f")
  [[ $rp == "$want" ]] || { echo "$f: run path '$rp', not '$want'"; exit 1; }
done
# Installed where the loader looks anyway (/usr, as a package is), nothing has a run path.
DESTDIR=$prefix/staged cmake --install "$build_dir" --prefix /usr >/dev/null
for f in "$prefix"/staged/usr/bin/* "$prefix"/staged/usr/sbin/* "$prefix"/staged/usr/lib/*.so*; do
  [[ -L $f ]] || ! readelf -h "$f" >/dev/null 2>&1 && continue
  rp=$(runpath "$f")
  [[ -z $rp ]] || { echo "${f#"$prefix"/staged}: run path '$rp' in /usr"; exit 1; }
done
flags=()
[[ $sanitize == ON ]] && flags=('-fsanitize=address,undefined')
# The ARM test build's programs name their loader and libraries (TFTPC_TARGET_LDFLAGS).
read -r -a ldflags <<<"${TFTPC_TARGET_LDFLAGS:-}"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
# The .pc files force no run path on their users: this one chooses its own.
"$cc" -std=c11 -Wall -Wextra -Werror "${flags[@]}" "${ldflags[@]}" -o "$prefix/c_test" "$source" -Wl,-rpath,"$prefix/lib" \
   $(pkg-config --cflags --libs secd_reqApi fetch_client secd_common handset-platform)
[[ -z $mark ]] || "$mark" "$prefix/c_test"
! grep -q -- '-rpath' "$prefix"/lib/pkgconfig/*.pc || { echo "a .pc file forces a run path"; exit 1; }

# The same program through each CMake package, with the version asked for.
mkdir -p "$prefix/consumer"
cp "$source" "$prefix/consumer/c_test.c"
cat > "$prefix/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(secd_common 0.1 REQUIRED)
find_package(secd_reqApi 0.1 REQUIRED)
find_package(fetch_client 0.1 REQUIRED)
find_package(handset-platform 0.1 REQUIRED)
add_executable(c_test c_test.c)
target_link_libraries(c_test PRIVATE tftpc::secd_reqApi tftpc::fetch_client tftpc::secd_common
                      tftpc::vexa tftpc::wlan tftpc::platform_headers)
CMAKE
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]} ${ldflags[*]}" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$prefix/lib" >/dev/null ||
  { echo "find_package failed on the install tree"; exit 1; }
cmake --build "$prefix/consumer/build" >/dev/null || { echo "the CMake consumer does not build"; exit 1; }
[[ -z $mark ]] || "$mark" "$prefix/consumer/build/c_test"
out=$("$prefix/consumer/build/c_test")
[[ $out == ok ]] || { echo "unexpected output from the CMake consumer: $out"; exit 1; }
# The programs find the tree's libraries beside themselves.
"$prefix/sbin/tftp" --help | grep -q '^usage: tftp -s SERVER' || { echo "sbin/tftp does not run"; exit 1; }
"$prefix/bin/tftpfetch" --help | grep -q '^usage: tftpfetch' || { echo "bin/tftpfetch does not run"; exit 1; }
out=$("$prefix/c_test")
[[ $out == ok ]] || { echo "unexpected output: $out"; exit 1; }
echo "install tree OK"
