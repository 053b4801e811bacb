// Running the cores: turns, instruction budgets, steps, and the stops
// that end a run.
#include "board/board_internal.h"
#include "board/watchpoints.h"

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

std::uint64_t Board::block_instructions(int core, std::uint32_t address, std::uint32_t size, bool* is_thumb,
                                        BlockLook* look, bool* writes_sctlr) {
  const bool keep = BlockSizes::covers(address, size);
  *look = BlockLook::None;
  *writes_sctlr = false;
  if (keep) {
    if (const std::uint32_t known = block_sizes_[core]->find(address, size, is_thumb, look)) {
      *writes_sctlr = *look != BlockLook::None && block_sizes_[core]->writes_sctlr(address);
      return known;
    }
  }
  // The state the block was translated in is the core's state now: a block
  // never changes it before its last instruction.
  const bool thumb = (cores_[core]->core->reg(engine::Reg::CPSR) & kCpsrT) != 0;
  *is_thumb = thumb;
  const std::uint64_t n = std::max<std::uint64_t>(1, instructions_between(address, address + size, thumb));
  // The look a block needs (for exact alignment, or as it may write
  // SCTLR): decided once for every block from a code address (whatever its
  // size), each time in RAM.
  *look = block_look(core, address, keep ? 0 : address + size, thumb, writes_sctlr);
  if (!options_.exact_alignment) *look = *writes_sctlr ? BlockLook::After : BlockLook::None;
  if (options_.exact_alignment && !keep) *look = BlockLook::Each;
  if (keep && n < BlockSizes::kWritesSctlr) {
    block_sizes_[core]->put(address, size, static_cast<std::uint32_t>(n), thumb, *look, *writes_sctlr);
  }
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

bool Board::look_at_alignment(CoreState& s, std::uint32_t address, std::uint32_t size, bool thumb, BlockLook look) {
  // Multi-word accesses must be word aligned, and the engine makes them at
  // any address. While SP and the frame pointer are word aligned, the
  // common case lets most blocks run unlooked at (BlockSizes); the rest,
  // and every block while they are not, are looked at here with the
  // registers they start with. An access that may be off its alignment
  // gets a code hook on it first (which looks before it runs), or, when a
  // hook cannot tell, its block runs by steps (a step looks before its
  // instruction; a step's own block needs no look). After a block that may
  // leave SP or the frame pointer unaligned, the next one comes here.
  // False: the block is not to run now.
  const int i = s.index;
  if (s.sp_unsure) {
    s.sp_aligned = frame_aligned(i);
    s.sp_unsure = false;
  }
  if (s.sp_aligned && look == BlockLook::None) return true;
  if (s.sp_aligned && look == BlockLook::After) {
    s.sp_unsure = true;
    s.fast_end = 0;
    return true;
  }
  const BlockAlignment a = block_alignment_now(i, address, size, thumb);
  if (a.hook_at) {
    s.hook_wanted = a.hook_at;
    return false;
  }
  if (a.unsure) {
    s.through_end = address + size;
    return false;
  }
  s.sp_unsure = !a.kept_aligned;
  if (!a.kept_aligned || !s.sp_aligned) s.fast_end = 0;
  return true;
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
  BlockLook look = BlockLook::None;
  bool writes_sctlr = false;
  const std::uint64_t n = block_instructions(i, address, size, &thumb, &look, &writes_sctlr);
  if (watching() && watch_block(i, address, thumb)) {  // a watched access by its first instruction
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
  // After a block that may have written SCTLR: a change of its A bit
  // ends the run here, and the next sets the hooks for it (run_engine).
  if (s.sctlr_unsure && !s.stepping) {
    s.sctlr_unsure = false;
    if (((s.core->sctlr() & kSctlrA) != 0) != s.strict_hook.has_value()) {
      stop_before();
      return;
    }
  }
  if (options_.exact_alignment && !s.stepping && !look_at_alignment(s, address, size, thumb, look)) {
    stop_before();
    return;
  }
  if (writes_sctlr) {
    s.sctlr_unsure = true;
    s.fast_end = 0;
  }
  s.enter_block(address, size, thumb, n);
}

engine::Exit Board::run_engine(int i) {
  CoreState& s = *cores_[i];
  apply_exits(i);
  // What the block counter's common case may take for granted this run.
  s.plain_blocks = !watching();
  s.fast_end = std::min(s.slice_end, ticks_[i].next);
  // Between runs the mode, SP or the code may have changed (an exception
  // entry, a debugger, a step).
  set_strict_alignment(i, (s.core->sctlr() & kSctlrA) != 0);
  s.sctlr_unsure = false;
  if (options_.exact_alignment) {
    s.sp_aligned = frame_aligned(i);
    s.sp_unsure = false;
    if (!s.sp_aligned) s.fast_end = 0;
  }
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

// ------------------------------------------------------- what a run came to

// What one engine run came to, decided in one place for a run's turn and a
// step alike: go on, stop, take an exception, run one instruction alone (a
// block that the MPU cut short), or fail.
struct Board::Outcome {
  enum class Kind { Continue, Stop, Exception, RunAlone, StepThrough, Error };
  Kind kind = Kind::Continue;
  StopReason stop;         // Stop
  Entry entry;             // Exception
  std::uint32_t from = 0;  // RunAlone: the instruction to run by itself
  std::uint32_t to = 0;    // StepThrough: the end of the block at the pc, run by steps
  std::string error;       // Error

  static Outcome go_on() { return {}; }
  static Outcome stopped(const StopReason& stop) {
    Outcome o;
    o.kind = Kind::Stop;
    o.stop = stop;
    return o;
  }
  static Outcome take(const Entry& entry) {
    Outcome o;
    o.kind = Kind::Exception;
    o.entry = entry;
    return o;
  }
  static Outcome alone(std::uint32_t pc) {
    Outcome o;
    o.kind = Kind::RunAlone;
    o.from = pc;
    return o;
  }
  static Outcome through(std::uint32_t end) {
    Outcome o;
    o.kind = Kind::StepThrough;
    o.to = end;
    return o;
  }
  static Outcome failed(std::string message) {
    Outcome o;
    o.kind = Kind::Error;
    o.error = std::move(message);
    return o;
  }
};

namespace {

std::uint32_t insn_size(const Core& c) { return (c.reg(engine::Reg::CPSR) & kCpsrT) ? 2 : 4; }

}  // namespace

void Board::begin_slice(int i, std::uint64_t budget, bool exact) {
  CoreState& s = *cores_[i];
  if (!s.defer) history_slice(i);  // a round side by side is recorded by run_round
  s.clear_events();
  watch_->core(i).drop_undo();
  s.slice_start = s.icount;
  s.slice_end = budget == kUnlimited ? kUnlimited : s.icount + budget;
  s.exact = exact;
  s.blk_valid = false;
}

Board::Outcome Board::run_once(int i, std::uint32_t start) {
  CoreState& s = *cores_[i];
  Exit exit = run_engine(i);
  if (exit == Exit::Stopped && s.budget_stop && s.exact && s.icount < s.slice_end) exit = run_rest(i);
  return classify(i, watch_undo(i, exit), start);
}

Board::Outcome Board::classify(int i, Exit exit, std::uint32_t start) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  if (s.hook_failure) return Outcome::failed("core " + std::to_string(i) + ": " + *s.hook_failure);
  if (s.alignment_entry) {  // an alignment hook sent the access where nothing answers: it went no further
    c.set_reg(s.redirected->first, s.redirected->second);
    c.set_reg(engine::Reg::PC, s.alignment_entry->pc);
    count_to(i, s.alignment_entry->pc);
    return Outcome::take(*s.alignment_entry);
  }
  // Some fetch faults come as an engine interrupt (the MPU's), not as an exit.
  if (exit == Exit::Stopped && s.fetch_fault) return classify_fetch(i, *s.fetch_fault, start, true);
  switch (exit) {
    case Exit::Stopped:
      return classify_stop(i);
    case Exit::UndefinedInsn: {
      const std::uint32_t pc = c.pc();
      count_to(i, pc);
      return Outcome::take({ExceptionKind::Undefined, pc, pc + insn_size(c), 0, std::nullopt});
    }
    case Exit::ReadFault:
    case Exit::WriteFault: {
      const std::uint32_t pc = resolve_fault_pc(i, c.fault_address());
      count_to(i, pc);
      return Outcome::take({ExceptionKind::DataAbort, pc, pc + 8, c.fault_address(), std::nullopt});
    }
    case Exit::FetchFault:
      return classify_fetch(i, c.fault_address(), start, false);
    case Exit::OtherError:
      break;
  }
  return Outcome::failed("core " + std::to_string(i) + " at " + hex(c.pc()) + ": " + c.error_text());
}

Board::Outcome Board::classify_stop(int i) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const std::uint32_t pc = c.pc();
  if (s.svc_return) {  // the engine's pc is past the SVC
    const std::uint32_t ret = *s.svc_return;
    return Outcome::take({ExceptionKind::Svc, ret - insn_size(c), ret, 0, std::nullopt});
  }
  if (s.bkpt_pc) {
    count_to(i, *s.bkpt_pc);
    return Outcome::take({ExceptionKind::PrefetchAbort, *s.bkpt_pc, *s.bkpt_pc + 4, 0, std::nullopt});
  }
  if (s.data_abort) {
    const AbortSite a = engine_data_abort(i, *s.data_abort);
    count_to(i, a.pc);
    return Outcome::take({ExceptionKind::DataAbort, a.pc, a.pc + 8, a.address, a.status});
  }
  if (s.other_intr) {
    return Outcome::failed("core " + std::to_string(i) + ": engine interrupt " + std::to_string(*s.other_intr) +
                           " at " + hex(pc));
  }
  if (s.watch_hit) return Outcome::stopped(StopReason::watchpoint(i, pc, s.watch_hit->first, s.watch_hit->second));
  if (s.device_stop) return Outcome::stopped(StopReason::at(StopKind::WatchdogStore, i, pc));
  if (s.through_end) return Outcome::through(*s.through_end);
  if (s.hook_wanted) {
    add_alignment_hook(i, *s.hook_wanted);
    return Outcome::go_on();
  }
  // Nothing else ended the run: the engine stopped at an exit, before its
  // instruction, with the pc on it. The block counter has already counted
  // exactly the instructions before it (a block that an exit starts does
  // not run, and its hook is not called). A step's own exit is no stop.
  if (!s.hook_stopped && !s.stepping) {
    if (std::optional<StopKind> kind = stop_at(i, pc)) return Outcome::stopped(StopReason::at(*kind, i, pc));
  }
  if (s.requested_stop && take_stop_request()) return Outcome::stopped(StopReason::at(StopKind::StopRequested, i, pc));
  return Outcome::go_on();
}

Board::Outcome Board::classify_fetch(int i, std::uint32_t at, std::uint32_t start, bool from_mpu) {
  CoreState& s = *cores_[i];
  if (call_core_ == i && (at & ~1u) == kCallTrap) return Outcome::stopped(StopReason::at(StopKind::CallReturned, i, at));
  // A fetch that faults elsewhere than where a step began: the stepped
  // instruction went there (a branch) and completed. The step ends there;
  // the next one takes the fault.
  if (s.stepping && (at & ~1u) != (start & ~1u)) {
    s.core->set_reg(engine::Reg::PC, at);
    return Outcome::go_on();
  }
  // The engine asks the MPU about every instruction of a block as it
  // translates it, and a refusal further on comes with the block's start.
  // Where the MPU lets the core fetch, that instruction runs alone (its
  // block ends after it, as a step's does); the next run goes on from there.
  if (from_mpu && !s.stepping && mpu_allows_fetch(i, at)) return Outcome::alone(at);
  return Outcome::take({ExceptionKind::PrefetchAbort, at, at + 4, at,
                        from_mpu ? engine_fetch_status(i, at) : std::nullopt});
}

Result<std::optional<StopReason>> Board::conclude(int i, Outcome outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Continue:
      return std::optional<StopReason>();
    case Outcome::Kind::Stop:
      return std::optional<StopReason>(outcome.stop);
    case Outcome::Kind::Exception:
      return take_exception(i, outcome.entry);
    case Outcome::Kind::RunAlone:
      cores_[i]->core->set_reg(engine::Reg::PC, outcome.from);
      return step_one(i);
    case Outcome::Kind::StepThrough:
      return step_through(i, outcome.to);
    case Outcome::Kind::Error:
      break;
  }
  return Error{outcome.error};
}

// ---------------------------------------------------------------- slices

Result<std::optional<StopReason>> Board::step_one(int i) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const std::uint32_t pc = c.pc();
  s.held_at.reset();
  begin_slice(i, 1, true);
  if (std::optional<Entry> fault = alignment_fault(i, pc)) return conclude(i, Outcome::take(*fault));
  s.stepping = true;  // stop requests do not apply
  // One instruction: the exit at it (a breakpoint, an until) taken out,
  // one put on the next instruction in sequence, so that the block from the
  // pc is that instruction alone. A branch ends its block anyway, and the
  // block counter stops the core before the block it goes to. The engine's
  // set follows at the next run; a run of steps moves the exit along.
  // Where there is no memory the fetch faults: no exit is needed there.
  s.exit_passed = pc;
  if (host_pointer(pc, 2)) s.exit_budget = pc + instruction_size(pc, (c.reg(engine::Reg::CPSR) & kCpsrT) != 0);
  s.exits_dirty = true;
  struct Done {
    CoreState& s;
    ~Done() {
      s.stepping = false;
      s.exit_passed.reset();
      s.exit_budget.reset();
      s.exits_dirty = true;
    }
  } done{s};
  Outcome outcome = run_once(i, pc);
  s.blk_valid = false;
  return conclude(i, std::move(outcome));
}

Result<std::optional<StopReason>> Board::step_through(int i, std::uint32_t end) {
  // The block at the pc, up to `end`, by steps: a multi-word access in it
  // may be off its alignment, and a step looks at its instruction before it
  // runs. So the abort comes at that instruction, after the ones before it
  // have run, and only when its condition holds. The stops a free run makes
  // inside the block (breakpoints, the until address) are made here; the
  // steps make watchpoint and device stops themselves.
  CoreState& s = *cores_[i];
  const std::uint64_t entries = s.entries;
  for (std::uint32_t pc = s.core->pc();;) {
    Result<std::optional<StopReason>> r = step_one(i);
    if (!r || *r) return r;
    const std::uint32_t last = pc;
    pc = s.core->pc();
    if (s.entries != entries || pc <= last || pc >= end) return std::optional<StopReason>();
    if (std::optional<StopKind> kind = stop_at(i, pc)) return std::optional<StopReason>(StopReason::at(*kind, i, pc));
  }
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
  struct Done {
    CoreState& s;
    ~Done() {
      s.exit_budget.reset();
      s.exits_dirty = true;
    }
  } done{s};
  return run_engine(i);
}

Result<std::optional<StopReason>> Board::run_slice(int i, std::uint64_t budget, bool exact) {
  // The engine runs free: the block counter ends the turn between blocks.
  begin_slice(i, budget, exact);
  return conclude(i, run_once(i, cores_[i]->core->pc()));
}

// ---------------------------------------------------------------- runs

int Board::cores_to_run(const RunLimits& limits) const {
  int n = 0;
  for (int i = 0; i < kCoreCount; ++i) n += runs(i, limits) ? 1 : 0;
  return n;
}

bool Board::runs(int i, const RunLimits& limits) const {
  return started(i) && (limits.only_core < 0 || limits.only_core == i);
}

void Board::set_until(const RunLimits& limits) {
  // The until address stays an exit from run to run while it stays the
  // same (a command line that runs to the same place again and again), so
  // the engines' exits change only when it does.
  const int until_core = limits.until ? limits.until_core : -1;
  if (limits.until != until_ || until_core != until_core_) {
    until_ = limits.until;
    until_core_ = until_core;
    exits_changed();
  }
}

Result<StopReason> Board::run(const RunLimits& limits) {
  const int running = cores_to_run(limits);
  if (running == 0) return Error{"run: no core to run (reset the board, or start the second core)"};
  if (watching() && watch_->empty()) set_watching(false);
  set_until(limits);
  stop_at_device_ = limits.stop_at_watchdog_store;
  RunCount count{limits, 0};
  if (std::optional<StopReason> pending = take_pending(limits)) {
    stop_at_device_ = false;
    hold(*pending);
    return *pending;
  }
  Result<std::optional<StopReason>> r = step_held_cores(count);
  if (r && !*r) r = run_turns(count, running);
  stop_at_device_ = false;
  if (Status failed = engine_failure("run"); !failed) r = Error{failed.error()};
  if (!r) {
    exits_changed();  // the engines' sets may be half changed: worked out again next time
    return Error{r.error()};
  }
  hold(**r);
  return **r;
}

void Board::hold(const StopReason& stop) {
  // A core reported stopped at a breakpoint (or its until address) runs
  // that instruction when it runs again. One that merely paused there, at
  // the end of a turn or a condition's quantum, stops there at once: nobody
  // has been told yet.
  history_stopped();
  if (stop.kind == StopKind::Breakpoint || stop.kind == StopKind::AddressReached || stop.kind == StopKind::Step) {
    cores_[stop.core]->held_at = stop.pc;
  }
}

Result<std::optional<StopReason>> Board::step_held_cores(RunCount& count) {
  // A held core runs its instruction by one step with that exit taken out.
  for (int i = 0; i < kCoreCount; ++i) {
    CoreState& s = *cores_[i];
    const std::uint32_t pc = s.core->pc();
    const bool held = s.held_at == pc && stop_at(i, pc).has_value();
    s.held_at.reset();
    if (!held || !runs(i, count.limits)) continue;
    const std::uint64_t before = s.progress();
    Result<std::optional<StopReason>> r = step_one(i);
    count.done += s.progress() - before;
    if (!r || *r) return r;
    if (count.reached()) return std::optional<StopReason>(StopReason::at(StopKind::InstructionLimit, i, s.core->pc()));
  }
  return std::optional<StopReason>();
}

Result<std::optional<StopReason>> Board::run_turns(RunCount& count, int running) {
  // A stop asked for between rounds is the last core's to run (core 0's
  // before the first).
  for (int last = 0;;) {
    if (take_stop_request()) {
      return std::optional<StopReason>(StopReason::at(StopKind::StopRequested, last, cores_[last]->core->pc()));
    }
    Result<std::optional<StopReason>> r = run_round(count, running);
    if (!r || *r) return r;
    last = (next_turn_ + kCoreCount - 1) % kCoreCount;
    if (!runs(last, count.limits)) last = next_turn_;
  }
}

bool Board::parallel_round(const RunCount& count, int running) const {
  // Probes and ticks call the user's routines, which may share anything:
  // their rounds run in turn. So does the round that an instruction limit
  // ends, whose second turn gets what the first left.
  if (options_.threads < 2 || running < 2 || !probes_.empty()) return false;
  for (const TickState& t : ticks_) {
    if (t.every) return false;
  }
  constexpr std::uint64_t kLongestBlock = 1024;  // instructions; the engine's blocks hold 512 at most
  const RunLimits& limits = count.limits;
  std::uint64_t round = 0;
  for (int i = 0; i < kCoreCount; ++i) round += runs(i, limits) ? quantum(i) + kLongestBlock : 0;
  return !limits.max_instructions || limits.max_instructions - count.done > round;
}

Result<std::optional<StopReason>> Board::run_round(RunCount& count, int running) {
  // A round: each running core runs one quantum, the first from next_turn_.
  // A core that stops ends the run at the round's end, not at once: the
  // other still runs its quantum (or to a stop of its own). So whether the
  // quanta run in turn or side by side on two threads, every core ends the
  // round at the same instruction, and the first stop in the order of turns
  // is reported; another core's stop waits for the next run (take_pending).
  // A lone core with nothing to ask between quanta runs until a stop.
  const RunLimits& limits = count.limits;
  std::array<int, kCoreCount> order{};
  int n = 0;
  for (int k = 0; k < kCoreCount; ++k) {
    const int i = (next_turn_ + k) % kCoreCount;
    if (runs(i, limits)) order[static_cast<std::size_t>(n++)] = i;
  }
  std::array<std::optional<Result<std::optional<StopReason>>>, kCoreCount> results;
  std::array<std::uint64_t, kCoreCount> before{};
  for (int k = 0; k < n; ++k) before[static_cast<std::size_t>(k)] = cores_[order[k]]->progress();
  int ran = 0;
  if (parallel_round(count, running)) {
    if (!worker_) worker_ = std::make_unique<Worker>();
    // Recorded as the turns in order that the round is equal to.
    history_slice(order[0]);
    const std::uint64_t second_from = cores_[order[1]]->icount;
    for (int k = 0; k < n; ++k) cores_[order[k]]->defer = true;
    // The second core always runs on the worker, the first on this thread,
    // whatever the order of turns: each engine stays on one thread.
    const int there = order[0] == 1 ? 0 : 1;
    const int here = 1 - there;
    worker_->post([this, &results, &order, there] {
      results[static_cast<std::size_t>(there)] = run_turn(order[there], quantum(order[there]), false);
    });
    results[static_cast<std::size_t>(here)] = run_turn(order[here], quantum(order[here]), false);
    worker_->finish();
    history_turn_after(order[1], second_from);
    ran = n;
    for (int k = 0; k < n; ++k) {
      cores_[order[k]]->defer = false;
      write_deferred(order[k]);
      count.done += cores_[order[k]]->progress() - before[static_cast<std::size_t>(k)];
    }
  } else {
    for (int k = 0; k < n && !count.reached(); ++k) {
      const int i = order[k];
      const bool alone = n == 1 && !limits.condition && !cores_[i]->irq;
      std::uint64_t budget = alone ? history_budget() : quantum(i);
      bool exact = false;
      if (limits.max_instructions && limits.max_instructions - count.done <= budget) {
        budget = limits.max_instructions - count.done;
        exact = true;
      }
      results[static_cast<std::size_t>(k)] = run_turn(i, budget, exact);
      count.done += cores_[i]->progress() - before[static_cast<std::size_t>(k)];
      ++ran;
      if (!*results[static_cast<std::size_t>(k)]) break;
    }
  }
  std::optional<StopReason> report;
  for (int k = 0; k < ran; ++k) {
    Result<std::optional<StopReason>>& r = *results[static_cast<std::size_t>(k)];
    if (!r) return r;
  }
  for (int k = 0; k < ran; ++k) {
    std::optional<StopReason>& stop = results[static_cast<std::size_t>(k)]->value();
    if (!stop) continue;
    if (!report) {
      report = stop;
    } else {
      cores_[stop->core]->pending = stop;
    }
  }
  const int last = order[static_cast<std::size_t>(ran - 1)];
  if (!report && count.reached()) report = StopReason::at(StopKind::InstructionLimit, last, cores_[last]->core->pc());
  if (!report && limits.condition && limits.condition(*this)) {
    report = StopReason::at(StopKind::Condition, last, cores_[last]->core->pc());
  }
  if (!report) return std::optional<StopReason>();
  // The next run starts with the core after the one reported, or a core
  // that stops often would keep the other's stops from being reported.
  next_turn_ = (report->core + 1) % kCoreCount;
  return std::optional<StopReason>(report);
}

Result<std::optional<StopReason>> Board::run_turn(int i, std::uint64_t budget, bool exact) {
  CoreState& s = *cores_[i];
  if (s.irq && !(s.core->reg(engine::Reg::CPSR) & kCpsrI)) {
    const std::uint32_t pc = s.core->pc();
    if (auto stop = take_exception(i, {ExceptionKind::Irq, pc, pc + 4, 0, std::nullopt})) return stop;
  }
  return run_slice(i, budget, exact);
}

std::optional<StopReason> Board::take_pending(const RunLimits& limits) {
  // A stop a round found but did not report, in the order of turns. It
  // stands while the core is where it stopped (a debugger may have moved
  // it) and, for a breakpoint, while that is still set.
  for (int k = 0; k < kCoreCount; ++k) {
    const int i = (next_turn_ + k) % kCoreCount;
    CoreState& s = *cores_[i];
    if (!s.pending || !runs(i, limits)) continue;
    const StopReason stop = *s.pending;
    s.pending.reset();
    if (stop.pc != s.core->pc()) continue;
    if ((stop.kind == StopKind::Breakpoint || stop.kind == StopKind::AddressReached) && stop_at(i, stop.pc) != stop.kind) {
      continue;
    }
    next_turn_ = (i + 1) % kCoreCount;
    return stop;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- logs

void Board::log_event(int i, const Deferred& event) {
  CoreState& s = *cores_[i];
  if (s.defer) {
    s.deferred.push_back(event);
  } else {
    write_event(event);
  }
}

void Board::write_deferred(int i) {
  CoreState& s = *cores_[i];
  for (const Deferred& event : s.deferred) write_event(event);
  s.deferred.clear();
}

void Board::write_event(const Deferred& event) {
  switch (event.kind) {
    case Deferred::Kind::Store: {
      const DeviceStore& d = event.store;
      watchdog_.store(d.core, d.address, d.width, d.value, d.instructions, ++sequence_);
      break;
    }
    case Deferred::Kind::Exception: {
      ExceptionRecord r = event.exception;
      r.sequence = ++sequence_;
      exception_log_.push_back(r);
      ++exception_totals_.all;
      ++exception_totals_.per_core[static_cast<std::size_t>(r.core)];
      ++exception_totals_.per_key[static_cast<std::uint32_t>(r.kind)];
      break;
    }
    case Deferred::Kind::Ram: {
      RamAccess a = event.ram;
      a.sequence = ++sequence_;
      if (!replaying()) ram_trace_.push_back(a);  // the first run's entries are kept
      break;
    }
  }
}

Result<StopReason> Board::step(int core) {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  if (!started(core)) return Error{"step: core " + std::to_string(core) + " is not running"};
  cores_[core]->pending.reset();  // the step moves it on from there
  Result<std::optional<StopReason>> r = step_one(core);
  if (Status failed = engine_failure("step"); !failed) r = Error{failed.error()};
  if (!r) {
    exits_changed();
    return Error{r.error()};
  }
  const StopReason stop = *r ? **r : StopReason::at(StopKind::Step, core, cores_[core]->core->pc());
  hold(stop);
  return stop;
}

}  // namespace sim
