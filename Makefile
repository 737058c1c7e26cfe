# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
# Clang compiles the sanitized test build in three fifths of GCC's time; every build uses it, so
# the tests run what `make run` builds.
CMAKE_COMPILER := -DCMAKE_CXX_COMPILER=clang++-14

.PHONY: run test test-threads setup build build-test web bench clean

setup:
	@bash scripts/setup

web: setup
	@if [ -f web/package.json ]; then cd web && npm run build; fi

build: setup web
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRA_TESTS=OFF $(CMAKE_COMPILER)
	cmake --build build-release -j $(JOBS)

run: build
	./build-release/kavra

# The test build embeds the test front end in the test programs and builds the real pages for its
# own kavra (the real-program checks); scripts/test-web builds web/dist once, as a check.
build-test: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRA_SANITIZE=ON $(CMAKE_COMPILER)
	cmake --build build -j $(JOBS)

test: build-test
	@bash scripts/test

# ThreadSanitizer over the programs whose code runs on several threads at once: a build folder of
# its own, since it cannot share a program with AddressSanitizer.
THREADS_PROGRAMS := core_tests llm_tests mcp_tests site_tests background_tests

test-threads: setup
	cmake -S . -B build-threads -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRA_SANITIZE_THREADS=ON $(CMAKE_COMPILER)
	cmake --build build-threads -j $(JOBS) --target $(THREADS_PROGRAMS)
	@bash scripts/test-threads $(THREADS_PROGRAMS)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRA_TESTS=OFF -DKAVRA_BENCH=ON $(CMAKE_COMPILER)
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-release build-bench build-threads
