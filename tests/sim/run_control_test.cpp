// Run control on the firmware image: single steps and exact instruction
// limits, breakpoints and until addresses inside translated blocks, probes,
// and stop requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace sim {
namespace {

using test::BoardTest;
using test::kImage;

TEST_F(BoardTest, StepRunsExactlyOneInstruction) {
  run_to("main");
  for (int n = 0; n < 50; ++n) {
    const std::uint64_t before = board->instructions(0);
    auto r = board->step(0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(board->instructions(0), before + 1);
  }
  // Exact instruction limits, whatever the block sizes.
  RunLimits l;
  l.max_instructions = 12345;
  const std::uint64_t before = board->instructions(0);
  ASSERT_TRUE(board->run(l).ok());
  EXPECT_EQ(board->instructions(0), before + 12345);
}

// Breakpoints inside translated blocks: the core stops on the address, its
// instruction not run, whatever the block around it, in ARM and Thumb code.
TEST_F(BoardTest, BreakpointInsideABlockStopsBeforeItsInstruction) {
  struct Case {
    const char* what;
    std::uint32_t offset;  // from the routine's entry, inside its first block
    Reg reg;               // written by the instruction at the breakpoint
    std::uint32_t seed;    // ...put there at the entry
    std::uint32_t before;  // ...and its value at the breakpoint, not yet written
    std::uint64_t run;     // instructions from the entry to the breakpoint
    std::uint32_t pushed;  // bytes the prologue pushed
  };
  // sieve (ARM): push {r4-r6, fp}; add fp; sub sp, #8; then mov r3, #0.
  // __aeabi_i2d (Thumb-2, r0 = 5): teq; itt eq; moveq; bxeq; push {r4, r5,
  // lr}; mov.w r4, #1024; then add.w r4, r4, #50.
  const Case cases[] = {
      {"sieve", 12, Reg::R3, 0xFFFFFFFFu, 0xFFFFFFFFu, 3, 24},
      {"__aeabi_i2d", 16, Reg::R4, 0, 1024, 6, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(kImage);
    run_to("main");
    const std::uint32_t entry = addr(c.what) & ~1u;
    if (addr(c.what) & 1) {  // a Thumb routine: entered directly, as a call would
      ASSERT_TRUE(board->write_register(0, Reg::CPSR, reg(Reg::CPSR) | (1u << 5)).ok());
      ASSERT_TRUE(board->write_register(0, Reg::PC, entry).ok());
      ASSERT_TRUE(board->write_register(0, Reg::R0, 5).ok());
    } else {
      run_to(c.what);
    }
    ASSERT_EQ(reg(Reg::PC), entry);
    ASSERT_TRUE(board->write_register(0, c.reg, c.seed).ok());
    const std::uint32_t sp = reg(Reg::SP);
    const std::uint64_t count = board->instructions(0);
    ASSERT_TRUE(board->add_breakpoint(entry + c.offset).ok());
    RunLimits l;
    l.max_instructions = 1000;
    auto r = board->run(l);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, StopKind::Breakpoint) << to_string(r->kind);
    EXPECT_EQ(r->pc, entry + c.offset);
    EXPECT_EQ(reg(Reg::PC), entry + c.offset);
    EXPECT_EQ(reg(c.reg), c.before);
    EXPECT_EQ(reg(Reg::SP), sp - c.pushed);
    EXPECT_EQ(board->instructions(0), count + c.run);
    // Going on runs the instruction at the breakpoint.
    auto step = board->step(0);
    ASSERT_TRUE(step.ok()) << step.error();
    EXPECT_NE(reg(c.reg), c.before);
    EXPECT_EQ(board->instructions(0), count + c.run + 1);
  }
}

TEST_F(BoardTest, ProbeSeesEveryPassWithoutStoppingTheRun) {
  // A probe inside sieve's first block (ARM) and one at the entry of a Thumb
  // routine that every pass calls, against breakpoints on the same places.
  run_to("main");
  const std::uint32_t at = (addr("sieve") & ~1u) + 12;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;  // mcount, instructions
  auto id = board->add_probe(at, [&](Board& b, int core) {
    EXPECT_EQ(core, 0);
    EXPECT_EQ(*b.read_register(0, Reg::PC) & ~1u, at & ~1u);
    seen.emplace_back(*b.read_u32(addr("mcount")), b.instructions(0));
  });
  ASSERT_TRUE(id.ok()) << id.error();
  int thumb_calls = 0;
  auto thumb = board->add_probe(addr("__aeabi_i2d"), [&](Board&, int) { ++thumb_calls; });
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  RunLimits l;
  l.max_instructions = 200'000;
  auto r = board->run(l);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::InstructionLimit) << to_string(r->kind);
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t n = 1; n < seen.size(); ++n) EXPECT_EQ(seen[n].first, seen[n - 1].first + 1);
  EXPECT_GT(thumb_calls, 0);
  // The count inside the probe is the one a breakpoint there reports.
  const std::uint64_t last = seen.back().second;
  ASSERT_TRUE(board->remove_probe(*id).ok());
  open(kImage);
  ASSERT_TRUE(board->add_breakpoint(at).ok());
  std::uint64_t at_break = 0;
  for (std::size_t n = 0; n < seen.size(); ++n) {
    auto b = board->run(RunLimits{});
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(b->kind, StopKind::Breakpoint);
    at_break = board->instructions(0);
  }
  EXPECT_EQ(at_break, last);
  EXPECT_FALSE(board->remove_probe(*id).ok());
}

TEST_F(BoardTest, BreakpointInsideABlockStopsOnEveryPass) {
  const std::uint32_t at = (addr("sieve") & ~1u) + 12;
  ASSERT_TRUE(board->add_breakpoint(at).ok());
  RunLimits l;
  l.max_instructions = 50'000'000;
  std::uint32_t last_pass = 0;
  for (int n = 0; n < 4; ++n) {
    auto r = board->run(l);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::Breakpoint) << "stop " << n << ": " << to_string(r->kind);
    EXPECT_EQ(reg(Reg::PC), at);
    // Once per pass: neither the same stop again nor a pass run through.
    if (n > 0) {
      EXPECT_EQ(word("mcount"), last_pass + 1) << "stop " << n;
    }
    last_pass = word("mcount");
  }
  // Removed, it stops nothing: the next stop is the pass's sieve entry.
  ASSERT_TRUE(board->remove_breakpoint(at).ok());
  run_to("sieve");
  RunLimits past;
  past.max_instructions = 100;
  auto r = board->run(past);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::InstructionLimit) << to_string(r->kind);
  EXPECT_EQ(word("mcount"), last_pass + 1);
}

TEST_F(BoardTest, UntilInsideABlockFromAHeldBreakpoint) {
  const std::uint32_t sieve = addr("sieve") & ~1u;
  ASSERT_TRUE(board->add_breakpoint(sieve + 12).ok());  // mov r3, #0
  RunLimits l;
  l.max_instructions = 50'000'000;
  auto r = board->run(l);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->kind, StopKind::Breakpoint);
  ASSERT_TRUE(board->write_register(0, Reg::R3, 7).ok());
  const std::uint64_t count = board->instructions(0);
  // The next instruction, str r3, [fp, #-16]: the breakpoint's instruction
  // runs, the store does not.
  RunLimits until;
  until.until = sieve + 16;
  until.max_instructions = 1000;
  r = board->run(until);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::AddressReached) << to_string(r->kind);
  EXPECT_EQ(reg(Reg::PC), sieve + 16);
  EXPECT_EQ(reg(Reg::R3), 0u);
  EXPECT_EQ(board->instructions(0), count + 1);
  const std::uint32_t count_slot = reg(Reg::R11) - 16;
  ASSERT_TRUE(board->write_u32(count_slot, 0x5A5A5A5Au).ok());
  // The until address of one run is no stop for the next: the store runs.
  RunLimits one;
  one.max_instructions = 1;
  r = board->run(one);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::InstructionLimit) << to_string(r->kind);
  EXPECT_EQ(*board->read_u32(count_slot), 0u);
}

// The engines' exits follow the breakpoints lazily, once per run for any
// number of changes: a breakpoint set, removed and set again many times,
// among thousands of others set and removed, still stops exactly (on its
// address inside a block translated before it was set, its instruction not
// run), and once removed stops nothing.
TEST_F(BoardTest, BreakpointSetRemovedAndSetAgainStopsExactly) {
  const std::uint32_t at = (addr("sieve") & ~1u) + 12;  // inside sieve's first block
  const std::uint32_t thumb = addr("__aeabi_i2d");      // a Thumb routine's address, bit 0 set
  constexpr std::uint32_t kSpareCode = kCodeBase + 0x80000;  // code region beyond the image
  // Ten thousand elsewhere, set for one run, then removed.
  for (std::uint32_t n = 0; n < 10000; ++n) ASSERT_TRUE(board->add_breakpoint(kSpareCode + 4 * n).ok());
  run_to("sieve");
  for (std::uint32_t n = 0; n < 10000; ++n) ASSERT_TRUE(board->remove_breakpoint(kSpareCode + 4 * n).ok());
  auto toggle_thumb = [&](int times) {
    for (int k = 0; k < times; ++k) {
      ASSERT_TRUE(board->add_breakpoint(thumb).ok());
      ASSERT_TRUE(board->remove_breakpoint(thumb).ok());
    }
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Away from sieve, whose blocks the last passes translated.
    run_to("func2");
    const std::uint32_t pass = word("mcount");
    for (int k = 0; k <= round % 4; ++k) {
      ASSERT_TRUE(board->add_breakpoint(at).ok());
      toggle_thumb(round % 3);
      if (k < round % 4) {
        ASSERT_TRUE(board->remove_breakpoint(at).ok());
      }
    }
    RunLimits l;
    l.max_instructions = 100'000;
    auto r = board->run(l);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::Breakpoint) << to_string(r->kind);
    EXPECT_EQ(reg(Reg::PC), at);
    EXPECT_EQ(word("mcount"), pass);
    const std::uint64_t stop = board->instructions(0);
    // Removed, it is no stop: from it one instruction to the next, and in
    // the next pass through it to the next instruction again.
    toggle_thumb(round % 5);
    ASSERT_TRUE(board->remove_breakpoint(at).ok());
    RunLimits next;
    next.until = at + 4;
    next.max_instructions = 100'000;
    r = board->run(next);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::AddressReached) << to_string(r->kind);
    EXPECT_EQ(board->instructions(0), stop + 1);
    run_to("func2");
    r = board->run(next);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::AddressReached) << to_string(r->kind);
    EXPECT_EQ(word("mcount"), pass + 1);
  }
}

TEST_F(BoardTest, StopRequestTakesEffectPromptly) {
  run_to("main");
  // Made before the run: the run stops before it runs anything.
  board->request_stop();
  std::uint64_t count = board->instructions(0);
  auto r = board->run(RunLimits{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::StopRequested);
  EXPECT_EQ(board->instructions(0), count);
  // Made between quanta: nothing more runs.
  RunLimits asked;
  std::uint64_t at_request = 0;
  Board* b = board.get();
  asked.condition = [b, &at_request](const Board&) {
    if (b->instructions(0) > 100'000 && at_request == 0) {
      at_request = b->instructions(0);
      b->request_stop();
    }
    return false;
  };
  r = board->run(asked);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::StopRequested);
  EXPECT_EQ(board->instructions(0), at_request);
  // Made from another thread while a lone core runs with no other stop: the
  // run ends at the next block.
  std::thread asker([b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->request_stop();
  });
  count = board->instructions(0);
  r = board->run(RunLimits{});
  asker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::StopRequested);
  EXPECT_GT(board->instructions(0), count);
  // The request is used up: the next run goes on as usual.
  pass();
}

}  // namespace
}  // namespace sim
