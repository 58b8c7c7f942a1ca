# make test: install missing Debian packages, build, run every test.
# make kelvo: the same install, then only the kelvo binary (no test, benchmark or fuzz program).
# make run:  make kelvo, then start it (kelvo serve).
# make bridge: make kelvo, then run the WhatsApp bridge alone (kelvo bridge run).
# make test-asan: every test again, built by clang with AddressSanitizer and UndefinedBehaviorSanitizer
#   (the test programs and what they run only: no benchmark or soak program).
# make test-tsan: the tests of what shares state between threads (see CMakeLists.txt), built by clang
#   with ThreadSanitizer (no benchmark, soak or fuzz program).
# make tidy: clang-tidy (.clang-tidy) over src/ (installs clang-tidy from scripts/tidy-packages.txt).
# make fuzz: every libFuzzer target for FUZZ_SECONDS (60) each.
# make bench-load: the build, then the webhook load benchmark against nginx, then the flood table.
# make soak: bursts of 10,000 messages and SOAK_MINUTES (10) of mixed traffic against the built service.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
JOBS ?= $(shell nproc)
# The packaged libraries (cpp-httplib, curl, SQLite, libstdc++) are not built
# with ThreadSanitizer: the fast path of their function-local statics and
# their inline atomics are invisible to it, so a string they compare in one
# thread after another initialised it reads as a race. Accesses made from
# those libraries are left out; every access and lock of ours is still checked.
TSAN_OPTIONS := halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1
# CMake's makefiles call make again for each target: without this, every one
# of those calls says which directory it enters and leaves.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build kelvo test test-asan test-tsan tidy fuzz run bridge bench bench-load soak clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DKELVO_SANITIZE=ON -DKELVO_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DKELVO_TSAN=ON -DKELVO_BENCHMARKS=OFF -DKELVO_FUZZ_REPLAYS=OFF
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="$(TSAN_OPTIONS)" ctest --output-on-failure -j $(JOBS)

tidy: configure
	@bash scripts/install-deps.sh scripts/tidy-packages.txt
	run-clang-tidy -p $(BUILD_DIR) -j $(JOBS) -quiet '^$(CURDIR)/src/'

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DKELVO_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	bash scripts/run-fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# The kelvo binary alone: no test, benchmark or fuzz program.
kelvo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvo

run: kelvo
	./$(BUILD_DIR)/kelvo serve

bridge: kelvo
	./$(BUILD_DIR)/kelvo bridge run

bench: build
	@for b in $(BUILD_DIR)/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/bridge_bench.mjs"; node bench/bridge_bench.mjs
	@echo "== bench/picture_bench.mjs"; KELVO_BINARY=$(BUILD_DIR)/kelvo node bench/picture_bench.mjs

bench-load: build
	@BUILD_DIR=$(BUILD_DIR) bash bench/webhook_load.sh
	./$(BUILD_DIR)/kelvo_flood

soak: build
	./$(BUILD_DIR)/kelvo_soak

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
