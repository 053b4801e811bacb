// Going back: the board returns to earlier instruction counts with every
// register and the RAM as they were, stops at earlier breakpoint and
// watchpoint hits, forgets the future a debugger's write changes, and keeps
// its history within its bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board/history.h"
#include "board_fixture.h"

namespace sim::test {
namespace {

constexpr Mode kModes[] = {Mode::User, Mode::Fiq, Mode::Irq, Mode::Svc, Mode::Abort, Mode::Undefined};
constexpr SysReg kSysRegs[] = {SysReg::SCTLR, SysReg::DFSR, SysReg::IFSR, SysReg::DFAR, SysReg::IFAR,
                               SysReg::RGNR, SysReg::CONTEXTIDR, SysReg::TPIDRURW, SysReg::TPIDRURO,
                               SysReg::TPIDRPRW};

// Everything a core shows a debugger, the count included, the RAM, and
// the board's logs (the watchdog's stores, the exceptions) with their totals.
struct BoardState {
  std::vector<std::uint32_t> regs;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> ram;
  std::vector<std::uint64_t> logs;
  bool operator==(const BoardState& o) const {
    return regs == o.regs && count == o.count && ram == o.ram && logs == o.logs;
  }
};

void add_totals(const LogTotals& t, std::vector<std::uint64_t>& out) {
  out.push_back(t.all);
  out.insert(out.end(), t.per_core.begin(), t.per_core.end());
  for (const auto& [key, n] : t.per_key) out.insert(out.end(), {key, n});
}

std::vector<std::uint64_t> logs(const Board& board) {
  std::vector<std::uint64_t> out{board.watchdog_log().total(), board.exception_log().total()};
  for (const DeviceStore& d : board.watchdog_log()) {
    out.insert(out.end(), {d.address, d.value, d.width, static_cast<std::uint64_t>(d.core), d.instructions,
                           d.sequence, d.known_register});
  }
  for (const ExceptionRecord& e : board.exception_log()) {
    out.insert(out.end(), {static_cast<std::uint64_t>(e.core), static_cast<std::uint64_t>(e.kind), e.pc, e.vector,
                           e.link, e.spsr, e.data_address, e.instructions, e.sequence});
  }
  add_totals(board.watchdog_totals(), out);
  add_totals(board.exception_totals(), out);
  return out;
}

BoardState state(const Board& board, int core) {
  BoardState st;
  for (int r = static_cast<int>(Reg::R0); r <= static_cast<int>(Reg::CPSR); ++r) {
    st.regs.push_back(*board.read_register(core, static_cast<Reg>(r)));
  }
  for (Mode m : kModes) {
    for (Banked b : {Banked::SP, Banked::LR}) st.regs.push_back(*board.read_banked(core, m, b));
    if (m != Mode::User) st.regs.push_back(*board.read_banked(core, m, Banked::SPSR));
  }
  for (Banked b : {Banked::R8, Banked::R9, Banked::R10, Banked::R11, Banked::R12}) {
    st.regs.push_back(*board.read_banked(core, Mode::Fiq, b));
  }
  for (SysReg r : kSysRegs) st.regs.push_back(*board.read_system(core, r));
  for (int region = 0; region < kMpuRegions; ++region) {
    for (MpuReg r : {MpuReg::Base, MpuReg::Size, MpuReg::Access}) st.regs.push_back(*board.read_mpu_region(core, region, r));
  }
  st.count = board.instructions(core);
  st.ram = *board.read_memory(kRamBase, kRamSize);
  st.logs = logs(board);
  return st;
}

class HistoryTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_TRUE(board->reset().ok());
    sim::test::run_to(*board, "main");
  }
  StopReason run_for(std::uint64_t n) {
    RunLimits l;
    l.max_instructions = n;
    auto r = board->run(l);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : StopReason{};
  }
};

TEST_F(HistoryTest, StepsBackThroughEveryRegisterAndTheRam) {
  std::vector<BoardState> seen{state(*board, 0)};
  for (int n = 0; n < 1000; ++n) {
    auto r = board->step(0);
    ASSERT_TRUE(r.ok()) << r.error();
    seen.push_back(state(*board, 0));
  }
  for (int n = 999; n >= 0; --n) {
    auto r = board->step_back(0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, StopKind::Step);
    ASSERT_TRUE(state(*board, 0) == seen[n]) << "after going back to step " << n;
  }
  // The same future again, forward.
  for (int n = 1; n <= 1000; ++n) {
    ASSERT_TRUE(board->step(0).ok());
    ASSERT_TRUE(state(*board, 0) == seen[n]) << "stepping forward again to " << n;
  }
}

TEST_F(HistoryTest, GoesBackAcrossSnapshotsOfAFreeRun) {
  // Each point seen on the way, then each again, by going back from the end.
  std::vector<BoardState> seen;
  for (int n = 0; n < 5; ++n) {
    run_for(1'300'000);
    seen.push_back(state(*board, 0));
  }
  EXPECT_GE(board->history().snapshots, 5u);
  for (int n = 3; n >= 0; --n) {
    auto r = board->go_back(0, seen[n].count);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(state(*board, 0) == seen[n]) << "back at " << seen[n].count;
  }
  for (int n = 1; n < 5; ++n) {
    run_for(1'300'000);
    EXPECT_TRUE(state(*board, 0) == seen[n]) << "forward again to " << seen[n].count;
  }
}

TEST_F(HistoryTest, BothCoresReturnTogether) {
  ASSERT_TRUE(board->start_secondary().ok());
  run_for(2'000'000);
  const BoardState core0 = state(*board, 0), core1 = state(*board, 1);
  run_for(3'000'000);
  ASSERT_NE(board->instructions(1), core1.count);
  auto r = board->go_back(0, core0.count);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(state(*board, 0) == core0);
  EXPECT_TRUE(state(*board, 1) == core1) << "core 1 at " << board->instructions(1) << ", was " << core1.count;
}

// A step forward and one back return both cores to where a stop left
// them. Core 0 stops first in its round here (core 1's stop was the last
// reported, so rounds start with core 0): core 1 ran on to the round's end
// after core 0's last instruction, and is there at the stop.
TEST_F(HistoryTest, AStepBackAfterAStopReturnsBothCoresToTheStop) {
  ASSERT_TRUE(board->start_secondary().ok());
  ASSERT_TRUE(board->add_breakpoint(addr("sieve")).ok());
  for (int hit = 0; hit < 3; ++hit) {
    const std::uint32_t loop = reg(Reg::PC, 1);  // core 1 counts down there
    ASSERT_TRUE(board->add_breakpoint(loop).ok());
    StopReason stop = run_for(0);
    ASSERT_EQ(stop.kind, StopKind::Breakpoint);
    ASSERT_EQ(stop.core, 1);
    ASSERT_TRUE(board->remove_breakpoint(loop).ok());
    stop = run_for(0);
    ASSERT_EQ(stop.kind, StopKind::Breakpoint);
    ASSERT_EQ(stop.core, 0);
    const BoardState core0 = state(*board, 0), core1 = state(*board, 1);
    for (int n = 1; n <= 2; ++n) {
      for (int k = 0; k < n; ++k) ASSERT_TRUE(board->step(0).ok());
      for (int k = 0; k < n; ++k) {
        auto r = board->step_back(0);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->kind, StopKind::Step);
        EXPECT_EQ(r->core, 0) << "the step back is core 0's";
      }
      EXPECT_TRUE(state(*board, 0) == core0) << "hit " << hit << ", " << n << " steps: core 0 at "
                                             << board->instructions(0) << ", was " << core0.count;
      EXPECT_TRUE(state(*board, 1) == core1) << "hit " << hit << ", " << n << " steps: core 1 at "
                                             << board->instructions(1) << ", was " << core1.count;
    }
  }
}

TEST_F(HistoryTest, ContinuesBackToEarlierBreakpointHitsAndForwardToTheSame) {
  ASSERT_TRUE(board->add_breakpoint(addr("sieve")).ok());
  std::vector<BoardState> hits;
  for (int n = 0; n < 3; ++n) {
    StopReason stop = run_for(0);
    ASSERT_EQ(stop.kind, StopKind::Breakpoint);
    hits.push_back(state(*board, 0));
  }
  for (int n = 1; n >= 0; --n) {
    auto r = board->continue_back();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, StopKind::Breakpoint);
    EXPECT_EQ(r->pc, addr("sieve") & ~1u);
    EXPECT_TRUE(state(*board, 0) == hits[n]) << "hit " << n;
  }
  auto start = board->continue_back();
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(start->kind, StopKind::HistoryStart);
  EXPECT_EQ(board->instructions(0), board->history().from[0]);
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(run_for(0).kind, StopKind::Breakpoint);
    EXPECT_TRUE(state(*board, 0) == hits[n]) << "forward again to hit " << n;
  }
}

TEST_F(HistoryTest, ContinuesBackToTheStoreThatLastWroteAVariable) {
  run_for(3'000'000);
  const std::uint32_t mcount = addr("mcount");
  const std::uint32_t now = *board->read_u32(mcount);
  ASSERT_TRUE(board->add_watchpoint(mcount, 4, WatchKind::Write).ok());
  auto r = board->continue_back();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->kind, StopKind::Watchpoint);
  EXPECT_EQ(r->data_address, mcount);
  // Before the store: the old value; the store itself gives today's.
  EXPECT_EQ(*board->read_u32(mcount), now - 1);
  ASSERT_TRUE(board->step(0).ok());
  EXPECT_EQ(*board->read_u32(mcount), now);
}

TEST_F(HistoryTest, AWriteAfterGoingBackMakesANewFuture) {
  const std::uint32_t period = addr("period");
  run_for(2'000'000);
  const BoardState later = state(*board, 0);
  auto r = board->go_back(0, later.count - 1'000'000);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::uint32_t old_period = *board->read_u32(period);
  ASSERT_TRUE(board->write_u32(period, old_period + 7).ok());
  EXPECT_EQ(board->history().snapshots, 0u);
  run_for(1'000'000);
  EXPECT_EQ(board->instructions(0), later.count);
  EXPECT_FALSE(state(*board, 0) == later) << "the old future came back after the write";
  EXPECT_EQ(*board->read_u32(period), old_period + 7);
  // The new history starts at the write.
  auto start = board->continue_back();
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(start->kind, StopKind::HistoryStart);
  EXPECT_EQ(board->instructions(0), later.count - 1'000'000);
  EXPECT_EQ(*board->read_u32(period), old_period + 7);
}

TEST_F(HistoryTest, KeepsWithinItsBound) {
  constexpr std::size_t kBound = 384u << 10;
  ASSERT_TRUE(board->set_history(true, 100'000, kBound).ok());
  std::size_t most = 0;
  for (int n = 0; n < 40; ++n) {
    run_for(1'000'000);
    most = std::max(most, board->history().bytes);
  }
  const HistoryInfo info = board->history();
  EXPECT_LE(most, kBound + kBound / 4) << "the run order beside the snapshots";
  EXPECT_GT(info.from[0], 20'000'000u) << "the oldest snapshots went";
  // Back past the oldest kept: the start of what is kept.
  auto r = board->go_back(0, 1000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::HistoryStart);
  EXPECT_EQ(board->instructions(0), info.from[0]);
}

TEST_F(HistoryTest, AFailedSnapshotStopsRecordingAndGoingBackSaysWhy) {
  run_for(2'500'000);
  ASSERT_GE(board->history().snapshots, 2u);
  board->fail_next_snapshot("uc_context_save: out of memory");
  run_for(1'500'000);
  const HistoryInfo info = board->history();
  EXPECT_EQ(info.snapshots, 0u) << "what was recorded cannot be trusted to follow on";
  EXPECT_NE(info.failed.find("uc_context_save: out of memory"), std::string::npos) << info.failed;
  const BoardState now = state(*board, 0);
  for (auto back : {+[](Board& b) { return b.step_back(0); }, +[](Board& b) { return b.continue_back(); },
                    +[](Board& b) { return b.go_back(0, 1000); }}) {
    Result<StopReason> r = back(*board);
    ASSERT_FALSE(r.ok()) << "going back from a failed history";
    EXPECT_NE(r.error().find("stopped recording"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("uc_context_save: out of memory"), std::string::npos) << r.error();
    EXPECT_TRUE(state(*board, 0) == now) << "a refusal leaves the cores where they are";
  }
  // A write starts a new history, which records again.
  ASSERT_TRUE(board->write_u32(addr("period"), *board->read_u32(addr("period"))).ok());
  EXPECT_TRUE(board->history().failed.empty());
  run_for(1'500'000);
  const BoardState later = state(*board, 0);
  run_for(10);
  auto r = board->go_back(0, later.count);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(state(*board, 0) == later);
}

TEST_F(HistoryTest, ProbesTicksAndTheRamTraceSeeEachCountOnce) {
  // What they see of a straight run, and then of one that goes back in
  // every way on the way and forward again to the same count.
  struct Seen {
    std::vector<std::uint64_t> probes, ticks;
    std::vector<RamAccess> ram;
  };
  auto watch = [&](Seen& seen) {
    ASSERT_TRUE(board->add_probe(addr("sieve"), [&seen](Board& b, int c) { seen.probes.push_back(b.instructions(c)); }).ok());
    ASSERT_TRUE(board->set_tick(0, 100'000, [&seen](Board& b, int c) { seen.ticks.push_back(b.instructions(c)); }).ok());
    ASSERT_TRUE(board->set_ram_trace(true, false).ok());
  };
  const std::uint64_t start = board->instructions(0);
  constexpr std::uint64_t kSpan = 2'500'000;
  Seen straight, again;
  watch(straight);
  run_for(kSpan);
  straight.ram = board->ram_trace();
  ASSERT_FALSE(straight.probes.empty());

  open(kImage);
  ASSERT_TRUE(board->reset().ok());
  sim::test::run_to(*board, "main");
  ASSERT_EQ(board->instructions(0), start);
  watch(again);
  run_for(kSpan);
  ASSERT_TRUE(board->go_back(0, start + kSpan / 2).ok());
  ASSERT_TRUE(board->continue_back().ok());
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(board->step_back(0).ok());
  run_for(start + kSpan - board->instructions(0));
  ASSERT_EQ(board->instructions(0), start + kSpan);
  again.ram = board->ram_trace();
  EXPECT_EQ(again.probes, straight.probes);
  EXPECT_EQ(again.ticks, straight.ticks);
  ASSERT_EQ(again.ram.size(), straight.ram.size());
  for (std::size_t n = 0; n < straight.ram.size(); ++n) {
    const RamAccess &a = again.ram[n], &b = straight.ram[n];
    ASSERT_TRUE(a.address == b.address && a.value == b.value && a.size == b.size && a.sequence == b.sequence)
        << "RAM trace entry " << n;
  }
}

// Going back on both cores and forward again repeats the first run: the
// same registers and RAM at each point and hit, the runs' rounds in the
// same order. With exact alignment the board also looks at multi-word
// accesses itself (code hooks, blocks run by steps, the alignment faults it
// raises), and a replay must meet them as the first run did, back over an
// alignment fault core 0 took too.
TEST(HistoryBothCoresTest, GoBackAndForwardAgainTheSameWithAndWithoutExactAlignment) {
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact alignment" : "plain");
    BoardOptions options;
    options.exact_alignment = exact;
    std::unique_ptr<Board> board = open_board(kImage, options);
    ASSERT_TRUE(board);
    ASSERT_TRUE(board->reset().ok());
    run_to(*board, "main");
    ASSERT_TRUE(board->start_secondary().ok());
    using Both = std::pair<BoardState, BoardState>;
    auto both = [&] { return Both{state(*board, 0), state(*board, 1)}; };
    // Forward again is the same runs again (their limits count what the
    // cores did, an exception's entry too).
    constexpr std::uint64_t kStretch = 1'300'000, kOverTheFault = 1'500'000;
    auto run_for = [&](std::uint64_t n) {
      RunLimits l;
      l.max_instructions = n;
      auto r = board->run(l);
      EXPECT_TRUE(r.ok()) << r.error();
      return r ? *r : StopReason{};
    };
    auto expect_at = [&](const Both& want, const std::string& where) {
      EXPECT_TRUE(state(*board, 0) == want.first) << where << ": core 0 at " << board->instructions(0) << ", was "
                                                  << want.first.count;
      EXPECT_TRUE(state(*board, 1) == want.second) << where << ": core 1 at " << board->instructions(1) << ", was "
                                                   << want.second.count;
    };

    // Forward across snapshots, then to two of sieve's hits.
    std::vector<Both> seen;
    for (int n = 0; n < 3; ++n) {
      run_for(kStretch);
      seen.push_back(both());
    }
    const std::uint32_t sieve = symbol(*board, "sieve");
    ASSERT_TRUE(board->add_breakpoint(sieve).ok());
    std::vector<Both> hits;
    for (int n = 0; n < 2; ++n) {
      const StopReason stop = run_for(0);
      ASSERT_EQ(stop.kind, StopKind::Breakpoint);
      ASSERT_EQ(stop.core, 0);
      hits.push_back(both());
    }

    // Back by steps of either core, by a continue back, and to earlier counts.
    for (int core : {0, 1}) {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(board->step(core).ok());
      for (int k = 0; k < 5; ++k) {
        auto r = board->step_back(core);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->core, core);
      }
      expect_at(hits[1], "stepped back on core " + std::to_string(core));
    }
    auto back = board->continue_back();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->kind, StopKind::Breakpoint);
    expect_at(hits[0], "continued back to the hit before");
    ASSERT_TRUE(board->remove_breakpoint(sieve).ok());
    for (int n = 1; n >= 0; --n) {
      auto r = board->go_back(0, seen[n].first.count);
      ASSERT_TRUE(r.ok()) << r.error();
      expect_at(seen[n], "back at point " + std::to_string(n));
    }

    // Forward again to the same points and hits.
    for (int n = 1; n < 3; ++n) {
      run_for(kStretch);
      expect_at(seen[n], "forward again to point " + std::to_string(n));
    }
    ASSERT_TRUE(board->add_breakpoint(sieve).ok());
    for (int n = 0; n < 2; ++n) {
      ASSERT_EQ(run_for(0).kind, StopKind::Breakpoint);
      expect_at(hits[n], "forward again to hit " + std::to_string(n));
    }
    ASSERT_TRUE(board->remove_breakpoint(sieve).ok());

    if (!exact) continue;
    // SP written off a word boundary (a new history from here): core 0's
    // next push faults, and it hangs in the abort's vector while core 1 runs
    // on. Back to a stop before the fault and forward again: the same fault.
    ASSERT_TRUE(board->write_register(0, Reg::SP, *board->read_register(0, Reg::SP) + 2).ok());
    const std::size_t exceptions = board->exception_log().size();
    run_for(1);
    ASSERT_EQ(board->exception_log().size(), exceptions) << "no fault yet";
    const Both before = both();
    run_for(kOverTheFault);
    ASSERT_EQ(board->exception_log().size(), exceptions + 1);
    const ExceptionRecord fault = board->exception_log().back();
    ASSERT_EQ(fault.kind, ExceptionKind::DataAbort);
    ASSERT_EQ(fault.core, 0);
    const Both after = both();
    auto r = board->go_back(0, before.first.count);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_at(before, "back before the fault");
    EXPECT_EQ(board->exception_log().size(), exceptions) << "the fault is undone";
    run_for(kOverTheFault);
    expect_at(after, "forward again over the fault");
    ASSERT_EQ(board->exception_log().size(), exceptions + 1);
    const ExceptionRecord& again = board->exception_log().back();
    EXPECT_TRUE(again.kind == fault.kind && again.pc == fault.pc && again.data_address == fault.data_address &&
                again.instructions == fault.instructions && again.sequence == fault.sequence)
        << "the fault again at pc " << std::hex << again.pc << ", was " << fault.pc;
  }
}

TEST(HistoryDeltaTest, PutsBackWhatChangedAndRefusesWhatDoesNotFit) {
  // Old and new images: none alike, all alike, changes at the ends, gaps
  // shorter and longer than a run's header, and the empty image; small
  // ones (a log entry's size) and ones of several blocks of words, with
  // changes on both sides of a word's and a block's end.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"abcdefgh", "ABCDEFGH"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
      {"abcdefghijklmnop", "Xbcdefghijklmnop"},
      {"abcdefghijklmnop", "abcdefghijklmnoX"},
      {"abcdefghijklmnop", "aXcXefghiXXXmnoX"},
      {"abcdefghijklmnop", "aXcdXfghijklmXoX"},
      {"", ""},
  };
  auto changed = [](std::string text, std::vector<std::size_t> at) {
    for (std::size_t k : at) text[k] ^= 0x20;
    return text;
  };
  const std::string big(1000, 'a'), odd(1003, 'b');
  cases.push_back({big, big});
  cases.push_back({big, std::string(1000, 'A')});
  cases.push_back({big, changed(big, {0, 7, 8, 255, 256, 258, 261, 300, 301, 302, 999})});
  cases.push_back({odd, changed(odd, {511, 512, 1000, 1002})});
  cases.push_back({big.substr(0, 40), changed(big.substr(0, 40), {4, 5, 16, 17, 24, 28, 39})});
  cases.push_back({big.substr(0, 64), changed(big.substr(0, 64), {0, 3, 7, 8, 12, 13, 14, 15, 60, 63})});
  cases.push_back({big.substr(0, 64), changed(big.substr(0, 64), {0, 61})});
  cases.push_back({big.substr(0, 65), changed(big.substr(0, 65), {63, 64})});
  cases.push_back({big.substr(0, 127), changed(big.substr(0, 127), {0, 63, 64, 126})});
  for (const auto& [old_text, now_text] : cases) {
    const std::string what = std::to_string(now_text.size()) + " bytes: " + now_text.substr(0, 40);
    const std::vector<std::uint8_t> old(old_text.begin(), old_text.end()), now(now_text.begin(), now_text.end());
    std::vector<std::uint8_t> delta;
    detail::encode_delta(old.data(), now.data(), now.size(), delta);
    std::vector<std::uint8_t> image = old;
    const std::optional<std::size_t> end = detail::apply_delta(image.data(), image.size(), delta);
    ASSERT_TRUE(end.has_value()) << what;
    EXPECT_EQ(*end, delta.size()) << what;
    EXPECT_EQ(image, now) << what;
    if (old == now) {
      std::size_t varint = 1;  // the size's
      for (std::size_t v = now.size(); v >= 0x80; v >>= 7) ++varint;
      EXPECT_EQ(delta.size(), varint + 1) << what << ": alike images are one run of nothing";
    }
    // The same image in pieces (cut inside runs and between them), the old
    // one brought up to date as it goes.
    for (std::size_t pieces : {1, 2, 3, 7}) {
      std::vector<std::uint8_t> in_pieces, updated = old;
      detail::DeltaWriter writer(in_pieces);
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t from = now.size() * k / pieces, to = now.size() * (k + 1) / pieces;
        writer.add(updated.data() + from, now.data() + from, to - from);
      }
      writer.finish();
      EXPECT_EQ(updated, now) << what << ", in " << pieces;
      image = old;
      const std::optional<std::size_t> pieces_end = detail::apply_delta(image.data(), image.size(), in_pieces);
      ASSERT_TRUE(pieces_end.has_value()) << what << ", in " << pieces;
      EXPECT_EQ(*pieces_end, in_pieces.size()) << what << ", in " << pieces;
      EXPECT_EQ(image, now) << what << ", in " << pieces;
      if (pieces == 1) {
        EXPECT_EQ(in_pieces, delta) << what << ": one piece is the whole image's delta";
      }
    }
    // Cut short or for a shorter image, it does not fit.
    if (!delta.empty() && !now.empty()) {
      std::vector<std::uint8_t> cut(delta.begin(), delta.end() - 1);
      image = old;
      EXPECT_FALSE(detail::apply_delta(image.data(), image.size(), cut).has_value()) << what;
      EXPECT_FALSE(detail::apply_delta(image.data(), image.size() - 1, delta).has_value()) << what;
    }
  }
}

TEST(HistoryOptionTest, ABoardMadeWithTheHistoryOffRecordsNothingUntilTurnedOn) {
  BoardOptions options;
  options.history = false;
  std::unique_ptr<Board> board = open_board(kImage, options);
  ASSERT_TRUE(board);
  ASSERT_TRUE(board->reset().ok());
  EXPECT_FALSE(board->history().on);
  RunLimits l;
  l.max_instructions = 2'500'000;
  ASSERT_TRUE(board->run(l).ok());
  EXPECT_EQ(board->history().snapshots, 0u);
  EXPECT_FALSE(board->step_back(0).ok());
  ASSERT_TRUE(board->set_history(true).ok());
  ASSERT_TRUE(board->run(l).ok());
  EXPECT_GT(board->history().snapshots, 0u);
  EXPECT_TRUE(board->step_back(0).ok());
}

TEST_F(HistoryTest, OffRecordsNothing) {
  ASSERT_TRUE(board->set_history(false).ok());
  run_for(2'000'000);
  EXPECT_EQ(board->history().snapshots, 0u);
  EXPECT_FALSE(board->step_back(0).ok());
  EXPECT_FALSE(board->set_history(true, 0).ok());
}

}  // namespace
}  // namespace sim::test
