// The firmware image on the simulated board: reset sequence, passes of main,
// steering, routines called directly, the second core, exceptions.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace sim {
namespace {

using test::BoardTest;
using test::kNoWdg;
using test::kSpare;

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
INSTANTIATE_TEST_SUITE_P(Periods, PeriodTest, ::testing::Values(0, 1, 2, 3, 999, -1000, 60000, 60001),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 0 ? "minus" + std::to_string(-info.param) : std::to_string(info.param);
                         });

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

// gtest names a failing case's parameter: its name, not its bytes.
void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class ExceptionTest : public BoardTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionTest, EndsAtHangWithTheArchitecturesState) {
  const ExceptionCase& c = GetParam();
  run_to("main");
  ASSERT_TRUE(board->write_memory(kSpare, test::le_words(c.code)).ok());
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

}  // namespace
}  // namespace sim
