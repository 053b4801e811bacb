// The engine wrapper's one way of failing: a call the engine refuses does
// nothing more and keeps its failure, the first one, until it is taken; a
// run does not start on top of one. And the board turns them into its
// errors: no exception crosses the wrapper.
#include <gtest/gtest.h>

#include <memory>

#include "board/board.h"
#include "engine/engine.h"

namespace sim {
namespace {

using engine::Core;
using engine::Exit;

constexpr Core::Cp15 kNoSuchRegister{15, 7, 15, 7};  // no CP15 register of the Cortex-R5 model

std::unique_ptr<Core> make_core() {
  Result<std::unique_ptr<Core>> created = Core::create();
  EXPECT_TRUE(created.ok()) << created.error();
  return created.ok() ? std::move(created).value() : nullptr;
}

TEST(EngineErrorsTest, ARefusedCallKeepsItsFailureUntilTaken) {
  std::unique_ptr<Core> core = make_core();
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->take_failure().ok()) << "a new core has failed at nothing";
  EXPECT_EQ(core->cp15(kNoSuchRegister), 0u) << "a refused read gives 0";
  core->set_cp15(kNoSuchRegister, 1);  // a second failure: the first is the one kept
  Status failed = core->take_failure();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("read CP15 c15, 7, c15, 7"), std::string::npos) << failed.error();
  EXPECT_TRUE(core->take_failure().ok()) << "taken: none is left";
}

TEST(EngineErrorsTest, ARunDoesNotStartOnAKeptFailure) {
  std::unique_ptr<Core> core = make_core();
  ASSERT_TRUE(core);
  std::vector<std::uint8_t> ram(0x1000, 0);  // andeq r0, r0, r0 throughout
  core->map_host(0, ram.size(), ram.data(), true);
  core->set_reg(engine::Reg::PC, 0x100);
  ASSERT_TRUE(core->take_failure().ok());
  (void)core->cp15(kNoSuchRegister);
  EXPECT_EQ(core->run(), Exit::OtherError);
  EXPECT_NE(core->error_text().find("read CP15"), std::string::npos) << core->error_text();
  EXPECT_EQ(core->pc(), 0x100u) << "nothing ran";
  EXPECT_TRUE(core->take_failure().ok()) << "the run reported it";
}

TEST(EngineErrorsTest, TheBoardReportsAnEngineRefusalAsItsError) {
  Result<std::unique_ptr<Board>> created = Board::create();
  ASSERT_TRUE(created.ok()) << created.error();
  Board& board = **created;
  // A register number that no register has reaches the engine, which
  // refuses it; the board says so, and goes on working.
  Result<std::uint32_t> r = board.read_register(0, static_cast<Reg>(40));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no such register number 40"), std::string::npos) << r.error();
  Result<std::uint32_t> pc = board.read_register(0, Reg::PC);
  ASSERT_TRUE(pc.ok()) << pc.error();
  EXPECT_EQ(*pc, kCodeBase);
}

}  // namespace
}  // namespace sim
