// Facts of the image that turn the benchmarks' counters into instructions:
// instructions per pass of main (core 0) and per decrement of the background
// count-down (core 1), counted exactly by instruction budgets on the board.
// The through-the-server figures (sim/bench/bench_remote.py) read only the
// image's counters; with these they become instructions per second. Also
// both cores from main on one host thread and on two, and each core alone,
// timed on the board without a server: each core's share of its speed alone
// (with the board's default quanta, or QUANTUM0 and QUANTUM1 when given).
// Prints figures; asserts nothing.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "board/board.h"

namespace {

// How far the count-down has come: bcnt2 whole count-downs of 10,000,000
// plus the decrements of the one under way (bcnt1 counts down to 0).
double countdown_position(const sim::Board& b, std::uint32_t bcnt1, std::uint32_t bcnt2) {
  return *b.read_u32(bcnt2) * 1e7 + (1e7 - *b.read_u32(bcnt1));
}

int fail(const std::string& what) { return sim::bench::fail("bench-sim", what); }

// Instructions each core ran and the seconds it took.
struct Timed {
  double seconds = -1;  // negative: the run failed
  double instructions[sim::kCoreCount] = {};
  double rate(int core) const { return instructions[core] / seconds; }
};

// A run of `instructions` (summed over the cores that run: `only_core`, or
// both) on a board already past main with both cores started.
Timed timed_run(sim::Board& b, int only_core, std::uint64_t instructions) {
  sim::RunLimits run;
  run.max_instructions = instructions;
  run.only_core = only_core;
  const std::uint64_t before[] = {b.instructions(0), b.instructions(1)};
  const auto start = std::chrono::steady_clock::now();
  if (!b.run(run)) return {};
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int core = 0; core < sim::kCoreCount; ++core) t.instructions[core] = b.instructions(core) - before[core];
  return t;
}

// A board at main with the second core started.
sim::Result<std::unique_ptr<sim::Board>> both_started(const char* image, int threads,
                                                      const std::array<std::uint64_t, sim::kCoreCount>& quanta) {
  sim::BoardOptions options;
  options.threads = threads;
  options.quanta = quanta;
  auto b = sim::bench::board_at_main(image, options);
  if (!b) return b;
  if (sim::Status s = (*b)->start_secondary(); !s) return sim::Error{s.error()};
  return b;
}

using sim::bench::Spread;
using sim::bench::spread;

std::string spread_text(const Spread& s, const char* format) {
  char low[32], high[32];
  std::snprintf(low, sizeof low, format, s.low);
  std::snprintf(high, sizeof high, format, s.high);
  return std::to_string(s.n) + " rounds, " + low + " to " + high;
}

// Each core's speed beside the other over its speed alone. Runs of one
// engine vary by a fifth and more from one to the next on a shared host,
// so a share is taken from two runs next to each other on the same board:
// the core alone (the other held), then both, or the other way round, the
// order swapped every round. Each round gives one share of each core, and
// the figure is the median of the rounds'. Both cores on one host thread
// run on a board of their own beside each round, for the speed-up of two.
int both_cores(const char* image, const std::array<std::uint64_t, sim::kCoreCount>& quanta) {
  // Each about a tenth of a second on this host, so that a round is short
  // beside the host's swings.
  constexpr std::uint64_t kAlone[] = {50'000'000, 150'000'000};
  constexpr std::uint64_t kBoth = 200'000'000;
  constexpr int kRounds = 11;
  auto two = both_started(image, 2, quanta);
  if (!two) return fail("both cores from main: " + two.error());
  auto one = both_started(image, 1, quanta);
  if (!one) return fail("both cores from main: " + one.error());
  enum Run { Alone0, Both, Alone1, OneThread, kRuns };
  auto run = [&](Run r) {
    switch (r) {
      case Alone0: return timed_run(**two, 0, kAlone[0]);
      case Alone1: return timed_run(**two, 1, kAlone[1]);
      case Both: return timed_run(**two, -1, kBoth);
      default: return timed_run(**one, -1, kBoth);
    }
  };
  // A round first that is not measured: the engines' translations made.
  for (int r = 0; r < kRuns; ++r) {
    if (run(static_cast<Run>(r)).seconds < 0) return fail("a run from main failed");
  }
  std::vector<double> rates[kRuns][sim::kCoreCount], seconds[kRuns], shares[sim::kCoreCount], speedup;
  for (int round = 0; round < kRounds; ++round) {
    Timed t[kRuns];
    for (int k = 0; k < kRuns; ++k) {
      const Run r = static_cast<Run>(round % 2 == 0 ? k : kRuns - 1 - k);
      t[r] = run(r);
      if (t[r].seconds < 0) return fail("a run from main failed");
      seconds[r].push_back(t[r].seconds);
      for (int core = 0; core < sim::kCoreCount; ++core) rates[r][core].push_back(t[r].rate(core));
    }
    shares[0].push_back(t[Both].rate(0) / t[Alone0].rate(0));
    shares[1].push_back(t[Both].rate(1) / t[Alone1].rate(1));
    speedup.push_back(t[OneThread].seconds / t[Both].seconds);
  }
  const Run alone[] = {Alone0, Alone1};
  for (int core = 0; core < sim::kCoreCount; ++core) {
    const Spread s = spread(rates[alone[core]][core]);
    std::printf("sim core%d_alone %.0f M instr/s (from main, the other core held; median of %s)\n", core,
                s.median / 1e6, spread_text({s.median / 1e6, s.low / 1e6, s.high / 1e6, s.n}, "%.0f").c_str());
  }
  for (Run r : {OneThread, Both}) {
    const Spread s = spread(seconds[r]);
    std::printf("sim both_cores_threads%d %.3f s (%llu instructions of both cores from main, median of %s; "
                "core 0 %.0f M instr/s, core 1 %.0f M instr/s; quanta %llu, %llu)\n",
                r == Both ? 2 : 1, s.median, static_cast<unsigned long long>(kBoth), spread_text(s, "%.3f").c_str(),
                spread(rates[r][0]).median / 1e6, spread(rates[r][1]).median / 1e6,
                static_cast<unsigned long long>(quanta[0]), static_cast<unsigned long long>(quanta[1]));
  }
  for (int core = 0; core < sim::kCoreCount; ++core) {
    const Spread s = spread(shares[core]);
    std::printf("sim core%d_share %.3f (beside core %d on 2 threads over alone, from two runs next to each "
                "other a round; median of %s)\n",
                core, s.median, 1 - core, spread_text(s, "%.2f").c_str());
  }
  const Spread s = spread(speedup);
  std::printf("sim threads_speedup %.2f (both cores: the time on 1 thread over the time on 2, a ratio a "
              "round; median of %s)\n",
              s.median, spread_text(s, "%.2f").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: bench-sim-run IMAGE [QUANTUM0 QUANTUM1]\n");
    return 2;
  }
  std::array<std::uint64_t, sim::kCoreCount> quanta = sim::kDefaultQuanta;
  for (int core = 0; core < sim::kCoreCount; ++core) {
    auto q = sim::bench::count_argument(argc, argv, 2 + core, quanta[core]);
    if (!q) return fail(q.error());
    quanta[core] = *q;
  }
  auto created = sim::Board::create();
  if (!created) return fail(created.error());
  sim::Board& b = **created;
  if (sim::Status s = b.load(argv[1]); !s) return fail(s.error());
  if (sim::Status s = b.reset(); !s) return fail(s.error());
  const auto mcount = b.address_of("mcount");
  const auto bcnt1 = b.address_of("bcnt1");
  const auto bcnt2 = b.address_of("bcnt2");
  if (!mcount || !bcnt1 || !bcnt2) return fail(std::string(argv[1]) + " lacks mcount, bcnt1 or bcnt2");

  // The first 500 passes are shorter (func1 returns early): count past them.
  sim::RunLimits warm;
  warm.only_core = 0;
  warm.condition = [&](const sim::Board& board) { return *board.read_u32(*mcount) >= 1000; };
  if (auto r = b.run(warm); !r) return fail(r.error());
  constexpr std::uint64_t kPassBudget = 20'000'000;
  sim::RunLimits passes;
  passes.only_core = 0;
  passes.max_instructions = kPassBudget;
  const double m0 = *b.read_u32(*mcount);
  if (auto r = b.run(passes); !r) return fail(r.error());
  const double per_pass = kPassBudget / (*b.read_u32(*mcount) - m0);
  std::printf("sim instructions_per_pass %.1f (%llu instructions, %.0f passes of main)\n", per_pass,
              static_cast<unsigned long long>(kPassBudget), *b.read_u32(*mcount) - m0);

  if (sim::Status s = b.start_secondary(); !s) return fail(s.error());
  sim::RunLimits to_loop;
  to_loop.only_core = 1;
  to_loop.condition = [&](const sim::Board& board) { return *board.read_u32(*bcnt1) != 0; };
  if (auto r = b.run(to_loop); !r) return fail(r.error());
  constexpr std::uint64_t kCountBudget = 10'000'000;
  sim::RunLimits count;
  count.only_core = 1;
  count.max_instructions = kCountBudget;
  const double c0 = countdown_position(b, *bcnt1, *bcnt2);
  if (auto r = b.run(count); !r) return fail(r.error());
  const double decrements = countdown_position(b, *bcnt1, *bcnt2) - c0;
  if (int failed = both_cores(argv[1], quanta); failed) return failed;
  std::printf("sim instructions_per_decrement %.2f (%llu instructions, %.0f decrements)\n",
              kCountBudget / decrements, static_cast<unsigned long long>(kCountBudget), decrements);
  return 0;
}
