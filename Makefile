# make test: install missing Debian packages, build, run every test.
# make run:  the same install and build, then start the program.
# make bench-load: the build, then the webhook load benchmark against nginx.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench bench-load clean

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

run: build
	./$(BUILD_DIR)/kelvo --help

bench: build
	@for b in $(BUILD_DIR)/*_bench; do echo "== $$b"; $$b; done

bench-load: build
	@BUILD_DIR=$(BUILD_DIR) bash bench/webhook_load.sh

clean:
	rm -rf $(BUILD_DIR)
