# Front door. Each target installs the Debian packages it needs, then configures and builds.
PREFIX ?= /usr/local
DEPS := scripts/install-deps.sh

.PHONY: all build demo test test-arm fuzz bench bench-links install install-strip package format arm clean

all: build

build:
	@$(DEPS) build
	cmake --preset release
	cmake --build --preset release

# The whole system on one simulated handset, as a readable transcript.
demo: build
	@$(DEPS) servers
	build/release/handset/sandbox/handset-sandbox --tftp build/release/handset/tftp/tftp --keep $(CURDIR) -- \
	  handset/demo/run_demo.sh $(CURDIR)/build/release

# The whole suite twice: natively with the sanitizers, then as 32-bit ARM code (qemu-user,
# and a virtual machine for what needs a real ARM kernel).
test:
	@$(DEPS) build cross armhf-ssl servers format
	scripts/check-format.sh
	cmake --preset test
	cmake --build --preset test
	scripts/unpack-atftpd.sh build/test/tools/atftpd
	scripts/ctest-half.sh native test
	$(MAKE) --no-print-directory arm
	$(MAKE) --no-print-directory test-arm

# The suite built for the handset, run as ARM code: under qemu-user, and the cases that
# need a real ARM kernel in a virtual machine (see doc/testing.md). Without the machine's
# packages that part is reported skipped (failed under CI=true).
# Runs at once in one tree build one after the other, then test side by side.
test-arm:
	@$(DEPS) build cross armhf-ssl servers
	@$(DEPS) armvm armhf-vm || echo "test-arm: the virtual machine's packages are missing: its part will be skipped"
	@mkdir -p build
	flock build/.arm-test.lock sh -c 'cmake --preset arm-test && cmake --build --preset arm-test && \
	  scripts/unpack-atftpd.sh build/arm-test/tools/atftpd'
	scripts/test-arm.sh

# Throughput of the transfer program against other clients, on loopback and on emulated
# WLAN links, and the daemon's overhead and memory; prints, does not assert. The transfer
# program measured is the one a package installs (no run path: the build tree's sends the
# loader through four folders first at every start, a tenth of a millisecond).
BENCH_ROOT = build/release/bench-root
BENCH_BOX = build/release/handset/sandbox/handset-sandbox --tftp $(BENCH_ROOT)/usr/sbin/tftp \
  --keep $(CURDIR) --
BENCH_INSTALL = DESTDIR=$(CURDIR)/$(BENCH_ROOT) cmake --install build/release --prefix /usr \
  --component daemon >/dev/null
BENCH_ENV = ATFTPD=$(CURDIR)/build/release/tools/atftpd/usr/sbin/atftpd \
  IDEAL=$(CURDIR)/build/release/bench/ideal_client
bench: build
	@$(DEPS) servers bench
	scripts/unpack-atftpd.sh build/release/tools/atftpd
	$(BENCH_INSTALL)
	$(BENCH_BOX) env $(BENCH_ENV) bench/tftp_bench.sh
	$(BENCH_BOX) env $(BENCH_ENV) bench/link_bench.sh
	$(BENCH_BOX) env $(BENCH_ENV) bench/many_handsets.sh 100 good
	$(BENCH_BOX) bench/fleet.sh $(CURDIR)/build/release 100 good@2500000
	$(BENCH_BOX) bench/fleet.sh $(CURDIR)/build/release 100 good kill
	build/release/bench/fleet_model 400 500000
	build/release/bench/fleet_model 400 500000 65536 windowed
	build/release/bench/fleet_model 1000 1250000
	build/release/bench/fleet_model 1000 1250000 65536 windowed
	build/release/bench/fleet_model 10000 12500000
	build/release/bench/fleet_model 10000 12500000 65536 windowed
	build/release/bench/fleet_model 100 2500000 1048576 windowed
	$(BENCH_BOX) env $(BENCH_ENV) MANY_SERVERS=hpa MANY_CLIENTS=ours bench/many_handsets.sh 400 good@500000 65536
	$(BENCH_BOX) env $(BENCH_ENV) MANY_SERVERS=atftpd MANY_CLIENTS=ours bench/many_handsets.sh 400 good@500000 65536
	$(BENCH_BOX) bench/small_fetches.sh $(CURDIR)/build/release typical 300
	$(BENCH_BOX) build/release/bench/daemon_bench $(CURDIR)/build/release
	$(BENCH_BOX) bench/daemon_link_bench.sh $(CURDIR)/build/release typical
	$(BENCH_BOX) bench/update_space.sh $(CURDIR)/build/release
	$(MAKE) --no-print-directory arm
	bench/arm_sizes.sh build/arm

# The link table alone (part of bench): BENCH_BEFORE=PROGRAM adds another build's
# transfer program beside ours.
bench-links: build
	@$(DEPS) servers bench
	scripts/unpack-atftpd.sh build/release/tools/atftpd
	$(BENCH_INSTALL)
	$(BENCH_BOX) env $(BENCH_ENV) bench/link_bench.sh

# Each libFuzzer harness for FUZZ_SECONDS (60); `make test` replays the kept inputs.
fuzz:
	@$(DEPS) build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	scripts/run-fuzz.sh

arm:
	@$(DEPS) build cross armhf-ssl
	cmake --preset arm
	cmake --build --preset arm

install: build
	cmake --install build/release --prefix "$(PREFIX)"

# The same tree without debugging symbols, as a handset image would carry it.
install-strip: build
	cmake --install build/release --prefix "$(PREFIX)" --strip

# Debian packages for this machine (amd64) and the handset (armhf), in build/packages.
package:
	@$(DEPS) build cross armhf-ssl
	cmake --preset package
	cmake --build --preset package
	cmake --preset arm-package
	cmake --build --preset arm-package
	rm -rf build/packages
	cd build/package && cpack -B $(CURDIR)/build/packages >/dev/null
	cd build/arm-package && cpack -B $(CURDIR)/build/packages >/dev/null
	rm -rf build/packages/_CPack_Packages
	@for p in build/packages/*.deb build/packages/*.ddeb; do echo "$$p:"; dpkg-deb --field "$$p" Package Architecture Version Depends; done

format:
	@$(DEPS) format
	git ls-files '*.cc' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build
