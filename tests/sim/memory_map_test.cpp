// The board's memory map as a debugger meets it: what is behind each address.
#include <gtest/gtest.h>

#include "board/board.h"

namespace sim {
namespace {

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
