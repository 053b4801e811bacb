#include "board/watchdog_device.h"

#include <cstdio>

namespace sim {

void WatchdogDevice::store(int core, std::uint32_t offset, unsigned width, std::uint32_t value,
                           std::uint64_t instructions, std::uint64_t sequence) {
  DeviceStore d;
  d.address = kDevicePage + offset;
  d.value = value;
  d.width = width;
  d.core = core;
  d.instructions = instructions;
  d.sequence = sequence;
  d.known_register = is_register(offset);
  log_.push_back(d);
  ++totals_.all;
  ++totals_.per_core[static_cast<std::size_t>(core)];
  ++totals_.per_key[d.address];
}

void WatchdogDevice::reset() {
  log_.clear();
  totals_ = {};
}

std::string WatchdogDevice::report() const {
  if (totals_.all == 0) return "watchdog: no stores since reset\n";
  char line[160];
  std::string out = "watchdog: " + std::to_string(totals_.all) + " stores since reset";
  for (int core = 0; core < kCoreCount; ++core)
    out += ", core " + std::to_string(core) + ": " + std::to_string(totals_.per_core[static_cast<std::size_t>(core)]);
  out += "\n";
  for (const auto& [address, count] : totals_.per_key) {
    std::snprintf(line, sizeof line, "  0x%08x: %llu stores%s\n", address, static_cast<unsigned long long>(count),
                  is_register(address - kDevicePage) ? "" : " [not a watchdog register]");
    out += line;
  }
  // Numbered from the first store since reset, also when the log kept only
  // the last ones.
  const std::uint64_t first_number = totals_.all - log_.size() + 1;
  const std::size_t first = log_.size() > 12 ? log_.size() - 12 : 0;
  out += "  the last " + std::to_string(log_.size() - first) + ":\n";
  for (std::size_t i = first; i < log_.size(); ++i) {
    const DeviceStore& s = log_[i];
    std::snprintf(line, sizeof line, "  #%llu core %d: 0x%08x <- 0x%08x (%u bytes) after %llu instructions%s\n",
                  static_cast<unsigned long long>(first_number + i), s.core, s.address, s.value, s.width,
                  static_cast<unsigned long long>(s.instructions),
                  s.known_register ? "" : " [not a watchdog register]");
    out += line;
  }
  return out;
}

}  // namespace sim
