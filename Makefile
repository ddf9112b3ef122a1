# Two commands do all the set-up on a fresh machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
RUN_BUILD := build/release
BENCH_BUILD := build/bench

.PHONY: deps test build-test run build-run bench fuzz clean

deps:
	bash scripts/install-deps.sh

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGATEWAY_SANITIZE=ON

build-test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=OFF

build-run: deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS)

run: build-run
	bash scripts/run-demo.sh $(RUN_BUILD)

bench:
	bash scripts/install-deps.sh --extras
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF -DGATEWAY_BENCHMARKS=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

# clang 16: the first Debian clang whose libFuzzer build also reads libstdc++ 12's
# std::source_location (std::expected comes from errors/expected_compat.h there).
FUZZ_CXX ?= clang++-16
fuzz:
	bash scripts/install-deps.sh --extras
	CXX=$(FUZZ_CXX) cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=OFF -DGATEWAY_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-idirafter $$(gcc -print-file-name=include)"  # backtrace.h ships with GCC
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
