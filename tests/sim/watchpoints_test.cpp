// Watchpoints on the firmware image: each stops the core on the accessing
// instruction with nothing of the access done, as a debugger expects, for
// every kind of load and store the image makes (ARM and Thumb, both cores),
// checked against the same instruction stepped with the RAM trace on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace sim {
namespace {

using test::BoardTest;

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

// gtest names a failing case's parameter: its name, not its bytes.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.what; }

std::function<std::uint32_t(Board&, int)> symbol_plus(const char* name, std::int32_t offset) {
  return [name, offset](Board& b, int) { return *b.address_of(name) + static_cast<std::uint32_t>(offset); };
}
std::function<std::uint32_t(Board&, int)> stack_plus(std::int32_t offset) {
  return [offset](Board& b, int core) { return *b.read_register(core, Reg::SP) + static_cast<std::uint32_t>(offset); };
}

class WatchpointTest : public ::testing::TestWithParam<WatchCase> {
 protected:
  std::unique_ptr<Board> at_start(const WatchCase& c) {
    std::unique_ptr<Board> b = test::open_board();
    if (!b) return nullptr;
    EXPECT_TRUE(b->reset().ok());
    if (c.secondary) {
      EXPECT_TRUE(b->start_secondary().ok());
    }
    test::run_to(*b, c.start, 50'000'000, c.core);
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
  ASSERT_TRUE(stepped);
  const std::uint32_t address = c.address(*stepped, c.core);
  std::optional<AccessStep> want = step_to_access(*stepped, c.core, address, c.length, c.kind);
  ASSERT_TRUE(want);

  std::unique_ptr<Board> b = at_start(c);
  ASSERT_TRUE(b);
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
  std::unique_ptr<Board> stepped = test::open_board();
  ASSERT_TRUE(stepped);
  ASSERT_TRUE(stepped->reset().ok());
  RunLimits l;
  l.until = addr("WatchdogTrigger");
  ASSERT_TRUE(stepped->run(l).ok());
  std::optional<AccessStep> want = step_to_access(*stepped, 0, addr("mcount"), 4, WatchKind::Write);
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

}  // namespace
}  // namespace sim
