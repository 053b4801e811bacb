// The watchdog device by itself: what a store leaves in its log and totals,
// the log's bound, reset, and the text `monitor watchdog` shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/watchdog_device.h"

namespace sim {
namespace {

TEST(WatchdogDeviceTest, AStoreIsLoggedWithItsRegisterCoreAndCount) {
  WatchdogDevice dev;
  EXPECT_EQ(dev.read(kWatchdogReg0Offset, 4), 0u) << "the registers read as 0";
  dev.store(0, kWatchdogReg0Offset, 4, 0, 17, 1);
  dev.store(1, 0x14, 2, 0xBEEF, 40, 2);
  ASSERT_EQ(dev.log().size(), 2u);
  const DeviceStore& first = dev.log()[0];
  EXPECT_EQ(first.address, kWatchdogReg0);
  EXPECT_EQ(first.width, 4u);
  EXPECT_EQ(first.core, 0);
  EXPECT_EQ(first.instructions, 17u);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_TRUE(first.known_register);
  const DeviceStore& other = dev.log()[1];
  EXPECT_EQ(other.address, kDevicePage + 0x14);
  EXPECT_EQ(other.value, 0xBEEFu);
  EXPECT_FALSE(other.known_register) << "0x14 is between the two registers";
  EXPECT_EQ(dev.totals().all, 2u);
  EXPECT_EQ(dev.totals().per_core[0], 1u);
  EXPECT_EQ(dev.totals().per_core[1], 1u);
  EXPECT_EQ(dev.totals().per_key.at(kWatchdogReg0), 1u);
  EXPECT_EQ(dev.totals().per_key.at(kDevicePage + 0x14), 1u);
}

TEST(WatchdogDeviceTest, TheLogKeepsTheLastStoresAndTheTotalsCountAllUntilReset) {
  WatchdogDevice dev(3);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    dev.store(0, n % 2 ? kWatchdogReg0Offset : kWatchdogReg1Offset, 4, static_cast<std::uint32_t>(n), n * 10, n);
  }
  ASSERT_EQ(dev.log().size(), 3u);
  EXPECT_EQ(dev.log()[0].value, 3u) << "oldest kept first";
  EXPECT_EQ(dev.log().back().value, 5u);
  EXPECT_EQ(dev.totals().all, 5u);
  EXPECT_EQ(dev.totals().per_key.at(kWatchdogReg0), 3u);
  EXPECT_EQ(dev.totals().per_key.at(kWatchdogReg1), 2u);
  dev.reset();
  EXPECT_TRUE(dev.log().empty());
  EXPECT_EQ(dev.totals().all, 0u);
  EXPECT_EQ(dev.totals().per_core[0], 0u);
  EXPECT_TRUE(dev.totals().per_key.empty());
  EXPECT_EQ(dev.log().capacity(), 3u) << "a reset keeps the bound";
}

TEST(WatchdogDeviceTest, TheReportNumbersTheLastStoresFromTheFirstSinceReset) {
  WatchdogDevice dev(20);
  EXPECT_EQ(dev.report(), "watchdog: no stores since reset\n");
  for (std::uint64_t n = 1; n <= 14; ++n) dev.store(0, kWatchdogReg0Offset, 4, 0, n, n);
  dev.store(1, 0x20, 1, 7, 99, 15);
  const std::string text = dev.report();
  EXPECT_EQ(text.rfind("watchdog: 15 stores since reset, core 0: 14, core 1: 1\n", 0), 0u) << text;
  EXPECT_NE(text.find("  0xb060c010: 14 stores\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  0xb060c020: 1 stores [not a watchdog register]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  the last 12:\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("  #3 "), std::string::npos) << "only the last 12 are listed";
  EXPECT_NE(text.find("  #4 core 0: 0xb060c010 <- 0x00000000 (4 bytes) after 4 instructions\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  #15 core 1: 0xb060c020 <- 0x00000007 (1 bytes) after 99 instructions [not a watchdog register]\n"),
            std::string::npos)
      << text;

  WatchdogDevice small(2);
  for (std::uint64_t n = 1; n <= 5; ++n) small.store(0, kWatchdogReg1Offset, 4, 0, n, n);
  const std::string kept = small.report();
  EXPECT_NE(kept.find("  the last 2:\n  #4 core 0"), std::string::npos) << "numbered past the dropped ones: " << kept;
}

}  // namespace
}  // namespace sim
