// The engine as the board sets it up (sim::engine::Core: its translation
// buffer, the Cortex-R5 model, exits enabled), without the board: how a
// translated block goes on to the next one, and what a block hook costs by
// itself. The figures behind sim/engine/README.md's "Chaining"; run again
// after an engine upgrade. Prints figures; asserts nothing.
//
// A chained block jumps straight into the next; any other goes through the
// engine's lookup of the next block. The loops below take one way each, a
// pass at a time, under the board's settings one by one; then the image runs
// free on core 0 from reset with no hook and with an empty block hook (the
// board's own counter is bench-sim-run's core0_alone).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_board.h"
#include "board/elf_image.h"
#include "board/memory_map.h"
#include "engine/engine.h"

namespace {

using sim::engine::Core;
using sim::engine::Exit;

int fail(const std::string& what) { return sim::bench::fail("bench-engine", what); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The counter's stand-in: counts blocks, nothing else.
void count(void*, std::uint64_t, std::uint32_t, void* blocks) { ++*static_cast<std::uint64_t*>(blocks); }

// ---------------------------------------------------------------- loops

constexpr std::uint32_t kLoopBase = sim::kCodeBase;
constexpr std::uint32_t kEnd = 0x800;  // the exit, after the loop
constexpr std::uint32_t kSubs = 0xE2500001;  // subs r0, r0, #1
constexpr std::uint32_t kBxLr = 0xE12FFF1E;
constexpr std::uint32_t kNop = 0xE320F000;
enum : std::uint32_t { kB = 0xEA000000, kBl = 0xEB000000, kBne = 0x1A000000, kBeq = 0x0A000000 };

std::uint32_t branch(std::uint32_t op, std::uint32_t from, std::uint32_t to) {
  return op | (((to - from - 8) >> 2) & 0xFFFFFF);
}

struct Loop {
  const char* name;
  const char* ways;  // how each pass goes from block to block
  std::vector<std::pair<std::uint32_t, std::uint32_t>> code;  // (offset, word)
};

std::vector<Loop> loops() {
  return {
      {"self", "1 direct branch back to its own block",
       {{0, kSubs}, {4, branch(kBne, 4, 0)}, {8, branch(kB, 8, kEnd)}}},
      {"same_page", "2 direct branches within a 1 KiB page",
       {{0, kSubs}, {4, branch(kB, 4, 0x100)}, {0x100, branch(kBne, 0x100, 0)}, {0x104, branch(kB, 0x104, kEnd)}}},
      {"fall_through", "1 branch not taken, 1 direct branch",
       {{0, kSubs}, {4, branch(kBeq, 4, kEnd)}, {8, branch(kBne, 8, 0)}, {12, branch(kB, 12, kEnd)}}},
      {"other_page", "2 direct branches to the next 1 KiB page and back",
       {{0, kSubs}, {4, branch(kB, 4, 0x500)}, {0x500, branch(kBne, 0x500, 0)}, {0x504, branch(kB, 0x504, kEnd)}}},
      {"return", "1 call, 1 return (bx lr), 1 direct branch",
       {{0, kSubs}, {4, branch(kBl, 4, 0x100)}, {8, branch(kBne, 8, 0)}, {12, branch(kB, 12, kEnd)}, {0x100, kBxLr}}},
  };
}

// What the engine has besides the loop, the board's settings one by one.
struct Setup {
  const char* name;
  bool counter;
  bool mem_hook;    // a watchpoint's kind of hook, on 4 bytes the loop never touches
  bool code_hook;   // a probe's kind, on an address the loop never runs
  bool near_exits;  // breakpoints in the loop's page, off its path
};
constexpr Setup kSetups[] = {
    {"bare", false, false, false, false},
    {"counter", true, false, false, false},
    {"counter+exits", true, false, false, true},
    {"counter+code_hook", true, false, true, false},
    {"counter+mem_hook", true, true, false, false},
};

// Nanoseconds a pass, or negative when the run did not end at the exit.
double time_loop(const Loop& loop, const Setup& setup, std::uint32_t passes) {
  auto created = Core::create();
  if (!created) return -1;
  Core& c = **created;
  std::vector<std::uint8_t> code(0x1000), ram(sim::kRamSize);
  for (const auto& [offset, word] : loop.code) std::memcpy(&code[offset], &word, 4);
  std::memcpy(&code[kEnd], &kNop, 4);
  c.map_host(kLoopBase, code.size(), code.data(), false);
  c.map_host(sim::kRamBase, ram.size(), ram.data(), true);
  std::vector<std::uint32_t> exits = {kLoopBase + kEnd};
  if (setup.near_exits) exits = {kLoopBase + 0x10, kLoopBase + 0x108, kLoopBase + kEnd};
  c.set_exits(exits);
  std::uint64_t blocks = 0;
  if (setup.counter) c.set_block_counter(&count, &blocks);
  if (setup.mem_hook) {
    c.add_mem_hook(true, true, 0x3000, 0x3003, [](sim::engine::Access, std::uint32_t, unsigned, std::uint32_t) {});
  }
  if (setup.code_hook) c.add_code_hook(kLoopBase + 0xF00, kLoopBase + 0xF00, [](std::uint32_t) {});
  auto run = [&c](std::uint32_t n) {
    c.set_reg(0, n);
    c.set_reg(sim::engine::Reg::PC, kLoopBase);
    return c.run() == Exit::Stopped && c.pc() == kLoopBase + kEnd;
  };
  if (!run(1000)) return -1;  // translated, and chained where the engine chains
  const auto start = std::chrono::steady_clock::now();
  if (!run(passes)) return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / passes * 1e9;
}

int measure_loops() {
  constexpr std::uint32_t kPasses = 20'000'000;
  constexpr int kRounds = 3;
  for (const Loop& loop : loops()) {
    std::vector<double> ns[std::size(kSetups)];
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t s = 0; s < std::size(kSetups); ++s) {
        const double t = time_loop(loop, kSetups[s], kPasses);
        if (t < 0) return fail(std::string("the loop ") + loop.name + " did not end at its exit");
        ns[s].push_back(t);
      }
    }
    std::printf("engine loop_%s", loop.name);
    for (std::size_t s = 0; s < std::size(kSetups); ++s) std::printf(" %s %.1f", kSetups[s].name, median(ns[s]));
    std::printf(" ns/pass (%s; median of %d)\n", loop.ways, kRounds);
  }
  return 0;
}

// ---------------------------------------------------------------- the image

struct ImageRun {
  double passes_per_second = -1;
  double blocks_per_second = 0;
};

// Core 0 from reset for `seconds`, on the image's bytes alone (no board:
// no devices but a silent watchdog page, no exceptions taken).
ImageRun run_image(const sim::ElfImage& image, std::uint32_t mcount, bool counter, double seconds) {
  auto created = Core::create();
  if (!created) return {};
  Core& c = **created;
  std::vector<std::uint8_t> ram(sim::kRamSize), code(sim::kCodeSize);
  std::vector<std::uint8_t> debugger(sim::layout(sim::RegionId::Debugger).size);
  for (const sim::Segment& s : image.segments) {
    if (s.paddr - sim::kCodeBase < sim::kCodeSize && s.bytes.size() <= sim::kCodeBase + sim::kCodeSize - s.paddr) {
      std::copy(s.bytes.begin(), s.bytes.end(), code.begin() + (s.paddr - sim::kCodeBase));
    }
  }
  c.map_host(sim::kRamBase, ram.size(), ram.data(), true);
  c.map_host(sim::kCodeBase, code.size(), code.data(), false);
  c.map_host(sim::layout(sim::RegionId::Debugger).base, debugger.size(), debugger.data(), true);
  c.map_device(sim::kDevicePage, sim::kDevicePageSize, [](std::uint64_t, unsigned) { return std::uint64_t{0}; },
               [](std::uint64_t, unsigned, std::uint64_t) {});
  std::uint64_t blocks = 0;
  if (counter) c.set_block_counter(&count, &blocks);
  c.set_reg(sim::engine::Reg::PC, sim::kCodeBase);  // the reset vector
  auto passes = [&ram, mcount] {
    std::uint32_t n = 0;
    std::memcpy(&n, &ram[mcount - sim::kRamBase], 4);
    return n;
  };
  auto run_for = [&c](double s) {
    std::thread stopper([&c, s] {
      std::this_thread::sleep_for(std::chrono::duration<double>(s));
      c.stop();
    });
    const Exit exit = c.run();
    stopper.join();
    return exit == Exit::Stopped;
  };
  if (!run_for(0.2)) return {};  // past the start-up, the code translated
  const std::uint32_t before = passes();
  blocks = 0;
  const auto start = std::chrono::steady_clock::now();
  if (!run_for(seconds)) return {};
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {(passes() - before) / took, blocks / took};
}

int measure_image(const std::string& path) {
  sim::Result<sim::ElfImage> image = sim::read_elf_file(path);
  if (!image) return fail(image.error());
  const std::optional<sim::Symbol> mcount = image->symbols.find("mcount");
  if (!mcount || mcount->address - sim::kRamBase > sim::kRamSize - 4) return fail(path + " has no mcount in RAM");
  constexpr int kRounds = 5;
  std::vector<double> bare, hooked, blocks;
  for (int round = 0; round < kRounds; ++round) {
    const ImageRun b = run_image(*image, mcount->address, false, 1.0);
    const ImageRun h = run_image(*image, mcount->address, true, 1.0);
    if (b.passes_per_second <= 0 || h.passes_per_second <= 0) return fail("the image's free run stopped early");
    bare.push_back(b.passes_per_second);
    hooked.push_back(h.passes_per_second);
    blocks.push_back(h.blocks_per_second / h.passes_per_second);
  }
  std::printf("engine image_free_run bare %.0f counter %.0f passes/s (%s, core 0 from reset, %.0f blocks a pass; "
              "median of %d)\n",
              median(bare), median(hooked), path.c_str(), median(blocks), kRounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-engine-run IMAGE\n");
    return 2;
  }
  if (int failed = measure_loops(); failed) return failed;
  return measure_image(argv[1]);
}
