// Facts of the image that turn the benchmarks' counters into instructions:
// instructions per pass of main (core 0) and per decrement of the background
// count-down (core 1), counted exactly by instruction budgets on the board.
// The through-the-server figures (sim/bench/bench_remote.py) read only the
// image's counters; with these they become instructions per second. Also
// both cores from main on one host thread and on two, and each core alone,
// timed on the board without a server: each core's share of its speed alone.
// Prints figures; asserts nothing.
#include <algorithm>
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

// From main with the second core started: `instructions` (summed over the
// cores that run: `only_core`, or both) on `threads` host threads.
Timed from_main(const char* image, int threads, int only_core, std::uint64_t instructions) {
  sim::BoardOptions options;
  options.threads = threads;
  auto created = sim::Board::create(options);
  if (!created) return {};
  sim::Board& b = **created;
  auto main_at = b.load(image) ? b.address_of("main") : sim::Result<std::uint32_t>(sim::Error{"no image"});
  if (!main_at || !b.reset()) return {};
  sim::RunLimits to_main;
  to_main.until = *main_at;
  if (!b.run(to_main) || !b.start_secondary()) return {};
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both cores from main on one host thread and on two, and each core alone:
// each core's speed, and beside the other its share of its speed alone. The
// host is shared: the runs take turns, kRounds times, and each figure is
// the median of its rounds.
int both_cores(const char* image) {
  constexpr std::uint64_t kBoth = 400'000'000;
  constexpr int kRounds = 5;
  // Instructions a second: [alone, both on 1 thread, both on 2][core], a value a round.
  std::vector<double> rates[3][sim::kCoreCount];
  std::vector<double> seconds[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int core = 0; core < sim::kCoreCount; ++core) {
      const Timed alone = from_main(image, 2, core, core == 0 ? kBoth / 4 : kBoth);
      if (alone.seconds < 0) return fail("a run of core " + std::to_string(core) + " from main failed");
      rates[0][core].push_back(alone.rate(core));
    }
    for (int threads : {1, 2}) {
      const Timed both = from_main(image, threads, -1, kBoth);
      if (both.seconds < 0) return fail("a run of both cores from main failed");
      seconds[threads - 1].push_back(both.seconds);
      for (int core = 0; core < sim::kCoreCount; ++core) rates[threads][core].push_back(both.rate(core));
    }
  }
  double alone[sim::kCoreCount];
  for (int core = 0; core < sim::kCoreCount; ++core) {
    alone[core] = median(rates[0][core]);
    std::printf("sim core%d_alone %.0f M instr/s (from main, the other core held; median of %d)\n", core,
                alone[core] / 1e6, kRounds);
  }
  for (int threads : {1, 2}) {
    const double both[] = {median(rates[threads][0]), median(rates[threads][1])};
    std::printf("sim both_cores_threads%d %.3f s (%llu instructions of both cores from main, median of %d; "
                "core 0 %.0f M instr/s, %.2f of alone; core 1 %.0f M instr/s, %.2f of alone; quanta %llu, %llu)\n",
                threads, median(seconds[threads - 1]), static_cast<unsigned long long>(kBoth), kRounds, both[0] / 1e6,
                both[0] / alone[0], both[1] / 1e6, both[1] / alone[1],
                static_cast<unsigned long long>(sim::kDefaultQuanta[0]),
                static_cast<unsigned long long>(sim::kDefaultQuanta[1]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-sim-run IMAGE\n");
    return 2;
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
  if (int failed = both_cores(argv[1]); failed) return failed;
  std::printf("sim instructions_per_decrement %.2f (%llu instructions, %.0f decrements)\n",
              kCountBudget / decrements, static_cast<unsigned long long>(kCountBudget), decrements);
  return 0;
}
