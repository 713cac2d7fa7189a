# Front door: `make run` starts the client core, `make test` runs every test.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build run test test-normal test-asan test-tsan bench fuzz clean

all: build

setup:
	./scripts/setup

build/build.ninja:
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

run: build
	./build/tunnel-client

# The tests run three times: a normal build, an address+undefined-behaviour
# sanitizer build, and a thread-sanitizer build. Every test runs under each of
# them: nearly every test starts a thread somewhere (writers' timers, servers,
# the relay), and a test that needs something a sanitizer cannot give skips
# itself and says why.
test: setup
	$(MAKE) test-normal test-asan test-tsan

test-normal:
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j 4

test-asan:
	cmake -S . -B build-asan -G Ninja -DTC_SANITIZE=asan -DTC_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j 4

test-tsan:
	cmake -S . -B build-tsan -G Ninja -DTC_SANITIZE=tsan -DTC_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j 4

bench: build
	./bench/run build

# Coverage-guided fuzzing of every reader of outside input (clang, libFuzzer,
# address + undefined-behaviour sanitizers) in its own build folder: each target
# runs FUZZ_SECONDS and the summary gives executions, coverage and crashes.
FUZZ_SECONDS ?= 60
fuzz: setup
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
		-DTC_FUZZ=ON -DTC_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	./tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
