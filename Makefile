# The human entry point. Every target that builds installs the Debian packages it needs first.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: deps build test check soak run demo bench format clean install deb fuzz sanitize test-glpi \
  test-mariadb lockcheck

deps:
	@sh scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Everything but the soak tests, then the same under the sanitizers.
test: check
	@bash scripts/sanitize $(BUILD)-asan $(BUILD)-tsan

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE soak

# The load and fault tests too slow for `make test` (tests/soak/), one after another: about ten
# minutes, a third of them a hundred restarts of tarnwick in storms (crash_consistency_soak), most
# of the rest spent waiting out the front's time limits (two minutes for the idle one), the
# attacks on the front (fourteen rows of 7 to 20 s) and a GLPI that never answers.
soak: build
	cd $(BUILD) && ctest -L soak --output-on-failure

# The suite against real GLPI releases (tests/realglpi), each set up for the run in a temporary
# folder on loopback ports and taken down after: GLPI_RELEASE lists the release tarballs
# (default: ../shared/glpi/real/glpi-*.tar.xz). Installs PHP 8.2 and MariaDB when missing; about
# two minutes for two releases. Not part of `make test`.
test-glpi: build
	@bash scripts/test-glpi $(BUILD)

# The store tests with their MariaDB cases, beside a private MariaDB made for the run and taken
# down after (scripts/mariadb-rig; installs mariadb-server when missing); a few seconds. One
# case stops and starts that server, so the test programs run one after another, not in CTest.
# `make test` runs the same programs with the MariaDB cases skipped.
test-mariadb: build
	@bash scripts/mariadb-rig sh -c './$(BUILD)/store_test && ./$(BUILD)/sharedstore_test && ./$(BUILD)/instances_e2e_test'

run: build
	./$(BUILD)/tarnwick

demo: build
	@bash scripts/demo $(BUILD)

# Speed and memory next to a reference nginx, and tarnwick with a state file, in a Release build
# of its own (build-bench); about ten minutes. BENCH_ONLY=mariadb runs only its MariaDB part, one
# and two instances on one throwaway database (about two minutes). Not part of `make test`.
bench: deps
	@bash bench/run

# The service as packaged: binary, systemd unit, example settings, man page. Only the tarnwick
# target is built; the tests and the GLPI stand-in are neither built nor installed.
install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target tarnwick -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, into $(BUILD). Its Depends come from dpkg-shlibdeps (dpkg-dev, which CPack
# runs on what `file` finds to be binaries): without it CPack would build a package that depends
# on nothing.
DEB_TOOLS = dpkg-dev file
deb: deps $(BUILD)/build.ninja
	@command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null || { \
	  [ "$$(id -u)" -eq 0 ] || { echo "make deb: needs $(DEB_TOOLS): apt-get install $(DEB_TOOLS)" >&2; exit 1; }; \
	  echo "make deb: installing $(DEB_TOOLS)"; export DEBIAN_FRONTEND=noninteractive; \
	  apt-get install -y -qq --no-install-recommends $(DEB_TOOLS) >/dev/null 2>&1 || \
	  { apt-get update -qq && apt-get install -y -qq --no-install-recommends $(DEB_TOOLS) >/dev/null; }; }
	cmake --build $(BUILD) --target tarnwick -j $(JOBS)
	cd $(BUILD) && cpack -G DEB

# clang's thread-safety analysis over tarnwick's own sources: fails where state marked as guarded
# by a lock is touched without it (lib/locks.hpp); installs clang 16 when missing. Seconds.
lockcheck: deps
	@bash scripts/lockcheck

# Every fuzz target for FUZZ_SECONDS each under libFuzzer, with ASan and UBSan, in $(BUILD)-fuzz
# (fuzz/); installs clang 16 and libFuzzer when missing.
FUZZ_SECONDS ?= 60
fuzz: deps
	@JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_SECONDS) $(BUILD)-fuzz

# The test suite with ASan and UBSan in $(BUILD)-asan, its threaded part with TSan in
# $(BUILD)-tsan; any report fails. About ten minutes on two cores.
sanitize: deps
	@bash scripts/sanitize $(BUILD)-asan $(BUILD)-tsan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
