# Entry points for people: build, test, run, debug, bench.
# Two CMake trees: build/fw (board image, cross compiler) and build/host
# (host build of the demonstration, the simulator, the tests).

BUILD    := $(CURDIR)/build
FW_DIR   := $(BUILD)/fw
HOST_DIR := $(BUILD)/host
MAKEFLAGS += --no-print-directory
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_COMMON := -DSIEVE_IMAGE_DIR=$(BUILD)

.PHONY: all deps build firmware host test tsan run debug debug-lldb bench plot live fuzz conformance clean

all: build

deps:
	@bash scripts/install-deps.sh

# tools/build-tree.sh configures a tree the first time, refuses a tree that
# another checkout configured (a copied or moved checkout), and fails when any
# step fails or CMake reports an error.
SIEVE_MAKE_GOAL ?= $(or $(firstword $(MAKECMDGOALS)),build)
export SIEVE_MAKE_GOAL

firmware: deps
	@bash tools/build-tree.sh $(FW_DIR) $(JOBS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake $(CMAKE_COMMON)

host: deps firmware
	@bash tools/build-tree.sh $(HOST_DIR) $(JOBS) $(CMAKE_COMMON)

build: firmware host

# CTest's line per test, then each failing test's output, the summary last.
test: build
	@python3 tools/run_tests.py $(HOST_DIR) $(JOBS)

# The board's two host threads under ThreadSanitizer (also one of make test's).
tsan: build
	cmake -DSOURCE_DIR=$(CURDIR)/tests/tsan -DTSAN_DIR=$(BUILD)/tsan -DIMAGE_DIR=$(BUILD) \
	  -DJOBS=$(JOBS) -P tests/tsan/run.cmake

# For the commands whose output is what a person reads (run, debug, plot):
# the build runs quietly, and its log is shown only when it fails.
QUIET_BUILD = mkdir -p $(BUILD) && $(MAKE) -s build > $(BUILD)/make-build.log 2>&1 \
  || { cat $(BUILD)/make-build.log; exit 1; }

run:
	@$(QUIET_BUILD)
	@bash tools/run-demo.sh

debug:
	@$(QUIET_BUILD)
	@bash tools/debug.sh

debug-lldb:
	@$(QUIET_BUILD)
	@bash tools/debug.sh lldb

# bench prints figures (a few minutes); the table at the end is this run's,
# written into docs/performance.md too.
bench: build
	rm -rf $(HOST_DIR)/bench
	cmake --build $(HOST_DIR) --target bench-sim
	cmake --build $(HOST_DIR) --target bench-gdb
	cmake --build $(HOST_DIR) --target bench-trace
	cmake --build $(HOST_DIR) --target bench-live
	cmake --build $(HOST_DIR) --target bench-history
	cmake --build $(HOST_DIR) --target bench-report

# The simulator's libFuzzer targets side by side, each for FUZZ_SECONDS
# (make fuzz FUZZ_SECONDS=600); what they find stays in build/fuzz-work.
FUZZ_SECONDS ?= 60
fuzz: build
	python3 tests/fuzz/run_fuzz.py --bin-dir $(HOST_DIR)/fuzz-tree --work-dir $(BUILD)/fuzz-work \
	  --image $(BUILD)/sieve.elf --seconds $(FUZZ_SECONDS) all

# Pictures of live traces (docs/trace.md), under build/plots/: the waves over
# two periods at period 250 and then at period 100, the sine table after
# func_sin, and core 1's counters with its count-down steered from 10,000,000
# down to 50,000 so that several fit. A line for each picture written;
# sieve-sim's own report only when it fails.
PLOTS := $(BUILD)/plots
SIM   := $(HOST_DIR)/sim/sieve-sim
WAVES_TRACE    := --trace plot1,plot2,period --set period=250 --set-at-pass 500 period=100 --passes 1000
WAVES_TEXT     := plot1 and plot2 over 1000 passes, period 250 and from pass 500 period 100
SINEWAVE_TRACE := --trace sinewave --passes 1
SINEWAVE_TEXT  := the sine table as func_sin leaves it
COUNTERS_TRACE := --secondary --trace background::bcnt1,background::bcnt2 --trace-every 5000 \
  --trace-core 1 --set-at sieve.cpp:766 background::bcnt1=50000 --passes 1000
COUNTERS_TEXT  := core 1's bcnt1 and bcnt2 every 5000 of its instructions, count-down from 50000

# $(call picture,<name>,<sieve-sim trace options>,<what it shows>)
define picture
	@$(SIM) $(BUILD)/sieve.elf $(2) --csv $(PLOTS)/$(1).csv --plot $(PLOTS)/$(1).png \
	  > $(PLOTS)/$(1).log 2>&1 || { cat $(PLOTS)/$(1).log; echo "make plot: $(1).png not written" >&2; exit 1; }
	@rm -f $(PLOTS)/$(1).log
	@echo "make plot: $(patsubst $(CURDIR)/%,%,$(PLOTS))/$(1).png ($(3)), figures in $(1).csv"
endef

plot:
	@$(QUIET_BUILD)
	@mkdir -p $(PLOTS)
	$(call picture,waves,$(WAVES_TRACE),$(WAVES_TEXT))
	$(call picture,sinewave,$(SINEWAVE_TRACE),$(SINEWAVE_TEXT))
	$(call picture,counters,$(COUNTERS_TRACE),$(COUNTERS_TEXT))

# Every debugger (gdb, gdb/MI, LLDB, lldb-vscode) on every target (the
# board's two images, QEMU, the host build): one table, then each failure and
# whose fault it is; JUnit XML in build/conformance.xml (docs/conformance.md).
conformance: build
	/usr/bin/python3 conformance/run.py --junit $(BUILD)/conformance.xml --json $(BUILD)/conformance.json \
	  --known conformance/known-faults.yaml

# The live view (docs/live.md): both cores run free while the page at the
# printed address draws their variables; Ctrl-C ends it. LIVE_WEB=HOST:PORT
# serves elsewhere (loopback, port 8333 unless told).
LIVE_WEB ?= 127.0.0.1:8333
live:
	@$(QUIET_BUILD)
	$(SIM) $(BUILD)/sieve.elf --secondary --web $(LIVE_WEB) \
	  --trace plot1,plot2,period,mcount,sinewave,background::bcnt1,background::bcnt2

clean:
	rm -rf $(BUILD)
