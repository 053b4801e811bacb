# Entry points for people: build, test, run, debug, bench.
# Two CMake trees: build/fw (board image, cross compiler) and build/host
# (host build of the demonstration, the simulator, the tests).

BUILD    := $(CURDIR)/build
FW_DIR   := $(BUILD)/fw
HOST_DIR := $(BUILD)/host
MAKEFLAGS += --no-print-directory
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_COMMON := -DSIEVE_IMAGE_DIR=$(BUILD)

.PHONY: all deps build firmware host test run debug bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(FW_DIR)/CMakeCache.txt:
	cmake -S . -B $(FW_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake $(CMAKE_COMMON)

$(HOST_DIR)/CMakeCache.txt:
	cmake -S . -B $(HOST_DIR) $(CMAKE_COMMON)

firmware: deps $(FW_DIR)/CMakeCache.txt
	cmake --build $(FW_DIR) -j $(JOBS)

host: deps firmware $(HOST_DIR)/CMakeCache.txt
	cmake --build $(HOST_DIR) -j $(JOBS)

build: firmware host

test: build
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS)

# run builds quietly (the log is shown only when the build fails), so that
# the page is all a person sees.
run:
	@mkdir -p $(BUILD) && $(MAKE) -s build > $(BUILD)/make-build.log 2>&1 || { cat $(BUILD)/make-build.log; exit 1; }
	@bash tools/run-demo.sh

debug: build
	@bash tools/debug.sh

bench: build
	cmake --build $(HOST_DIR) --target bench-sim
	cmake --build $(HOST_DIR) --target bench-gdb

clean:
	rm -rf $(BUILD)
