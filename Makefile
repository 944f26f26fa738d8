# The whole set-up on a fresh Debian 12 machine: `make run` runs the program, `make test` passes the tests.
BUILD ?= build
BENCH_BUILD ?= build-release
# The program as users get it: optimised, on the real web view, no test hooks or sanitizers.
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run-build test run bench clean

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_TEST_HOOKS=ON -DVELTRANE_SANITIZE=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build run-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TEST_HOOKS=OFF -DVELTRANE_SANITIZE=OFF -DVELTRANE_TESTS=OFF $(CMAKE_FLAGS)

run-build: deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target veltrane-desktop veltrane-runtime

run: run-build
	$(RUN_BUILD)/bin/veltrane-desktop

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TEST_HOOKS=ON -DVELTRANE_SANITIZE=OFF $(CMAKE_FLAGS)

bench: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash scripts/bench

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(RUN_BUILD)
