# The whole set-up on a fresh Debian 12 machine: `make run` runs the program, `make test` passes the tests.
BUILD ?= build
BENCH_BUILD ?= build-release
# The program as users get it: optimised, on the real web view, no test hooks or sanitizers.
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The trees made here are built whole, where compiling each library's files in batches saves
# a third of their time; in a tree you edit in, pass CMAKE_FLAGS=-DVELTRANE_UNITY=OFF.
UNITY = -DVELTRANE_UNITY=ON
# `make install` and `make dist` take the programs of FROM, a build tree; unset, the release
# tree of `make run`, built first.
FROM ?=
PROGRAMS = $(or $(FROM),$(RUN_BUILD))
PREFIX ?= $(HOME)/.local
# Release files: where they go, the maker's minisign secret key, the https folder that will
# serve the archive (by default the folder of the build's manifest endpoint), and the version
# (by default the build's VELTRANE_VERSION).
DIST ?= dist
MINISIGN_KEY ?=
DIST_URL ?= $(shell dirname "$$(sed -n 's/^VELTRANE_UPDATE_ENDPOINT:STRING=//p' $(PROGRAMS)/CMakeCache.txt 2>/dev/null)")
VERSION ?=
# A tree is configured when it has no build files yet, and again whenever CMAKE_FLAGS is given,
# so that flags given to a tree that exists are not ignored.
CONFIGURE = $(if $(CMAKE_FLAGS),FORCE)
# A tree given as FROM is built elsewhere: flags for it would be ignored.
NO_FLAGS_WITH_FROM = $(if $(and $(FROM),$(CMAKE_FLAGS)),@echo "make $@: CMAKE_FLAGS configures the release tree that FROM= replaces; configure and build $(FROM) with them instead" >&2; exit 2)

.PHONY: deps test-deps build run-build test run bench clean install uninstall dist FORCE

deps:
	@bash scripts/install-deps

# What only the tests need besides: the page tests' browser driver.
test-deps:
	@bash scripts/install-deps --page-tests

$(BUILD)/build.ninja: $(CONFIGURE)
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_TEST_HOOKS=ON -DVELTRANE_SANITIZE=ON $(UNITY) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: test-deps build run-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

$(RUN_BUILD)/build.ninja: $(CONFIGURE)
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TEST_HOOKS=OFF -DVELTRANE_SANITIZE=OFF -DVELTRANE_TESTS=OFF $(UNITY) $(CMAKE_FLAGS)

run-build: deps $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target veltrane-desktop veltrane-runtime vtr-icons

run: run-build
	$(RUN_BUILD)/bin/veltrane-desktop

$(BENCH_BUILD)/build.ninja: $(CONFIGURE)
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TEST_HOOKS=ON -DVELTRANE_SANITIZE=OFF $(UNITY) $(CMAKE_FLAGS)

bench: deps $(BENCH_BUILD)/build.ninja run-build
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@RUN_BUILD=$(abspath $(RUN_BUILD)) bash scripts/bench

# The prefix is checked before the release tree is built: a refused one costs no build.
install:
	$(NO_FLAGS_WITH_FROM)
	@bash scripts/install --check "$(PREFIX)"
	$(if $(FROM),,@$(MAKE) --no-print-directory run-build)
	@bash scripts/install "$(PROGRAMS)" "$(PREFIX)"

uninstall:
	@bash scripts/uninstall "$(PREFIX)"

dist: $(if $(FROM),,run-build)
	$(NO_FLAGS_WITH_FROM)
	@test -n "$(MINISIGN_KEY)" || { echo "make dist: give the signing key as MINISIGN_KEY=<minisign secret key file>" >&2; exit 1; }
	@bash scripts/dist "$(PROGRAMS)" "$(DIST)" "$(MINISIGN_KEY)" "$(DIST_URL)" $(VERSION)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(RUN_BUILD)
