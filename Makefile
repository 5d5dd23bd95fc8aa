# The two commands of the README: `make run` and `make test`. Both install what is missing first:
# `make run` what building and running the program needs, `make test` the tests' tools as well.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps test-deps configure build test run bench fuzz clean

deps:
	./scripts/install-deps

test-deps:
	./scripts/install-deps --test

# The program and its page: a first configure leaves the tests out, whose libraries `make run`
# does not install; a build folder `make test` configured keeps them.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF) $(CMAKE_FLAGS)

build: test-deps
	cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	@echo "building Platterhand, its page and its tests with $(JOBS) jobs…"
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@echo "running the tests with $(JOBS) jobs; CTest prints each as it ends…"
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Only the program and its page: the tests are built by `make test`.
run: configure
	@echo "building Platterhand and its page with $(JOBS) jobs…"
	cmake --build $(BUILD) -j $(JOBS) --target platterhand page_bundle
	@if [ -z "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  echo "make run: no display to open Platterhand's window on (DISPLAY and WAYLAND_DISPLAY are unset)."; \
	  exit 1; \
	fi
	./$(BUILD)/platterhand

bench:
	./scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLATTERHAND_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)

fuzz:
	./scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLATTERHAND_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-bench build-fuzz
