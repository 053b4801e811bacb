// Memory of the simulated board over a long session: the resident size
// while it is reset, stopped at a breakpoint and continued over and over,
// single-stepped, and left running free with the watchdog storing. Prints
// figures; asserts nothing (the bounds are shown, not timed).
//
// usage: bench-soak IMAGE [CYCLES [STEPS [FREE_INSTRUCTIONS]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_board.h"
#include "board/board.h"

namespace {

using Clock = std::chrono::steady_clock;

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

[[noreturn]] void fail(const std::string& what) { std::exit(sim::bench::fail("bench-soak", what)); }

template <typename T>
T must(sim::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error());
  return std::move(r).value();
}

void must(const sim::Status& s, const char* what) {
  if (!s) fail(std::string(what) + ": " + s.error());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-soak IMAGE [CYCLES [STEPS [FREE_INSTRUCTIONS]]]\n");
    return 2;
  }
  const std::uint64_t cycles = must(sim::bench::count_argument(argc, argv, 2, 100'000), "CYCLES");
  const std::uint64_t steps = must(sim::bench::count_argument(argc, argv, 3, 1'000'000), "STEPS");
  const std::uint64_t free_instructions =
      must(sim::bench::count_argument(argc, argv, 4, 2'000'000'000), "FREE_INSTRUCTIONS");
  auto board = must(sim::Board::create(), "board");
  sim::Board& b = *board;
  must(b.load(argv[1]), "load");
  const std::uint32_t sieve = must(b.address_of("sieve"), "sieve");
  const std::uint32_t main_at = must(b.address_of("main"), "main");
  std::printf("bench-soak: resident size of the board (MiB) at the start: %.1f\n", resident_mib());

  // Reset, run to a breakpoint, take it out and run on a little: what a
  // debugger's reset/break/continue does, translation and drops included.
  auto t0 = Clock::now();
  for (std::uint64_t n = 1; n <= cycles; ++n) {
    must(b.reset(), "reset");
    must(b.add_breakpoint(sieve), "break");
    sim::RunLimits limits;
    limits.max_instructions = 10'000'000;
    sim::StopReason r = must(b.run(limits), "run to the breakpoint");
    if (r.kind != sim::StopKind::Breakpoint) fail(std::string("cycle ended in ") + sim::to_string(r.kind));
    must(b.remove_breakpoint(sieve), "remove");
    limits.max_instructions = 20'000;
    (void)must(b.run(limits), "continue");
    if (n % (cycles / 10 ? cycles / 10 : 1) == 0) {
      std::printf("  %8llu reset/break/continue cycles: %6.1f MiB resident (%.0f cycles/s)\n",
                  static_cast<unsigned long long>(n), resident_mib(),
                  n / std::chrono::duration<double>(Clock::now() - t0).count());
      std::fflush(stdout);
    }
  }

  must(b.reset(), "reset");
  sim::RunLimits to_main;
  to_main.until = main_at;
  (void)must(b.run(to_main), "run to main");
  t0 = Clock::now();
  for (std::uint64_t n = 1; n <= steps; ++n) {
    (void)must(b.step(0), "step");
    if (n % (steps / 10 ? steps / 10 : 1) == 0) {
      std::printf("  %8llu single steps: %6.1f MiB resident (%.0f steps/s)\n", static_cast<unsigned long long>(n),
                  resident_mib(), n / std::chrono::duration<double>(Clock::now() - t0).count());
      std::fflush(stdout);
    }
  }

  // Free running with the watchdog serviced every pass: the log keeps its
  // last entries and counts the rest.
  sim::RunLimits slice;
  slice.max_instructions = free_instructions / 10 ? free_instructions / 10 : 1;
  for (int n = 1; n <= 10; ++n) {
    (void)must(b.run(slice), "free run");
    std::printf("  %8llu instructions free: watchdog log %zu kept of %llu stores, %6.1f MiB resident\n",
                static_cast<unsigned long long>(slice.max_instructions * n), b.watchdog_log().size(),
                static_cast<unsigned long long>(b.watchdog_totals().all), resident_mib());
    std::fflush(stdout);
  }
  must(b.reset(), "reset");
  std::printf("  after a reset: watchdog log %zu, %6.1f MiB resident\n", b.watchdog_log().size(), resident_mib());
  return 0;
}
