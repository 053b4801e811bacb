// Probes: routines called at a code address while the cores run on. Each is
// a code hook bounded to the probed instruction on every core, so the rest
// of the code runs as fast as without it.
#include "board/board_internal.h"

namespace sim {

using namespace detail;

Result<Board::ProbeId> Board::add_probe(std::uint32_t address, Probe probe) {
  if (!probe) return Error{"probe at " + hex(address) + ": no routine given"};
  const std::uint32_t at = address & ~1u;  // a Thumb routine's address names its first halfword
  if (!map_.host(at, 2)) {
    return Error{"probe at " + hex(address) + ": no code can run there"};
  }
  auto record = std::make_unique<ProbeRecord>();
  record->address = at;
  record->probe = std::move(probe);
  ProbeRecord* r = record.get();
  for (int i = 0; i < kCoreCount; ++i) {
    r->hooks[i] = cores_[i]->core->add_code_hook(at, at, [this, i, r](std::uint32_t pc) {
      // The block hook counted the whole block at its start; the probe
      // sees the count up to its own instruction.
      CoreState& s = *cores_[i];
      if (undoing(i)) return;  // after a watched access: undone, run again later
      const std::uint64_t whole = s.icount;
      count_to(i, pc);
      if (!repeating(i)) r->probe(*this, i);  // run again after going back: seen the first time
      s.icount = whole;
    });
    // A hook added after its code was translated would never fire.
    cores_[i]->core->drop_cache(at, at + 4);
  }
  if (Status failed = engine_failure("probe at " + hex(address)); !failed) {
    for (int i = 0; i < kCoreCount; ++i) cores_[i]->core->remove_hook(r->hooks[i]);  // 0: none was added
    (void)engine_failure("");
    return Error{failed.error()};
  }
  const ProbeId id = next_probe_++;
  probes_.emplace(id, std::move(record));
  return id;
}

Status Board::remove_probe(ProbeId id) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return Error{"no probe " + std::to_string(id)};
  for (int i = 0; i < kCoreCount; ++i) {
    cores_[i]->core->remove_hook(it->second->hooks[i]);
    cores_[i]->core->drop_cache(it->second->address, it->second->address + 4);
  }
  probes_.erase(it);
  return engine_failure("remove probe");
}

}  // namespace sim

namespace sim {

Status Board::set_tick(int core, std::uint64_t every, Tick tick) {
  if (Status ok = check_core(core); !ok) return ok;
  if (every && !tick) return Error{"tick every " + std::to_string(every) + ": no routine given"};
  TickState& t = ticks_[core];
  t.every = every;
  t.tick = every ? std::move(tick) : Tick{};
  t.next = every ? (cores_[core]->icount / every + 1) * every : kUnlimited;
  return {};
}

void Board::fire_tick(int core) {
  TickState& t = ticks_[core];
  const std::uint64_t now = cores_[core]->icount;
  t.next = (now / t.every + 1) * t.every;
  if (repeating(core)) return;  // run again after going back: called the first time
  // The routine may take the tick away or set another.
  Tick tick = t.tick;
  tick(*this, core);
}

}  // namespace sim
