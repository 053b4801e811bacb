// What recording the history costs a free run of core 0, how much running
// its 64 MiB hold (one core, both), that its bound holds the resident size
// flat over a long run, and how long going back takes: a reverse continue to the
// breakpoint hit one pass before, and one over 10,000 passes to the start of
// the history. Prints figures; asserts nothing.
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

constexpr const char* kProgram = "bench-history";

int fail(const std::string& what) { return sim::bench::fail(kProgram, what); }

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

struct Arguments {
  std::string image;
  std::uint64_t free_run = 0;  // instructions of each timed free run
};

sim::Result<Arguments> parse_arguments(int argc, char** argv) {
  if (argc < 2 || argc > 3) return sim::Error{"usage: bench-history IMAGE [INSTRUCTIONS]"};
  sim::Result<std::uint64_t> free_run = sim::bench::count_argument(argc, argv, 2, 200'000'000);
  if (!free_run) return sim::Error{"INSTRUCTIONS: " + free_run.error()};
  if (*free_run == 0) return sim::Error{"INSTRUCTIONS must be more than 0"};
  return Arguments{argv[1], *free_run};
}

// The image's board and the places the figures run to or read.
struct Subject {
  std::unique_ptr<sim::Board> board;
  std::uint32_t sieve = 0;
  std::uint32_t mcount = 0;
  std::uint32_t main_at = 0;
};

sim::Result<Subject> open_image(const std::string& image) {
  auto board = sim::bench::board_at_main(image);
  if (!board) return sim::Error{board.error()};
  Subject s;
  s.board = std::move(board).value();
  const auto sieve = s.board->address_of("sieve");
  const auto mcount = s.board->address_of("mcount");
  const auto main_at = s.board->address_of("main");
  if (!sieve || !mcount || !main_at) return sim::Error{image + " lacks sieve, mcount or main"};
  s.sieve = *sieve;
  s.mcount = *mcount;
  s.main_at = *main_at;
  return s;
}

// A free run of `instructions` from reset, recording or not: its seconds.
sim::Result<double> timed_free_run(sim::Board& b, bool record, std::uint64_t instructions) {
  if (sim::Status s = b.reset(); !s) return sim::Error{s.error()};
  if (sim::Status s = b.set_history(record); !s) return sim::Error{s.error()};
  sim::RunLimits l;
  l.max_instructions = instructions;
  const auto t0 = std::chrono::steady_clock::now();
  if (auto r = b.run(l); !r) return sim::Error{r.error()};
  return seconds_since(t0);
}

constexpr int kPairs = 15;

struct RecordingCost {
  // Per pair of free runs, recording off and on: the speed on over off.
  std::vector<double> ratios;
  std::vector<double> mips[2];  // each run's [recording off, on]
  sim::HistoryInfo info;        // the history after the last run recorded
};

// This host's speed swings by 20-40% from run to run, within one board
// too: runs with recording off and on in pairs, the order swapped each
// pair, so that a slow spell falls on both sides alike; the figure is the
// median of the pairs' ratios.
sim::Result<RecordingCost> measure_recording_cost(sim::Board& b, std::uint64_t free_run) {
  RecordingCost cost;
  for (int pair = 0; pair < kPairs; ++pair) {
    double took[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int on = (pair + k) % 2;
      sim::Result<double> t = timed_free_run(b, on != 0, free_run);
      if (!t) return sim::Error{t.error()};
      took[on] = *t;
      if (on) cost.info = b.history();
    }
    for (int on = 0; on < 2; ++on) cost.mips[on].push_back(free_run / took[on] / 1e6);
    cost.ratios.push_back(took[0] / took[1]);
  }
  return cost;
}

void print(const RecordingCost& cost, std::uint64_t free_run) {
  const sim::bench::Spread ratio = sim::bench::spread(cost.ratios);
  std::printf("history free_run_off %.1f MIPS (median of %d runs of %llu instructions)\n", sim::bench::spread(cost.mips[0]).median,
              kPairs, static_cast<unsigned long long>(free_run));
  std::printf("history free_run_on %.1f MIPS (median of %d; %zu snapshots kept in %.1f MiB)\n", sim::bench::spread(cost.mips[1]).median,
              kPairs, cost.info.snapshots, cost.info.bytes / 1048576.0);
  std::printf("history recording_on_over_off %.3f (median of %d pairs in turn, each on's speed over off's; "
              "spread %.2f to %.2f)\n",
              ratio.median, kPairs, ratio.low, ratio.high);
}

// From reset, core 0 alone, or both cores from main, recording.
sim::Status start_recording(sim::Board& b, bool both, std::uint32_t main_at) {
  if (sim::Status s = b.reset(); !s) return s;
  if (both) {
    sim::RunLimits to_main;
    to_main.until = main_at;
    if (auto r = b.run(to_main); !r) return sim::Error{r.error()};
    if (sim::Status s = b.start_secondary(); !s) return s;
  }
  return b.set_history(true);
}

struct Reach {
  bool both = false;
  double mips = 0;    // of the second of the two runs, summed over the cores
  double reach = 0;   // instructions the whole ring covers
  double each = 0;    // bytes a further snapshot takes
  double fixed = 0;   // bytes there whatever the number of snapshots
};

// How far back the whole ring reaches: what each further snapshot takes,
// from two points of one run, and what is there whatever their number
// (the oldest logs, the newest image), against the bound. Core 0 alone,
// or both cores from main (summed over them), each at the speed of the
// run just measured.
sim::Result<Reach> measure_reach(sim::Board& b, bool both, std::uint32_t main_at, std::uint64_t free_run) {
  if (sim::Status s = start_recording(b, both, main_at); !s) return sim::Error{s.error()};
  sim::HistoryInfo at[2];
  std::uint64_t ran[2] = {0, 0};
  double took = 0;
  for (int n = 0; n < 2; ++n) {
    sim::RunLimits l;
    l.max_instructions = free_run;
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = b.run(l); !r) return sim::Error{r.error()};
    took = seconds_since(t0);
    at[n] = b.history();
    ran[n] = b.instructions(0) + b.instructions(1);
  }
  if (at[1].snapshots <= at[0].snapshots || at[1].from[0] != at[0].from[0]) {
    return sim::Error{"the ring was full or took no snapshot"};
  }
  Reach r;
  r.both = both;
  r.mips = double(ran[1] - ran[0]) / took / 1e6;
  r.each = double(at[1].bytes - at[0].bytes) / double(at[1].snapshots - at[0].snapshots);
  r.fixed = double(at[0].bytes) - r.each * double(at[0].snapshots);
  const double per_snapshot = double(ran[1] - ran[0]) / double(at[1].snapshots - at[0].snapshots);
  r.reach = (double(at[1].max_bytes) - r.fixed) / r.each * per_snapshot;
  return r;
}

void print(const Reach& r) {
  std::printf("history %s %.1f s of free run at %.1f MIPS (%.2f G instructions; %.1f KiB a snapshot, "
              "%.0f KiB besides)\n",
              r.both ? "span_64MiB_both_cores" : "span_64MiB", r.reach / (r.mips * 1e6), r.mips, r.reach / 1e9,
              r.each / 1024, r.fixed / 1024);
}

struct ResidentGrowth {
  long rss[2] = {0, 0};           // KiB [the ring just full, after the long run]
  std::uint64_t more = 0;         // instructions between the two
  sim::HistoryInfo full;          // the ring at the end
};

// The bound holds over a long run: the resident size once a small ring
// is full (its oldest snapshots going), and again after ten free runs more.
sim::Result<ResidentGrowth> measure_resident_growth(sim::Board& b, std::uint64_t free_run) {
  if (sim::Status s = b.reset(); !s) return sim::Error{s.error()};
  if (sim::Status s = b.set_history(true, sim::kHistoryInterval, 2u << 20); !s) return sim::Error{s.error()};
  ResidentGrowth g;
  g.more = free_run * 10;
  for (int n = 0; n < 2; ++n) {
    do {
      sim::RunLimits l;
      l.max_instructions = n == 0 ? free_run : g.more;
      if (auto r = b.run(l); !r) return sim::Error{r.error()};
    } while (b.history().from[0] == 0);
    g.rss[n] = resident_kib();
  }
  g.full = b.history();
  return g;
}

void print(const ResidentGrowth& g) {
  std::printf("history resident_growth %ld KiB (VmRSS %ld -> %ld KiB over %llu more instructions; the 2 MiB "
              "ring full: %zu snapshots in %.1f MiB, from instruction %llu)\n",
              g.rss[1] - g.rss[0], g.rss[0], g.rss[1], static_cast<unsigned long long>(g.more), g.full.snapshots,
              g.full.bytes / 1048576.0, static_cast<unsigned long long>(g.full.from[0]));
}

struct TimedBack {
  double ms = 0;
  std::uint64_t instructions = 0;  // core 0's, from where it stood to where it stopped
  sim::StopKind kind{};
};

sim::Result<TimedBack> timed_continue_back(sim::Board& b) {
  const std::uint64_t before = b.instructions(0);
  const auto t0 = std::chrono::steady_clock::now();
  auto back = b.continue_back();
  const double ms = seconds_since(t0) * 1e3;
  if (!back) return sim::Error{back.error()};
  return TimedBack{ms, before - b.instructions(0), back->kind};
}

struct ReverseContinues {
  TimedBack one_pass;  // to the breakpoint hit one pass before
  TimedBack passes;    // over 10,000 passes with nothing on the way, to the start
};

sim::Result<ReverseContinues> measure_reverse_continues(const Subject& s) {
  sim::Board& b = *s.board;
  if (sim::Status st = b.reset(); !st) return sim::Error{st.error()};
  if (sim::Status st = b.set_history(true); !st) return sim::Error{st.error()};
  if (sim::Status st = b.add_breakpoint(s.sieve); !st) return sim::Error{st.error()};
  for (int n = 0; n < 3; ++n) {
    if (auto r = b.run(sim::RunLimits{}); !r) return sim::Error{r.error()};
  }
  sim::Result<TimedBack> one_pass = timed_continue_back(b);
  if (!one_pass) return sim::Error{one_pass.error()};

  if (sim::Status st = b.remove_breakpoint(s.sieve); !st) return sim::Error{st.error()};
  const std::uint32_t m0 = *b.read_u32(s.mcount);
  sim::RunLimits passes;
  passes.condition = [&](const sim::Board& board) { return *board.read_u32(s.mcount) >= m0 + 10'000; };
  if (auto r = b.run(passes); !r) return sim::Error{r.error()};
  sim::Result<TimedBack> to_start = timed_continue_back(b);
  if (!to_start) return sim::Error{to_start.error()};
  return ReverseContinues{*one_pass, *to_start};
}

void print(const ReverseContinues& r) {
  std::printf("history reverse_continue_one_pass %.2f ms (%s)\n", r.one_pass.ms, sim::to_string(r.one_pass.kind));
  std::printf("history reverse_continue_10000_passes %.1f ms (%llu instructions back, %s)\n", r.passes.ms,
              static_cast<unsigned long long>(r.passes.instructions), sim::to_string(r.passes.kind));
}

}  // namespace

int main(int argc, char** argv) {
  const sim::Result<Arguments> args = parse_arguments(argc, argv);
  if (!args) {
    sim::bench::fail(kProgram, args.error());
    return 2;
  }
  sim::Result<Subject> opened = open_image(args->image);
  if (!opened) return fail(opened.error());
  const Subject& subject = *opened;
  sim::Board& b = *subject.board;

  const auto cost = measure_recording_cost(b, args->free_run);
  if (!cost) return fail(cost.error());
  print(*cost, args->free_run);
  for (const bool both : {false, true}) {
    const auto reach = measure_reach(b, both, subject.main_at, args->free_run);
    if (!reach) return fail(reach.error());
    print(*reach);
  }
  const auto growth = measure_resident_growth(b, args->free_run);
  if (!growth) return fail(growth.error());
  print(*growth);
  const auto back = measure_reverse_continues(subject);
  if (!back) return fail(back.error());
  print(*back);
  return 0;
}
