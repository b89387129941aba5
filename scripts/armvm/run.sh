#!/usr/bin/env bash
# Runs tests of an ARM test build on a real ARM kernel: a qemu-system-arm virtual machine
# (-M virt, a Cortex-A15, software emulation, no KVM) booting Debian's armhf kernel from
# a small initramfs. The initramfs holds BusyBox, the Debian armhf libraries and servers
# the tests start (scripts/install-deps.sh armhf-vm, unpacked into build/armvm-debs),
# the cross toolchain's C and C++ libraries and the build tree without its objects, each
# at its path here, so the tests run exactly as ctest would start them. The machine has
# no network device: its tests reach only servers inside it, over its own loopback. Each
# test's outcome (and a failed one's output) comes back over the serial console
# (scripts/armvm/init.sh). Ends, like scripts/ctest-half.sh, with "NAME: P passed, F
# failed, S skipped". Where the machine cannot be started its tests are reported as
# skipped, with the reason; under CI=true that fails.
# What it runs: every case labelled native_only, and those scripts/armvm/tests names.
# Usage: scripts/armvm/run.sh NAME PRESET [CTEST-ARGS...]
#        scripts/armvm/run.sh --regex   (the names of scripts/armvm/tests, as ctest's -R)
#   ARMVM_SMP: processors (1: the tests run one at a time, and a second one only slows a
#     busy or small machine, whose threads then wait on each other)
#   ARMVM_VERBOSE=1: every test's output; ARMVM_KEEP=1: the work folder is kept
#   ARMVM_ANY=1: every test CTEST-ARGS select runs there, named in scripts/armvm/tests or not
#   ARMVM_QEMU: another qemu-system-arm
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
src=$PWD
# ^(Suite|Suite.case)(\.|$), from the names in scripts/armvm/tests.
regex="^($(sed 's/#.*//' scripts/armvm/tests | xargs | sed 's/ /|/g; s/\./\\./g'))(\\.|\$)"
if [[ ${1:-} == --regex ]]; then
  echo "$regex"
  exit 0
fi
name=$1 preset=$2
shift 2
build=$src/build/$preset
debs=$src/build/armvm-debs
cross=/usr/arm-linux-gnueabihf/lib
work=$(mktemp -d)
trap '[[ -n ${ARMVM_KEEP:-} ]] || rm -rf "$work"' EXIT
start=$(date +%s)

# The planned tests, as ctest would start them: one run_test line each (init.sh), the
# programs run by the kernel itself rather than by ctest's emulator (qemu-arm and its
# options, each with its argument).
ctest --preset "$preset" --show-only=json-v1 "$@" >"$work/all.json" 2>"$work/ctest.err" ||
  { cat "$work/ctest.err" >&2; echo "$name: ctest cannot list the tests" >&2; exit 1; }
jq --arg re "$regex" --arg any "${ARMVM_ANY:-}" '.tests |= map(select($any != "" or (.name | test($re))
  or ([(.properties // [])[] | select(.name == "LABELS") | .value[]] | index("native_only"))))' \
  "$work/all.json" >"$work/tests.json" || { echo "$name: cannot read ctest's list of tests" >&2; exit 1; }
# shellcheck disable=SC2016 # jq's own variables
jq -r 'def options: if length > 0 and (.[0] | startswith("-")) then .[2:] | options else . end;
  .tests[] | (reduce (.properties // [])[] as $p ({}; .[$p.name] = $p.value)) as $pr
  | ($pr.ENVIRONMENT // []) as $env
  | [.name, ($pr.TIMEOUT // 1500 | floor | tostring), ($pr.SKIP_RETURN_CODE // "none" | tostring),
     ($pr.SKIP_REGULAR_EXPRESSION // [] | if type == "array" then join("|") else . end),
     ($pr.WORKING_DIRECTORY // "/"), ($env | length | tostring)] + $env
    + (.command | if (.[0] | test("(^|/)qemu-arm$")) then .[1:] | options else . end)
  | "run_test " + (map(@sh) | join(" "))' "$work/tests.json" >"$work/plan" ||
  { echo "$name: cannot read ctest's list of tests" >&2; exit 1; }
planned=$(wc -l <"$work/plan")
if [[ $planned -eq 0 ]]; then
  echo "$name: no test here for the virtual machine"
  echo "$name: 0 passed, 0 failed, 0 skipped"
  exit 0
fi
jq -r '.tests[].name' "$work/tests.json" >"$work/names"

# Closing line; where the machine could not run, every planned test is a skip.
close() {  # PASSED FAILED SKIPPED
  echo "$name: took $(($(date +%s) - start)) s"
  echo "$name: $1 passed, $2 failed, $3 skipped"
}
unavailable() {
  sed "s|^|$name: skipped: |; s|\$|: no ARM virtual machine: $1|" "$work/names"
  close 0 0 "$planned"
  if [[ ${CI:-} == true ]]; then
    echo "$name: under CI the ARM virtual machine must run" >&2
    exit 1
  fi
  exit 0
}
qemu=${ARMVM_QEMU:-qemu-system-arm}
command -v "$qemu" >/dev/null || unavailable "$qemu is not installed (scripts/install-deps.sh armvm)"
kernel=$(find "$debs/boot" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort | tail -n 1)
[[ -n $kernel && -f $debs/bin/busybox ]] ||
  unavailable "no armhf kernel and BusyBox in build/armvm-debs (scripts/install-deps.sh armhf-vm)"
release=${kernel##*/vmlinuz-}
for tool in cpio arm-linux-gnueabihf-strip arm-linux-gnueabihf-objcopy arm-linux-gnueabihf-readelf; do
  command -v "$tool" >/dev/null || unavailable "$tool is missing (scripts/install-deps.sh armvm cross)"
done

# The machine's root: Debian's part without the kernel's modules and documentation, the
# toolchain's libraries, the build tree and the source tree (scripts, fixtures, corpora).
root=$work/root
mkdir -p "$root"
tar -C "$debs" --exclude=./boot --exclude=./lib/modules --exclude=./usr/share/doc \
  --exclude=./usr/share/man --exclude=./usr/share/locale --exclude=./usr/share/lintian \
  --exclude=./.packages -cf - . | tar -C "$root" -xf -
# A merged /usr, as this machine's and the handsets' (the sandbox binds over /usr/sbin/tftp).
for d in bin sbin lib; do
  if [[ -d $root/$d && ! -L $root/$d ]]; then
    mkdir -p "$root/usr/$d" && cp -a "$root/$d/." "$root/usr/$d/" && rm -rf "${root:?}/$d"
  fi
  ln -sfn "usr/$d" "$root/$d"
done
# dash is /bin/sh, as here: BusyBox's sh would run its own applets before any program
# of the same name (its setpriv for util-linux's).
ln -sfn dash "$root/usr/bin/sh"
mkdir -p "$root$cross" "$root$build" "$root$src"
cp -a "$cross"/*.so* "$root$cross/"
tar -C "$build" --exclude=CMakeFiles --exclude='*.o' --exclude='*.a' --exclude=Testing \
  --exclude=.ninja_deps --exclude=.ninja_log -cf - . | tar -C "$root$build" -xf -
{ git ls-files -z 2>/dev/null || find . -path ./build -prune -o -path ./.git -prune -o -type f -print0; } |
  tar -C "$src" --null -T - -cf - | tar -C "$root$src" -xf -
# The handsets keep the armhf OpenSSL's sysroot visible, as ctest's do here.
mkdir -p "$root$src/build/arm-sysroot"
tar -C "$src/build/arm-sysroot" --exclude=./usr/include --exclude=./usr/share --exclude='*.a' -cf - . |
  tar -C "$root$src/build/arm-sysroot" -xf -
# Without their debugging sections the programs load the same and the image is a third.
find "$root$build" "$root$cross" "$root$src/build/arm-sysroot" -type f \( -perm -u+x -o -name '*.so*' \) -print0 |
  xargs -0 arm-linux-gnueabihf-strip --strip-debug 2>/dev/null
# The servers at the paths the tests name: atftpd where the build unpacked the host's.
if [[ -d $root$build/tools/atftpd/usr/sbin ]]; then
  cp "$debs/usr/sbin/atftpd" "$root$build/tools/atftpd/usr/sbin/atftpd"
fi
# The set-uid helpers stay set-uid whoever unpacked them.
chmod 4755 "$root/usr/bin/newuidmap" "$root/usr/bin/newgidmap"
mkdir -p "$root"/{proc,sys,dev,tmp,run,root,srv,mnt,media,opt,home,etc/armvm} "$root"/var/{tmp,log,lib,cache,spool}
ln -sfn ../run "$root/var/run"
ln -sfn ../run/lock "$root/var/lock"
cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
nogroup:x:65534:
EOF
printf '127.0.0.1\tlocalhost armvm\n' >"$root/etc/hosts"
: >"$root/etc/subuid"
: >"$root/etc/subgid"
cp scripts/armvm/init.sh "$root/init"
chmod 755 "$root/init"

# Kernel modules the tests need, each after those it depends on (its .modinfo's depends).
modules=$debs/lib/modules/$release
want_module() {  # NAME
  local path dep
  path=$(find "$modules/kernel" -name "$1.ko" -print -quit)
  [[ -n $path ]] || path=$(find "$modules/kernel" -name "${1//_/-}.ko" -print -quit)
  [[ -n $path ]] || { echo "$name: no kernel module $1 in $release" >&2; return 1; }
  path=${path#"$modules"/}
  grep -qxF "/lib/modules/$release/$path" "$root/etc/armvm/modules" && return 0
  for dep in $(arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$modules/$path" /dev/stdout |
               tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
    want_module "$dep" || return 1
  done
  mkdir -p "$root/lib/modules/$release/$(dirname "$path")"
  cp "$modules/$path" "$root/lib/modules/$release/$path"
  echo "/lib/modules/$release/$path" >>"$root/etc/armvm/modules"
}
: >"$root/etc/armvm/modules"
want_module overlay || exit 1

# Every library a program or library here needs is here.
missing=$(find "$root" -type f \( -perm -u+x -o -name '*.so*' \) -print0 |
  xargs -0 arm-linux-gnueabihf-readelf -d 2>/dev/null |
  sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | sort -u | while read -r lib; do
    [[ -n $(find "$root/lib" "$root/usr/lib" "$root$cross" "$root$build" -name "$lib" -print -quit) ]] ||
      echo "$lib"
  done)
[[ -z $missing ]] || { echo "$name: libraries missing from the machine: $missing" >&2; exit 1; }

{
  [[ ${CI:-} == true ]] && echo "export CI=true"
  cat "$work/plan"
} >"$root/etc/armvm/plan"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/initrd" ||
  { echo "$name: cannot write the initramfs" >&2; exit 1; }
image_mb=$(($(stat -c %s "$work/initrd") / 1048576))

# The whole run is bounded: boot, then every test's own limit, and 15 minutes at most
# (the tests take about a minute on two processors).
limit=$((120 + $(jq '[.tests[] | (.properties // [])[] | select(.name == "TIMEOUT") | .value] | add // 0 | floor' "$work/tests.json")))
[[ $limit -le 900 ]] || limit=900
smp=${ARMVM_SMP:-1}
booted=$(date +%s)
timeout -s KILL "$limit" "$qemu" -M virt -cpu cortex-a15 -smp "$smp" -m 1024 \
  -accel tcg,thread=multi -nodefaults -nic none -display none -monitor none \
  -serial "file:$work/console" -no-reboot -kernel "$kernel" -initrd "$work/initrd" \
  -append "console=ttyAMA0 rdinit=/init quiet loglevel=1 panic=-1 ${ARMVM_VERBOSE:+ARMVM_VERBOSE=1}" \
  >"$work/qemu.log" 2>&1
qemu_status=$?
ran=$(($(date +%s) - booted))
[[ $qemu_status -eq 0 ]] || { echo "$name: $qemu ended with status $qemu_status after $ran s:" >&2; cat "$work/qemu.log" >&2; }

# The reports: those of the planned tests, in their order; a test with none failed.
tr -d '\r' <"$work/console" >"$work/console.txt"
awk -F'\t' '$1 == "@armvm@" && $2 == "out"' "$work/console.txt" >"$work/outs"
awk -F'\t' '$1 == "@armvm@" && $2 == "result" { print $3 "\t" $4 "\t" $5 "\t" $6 }' "$work/console.txt" >"$work/results"
boot=$(awk -F'\t' '$1 == "@armvm@" && $2 == "booted" { print $3 " s to boot, Linux " $4 " on " $5 " processors"; exit }' "$work/console.txt")
awk -F'\t' '$1 == "@armvm@" && $2 == "fatal" { print "'"$name"': " $3 }' "$work/console.txt" >&2
passed=0 failed=0 skipped=0
while read -r test; do
  line=$(awk -F'\t' -v t="$test" '$3 == t' "$work/results" | head -n 1)
  IFS=$'\t' read -r s secs _ reason <<<"$line"
  case ${s:-} in
    passed) passed=$((passed + 1)) ;;
    skipped)
      skipped=$((skipped + 1))
      echo "$name: skipped: $test: $reason"
      ;;
    failed)
      failed=$((failed + 1))
      echo "$name: FAILED: $test ($secs s): $reason"
      awk -F'\t' -v t="$test" '
        $1 == "@armvm@" && $2 == "start" { inside = $3 == t }
        inside && $1 == "@armvm@" && $2 == "out" { sub(/^@armvm@\tout\t/, ""); print "    " $0 }' "$work/console.txt"
      ;;
    *)
      failed=$((failed + 1))
      echo "$name: FAILED: $test: no result from the virtual machine"
      ;;
  esac
done <"$work/names"
if [[ $failed -gt 0 ]] && ! grep -q $'^@armvm@\tend' "$work/console.txt"; then
  echo "$name: the virtual machine did not finish; the end of its console:"
  tail -n 30 "$work/console.txt" | sed 's/^/    /'
fi
[[ -n ${ARMVM_VERBOSE:-} ]] && sed -nE 's/^@armvm@\tout\t/    /p' "$work/console.txt"
echo "$name: ${image_mb} MiB initramfs, ${boot:-no boot report}; the machine ran $ran s"
sort -t$'\t' -k2,2nr "$work/results" | head -n 5 | awk -F'\t' -v n="$name" '
  { s = s (NR > 1 ? ", " : "") $3 " " $2 " s" } END { if (NR) print n ": slowest: " s }'

close "$passed" "$failed" "$skipped"
[[ $failed -eq 0 ]]
