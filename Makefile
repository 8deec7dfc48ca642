# Front door: make run | make test | make build | make bench | make deb | make install
PYTHON := /usr/bin/python3
BUILD_DIR := build
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan run test test-release test-kits-js kits kit-js kit-py test-kits-py test-asan test-tsan test-tsan-e2e build-tsan-server bench bench-deps fuzz clean screenshot format format-check lint install deb soak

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

# Unit and end-to-end tests, on the release build and on the ASan+UBSan build, then the
# end-to-end concurrency tests against a ThreadSanitizer build of the server.
test: format-check test-release test-asan test-tsan-e2e test-kits-js test-kits-py

FORMAT_FILES = git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp'

# Rewrites every C++ file in the project's clang-format style.
format: deps
	$(FORMAT_FILES) | xargs clang-format -i

# Fails (fast) when a C++ file is not formatted; part of `make test`.
format-check: deps
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

# clang-tidy with the project's checks over the sources, using the release build's compile commands.
lint: build
	git ls-files -- 'src/*.cpp' | xargs clang-tidy -p $(BUILD_DIR) --quiet

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	QUIVEN_SERVER=$(BUILD_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q tests/e2e

test-asan: build-asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	QUIVEN_SERVER=$(ASAN_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q tests/e2e

# The test-suite kits as installable packages in $(BUILD_DIR)/: the Python wheel
# (pip install build/quiven_testkit-*.whl). Built offline with Debian's setuptools.

kit-py: deps
	rm -rf clients/python/build $(BUILD_DIR)/quiven_testkit-*.whl
	mkdir -p $(BUILD_DIR)
	$(PYTHON) -m pip wheel --quiet --no-deps --no-build-isolation --wheel-dir $(BUILD_DIR) ./clients/python

KIT_PY_SITE := $(BUILD_DIR)/kit-py-site
# The Python kit's own tests and the example suite against the release server, with the
# wheel installed into a folder of its own (nothing system-wide), plugin by entry point.
test-kits-py: build kit-py
	rm -rf $(KIT_PY_SITE)
	$(PYTHON) -m pip install --quiet --root-user-action=ignore --no-deps --no-index --target $(KIT_PY_SITE) $(BUILD_DIR)/quiven_testkit-*.whl
	PYTHONPATH=$(CURDIR)/$(KIT_PY_SITE) QUIVEN_SERVER=$(CURDIR)/$(BUILD_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q clients/python
	PYTHONPATH=$(CURDIR)/$(KIT_PY_SITE) QUIVEN_SERVER=$(CURDIR)/$(BUILD_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q examples/pytest-suite

# The dashboard in headless Chromium against a release --dev server, as its explorer test
# takes it; the picture in docs/ is the one the README shows. Needs port 8899 free.
screenshot: build
	rm -f $(BUILD_DIR)/dashboard.png
	QUIVEN_SERVER=$(BUILD_DIR)/quiven-rpc-server $(PYTHON) -m pytest -q tests/e2e/test_dashboard.py -k "explorer_finds and file"
	cp $(BUILD_DIR)/dashboard.png docs/dashboard.png

# The server, its man page, the dashboard and the API description under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
DESTDIR ?=

install: build
	bash scripts/install-tree.sh $(BUILD_DIR)/quiven-rpc-server "$(PREFIX)" "$(DESTDIR)"

# The same tree with PREFIX=/usr as a Debian package in $(BUILD_DIR)/, built offline.
deb: build
	bash scripts/build-deb.sh $(BUILD_DIR)/quiven-rpc-server $(BUILD_DIR)

# The JavaScript test kit's tests and the example suite written with it, against the release
# server (each starts its servers with --port 0 on 127.0.0.1, so port 8899 stays free).
# QUIVEN_KIT_STRICT=1: a server without the dev_ methods fails the kit's tests instead of
# skipping them.
test-kits-js: build
	cd clients/js && npm ci --no-audit --no-fund && npm run check
	cd examples/js-test-suite && npm ci --no-audit --no-fund
	cd clients/js && QUIVEN_SERVER=$(CURDIR)/$(BUILD_DIR)/quiven-rpc-server QUIVEN_KIT_STRICT=1 npm test
	cd examples/js-test-suite && QUIVEN_SERVER=$(CURDIR)/$(BUILD_DIR)/quiven-rpc-server npm test

# The test kits as installable packages in $(BUILD_DIR)/.
kits: kit-js kit-py

# The npm tarball quiven-test-kit-VERSION.tgz (`npm install` it into a suite); fails when the
# generated client is out of date with docs/openrpc.json.
kit-js:
	mkdir -p $(BUILD_DIR)
	cd clients/js && npm run check && npm pack --pack-destination $(CURDIR)/$(BUILD_DIR)

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVEN_SANITIZE=thread -DQUIVEN_BENCH=OFF

# The unit tests (ledger, map, channel, sessions) under ThreadSanitizer; not part of `make test`.
test-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) --target unit_tests -j $(JOBS)
	TSAN_OPTIONS="$(TSAN_OPTIONS_E2E)" ./$(TSAN_DIR)/unit_tests

build-tsan-server: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) --target quiven-rpc-server -j $(JOBS)

# The server's reports go to its standard error, where the e2e fixtures look for them;
# tests/tsan.supp names what is not ours to fix, each line with its reason.
TSAN_OPTIONS_E2E := suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1
# The end-to-end tests marked `concurrency` against the ThreadSanitizer server, with four
# workers whatever the machine; a test fails when the server reports a race while it runs.
test-tsan-e2e: build-tsan-server
	QUIVEN_SERVER=$(TSAN_DIR)/quiven-rpc-server QUIVEN_SERVER_ARGS="--threads 4" TSAN_OPTIONS="$(TSAN_OPTIONS_E2E)" \
	  $(PYTHON) -m pytest -q -m concurrency tests/e2e

# In-process benchmarks, then load on 127.0.0.1 beside an nginx reference, memory per stored
# transfer, WebSocket fan-out, start-up, request log, slots and the test-suite (--dev) figures;
# prints one table and writes bench/RESULTS.md.
# About six minutes. BENCH_ARGS goes to bench/run.py (e.g. BENCH_ARGS=--quick for a smoke run).
bench: bench-deps build
	$(PYTHON) bench/run.py $(BENCH_ARGS)

bench-deps:
	@bash scripts/install-deps.sh --bench

SOAK_BUILD ?= $(BUILD_DIR)
SOAK_SECONDS ?= 300
# Mixed load for SOAK_SECONDS against one server of SOAK_BUILD (build, build-asan or build-tsan), with
# hostile clients beside it, then the conservation check; prints peak RSS and CPU seconds.
# Not part of `make test`. It binds a free port of 127.0.0.1.
soak: $(if $(filter $(ASAN_DIR),$(SOAK_BUILD)),build-asan,$(if $(filter $(TSAN_DIR),$(SOAK_BUILD)),build-tsan-server,build))
	TSAN_OPTIONS="$(TSAN_OPTIONS_E2E)" $(PYTHON) tests/soak/soak.py --server $(SOAK_BUILD)/quiven-rpc-server --seconds $(SOAK_SECONDS)

FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60
# Every tests/fuzz/<name>_fuzz.cpp, each started from tests/fuzz/corpus/<name>.
FUZZ_TARGETS := $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))

# Bounded libFuzzer runs of every target, FUZZ_SECONDS each, from the checked-in corpora
# (needs clang): POST / bodies, HTTP/2 bytes after the client preface, the JSON writer's
# round trip, the createToken record reader, client WebSocket frames, HTTP/1.1 client bytes
# cut into reads of any size. New inputs go to $(FUZZ_DIR)/corpus-<name>,
# crashes to $(FUZZ_DIR)/<name>-*.
fuzz: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: apt-get install clang libclang-rt-14-dev"; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVEN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	set -e; for name in $(FUZZ_TARGETS); do \
	  case $$name in http2) max_len=65536;; websocket|state_file) max_len=16384;; *) max_len=4096;; esac; \
	  mkdir -p $(FUZZ_DIR)/corpus-$$name; \
	  ./$(FUZZ_DIR)/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=$$max_len \
	    -artifact_prefix=$(FUZZ_DIR)/$$name- $(FUZZ_DIR)/corpus-$$name tests/fuzz/corpus/$$name; \
	done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(TSAN_DIR)
