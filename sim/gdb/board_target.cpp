#include "board_target.h"

#include <algorithm>

#include "hex.h"

namespace gdb {

namespace {

sim::WatchKind watch_kind(BreakKind kind) {
  switch (kind) {
    case BreakKind::Read: return sim::WatchKind::Read;
    case BreakKind::Access: return sim::WatchKind::Access;
    default: return sim::WatchKind::Write;
  }
}

BreakKind break_kind(sim::WatchKind kind) {
  switch (kind) {
    case sim::WatchKind::Read: return BreakKind::Read;
    case sim::WatchKind::Access: return BreakKind::Access;
    case sim::WatchKind::Write: return BreakKind::Write;
  }
  return BreakKind::Write;
}

Vector vector_of(sim::ExceptionKind kind) {
  switch (kind) {
    case sim::ExceptionKind::Undefined: return Vector::Undefined;
    case sim::ExceptionKind::Svc: return Vector::SupervisorCall;
    case sim::ExceptionKind::PrefetchAbort: return Vector::PrefetchAbort;
    case sim::ExceptionKind::DataAbort: return Vector::DataAbort;
    case sim::ExceptionKind::Irq: return Vector::Irq;
  }
  return Vector::Undefined;
}

// The board's register catalogue as the description lists it: numbered in
// the catalogue's order, the core group as the core feature (no group).
const std::vector<RegisterInfo>& register_list() {
  static const std::vector<RegisterInfo> list = [] {
    std::vector<RegisterInfo> t;
    for (const sim::CatalogueEntry& e : sim::register_catalogue()) {
      const int number = static_cast<int>(t.size());
      t.push_back({e.name, 32, e.group == sim::RegisterGroup::Core ? "" : sim::to_string(e.group), number});
    }
    return t;
  }();
  return list;
}

const sim::CatalogueEntry* board_register(int regno) {
  const auto& catalogue = sim::register_catalogue();
  return regno >= 0 && static_cast<std::size_t>(regno) < catalogue.size() ? &catalogue[static_cast<std::size_t>(regno)]
                                                                         : nullptr;
}

// A step's stop as run_quantum gives it.
Result<std::optional<StopEvent>> stepped(Result<StopEvent> step) {
  if (!step) return step.failure();
  return std::optional<StopEvent>(*step);
}

}  // namespace

std::span<const RegisterInfo> BoardTarget::registers() const { return register_list(); }

bool BoardTarget::valid_thread(int thread) const {
  return thread >= 1 && thread <= sim::kCoreCount && board_.started(thread - 1);
}

std::vector<int> BoardTarget::threads() const {
  std::vector<int> out;
  for (int core = 0; core < sim::kCoreCount; ++core) out.push_back(core + 1);
  return out;
}

std::string BoardTarget::held_reason(int core) const {
  return "core " + std::to_string(core) + " is held in reset until `monitor start-secondary` starts it";
}

Result<std::uint32_t> BoardTarget::read_register(int thread, int regno) {
  if (thread < 1 || thread > sim::kCoreCount) return Error{ErrorCode::BadArgument, "no thread " + std::to_string(thread)};
  const int core = thread - 1;
  const sim::CatalogueEntry* b = board_register(regno);
  if (!b) return Error{ErrorCode::BadArgument, "no register " + std::to_string(regno)};
  using K = sim::CatalogueEntry::Kind;
  if (b->kind == K::Core && b->reg == sim::Reg::SPSR) {
    auto cpsr = board_.read_register(core, sim::Reg::CPSR);
    if (cpsr && !sim::has_spsr(*cpsr)) return Error{ErrorCode::Unavailable, "no value in the core's current mode"};
  }
  sim::Result<std::uint32_t> r = sim::Error{"no register " + std::to_string(regno)};
  switch (b->kind) {
    case K::Core: r = board_.read_register(core, b->reg); break;
    case K::Banked: r = board_.read_banked(core, b->mode, b->banked); break;
    case K::System: r = board_.read_system(core, b->sys); break;
    case K::Mpu: r = board_.read_mpu_region(core, b->region, b->mpu); break;
  }
  if (!r) return Error{ErrorCode::BadArgument, r.error()};
  return *r;
}

Status BoardTarget::write_register(int thread, int regno, std::uint32_t value) {
  const sim::CatalogueEntry* b = board_register(regno);
  if (thread < 1 || thread > sim::kCoreCount) return Error{ErrorCode::BadArgument, "no thread " + std::to_string(thread)};
  if (!valid_thread(thread)) return Error{ErrorCode::Refused, held_reason(thread - 1)};
  if (!b) return Error{ErrorCode::BadArgument, "no register " + std::to_string(regno)};
  using K = sim::CatalogueEntry::Kind;
  const int core = thread - 1;
  sim::Status s;
  switch (b->kind) {
    case K::Core: s = board_.write_register(core, b->reg, value); break;
    case K::Banked: s = board_.write_banked(core, b->mode, b->banked, value); break;
    case K::System: s = board_.write_system(core, b->sys, value); break;
    case K::Mpu: s = board_.write_mpu_region(core, b->region, b->mpu, value); break;
  }
  if (s) return {};
  // The board's messages name the register, except for the banked ones.
  return Error{ErrorCode::Refused, b->kind == K::Banked ? b->name + ": " + s.error() : s.error()};
}

Result<std::size_t> BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  // As far as the regions reach without a hole between them.
  std::uint64_t at = address;
  const std::uint64_t end = std::uint64_t{address} + out.size();
  while (at < end) {
    const sim::RegionLayout* holder = nullptr;
    for (const sim::RegionLayout& r : sim::kBoardMemory)
      if (at >= r.base && at < std::uint64_t{r.base} + r.size) holder = &r;
    if (!holder) break;
    at = std::min(end, std::uint64_t{holder->base} + holder->size);
  }
  const std::size_t readable = static_cast<std::size_t>(at - address);
  auto bytes = board_.read_memory(address, readable ? readable : out.size());
  if (!bytes) return Error{ErrorCode::NoMemory, bytes.error()};
  if (bytes->size() != readable) return Error{ErrorCode::NoMemory, "a short read at 0x" + hex_number(address)};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return readable;
}

// Whole or not at all; the board says why not (a hole, a region the
// debugger may not write).
Status BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  if (sim::Status s = board_.write_memory(address, std::vector<std::uint8_t>(data.begin(), data.end())); !s)
    return Error{ErrorCode::Refused, s.error()};
  return {};
}

std::vector<MemoryRegion> BoardTarget::regions() const {
  std::vector<MemoryRegion> out;
  for (const sim::RegionLayout& r : sim::kBoardMemory) {
    MemoryRegion m;
    m.name = r.name;
    m.start = r.base;
    m.size = r.size;
    m.write = r.writers != sim::Writers::Debugger;
    // The cores fetch from memory, not from a device.
    m.execute = r.backing == sim::Backing::Host;
    m.debugger_writes = r.writers != sim::Writers::Cores;
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const MemoryRegion& a, const MemoryRegion& b) { return a.start < b.start; });
  return out;
}

Status BoardTarget::insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) {
  constexpr const char* kLift = " (sieve-sim --no-comparator-limit lifts the limit)";
  if (kind == BreakKind::Hardware && comparator_limit_) {
    auto at = breakpoints_.find(address);
    const bool has_one = at != breakpoints_.end() && at->second == BreakKind::Hardware;
    const auto used = std::count_if(breakpoints_.begin(), breakpoints_.end(),
                                    [](const auto& b) { return b.second == BreakKind::Hardware; });
    if (!has_one && used >= kBreakpointComparators)
      return Error{ErrorCode::Full, "hardware breakpoint at 0x" + hex_number(address) + ": all " +
                                        std::to_string(kBreakpointComparators) +
                                        " breakpoint comparators of the Cortex-R5 are in use" + kLift};
  }
  if (kind == BreakKind::Software || kind == BreakKind::Hardware) {
    if (breakpoints_.count(address)) {
      breakpoints_[address] = kind;  // the same place again: still one stop
      return {};
    }
    if (breakpoints_.size() >= kMaxBreakpoints)
      return Error{ErrorCode::Full, "the board keeps at most " + std::to_string(kMaxBreakpoints) + " breakpoints"};
    if (sim::Status s = board_.add_breakpoint(address); !s) return Error{ErrorCode::NoMemory, s.error()};
    breakpoints_[address] = kind;
    return {};
  }
  if (length == 0) return Error{ErrorCode::BadArgument, "a watchpoint of no bytes"};
  if (watchpoints_.size() >= kMaxWatchpoints)
    return Error{ErrorCode::Full, "the board keeps at most " + std::to_string(kMaxWatchpoints) + " watchpoints"};
  if (comparator_limit_) {
    auto words = [](std::uint32_t a, std::uint32_t n) {
      return static_cast<int>(((std::uint64_t{a} + n - 1) >> 2) - (a >> 2) + 1);
    };
    int used = 0;
    for (const auto& [a, n, k] : watchpoints_) used += words(a, n);
    const int needed = words(address, length);
    if (used + needed > kWatchpointComparators)
      return Error{ErrorCode::Full, "hardware watchpoint at 0x" + hex_number(address) + " (" + std::to_string(length) +
                                        " bytes) needs " + std::to_string(needed) + " of the Cortex-R5's " +
                                        std::to_string(kWatchpointComparators) + " watchpoint comparators (one a word); " +
                                        std::to_string(kWatchpointComparators - std::min(used, kWatchpointComparators)) +
                                        " are free" + kLift};
  }
  if (sim::Status s = board_.add_watchpoint(address, length, watch_kind(kind)); !s)
    return Error{ErrorCode::BadArgument, s.error()};
  watchpoints_.emplace(address, length, kind);
  return {};
}

Status BoardTarget::remove_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) {
  if (kind == BreakKind::Software || kind == BreakKind::Hardware) {
    auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return Error{ErrorCode::BadArgument, "no breakpoint at 0x" + hex_number(address)};
    breakpoints_.erase(it);
    if (sim::Status s = board_.remove_breakpoint(address); !s) return Error{ErrorCode::BadArgument, s.error()};
    return {};
  }
  auto it = watchpoints_.find(std::tuple{address, length, kind});
  if (it == watchpoints_.end()) return Error{ErrorCode::BadArgument, "no such watchpoint at 0x" + hex_number(address)};
  watchpoints_.erase(it);
  if (sim::Status s = board_.remove_watchpoint(address, length, watch_kind(kind)); !s)
    return Error{ErrorCode::BadArgument, s.error()};
  return {};
}

void BoardTarget::remove_all_breakpoints() {
  for (const auto& [address, kind] : breakpoints_) (void)board_.remove_breakpoint(address);
  for (const auto& [address, length, kind] : watchpoints_)
    (void)board_.remove_watchpoint(address, length, watch_kind(kind));
  breakpoints_.clear();
  watchpoints_.clear();
}

Status BoardTarget::resume(std::span<const ThreadAction> actions) {
  plan_ = Plan::Idle;
  std::vector<int> running;
  int held = -1;  // a core asked to run that is held in reset
  for (const auto& a : actions) {
    if (a.thread < 1 || a.thread > sim::kCoreCount || a.action == Action::Stop) continue;
    const int core = a.thread - 1;
    if (!board_.started(core)) {
      if (a.action == Action::Step) return Error{ErrorCode::Refused, "cannot step: " + held_reason(core)};
      held = core;
      continue;
    }
    if (a.action == Action::Step) {
      // A step is one instruction of one core; the others wait. Running them
      // along would let a step end at some other core's breakpoint.
      plan_ = Plan::Step;
      step_core_ = core;
      return {};
    }
    running.push_back(core);
  }
  if (running.empty()) {
    if (held >= 0) return Error{ErrorCode::Refused, "cannot run: " + held_reason(held)};
    return Error{ErrorCode::BadArgument, "no thread to run"};
  }
  plan_ = Plan::Run;
  // A core reported stopped at a breakpoint runs that instruction first:
  // the board sees to that.
  int started = 0;
  for (int core = 0; core < sim::kCoreCount; ++core) started += board_.started(core) ? 1 : 0;
  only_core_ = running.size() == 1 && started > 1 ? running.front() : -1;
  return {};
}

StopEvent BoardTarget::translate(const sim::StopReason& reason) {
  StopEvent e;
  note_.clear();
  e.thread = reason.core + 1;
  switch (reason.kind) {
    case sim::StopKind::Breakpoint: {
      e.kind = StopKind::Breakpoint;
      auto it = breakpoints_.find(reason.pc);
      e.breakpoint = it == breakpoints_.end() ? BreakKind::Software : it->second;
      break;
    }
    case sim::StopKind::Watchpoint:
      e.kind = StopKind::Watchpoint;
      e.breakpoint = break_kind(reason.watch);
      e.data_address = reason.data_address;
      break;
    case sim::StopKind::Step:
      e.kind = StopKind::Step;
      break;
    case sim::StopKind::VectorCatch:
      e.kind = StopKind::Exception;
      e.vector = reason.exception ? vector_of(*reason.exception) : Vector::Undefined;
      break;
    case sim::StopKind::Lockup:
      // The core makes no progress: reported as the fault that keeps
      // coming, with the board's account of it on the console.
      e.kind = StopKind::Exception;
      e.vector = reason.exception ? vector_of(*reason.exception) : Vector::PrefetchAbort;
      note_ = sim::describe_lockup(reason) + "\n";
      log_ << "sieve-sim: " << note_ << std::flush;
      break;
    case sim::StopKind::StopRequested:
      e.kind = StopKind::Interrupt;
      break;
    default:
      e.kind = StopKind::Halted;
      break;
  }
  return e;
}

Result<StopEvent> BoardTarget::went_back(const sim::Result<sim::StopReason>& r, int thread) {
  plan_ = Plan::Idle;
  note_.clear();
  if (!r && !board_.history().on) {
    // Nothing recorded: the debugger stays where it is, told why.
    note_ = "history off: nothing recorded to go back through; `monitor history on` records from the next run\n";
    return StopEvent{StopKind::HistoryStart, thread};
  }
  if (!r) {
    log_ << "sieve-sim: " << r.error() << std::endl;
    // A history that failed refuses, saying why; anything else stops the cores.
    if (!board_.history().failed.empty()) return Error{ErrorCode::Refused, r.error()};
    return Error{ErrorCode::Busy, "sieve-sim: " + r.error()};
  }
  if (r->kind == sim::StopKind::HistoryStart) return StopEvent{StopKind::HistoryStart, r->core + 1};
  return translate(*r);
}

Result<StopEvent> BoardTarget::step_back(int thread) {
  if (!valid_thread(thread)) return Error{ErrorCode::BadArgument, "no thread " + std::to_string(thread)};
  return went_back(board_.step_back(thread - 1), thread);
}

Result<std::optional<StopEvent>> BoardTarget::continue_back() {
  sim::Result<std::optional<sim::StopReason>> began = board_.begin_continue_back();
  if (began && !*began) {
    plan_ = Plan::Back;
    return std::optional<StopEvent>();
  }
  Result<StopEvent> stop = went_back(began ? sim::Result<sim::StopReason>(**began) : sim::Result<sim::StopReason>(sim::Error{began.error()}), 1);
  if (!stop) return Error{stop.failure()};
  return std::optional<StopEvent>(*stop);
}

Result<StopEvent> BoardTarget::step_core(int core) {
  auto r = board_.step(core);
  if (!r) {
    log_ << "sieve-sim: a step of core " << core << " failed: " << r.error() << std::endl;
    return Error{ErrorCode::Busy, "sieve-sim: a step of core " + std::to_string(core) + " failed: " + r.error()};
  }
  return translate(*r);
}

Result<std::optional<StopEvent>> BoardTarget::run_quantum() {
  note_.clear();
  switch (plan_) {
    case Plan::Idle:
      return std::optional<StopEvent>();
    case Plan::Step:
      plan_ = Plan::Idle;
      return stepped(step_core(step_core_));
    case Plan::Back: {
      sim::Result<std::optional<sim::StopReason>> r = board_.continue_back_slice();
      if (r && !*r) return std::optional<StopEvent>();
      Result<StopEvent> stop = went_back(r ? sim::Result<sim::StopReason>(**r) : sim::Result<sim::StopReason>(sim::Error{r.error()}), 1);
      if (!stop) return Error{stop.failure()};
      return std::optional<StopEvent>(*stop);
    }
    case Plan::Run:
      break;
  }
  // The slice ends at a quantum boundary (the board asks the condition
  // between quanta), never inside a translated block: an instruction budget
  // would make the board cut its last block short with an extra exit (and
  // retranslate it) for no gain.
  int checks = 0;
  sim::RunLimits limits;
  limits.condition = [&checks](const sim::Board&) { return ++checks >= kSliceQuanta; };
  limits.only_core = only_core_;
  auto r = board_.run(limits);
  if (!r) {
    plan_ = Plan::Idle;
    log_ << "sieve-sim: run failed: " << r.error() << std::endl;
    return Error{ErrorCode::Busy, "sieve-sim: run failed: " + r.error()};
  }
  // A slice that ends just before a breakpoint's instruction needs nothing
  // here: the next slice stops on it at once, as it was never reported.
  if (r->kind == sim::StopKind::Condition) return std::optional<StopEvent>();
  plan_ = Plan::Idle;
  return std::optional<StopEvent>(translate(*r));
}

void BoardTarget::halt() {
  // Between slices nothing runs; stopping is forgetting the plan. A
  // continue back stops at the earliest snapshot it has gone through.
  if (plan_ == Plan::Back) {
    if (sim::Result<sim::StopReason> r = board_.end_continue_back(); !r) {
      log_ << "sieve-sim: stopping the continue back: " << r.error() << std::endl;
    }
  }
  plan_ = Plan::Idle;
  board_.clear_stop_request();
}

sim::Status BoardTarget::reset() {
  plan_ = Plan::Idle;
  return board_.reset();
}

ThreadDescriptions::Description BoardTarget::describe(int thread) const {
  const int core = thread - 1;
  std::string name = "core " + std::to_string(core);
  if (!board_.started(core)) name += " (held in reset)";
  return {name, core};
}

}  // namespace gdb
