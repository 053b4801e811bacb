// Running the cores: turns, instruction budgets, steps, and the stops
// that end a run.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

std::uint64_t Board::thumb_instructions(const std::uint8_t* p, std::uint32_t size) {
  std::uint64_t n = 0;
  for (std::uint32_t off = 0; off + 1 < size; ++n) {
    const unsigned top = p[off + 1] >> 3;  // a 32-bit Thumb instruction starts 0b11101, 0b11110 or 0b11111
    off += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
  }
  return n;
}

std::uint64_t Board::instructions_between(std::uint32_t begin, std::uint32_t end, bool thumb) const {
  if (end <= begin) return 0;
  if (!thumb) return (end - begin) / 4;
  const std::uint8_t* p = host_pointer(begin, end - begin);
  return p ? thumb_instructions(p, end - begin) : (end - begin) / 2;
}

std::uint32_t Board::instruction_size(std::uint32_t address, bool thumb) const {
  if (!thumb) return 4;
  const std::uint8_t* p = host_pointer(address, 2);
  if (!p) return 2;  // no memory: the fetch faults, whatever the size
  const unsigned top = p[1] >> 3;
  return (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
}

std::uint64_t Board::block_instructions(int core, std::uint32_t address, std::uint32_t size, bool* is_thumb) {
  const bool keep = BlockSizes::covers(address, size);
  if (keep) {
    if (const std::uint32_t known = block_sizes_->find(address, size, is_thumb)) return known;
  }
  // The state the block was translated in is the core's state now: a block
  // never changes it before its last instruction.
  const bool thumb = (cores_[core]->core->reg(engine::Reg::CPSR) & kCpsrT) != 0;
  *is_thumb = thumb;
  const std::uint64_t n = std::max<std::uint64_t>(1, instructions_between(address, address + size, thumb));
  if (keep && n < 0x10000) block_sizes_->put(address, size, static_cast<std::uint32_t>(n), thumb);
  return n;
}

void Board::count_block(void*, std::uint64_t block, std::uint32_t size, void* core_state) {
  // The common case first, with as few loads and branches as it takes, all
  // in the core's first cache line and the block tables: a block of the
  // code region seen before, nothing asked, nothing watched (only a
  // watchpoint's hook notes a watched access, so the watch stop needs no
  // look here), within the budget and before the next tick.
  CoreState& s = *static_cast<CoreState*>(core_state);
  const auto address = static_cast<std::uint32_t>(block);
  if (address - kCodeBase < kCodeSize && s.plain_blocks && !s.stop_asked.load(std::memory_order_relaxed) &&
      !s.device_stop) {
    std::uint64_t n = 0;
    bool thumb = false;
    switch (BlockSizes::state(s.block_states, address)) {
      case BlockSizes::kArm:
        n = size / 4;
        break;
      case BlockSizes::kThumb: {
        const std::uint32_t known = s.thumb_counts[(address - kCodeBase) >> 1];
        if ((known >> 16) == size) n = known & 0xFFFF;
        thumb = true;
        break;
      }
      default:
        break;
    }
    // Past fast_end something has to be looked at: the slow way decides.
    if (n != 0 && s.icount + n <= s.fast_end) {
      s.enter_block(address, size, thumb, n);
      return;
    }
  }
  s.board->count_block_slowly(s, address, size);
}

void Board::count_block_slowly(CoreState& s, std::uint32_t address, std::uint32_t size) {
  const int i = s.index;
  // Every stop of a free run is decided here, before a block: the engine
  // then leaves before the block runs. Its pc is not reliable after such a
  // stop (with a code hook present, a probe's, it may still name an earlier
  // block), so the board puts the pc to this block itself (run_engine).
  auto stop_before = [&s, address] {
    s.hook_stopped = true;
    s.stopped_before = address;
    s.core->stop();
  };
  // Polled here rather than stopping the engine from the requesting thread.
  if (s.stop_asked.load(std::memory_order_relaxed) && !s.stepping) {
    s.requested_stop = true;
    stop_before();
    return;
  }
  if (s.event_pending()) {
    stop_before();
    return;
  }
  bool thumb = false;
  const std::uint64_t n = block_instructions(i, address, size, &thumb);
  if (watching_ && watch_block(i, address, thumb)) {  // a watched access by its first instruction
    stop_before();
    return;
  }
  if (s.icount >= s.slice_end || (s.exact && s.icount + n > s.slice_end)) {
    s.budget_stop = true;
    stop_before();
    return;
  }
  if (s.icount >= ticks_[i].next) fire_tick(i);
  s.fast_end = std::min(s.slice_end, ticks_[i].next);  // a tick routine may set another
  s.enter_block(address, size, thumb, n);
}

engine::Exit Board::run_engine(int i) {
  CoreState& s = *cores_[i];
  apply_exits(i);
  // What the block counter's common case may take for granted this run.
  s.plain_blocks = !watching_;
  s.fast_end = std::min(s.slice_end, ticks_[i].next);
  s.hook_stopped = false;
  const Exit exit = s.core->run();
  if (exit != Exit::Stopped) s.hook_stopped = false;
  if (s.hook_stopped) s.core->set_reg(engine::Reg::PC, s.stopped_before);
  return exit;
}

void Board::count_to(int i, std::uint32_t address) {
  CoreState& s = *cores_[i];
  if (s.blk_valid && address >= s.blk_start && address < s.blk_start + s.blk_size) {
    s.icount = s.blk_before + instructions_between(s.blk_start, address, s.blk_thumb);
  }
}


// ---------------------------------------------------------------- running

void Board::exits_changed() {
  for (auto& sp : cores_) {
    if (sp) sp->exits_dirty = true;
  }
}

void Board::apply_exits(int i) {
  CoreState& s = *cores_[i];
  if (!s.exits_dirty) return;
  std::vector<std::uint32_t>& exits = s.exit_scratch;
  exits.clear();
  exits.reserve(breakpoints_.size() + 2);
  // Ascending already: a Thumb routine's address (bit 0 set) follows its
  // halfword's, and names the same exit.
  for (const auto& [address, count] : breakpoints_) {
    const std::uint32_t a = address & ~1u;
    if (exits.empty() || exits.back() != a) exits.push_back(a);
  }
  auto add = [&exits](std::uint32_t address) {
    const std::uint32_t a = address & ~1u;
    auto at = std::lower_bound(exits.begin(), exits.end(), a);
    if (at == exits.end() || *at != a) exits.insert(at, a);
  };
  if (until_ && (until_core_ < 0 || until_core_ == i)) add(*until_);
  if (s.exit_budget) add(*s.exit_budget);
  if (s.exit_passed) {
    auto at = std::lower_bound(exits.begin(), exits.end(), *s.exit_passed & ~1u);
    if (at != exits.end() && *at == (*s.exit_passed & ~1u)) exits.erase(at);
  }
  s.core->set_exits(exits);
  s.exits_dirty = false;
}

std::optional<StopKind> Board::stop_at(int i, std::uint32_t pc) const {
  if (breakpoints_.count(pc) || breakpoints_.count(pc | 1u)) return StopKind::Breakpoint;
  if (until_ && (*until_ & ~1u) == pc && (until_core_ < 0 || until_core_ == i)) return StopKind::AddressReached;
  return std::nullopt;
}

void Board::request_stop() {
  // Seen by the running core's block counter before its next block, and
  // between turns; a request made while nothing runs waits for the next run.
  stop_requested_.store(true);
  for (auto& sp : cores_) sp->stop_asked.store(true);
}

void Board::clear_stop_request() { (void)take_stop_request(); }

bool Board::take_stop_request() {
  for (auto& sp : cores_) sp->stop_asked.store(false);
  return stop_requested_.exchange(false);
}

Result<std::optional<StopReason>> Board::step_one(int i) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const std::uint32_t pc = c.pc();
  s.clear_events();
  s.held_at.reset();
  s.stepping = true;  // stop requests do not apply
  s.slice_start = s.icount;
  s.slice_end = s.icount + 1;
  s.exact = true;
  s.blk_valid = false;
  // One instruction: the exit at it (a breakpoint, an until) taken out,
  // one put on the next instruction in sequence, so that the block from the
  // pc is that instruction alone. A branch ends its block anyway, and the
  // block counter stops the core before the block it goes to. The engine's
  // set follows at the next run; a run of steps moves the exit along.
  const bool thumb = (c.reg(engine::Reg::CPSR) & kCpsrT) != 0;
  s.exit_passed = pc;
  s.exit_budget = pc + instruction_size(pc, thumb);
  s.exits_dirty = true;
  auto done = [&] {
    s.stepping = false;
    s.exit_passed.reset();
    s.exit_budget.reset();
    s.exits_dirty = true;
  };
  Exit exit = Exit::Stopped;
  try {
    exit = run_engine(i);
    if (exit == Exit::Stopped && s.budget_stop && s.icount < s.slice_end) exit = run_rest(i);
  } catch (...) {
    done();
    throw;
  }
  done();
  exit = watch_undo(i, exit);
  std::uint32_t fetch_at = c.fault_address();
  if (exit == Exit::Stopped && s.fetch_fault) {  // some fetch faults come as an engine interrupt
    exit = Exit::FetchFault;
    fetch_at = *s.fetch_fault;
  }
  // It did not complete, unless a fetch faulted elsewhere: the instruction
  // went there (a branch) and the next one's fetch failed.
  const bool went_on = exit == Exit::FetchFault && (fetch_at & ~1u) != pc;
  if ((exit != Exit::Stopped && !went_on) || s.data_abort) count_to(i, pc);
  s.blk_valid = false;
  const std::uint32_t size = (c.reg(engine::Reg::CPSR) & kCpsrT) ? 2 : 4;
  switch (exit) {
    case Exit::Stopped:
      s.fresh_vector = false;
      if (s.svc_return) return take_exception(i, ExceptionKind::Svc, pc, *s.svc_return, 0);
      if (s.bkpt_pc) return take_exception(i, ExceptionKind::PrefetchAbort, pc, pc + 4, 0);
      if (s.data_abort) {
        const AbortSite a = engine_data_abort(i, *s.data_abort);
        return take_exception(i, ExceptionKind::DataAbort, a.pc, a.pc + 8, a.address, a.status);
      }
      if (s.other_intr) return Error{"core " + std::to_string(i) + ": engine interrupt " +
                                     std::to_string(*s.other_intr) + " at " + hex(pc)};
      if (s.watch_hit) {
        StopReason r;
        r.kind = StopKind::Watchpoint;
        r.core = i;
        r.pc = c.pc();
        r.data_address = s.watch_hit->first;
        r.watch = s.watch_hit->second;
        return std::optional<StopReason>(r);
      }
      return std::optional<StopReason>();
    case Exit::UndefinedInsn:
      return take_exception(i, ExceptionKind::Undefined, pc, pc + size, 0);
    case Exit::ReadFault:
    case Exit::WriteFault:
      return take_exception(i, ExceptionKind::DataAbort, pc, pc + 8, c.fault_address());
    case Exit::FetchFault: {
      const std::uint32_t at = fetch_at;
      if (call_core_ == i && (at & ~1u) == kCallTrap) {
        StopReason r;
        r.kind = StopKind::CallReturned;
        r.core = i;
        r.pc = at;
        return std::optional<StopReason>(r);
      }
      return take_exception(i, ExceptionKind::PrefetchAbort, at, at + 4, at,
                            s.fetch_fault ? engine_fetch_status(i, at) : std::nullopt);
    }
    case Exit::OtherError:
      break;
  }
  return Error{"core " + std::to_string(i) + " at " + hex(pc) + ": " + c.error_text()};
}

Exit Board::run_rest(int i) {
  // The block at the pc has more instructions than the budget has left. An
  // engine count would do, but counted runs run on through code translated
  // before them, and the first free run after one flushes the translation
  // cache. So an exit on the one address where the budget ends stops the
  // block there (exact also inside a Thumb IT block, whose state the engine
  // keeps in CPSR). The block counter then counts the shortened block.
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const bool thumb = (c.reg(engine::Reg::CPSR) & kCpsrT) != 0;
  std::uint32_t end = c.pc();
  for (std::uint64_t n = s.slice_end - s.icount; n > 0; --n) end += instruction_size(end, thumb);
  s.budget_stop = false;
  s.exact = false;
  s.blk_valid = false;
  s.exit_budget = end;
  s.exits_dirty = true;
  Exit exit = Exit::Stopped;
  try {
    exit = run_engine(i);
  } catch (...) {
    s.exit_budget.reset();
    s.exits_dirty = true;
    throw;
  }
  s.exit_budget.reset();
  s.exits_dirty = true;
  return exit;
}

Result<std::optional<StopReason>> Board::run_slice(int i, std::uint64_t budget, bool exact,
                                                   const RunLimits&) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  s.clear_events();
  s.slice_start = s.icount;
  s.slice_end = budget == kUnlimited ? kUnlimited : s.icount + budget;
  s.exact = exact;
  s.blk_valid = false;
  // The engine runs free: the block counter ends the turn between blocks.
  Exit exit = run_engine(i);
  if (exit == Exit::Stopped && s.budget_stop && exact && s.icount < s.slice_end) exit = run_rest(i);
  exit = watch_undo(i, exit);
  std::uint32_t fetch_at = c.fault_address();
  if (exit == Exit::Stopped && s.fetch_fault) {  // some fetch faults come as an engine interrupt
    // The engine asks the MPU about every instruction of a block as it
    // translates it, and a refusal further on comes with the block's start.
    // Where the MPU lets the core fetch, that instruction runs alone (its
    // block ends after it, as a step's does); the next run goes on from there.
    if (mpu_allows_fetch(i, *s.fetch_fault)) {
      c.set_reg(engine::Reg::PC, *s.fetch_fault);
      return step_one(i);
    }
    exit = Exit::FetchFault;
    fetch_at = *s.fetch_fault;
  }
  const bool thumb = (c.reg(engine::Reg::CPSR) & kCpsrT) != 0;
  const std::uint32_t insn_size = thumb ? 2 : 4;
  auto make = [&](StopKind kind, std::uint32_t pc) {
    StopReason r;
    r.kind = kind;
    r.core = i;
    r.pc = pc;
    return std::optional<StopReason>(r);
  };
  switch (exit) {
    case Exit::Stopped: {
      // Nothing else ended the run: the engine stopped at an exit, before
      // its instruction, with the pc on it. The block counter has already
      // counted exactly the instructions before it (a block that an exit
      // starts does not run, and its hook is not called).
      if (!s.hook_stopped && !s.svc_return && !s.bkpt_pc && !s.data_abort && !s.other_intr &&
          !s.event_pending()) {
        if (std::optional<StopKind> kind = stop_at(i, c.pc())) return make(*kind, c.pc());
      }
      if (s.icount != s.slice_start) s.fresh_vector = false;
      if (s.svc_return) {
        const std::uint32_t ret = *s.svc_return;
        return take_exception(i, ExceptionKind::Svc, ret - insn_size, ret, 0);
      }
      if (s.bkpt_pc) {
        count_to(i, *s.bkpt_pc);
        return take_exception(i, ExceptionKind::PrefetchAbort, *s.bkpt_pc, *s.bkpt_pc + 4, 0);
      }
      if (s.data_abort) {
        const AbortSite a = engine_data_abort(i, *s.data_abort);
        count_to(i, a.pc);
        return take_exception(i, ExceptionKind::DataAbort, a.pc, a.pc + 8, a.address, a.status);
      }
      if (s.other_intr) {
        return Error{"core " + std::to_string(i) + ": engine interrupt " + std::to_string(*s.other_intr) +
                     " at " + hex(c.pc())};
      }
      if (s.watch_hit) {
        auto r = make(StopKind::Watchpoint, c.pc());
        r->data_address = s.watch_hit->first;
        r->watch = s.watch_hit->second;
        return r;
      }
      if (s.device_stop) return make(StopKind::WatchdogStore, c.pc());
      if (s.requested_stop && take_stop_request()) return make(StopKind::StopRequested, c.pc());
      return std::optional<StopReason>();
    }
    case Exit::UndefinedInsn: {
      const std::uint32_t pc = c.pc();
      count_to(i, pc);
      return take_exception(i, ExceptionKind::Undefined, pc, pc + insn_size, 0);
    }
    case Exit::ReadFault:
    case Exit::WriteFault: {
      const std::uint32_t pc = resolve_fault_pc(i, c.fault_address());
      count_to(i, pc);
      return take_exception(i, ExceptionKind::DataAbort, pc, pc + 8, c.fault_address());
    }
    case Exit::FetchFault: {
      const std::uint32_t at = fetch_at;
      if (s.icount != s.slice_start) s.fresh_vector = false;
      if (call_core_ == i && (at & ~1u) == kCallTrap) return make(StopKind::CallReturned, at);
      return take_exception(i, ExceptionKind::PrefetchAbort, at, at + 4, at,
                            s.fetch_fault ? engine_fetch_status(i, at) : std::nullopt);
    }
    case Exit::OtherError:
      break;
  }
  return Error{"core " + std::to_string(i) + " at " + hex(c.pc()) + ": " + c.error_text()};
}

Result<StopReason> Board::run(const RunLimits& limits) {
  bool any = false;
  int running = 0;
  for (int i = 0; i < kCoreCount; ++i) {
    if (started(i) && (limits.only_core < 0 || limits.only_core == i)) {
      any = true;
      ++running;
    }
  }
  if (!any) return Error{"run: no core to run (reset the board, or start the second core)"};
  try {
    if (watching_ && watches_.empty()) set_watching(false);
    // The until address stays an exit from run to run while it stays the
    // same (a command line that runs to the same place again and again), so
    // the engines' exits change only when it does.
    const int until_core = limits.until ? limits.until_core : -1;
    if (limits.until != until_ || until_core != until_core_) {
      until_ = limits.until;
      until_core_ = until_core;
      exits_changed();
    }
    stop_at_device_ = limits.stop_at_watchdog_store;
    auto finish = [&](Result<StopReason> r) {
      stop_at_device_ = false;
      if (r && (r->kind == StopKind::Breakpoint || r->kind == StopKind::AddressReached)) {
        cores_[r->core]->held_at = r->pc;
      }
      return r;
    };
    std::uint64_t done = 0;
    // The instruction limit, checked after each step or slice of core i.
    auto limit_reached = [&](int i) -> std::optional<StopReason> {
      if (!limits.max_instructions || done < limits.max_instructions) return std::nullopt;
      StopReason stop;
      stop.kind = StopKind::InstructionLimit;
      stop.core = i;
      stop.pc = cores_[i]->core->pc();
      return stop;
    };
    int last = 0;
    // A core that the last run left at a breakpoint (or its until address)
    // runs that instruction this time, by one step with that exit taken out.
    // A core that merely paused there, at the end of its turn, stops at
    // once: nobody has been told yet.
    for (int i = 0; i < kCoreCount; ++i) {
      CoreState& s = *cores_[i];
      const std::uint32_t pc = s.core->pc();
      const bool held = s.held_at == pc && stop_at(i, pc).has_value();
      s.held_at.reset();
      if (!held || !started(i) || (limits.only_core >= 0 && limits.only_core != i)) continue;
      const std::uint64_t before = s.progress();
      Result<std::optional<StopReason>> r = step_one(i);
      done += s.progress() - before;
      if (!r) return finish(Error{r.error()});
      if (*r) return finish(**r);
      if (auto stop = limit_reached(i)) return finish(*stop);
    }
    for (;;) {
      // Turns go on from run to run: a run that ended in one core's turn
      // (at a breakpoint, say) starts the next with the other core, or a
      // core that stops often would keep the other from ever running.
      for (int k = 0; k < kCoreCount; ++k) {
        const int i = (next_turn_ + k) % kCoreCount;
        if (!started(i) || (limits.only_core >= 0 && limits.only_core != i)) continue;
        if (take_stop_request()) {
          StopReason r;
          r.kind = StopKind::StopRequested;
          r.core = last;
          r.pc = cores_[last]->core->pc();
          return finish(r);
        }
        last = i;
        next_turn_ = (i + 1) % kCoreCount;
        CoreState& s = *cores_[i];
        if (s.irq && !(s.core->reg(engine::Reg::CPSR) & kCpsrI)) {
          const std::uint32_t pc = s.core->pc();
          if (auto stop = take_exception(i, ExceptionKind::Irq, pc, pc + 4, 0)) return finish(*stop);
        }
        // Turns take turns only when something needs the board between
        // them: another core, a condition, or an interrupt line waiting for
        // the core to unmask it. A lone core runs until a stop.
        const bool alone = running == 1 && !limits.condition && !s.irq;
        std::uint64_t budget = alone ? kUnlimited : options_.quantum;
        bool exact = false;
        if (limits.max_instructions) {
          const std::uint64_t left = limits.max_instructions - done;
          if (left <= budget) {
            budget = left;
            exact = true;
          }
        }
        const std::uint64_t before = s.progress();
        Result<std::optional<StopReason>> r = run_slice(i, budget, exact, limits);
        done += s.progress() - before;
        if (!r) return finish(Error{r.error()});
        if (*r) return finish(**r);
        if (auto stop = limit_reached(i)) return finish(*stop);
        if (limits.condition && limits.condition(*this)) {
          StopReason stop;
          stop.kind = StopKind::Condition;
          stop.core = i;
          stop.pc = s.core->pc();
          return finish(stop);
        }
      }
    }
  } catch (const engine::EngineError& e) {
    stop_at_device_ = false;
    exits_changed();  // the engines' sets may be half changed: worked out again next time
    return Error{"run: " + e.message};
  }
}

Result<StopReason> Board::step(int core) {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  if (!started(core)) return Error{"step: core " + std::to_string(core) + " is not running"};
  try {
    Result<std::optional<StopReason>> r = step_one(core);
    if (!r) return Error{r.error()};
    if (*r) return **r;
    StopReason stop;
    stop.kind = StopKind::Step;
    stop.core = core;
    stop.pc = cores_[core]->core->pc();
    return stop;
  } catch (const engine::EngineError& e) {
    return Error{"step: " + e.message};
  }
}


}  // namespace sim
