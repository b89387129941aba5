#!/usr/bin/env bash
# Size on the target: every program and library of the ARM build, stripped, with the
# libraries it needs. Goals: tftpClient under 32 KiB; libvexa.so and libwlan.so under
# 16 KiB, exporting only the platform calls. Prints; judges nothing.
set -euo pipefail
build=${1:-build/arm}
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
printf '%-28s %9s  %-8s  %s\n' file stripped exported needed
for f in fetch_daemon/tftpClient handset/tftp/tftp fetch_client/tftpfetch secd_reqApi/secd-request \
         handset/sandbox/handset-sandbox handset/platform/libvexa.so handset/platform/libwlan.so \
         secd_common/libsecd_common.so secd_reqApi/libsecd_reqApi.so fetch_client/libfetch_client.so; do
  [[ -e $build/$f ]] || continue
  arm-linux-gnueabihf-strip -o "$tmp" "$build/$f"
  needed=$(arm-linux-gnueabihf-readelf -d "$build/$f" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | tr '\n' ' ')
  exported=-
  [[ $f == *.so ]] && exported=$(arm-linux-gnueabihf-nm -D --defined-only "$build/$f" | wc -l)
  printf '%-28s %9d  %-8s  %s\n' "$(basename "$f")" "$(stat -c %s "$tmp")" "$exported" "$needed"
done
