// Breakpoints (the engines' exit addresses), watchpoints and the RAM trace.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

// ---------------------------------------------------------------- breakpoints

Status Board::add_breakpoint(std::uint32_t address) {
  try {
    breakpoints_[address]++;
    sync_all_exits();
  } catch (const engine::EngineError& e) {
    return Error{"breakpoint at " + hex(address) + ": " + e.message};
  }
  return {};
}

Status Board::remove_breakpoint(std::uint32_t address) {
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return Error{"no breakpoint at " + hex(address)};
  try {
    if (--it->second == 0) {
      breakpoints_.erase(it);
      sync_all_exits();
    }
  } catch (const engine::EngineError& e) {
    return Error{"breakpoint at " + hex(address) + ": " + e.message};
  }
  return {};
}

Status Board::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return Error{"watchpoint at " + hex(address) + ": length 0"};
  if (std::uint64_t{address} + length > 0x100000000ull) {
    return Error{"watchpoint at " + hex(address) + ": range wraps past the end of the address space"};
  }
  try {
    for (int i = 0; i < kCoreCount; ++i) {
      CoreState* s = cores_[i].get();
      const bool reads = kind != WatchKind::Write;
      const bool writes = kind != WatchKind::Read;
      s->watch_hooks.push_back(s->core->add_mem_hook(
          reads, writes, address, address + length - 1,
          [s, kind](Access a, std::uint32_t at, unsigned, std::uint32_t) {
            if (s->watch_hit) return;  // the first access is the one reported
            s->watch_hit = std::make_pair(at, kind == WatchKind::Access
                                                  ? WatchKind::Access
                                                  : (a == Access::Write ? WatchKind::Write : WatchKind::Read));
            // The block finishes; the block hook stops before the next one.
          }));
    }
  } catch (const engine::EngineError& e) {
    return Error{"watchpoint at " + hex(address) + ": " + e.message};
  }
  watches_.push_back({address, length, kind});
  return {};
}

Status Board::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  for (std::size_t n = 0; n < watches_.size(); ++n) {
    const Watch& w = watches_[n];
    if (w.address != address || w.length != length || w.kind != kind) continue;
    try {
      for (auto& sp : cores_) {
        sp->core->remove_hook(sp->watch_hooks[n]);
        sp->watch_hooks.erase(sp->watch_hooks.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } catch (const engine::EngineError& e) {
      return Error{"watchpoint at " + hex(address) + ": " + e.message};
    }
    watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  }
  return Error{"no watchpoint at " + hex(address) + " of " + std::to_string(length) + " bytes"};
}

Status Board::set_ram_trace(bool writes, bool reads) {
  try {
    for (int i = 0; i < kCoreCount; ++i) {
      CoreState& s = *cores_[i];
      for (Core::HookId h : s.trace_hooks) s.core->remove_hook(h);
      s.trace_hooks.clear();
      if (!writes && !reads) continue;
      s.trace_hooks.push_back(s.core->add_mem_hook(
          reads, writes, kRamBase, kRamBase + kRamSize - 1,
          [this, i](Access a, std::uint32_t at, unsigned size, std::uint32_t value) {
            ram_trace_.push_back({i, a == Access::Write, at, size, value, ++sequence_});
          }));
      s.core->drop_all_cache();
    }
  } catch (const engine::EngineError& e) {
    return Error{"RAM trace: " + e.message};
  }
  trace_writes_ = writes;
  trace_reads_ = reads;
  return {};
}


}  // namespace sim
