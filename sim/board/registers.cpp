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

Result<std::uint32_t> Board::read_register(int core, Reg reg) const {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  const Core& c = *cores_[core]->core;
  try {
    if (reg == Reg::SCTLR) return c.sctlr();
    if (reg == Reg::SPSR) {
      const std::uint32_t mode = c.reg(engine::Reg::CPSR) & kModeMask;
      if (mode == static_cast<std::uint32_t>(Mode::User) || mode == static_cast<std::uint32_t>(Mode::System)) {
        return Error{"core " + std::to_string(core) + ": no SPSR in User or System mode"};
      }
    }
    return c.reg(static_cast<int>(reg));
  } catch (const engine::EngineError& e) {
    return Error{"read register: " + e.message};
  }
}

Status Board::write_register(int core, Reg reg, std::uint32_t value) {
  Status ok = check_core(core);
  if (!ok) return ok;
  Core& c = *cores_[core]->core;
  try {
    if (reg == Reg::SCTLR) {
      c.set_sctlr(value);
      c.drop_all_cache();  // translated code depends on the system configuration
      return {};
    }
    if (reg == Reg::SPSR) {
      const std::uint32_t mode = c.reg(engine::Reg::CPSR) & kModeMask;
      if (mode == static_cast<std::uint32_t>(Mode::User) || mode == static_cast<std::uint32_t>(Mode::System)) {
        return Error{"core " + std::to_string(core) + ": no SPSR in User or System mode"};
      }
    }
    c.set_reg(static_cast<int>(reg), value);
    if (reg == Reg::PC) cores_[core]->held_at.reset();
  } catch (const engine::EngineError& e) {
    return Error{"write register: " + e.message};
  }
  return {};
}

// The engine has no names for other modes' registers: visit the mode, do the
// access there, and come back. User and System share one bank.
template <typename Access>
static auto in_mode(engine::Core& c, Mode mode, Banked which, Access access) {
  if (mode == Mode::User) mode = Mode::System;
  const std::uint32_t old = c.reg(engine::Reg::CPSR);
  c.set_reg(engine::Reg::CPSR, (old & ~kModeMask) | static_cast<std::uint32_t>(mode));
  const engine::Reg r = which == Banked::SP ? engine::Reg::SP
                        : which == Banked::LR ? engine::Reg::LR : engine::Reg::SPSR;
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
  return {};
}

Result<std::uint32_t> Board::read_banked(int core, Mode mode, Banked which) const {
  Status ok = check_core(core);
  if (ok) ok = check_banked(mode, which);
  if (!ok) return Error{ok.error()};
  Core& c = *cores_[core]->core;
  try {
    return in_mode(c, mode, which, [&](engine::Reg r) { return c.reg(r); });
  } catch (const engine::EngineError& e) {
    return Error{"read banked register: " + e.message};
  }
}

Status Board::write_banked(int core, Mode mode, Banked which, std::uint32_t value) {
  Status ok = check_core(core);
  if (ok) ok = check_banked(mode, which);
  if (!ok) return ok;
  Core& c = *cores_[core]->core;
  try {
    in_mode(c, mode, which, [&](engine::Reg r) { c.set_reg(r, value); });
  } catch (const engine::EngineError& e) {
    return Error{"write banked register: " + e.message};
  }
  return {};
}


}  // namespace sim
