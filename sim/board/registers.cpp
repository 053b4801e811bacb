// Registers of a core as the debugger sees them, banked registers of the
// other modes included.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

// ---------------------------------------------------------------- registers

namespace {

bool valid_mode(std::uint32_t mode) {
  switch (static_cast<Mode>(mode)) {
    case Mode::User: case Mode::Fiq: case Mode::Irq: case Mode::Svc: case Mode::Abort:
    case Mode::Undefined: case Mode::System:
      return true;
  }
  return false;
}

// The engine ignores a CPSR with no valid mode whole, without a word: say
// so instead.
Status check_write(const Core& c, Reg reg, std::uint32_t value) {
  if (reg == Reg::CPSR) {
    if (!valid_mode(value & kModeMask)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "0x%02X", value & kModeMask);
      return Error{"CPSR " + hex(value) + ": mode " + mode +
                   " is not a mode of this core (User 0x10, FIQ 0x11, IRQ 0x12, Supervisor 0x13, "
                   "Abort 0x17, Undefined 0x1B, System 0x1F)"};
    }
    if (value & kCpsrJ) return Error{"CPSR " + hex(value) + ": J set; the core has no Jazelle or ThumbEE state"};
  }
  if (reg == Reg::SPSR && !has_spsr(c.reg(engine::Reg::CPSR))) {
    return Error{"no SPSR in User or System mode"};
  }
  return {};
}

}  // namespace

Result<std::uint32_t> Board::read_register(int core, Reg reg) const {
  if (reg == Reg::SCTLR) return read_system(core, SysReg::SCTLR);
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  const Core& c = *cores_[core]->core;
  if (reg == Reg::SPSR && !has_spsr(c.reg(engine::Reg::CPSR))) {
    return Error{"core " + std::to_string(core) + ": no SPSR in User or System mode"};
  }
  const std::uint32_t value = c.reg(static_cast<int>(reg));
  if (Status failed = engine_failure(core, "read register"); !failed) return Error{failed.error()};
  return value;
}

Status Board::write_register(int core, Reg reg, std::uint32_t value) {
  history_changed();  // a change from outside: the recorded future no longer follows
  if (reg == Reg::SCTLR) return write_system(core, SysReg::SCTLR, value);
  Status ok = check_core(core);
  if (!ok) return ok;
  Core& c = *cores_[core]->core;
  if (Status valid = check_write(c, reg, value); !valid) {
    return Error{"core " + std::to_string(core) + ": " + valid.error()};
  }
  {
    if (reg == Reg::PC && (value & 1u) && !(c.reg(engine::Reg::CPSR) & kCpsrT)) {
      // Bit 0 of a pc in ARM state names a Thumb address, as a BX target
      // does: the core goes to Thumb state there (the engine would drop the
      // bit and stay in ARM state). gdb calls a Thumb routine this way: the
      // pc with bit 0, then CPSR with T.
      c.set_reg(engine::Reg::CPSR, c.reg(engine::Reg::CPSR) | kCpsrT);
    }
    c.set_reg(static_cast<int>(reg), value);
    if (reg == Reg::PC) {
      // Where the debugger puts the core it starts: a breakpoint there is
      // passed, as at a reported stop.
      cores_[core]->held_at = c.pc();
      // A debugger that moves the pc is progress of its own: faults from
      // there start a fresh count towards a lockup.
      cores_[core]->entry_icount.reset();
    }
  }
  return engine_failure(core, "write register");
}

// The engine has no names for other modes' registers: visit the mode, do the
// access there, and come back. User and System share one bank.
template <typename Access>
static auto in_mode(engine::Core& c, Mode mode, Banked which, Access access) {
  if (mode == Mode::User) mode = Mode::System;
  const std::uint32_t old = c.reg(engine::Reg::CPSR);
  c.set_reg(engine::Reg::CPSR, (old & ~kModeMask) | static_cast<std::uint32_t>(mode));
  int r = 0;
  switch (which) {
    case Banked::SP: r = static_cast<int>(engine::Reg::SP); break;
    case Banked::LR: r = static_cast<int>(engine::Reg::LR); break;
    case Banked::SPSR: r = static_cast<int>(engine::Reg::SPSR); break;
    default: r = 8 + (static_cast<int>(which) - static_cast<int>(Banked::R8)); break;
  }
  struct Restore {
    engine::Core& c;
    std::uint32_t cpsr;
    ~Restore() { c.set_reg(engine::Reg::CPSR, cpsr); }
  } restore{c, old};
  return access(r);
}

static Status check_banked(Mode mode, Banked which) {
  if (which == Banked::SPSR && (mode == Mode::User || mode == Mode::System)) {
    return Error{"no SPSR in User or System mode"};
  }
  if (which != Banked::SP && which != Banked::LR && which != Banked::SPSR && mode != Mode::Fiq) {
    return Error{"r8 to r12 are banked in FIQ mode only; other modes use User's"};
  }
  if (!valid_mode(static_cast<std::uint32_t>(mode))) return Error{"no such mode " + hex(static_cast<std::uint32_t>(mode))};
  return {};
}

Result<std::uint32_t> Board::read_banked(int core, Mode mode, Banked which) const {
  Status ok = check_core(core);
  if (ok) ok = check_banked(mode, which);
  if (!ok) return Error{ok.error()};
  Core& c = *cores_[core]->core;
  const std::uint32_t value = in_mode(c, mode, which, [&](int r) { return c.reg(r); });
  if (Status failed = engine_failure(core, "read banked register"); !failed) return Error{failed.error()};
  return value;
}

Status Board::write_banked(int core, Mode mode, Banked which, std::uint32_t value) {
  history_changed();  // a change from outside: the recorded future no longer follows
  Status ok = check_core(core);
  if (ok) ok = check_banked(mode, which);
  if (!ok) return ok;
  Core& c = *cores_[core]->core;
  in_mode(c, mode, which, [&](int r) { c.set_reg(r, value); });
  return engine_failure(core, "write banked register");
}

// ------------------------------------------------------------- CP15 registers

namespace {

// A Cortex-R5 of a two-core cluster: the M bit, U clear (part of a
// multiprocessor system), the core's number in Aff0. The model's own reads
// 0xC0000000 on both engines, each of which thinks it is alone.
std::uint32_t mpidr(int core) { return 0x80000000u | static_cast<std::uint32_t>(core); }

// A CP15 register written as the model takes it: a value it does not keep
// is refused, and the register left as it was.
Status write_cp15(Core& c, SysReg reg, std::uint32_t value) {
  const SystemRegister& r = system_register(reg);
  if (reg == SysReg::SCTLR) {
    c.set_sctlr(value);
    c.drop_all_cache();  // translated code depends on the system configuration
    return {};
  }
  const std::uint32_t before = c.cp15(cp15_id(reg));
  if (r.access == RegisterAccess::Constant && value != before) {
    return Error{std::string(r.name) + ": the core model holds it at " + hex(before) +
                 "; writing " + hex(value) + " would change nothing"};
  }
  c.set_cp15(cp15_id(reg), value);
  const std::uint32_t after = c.cp15(cp15_id(reg));
  if (after == value) return {};
  c.set_cp15(cp15_id(reg), before);
  if (reg == SysReg::RGNR) {
    return Error{"RGNR " + std::to_string(value) + ": the MPU has regions 0 to " + std::to_string(kMpuRegions - 1)};
  }
  return Error{std::string(r.name) + ": the core keeps " + hex(after) + ", not " + hex(value)};
}

}  // namespace

Result<std::uint32_t> Board::read_system(int core, SysReg reg) const {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  if (reg == SysReg::MPIDR) return mpidr(core);
  const Core& c = *cores_[core]->core;
  const std::uint32_t value = reg == SysReg::SCTLR ? c.sctlr() : c.cp15(cp15_id(reg));
  if (Status failed = engine_failure(core, std::string("read ") + system_register(reg).name); !failed) return Error{failed.error()};
  return value;
}

Status Board::write_system(int core, SysReg reg, std::uint32_t value) {
  history_changed();  // a change from outside: the recorded future no longer follows
  Status ok = check_core(core);
  if (!ok) return ok;
  const SystemRegister& r = system_register(reg);
  if (r.access == RegisterAccess::ReadOnly) return Error{std::string(r.name) + " is read-only"};
  Core& c = *cores_[core]->core;
  const Status written = write_cp15(c, reg, value);
  // An engine call that failed says more than what it left behind.
  if (Status failed = engine_failure(core, std::string("write ") + r.name); !failed) return failed;
  return written;
}

Result<std::uint32_t> Board::read_mpu_region(int core, int region, MpuReg reg) const {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  Result<std::uint32_t> r = Mpu(*cores_[core]->core).read(region, reg);
  if (Status failed = engine_failure(core, std::string("read ") + to_string(reg)); !failed) return Error{failed.error()};
  return r;
}

Status Board::write_mpu_region(int core, int region, MpuReg reg, std::uint32_t value) {
  history_changed();  // a change from outside: the recorded future no longer follows
  Status ok = check_core(core);
  if (!ok) return ok;
  const Status written = Mpu(*cores_[core]->core).write(region, reg, value);
  if (Status failed = engine_failure(core, std::string("write ") + to_string(reg)); !failed) return failed;
  return written;
}

void Board::reset_system_registers(int i) {
  // Fault and thread-id registers are UNKNOWN at reset on the core; zero is
  // one such value, and leaves nothing from before the reset behind, as the
  // engine lives on. So for the MPU's regions (Mpu::reset).
  Core& c = *cores_[i]->core;
  for (SysReg reg : {SysReg::DFSR, SysReg::IFSR, SysReg::DFAR, SysReg::IFAR, SysReg::CONTEXTIDR,
                     SysReg::TPIDRURW, SysReg::TPIDRURO, SysReg::TPIDRPRW}) {
    c.set_cp15(cp15_id(reg), 0);
  }
  Mpu(c).reset();
}

}  // namespace sim
