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

// With exact alignment a free run takes the same alignment faults as
// steps: the same stop, fault status, fault address, link and count, the
// registers and memory left alike. Each case runs once freely and once by
// steps (which always look before an instruction runs), from RAM and from
// the code region (where the board decides once which blocks need a
// look), with the access after another instruction of its block, its base
// known at the block's start, loaded inside the block, or SP.
class ExactAlignmentTest : public FaultsTest {
 protected:
  static constexpr std::uint32_t kData = 0x2002;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> code;
    bool thumb;
    Reg base;
    std::uint32_t base_value;
  };
  // What a run came to, to compare.
  struct End {
    StopKind kind = StopKind::Step;
    std::uint32_t pc = 0, dfsr = 0, dfar = 0, lr = 0, cpsr = 0;
    std::uint64_t instructions = 0;
    std::vector<std::uint32_t> regs, memory;
    bool operator==(const End& o) const {
      return kind == o.kind && pc == o.pc && dfsr == o.dfsr && dfar == o.dfar && lr == o.lr && cpsr == o.cpsr &&
             instructions == o.instructions && regs == o.regs && memory == o.memory;
    }
  };
  static constexpr std::uint32_t kWords[] = {0x1FF8, 0x1FFC, 0x2000, 0x2004, 0x2008, 0x200C};
  bool exact = true;            // the board's option
  std::uint32_t sctlr_set = 0;  // bits set in SCTLR before the case runs

  End run_case(const Case& c, std::uint32_t at, bool stepped, std::uint64_t limit) {
    BoardOptions options;
    options.exact_alignment = exact;
    board = test::new_board(options);
    EXPECT_TRUE(board && board->reset().ok());
    if (!board) return {};
    EXPECT_TRUE(board->write_system(0, SysReg::SCTLR, sys(SysReg::SCTLR) | sctlr_set).ok());
    std::uint32_t fill = 0x11111111;
    for (std::uint32_t a : kWords) EXPECT_TRUE(board->write_u32(a, fill += 0x11111111).ok());
    EXPECT_TRUE(board->write_u32(0x3000, kData).ok());  // where the cases that load a base find it
    place(c.code, c.thumb, at);
    set(Reg::R0, 0);
    set(Reg::R2, 0xAAAAAAAA);
    set(Reg::R3, 0xBBBBBBBB);
    set(Reg::R4, 0x3000);
    set(Reg::R11, 0);
    set(c.base, c.base_value);
    board->set_vector_catch(true);
    End e;
    if (stepped) {
      for (std::uint64_t n = 0; n < limit; ++n) {
        e.kind = step().kind;
        if (e.kind != StopKind::Step) break;
      }
    } else {
      e.kind = run_caught(limit).kind;
    }
    e.pc = reg(Reg::PC);
    e.dfsr = sys(SysReg::DFSR);
    e.dfar = sys(SysReg::DFAR);
    e.lr = reg(Reg::LR);
    e.cpsr = reg(Reg::CPSR);
    e.instructions = board->instructions(0);
    set(Reg::CPSR, kSvc);  // the case's own SP and LR
    for (Reg r : {Reg::R1, Reg::R2, Reg::R3, Reg::SP}) e.regs.push_back(reg(r));
    for (std::uint32_t a : kWords) e.memory.push_back(*board->read_u32(a));
    return e;
  }
  // Each case from RAM and from the code region, by steps and freely: what
  // `check` makes of the two ends.
  template <std::size_t N, typename Check>
  void each_case(const Case (&cases)[N], std::uint64_t limit, Check check) {
    for (std::uint32_t at : {kCode, kCodeBase + 0x800}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (at == kCode ? ", in RAM" : ", in the code region"));
        const End stepped = run_case(c, at, true, limit);
        check(stepped, run_case(c, at, false, limit));
      }
    }
  }
};

TEST_F(ExactAlignmentTest, AFreeRunFaultsWhereStepsDo) {
  const Case cases[] = {
      {"ldrd r2, r3, [r1]", {kNop, 0xE1C120D0}, false, Reg::R1, kData},
      {"strd r2, r3, [r1]", {kNop, 0xE1C120F0}, false, Reg::R1, kData},
      {"ldm r1, {r2, r3}", {kNop, 0xE891000C}, false, Reg::R1, kData},
      {"stmdb r1!, {r2, r3}", {kNop, 0xE921000C}, false, Reg::R1, kData},
      {"ldr r1, [r4]; ldm r1, {r2, r3}", {0xE5941000, 0xE891000C}, false, Reg::R1, 0},
      {"ldr r1, [r4]; strd r2, r3, [r1, #4]", {0xE5941000, 0xE1C120F4}, false, Reg::R1, 0},
      {"push {r2, r3}", {kNop, 0xE92D000C}, false, Reg::SP, kData},
      {"pop {r2, r3}", {kNop, 0xE8BD000C}, false, Reg::SP, kData},
      {"strd r2, r3, [sp, #-8]!", {kNop, 0xE16D20F8}, false, Reg::SP, kData},
      {"thumb ldrd r2, r3, [r1]", {0xBF00BF00, 0x2300E9D1}, true, Reg::R1, kData},
      {"thumb strd r2, r3, [r1]", {0xBF00BF00, 0x2300E9C1}, true, Reg::R1, kData},
      {"thumb ldr r1, [r4]; ldm r1!, {r2, r3}", {0xC90C6821}, true, Reg::R1, 0},
      {"thumb ldr r1, [r4]; stm r1!, {r2, r3}", {0xC10C6821}, true, Reg::R1, 0},
      {"thumb push {r2, r3}", {0xB40CBF00}, true, Reg::SP, kData},
      {"thumb pop {r2, r3}", {0xBC0CBF00}, true, Reg::SP, kData},
      {"thumb cmp r0, r0; it eq; ldmeq r1!, {r2, r3}", {0xBF084280, 0xBF00C90C}, true, Reg::R1, kData},
  };
  each_case(cases, 8, [](const End& stepped, const End& run) {
    EXPECT_EQ(stepped.kind, StopKind::VectorCatch) << to_string(stepped.kind);
    EXPECT_EQ(stepped.pc, kDataAbortVector);
    EXPECT_EQ(stepped.dfsr & 0x40F, 0x001u);
    EXPECT_TRUE(run == stepped) << "run: " << to_string(run.kind) << " pc " << run.pc << " dfar " << run.dfar
                                << " lr " << run.lr << " count " << run.instructions << "; steps: pc " << stepped.pc
                                << " dfar " << stepped.dfar << " lr " << stepped.lr << " count "
                                << stepped.instructions;
  });
}

// The same accesses on a word boundary, or whose condition fails, make no
// fault in a free run: the run goes on to its instruction limit.
TEST_F(ExactAlignmentTest, AFreeRunPassesAlignedAccessesAndFailedConditions) {
  const Case cases[] = {
      {"ldrd r2, r3, [r1] aligned", {kNop, 0xE1C120D0, kNop}, false, Reg::R1, 0x2004},
      {"push {r2, r3} aligned", {kNop, 0xE92D000C, kNop}, false, Reg::SP, 0x2008},
      {"ldmeq r1, {r2, r3} with Z clear", {kNop, 0x0891000C, kNop}, false, Reg::R1, kData},
      {"thumb cmp r0, #1; it eq; ldmeq r1!, {r2, r3}", {0xBF082801, 0xBF00C90C}, true, Reg::R1, kData},
      {"thumb push {r2, r3} aligned", {0xB40CBF00, 0xBF00BF00}, true, Reg::SP, 0x2008},
  };
  each_case(cases, 3, [this](const End& stepped, const End& run) {
    EXPECT_EQ(run.kind, StopKind::InstructionLimit) << to_string(run.kind);
    EXPECT_EQ(board->exception_log().size(), 0u);
    EXPECT_EQ(run.instructions, 3u);
    EXPECT_EQ(run.regs, stepped.regs);
    EXPECT_EQ(run.memory, stepped.memory);
  });
}

// SCTLR.A set (by the debugger, or by the core's own MCR): every access
// must be aligned to its size, a word at most, in steps and free runs
// alike, with exact alignment or without.
TEST_F(ExactAlignmentTest, WithSctlrASetSingleAccessesOffTheirSizeFault) {
  const Case cases[] = {
      {"ldr r2, [r1]", {kNop, 0xE5912000}, false, Reg::R1, 0x2002},
      {"str r2, [r1]", {kNop, 0xE5812000}, false, Reg::R1, 0x2001},
      {"ldrh r2, [r1]", {kNop, 0xE1D120B0}, false, Reg::R1, 0x2001},
      {"strh r2, [r1]", {kNop, 0xE1C120B0}, false, Reg::R1, 0x2003},
      {"ldm r1, {r2, r3}", {kNop, 0xE891000C}, false, Reg::R1, 0x2002},
      {"thumb ldr r2, [r1]", {0x680ABF00}, true, Reg::R1, 0x2002},
      {"thumb strh r2, [r1]", {0x800ABF00}, true, Reg::R1, 0x2001},
  };
  sctlr_set = kSctlrA;
  for (bool with_option : {false, true}) {
    SCOPED_TRACE(with_option ? "exact alignment" : "no option");
    exact = with_option;
    each_case(cases, 8, [](const End& stepped, const End& run) {
      EXPECT_EQ(stepped.kind, StopKind::VectorCatch) << to_string(stepped.kind);
      EXPECT_EQ(stepped.dfsr & 0x40F, 0x001u);
      EXPECT_TRUE(run == stepped) << "run: " << to_string(run.kind) << " pc " << run.pc << " dfar " << run.dfar
                                  << " count " << run.instructions << "; steps: pc " << stepped.pc << " dfar "
                                  << stepped.dfar << " count " << stepped.instructions;
    });
  }
  // The core sets A itself; the load after it faults.
  const Case set_by_core[] = {
      {"mrc; orr r0, r0, #2; mcr; isb; ldr r2, [r1]", {0xEE110F10, 0xE3800002, 0xEE010F10, 0xF57FF06F, 0xE5912000},
       false, Reg::R1, 0x2002},
  };
  sctlr_set = 0;
  exact = false;
  each_case(set_by_core, 8, [](const End& stepped, const End& run) {
    EXPECT_EQ(stepped.kind, StopKind::VectorCatch) << to_string(stepped.kind);
    EXPECT_EQ(stepped.instructions, 4u);
    EXPECT_TRUE(run == stepped) << "run: " << to_string(run.kind) << " pc " << run.pc << " count "
                                << run.instructions;
  });
  // With A clear the same single accesses are made.
  const Case made[] = {
      {"ldr r2, [r1], A clear", {kNop, 0xE5912000, kNop}, false, Reg::R1, 0x2002},
      {"thumb strh r2, [r1], A clear", {0x800ABF00, 0xBF00BF00}, true, Reg::R1, 0x2001},
  };
  each_case(made, 3, [this](const End& stepped, const End& run) {
    EXPECT_EQ(run.kind, StopKind::InstructionLimit) << to_string(run.kind);
    EXPECT_EQ(board->exception_log().size(), 0u);
    EXPECT_EQ(run.regs, stepped.regs);
    EXPECT_EQ(run.memory, stepped.memory);
  });
}

// The image, run to main with exact alignment; SP written off a word
// boundary by the debugger; a continue takes the alignment fault at the
// first multi-word access from SP, where steps from the same place take it.
TEST(ExactAlignmentImageTest, ADebuggerWrittenSpFaultsAtTheFirstPush) {
  auto at_main = [](std::unique_ptr<Board>& board) {
    BoardOptions options;
    options.exact_alignment = true;
    board = test::open_board(test::kImage, options);
    ASSERT_TRUE(board);
    RunLimits to_main;
    to_main.until = *board->address_of("main");
    ASSERT_TRUE(board->run(to_main).ok());
    const std::uint32_t sp = *board->read_register(0, Reg::SP);
    ASSERT_TRUE(board->write_register(0, Reg::SP, sp + 2).ok());
    board->set_vector_catch(true);
  };
  std::unique_ptr<Board> run, stepped;
  at_main(run);
  at_main(stepped);
  RunLimits limits;
  limits.max_instructions = 100000;
  auto r = run->run(limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::VectorCatch) << to_string(r->kind);
  for (int n = 0; n < 100000 && stepped->exception_log().empty(); ++n) ASSERT_TRUE(stepped->step(0).ok());
  ASSERT_EQ(run->exception_log().size(), 1u);
  ASSERT_EQ(stepped->exception_log().size(), 1u);
  const ExceptionRecord& a = run->exception_log().back();
  const ExceptionRecord& b = stepped->exception_log().back();
  EXPECT_EQ(a.kind, ExceptionKind::DataAbort);
  EXPECT_EQ(a.pc, b.pc);
  EXPECT_EQ(a.data_address, b.data_address);
  EXPECT_EQ(a.link, b.link);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(*run->read_system(0, SysReg::DFSR), *stepped->read_system(0, SysReg::DFSR));
  EXPECT_EQ(*run->read_system(0, SysReg::DFAR), *stepped->read_system(0, SysReg::DFAR));
  EXPECT_EQ(*run->read_system(0, SysReg::DFSR) & 0x40F, 0x001u);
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
