# Quick start: `make demo` runs the agent end to end, `make test` builds and
# runs the whole suite with sanitizers. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: setup build test demo fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEXA_SANITIZE=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DORVEXA_SANITIZE=ON -DORVEXA_BENCHMARKS=OFF -DORVEXA_WERROR=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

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
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR)
