// The board as a whole: cores created and wired to the memory map and the
// devices, power-on reset, the second core's start, routine calls.
#include "board/board_internal.h"
#include "board/history.h"
#include "board/watchpoints.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

const char* to_string(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::Undefined: return "undefined instruction";
    case ExceptionKind::Svc: return "supervisor call";
    case ExceptionKind::PrefetchAbort: return "prefetch abort";
    case ExceptionKind::DataAbort: return "data abort";
    case ExceptionKind::Irq: return "IRQ";
  }
  return "?";
}

const char* to_string(StopKind kind) {
  switch (kind) {
    case StopKind::Breakpoint: return "breakpoint";
    case StopKind::Watchpoint: return "watchpoint";
    case StopKind::Step: return "step";
    case StopKind::InstructionLimit: return "instruction limit";
    case StopKind::AddressReached: return "address reached";
    case StopKind::Condition: return "condition";
    case StopKind::WatchdogStore: return "watchdog store";
    case StopKind::VectorCatch: return "vector catch";
    case StopKind::StopRequested: return "stop requested";
    case StopKind::CallReturned: return "call returned";
    case StopKind::Lockup: return "lockup";
    case StopKind::HistoryStart: return "start of history";
  }
  return "?";
}

Board::Board() = default;
Board::~Board() = default;

Result<std::unique_ptr<Board>> Board::create(BoardOptions options) {
  std::unique_ptr<Board> board(new Board());
  Status s = board->init(options);
  if (!s) return Error{s.error()};
  return board;
}


Status Board::init(BoardOptions options) {
  for (int i = 0; i < kCoreCount; ++i) {
    const std::uint64_t q = options.quanta[static_cast<std::size_t>(i)];
    if (q == 0 || q > kMaxQuantum) {
      return Error{"board: core " + std::to_string(i) + "'s quantum must be 1 to " + std::to_string(kMaxQuantum) +
                   " instructions, not " + std::to_string(q)};
    }
  }
  if (options.log_entries == 0) return Error{"board: the logs must keep at least one entry"};
  if (options.threads != 1 && options.threads != 2) {
    return Error{"board: the cores run on 1 or 2 host threads, not " + std::to_string(options.threads)};
  }
  options_ = options;
  watchdog_.set_log_entries(options.log_entries);
  exception_log_.set_capacity(options.log_entries);
  history_ = std::make_unique<History>();
  history_->on = options.history;
  watch_ = std::make_unique<Watchpoints>();
  code_bytes_ = map_.region(RegionId::Code).bytes.data();
  map_.attach(RegionId::Watchdog,
              {[this](std::uint32_t offset, unsigned size) { return watchdog_.read(offset, size); },
               [this](int core, std::uint32_t offset, unsigned size, std::uint32_t value) {
                 on_device_store(core, offset, size, value);
               }});
  for (int i = 0; i < kCoreCount; ++i) {
    Result<std::unique_ptr<CoreState>> made = make_core(i);
    if (!made) return Error{made.error()};
    cores_[i] = std::move(made).value();
  }
  if (Status failed = engine_failure("board"); !failed) return failed;
  return reset();
}

Result<std::unique_ptr<Board::CoreState>> Board::make_core(int i) {
  auto state = std::make_unique<CoreState>();
  Result<std::unique_ptr<Core>> created = Core::create();
  if (!created) return Error{"board: " + created.error()};
  state->core = std::move(created).value();
  Core& c = *state->core;
  for (Region& r : map_.regions()) {
    if (r.layout->backing == Backing::Host) {
      c.map_host(r.base(), r.size(), r.bytes.data(), r.cores_write());
      continue;
    }
    const DeviceFunctions* device = &r.device;
    c.map_device(
        r.base(), r.size(),
        [device](std::uint64_t offset, unsigned size) -> std::uint64_t {
          return device->read(static_cast<std::uint32_t>(offset), size);
        },
        [device, i](std::uint64_t offset, unsigned size, std::uint64_t value) {
          device->write(i, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
        });
  }
  CoreState* s = state.get();
  state->board = this;
  state->index = i;
  block_sizes_[i] = std::make_unique<BlockSizes>();
  state->block_states = block_sizes_[i]->states.data();
  state->thumb_counts = block_sizes_[i]->thumb_counts.data();
  c.set_block_counter(&Board::count_block, state.get());
  c.add_intr_hook([s](std::uint32_t intno) {
    constexpr std::uint32_t kSvc = 2;
    constexpr std::uint32_t kBkpt = 7;
    const std::uint32_t pc = s->core->pc();
    constexpr std::uint32_t kPrefetchAbort = 3;
    constexpr std::uint32_t kDataAbort = 4;  // the MPU's, or an unaligned exclusive access
    if (intno == kSvc) {
      s->svc_return = pc;
    } else if (intno == kPrefetchAbort) {
      s->fetch_fault = pc;
    } else if (intno == kDataAbort) {
      s->data_abort = pc;
    } else if (intno == kBkpt) {
      s->bkpt_pc = pc;
    } else {
      s->other_intr = intno;
    }
    s->core->stop();
  });
  return state;
}

void Board::on_device_store(int i, std::uint32_t offset, unsigned size, std::uint32_t value) {
  CoreState& s = *cores_[i];
  if (undoing(i)) return;  // after a watched access: undone, and done again later
  // The engine reports device accesses with the block's address, not the
  // instruction's: find the storing instruction in the block (after the
  // last one found) and count up to it, itself included. Where it cannot be
  // found, count to the block's end.
  std::uint64_t instructions = s.icount;
  if (auto at = find_access(i, map_.region(RegionId::Watchdog).base() + offset, s.device_scan_from)) {
    instructions = s.blk_before + instructions_between(s.blk_start, *at, false) + 1;
    s.device_scan_from = *at + 4;
  }
  Deferred store;
  store.kind = Deferred::Kind::Store;
  store.store.address = offset;
  store.store.width = size;
  store.store.value = value;
  store.store.core = i;
  store.store.instructions = instructions;
  log_event(i, store);
  // The block finishes; the block hook stops before the next one.
  if (stop_at_device_) s.device_stop = true;
}


// ---------------------------------------------------------------- reset

void Board::reset_core(int i, std::uint32_t pc) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  // Registers are unknown at reset; a recognisable pattern shows which ones
  // the start-up sets.
  const Mode modes[] = {Mode::Fiq, Mode::Irq, Mode::Abort, Mode::Undefined, Mode::System, Mode::Svc};
  for (Mode m : modes) {
    const std::uint32_t mode = static_cast<std::uint32_t>(m);
    c.set_reg(engine::Reg::CPSR, mode | kCpsrA | kCpsrI | kCpsrF);
    c.set_reg(engine::Reg::SP, 0x5EED0000u | (mode << 8) | 0x0D);
    c.set_reg(engine::Reg::LR, 0x5EED0000u | (mode << 8) | 0x0E);
    if (m != Mode::System) c.set_reg(engine::Reg::SPSR, 0);
    if (m == Mode::Fiq) {
      for (int r = 8; r <= 12; ++r) c.set_reg(r, 0x5EED1100u | static_cast<std::uint32_t>(r));
    }
  }
  c.set_reg(engine::Reg::CPSR, kResetCpsr);
  for (int r = 0; r <= 12; ++r) c.set_reg(r, 0x5EED0000u | static_cast<std::uint32_t>(r));
  c.set_sctlr(kResetSctlr);
  reset_system_registers(i);
  c.set_reg(engine::Reg::PC, pc);
  c.drop_all_cache();
  block_sizes_[i]->clear();
  s.pending.reset();
  s.icount = 0;
  if (ticks_[i].every) ticks_[i].next = ticks_[i].every;
  s.irq = false;
  s.entries = 0;
  s.entry_icount.reset();
  s.stalled_entries = 0;
  s.blk_valid = false;
  s.held_at.reset();
  s.exit_passed.reset();
  s.exit_budget.reset();
  s.exits_dirty = true;
}

Status Board::reset() {
  HostBytes& ram = map_.region(RegionId::Ram).bytes;
  for (std::size_t a = 0; a + 4 <= ram.size(); a += 4) store_le32(ram.data() + a, kRamPowerOnWord);
  for (int i = 0; i < kCoreCount; ++i) {
    reset_core(i, map_.region(RegionId::Code).base());  // the reset vector, routed to the table
    cores_[i]->started = (i == 0);
  }
  if (Status failed = engine_failure("reset"); !failed) return failed;
  clear_logs();
  sequence_ = 0;
  next_turn_ = 0;
  history_changed();
  return {};
}

Status Board::start_secondary() {
  Result<std::uint32_t> entry = address_of("_start_secondary");
  if (!entry) return Error{"cannot start the second core: " + entry.error()};
  reset_core(1, *entry);
  if (Status failed = engine_failure("start second core"); !failed) return failed;
  cores_[1]->started = true;
  history_changed();
  return {};
}

bool Board::started(int core) const {
  return core >= 0 && core < kCoreCount && cores_[core]->started;
}

std::uint64_t Board::instructions(int core) const {
  return (core >= 0 && core < kCoreCount) ? cores_[core]->icount : 0;
}

void Board::clear_logs() {
  watchdog_.reset();
  exception_log_.clear();
  exception_totals_ = {};
  std::vector<RamAccess>().swap(ram_trace_);
  history_changed();  // the logs a snapshot would put back are gone
}

Status Board::engine_failure(const std::string& what) const {
  Status first;
  for (int i = 0; i < kCoreCount; ++i) {
    Status failed = engine_failure(i, what);
    if (first && !failed) first = failed;
  }
  return first;
}

Status Board::engine_failure(int core, const std::string& what) const {
  if (!cores_[core]) return {};
  Status failed = cores_[core]->core->take_failure();
  if (!failed) return Error{what + ": " + failed.error()};
  return {};
}

Status Board::check_core(int core) const {
  if (core < 0 || core >= kCoreCount) {
    return Error{"no core " + std::to_string(core) + " (the board has cores 0 and 1)"};
  }
  return {};
}


Result<CallResult> Board::call(const std::string& routine, const std::vector<std::uint32_t>& args,
                               int core, std::uint64_t max_instructions) {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  if (args.size() > 4) return Error{"call " + routine + ": at most four arguments, not " + std::to_string(args.size())};
  Result<std::uint32_t> entry = address_of(routine);
  if (!entry) return Error{"call: " + entry.error()};
  CoreState& s = *cores_[core];
  Core& c = *s.core;
  Result<std::shared_ptr<Core::Snapshot>> snapshot = c.save();
  if (!snapshot) return Error{"call " + routine + ": " + snapshot.error()};
  const bool was_started = s.started;
  // The routine starts fresh even at a breakpoint the core was held at;
  // the hold belongs to the interrupted place, which comes back after.
  const std::optional<std::uint32_t> held = s.held_at;
  s.held_at.reset();
  for (std::size_t n = 0; n < args.size(); ++n) c.set_reg(static_cast<int>(n), args[n]);
  std::uint32_t sp = c.reg(engine::Reg::SP);
  const Region& ram = map_.region(RegionId::Ram);
  if (!ram.holds(sp - 64, 64)) {
    Result<std::uint32_t> top = address_of("__stack_end");
    sp = top ? *top : static_cast<std::uint32_t>(ram.end());
  } else {
    sp -= 64;  // leave the interrupted frame alone
  }
  c.set_reg(engine::Reg::SP, sp & ~7u);
  c.set_reg(engine::Reg::LR, kCallTrap);
  std::uint32_t cpsr = c.reg(engine::Reg::CPSR);
  cpsr = (*entry & 1) ? (cpsr | kCpsrT) : (cpsr & ~kCpsrT);
  c.set_reg(engine::Reg::CPSR, cpsr);
  c.set_reg(engine::Reg::PC, *entry & ~1u);
  s.started = true;
  call_core_ = core;
  RunLimits limits;
  limits.only_core = core;
  limits.max_instructions = max_instructions;
  const std::uint64_t before = s.icount;
  Result<StopReason> r = run(limits);
  call_core_ = -1;
  CallResult out;
  out.r0 = c.reg(0);
  out.r1 = c.reg(1);
  out.instructions = s.icount - before;
  const std::uint32_t stopped_at = c.pc();
  c.restore(**snapshot);
  s.started = was_started;
  s.held_at = held;
  history_changed();  // what the call stored stays
  if (!r) return Error{"call " + routine + ": " + r.error()};
  if (Status failed = engine_failure("call " + routine); !failed) return Error{failed.error()};
  if (r->kind != StopKind::CallReturned) {
    return Error{"call " + routine + ": did not return (" + to_string(r->kind) + " at " + hex(stopped_at) + ")"};
  }
  return out;
}


}  // namespace sim
