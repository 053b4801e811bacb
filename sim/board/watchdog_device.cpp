// The watchdog device: two registers that log every store made to them.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

void Board::on_device_store(int i, std::uint32_t offset, unsigned size, std::uint32_t value) {
  CoreState& s = *cores_[i];
  if (s.watch_before) return;  // after a watched access: undone, and done again later
  DeviceStore d;
  d.address = kDevicePage + offset;
  d.value = value;
  d.width = size;
  d.core = i;
  // The engine reports device accesses with the block's address,
  // not the instruction's: find the storing instruction in the
  // block (after the last one found) and count up to it, itself
  // included. Where it cannot be found, count to the block's end.
  d.instructions = s.icount;
  if (auto at = find_access(i, d.address, s.device_scan_from)) {
    d.instructions = s.blk_before + instructions_between(s.blk_start, *at, false) + 1;
    s.device_scan_from = *at + 4;
  }
  d.sequence = ++sequence_;
  d.known_register = d.address == kWatchdogReg0 || d.address == kWatchdogReg1;
  device_log_.push_back(d);
  ++device_totals_.all;
  ++device_totals_.per_core[static_cast<std::size_t>(i)];
  ++device_totals_.per_key[d.address];
  // The block finishes; the block hook stops before the next one.
  if (stop_at_device_) s.device_stop = true;
}

}  // namespace sim
