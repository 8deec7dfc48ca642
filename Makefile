# Front door: make run | make test | make build | make bench
PYTHON := /usr/bin/python3
BUILD_DIR := build
ASAN_DIR := build-asan
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan run test test-release test-asan test-tsan bench bench-deps fuzz clean screenshot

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

# The dashboard in headless Chromium against a release server, as its browser test takes
# it; the picture in docs/ is the one the README shows. Needs port 8899 free.
screenshot: build
	rm -f $(BUILD_DIR)/dashboard.png
	QUIVEN_SERVER=$(BUILD_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q tests/e2e/test_dashboard.py -k "live_figures and file"
	cp $(BUILD_DIR)/dashboard.png docs/dashboard.png

TSAN_DIR := build-tsan

# The unit tests (ledger, map, channel, sessions) under ThreadSanitizer; not part of `make test`.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVEN_SANITIZE=thread -DQUIVEN_BENCH=OFF
	cmake --build $(TSAN_DIR) --target unit_tests -j $(JOBS)
	./$(TSAN_DIR)/unit_tests

# In-process benchmarks, then load on 127.0.0.1 beside an nginx reference, memory per stored
# transfer, WebSocket fan-out and start-up; prints one table and writes bench/RESULTS.md.
# About six minutes. BENCH_ARGS goes to bench/run.py (e.g. BENCH_ARGS=--quick for a smoke run).
bench: bench-deps build
	$(PYTHON) bench/run.py $(BENCH_ARGS)

bench-deps:
	@bash scripts/install-deps.sh --bench

FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60

# Bounded libFuzzer runs on POST / bodies and on client WebSocket frames, starting from the checked-in corpus (needs clang).
fuzz: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: apt-get install clang libclang-rt-14-dev"; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVEN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	mkdir -p $(FUZZ_DIR)/corpus-rpc
	./$(FUZZ_DIR)/rpc_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 $(FUZZ_DIR)/corpus-rpc tests/fuzz/corpus/rpc
	mkdir -p $(FUZZ_DIR)/corpus-websocket
	./$(FUZZ_DIR)/websocket_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 $(FUZZ_DIR)/corpus-websocket tests/fuzz/corpus/websocket

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(TSAN_DIR)
