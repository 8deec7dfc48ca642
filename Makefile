# Front door: make run | make test | make build | make bench
PYTHON := /usr/bin/python3
BUILD_DIR := build
ASAN_DIR := build-asan
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan run test test-release test-asan unit e2e bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVEN_SANITIZE=address,undefined -DQUIVEN_BENCH=OFF

build-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quiven-rpc-server

# Unit and end-to-end tests, on the release build and on the ASan+UBSan build.
test: test-release test-asan

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	QUIVEN_SERVER=$(BUILD_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q tests/e2e

test-asan: build-asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	QUIVEN_SERVER=$(ASAN_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q tests/e2e

bench: build
	./$(BUILD_DIR)/benchmarks

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
