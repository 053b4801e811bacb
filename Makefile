# Entry points for people: build, test, run, debug, bench.
# Two CMake trees: build/fw (board image, cross compiler) and build/host
# (host build of the demonstration, the simulator, the tests).

BUILD    := $(CURDIR)/build
FW_DIR   := $(BUILD)/fw
HOST_DIR := $(BUILD)/host
MAKEFLAGS += --no-print-directory
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_COMMON := -DSIEVE_IMAGE_DIR=$(BUILD)

.PHONY: all deps build firmware host test run debug bench plot fuzz clean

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

# debug builds quietly too: the build's log only when it fails.
debug:
	@mkdir -p $(BUILD) && $(MAKE) -s build > $(BUILD)/make-build.log 2>&1 || { cat $(BUILD)/make-build.log; exit 1; }
	@bash tools/debug.sh

# bench prints figures (a few minutes); the table at the end is this run's,
# written into docs/performance.md too.
bench: build
	rm -rf $(HOST_DIR)/bench
	cmake --build $(HOST_DIR) --target bench-sim
	cmake --build $(HOST_DIR) --target bench-gdb
	cmake --build $(HOST_DIR) --target bench-trace
	cmake --build $(HOST_DIR) --target bench-report

# The simulator's libFuzzer targets side by side, each for FUZZ_SECONDS
# (make fuzz FUZZ_SECONDS=600); what they find stays in build/fuzz-work.
FUZZ_SECONDS ?= 60
fuzz: build
	python3 tests/fuzz/run_fuzz.py --bin-dir $(HOST_DIR)/fuzz-tree --work-dir $(BUILD)/fuzz-work \
	  --image $(BUILD)/sieve.elf --seconds $(FUZZ_SECONDS) all

# Pictures of live traces (docs/trace.md), under build/plots/: the
# waves over two periods at period 250 and then at period 100, the sine
# table after func_sin, and core 1's counters with its count-down steered
# from 10,000,000 down to 50,000 so that several fit.
PLOTS := $(BUILD)/plots
SIM   := $(HOST_DIR)/sim/sieve-sim
plot: build
	@mkdir -p $(PLOTS)
	$(SIM) $(BUILD)/sieve.elf --trace plot1,plot2,period --set period=250 --set-at-pass 500 period=100 \
	  --passes 1000 --csv $(PLOTS)/waves.csv --plot $(PLOTS)/waves.png
	$(SIM) $(BUILD)/sieve.elf --trace sinewave --passes 1 --csv $(PLOTS)/sinewave.csv --plot $(PLOTS)/sinewave.png
	$(SIM) $(BUILD)/sieve.elf --secondary --trace background::bcnt1,background::bcnt2 --trace-every 5000 \
	  --trace-core 1 --set-at sieve.cpp:766 background::bcnt1=50000 --passes 1000 \
	  --csv $(PLOTS)/counters.csv --plot $(PLOTS)/counters.png

clean:
	rm -rf $(BUILD)
