#include "board_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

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

// What a register of the description is on the board.
struct BoardRegister {
  enum class Kind { None, Core, Banked, System, Mpu } kind = Kind::None;
  sim::Reg reg = sim::Reg::R0;
  sim::Mode mode = sim::Mode::User;
  sim::Banked banked = sim::Banked::SP;
  sim::SysReg sys = sim::SysReg::MIDR;
  int region = 0;
  sim::MpuReg mpu = sim::MpuReg::Base;
};

BoardRegister find_board_register(int regno, const std::string& name) {
  using K = BoardRegister::Kind;
  BoardRegister b;
  if (regno < kRegisterCount) {
    b.kind = K::Core;
    b.reg = regno == kCpsrRegister ? sim::Reg::CPSR : static_cast<sim::Reg>(regno);
    return b;
  }
  if (name == "spsr") {
    b.kind = K::Core;
    b.reg = sim::Reg::SPSR;
    return b;
  }
  if (auto bar = name.find('_'); bar != std::string::npos) {
    const std::string which = name.substr(0, bar), mode = name.substr(bar + 1);
    const std::pair<const char*, sim::Mode> modes[] = {
        {"usr", sim::Mode::User}, {"fiq", sim::Mode::Fiq},   {"irq", sim::Mode::Irq},
        {"svc", sim::Mode::Svc},  {"abt", sim::Mode::Abort}, {"und", sim::Mode::Undefined}};
    const std::pair<const char*, sim::Banked> regs[] = {
        {"sp", sim::Banked::SP},   {"lr", sim::Banked::LR},   {"spsr", sim::Banked::SPSR},
        {"r8", sim::Banked::R8},   {"r9", sim::Banked::R9},   {"r10", sim::Banked::R10},
        {"r11", sim::Banked::R11}, {"r12", sim::Banked::R12}};
    for (const auto& [text, m] : modes)
      if (mode == text) {
        b.mode = m;
        for (const auto& [rtext, r] : regs)
          if (which == rtext) {
            b.kind = K::Banked;
            b.banked = r;
          }
      }
    return b;
  }
  for (int i = 0; i <= static_cast<int>(sim::SysReg::TPIDRPRW); ++i)
    if (name == sim::to_string(static_cast<sim::SysReg>(i))) {
      b.kind = K::System;
      b.sys = static_cast<sim::SysReg>(i);
      return b;
    }
  for (sim::MpuReg mpu : {sim::MpuReg::Base, sim::MpuReg::Size, sim::MpuReg::Access}) {
    const std::string prefix = sim::to_string(mpu);
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      b.kind = K::Mpu;
      b.mpu = mpu;
      b.region = std::stoi(name.substr(prefix.size()));
      return b;
    }
  }
  return b;
}

// By register number, found once from the names of the description.
const BoardRegister& board_register(int regno) {
  static const std::vector<BoardRegister> map = [] {
    std::vector<BoardRegister> out;
    const auto& table = register_table();
    for (std::size_t n = 0; n < table.size(); ++n)
      out.push_back(find_board_register(static_cast<int>(n), table[n].name));
    return out;
  }();
  static const BoardRegister none;
  return regno >= 0 && static_cast<std::size_t>(regno) < map.size() ? map[static_cast<std::size_t>(regno)] : none;
}

bool has_spsr(std::uint32_t cpsr) {
  const auto mode = static_cast<sim::Mode>(cpsr & 0x1F);
  return mode != sim::Mode::User && mode != sim::Mode::System;
}

}  // namespace

bool BoardTarget::valid_thread(int thread) const {
  return thread >= 1 && thread <= sim::kCoreCount && board_.started(thread - 1);
}

std::vector<int> BoardTarget::threads() const {
  std::vector<int> out;
  for (int core = 0; core < sim::kCoreCount; ++core)
    if (board_.started(core)) out.push_back(core + 1);
  if (out.empty()) out.push_back(1);  // the primary core is there even when held in reset
  return out;
}

Status BoardTarget::read_register(int thread, int regno, std::uint32_t& value) {
  if (thread < 1 || thread > sim::kCoreCount) return Status::BadArgument;
  const int core = thread - 1;
  const BoardRegister& b = board_register(regno);
  using K = BoardRegister::Kind;
  if (b.kind == K::Core && b.reg == sim::Reg::SPSR) {
    auto cpsr = board_.read_register(core, sim::Reg::CPSR);
    if (cpsr && !has_spsr(*cpsr)) return Status::Unavailable;
  }
  sim::Result<std::uint32_t> r = sim::Error{"no such register"};
  switch (b.kind) {
    case K::None: return Status::BadArgument;
    case K::Core: r = board_.read_register(core, b.reg); break;
    case K::Banked: r = board_.read_banked(core, b.mode, b.banked); break;
    case K::System: r = board_.read_system(core, b.sys); break;
    case K::Mpu: r = board_.read_mpu_region(core, b.region, b.mpu); break;
  }
  if (!r) return Status::BadArgument;
  value = *r;
  return Status::Ok;
}

Status BoardTarget::write_register(int thread, int regno, std::uint32_t value, std::string& why) {
  const BoardRegister& b = board_register(regno);
  using K = BoardRegister::Kind;
  if (b.kind == K::None || !valid_thread(thread)) return Status::BadArgument;
  const int core = thread - 1;
  sim::Status s;
  switch (b.kind) {
    case K::None: return Status::BadArgument;
    case K::Core: s = board_.write_register(core, b.reg, value); break;
    case K::Banked: s = board_.write_banked(core, b.mode, b.banked, value); break;
    case K::System: s = board_.write_system(core, b.sys, value); break;
    case K::Mpu: s = board_.write_mpu_region(core, b.region, b.mpu, value); break;
  }
  if (s) return Status::Ok;
  // The board's messages name the register, except for the banked ones.
  why = b.kind == K::Banked ? register_table()[static_cast<std::size_t>(regno)].name + ": " + s.error()
                            : s.error();
  return Status::Refused;
}

Status BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  if (out.empty()) return Status::Ok;
  auto bytes = board_.read_memory(address, out.size());
  if (!bytes || bytes->size() != out.size()) return Status::NoMemory;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return Status::Ok;
}

Status BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (data.empty()) return Status::Ok;
  return board_.write_memory(address, std::vector<std::uint8_t>(data.begin(), data.end()))
             ? Status::Ok
             : Status::NoMemory;
}

Status BoardTarget::insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) {
  if (kind == BreakKind::Software || kind == BreakKind::Hardware) {
    if (breakpoints_.count(address)) {
      breakpoints_[address] = kind;  // the same place again: still one stop
      return Status::Ok;
    }
    if (breakpoints_.size() >= kMaxBreakpoints) return Status::Full;
    if (!board_.add_breakpoint(address)) return Status::NoMemory;
    breakpoints_[address] = kind;
    return Status::Ok;
  }
  if (length == 0) return Status::BadArgument;
  if (watchpoints_.size() >= kMaxWatchpoints) return Status::Full;
  if (!board_.add_watchpoint(address, length, watch_kind(kind))) return Status::BadArgument;
  watchpoints_.emplace(address, length, kind);
  return Status::Ok;
}

Status BoardTarget::remove_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) {
  if (kind == BreakKind::Software || kind == BreakKind::Hardware) {
    auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return Status::BadArgument;
    breakpoints_.erase(it);
    return board_.remove_breakpoint(address) ? Status::Ok : Status::BadArgument;
  }
  auto it = watchpoints_.find(std::tuple{address, length, kind});
  if (it == watchpoints_.end()) return Status::BadArgument;
  watchpoints_.erase(it);
  return board_.remove_watchpoint(address, length, watch_kind(kind)) ? Status::Ok
                                                                      : Status::BadArgument;
}

void BoardTarget::remove_all_breakpoints() {
  for (const auto& [address, kind] : breakpoints_) (void)board_.remove_breakpoint(address);
  for (const auto& [address, length, kind] : watchpoints_)
    (void)board_.remove_watchpoint(address, length, watch_kind(kind));
  breakpoints_.clear();
  watchpoints_.clear();
}

void BoardTarget::resume(std::span<const ThreadAction> actions) {
  plan_ = Plan::Idle;
  std::vector<int> running;
  for (const auto& a : actions) {
    if (!valid_thread(a.thread)) continue;
    int core = a.thread - 1;
    if (a.action == Action::Step) {
      // A step is one instruction of one core; the others wait. Running them
      // along would let a step end at some other core's breakpoint.
      plan_ = Plan::Step;
      step_core_ = core;
      return;
    }
    if (a.action == Action::Continue) running.push_back(core);
  }
  if (running.empty()) return;
  plan_ = Plan::Run;
  // A core reported stopped at a breakpoint runs that instruction first:
  // the board sees to that.
  only_core_ = running.size() == 1 && threads().size() > 1 ? running.front() : -1;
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

StopEvent BoardTarget::step_core(int core) {
  auto r = board_.step(core);
  if (!r) {
    log_ << "sieve-sim: step of core " << core << " failed: " << r.error() << std::endl;
    return {StopKind::Halted, core + 1};
  }
  return translate(*r);
}

std::optional<StopEvent> BoardTarget::run_quantum() {
  note_.clear();
  switch (plan_) {
    case Plan::Idle:
      return std::nullopt;
    case Plan::Step:
      plan_ = Plan::Idle;
      return step_core(step_core_);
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
    log_ << "sieve-sim: run failed: " << r.error() << std::endl;
    plan_ = Plan::Idle;
    return StopEvent{StopKind::Halted, 1};
  }
  // A slice that ends just before a breakpoint's instruction needs nothing
  // here: the next slice stops on it at once, as it was never reported.
  if (r->kind == sim::StopKind::Condition) return std::nullopt;
  plan_ = Plan::Idle;
  return translate(*r);
}

void BoardTarget::halt() {
  // Between slices nothing runs; stopping is forgetting the plan.
  plan_ = Plan::Idle;
  board_.clear_stop_request();
}

void BoardTarget::reset() {
  plan_ = Plan::Idle;
  if (auto s = board_.reset(); !s) log_ << "sieve-sim: reset failed: " << s.error() << std::endl;
}

Status BoardTarget::start_secondary(std::string& message) {
  if (board_.started(1)) {
    message = "the second core (core 1) is already running";
    return Status::Busy;
  }
  if (auto s = board_.start_secondary(); !s) {
    message = "cannot start the second core: " + s.error();
    return Status::Busy;
  }
  // Not by thread number: gdb numbers the core afresh each time it appears
  // (after a reset it is thread 3, 4, ...). `info threads` shows it.
  message = "second core (core 1) started at _start_secondary; `info threads` lists it";
  return Status::Ok;
}

std::string BoardTarget::watchdog_log() { return board_.watchdog().report(); }

}  // namespace gdb

namespace gdb {

sim::Result<sim::trace::Trace*> BoardTarget::trace() {
  if (trace_) return trace_.get();
  const sim::ElfImage* image = board_.image();
  if (!image) return sim::Error{"the server has no image file to read variables from; start it with one (sieve-sim --gdb PORT IMAGE)"};
  auto symbols = [this](const std::string& name) -> std::optional<std::uint32_t> {
    sim::Result<std::uint32_t> a = board_.address_of(name);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  };
  auto info = sim::trace::DebugInfo::open(image->path, symbols);
  if (!info) return sim::Error{info.error()};
  auto made = sim::trace::Trace::create(board_, std::shared_ptr<const sim::trace::DebugInfo>(std::move(info).value()));
  if (!made) return sim::Error{made.error()};
  trace_ = std::move(made).value();
  return trace_.get();
}

std::string BoardTarget::start_sampling() {
  sim::Status s;
  if (trace_every_) {
    s = trace_->sample_every(trace_core_, trace_every_);
  } else {
    sim::Result<std::uint32_t> point = trace_point_ ? sim::Result<std::uint32_t>(*trace_point_)
                                                    : sim::trace::default_point(board_);
    if (!point) return "trace: " + point.error() + "\n";
    s = trace_->sample_at(*point);
  }
  if (!s) return "trace: " + s.error() + "\n";
  return trace_->status();
}

std::string BoardTarget::trace_start(const std::vector<std::string>& variables) {
  auto t = trace();
  if (!t) return "trace: " + t.error() + "\n";
  if (sim::Status s = (*t)->set_variables(variables); !s) return s.error() + "\n";
  return start_sampling();
}

std::string BoardTarget::trace_at(const std::string& where) {
  auto t = trace();
  if (!t) return "trace: " + t.error() + "\n";
  sim::Result<std::uint32_t> point = where == "pass" ? sim::trace::default_point(board_)
                                                     : sim::trace::code_point(board_, (*t)->debug_info(), where);
  if (!point) return "trace at: " + point.error() + "\n";
  trace_point_ = *point;
  trace_every_ = 0;
  if ((*t)->variables().empty()) return "trace: will sample at 0x" + hex_number(*point) + "; name the variables (monitor trace VAR...)\n";
  return start_sampling();
}

std::string BoardTarget::trace_every(std::uint64_t instructions, int thread) {
  if (thread < 1 || thread > sim::kCoreCount) return "trace every: no thread " + std::to_string(thread) + " (1 or 2)\n";
  if (instructions == 0) return "trace every: 0 instructions is no interval\n";
  auto t = trace();
  if (!t) return "trace: " + t.error() + "\n";
  trace_every_ = instructions;
  trace_core_ = thread - 1;
  if ((*t)->variables().empty()) return "trace: will sample every " + std::to_string(instructions) + " instructions; name the variables (monitor trace VAR...)\n";
  return start_sampling();
}

std::string BoardTarget::trace_status() {
  if (!trace_) return "trace off: no variables (monitor trace VAR... starts one)\n";
  const std::string saved = saves_ ? saves_->status() : std::string();
  return trace_->status() + (saved.empty() ? "" : "last save: " + saved + "\n");
}

std::string BoardTarget::trace_save(const std::string& name) {
  if (!trace_ || trace_->variables().empty()) return "trace: nothing to save (monitor trace VAR... starts one)\n";
  if (!saves_) saves_ = std::make_unique<sim::trace::TraceSaves>(trace_dir_);
  return saves_->save(*trace_, name);
}

std::string BoardTarget::trace_off() {
  if (!trace_) return "trace off\n";
  trace_->off();
  return "trace off; " + std::to_string(trace_->rows().size()) + " rows kept (monitor trace save FILE writes them)\n";
}

}  // namespace gdb
