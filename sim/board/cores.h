// How many cores the board has, and the totals its logs keep per core.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace sim {

inline constexpr int kCoreCount = 2;

// Running totals of a log, kept whole while the log keeps only its last
// entries: per core, and per watchdog register (its address) or per
// exception kind (ExceptionKind as a number).
struct LogTotals {
  std::uint64_t all = 0;
  std::array<std::uint64_t, kCoreCount> per_core{};
  std::map<std::uint32_t, std::uint64_t> per_key;
};

}  // namespace sim
