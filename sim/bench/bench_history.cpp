// What recording the history costs a free run of core 0, how much running
// its 64 MiB hold (one core, both), that its bound holds the resident size
// flat over a long run, and how long going back takes: a reverse continue to the
// breakpoint hit one pass before, and one over 10,000 passes to the start of
// the history. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "board/board.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "bench-history: %s\n", what.c_str());
  return 1;
}

// The process's resident size (VmRSS), 0 where /proc does not say.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-history IMAGE [INSTRUCTIONS]\n");
    return 2;
  }
  const std::uint64_t free_run = argc > 2 ? std::stoull(argv[2]) : 200'000'000;
  auto created = sim::Board::create();
  if (!created) return fail(created.error());
  sim::Board& b = **created;
  if (sim::Status s = b.load(argv[1]); !s) return fail(s.error());
  const auto sieve = b.address_of("sieve");
  const auto mcount = b.address_of("mcount");
  const auto main_at = b.address_of("main");
  if (!sieve || !mcount || !main_at) return fail(std::string(argv[1]) + " lacks sieve, mcount or main");

  // The best of three runs each way, alternating, so that both see the same machine.
  double best[2] = {1e30, 1e30};
  for (int round = 0; round < 3; ++round) {
    for (int on = 0; on < 2; ++on) {
      if (sim::Status s = b.reset(); !s) return fail(s.error());
      if (sim::Status s = b.set_history(on != 0); !s) return fail(s.error());
      sim::RunLimits l;
      l.max_instructions = free_run;
      const auto t0 = std::chrono::steady_clock::now();
      if (auto r = b.run(l); !r) return fail(r.error());
      best[on] = std::min(best[on], seconds_since(t0));
    }
  }
  const sim::HistoryInfo info = b.history();
  const double mips_on = free_run / best[1] / 1e6;
  std::printf("history free_run_off %.1f MIPS\n", free_run / best[0] / 1e6);
  std::printf("history free_run_on %.1f MIPS (%.1f%% slower; %zu snapshots kept in %.1f MiB)\n",
              mips_on, (best[1] / best[0] - 1) * 100, info.snapshots, info.bytes / 1048576.0);

  // How far back the whole ring reaches: what each further snapshot takes,
  // from two points of one run, and what is there whatever their number
  // (the oldest logs, the newest image), against the bound. Core 0 alone,
  // then both cores from main (summed over them), each at the speed of the
  // run just measured.
  for (const bool both : {false, true}) {
    if (sim::Status s = b.reset(); !s) return fail(s.error());
    if (both) {
      sim::RunLimits to_main;
      to_main.until = *main_at;
      if (auto r = b.run(to_main); !r) return fail(r.error());
      if (sim::Status s = b.start_secondary(); !s) return fail(s.error());
    }
    if (sim::Status s = b.set_history(true); !s) return fail(s.error());
    sim::HistoryInfo at[2];
    std::uint64_t ran[2] = {0, 0};
    double took = 0;
    for (int n = 0; n < 2; ++n) {
      sim::RunLimits l;
      l.max_instructions = free_run;
      const auto t0 = std::chrono::steady_clock::now();
      if (auto r = b.run(l); !r) return fail(r.error());
      took = seconds_since(t0);
      at[n] = b.history();
      ran[n] = b.instructions(0) + b.instructions(1);
    }
    const double mips = double(ran[1] - ran[0]) / took / 1e6;
    if (at[1].snapshots <= at[0].snapshots || at[1].from[0] != at[0].from[0]) {
      return fail("the ring was full or took no snapshot");
    }
    const double each = double(at[1].bytes - at[0].bytes) / double(at[1].snapshots - at[0].snapshots);
    const double fixed = double(at[0].bytes) - each * double(at[0].snapshots);
    const double per_snapshot = double(ran[1] - ran[0]) / double(at[1].snapshots - at[0].snapshots);
    const double reach = (double(at[1].max_bytes) - fixed) / each * per_snapshot;
    std::printf("history %s %.1f s of free run at %.1f MIPS (%.2f G instructions; %.1f KiB a snapshot, "
                "%.0f KiB besides)\n",
                both ? "span_64MiB_both_cores" : "span_64MiB", reach / (mips * 1e6), mips, reach / 1e9,
                each / 1024, fixed / 1024);
  }

  // The bound holds over a long run: the resident size once a small ring
  // is full (its oldest snapshots going), and again after 2,000 million
  // instructions more.
  if (sim::Status s = b.reset(); !s) return fail(s.error());
  if (sim::Status s = b.set_history(true, sim::kHistoryInterval, 2u << 20); !s) return fail(s.error());
  long rss[2] = {0, 0};
  for (int n = 0; n < 2; ++n) {
    do {
      sim::RunLimits l;
      l.max_instructions = n == 0 ? free_run : free_run * 10;
      if (auto r = b.run(l); !r) return fail(r.error());
    } while (b.history().from[0] == 0);
    rss[n] = resident_kib();
  }
  const sim::HistoryInfo full = b.history();
  std::printf("history resident_growth %ld KiB (VmRSS %ld -> %ld KiB over %llu more instructions; the 2 MiB "
              "ring full: %zu snapshots in %.1f MiB, from instruction %llu)\n",
              rss[1] - rss[0], rss[0], rss[1], static_cast<unsigned long long>(free_run * 10), full.snapshots,
              full.bytes / 1048576.0, static_cast<unsigned long long>(full.from[0]));

  // Reverse continue to the hit one pass before.
  if (sim::Status s = b.reset(); !s) return fail(s.error());
  if (sim::Status s = b.set_history(true); !s) return fail(s.error());
  sim::RunLimits to_hit;
  if (sim::Status s = b.add_breakpoint(*sieve); !s) return fail(s.error());
  for (int n = 0; n < 3; ++n) {
    if (auto r = b.run(to_hit); !r) return fail(r.error());
  }
  auto t0 = std::chrono::steady_clock::now();
  auto back = b.continue_back();
  if (!back) return fail(back.error());
  std::printf("history reverse_continue_one_pass %.2f ms (%s)\n", seconds_since(t0) * 1e3,
              sim::to_string(back->kind));

  // Over 10,000 passes, with nothing on the way: back to the start.
  if (sim::Status s = b.remove_breakpoint(*sieve); !s) return fail(s.error());
  const std::uint32_t m0 = *b.read_u32(*mcount);
  sim::RunLimits passes;
  passes.condition = [&](const sim::Board& board) { return *board.read_u32(*mcount) >= m0 + 10'000; };
  if (auto r = b.run(passes); !r) return fail(r.error());
  const std::uint64_t span = b.instructions(0);
  t0 = std::chrono::steady_clock::now();
  back = b.continue_back();
  if (!back) return fail(back.error());
  std::printf("history reverse_continue_10000_passes %.1f ms (%llu instructions back, %s)\n",
              seconds_since(t0) * 1e3, static_cast<unsigned long long>(span - b.instructions(0)),
              sim::to_string(back->kind));
  return 0;
}
