// The board's debugger region: memory outside the program's that the
// debugger server gives out for the debugger's own code and data. A core
// runs code placed there and its loads and stores reach it; nothing of the
// program is loaded there or named in its memory's description.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/memory_map.h"
#include "board_fixture.h"

namespace sim {
namespace {

const RegionLayout& debugger_region() { return layout(RegionId::Debugger); }

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : ws)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return out;
}

TEST(DebuggerRegionTest, ACoreRunsCodeThereAndItsStoresLand) {
  std::unique_ptr<Board> board = test::open_board();
  ASSERT_TRUE(board);
  const std::uint32_t base = debugger_region().base;
  // mov r0, #42; str r0, [r1]; ldr r2, [r1]   (r1: a word further in the region)
  ASSERT_TRUE(board->write_memory(base, words({0xE3A0002A, 0xE5810000, 0xE5912000})).ok());
  ASSERT_TRUE(board->write_register(0, Reg::R1, base + 0x100).ok());
  ASSERT_TRUE(board->write_register(0, Reg::PC, base).ok());
  for (int i = 0; i < 3; ++i) {
    Result<StopReason> stop = board->step(0);
    ASSERT_TRUE(stop.ok()) << stop.error();
    EXPECT_EQ(stop->kind, StopKind::Step) << "instruction " << i;
  }
  EXPECT_EQ(*board->read_register(0, Reg::PC), base + 12);
  EXPECT_EQ(*board->read_u32(base + 0x100), 42u);
  EXPECT_EQ(*board->read_register(0, Reg::R2), 42u);

  // Code written again is what runs next (no stale translation).
  ASSERT_TRUE(board->write_memory(base, words({0xE3A00007})).ok());  // mov r0, #7
  ASSERT_TRUE(board->write_register(0, Reg::PC, base).ok());
  ASSERT_TRUE(board->step(0).ok());
  EXPECT_EQ(*board->read_register(0, Reg::R0), 7u);
}

TEST(DebuggerRegionTest, NotTheProgramsMemory) {
  MemoryMap map;
  const RegionLayout& r = debugger_region();
  EXPECT_STREQ(r.name, "debugger");
  EXPECT_EQ(r.owner, Owner::Debugger);
  EXPECT_EQ(r.backing, Backing::Host);
  EXPECT_FALSE(map.loadable(r.base, 4)) << "the loader puts nothing there";
  EXPECT_EQ(map.describe().find("debugger"), std::string::npos) << map.describe();
  for (const RegionLayout& other : kBoardMemory) {
    if (&other == &r) continue;
    EXPECT_TRUE(other.owner == Owner::Program) << other.name;
  }
}

}  // namespace
}  // namespace sim
