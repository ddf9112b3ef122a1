# Two commands do all the set-up on a fresh machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
RUN_BUILD := build/release
BENCH_BUILD := build/bench
WIN_BUILD := build/windows
WIN_DEPS := build/windows-deps

SOAK_SECONDS ?= 1800

.PHONY: soak deps sqlite test test-linux build-test run build-run windows windows-deps windows-sign test-windows run-windows bench fuzz format clean

deps:
	bash scripts/install-deps.sh

# The SQLite amalgamation every build compiles (pinned npm tarball, fetched once into build/sqlite3).
sqlite: deps
	bash scripts/fetch-sqlite.sh build/sqlite3

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGATEWAY_SANITIZE=ON

build-test: deps sqlite $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

# Both builds and both suites: the Linux one, then the Windows one under Wine. Each step says on a
# line of its own whether it passed, so a failure names the build it belongs to.
test:
	@rc=0; \
	step() { if $(MAKE) --no-print-directory $$1; then echo "== $$2: passed"; else echo "== $$2: FAILED"; rc=1; return 1; fi; }; \
	step build-test "Linux build" && step test-linux "Linux tests"; \
	step windows "Windows build" && step test-windows "Windows tests under Wine"; \
	exit $$rc

test-linux: build-test
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=OFF

build-run: deps sqlite $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS)

run: build-run
	bash scripts/run-demo.sh $(RUN_BUILD)

# The long soak run for releases (SOAK_SECONDS, 30 minutes by default); `make test` runs a short one.
soak: build-run
	bash scripts/soak.sh $(RUN_BUILD) $(SOAK_SECONDS)

# Windows: cross-built with mingw-w64 into build/windows (larkspan-gateway-plugin.exe, agentcore.exe and
# the test programs), statically linked; the tests run under Wine in a prefix inside that folder.
# The programs are built as shipped: -O2 with line tables (-g1), which the gateway's build moves
# into larkspan-gateway-plugin.exe.debug beside it. The test programs' own code is built -O1 without
# debug information, which compiles about twice as fast as -O2 -g.
windows-deps:
	bash scripts/build-windows-deps.sh $(WIN_DEPS)

$(WIN_BUILD)/build.ninja:
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -g1" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g1" \
	  -DGATEWAY_WINDOWS_DEPS=$(CURDIR)/$(WIN_DEPS)

windows: windows-deps sqlite $(WIN_BUILD)/build.ninja
	$(WIN_BUILD)/wine-run.sh --init
	cmake --build $(WIN_BUILD) -j $(JOBS)

# One Wine server for the whole run (each test is a process of its own; a server already running
# is used as it is), ended afterwards. The first program started under it also starts Wine's own
# background programs, which would keep that test's output open (and CTest waiting) until the
# server ends: a do-nothing program goes first.
test-windows: windows
	@cd $(WIN_BUILD) && export WINEPREFIX=$$PWD/wineprefix WINEDEBUG=-all && \
	  { wineserver -p </dev/null >/dev/null 2>&1 || true; } && ./wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1 && \
	  WINE_RUN_RETRY_SILENT=1 ctest --output-on-failure -j $(JOBS) --timeout 600; rc=$$?; wineserver -k; exit $$rc

# Signs the shipped Windows program when a certificate is configured (scripts/sign-windows.sh says
# how); without one it changes nothing.
windows-sign: windows
	bash scripts/sign-windows.sh $(WIN_BUILD)/larkspan-gateway-plugin.exe

# The Windows gateway and stand-in under Wine, as `make run` runs the Linux pair.
run-windows: windows
	bash scripts/run-demo-windows.sh $(WIN_BUILD)

bench: sqlite
	bash scripts/install-deps.sh --extras
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF -DGATEWAY_BENCHMARKS=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

# clang 16: the first Debian clang whose libFuzzer build also reads libstdc++ 12's
# std::source_location (std::expected comes from errors/expected_compat.h there).
FUZZ_CXX ?= clang++-16
FUZZ_CC ?= clang-16
fuzz: sqlite
	bash scripts/install-deps.sh --extras
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=OFF -DGATEWAY_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-idirafter $$(gcc -print-file-name=include)"  # backtrace.h ships with GCC
	cmake --build build/fuzz -j $(JOBS)

# Every C++ file of the tree in its one style (.clang-format).
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
