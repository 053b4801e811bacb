// Faults the core must take where the engine alone would not (or would take
// them wrongly), each found by stepping the image beside QEMU 7.2 and
// comparing: multi-word accesses off a word boundary, an exclusive
// doubleword access off a doubleword boundary, and steps that end at, or
// start from, an address with no memory. No image: each case puts the
// instructions it needs in RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace sim {
namespace {

constexpr std::uint32_t kThumb = 1u << 5;
constexpr std::uint32_t kSctlrA = 1u << 1;
constexpr std::uint32_t kNop = 0xE320F000;  // ARM nop
constexpr std::uint32_t kDataAbortVector = kCodeBase + 0x10;
constexpr std::uint32_t kPrefetchAbortVector = kCodeBase + 0x0C;

class FaultsTest : public test::BareCoreTest {
 protected:
  void set(Reg r, std::uint32_t value) {
    Status s = board->write_register(0, r, value);
    EXPECT_TRUE(s.ok()) << s.error();
  }
  // Puts `code` (words, or halfword pairs for Thumb) at `at` and the core
  // there in Supervisor mode, in the state asked for.
  void place(const std::vector<std::uint32_t>& code, bool thumb = false, std::uint32_t at = kCode) {
    for (std::size_t n = 0; n < code.size(); ++n) {
      ASSERT_TRUE(board->write_u32(at + 4 * static_cast<std::uint32_t>(n), code[n]).ok());
    }
    set(Reg::CPSR, kSvc | (thumb ? kThumb : 0));
    set(Reg::PC, at);
  }
  StopReason run_caught(std::uint64_t max_instructions = 10) {
    board->set_vector_catch(true);
    RunLimits limits;
    limits.max_instructions = max_instructions;
    auto r = board->run(limits);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : StopReason{};
  }
  StopReason step() {
    auto r = board->step(0);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : StopReason{};
  }
};

// Multi-word loads and stores must be word aligned whatever SCTLR.A says:
// off a word boundary they are alignment faults (DFSR 0x001, WnR for a
// store), DFAR the address, and nothing is loaded or stored. A step looks
// before the instruction runs (a free run does not: the engine makes these
// accesses unchecked, see docs/simulator.md). ARM and Thumb.
TEST_F(FaultsTest, MultiWordAccessOffAWordBoundaryIsAnAlignmentFault) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> code;
    bool thumb;
    Reg base;
    bool store;
  };
  const Case cases[] = {
      {"ldrd r2, r3, [r1]", {0xE1C120D0}, false, Reg::R1, false},
      {"strd r2, r3, [r1]", {0xE1C120F0}, false, Reg::R1, true},
      {"ldm r1, {r2, r3}", {0xE891000C}, false, Reg::R1, false},
      {"stm r1, {r2, r3}", {0xE881000C}, false, Reg::R1, true},
      {"push {r2, r3}", {0xE92D000C}, false, Reg::SP, true},
      {"pop {r2, r3}", {0xE8BD000C}, false, Reg::SP, false},
      {"thumb ldrd r2, r3, [r1]", {0x2300E9D1}, true, Reg::R1, false},
      {"thumb strd r2, r3, [r1]", {0x2300E9C1}, true, Reg::R1, true},
      {"thumb ldm r1, {r2, r3}", {0xBF00C90C}, true, Reg::R1, false},  // ldmia r1!, {r2, r3}; nop
      {"thumb push {r2, r3}", {0xBF00B40C}, true, Reg::SP, true},
  };
  const std::uint32_t kData = 0x2002;
  const std::pair<std::uint32_t, std::uint32_t> memory[] = {
      {0x1FF8, 0x44444444}, {0x1FFC, 0x55555555}, {0x2000, 0x11111111}, {0x2004, 0x22222222},
      {0x2008, 0x33333333}};
  for (bool caught : {false, true}) {
    for (std::uint32_t sctlr_a : {0u, kSctlrA}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (caught ? ", vector catch" : "") +
                     (sctlr_a ? ", SCTLR.A set" : ", SCTLR.A clear"));
        ASSERT_TRUE(board->reset().ok());
        for (const auto& [address, word] : memory) ASSERT_TRUE(board->write_u32(address, word).ok());
        auto sctlr = board->read_system(0, SysReg::SCTLR);
        ASSERT_TRUE(sctlr.ok());
        ASSERT_TRUE(board->write_system(0, SysReg::SCTLR, *sctlr | sctlr_a).ok());
        place(c.code, c.thumb);
        set(Reg::R2, 0xAAAAAAAA);
        set(Reg::R3, 0xBBBBBBBB);
        set(c.base, kData);
        board->set_vector_catch(caught);
        StopReason stop = step();
        EXPECT_EQ(stop.kind, caught ? StopKind::VectorCatch : StopKind::Step) << to_string(stop.kind);
        EXPECT_EQ(stop.pc, kDataAbortVector);
        EXPECT_EQ(reg(Reg::CPSR) & 0x1F, 0x17u) << "Abort mode";
        ASSERT_EQ(board->exception_log().size(), 1u);
        EXPECT_EQ(board->exception_log().back().kind, ExceptionKind::DataAbort);
        EXPECT_EQ(sys(SysReg::DFSR), c.store ? 0x801u : 0x001u);
        EXPECT_EQ(sys(SysReg::DFAR), c.base == Reg::SP && c.store ? kData - 8 : kData);
        EXPECT_EQ(reg(Reg::LR), kCode + 8) << "the data abort's link: the faulting instruction + 8";
        EXPECT_EQ(board->instructions(0), 0u) << "the faulting instruction did not complete";
        // Nothing moved: registers, base and memory as they were.
        set(Reg::CPSR, kSvc);
        EXPECT_EQ(reg(Reg::R2), 0xAAAAAAAAu);
        EXPECT_EQ(reg(Reg::R3), 0xBBBBBBBBu);
        EXPECT_EQ(reg(c.base), kData);
        for (const auto& [address, word] : memory) {
          auto w = board->read_u32(address);
          ASSERT_TRUE(w.ok());
          EXPECT_EQ(*w, word) << "memory at " << address;
        }
      }
    }
  }
}

// The same instructions on a word boundary run as before: a doubleword
// needs no more than word alignment.
TEST_F(FaultsTest, MultiWordAccessOnAWordBoundaryRuns) {
  place({0xE1C120D0, 0xE881000C, kNop});  // ldrd r2, r3, [r1]; stm r1, {r2, r3}
  ASSERT_TRUE(board->write_u32(0x2004, 0x12345678).ok());
  ASSERT_TRUE(board->write_u32(0x2008, 0x9ABCDEF0).ok());
  set(Reg::R1, 0x2004);
  StopReason stop = run_caught(2);
  EXPECT_EQ(stop.kind, StopKind::InstructionLimit) << to_string(stop.kind);
  EXPECT_EQ(reg(Reg::R2), 0x12345678u);
  EXPECT_EQ(reg(Reg::R3), 0x9ABCDEF0u);
  EXPECT_EQ(reg(Reg::PC), kCode + 8);
  // One whose condition fails makes no access, aligned or not.
  ASSERT_TRUE(board->reset().ok());
  place({0x0891000C});  // ldmeq r1, {r2, r3}, with Z clear
  set(Reg::R1, 0x2002);
  StopReason skipped = step();
  EXPECT_EQ(skipped.kind, StopKind::Step) << to_string(skipped.kind);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
  EXPECT_EQ(board->exception_log().size(), 0u);
}

// LDREXD needs doubleword alignment: at a word that is not a doubleword
// it is an alignment fault at that address, not a permission fault.
TEST_F(FaultsTest, ExclusiveDoublewordOffADoublewordBoundaryIsAnAlignmentFault) {
  for (bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "stepped" : "run");
    ASSERT_TRUE(board->reset().ok());
    place({0xE1B12F9F});  // ldrexd r2, r3, [r1]
    set(Reg::R1, 0x2004);
    StopReason stop;
    if (stepped) {
      board->set_vector_catch(true);
      stop = step();
    } else {
      stop = run_caught();
    }
    EXPECT_EQ(stop.kind, StopKind::VectorCatch) << to_string(stop.kind);
    ASSERT_TRUE(stop.exception.has_value());
    EXPECT_EQ(*stop.exception, ExceptionKind::DataAbort);
    EXPECT_EQ(sys(SysReg::DFSR), 0x001u);
    EXPECT_EQ(sys(SysReg::DFAR), 0x2004u);
  }
}

// A step of a branch to an address with no memory completes the branch:
// it stops there, and only the next step takes the prefetch abort.
TEST_F(FaultsTest, StepOfABranchToNoMemoryStopsThereAndTheNextStepTakesTheAbort) {
  constexpr std::uint32_t kNowhere = 0x40000000;
  place({0xE12FFF11});  // bx r1
  set(Reg::R1, kNowhere);
  StopReason first = step();
  EXPECT_EQ(first.kind, StopKind::Step) << to_string(first.kind);
  EXPECT_EQ(first.pc, kNowhere);
  EXPECT_EQ(reg(Reg::PC), kNowhere);
  EXPECT_EQ(reg(Reg::CPSR) & 0x1F, 0x13u) << "still in Supervisor mode";
  EXPECT_EQ(board->instructions(0), 1u);
  StopReason second = step();
  EXPECT_EQ(second.kind, StopKind::Step) << to_string(second.kind);
  EXPECT_EQ(reg(Reg::PC), kPrefetchAbortVector);
  EXPECT_EQ(reg(Reg::CPSR) & 0x1F, 0x17u) << "Abort mode";
  EXPECT_EQ(reg(Reg::LR), kNowhere + 4);
  EXPECT_EQ(sys(SysReg::IFAR), kNowhere);
  EXPECT_EQ(board->instructions(0), 1u) << "the fetch that faulted retired nothing";
}

// A step onto the end of a memory region, and then on: every step makes
// progress. The one that starts where there is no memory takes the
// prefetch abort (and the next runs the handler's first instruction).
TEST_F(FaultsTest, StepsPastTheEndOfMemoryEachMakeProgress) {
  struct Case { const char* what; std::uint32_t nop_at; };
  const Case cases[] = {
      {"end of RAM", kRamBase + kRamSize - 4},
      {"end of the code region", kCodeBase + kCodeSize - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(board->reset().ok());
    // The code region takes no stores from a core, but the debugger's.
    place({kNop}, false, c.nop_at);
    const std::uint32_t end = c.nop_at + 4;
    StopReason first = step();
    EXPECT_EQ(first.kind, StopKind::Step) << to_string(first.kind);
    EXPECT_EQ(reg(Reg::PC), end);
    StopReason second = step();
    EXPECT_EQ(second.kind, StopKind::Step) << to_string(second.kind);
    EXPECT_EQ(reg(Reg::PC), kPrefetchAbortVector) << "the step from " << end << " took the abort";
    EXPECT_EQ(reg(Reg::LR), end + 4);
    EXPECT_EQ(sys(SysReg::IFAR), end);
    StopReason third = step();
    EXPECT_EQ(third.kind, StopKind::Step) << to_string(third.kind);
    EXPECT_NE(reg(Reg::PC), kPrefetchAbortVector) << "the handler's first instruction ran";
  }
}

}  // namespace
}  // namespace sim
