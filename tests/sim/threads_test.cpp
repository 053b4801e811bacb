// Both cores on two host threads: a session gives the same stops, the same
// registers, RAM and logs run after run, and the same as with the cores
// taking turns on one thread. The session mixes what ends a round: a
// breakpoint of core 0, a watchpoint that core 1 hits nearly at once (so
// that both cores stop in one round and the second stop waits for the next
// run), an instruction limit, a condition, an exception log and the
// watchdog's stores under a RAM trace. Each core has a quantum of its own:
// equal ones, and unequal ones either way round.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "board_fixture.h"

namespace sim::test {
namespace {

using Quanta = std::array<std::uint64_t, kCoreCount>;

// What a session leaves, for comparing one with another.
struct Record {
  std::vector<std::tuple<StopKind, int, std::uint32_t, std::uint64_t, std::uint64_t>> stops;  // and both counts
  std::vector<std::uint32_t> registers;
  std::vector<std::uint8_t> ram;
  std::vector<std::tuple<int, std::uint32_t, std::uint64_t, std::uint64_t>> stores;  // core, address, count, sequence
  std::vector<std::tuple<int, ExceptionKind, std::uint64_t, std::uint64_t>> exceptions;
  std::vector<std::tuple<int, bool, std::uint32_t, std::uint64_t>> ram_accesses;  // core, write, address, sequence
};

void note_stop(Record& rec, const Board& b, const Result<StopReason>& r) {
  ASSERT_TRUE(r.ok()) << r.error();
  rec.stops.emplace_back(r->kind, r->core, r->pc, b.instructions(0), b.instructions(1));
}

// The image with core 0 at main and the second core started; null (and a
// failure) when that fails.
std::unique_ptr<Board> both_at_main(int threads, Quanta quanta = kDefaultQuanta) {
  BoardOptions options;
  options.threads = threads;
  options.quanta = quanta;
  std::unique_ptr<Board> board = open_board(kImage, options);
  if (!board) return nullptr;
  EXPECT_TRUE(board->reset().ok());
  run_to(*board, "main");
  EXPECT_TRUE(board->start_secondary().ok());
  return board;
}

// Short quanta: many rounds in a short session.
Record session(int threads, Quanta quanta) {
  Record rec;
  std::unique_ptr<Board> board = both_at_main(threads, quanta);
  if (!board) return rec;
  Board& b = *board;

  EXPECT_TRUE(b.add_breakpoint(symbol(b, "func5")).ok());
  for (int n = 0; n < 12; ++n) note_stop(rec, b, b.run({}));

  // Core 1 writes bcnt1 every few instructions: it stops in nearly every
  // round, often in the same round as core 0.
  const std::uint32_t bcnt1 = symbol(b, "bcnt1");
  EXPECT_TRUE(b.add_watchpoint(bcnt1, 4, WatchKind::Write).ok());
  for (int n = 0; n < 12; ++n) note_stop(rec, b, b.run({}));
  EXPECT_TRUE(b.remove_watchpoint(bcnt1, 4, WatchKind::Write).ok());
  EXPECT_TRUE(b.remove_breakpoint(symbol(b, "func5")).ok());

  // The watchdog's stores and core 0's RAM accesses logged while both run.
  EXPECT_TRUE(b.set_ram_trace(true, false).ok());
  RunLimits limit;
  limit.max_instructions = 400'000;
  note_stop(rec, b, b.run(limit));
  EXPECT_TRUE(b.set_ram_trace(false, false).ok());

  const std::uint32_t mcount = symbol(b, "mcount");
  const std::uint32_t target = *b.read_u32(mcount) + 20;
  RunLimits until_passes;
  until_passes.condition = [mcount, target](const Board& board) { return *board.read_u32(mcount) >= target; };
  note_stop(rec, b, b.run(until_passes));

  // An SVC on core 1 in the middle of its count-down, caught at the vector.
  b.set_vector_catch(true);
  const std::uint32_t pc1 = *b.read_register(1, Reg::PC);
  std::vector<std::uint8_t> svc = le_words({0xEF000000});  // svc #0
  std::vector<std::uint8_t> old = *b.read_memory(kSpare, 4);
  EXPECT_TRUE(b.write_memory(kSpare, svc).ok());
  EXPECT_TRUE(b.write_register(1, Reg::PC, kSpare).ok());
  note_stop(rec, b, b.run({}));
  EXPECT_TRUE(b.write_memory(kSpare, old).ok());
  b.set_vector_catch(false);
  EXPECT_TRUE(b.write_register(1, Reg::PC, pc1).ok());
  EXPECT_TRUE(b.write_register(1, Reg::CPSR, 0x1F).ok());
  note_stop(rec, b, b.run(limit));

  for (int core = 0; core < kCoreCount; ++core) {
    for (Reg reg : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8, Reg::R9,
                    Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::PC, Reg::CPSR}) {
      rec.registers.push_back(*b.read_register(core, reg));
    }
  }
  const Region& ram = b.memory().region(RegionId::Ram);
  rec.ram = *b.read_memory(ram.base(), ram.size());
  for (const DeviceStore& s : b.watchdog_log()) rec.stores.emplace_back(s.core, s.address, s.instructions, s.sequence);
  for (const ExceptionRecord& e : b.exception_log()) {
    rec.exceptions.emplace_back(e.core, e.kind, e.instructions, e.sequence);
  }
  for (const RamAccess& a : b.ram_trace()) rec.ram_accesses.emplace_back(a.core, a.write, a.address, a.sequence);
  return rec;
}

void expect_same(const Record& a, const Record& b, const char* what) {
  EXPECT_EQ(a.stops, b.stops) << what;
  EXPECT_EQ(a.registers, b.registers) << what;
  EXPECT_TRUE(a.ram == b.ram) << what << ": RAM differs";
  EXPECT_EQ(a.stores, b.stores) << what;
  EXPECT_EQ(a.exceptions, b.exceptions) << what;
  EXPECT_TRUE(a.ram_accesses == b.ram_accesses) << what << ": RAM trace differs";
}

TEST(Threads, SessionRepeatsAndMatchesTurnsOnOneThread) {
  for (const Quanta quanta : {Quanta{5000, 5000}, Quanta{2000, 9000}, Quanta{7000, 3000}}) {
    SCOPED_TRACE("quanta " + std::to_string(quanta[0]) + ", " + std::to_string(quanta[1]));
    const Record first = session(2, quanta);
    ASSERT_FALSE(HasFailure());
    // The session reached what it is about: both cores' stops, the logs.
    bool core0 = false, core1 = false;
    for (const auto& stop : first.stops) (std::get<1>(stop) == 0 ? core0 : core1) = true;
    EXPECT_TRUE(core0 && core1);
    EXPECT_FALSE(first.stores.empty());
    EXPECT_FALSE(first.exceptions.empty());
    EXPECT_FALSE(first.ram_accesses.empty());
    expect_same(first, session(2, quanta), "a second run on two threads");
    expect_same(first, session(1, quanta), "the cores in turns on one thread");
  }
}

TEST(Threads, EachCoreRunsItsOwnQuantumInARound) {
  // A condition that holds at once ends the run after one round, in which
  // each core ran its own quantum to the next block boundary.
  constexpr std::uint64_t kLongestBlock = 512;  // instructions: the engine's blocks hold no more
  for (int threads : {1, 2}) {
    for (const Quanta quanta : {Quanta{2000, 9000}, Quanta{9000, 2000}}) {
      std::unique_ptr<Board> board = both_at_main(threads, quanta);
      ASSERT_TRUE(board);
      Board& b = *board;
      for (int round = 0; round < 3; ++round) {
        const std::uint64_t before0 = b.instructions(0), before1 = b.instructions(1);
        RunLimits one_round;
        one_round.condition = [](const Board&) { return true; };
        auto r = b.run(one_round);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->kind, StopKind::Condition);
        for (int core = 0; core < kCoreCount; ++core) {
          const std::uint64_t ran = b.instructions(core) - (core == 0 ? before0 : before1);
          const std::uint64_t quantum = quanta[static_cast<std::size_t>(core)];
          EXPECT_GE(ran, quantum) << threads << " threads, core " << core << ", round " << round;
          EXPECT_LT(ran, quantum + kLongestBlock) << threads << " threads, core " << core << ", round " << round;
        }
      }
    }
  }
}

TEST(Threads, BothCoresStoppingInOneRoundReportBothStops) {
  // Core 1's watchpoint and core 0's breakpoint in the same round: the run
  // reports one, the next run the other before anything runs.
  for (int threads : {1, 2}) {
    std::unique_ptr<Board> board = both_at_main(threads);
    ASSERT_TRUE(board);
    Board& b = *board;
    const std::uint32_t bcnt1 = symbol(b, "bcnt1");
    const std::uint32_t func5 = symbol(b, "func5");
    ASSERT_TRUE(b.add_watchpoint(bcnt1, 4, WatchKind::Write).ok());
    ASSERT_TRUE(b.add_breakpoint(func5).ok());
    int breakpoints = 0, waited = 0;
    for (int n = 0; n < 100; ++n) {
      const std::uint64_t before0 = b.instructions(0), before1 = b.instructions(1);
      auto r = b.run({});
      ASSERT_TRUE(r.ok()) << r.error();
      if (r->kind == StopKind::Breakpoint) {
        EXPECT_EQ(r->core, 0);
        EXPECT_EQ(r->pc, func5 & ~1u);
        ++breakpoints;
      } else {
        ASSERT_EQ(r->kind, StopKind::Watchpoint) << threads << " threads";
        EXPECT_EQ(r->core, 1);
        EXPECT_EQ(r->data_address, bcnt1);
      }
      if (b.instructions(0) == before0 && b.instructions(1) == before1) ++waited;
    }
    EXPECT_GT(breakpoints, 0) << threads << " threads";
    EXPECT_GT(waited, 0) << threads << " threads";
  }
}

TEST(Threads, OptionIsOneOrTwo) {
  for (int threads : {0, 3, -1}) {
    BoardOptions options;
    options.threads = threads;
    auto created = Board::create(options);
    ASSERT_FALSE(created.ok()) << threads;
    EXPECT_NE(created.error().find(std::to_string(threads)), std::string::npos) << created.error();
  }
}

TEST(Threads, QuantaOutOfRangeAreRefused) {
  // The refusal names the core and the value.
  const struct {
    Quanta quanta;
    const char* named;
  } cases[] = {
      {{0, 20000}, "core 0's quantum"},
      {{20000, 0}, "core 1's quantum"},
      {{kMaxQuantum + 1, 20000}, "100000001"},
      {{20000, ~std::uint64_t{0}}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    BoardOptions options;
    options.quanta = c.quanta;
    auto created = Board::create(options);
    ASSERT_FALSE(created.ok()) << c.named;
    EXPECT_NE(created.error().find(c.named), std::string::npos) << created.error();
  }
  BoardOptions largest;
  largest.quanta = {kMaxQuantum, 1};
  EXPECT_TRUE(Board::create(largest).ok());
}

}  // namespace
}  // namespace sim::test
