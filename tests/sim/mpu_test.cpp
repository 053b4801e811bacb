// The MPU's check by itself, on a bare core model: which region decides,
// what each access permission allows in each mode, execute-never, the
// background region, and that RGNR stays as the program left it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "board/mpu.h"
#include "engine/engine.h"

namespace sim {
namespace {

constexpr std::uint32_t kSctlrM = 1u << 0;
constexpr std::uint32_t kSctlrV = 1u << 13;
constexpr std::uint32_t kSctlrBr = 1u << 17;
constexpr std::uint32_t kSvc = 0x1D3;
constexpr std::uint32_t kUser = 0x1D0;
constexpr engine::Core::Cp15 kRgnr{6, 0, 2, 0};

// DRSR for a region of 2^bits bytes, enabled, with these subregions off.
constexpr std::uint32_t size_of(unsigned bits, std::uint32_t disabled = 0) {
  return (disabled << 8) | ((bits - 1) << 1) | 1;
}
constexpr std::uint32_t ap(unsigned value, bool xn = false) { return (value << 8) | (xn ? 1u << 12 : 0); }

class MpuTest : public ::testing::Test {
 protected:
  void region(int n, std::uint32_t base, std::uint32_t size, std::uint32_t access) {
    ASSERT_TRUE(mpu.write(n, MpuReg::Base, base).ok());
    ASSERT_TRUE(mpu.write(n, MpuReg::Size, size).ok());
    ASSERT_TRUE(mpu.write(n, MpuReg::Access, access).ok());
  }
  void on(std::uint32_t cpsr, std::uint32_t extra = 0) {
    core.set_sctlr(0x00C50078 | kSctlrM | extra);
    core.set_reg(engine::Reg::CPSR, cpsr);
  }
  std::unique_ptr<engine::Core> made = std::move(engine::Core::create()).value();
  engine::Core& core = *made;
  Mpu mpu{core};
};

TEST_F(MpuTest, OffAllowsEverything) {
  mpu.reset();
  core.set_sctlr(0x00C50078);
  EXPECT_FALSE(mpu.enabled());
  EXPECT_EQ(mpu.refusal(0x12345678, MpuUse::Write), std::nullopt);
}

TEST_F(MpuTest, AccessPermissionsByModeAndUse) {
  // AP: 0 none; 1 privileged read/write; 2 privileged read/write, User
  // read; 3 all read/write; 5 privileged read; 6 all read.
  struct Case { unsigned ap; bool priv_read, priv_write, user_read, user_write; };
  const Case cases[] = {{0, false, false, false, false}, {1, true, true, false, false},
                        {2, true, true, true, false},    {3, true, true, true, true},
                        {5, true, false, false, false},  {6, true, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("AP " + std::to_string(c.ap));
    mpu.reset();
    region(0, 0x0, size_of(14), ap(c.ap));
    struct Use { std::uint32_t cpsr; MpuUse use; bool allowed; };
    for (const Use& u : {Use{kSvc, MpuUse::Read, c.priv_read}, Use{kSvc, MpuUse::Write, c.priv_write},
                         Use{kSvc, MpuUse::Execute, c.priv_read}, Use{kUser, MpuUse::Read, c.user_read},
                         Use{kUser, MpuUse::Write, c.user_write}, Use{kUser, MpuUse::Execute, c.user_read}}) {
      on(u.cpsr);
      EXPECT_EQ(mpu.refusal(0x100, u.use), u.allowed ? std::nullopt : std::optional<std::uint32_t>(kFsPermission))
          << (u.cpsr == kUser ? "User " : "privileged ") << static_cast<int>(u.use);
    }
  }
}

TEST_F(MpuTest, TheHighestRegionThatHoldsTheAddressDecides) {
  mpu.reset();
  region(0, 0x0, size_of(14), ap(3));               // RAM, 16 KiB, all access
  region(1, 0x1000, size_of(10), ap(0));            // 1 KiB inside it, no access
  region(2, 0x2000, size_of(11, 0x02), ap(5));      // 2 KiB, read-only, its second 256 bytes off
  region(3, 0x3100, size_of(10), ap(0));            // base not aligned to 1 KiB: no region
  region(4, 0x3800, (0u << 1) | 1, ap(0));          // a size field of 0 makes no region
  on(kSvc);
  EXPECT_EQ(mpu.refusal(0x0FFC, MpuUse::Write), std::nullopt) << "below region 1";
  EXPECT_EQ(mpu.refusal(0x1000, MpuUse::Read), kFsPermission) << "region 1 over region 0";
  EXPECT_EQ(mpu.refusal(0x13FF, MpuUse::Read), kFsPermission) << "region 1's last byte";
  EXPECT_EQ(mpu.refusal(0x1400, MpuUse::Write), std::nullopt) << "past region 1";
  EXPECT_EQ(mpu.refusal(0x2000, MpuUse::Write), kFsPermission) << "region 2 is read-only";
  EXPECT_EQ(mpu.refusal(0x2100, MpuUse::Write), std::nullopt) << "a disabled subregion leaves it to region 0";
  EXPECT_EQ(mpu.refusal(0x2200, MpuUse::Write), kFsPermission) << "the next subregion is region 2's again";
  EXPECT_EQ(mpu.refusal(0x3100, MpuUse::Write), std::nullopt) << "a misaligned base makes no region";
  EXPECT_EQ(mpu.refusal(0x3800, MpuUse::Write), std::nullopt) << "a size field of 0 makes no region";
  EXPECT_EQ(mpu.refusal(0x4000, MpuUse::Read), kFsBackground) << "no region, no background";
}

TEST_F(MpuTest, ExecuteNeverAndTheBackgroundRegion) {
  mpu.reset();
  region(0, 0x0, size_of(14), ap(3, /*xn=*/true));
  on(kSvc);
  EXPECT_EQ(mpu.refusal(0x100, MpuUse::Read), std::nullopt);
  EXPECT_EQ(mpu.refusal(0x100, MpuUse::Execute), kFsPermission) << "execute-never";
  EXPECT_EQ(mpu.refusal(0x00A00000, MpuUse::Execute), kFsBackground) << "no region and BR clear";
  on(kSvc, kSctlrBr);
  EXPECT_EQ(mpu.refusal(0x00A00000, MpuUse::Execute), std::nullopt) << "the default map executes the lower half";
  EXPECT_EQ(mpu.refusal(0xB060C010, MpuUse::Write), std::nullopt) << "privileged data anywhere";
  EXPECT_EQ(mpu.refusal(0x80000000, MpuUse::Execute), kFsPermission) << "the upper half does not execute";
  EXPECT_EQ(mpu.refusal(0xFFFF0000, MpuUse::Execute), kFsPermission) << "high vectors off";
  on(kSvc, kSctlrBr | kSctlrV);
  EXPECT_EQ(mpu.refusal(0xFFFF0000, MpuUse::Execute), std::nullopt) << "the top 256 MiB with high vectors";
  on(kUser, kSctlrBr);
  EXPECT_EQ(mpu.refusal(0x00A00000, MpuUse::Read), kFsBackground) << "the background region is privileged only";
}

TEST_F(MpuTest, RegionRegistersKeepTheProgramsRgnr) {
  mpu.reset();
  core.set_cp15(kRgnr, 5);
  ASSERT_TRUE(mpu.write(2, MpuReg::Base, 0x1000).ok());
  EXPECT_EQ(*mpu.read(2, MpuReg::Base), 0x1000u);
  EXPECT_EQ(*mpu.read(5, MpuReg::Base), 0u);
  on(kSvc);
  (void)mpu.refusal(0x1000, MpuUse::Read);
  EXPECT_EQ(core.cp15(kRgnr), 5u) << "reads, writes and checks put RGNR back";
  for (int bad : {-1, kMpuRegions}) {
    Result<std::uint32_t> r = mpu.read(bad, MpuReg::Size);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "DRSR" + std::to_string(bad) + ": the MPU has regions 0 to 15");
    EXPECT_FALSE(mpu.write(bad, MpuReg::Access, 0).ok());
  }
  mpu.reset();
  EXPECT_EQ(*mpu.read(2, MpuReg::Base), 0u) << "reset clears every region";
  EXPECT_EQ(core.cp15(kRgnr), 0u);
}

}  // namespace
}  // namespace sim
