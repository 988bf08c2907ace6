# Quick start: `make demo` runs the agent end to end, `make test` builds and
# runs the whole suite with sanitizers. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
FUZZ_BUILD_DIR ?= build-fuzz
TSAN_BUILD_DIR ?= build-tsan
DEB_BUILD_DIR ?= build-deb
FUZZ_SECONDS ?= 60

.PHONY: setup build test test-packages tsan demo fuzz deb clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEXA_SANITIZE=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DORVEXA_SANITIZE=ON -DORVEXA_BENCHMARKS=OFF -DORVEXA_WERROR=ON \
		-DORVEXA_PACKAGE_DIR=$(CURDIR)/$(DEB_BUILD_DIR)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	$(MAKE) test-packages
	cd $(TEST_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The packages the package tests install (tests/package): this version, a
# later build of it in upgrade/ for the upgrade, and one later still in
# selfupdate/ for the self-update.
test-packages: setup
	bash scripts/build-deb.sh $(DEB_BUILD_DIR) $(DEB_BUILD_DIR)/packages
	bash scripts/build-deb.sh $(DEB_BUILD_DIR) $(DEB_BUILD_DIR)/upgrade next
	bash scripts/build-deb.sh $(DEB_BUILD_DIR) $(DEB_BUILD_DIR)/selfupdate next+2

# The Debian packages orvexa-agent and orvexa-devtools, built with debhelper
# into $(DEB_BUILD_DIR)/packages (README: Installing).
deb: setup
	bash scripts/build-deb.sh $(DEB_BUILD_DIR)

# The whole suite under ThreadSanitizer: any data race, lock-order inversion or
# misused mutex ends the test that met it. Only code outside the project is
# suppressed (tests/tsan.supp says why for each entry); tests labelled no_tsan
# are left out (each label says why where it is set).
tsan: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DORVEXA_TSAN=ON -DORVEXA_BENCHMARKS=OFF -DORVEXA_WERROR=ON
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) -LE no_tsan

demo: build
	bash scripts/demo.sh $(BUILD_DIR)/bin

# Every fuzz target under libFuzzer with ASan/UBSan, each for FUZZ_SECONDS,
# from its seed corpus in tests/fuzz/<target>/; prints executions and coverage.
fuzz:
	@bash scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DORVEXA_FUZZ=ON -DORVEXA_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD_DIR) --target fuzz_targets -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_BUILD_DIR)/fuzz tests/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR) $(TSAN_BUILD_DIR) $(DEB_BUILD_DIR)
