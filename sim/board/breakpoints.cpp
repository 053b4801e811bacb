// Breakpoints (the engines' exit addresses) and the RAM trace.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

// ---------------------------------------------------------------- breakpoints

// The engines' exits follow at the next run or step, once for any number
// of changes: a debugger inserts and removes every breakpoint at each stop.

Status Board::add_breakpoint(std::uint32_t address) {
  if (breakpoints_[address]++ == 0) exits_changed();
  return {};
}

Status Board::remove_breakpoint(std::uint32_t address) {
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return Error{"no breakpoint at " + hex(address)};
  if (--it->second == 0) {
    breakpoints_.erase(it);
    exits_changed();
  }
  return {};
}

Status Board::set_ram_trace(bool writes, bool reads) {
  const Region& ram = map_.region(RegionId::Ram);
  for (int i = 0; i < kCoreCount; ++i) {
    CoreState& s = *cores_[i];
    for (Core::HookId h : s.trace_hooks) s.core->remove_hook(h);
    s.trace_hooks.clear();
    if (!writes && !reads) continue;
    s.trace_hooks.push_back(s.core->add_mem_hook(
        reads, writes, ram.base(), static_cast<std::uint32_t>(ram.end() - 1),
        [this, i](Access a, std::uint32_t at, unsigned size, std::uint32_t value) {
          if (undoing(i)) return;  // after a watched access: undone, done again later
          Deferred access;
          access.kind = Deferred::Kind::Ram;
          access.ram = {i, a == Access::Write, at, size, value, 0};
          log_event(i, access);
        }));
    s.core->drop_all_cache();
  }
  // What the cores' runs log changes here: going back does not cross it.
  history_changed();
  return engine_failure("RAM trace");
}


}  // namespace sim
