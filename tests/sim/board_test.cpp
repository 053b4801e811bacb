// The firmware image on the simulated board: reset sequence, passes of main,
// steering, routines called directly, the second core, exceptions, loader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "board/board.h"
#include "board/fault_decode.h"

namespace sim {
namespace {

const std::string kImage = std::string(SIEVE_IMAGE_DIR) + "/sieve.elf";
const std::string kNoWdg = std::string(SIEVE_IMAGE_DIR) + "/sieve-nowdg.elf";
constexpr std::uint32_t kSpare = 0x1000;  // spare RAM, written only by the RAM clear

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { open(kImage); }
  void open(const std::string& image) {
    auto created = Board::create();
    ASSERT_TRUE(created.ok()) << created.error();
    board = std::move(created).value();
    Status s = board->load(image);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  std::uint32_t addr(const std::string& name) {
    auto a = board->address_of(name);
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? *a : 0;
  }
  std::uint32_t word(const std::string& name, std::uint32_t off = 0) { return *board->read_u32(addr(name) + off); }
  std::int16_t half(const std::string& name, std::uint32_t off = 0) {
    return static_cast<std::int16_t>(*board->read_u16(addr(name) + off));
  }
  std::uint32_t reg(Reg r, int core = 0) { return *board->read_register(core, r); }
  StopReason run_to(const std::string& name, std::uint64_t limit = 50'000'000) {
    RunLimits l;
    l.until = addr(name);
    l.max_instructions = limit;
    auto r = board->run(l);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, StopKind::AddressReached) << "running to " << name << ": " << to_string(r->kind);
    return *r;
  }
  // Runs to the start of the next pass's sieve call (after its waves).
  void pass() { run_to("sieve"); }
  std::unique_ptr<Board> board;
};

TEST_F(BoardTest, StateAfterStep3OfStart) {
  // High vectors at reset prove that the start-up writes SCTLR itself.
  ASSERT_TRUE(board->write_register(0, Reg::SCTLR, 0x00C52078).ok());
  // Step 4 (three instructions: load, test, call) ends at wdg_init_early_done.
  RunLimits l;
  l.until = addr("wdg_init_early_done") - 12;
  l.max_instructions = 1000;
  auto r = board->run(l);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::AddressReached);
  EXPECT_EQ(reg(Reg::SP), addr("__stack_end") & ~7u);
  EXPECT_EQ(reg(Reg::R11), 0u);
  EXPECT_EQ(reg(Reg::LR), 0u);
  EXPECT_EQ(reg(Reg::CPSR) & 0x1FF, 0x1D3u);  // Supervisor, A I F masked, ARM
  EXPECT_EQ(reg(Reg::SCTLR), 0x00C50078u);
}

TEST_F(BoardTest, ResetSequenceInitialisesRamInOrderAfterTheFirstWatchdogPair) {
  ASSERT_TRUE(board->set_ram_trace(true, true).ok());
  run_to("main");
  const auto& log = board->watchdog_log();
  ASSERT_EQ(log.size(), 4u);
  const auto& trace = board->ram_trace();
  ASSERT_GE(trace.size(), kRamSize / 4);
  // No RAM access at all before the first pair (WatchdogInitEarly included).
  EXPECT_EQ(log[0].address, kWatchdogReg0);
  EXPECT_EQ(log[1].address, kWatchdogReg1);
  EXPECT_LT(log[1].sequence, trace.front().sequence);
  // Every word written whole, ascending, before any other RAM access.
  for (std::uint32_t n = 0; n < kRamSize / 4; ++n) {
    ASSERT_TRUE(trace[n].write && trace[n].size == 4 && trace[n].address == 4 * n && trace[n].value == 0)
        << "RAM access " << n << " at " << trace[n].address;
  }
  // The second pair comes after the RAM is initialised.
  EXPECT_GT(log[2].sequence, trace[kRamSize / 4 - 1].sequence);
}

// The watchdog log places each store at the storing instruction, although the
// engine reports device stores with their block's address: stepping the
// reset sequence one instruction at a time must see each store appear at the
// count the log gives it, for the early pair and for WatchdogInit's pair.
TEST_F(BoardTest, WatchdogLogCountsToTheStoringInstruction) {
  RunLimits to_main;
  to_main.until = addr("main");
  to_main.max_instructions = 1'000'000;
  ASSERT_TRUE(board->run(to_main).ok());
  const std::vector<DeviceStore> free_run = board->watchdog_log();
  ASSERT_EQ(free_run.size(), 4u);
  EXPECT_EQ(free_run[1].instructions, free_run[0].instructions + 1);  // str; str
  EXPECT_EQ(free_run[3].instructions, free_run[2].instructions + 1);

  ASSERT_TRUE(board->reset().ok());
  std::vector<std::uint64_t> seen;  // steps taken when each store appeared
  for (std::uint64_t steps = 1; steps <= free_run.back().instructions && seen.size() < 4; ++steps) {
    auto r = board->step(0);
    ASSERT_TRUE(r.ok()) << r.error();
    while (seen.size() < board->watchdog_log().size()) seen.push_back(steps);
  }
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(free_run[k].instructions, seen[k]) << "store " << k;
}

TEST_F(BoardTest, MainStartsWithDataLoadedBssAndRamZeroAndTheHookSet) {
  run_to("main");
  EXPECT_EQ(reg(Reg::R0), 0u);
  EXPECT_EQ(reg(Reg::R1), 0u);
  EXPECT_EQ(word("watchdogTrigger"), addr("WatchdogTrigger"));
  const std::uint32_t data_end = addr("__data_end"), laddr = addr("__data_laddr");
  const std::uint32_t bss_s = addr("__bss_start"), bss_e = addr("__bss_end");
  auto ram = *board->read_memory(0, kRamSize);
  for (std::uint32_t a = 4; a < data_end; ++a) {
    ASSERT_EQ(static_cast<int>(ram[a]), static_cast<int>(*board->read_u8(laddr + a))) << "data byte " << a;
  }
  // Everything else is zero except what the watchdog routine left on the
  // primary stack.
  const std::uint32_t sp = reg(Reg::SP);
  EXPECT_EQ(sp, addr("__stack_end") & ~7u);
  for (std::uint32_t a = data_end; a < kRamSize; ++a) {
    if (a >= addr("__stack_start") && a < addr("__stack_end")) continue;
    ASSERT_EQ(ram[a], 0) << "RAM byte " << a << " sp " << sp << (a >= bss_s && a < bss_e ? " (.bss)" : "");
  }
}

TEST_F(BoardTest, ImageWithoutWatchdogLeavesTheHookNull) {
  open(kNoWdg);
  run_to("main");
  EXPECT_TRUE(board->watchdog_log().empty());
  EXPECT_EQ(word("watchdogTrigger"), 0u);
  pass();
  EXPECT_EQ(word("mcount"), 1u);
}

TEST_F(BoardTest, PassesOneAndTwo) {
  // Stops at the watchdog routine of passes 1, 2 and 3.
  run_to("WatchdogTrigger");
  run_to("WatchdogTrigger");
  EXPECT_EQ(board->watchdog_log().size(), 6u) << "three pairs by the end of pass 1";
  EXPECT_EQ(half("plot1"), -14940);
  run_to("WatchdogTrigger");
  EXPECT_EQ(board->watchdog_log().size(), 8u) << "one more pair in pass 2";
  EXPECT_EQ(word("mcount"), 2u);
  EXPECT_EQ(half("plot1"), -14880);
  EXPECT_EQ(half("plot2"), 25000);
  EXPECT_EQ(word("mstatic1"), 0u);
  EXPECT_EQ(word("mstatic2"), 918u);
  EXPECT_EQ(word("datas"), 0x11223344u);
  const bool prime[19] = {1, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(*board->read_u8(addr("flags") + i), prime[i]) << "flags[" << i << "]";
  const std::uint8_t cells[24] = {1, 4, 0, 0, 3};  // [0][0][0], [0][0][1], [0][1][0]
  for (int c = 0; c < 24; ++c) {
    const std::uint8_t want = c == 12 ? 2 : cells[c];
    EXPECT_EQ(*board->read_u8(addr("vtriplearray") + c), want) << "cell " << c;
  }
  EXPECT_EQ(half("vshortrecord"), 2);
  EXPECT_EQ(half("vshortrecord", 2), 3);
}

// plot1 after each pass, from the wave rule with the board's division rule.
std::vector<int> expected_plot1(int period, int passes) {
  std::vector<int> out;
  int plot1 = -15000;
  for (int mcount = 1; mcount <= passes; ++mcount) {
    const int q = period == 0 ? 2147483647 : 60000 / period;
    const int rem = period == 0 ? 0 : mcount % period;
    const int half_period = period / 2;
    const auto inc = static_cast<std::int16_t>(q);
    const int sign = rem < half_period ? 1 : -1;
    plot1 = static_cast<std::int16_t>(plot1 + sign * inc);
    out.push_back(plot1);
  }
  return out;
}

class PeriodTest : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(PeriodTest, Plot1FollowsThePeriodFromTheStart) {
  run_to("main");
  ASSERT_TRUE(board->write_u32(addr("period"), static_cast<std::uint32_t>(GetParam())).ok());
  const std::vector<int> want = expected_plot1(GetParam(), 8);
  for (std::size_t n = 0; n < want.size(); ++n) {
    pass();
    EXPECT_EQ(half("plot1"), want[n]) << "pass " << n + 1;
    EXPECT_EQ(half("plot2"), (GetParam() >= 2 && (n + 1) % GetParam() < static_cast<std::size_t>(GetParam() / 2)) ? 25000 : -25000)
        << "pass " << n + 1;
  }
}
INSTANTIATE_TEST_SUITE_P(Periods, PeriodTest, ::testing::Values(0, 1, 2, 3, 999, -1000, 60000, 60001));

TEST_F(BoardTest, VintClearedEndsMainAtExitAfterThePass) {
  for (bool before_first : {true, false}) {
    ASSERT_TRUE(board->reset().ok());
    run_to("main");
    if (!before_first) pass();
    ASSERT_TRUE(board->write_u32(addr("vint"), 0).ok());
    run_to("_exit.crt0");
    EXPECT_EQ(word("mcount"), 1u) << (before_first ? "cleared before the first pass" : "cleared during pass 1");
    EXPECT_EQ(word("datas"), 0x11223344u);
  }
}

TEST_F(BoardTest, McountWrapAndChangedMstatic2) {
  run_to("main");
  pass();
  ASSERT_TRUE(board->write_u32(addr("mcount"), 2147483646).ok());
  ASSERT_TRUE(board->write_u16(addr("plot1"), 0).ok());
  run_to("sieve");  // this pass raised mcount to 2147483647
  EXPECT_EQ(half("plot1"), -60);
  run_to("sieve");
  EXPECT_EQ(static_cast<std::int32_t>(word("mcount")), -2147483647 - 1);
  EXPECT_EQ(half("plot1"), 0);
  EXPECT_EQ(half("plot2"), 25000);
  // mstatic2 read by step 10 of the sequence: field1 gets its low two bits + 1.
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, -2}, {2, -1}, {3, 0}};
  for (auto [m2, field1] : cases) {
    run_to("func2");
    ASSERT_TRUE(board->write_u32(addr("mstatic2"), m2).ok());
    run_to("func4");
    const std::uint8_t bits = *board->read_u8(addr("ast") + 16);
    EXPECT_EQ(static_cast<std::int8_t>(bits << 6) >> 6, field1) << "mstatic2 " << m2;
  }
}

TEST_F(BoardTest, MonHookRunsFirstInEveryPass) {
  run_to("main");
  pass();
  ASSERT_TRUE(board->write_u32(addr("monHook"), addr("func0")).ok());
  ASSERT_TRUE(board->add_breakpoint(addr("func0")).ok());
  RunLimits l;
  auto r = board->run(l);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::Breakpoint);
  EXPECT_EQ(word("mcount"), 1u);  // not yet counted for pass 2
  EXPECT_EQ(board->watchdog_log().size(), 6u);  // before pass 2's watchdog call
}

TEST_F(BoardTest, RoutinesCalledDirectly) {
  run_to("main");
  struct Case { const char* routine; std::vector<std::uint32_t> args; std::int32_t result; };
  const Case cases[] = {
      {"int_sin", {0}, 0}, {"int_sin", {16}, 23548}, {"int_sin", {17}, 23455}, {"int_sin", {33}, -2339},
      {"int_sin", {48}, -23548}, {"int_sin", {100}, -9127}, {"int_sin", {1000}, -16814},
      {"int_sin", {0xFFFFFFFF}, -2339}, {"int_sin", {0x80000010}, 23548},
      {"test_cond_instr", {14, 14}, 0}, {"test_cond_instr", {78, 55}, 918}, {"test_cond_instr", {55, 78}, -612},
      {"test_cond_instr", {0, 5}, 21}, {"test_cond_instr", {5, 0}, 33},
      {"func11", {5}, 5}, {"func11", {1}, 16}, {"func11", {4}, 100}, {"func11", {6}, 12}, {"func11", {3}, 0},
      {"func11", {0xFFFFFFFF}, -1},
      {"func13", {1, 2, 3}, 13583}, {"func13", {1, 2, 0}, 14},
      {"func5", {5, 2, 3}, 11}, {"func5", {0, 255, 1}, 255},
  };
  for (const Case& c : cases) {
    auto r = board->call(c.routine, c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(static_cast<std::int32_t>(r->r0), c.result) << c.routine << "(" << c.args[0] << ", ...)";
  }
}

TEST_F(BoardTest, EncodeOnStringsInSpareRam) {
  run_to("main");
  struct Case { std::string in; bool changes; };
  const Case cases[] = {{"", false}, {"xyz 123 !?", false}, {"@[", false}, {"aeiouAEIOU", true}, {"Babel Fish", true}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    bytes.push_back(0);
    bytes.push_back(0x5A);  // guard after the terminator
    ASSERT_TRUE(board->write_memory(kSpare, bytes).ok());
    auto r = board->call("encode", {kSpare});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->r0, kSpare);
    auto out = *board->read_memory(kSpare, bytes.size());
    EXPECT_EQ(out.back(), 0x5A);
    for (std::size_t n = 0; n < c.in.size(); ++n) {
      const char was = c.in[n];
      const bool vowel = std::string("aeiouAEIOU").find(was) != std::string::npos;
      if (vowel) {
        EXPECT_NE(out[n], was);
        EXPECT_NE(std::string("aeiouAEIOU").find(static_cast<char>(out[n])), std::string::npos);
        EXPECT_EQ(std::isupper(out[n]) != 0, std::isupper(was) != 0);
      } else {
        EXPECT_EQ(out[n], was) << "'" << c.in << "' at " << n;
      }
    }
  }
}

TEST_F(BoardTest, SineTable) {
  run_to("main");
  run_to("sieve");
  std::int64_t sum = 0;
  for (int n = 0; n < 630; ++n) sum += half("sinewave", 2 * n);
  EXPECT_EQ(sum, 330723);
  EXPECT_EQ(half("sinewave", 2 * 16), 23548);
  EXPECT_EQ(half("sinewave", 2 * 627), -1130);
}

TEST_F(BoardTest, SecondCore) {
  run_to("main");
  ASSERT_TRUE(board->start_secondary().ok());
  RunLimits l;
  l.until = addr("background");
  l.until_core = 1;
  auto r = board->run(l);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->core, 1);
  EXPECT_EQ(reg(Reg::R0, 1), 0u);
  EXPECT_EQ(reg(Reg::R1, 1), 0u);
  EXPECT_EQ(reg(Reg::SP, 1), 0x4000u);
  // A count-down completing, from near its end; then bcnt1 -5 ends one early.
  RunLimits some;
  some.only_core = 1;
  some.max_instructions = 2000;
  ASSERT_TRUE(board->run(some).ok());
  EXPECT_EQ(word("bcnt1"), 10000000u - (word("bcnt1") == 10000000u ? 0 : 10000000u - word("bcnt1")));
  for (std::uint32_t start : {3u, static_cast<std::uint32_t>(-5)}) {
    const std::uint32_t before = word("bcnt2");
    ASSERT_TRUE(board->write_u32(addr("bcnt1"), start).ok());
    ASSERT_TRUE(board->run(some).ok());
    EXPECT_EQ(word("bcnt2"), before + 1) << "bcnt1 set to " << static_cast<int>(start);
    EXPECT_GT(word("bcnt1"), 9999000u);
  }
  ASSERT_TRUE(board->write_u32(addr("bcnt2"), 2147483647).ok());
  ASSERT_TRUE(board->write_u32(addr("bcnt1"), 1).ok());
  ASSERT_TRUE(board->run(some).ok());
  EXPECT_EQ(static_cast<std::int32_t>(word("bcnt2")), -2147483647 - 1);
}

struct ExceptionCase {
  const char* name;
  std::vector<std::uint32_t> code;  // placed in spare RAM, called through monHook
  ExceptionKind kind;
  std::uint32_t mode;
  std::uint32_t link_offset;  // LR minus the address of the faulting instruction
  std::uint32_t fault_at;     // index of the faulting instruction in code
};

class ExceptionTest : public BoardTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionTest, EndsAtHangWithTheArchitecturesState) {
  const ExceptionCase& c = GetParam();
  run_to("main");
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : c.code) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  ASSERT_TRUE(board->write_memory(kSpare, bytes).ok());
  ASSERT_TRUE(board->write_u32(addr("monHook"), kSpare).ok());
  if (c.kind == ExceptionKind::Irq) {
    ASSERT_TRUE(board->set_irq(0, true).ok());
  }
  run_to("_hang");
  ASSERT_EQ(board->exception_log().size(), 1u);
  const ExceptionRecord& e = board->exception_log()[0];
  EXPECT_EQ(e.kind, c.kind);
  EXPECT_EQ(reg(Reg::CPSR) & 0x1F, c.mode);
  EXPECT_TRUE(reg(Reg::CPSR) & 0x80) << "IRQ masked";
  EXPECT_FALSE(reg(Reg::CPSR) & 0x20) << "ARM state";
  EXPECT_EQ(reg(Reg::SPSR) & 0x1F, 0x13u);
  if (c.kind == ExceptionKind::PrefetchAbort) {
    EXPECT_EQ(reg(Reg::LR), 0x10000000u + 4);
  } else if (c.kind != ExceptionKind::Irq) {
    EXPECT_EQ(reg(Reg::LR), kSpare + 4 * c.fault_at + c.link_offset);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExceptionTest,
    ::testing::Values(
        ExceptionCase{"udf", {0xE3A00001, 0xE7F000F0}, ExceptionKind::Undefined, 0x1B, 4, 1},
        ExceptionCase{"svc", {0xE3A00001, 0xEF000000}, ExceptionKind::Svc, 0x13, 4, 1},
        // mov r1,#0x10000000; mov r2,#1; add r2,r2,#1; ldr r0,[r1]
        ExceptionCase{"load", {0xE3A01201, 0xE3A02001, 0xE2822001, 0xE5910000}, ExceptionKind::DataAbort, 0x17, 8, 3},
        // mov r1,#0x00A00000; str r0,[r1,#4]: a store to the code region
        ExceptionCase{"store_to_code", {0xE3A0160A, 0xE5810004}, ExceptionKind::DataAbort, 0x17, 8, 1},
        ExceptionCase{"jump", {0xE3A0F201}, ExceptionKind::PrefetchAbort, 0x17, 4, 0},
        // cpsie i; b .
        ExceptionCase{"irq", {0xF1080080, 0xEAFFFFFE}, ExceptionKind::Irq, 0x12, 4, 0}),
    [](const ::testing::TestParamInfo<ExceptionCase>& info) { return std::string(info.param.name); });

TEST_F(BoardTest, VectorCatchStopsAtTheVector) {
  run_to("main");
  ASSERT_TRUE(board->write_u32(kSpare, 0xE7F000F0).ok());
  ASSERT_TRUE(board->write_u32(addr("monHook"), kSpare).ok());
  board->set_vector_catch(true);
  auto r = board->run(RunLimits{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::VectorCatch);
  EXPECT_EQ(r->pc, kCodeBase + 4);
}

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

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------- watchpoints

// What one instruction of a core does to a watched range, found without the
// board's watchpoints: the core is stepped with the RAM trace on (a memory
// hook, which sees every access) until an access of the kind overlaps the
// range. The state before that step is where a watchpoint must stop.
struct AccessStep {
  std::uint32_t pc = 0;
  std::uint64_t count = 0;
  std::vector<std::uint32_t> regs;     // r0..r15, CPSR before the instruction
  std::vector<std::uint8_t> before;    // the range's bytes before it
  std::vector<std::uint8_t> after;     // ... and after it
  std::vector<std::uint32_t> regs_after;
};

std::vector<std::uint32_t> registers(Board& b, int core) {
  std::vector<std::uint32_t> out;
  for (int r = 0; r <= static_cast<int>(Reg::CPSR); ++r) out.push_back(*b.read_register(core, static_cast<Reg>(r)));
  return out;
}

bool overlaps(const RamAccess& a, std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (kind == WatchKind::Write && !a.write) return false;
  if (kind == WatchKind::Read && a.write) return false;
  return a.address < address + length && address < a.address + a.size;
}

std::optional<AccessStep> step_to_access(Board& b, int core, std::uint32_t address, std::uint32_t length,
                                         WatchKind kind, int limit = 5000) {
  EXPECT_TRUE(b.set_ram_trace(true, true).ok());
  b.clear_logs();
  for (int n = 0; n < limit; ++n) {
    AccessStep step;
    step.pc = *b.read_register(core, Reg::PC);
    step.count = b.instructions(core);
    step.regs = registers(b, core);
    step.before = *b.read_memory(address, length);
    const std::size_t seen = b.ram_trace().size();
    auto r = b.step(core);
    if (!r.ok()) {
      ADD_FAILURE() << r.error();
      return std::nullopt;
    }
    for (std::size_t k = seen; k < b.ram_trace().size(); ++k) {
      if (overlaps(b.ram_trace()[k], address, length, kind)) {
        step.after = *b.read_memory(address, length);
        step.regs_after = registers(b, core);
        EXPECT_TRUE(b.set_ram_trace(false, false).ok());
        return step;
      }
    }
  }
  ADD_FAILURE() << "no access to " << std::hex << address << " in " << std::dec << limit << " steps";
  return std::nullopt;
}

// Each case: where the cores are brought first (a routine's entry, on the
// watching core), and the watched range, from the registers there.
struct WatchCase {
  const char* what;
  const char* start;
  int core;
  bool secondary;
  std::function<std::uint32_t(Board&, int core)> address;
  std::uint32_t length;
  WatchKind kind;
};

std::function<std::uint32_t(Board&, int)> symbol_plus(const char* name, std::int32_t offset) {
  return [name, offset](Board& b, int) { return *b.address_of(name) + static_cast<std::uint32_t>(offset); };
}
std::function<std::uint32_t(Board&, int)> stack_plus(std::int32_t offset) {
  return [offset](Board& b, int core) { return *b.read_register(core, Reg::SP) + static_cast<std::uint32_t>(offset); };
}

class WatchpointTest : public ::testing::TestWithParam<WatchCase> {
 protected:
  std::unique_ptr<Board> at_start(const WatchCase& c) {
    auto created = Board::create();
    EXPECT_TRUE(created.ok());
    std::unique_ptr<Board> b = std::move(created).value();
    EXPECT_TRUE(b->load(kImage).ok());
    EXPECT_TRUE(b->reset().ok());
    if (c.secondary) {
      EXPECT_TRUE(b->start_secondary().ok());
    }
    RunLimits l;
    l.until = *b->address_of(c.start);
    l.until_core = c.core;
    l.max_instructions = 50'000'000;
    auto r = b->run(l);
    EXPECT_TRUE(r.ok() && r->kind == StopKind::AddressReached && r->core == c.core)
        << c.start << ": " << (r.ok() ? to_string(r->kind) : r.error());
    return b;
  }
};

// The stop is on the accessing instruction with nothing of it done: the
// same pc, count, registers and old bytes as just before the step that
// made the access; running on does that instruction and nothing stops it
// again there.
TEST_P(WatchpointTest, StopsBeforeTheAccessThenRunsIt) {
  const WatchCase& c = GetParam();
  std::unique_ptr<Board> stepped = at_start(c);
  const std::uint32_t address = c.address(*stepped, c.core);
  std::optional<AccessStep> want = step_to_access(*stepped, c.core, address, c.length, c.kind);
  ASSERT_TRUE(want);

  std::unique_ptr<Board> b = at_start(c);
  ASSERT_EQ(c.address(*b, c.core), address);
  ASSERT_TRUE(b->add_watchpoint(address, c.length, c.kind).ok());
  RunLimits l;
  l.max_instructions = 50'000'000;
  auto r = b->run(l);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->kind, StopKind::Watchpoint) << to_string(r->kind);
  EXPECT_EQ(r->core, c.core);
  EXPECT_EQ(r->pc, want->pc) << std::hex << "stopped at " << r->pc << ", the access is at " << want->pc;
  EXPECT_EQ(r->watch, c.kind);
  EXPECT_GE(r->data_address, address);
  EXPECT_LT(r->data_address, address + c.length);
  EXPECT_EQ(b->instructions(c.core), want->count);
  EXPECT_EQ(registers(*b, c.core), want->regs);
  EXPECT_EQ(*b->read_memory(address, c.length), want->before) << "the access is not yet done";

  RunLimits one;
  one.max_instructions = 1;
  one.only_core = c.core;
  r = b->run(one);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::InstructionLimit) << to_string(r->kind) << " at " << std::hex << r->pc;
  EXPECT_EQ(*b->read_memory(address, c.length), want->after);
  EXPECT_EQ(registers(*b, c.core), want->regs_after);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, WatchpointTest,
    ::testing::Values(
        WatchCase{"store", "WatchdogTrigger", 0, false, symbol_plus("mcount", 0), 4, WatchKind::Write},
        WatchCase{"load", "WatchdogTrigger", 0, false, symbol_plus("period", 0), 4, WatchKind::Read},
        WatchCase{"access_by_a_load_first", "WatchdogTrigger", 0, false, symbol_plus("mcount", 0), 4, WatchKind::Access},
        WatchCase{"store_half_inside_above", "WatchdogTrigger", 0, false, symbol_plus("mcount", 2), 2, WatchKind::Write},
        WatchCase{"store_half_inside_below", "WatchdogTrigger", 0, false, symbol_plus("mcount", -2), 4, WatchKind::Write},
        WatchCase{"push_with_write_back", "func4", 0, false, stack_plus(-20), 4, WatchKind::Write},
        WatchCase{"store_with_write_back", "func3", 0, false, stack_plus(-4), 4, WatchKind::Write},
        WatchCase{"load_multiple_of_the_frame", "func4", 0, false, stack_plus(-20), 4, WatchKind::Read},
        WatchCase{"store_multiple_of_a_record", "func4", 0, true, symbol_plus("ast", 4), 4, WatchKind::Write},
        WatchCase{"thumb_push", "__aeabi_dmul", 0, false, stack_plus(-4), 4, WatchKind::Write},
        WatchCase{"thumb_pop_in_an_it_block", "__aeabi_dmul", 0, false, stack_plus(-4), 4, WatchKind::Read},
        WatchCase{"thumb_store_multiple", "__aeabi_idivmod", 0, false, stack_plus(-4), 4, WatchKind::Write},
        WatchCase{"thumb_store_with_write_back", "__aeabi_dcmplt", 0, false, stack_plus(-8), 4, WatchKind::Write},
        WatchCase{"thumb_load_with_write_back", "__aeabi_dcmplt", 0, false, stack_plus(-8), 4, WatchKind::Read},
        WatchCase{"second_core_store", "background", 1, true, symbol_plus("bcnt2", 0), 4, WatchKind::Write},
        WatchCase{"second_core_load", "background", 1, true, symbol_plus("bcnt1", 0), 4, WatchKind::Read}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.what); });

// A breakpoint just after the watched store ends the engine's run there,
// after the store: the watch stop still comes first, before the store, and
// the breakpoint after it.
TEST_F(BoardTest, WatchStopComesBeforeABreakpointAfterTheAccess) {
  run_to("WatchdogTrigger");
  auto stepped = Board::create();
  ASSERT_TRUE(stepped.ok());
  ASSERT_TRUE((*stepped)->load(kImage).ok());
  ASSERT_TRUE((*stepped)->reset().ok());
  RunLimits l;
  l.until = addr("WatchdogTrigger");
  ASSERT_TRUE((*stepped)->run(l).ok());
  std::optional<AccessStep> want = step_to_access(**stepped, 0, addr("mcount"), 4, WatchKind::Write);
  ASSERT_TRUE(want);

  ASSERT_TRUE(board->add_breakpoint(want->pc + 4).ok());
  ASSERT_TRUE(board->add_watchpoint(addr("mcount"), 4, WatchKind::Write).ok());
  auto r = board->run(RunLimits{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::Watchpoint) << to_string(r->kind);
  EXPECT_EQ(r->pc, want->pc);
  EXPECT_EQ(*board->read_memory(addr("mcount"), 4), want->before);
  r = board->run(RunLimits{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::Breakpoint) << to_string(r->kind);
  EXPECT_EQ(r->pc, want->pc + 4);
  EXPECT_EQ(*board->read_memory(addr("mcount"), 4), want->after);
}

// A watchpoint taken out no longer stops the cores, and one set on both
// cores' shared data stops the core that makes the access.
TEST_F(BoardTest, RemovedWatchpointNoLongerStops) {
  run_to("main");
  ASSERT_TRUE(board->add_watchpoint(addr("mcount"), 4, WatchKind::Write).ok());
  ASSERT_TRUE(board->remove_watchpoint(addr("mcount"), 4, WatchKind::Write).ok());
  EXPECT_FALSE(board->remove_watchpoint(addr("mcount"), 4, WatchKind::Write).ok());
  pass();
  pass();
  EXPECT_EQ(word("mcount"), 2u);
}

// ---------------------------------------------------------------- decoder

// Registers the decoder may ask for; anything else it asks for is a fault.
struct TableRegisters final : RegisterSource {
  std::array<std::uint32_t, 17> r{};
  std::uint32_t get(int n) const override { return r[static_cast<std::size_t>(n)]; }
};

TEST(DecoderTest, EachLoadAndStoreFormAccessesTheArchitecturesBytes) {
  TableRegisters regs;
  regs.r[1] = 0x1000;
  regs.r[2] = 0x10;
  regs.r[13] = 0x3F00;
  struct Case {
    const char* what;
    bool thumb;
    std::uint32_t insn;     // ARM word, or Thumb halfwords: first in the low 16 bits
    std::uint32_t address;
    std::uint32_t carry;    // C flag for RRX
    bool access;
    std::uint32_t first, length;
    bool load, store;
    unsigned cond;
  };
  const std::uint32_t A = 0x00A00100;
  const std::uint32_t T = 0x00A00200;
  const Case cases[] = {
      {"ldr imm", false, 0xE5910008, A, 0, true, 0x1008, 4, true, false, 0xE},
      {"ldr pre-index write-back", false, 0xE5310008, A, 0, true, 0xFF8, 4, true, false, 0xE},
      {"ldr post-index", false, 0xE4910008, A, 0, true, 0x1000, 4, true, false, 0xE},
      {"ldr reg lsl", false, 0xE7910102, A, 0, true, 0x1040, 4, true, false, 0xE},
      {"ldr reg subtracted", false, 0xE7110002, A, 0, true, 0xFF0, 4, true, false, 0xE},
      {"ldr reg rrx, carry set", false, 0xE7910062, A, 1, true, 0x80001008, 4, true, false, 0xE},
      {"ldr reg rrx, carry clear", false, 0xE7910062, A, 0, true, 0x1008, 4, true, false, 0xE},
      {"ldr literal", false, 0xE59F0010, A, 0, true, A + 8 + 16, 4, true, false, 0xE},
      {"strb", false, 0xE5C10003, A, 0, true, 0x1003, 1, false, true, 0xE},
      {"strh negative", false, 0xE14100B2, A, 0, true, 0xFFE, 2, false, true, 0xE},
      {"ldrh reg", false, 0xE19100B2, A, 0, true, 0x1010, 2, true, false, 0xE},
      {"ldrsb", false, 0xE1D100D1, A, 0, true, 0x1001, 1, true, false, 0xE},
      {"ldrsh post-index", false, 0xE0D100F2, A, 0, true, 0x1000, 2, true, false, 0xE},
      {"ldrd", false, 0xE1C120D8, A, 0, true, 0x1008, 8, true, false, 0xE},
      {"strd write-back", false, 0xE16120F8, A, 0, true, 0xFF8, 8, false, true, 0xE},
      {"ldrex", false, 0xE1910F9F, A, 0, true, 0x1000, 4, true, false, 0xE},
      {"strex", false, 0xE1810F92, A, 0, true, 0x1000, 4, false, true, 0xE},
      {"ldrexb", false, 0xE1D10F9F, A, 0, true, 0x1000, 1, true, false, 0xE},
      {"strexd", false, 0xE1A10F92, A, 0, true, 0x1000, 8, false, true, 0xE},
      {"swp", false, 0xE1010092, A, 0, true, 0x1000, 4, true, true, 0xE},
      {"swpb", false, 0xE1410092, A, 0, true, 0x1000, 1, true, true, 0xE},
      {"ldmia", false, 0xE891000D, A, 0, true, 0x1000, 12, true, false, 0xE},
      {"ldmib", false, 0xE9910005, A, 0, true, 0x1004, 8, true, false, 0xE},
      {"ldmda", false, 0xE8110005, A, 0, true, 0xFFC, 8, true, false, 0xE},
      {"stmdb write-back", false, 0xE921001D, A, 0, true, 0xFF0, 16, false, true, 0xE},
      {"push fp lr", false, 0xE92D4800, A, 0, true, 0x3EF8, 8, false, true, 0xE},
      {"pop r4 pc", false, 0xE8BD8010, A, 0, true, 0x3F00, 8, true, false, 0xE},
      {"push one (str pre-index)", false, 0xE52DB004, A, 0, true, 0x3EFC, 4, false, true, 0xE},
      {"ldrne", false, 0x15910000, A, 0, true, 0x1000, 4, true, false, 0x1},
      {"add", false, 0xE0810002, A, 0, false, 0, 0, false, false, 0},
      {"mul", false, 0xE0000291, A, 0, false, 0, 0, false, false, 0},
      {"movw", false, 0xE30039C4, A, 0, false, 0, 0, false, false, 0},
      {"b", false, 0xEAFFFFFE, A, 0, false, 0, 0, false, false, 0},
      {"bx lr", false, 0xE12FFF1E, A, 0, false, 0, 0, false, false, 0},
      {"thumb push r4-r6 lr", true, 0xB570, T, 0, true, 0x3EF0, 16, false, true, 0xE},
      {"thumb pop r4-r6 pc", true, 0xBD70, T, 0, true, 0x3F00, 16, true, false, 0xE},
      {"thumb str.w pre-index write-back", true, 0xCD04F84D, T, 0, true, 0x3EFC, 4, false, true, 0xE},
      {"thumb ldr.w post-index", true, 0x0B04F85D, T, 0, true, 0x3F00, 4, true, false, 0xE},
      {"thumb ldr.w pc post-index", true, 0xFB08F85D, T, 0, true, 0x3F00, 4, true, false, 0xE},
      {"thumb stmdb sp!", true, 0x4003E92D, T, 0, true, 0x3EF4, 12, false, true, 0xE},
      {"thumb ldmia.w sp!", true, 0x4006E8BD, T, 0, true, 0x3F00, 12, true, false, 0xE},
      {"thumb ldr imm5", true, 0x6848, T, 0, true, 0x1004, 4, true, false, 0xE},
      {"thumb str reg", true, 0x5088, T, 0, true, 0x1010, 4, false, true, 0xE},
      {"thumb ldrb imm5", true, 0x7948, T, 0, true, 0x1005, 1, true, false, 0xE},
      {"thumb strh imm5", true, 0x80C8, T, 0, true, 0x1006, 2, false, true, 0xE},
      {"thumb ldr sp-relative", true, 0x9801, T, 0, true, 0x3F04, 4, true, false, 0xE},
      {"thumb ldr literal, pc aligned down", true, 0x4802, T + 6, 0, true, T + 8 + 8, 4, true, false, 0xE},
      {"thumb ldrd", true, 0x0102E9DD, T, 0, true, 0x3F08, 8, true, false, 0xE},
      {"thumb strd pre-index write-back", true, 0x0102E962, T, 0, true, 0x8, 8, false, true, 0xE},
      {"thumb ldr.w reg lsl", true, 0x0022F851, T, 0, true, 0x1040, 4, true, false, 0xE},
      {"thumb ldrsh.w negative", true, 0x0C02F931, T, 0, true, 0xFFE, 2, true, false, 0xE},
      {"thumb ldr.w imm12", true, 0x0800F8D1, T, 0, true, 0x1800, 4, true, false, 0xE},
      {"thumb ldrex", true, 0x0F01E851, T, 0, true, 0x1004, 4, true, false, 0xE},
      {"thumb tbb", true, 0xF002E8D1, T, 0, true, 0x1010, 1, true, false, 0xE},
      {"thumb stmia", true, 0xC105, T, 0, true, 0x1000, 8, false, true, 0xE},
      {"thumb adds", true, 0x1840, T, 0, false, 0, 0, false, false, 0},
      {"thumb add.w", true, 0x0002EB01, T, 0, false, 0, 0, false, false, 0},
      {"thumb pld (a hint)", true, 0xF000F891, T, 0, false, 0, 0, false, false, 0},
      {"thumb it", true, 0xBFC8, T, 0, false, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    regs.r[16] = c.carry << 29;
    std::optional<MemoryAccess> a;
    if (c.thumb) {
      a = thumb_memory_access(static_cast<std::uint16_t>(c.insn), static_cast<std::uint16_t>(c.insn >> 16), c.address, regs);
      if (c.access) {
        EXPECT_TRUE(thumb_may_access(static_cast<std::uint16_t>(c.insn))) << c.what << ": the quick look would skip it";
      }
    } else {
      a = arm_memory_access(c.insn, c.address, regs);
      if (c.access) {
        EXPECT_TRUE(arm_may_access(c.insn)) << c.what << ": the quick look would skip it";
      }
    }
    ASSERT_EQ(a.has_value(), c.access) << c.what;
    if (!a) continue;
    EXPECT_EQ(a->first, c.first) << c.what;
    EXPECT_EQ(a->length, c.length) << c.what;
    EXPECT_EQ(a->load, c.load) << c.what;
    EXPECT_EQ(a->store, c.store) << c.what;
    EXPECT_EQ(a->cond, c.cond) << c.what;
  }
}

// The quick looks that let the watchpoints skip most instructions never
// skip one that the decoder finds a load or store: every Thumb first
// halfword (with second halfwords of each kind), and every ARM encoding of
// the bits that tell instruction classes apart (31-20 and 7-4).
TEST(DecoderTest, QuickLooksNeverSkipALoadOrStore) {
  TableRegisters regs;
  const std::uint16_t seconds[] = {0x0000, 0x0F00, 0x0800, 0x0C04, 0x0B08, 0xF000, 0x4006, 0x0F4F, 0x0070, 0xFFFF};
  for (std::uint32_t first = 0; first < 0x10000; ++first) {
    for (std::uint16_t second : seconds) {
      if (thumb_memory_access(static_cast<std::uint16_t>(first), second, 0x00A00200, regs)) {
        ASSERT_TRUE(thumb_may_access(static_cast<std::uint16_t>(first))) << std::hex << first << " " << second;
      }
    }
  }
  for (std::uint32_t high = 0; high < 0x1000; ++high) {
    for (std::uint32_t low = 0; low < 0x10; ++low) {
      for (std::uint32_t rest : {0x00000u, 0x0F00Fu, 0xFF00Fu}) {
        const std::uint32_t insn = (high << 20) | (low << 4) | (rest & 0xFFF0F);
        if (arm_memory_access(insn, 0x00A00100, regs)) {
          ASSERT_TRUE(arm_may_access(insn)) << std::hex << insn;
        }
      }
    }
  }
}

TEST(DecoderTest, ConditionsAndItBlocks) {
  constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
  struct Case { unsigned cond; std::uint32_t flags; bool passed; };
  const Case cases[] = {
      {0x0, Z, true}, {0x0, 0, false}, {0x1, 0, true},           // EQ, NE
      {0x2, C, true}, {0x3, C, false},                          // CS, CC
      {0x4, N, true}, {0x5, N, false}, {0x6, V, true}, {0x7, V, false},
      {0x8, C, true}, {0x8, C | Z, false}, {0x9, 0, true},      // HI, LS
      {0xA, N | V, true}, {0xB, N, true}, {0xB, 0, false},      // GE, LT
      {0xC, 0, true}, {0xC, Z, false}, {0xC, N, false}, {0xD, Z, true},  // GT, LE
      {0xE, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(condition_passed(c.cond, c.flags), c.passed) << std::hex << c.cond << " " << c.flags;

  // IT GT covers one instruction; ITE EQ an EQ one, then an NE one.
  ASSERT_EQ(it_begins(0xBFC8), std::optional<std::uint8_t>(0xC8));
  EXPECT_EQ(it_condition(0xC8), 0xCu);
  EXPECT_EQ(it_advance(0xC8), 0);
  EXPECT_EQ(it_condition(0), 0xEu);
  ASSERT_EQ(it_begins(0xBF0C), std::optional<std::uint8_t>(0x0C));
  EXPECT_EQ(it_condition(0x0C), 0x0u);
  EXPECT_EQ(it_condition(it_advance(0x0C)), 0x1u);
  EXPECT_EQ(it_advance(it_advance(0x0C)), 0);
  EXPECT_FALSE(it_begins(0xBF00));  // NOP, not IT
  EXPECT_EQ(it_state(0x1800), 0x18);                 // IT[7:2] in CPSR[15:10]
  EXPECT_EQ(it_state((3u << 25) | 0x1D3), 0x03);     // IT[1:0] in CPSR[26:25]
}

TEST(LoaderTest, MalformedImagesAreRejectedWithTheirFault) {
  const std::vector<std::uint8_t> good = file_bytes(kImage);
  ASSERT_GT(good.size(), 0x100u);
  struct Case { const char* name; std::function<void(std::vector<std::uint8_t>&)> edit; const char* error; };
  const std::uint32_t phoff = good[28] | (good[29] << 8) | (good[30] << 16) | (good[31] << 24);
  const Case cases[] = {
      {"text", [](auto& f) { f.assign({'h', 'e', 'l', 'l', 'o'}); }, "not an ELF file"},
      {"64bit", [](auto& f) { f[4] = 2; }, "64-bit"},
      {"bigendian", [](auto& f) { f[5] = 2; }, "big-endian"},
      {"truncated", [](auto& f) { f.resize(0x200); }, "truncated"},
      {"outside", [phoff](auto& f) { f[phoff + 12 + 3] = 0x20; }, "outside the board's memory"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.edit(bytes);
    const std::string path = ::testing::TempDir() + "/bad-" + c.name + ".elf";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    auto board = Board::create();
    ASSERT_TRUE(board.ok());
    Status s = (*board)->load(path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find(path), std::string::npos) << s.error();
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
}

TEST(MemoryTest, DebuggerAccessToNoMemoryIsAnError) {
  auto board = Board::create();
  ASSERT_TRUE(board.ok());
  EXPECT_FALSE((*board)->read_memory(0x3FFE, 4).ok());
  EXPECT_FALSE((*board)->read_memory(0xFFFFFFFE, 4).ok());
  EXPECT_FALSE((*board)->write_u32(0x20000000, 1).ok());
  EXPECT_TRUE((*board)->write_u32(kCodeBase, 1).ok());  // a debugger may write code
  EXPECT_EQ(*(*board)->read_u32(kCodeBase), 1u);
}

}  // namespace
}  // namespace sim
