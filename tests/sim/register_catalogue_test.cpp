// The register catalogue: one entry per register, numbered as a debugger
// numbers them, each reaching the board register it names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "board/board.h"
#include "board/register_catalogue.h"

namespace sim {
namespace {

TEST(RegisterCatalogueTest, NumbersNamesAndGroupsAsTheDebuggerSeesThem) {
  const auto& catalogue = register_catalogue();
  ASSERT_EQ(catalogue.size(), 104u);
  std::set<std::string> names;
  for (const CatalogueEntry& e : catalogue) EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
  for (int n = 0; n < kCoreRegisterCount; ++n) {
    EXPECT_EQ(catalogue[n].group, RegisterGroup::Core) << n;
    EXPECT_EQ(catalogue[n].kind, CatalogueEntry::Kind::Core) << n;
    EXPECT_EQ(catalogue[n].reg, n == 16 ? Reg::CPSR : static_cast<Reg>(n)) << n;
  }
  struct Pin { int number; const char* name; RegisterGroup group; };
  for (const Pin& p : {Pin{13, "sp", RegisterGroup::Core}, Pin{15, "pc", RegisterGroup::Core},
                       Pin{16, "cpsr", RegisterGroup::Core}, Pin{17, "spsr", RegisterGroup::System},
                       Pin{18, "MIDR", RegisterGroup::System}, Pin{30, "DRBAR0", RegisterGroup::System},
                       Pin{77, "DRACR15", RegisterGroup::System}, Pin{81, "TPIDRPRW", RegisterGroup::System},
                       Pin{82, "sp_usr", RegisterGroup::Banked}, Pin{84, "r8_fiq", RegisterGroup::Banked},
                       Pin{103, "spsr_und", RegisterGroup::Banked}}) {
    ASSERT_LT(static_cast<std::size_t>(p.number), catalogue.size());
    EXPECT_EQ(catalogue[p.number].name, p.name) << p.number;
    EXPECT_EQ(catalogue[p.number].group, p.group) << p.name;
  }
  EXPECT_EQ(std::string(to_string(RegisterGroup::System)), "system");
  EXPECT_EQ(std::string(to_string(RegisterGroup::Banked)), "banked");
}

TEST(RegisterCatalogueTest, EachSystemRegisterHasItsOwnEncodingAndName) {
  std::set<std::tuple<unsigned, unsigned, unsigned, unsigned>> seen;
  auto add = [&](const SystemRegister& r) {
    EXPECT_TRUE(seen.insert({r.cp15.crn, r.cp15.opc1, r.cp15.crm, r.cp15.opc2}).second) << r.name;
  };
  for (const SystemRegister& r : kSystemRegisters) add(r);
  for (const SystemRegister& r : kMpuRegionRegisters) add(r);
  EXPECT_STREQ(to_string(SysReg::DFAR), "DFAR");
  EXPECT_EQ(system_register(SysReg::MIDR).access, RegisterAccess::ReadOnly);
  EXPECT_EQ(system_register(SysReg::ACTLR).access, RegisterAccess::Constant);
  EXPECT_STREQ(to_string(MpuReg::Size), "DRSR");
}

TEST(RegisterCatalogueTest, EveryEntryReachesItsBoardRegister) {
  auto created = Board::create();
  ASSERT_TRUE(created.ok()) << created.error();
  Board& board = **created;
  // Reset leaves core 0 in Supervisor mode, which has an SPSR.
  for (const CatalogueEntry& e : register_catalogue()) {
    Result<std::uint32_t> r = Error{"not read"};
    switch (e.kind) {
      case CatalogueEntry::Kind::Core: r = board.read_register(0, e.reg); break;
      case CatalogueEntry::Kind::Banked: r = board.read_banked(0, e.mode, e.banked); break;
      case CatalogueEntry::Kind::System: r = board.read_system(0, e.sys); break;
      case CatalogueEntry::Kind::Mpu: r = board.read_mpu_region(0, e.region, e.mpu); break;
    }
    EXPECT_TRUE(r.ok()) << e.name << ": " << (r.ok() ? "" : r.error());
  }
  EXPECT_TRUE(has_spsr(0x1D3));
  EXPECT_FALSE(has_spsr(0x1D0)) << "User";
  EXPECT_FALSE(has_spsr(0x1DF)) << "System";
}

}  // namespace
}  // namespace sim
