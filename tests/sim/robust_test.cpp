// What keeps the board bounded whatever the firmware does: lockups instead
// of endless exception loops, logs that keep their last entries and count
// the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"

namespace sim {
namespace {

using test::kImage;
using test::kSpare;
constexpr std::uint32_t kUdf = 0xE7F000F0;

struct LockupCase {
  const char* name;
  std::uint32_t vector_offset;              // the vector made to fault (0: none changed)
  std::uint32_t vector_word;                // what it holds
  std::vector<std::uint32_t> trigger;       // code in spare RAM that monHook calls
  bool high_vectors;                        // SCTLR.V = 1: vectors at 0xFFFF0000, no memory
  ExceptionKind fault;                      // the fault that repeats
  std::uint32_t at;                         // where (the vector itself)
  std::uint32_t data_address;               // aborts: the address
  const char* text;                         // in the description
};

void PrintTo(const LockupCase& c, std::ostream* os) { *os << c.name; }

class LockupTest : public ::testing::TestWithParam<LockupCase> {};

// A vector that faults before its first instruction completes would take
// the core round the same exception for ever: the run ends at once as a
// lockup naming the vector, the fault and the address, with the first
// exception logged and the core left at the faulting vector.
TEST_P(LockupTest, AFaultingVectorEndsTheRunAtOnce) {
  const LockupCase& c = GetParam();
  auto board = test::open_board();
  ASSERT_TRUE(board);
  test::run_to(*board, "main", 1'000'000);
  if (c.vector_offset) {
    ASSERT_TRUE(board->write_memory(kCodeBase + c.vector_offset, test::le_words({c.vector_word})).ok());
  }
  if (c.high_vectors) {
    const std::uint32_t sctlr = *board->read_register(0, Reg::SCTLR);
    ASSERT_TRUE(board->write_register(0, Reg::SCTLR, sctlr | (1u << 13)).ok());
  }
  ASSERT_TRUE(board->write_memory(kSpare, test::le_words(c.trigger)).ok());
  ASSERT_TRUE(board->write_u32(*board->address_of("monHook"), kSpare).ok());
  RunLimits limits;  // no instruction limit: only the lockup can end this run
  auto r = board->run(limits);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, StopKind::Lockup) << to_string(r->kind);
  ASSERT_TRUE(r->exception.has_value());
  EXPECT_EQ(*r->exception, c.fault);
  EXPECT_EQ(r->pc, c.at);
  EXPECT_EQ(r->vector, c.at);
  if (c.fault == ExceptionKind::DataAbort || c.fault == ExceptionKind::PrefetchAbort) {
    EXPECT_EQ(r->data_address, c.data_address);
  }
  EXPECT_EQ(board->exception_log().size(), 1u) << "only the exception that led to the vector";
  EXPECT_EQ(*board->read_register(0, Reg::PC), c.at) << "the core stays at the faulting vector";
  const std::string text = describe_lockup(*r);
  EXPECT_NE(text.find("core 0 locked up"), std::string::npos) << text;
  EXPECT_NE(text.find(c.text), std::string::npos) << text;
  // Going on finds the same lockup, not an exception loop.
  auto again = board->run(limits);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->kind, StopKind::Lockup);
  EXPECT_EQ(board->exception_log().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, LockupTest,
    ::testing::Values(
        // The undefined-instruction vector itself undefined.
        LockupCase{"undefined_vector", 0x04, kUdf, {0xE3A00001, kUdf}, false, ExceptionKind::Undefined,
                   kCodeBase + 0x04, 0, "undefined instruction at 0x00A00004, the undefined-instruction vector"},
        // A load from no memory reaches a data-abort vector that stores into
        // the code region, which the cores cannot write.
        LockupCase{"data_abort_vector", 0x10, 0xE50F0008 /* str r0, [pc, #-8] */,
                   {0xE3A01201 /* mov r1, #0x10000000 */, 0xE5910000 /* ldr r0, [r1] */}, false,
                   ExceptionKind::DataAbort, kCodeBase + 0x10, kCodeBase + 0x10,
                   "data abort at 0x00A00010 (address 0x00A00010), the data-abort vector"},
        // High vectors have no memory: the vector cannot even be fetched.
        LockupCase{"high_vectors", 0, 0, {0xE3A00001, kUdf}, true, ExceptionKind::PrefetchAbort,
                   0xFFFF0004, 0xFFFF0004, "prefetch abort at 0xFFFF0004 (address 0xFFFF0004)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockupTest, DebuggerMovingThePcIsNotALockup) {
  // Caught at the vector, the pc put back at the undefined instruction over
  // and over (as a person does from a debugger): each is a fresh exception.
  auto board = test::open_board();
  ASSERT_TRUE(board);
  test::run_to(*board, "main", 1'000'000);
  ASSERT_TRUE(board->write_memory(kSpare, test::le_words({kUdf})).ok());
  board->set_vector_catch(true);
  for (int n = 0; n < 3 * kLockupEntries; ++n) {
    ASSERT_TRUE(board->write_register(0, Reg::PC, kSpare).ok());
    auto r = board->run({});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::VectorCatch) << "round " << n << ": " << to_string(r->kind);
  }
}

// The logs keep BoardOptions::log_entries entries, the last ones, in order,
// and count every entry; a reset empties them.
TEST(BoundedLogTest, WatchdogLogKeepsTheLastEntriesAndCountsAll) {
  BoardOptions options;
  options.log_entries = 5;
  auto board = test::open_board(kImage, options);
  ASSERT_TRUE(board);
  RunLimits limits;
  limits.until = *board->address_of("sieve");
  for (int pass = 0; pass < 10; ++pass) ASSERT_TRUE(board->run(limits).ok());
  const auto& log = board->watchdog_log();
  const LogTotals& totals = board->watchdog_totals();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_GE(totals.all, 20u) << "a pair per pass and the start-up's";
  EXPECT_EQ(totals.per_core[0], totals.all);
  EXPECT_EQ(totals.per_key.at(kWatchdogReg0) + totals.per_key.at(kWatchdogReg1), totals.all);
  // The last five, oldest first, ending with the last store made.
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].sequence, log[i].sequence);
  const std::vector<DeviceStore> copy = log;
  EXPECT_EQ(copy.back().sequence, log.back().sequence);
  EXPECT_EQ(copy.back().address, kWatchdogReg1) << "each pass ends its pair with the second register";
  ASSERT_TRUE(board->reset().ok());
  EXPECT_TRUE(board->watchdog_log().empty());
  EXPECT_EQ(board->watchdog_totals().all, 0u);
  EXPECT_TRUE(board->watchdog_totals().per_key.empty());
}

TEST(BoundedLogTest, ExceptionLogKeepsTheLastEntriesAndCountsAll) {
  BoardOptions options;
  options.log_entries = 3;
  auto board = test::open_board(kImage, options);
  ASSERT_TRUE(board);
  test::run_to(*board, "main", 1'000'000);
  // An SVC and an undefined instruction, caught at their vectors, taken in turn.
  ASSERT_TRUE(board->write_memory(kSpare, test::le_words({0xEF000000 /* svc #0 */, kUdf})).ok());
  board->set_vector_catch(true);
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(board->write_register(0, Reg::PC, kSpare + 4 * static_cast<std::uint32_t>(n % 2)).ok());
    auto r = board->run({});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::VectorCatch);
  }
  const auto& log = board->exception_log();
  const LogTotals& totals = board->exception_totals();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(totals.all, 10u);
  EXPECT_EQ(totals.per_key.at(static_cast<std::uint32_t>(ExceptionKind::Svc)), 5u);
  EXPECT_EQ(totals.per_key.at(static_cast<std::uint32_t>(ExceptionKind::Undefined)), 5u);
  EXPECT_EQ(log[0].kind, ExceptionKind::Undefined);  // the 8th of 10: odd rounds are undefined
  EXPECT_EQ(log[1].kind, ExceptionKind::Svc);
  EXPECT_EQ(log[2].kind, ExceptionKind::Undefined);
  board->clear_logs();
  EXPECT_TRUE(board->exception_log().empty());
  EXPECT_EQ(board->exception_totals().all, 0u);
}

TEST(BoundedLogTest, ABoardWithNoRoomForItsLogsIsRefused) {
  BoardOptions options;
  options.log_entries = 0;
  auto created = Board::create(options);
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().find("at least one entry"), std::string::npos) << created.error();
}

}  // namespace
}  // namespace sim
