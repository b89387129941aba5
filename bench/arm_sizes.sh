#!/usr/bin/env bash
# Size on the target: every program and library of the ARM build, stripped, with the
# libraries it needs, against the handset's bounds (stripped bytes): tftpClient under
# 32 KiB, tftp under 72 KiB, tftpfetch under 40 KiB, the platform libraries (libvexa.so,
# libwlan.so, exporting only the platform calls) and the fetch client library under
# 16 KiB; and none of the three programs carries the C++ runtime's demangler, unwinder or
# personality routine. Prints every figure; exits 1 when one is over its bound.
set -euo pipefail
build=${1:-build/arm}
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
declare -A bound=([tftpClient]=32768 [tftp]=73728 [tftpfetch]=40960 [libvexa.so]=16384
                  [libwlan.so]=16384 [libfetch_client.so]=16384)
over=0
printf '%-28s %9s %9s  %-8s  %s\n' file stripped bound exported needed
for f in fetch_daemon/tftpClient handset/tftp/tftp fetch_client/tftpfetch secd_reqApi/secd-request \
         handset/sandbox/handset-sandbox handset/platform/libvexa.so handset/platform/libwlan.so \
         secd_common/libsecd_common.so secd_reqApi/libsecd_reqApi.so fetch_client/libfetch_client.so; do
  [[ -e $build/$f ]] || continue
  name=$(basename "$f")
  arm-linux-gnueabihf-strip -o "$tmp" "$build/$f"
  size=$(stat -c %s "$tmp")
  needed=$(arm-linux-gnueabihf-readelf -d "$build/$f" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | tr '\n' ' ')
  exported=-
  [[ $f == *.so ]] && exported=$(arm-linux-gnueabihf-nm -D --defined-only "$build/$f" | wc -l)
  limit=${bound[$name]:--}
  mark=
  if [[ $limit != - && $size -ge $limit ]]; then
    mark='  OVER'
    over=1
  fi
  printf '%-28s %9d %9s  %-8s  %s%s\n' "$name" "$size" "$limit" "$exported" "$needed" "$mark"
  if [[ $f == fetch_daemon/* || $f == handset/tftp/* || $f == fetch_client/tftpfetch ]] &&
     arm-linux-gnueabihf-nm "$build/$f" | grep -qE ' (__gxx_personality_v0|_Unwind_RaiseException|__cxa_demangle|d_print_comp)$'; then
    echo "  $name carries the C++ runtime's exceptions or demangler"
    over=1
  fi
done
[[ $over -eq 0 ]] || { echo "arm_sizes: a program or library is over its bound" >&2; exit 1; }
