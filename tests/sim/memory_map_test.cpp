// The board's memory map as a debugger meets it: what is behind each
// address; the table, lookups at region edges, the debugger's reads and
// writes (spanning, refused whole), and the image's linker symbols against it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/memory_map.h"
#include "board_fixture.h"

namespace sim {
namespace {

TEST(MemoryTest, DebuggerAccessToNoMemoryIsAnError) {
  std::unique_ptr<Board> board = test::new_board();
  ASSERT_TRUE(board);
  EXPECT_FALSE(board->read_memory(0x3FFE, 4).ok());
  EXPECT_FALSE(board->read_memory(0xFFFFFFFE, 4).ok());
  EXPECT_FALSE(board->write_u32(0x20000000, 1).ok());
  EXPECT_TRUE(board->write_u32(kCodeBase, 1).ok());  // a debugger may write code
  EXPECT_EQ(*board->read_u32(kCodeBase), 1u);
}

TEST(MemoryMapTest, RegionsDoNotOverlapAndFindNamesTheirEdges) {
  MemoryMap map;
  ASSERT_EQ(map.regions().size(), std::size(kBoardMemory));
  for (std::size_t a = 0; a < map.regions().size(); ++a) {
    const Region& r = map.regions()[a];
    for (std::size_t b = a + 1; b < map.regions().size(); ++b) {
      const Region& o = map.regions()[b];
      EXPECT_TRUE(r.end() <= o.base() || o.end() <= r.base()) << r.name() << " overlaps " << o.name();
    }
    EXPECT_EQ(map.find(r.base()), &r) << r.name();
    EXPECT_EQ(map.find(r.end() - 1), &r) << r.name();
    if (r.base() > 0) {
      EXPECT_EQ(map.find(r.base() - 1), nullptr) << "below " << r.name();
    }
    EXPECT_EQ(map.find(r.end()), nullptr) << "above " << r.name();
  }
  EXPECT_STREQ(map.find(kRamBase + 0x100)->name(), "RAM");
  EXPECT_STREQ(map.find(kCodeBase + 0x100)->name(), "code");
  EXPECT_STREQ(map.find(kDevicePage + 0x10)->name(), "watchdog");
  EXPECT_EQ(map.find(0x100000000ull), nullptr);
}

TEST(MemoryMapTest, HostBytesOnlyWhereOneHostRegionHoldsTheWholeRange) {
  MemoryMap map;
  const Region& ram = map.region(RegionId::Ram);
  const Region& code = map.region(RegionId::Code);
  EXPECT_EQ(map.host(kRamBase, kRamSize), ram.bytes.data());
  EXPECT_EQ(map.host(kCodeBase + 8, 4), code.bytes.data() + 8);
  EXPECT_EQ(map.host(kRamBase + kRamSize - 2, 4), nullptr) << "runs off the end of RAM";
  EXPECT_EQ(map.host(kCodeBase - 2, 4), nullptr) << "starts before the code region";
  EXPECT_EQ(map.host(kDevicePage, 4), nullptr) << "a device has no host bytes";
  EXPECT_EQ(map.host(0x20000000, 1), nullptr);
  EXPECT_TRUE(map.loadable(kRamBase, kRamSize));
  EXPECT_TRUE(map.loadable(0x20000000, 0)) << "an empty segment fits anywhere";
  EXPECT_FALSE(map.loadable(kRamBase, kRamSize + 1));
  EXPECT_FALSE(map.loadable(kDevicePage, 4)) << "nothing is loaded into a device";
  EXPECT_EQ(map.describe(), "RAM 0x00000000-0x00003FFF, code 0x00A00000-0x00AFFFFF");
}

TEST(MemoryMapTest, ReadsSpanRegionsAndAskTheDevice) {
  MemoryMap map;
  std::vector<std::uint32_t> asked;
  map.attach(RegionId::Watchdog, {[&](std::uint32_t offset, unsigned size) {
                                    asked.push_back(offset);
                                    EXPECT_EQ(size, 1u);
                                    return 0xA0u + offset;
                                  },
                                  [](int, std::uint32_t, unsigned, std::uint32_t) {}});
  Result<std::vector<std::uint8_t>> dev = map.read(kDevicePage + 0x10, 2);
  ASSERT_TRUE(dev.ok()) << dev.error();
  EXPECT_EQ(*dev, (std::vector<std::uint8_t>{0xB0, 0xB1}));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0x10, 0x11}));

  map.region(RegionId::Ram).bytes[kRamSize - 1] = 0x5A;
  Result<std::vector<std::uint8_t>> edge = map.read(kRamBase + kRamSize - 1, 1);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ((*edge)[0], 0x5A);

  struct Refusal { std::uint32_t address; std::size_t length; const char* says; };
  for (const Refusal& c : {Refusal{kRamBase + kRamSize - 2, 4, "no memory at 0x00004000 (reading 4 bytes at 0x00003FFE)"},
                           Refusal{kCodeBase - 1, 2, "no memory at 0x009FFFFF"},
                           Refusal{0xFFFFFFFE, 4, "wraps past 0xFFFFFFFF"}}) {
    Result<std::vector<std::uint8_t>> r = map.read(c.address, c.length);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

TEST(MemoryMapTest, DebuggerWritesHappenWholeOrNotAtAll) {
  MemoryMap map;
  int device_stores = 0;
  map.attach(RegionId::Watchdog, {[](std::uint32_t, unsigned) { return 0u; },
                                  [&](int, std::uint32_t, unsigned, std::uint32_t) { ++device_stores; }});
  const std::vector<std::uint8_t> four{1, 2, 3, 4};
  ASSERT_TRUE(map.write(kCodeBase, four).ok()) << "the debugger may write code";
  EXPECT_EQ(load_le32(map.host(kCodeBase, 4)), 0x04030201u);

  struct Refusal { std::uint32_t address; const char* says; };
  for (const Refusal& c : {Refusal{kRamBase + kRamSize - 2, "no memory at 0x00004000 (writing 4 bytes at 0x00003FFE)"},
                           Refusal{kDevicePage + 0x10, "the watchdog device takes stores only from a core"},
                           Refusal{0xFFFFFFFE, "wraps past 0xFFFFFFFF"}}) {
    Status s = map.write(c.address, four);
    ASSERT_FALSE(s.ok()) << c.address;
    EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
  }
  EXPECT_EQ(map.region(RegionId::Ram).bytes[kRamSize - 2], 0) << "the refused write left RAM as it was";
  EXPECT_EQ(device_stores, 0) << "the debugger never stores to the device";
}

TEST(MemoryMapTest, TheImagesLinkerSymbolsAgreeWithTheMap) {
  std::unique_ptr<Board> loaded = test::open_board();
  ASSERT_TRUE(loaded);
  Board& board = *loaded;
  auto sym = [&](const char* name) {
    Result<std::uint32_t> a = board.address_of(name);
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? *a : 0xDEADBEEFu;
  };
  const Region& ram = board.memory().region(RegionId::Ram);
  const Region& code = board.memory().region(RegionId::Code);
  EXPECT_EQ(sym("__SRAM_start"), ram.base());
  EXPECT_EQ(sym("__SRAM_size"), ram.size());
  EXPECT_EQ(sym("__stack_end_mp"), ram.end()) << "the second-core stack ends with the RAM";
  EXPECT_TRUE(ram.holds(sym("__stack_start"), sym("__stack_end") - sym("__stack_start")));
  EXPECT_EQ(sym("__isr_base"), code.base()) << "the vector table starts the code region";
  EXPECT_TRUE(code.holds(sym("__data_laddr"), sym("__data_size"))) << "the load image is in the code region";
  ASSERT_NE(board.image(), nullptr);
  for (const Segment& s : board.image()->segments) {
    EXPECT_TRUE(board.memory().loadable(s.vaddr, s.memsz)) << std::hex << s.vaddr;
  }
}

}  // namespace
}  // namespace sim
