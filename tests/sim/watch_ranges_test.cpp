// The watchpoint table by itself: which accesses hit which range, where,
// and the table's refusals. The firmware under watchpoints is
// watchpoints_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "board/fault_decode.h"
#include "board/watchpoints.h"

namespace sim {
namespace {

MemoryAccess access(std::uint32_t first, std::uint32_t length, bool load, bool store) {
  MemoryAccess a;
  a.first = first;
  a.length = length;
  a.load = load;
  a.store = store;
  return a;
}

using Hit = std::optional<std::pair<std::uint32_t, WatchKind>>;

TEST(WatchRangesTest, AnAccessHitsARangeOfItsKindWhereTheyOverlap) {
  Watchpoints w;
  EXPECT_EQ(w.hit(access(0x100, 4, true, true)), Hit()) << "nothing watched";
  ASSERT_TRUE(w.add(0x100, 4, WatchKind::Write).ok());
  ASSERT_TRUE(w.add(0x200, 8, WatchKind::Read).ok());
  ASSERT_TRUE(w.add(0x300, 1, WatchKind::Access).ok());
  struct Case { const char* what; MemoryAccess a; Hit hit; };
  const Case cases[] = {
      {"store into a write range", access(0x102, 2, false, true), Hit({0x102, WatchKind::Write})},
      {"load from a write range", access(0x100, 4, true, false), Hit()},
      {"store ending where the range starts", access(0xFC, 4, false, true), Hit()},
      {"store from below into it: hit at the range", access(0xFE, 4, false, true), Hit({0x100, WatchKind::Write})},
      {"store starting where the range ends", access(0x104, 4, false, true), Hit()},
      {"load from a read range's last byte", access(0x207, 1, true, false), Hit({0x207, WatchKind::Read})},
      {"store to a read range", access(0x200, 4, false, true), Hit()},
      {"SWP (load and store) on a read range", access(0x204, 4, true, true), Hit({0x204, WatchKind::Read})},
      {"load from an access range", access(0x300, 1, true, false), Hit({0x300, WatchKind::Access})},
      {"store to an access range", access(0x2FC, 8, false, true), Hit({0x300, WatchKind::Access})},
      {"between the ranges", access(0x280, 4, true, true), Hit()},
  };
  for (const Case& c : cases) EXPECT_EQ(w.hit(c.a), c.hit) << c.what;
  EXPECT_TRUE(w.near(0x100, 0x101));
  EXPECT_TRUE(w.near(0x2FF, 0x301));
  EXPECT_FALSE(w.near(0xF0, 0x100)) << "ends where the lowest range starts";
  EXPECT_FALSE(w.near(0x301, 0x400)) << "starts past the highest range";
}

TEST(WatchRangesTest, RefusalsAndRemovalsOneAtATime) {
  Watchpoints w;
  Status empty = w.add(0x100, 0, WatchKind::Write);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "watchpoint at 0x00000100: length 0");
  EXPECT_FALSE(w.add(0xFFFFFFFE, 4, WatchKind::Write).ok()) << "wraps past the address space";
  EXPECT_TRUE(w.add(0xFFFFFFFC, 4, WatchKind::Write).ok()) << "the last word is fine";
  EXPECT_TRUE(w.add(0x100, 4, WatchKind::Write).ok());
  EXPECT_TRUE(w.add(0x100, 4, WatchKind::Write).ok()) << "the same range twice";
  EXPECT_FALSE(w.remove(0x100, 4, WatchKind::Read).ok()) << "another kind is another watchpoint";
  EXPECT_FALSE(w.remove(0x100, 2, WatchKind::Write).ok()) << "another length too";
  ASSERT_TRUE(w.remove(0x100, 4, WatchKind::Write).ok());
  EXPECT_TRUE(w.hit(access(0x100, 4, false, true))) << "one of the two is left";
  ASSERT_TRUE(w.remove(0x100, 4, WatchKind::Write).ok());
  EXPECT_FALSE(w.hit(access(0x100, 4, false, true)));
  EXPECT_FALSE(w.near(0x100, 0x104)) << "the bounds shrink with the table";
  ASSERT_TRUE(w.remove(0xFFFFFFFC, 4, WatchKind::Write).ok());
  EXPECT_TRUE(w.empty());
  Status gone = w.remove(0x100, 4, WatchKind::Write);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "no watchpoint at 0x00000100 of 4 bytes");
}

}  // namespace
}  // namespace sim
