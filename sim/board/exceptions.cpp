// Exception entry as ARMv7-R takes it, and finding the instruction that
// faulted inside a translated block.
#include "board/board_internal.h"

#include "board/fault_decode.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

// ---------------------------------------------------------------- exceptions

std::optional<StopReason> Board::take_exception(int i, ExceptionKind kind, std::uint32_t pc,
                                                std::uint32_t link, std::uint32_t data_address) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  struct Entry { Mode mode; std::uint32_t offset; bool mask_a; };
  Entry e{};
  switch (kind) {
    case ExceptionKind::Undefined: e = {Mode::Undefined, 0x04, false}; break;
    case ExceptionKind::Svc: e = {Mode::Svc, 0x08, false}; break;
    case ExceptionKind::PrefetchAbort: e = {Mode::Abort, 0x0C, true}; break;
    case ExceptionKind::DataAbort: e = {Mode::Abort, 0x10, true}; break;
    case ExceptionKind::Irq: e = {Mode::Irq, 0x18, true}; break;
  }
  const std::uint32_t old = c.reg(engine::Reg::CPSR);
  const std::uint32_t sctlr = c.sctlr();
  std::uint32_t cpsr = old & ~(kModeMask | kCpsrT | kCpsrJ | kCpsrIt | kCpsrE);
  cpsr |= static_cast<std::uint32_t>(e.mode) | kCpsrI;
  if (e.mask_a) cpsr |= kCpsrA;
  if (sctlr & kSctlrEe) cpsr |= kCpsrE;
  if (sctlr & kSctlrTe) cpsr |= kCpsrT;
  // Low vectors (base 0x0, RAM on this board) are routed to the table at
  // the start of the code region; high vectors have no memory behind them.
  const std::uint32_t base = (sctlr & kSctlrV) ? 0xFFFF0000u : kCodeBase;
  const std::uint32_t vector = base + e.offset;
  c.set_reg(engine::Reg::CPSR, cpsr);  // first: it selects the banked SPSR and LR
  c.set_reg(engine::Reg::SPSR, old);
  c.set_reg(engine::Reg::LR, link);
  c.set_reg(engine::Reg::PC, vector);
  ExceptionRecord r;
  r.core = i;
  r.kind = kind;
  r.pc = pc;
  r.vector = vector;
  r.link = link;
  r.spsr = old;
  r.data_address = data_address;
  r.instructions = s.icount;
  r.sequence = ++sequence_;
  exception_log_.push_back(r);
  s.fresh_vector = true;
  s.last_vector = vector;
  if (vector_catch_) {
    StopReason stop;
    stop.kind = StopKind::VectorCatch;
    stop.core = i;
    stop.pc = vector;
    stop.data_address = data_address;
    stop.exception = kind;
    return stop;
  }
  return std::nullopt;
}

std::uint32_t Board::resolve_fault_pc(int i, std::uint32_t data_address) const {
  const CoreState& s = *cores_[i];
  // The engine reports a data fault with the pc of the block, not of the
  // instruction: find the instruction in the block that accesses the address.
  if (!s.blk_valid) return s.core->pc();
  return find_access(i, data_address, s.blk_start).value_or(s.blk_start);
}

std::optional<std::uint32_t> Board::find_access(int i, std::uint32_t data_address,
                                                std::uint32_t from) const {
  const CoreState& s = *cores_[i];
  // The registers are the engine's at the access (it saves them before a
  // slow memory path); only the pc is left at the block. ARM code only: the
  // Thumb-2 runtime routines never touch a device or fault.
  if (!s.blk_valid || (s.core->reg(engine::Reg::CPSR) & kCpsrT)) return std::nullopt;
  std::array<std::uint32_t, 16> regs{};
  for (int r = 0; r < 15; ++r) regs[r] = s.core->reg(r);
  for (std::uint32_t a = from; a < s.blk_start + s.blk_size; a += 4) {
    const std::uint8_t* p = host_pointer(a, 4);
    if (!p) break;
    const std::uint32_t insn = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    regs[15] = a + 8;
    const std::optional<AccessRange> range = arm_access_range(insn, regs);
    if (range && data_address - range->first < range->length) return a;
  }
  return std::nullopt;
}

Status Board::set_irq(int core, bool asserted) {
  Status ok = check_core(core);
  if (!ok) return ok;
  cores_[core]->irq = asserted;
  return {};
}


}  // namespace sim
