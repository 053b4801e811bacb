// Memory for the debugger's own code and data (LLDB's _M and _m): the
// allocator over a region, and the packets through the session.
#include <gtest/gtest.h>

#include <string>

#include "command.h"
#include "debugger_memory.h"
#include "fake_target.h"
#include "hex.h"
#include "session.h"

namespace gdb {
namespace {

constexpr std::uint32_t kBase = 0x70000000;

std::string text_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(ScratchAllocatorTest, FirstFitAlignedBlocksReusedOnceFreed) {
  ScratchAllocator memory(kBase, 0x100);
  Result<std::uint32_t> a = memory.allocate(1, "rx");
  Result<std::uint32_t> b = memory.allocate(0x20, "rw");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, kBase);
  EXPECT_EQ(*b, kBase + ScratchAllocator::kAlignment) << "a byte takes a whole aligned block";
  EXPECT_EQ(memory.free_bytes(), 0x100u - 0x30u);

  ASSERT_TRUE(memory.deallocate(*a).ok());
  Result<std::uint32_t> c = memory.allocate(0x10, "r");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, kBase) << "the freed block is the first that fits";

  // Full: what is left is smaller than asked; the message says how much there is.
  Result<std::uint32_t> full = memory.allocate(0x100, "rw");
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().find("no room for 256 bytes"), std::string::npos) << full.error();
  EXPECT_NE(full.error().find("208 of 256 free"), std::string::npos) << full.error();
  Result<std::uint32_t> rest = memory.allocate(0xD0, "rw");
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(*rest, kBase + 0x30);
  EXPECT_EQ(memory.free_bytes(), 0u);

  memory.release_all();
  EXPECT_EQ(memory.free_bytes(), 0x100u);
}

TEST(ScratchAllocatorTest, RefusalsSayWhatWasWrong) {
  ScratchAllocator memory(kBase, 0x1000);
  struct Case {
    std::uint32_t size;
    const char* permissions;
    const char* says;
  };
  for (const Case& c : {Case{0, "rw", "0 bytes"}, Case{0x1001, "rw", "the debugger's region has 4096"},
                        Case{0xFFFFFFFF, "rwx", "no room"}, Case{16, "rwz", "permissions 'rwz'"}}) {
    Result<std::uint32_t> r = memory.allocate(c.size, c.permissions);
    ASSERT_FALSE(r.ok()) << c.size << " " << c.permissions;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
  Status none = memory.deallocate(kBase);
  ASSERT_FALSE(none.ok()) << "nothing allocated there";
  EXPECT_EQ(none.error(), "nothing was allocated at 0x70000000");
  Result<std::uint32_t> address = memory.allocate(32, "rw");
  ASSERT_TRUE(address.ok());
  EXPECT_FALSE(memory.deallocate(*address + 16).ok()) << "inside a block is not its start";
  EXPECT_FALSE(memory.deallocate(kBase - 16).ok()) << "below the region";
  EXPECT_TRUE(memory.deallocate(*address).ok());
  EXPECT_FALSE(memory.deallocate(*address).ok()) << "freed twice";
}

TEST(DebuggerMemoryParseTest, AllocateAndDeallocatePackets) {
  Command allocate = parse_command("_M1000,rx");
  ASSERT_TRUE(std::holds_alternative<cmd::Allocate>(allocate));
  EXPECT_EQ(std::get<cmd::Allocate>(allocate).size, 0x1000u);
  EXPECT_EQ(std::get<cmd::Allocate>(allocate).permissions, "rx");
  Command deallocate = parse_command("_m70000000");
  ASSERT_TRUE(std::holds_alternative<cmd::Deallocate>(deallocate));
  EXPECT_EQ(std::get<cmd::Deallocate>(deallocate).address, 0x70000000u);
  for (const char* bad : {"_M1000", "_Mzz,rw", "_m", "_m1234567890"})
    EXPECT_TRUE(std::holds_alternative<cmd::Malformed>(parse_command(bad))) << bad;
  EXPECT_TRUE(std::holds_alternative<cmd::Unknown>(parse_command("_x")));
}

// The fake target with a debugger region, as the board offers one.
class TargetWithScratch : public testing::FakeTarget {
 public:
  DebuggerMemory* debugger_memory() override { return &scratch; }
  ScratchAllocator scratch{kBase, 0x2000};
};

TEST(DebuggerMemorySessionTest, AddressesAsHexRefusalsWithTheirReasonAndANewConnectionStartsEmpty) {
  TargetWithScratch target;
  Session session(target);
  session.begin_connection();
  EXPECT_EQ(session.handle("_M1000,rwx").reply, "70000000");
  EXPECT_EQ(session.handle("_M1000,rx").reply, "70001000");
  EXPECT_EQ(session.handle("_M10,rw").reply.substr(0, 3), "E.n") << "full: a refusal gdb can print";
  session.handle("QEnableErrorStrings");
  const std::string refused = session.handle("_m70000010").reply;
  ASSERT_EQ(refused.substr(0, 4), "E01;") << refused;
  EXPECT_EQ(text_of_hex(refused.substr(4)), "nothing was allocated at 0x70000010");
  EXPECT_EQ(session.handle("_m70000000").reply, "OK");
  EXPECT_EQ(session.handle("_M10,rw").reply, "70000000");

  session.end_connection();
  session.begin_connection();
  EXPECT_EQ(target.scratch.free_bytes(), 0x2000u) << "the last debugger's blocks are gone";
}

TEST(DebuggerMemorySessionTest, ATargetWithoutItAnswersNotSupported) {
  testing::FakeTarget target;
  Session session(target);
  session.begin_connection();
  EXPECT_EQ(session.handle("_M1000,rwx").reply, "");
  EXPECT_EQ(session.handle("_m70000000").reply, "");
}

}  // namespace
}  // namespace gdb
