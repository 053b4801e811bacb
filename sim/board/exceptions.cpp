// Exception entry as ARMv7-R takes it, and finding the instruction that
// faulted inside a translated block.
#include "board/board_internal.h"

#include "board/fault_decode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

// ---------------------------------------------------------------- exceptions

namespace {

// Where an exception sends the core: its mode, its vector's offset, and
// whether it masks asynchronous aborts.
struct Vectoring {
  Mode mode;
  std::uint32_t offset;
  bool mask_a;
};

Vectoring vectoring(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::Undefined: return {Mode::Undefined, 0x04, false};
    case ExceptionKind::Svc: return {Mode::Svc, 0x08, false};
    case ExceptionKind::PrefetchAbort: return {Mode::Abort, 0x0C, true};
    case ExceptionKind::DataAbort: return {Mode::Abort, 0x10, true};
    case ExceptionKind::Irq: break;
  }
  return {Mode::Irq, 0x18, true};
}

}  // namespace

std::optional<StopReason> Board::take_exception(int i, const Entry& entry) {
  CoreState& s = *cores_[i];
  // A core that faults before retiring a single instruction since its last
  // exception entry makes no progress: at the very vector it was sent to it
  // never will, and after kLockupEntries such entries it is going round in
  // circles. The run ends there, the core left at the faulting instruction.
  const bool stalled = s.entry_icount && *s.entry_icount == s.icount;
  if (stalled && (entry.pc == s.last_vector || s.stalled_entries + 1 >= kLockupEntries)) {
    return StopReason::lockup(i, entry.pc, entry.kind, entry.address, s.last_vector);
  }
  s.stalled_entries = stalled ? s.stalled_entries + 1 : 0;
  s.entry_icount = s.icount;
  ++s.entries;
  const std::uint32_t spsr = s.core->reg(engine::Reg::CPSR);
  const std::uint32_t vector = enter_exception_mode(i, entry);
  record_fault(i, entry.kind, entry.pc, entry.address, entry.status);
  log_exception(i, entry, vector, spsr);
  s.last_vector = vector;
  if (vector_catch_) return StopReason::caught(i, vector, entry.kind, entry.address);
  return std::nullopt;
}

std::uint32_t Board::enter_exception_mode(int i, const Entry& entry) {
  Core& c = *cores_[i]->core;
  const Vectoring v = vectoring(entry.kind);
  const std::uint32_t old = c.reg(engine::Reg::CPSR);
  const std::uint32_t sctlr = c.sctlr();
  std::uint32_t cpsr = old & ~(kModeMask | kCpsrT | kCpsrJ | kCpsrIt | kCpsrE);
  cpsr |= static_cast<std::uint32_t>(v.mode) | kCpsrI;
  if (v.mask_a) cpsr |= kCpsrA;
  if (sctlr & kSctlrEe) cpsr |= kCpsrE;
  if (sctlr & kSctlrTe) cpsr |= kCpsrT;
  // Low vectors (base 0x0, RAM on this board) are routed to the table at
  // the start of the code region; high vectors have no memory behind them.
  const std::uint32_t base = (sctlr & kSctlrV) ? 0xFFFF0000u : kCodeBase;
  const std::uint32_t vector = base + v.offset;
  c.set_reg(engine::Reg::CPSR, cpsr);  // first: it selects the banked SPSR and LR
  c.set_reg(engine::Reg::SPSR, old);
  c.set_reg(engine::Reg::LR, entry.link);
  c.set_reg(engine::Reg::PC, vector);
  return vector;
}

void Board::log_exception(int i, const Entry& entry, std::uint32_t vector, std::uint32_t spsr) {
  ExceptionRecord r;
  r.core = i;
  r.kind = entry.kind;
  r.pc = entry.pc;
  r.vector = vector;
  r.link = entry.link;
  r.spsr = spsr;
  r.data_address = entry.address;
  r.instructions = cores_[i]->icount;
  Deferred entered;
  entered.kind = Deferred::Kind::Exception;
  entered.exception = r;
  log_event(i, entered);
}

// Fault status as the Cortex-R5 reports it (short-descriptor format, PMSAv7):
// FS[3:0] in bits 3-0, FS[4] in bit 10, WnR in bit 11 (data side), and for
// external aborts SD in bit 12 (0: decode error, nothing answers at the
// address; 1: slave error, the memory refused the access).
namespace {
constexpr std::uint32_t kFsAlignment = 0x001;
constexpr std::uint32_t kFsDebugEvent = 0x002;  // BKPT
constexpr std::uint32_t kFsSyncExternal = 0x008;
constexpr std::uint32_t kFsrWnR = 1u << 11;
constexpr std::uint32_t kFsrSlaveError = 1u << 12;
constexpr engine::Core::Cp15 kDfsr = cp15_id(SysReg::DFSR), kIfsr = cp15_id(SysReg::IFSR),
                              kDfar = cp15_id(SysReg::DFAR), kIfar = cp15_id(SysReg::IFAR);

class CoreRegisters final : public RegisterSource {
 public:
  explicit CoreRegisters(const Core& core) : core_(core) {}
  std::uint32_t get(int n) const override {
    return core_.reg(n == 16 ? engine::Reg::CPSR : static_cast<engine::Reg>(n));
  }

 private:
  const Core& core_;
};

}  // namespace

std::optional<MemoryAccess> Board::decode_access(int i, std::uint32_t pc, bool thumb) const {
  const CoreRegisters regs(*cores_[i]->core);
  if (!thumb) {
    const std::uint8_t* p = host_pointer(pc, 4);
    if (!p) return std::nullopt;
    return arm_memory_access(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24), pc, regs);
  }
  const std::uint8_t* p = host_pointer(pc, 2);
  if (!p) return std::nullopt;
  const auto first = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  if (thumb_width(first) == 2) return thumb_memory_access(first, 0, pc, regs);
  const std::uint8_t* q = host_pointer(pc + 2, 2);
  if (!q) return std::nullopt;
  return thumb_memory_access(first, static_cast<std::uint16_t>(q[0] | (q[1] << 8)), pc, regs);
}

std::optional<Board::Entry> Board::alignment_fault(int i, std::uint32_t pc) const {
  // The engine makes LDRD, STRD, LDM, STM (PUSH and POP among them) at any
  // address; the architecture requires them word aligned whatever SCTLR.A
  // says. The core's registers are exact before an instruction it is about
  // to run alone, and so is the condition (a Thumb one from the IT state).
  // With SCTLR.A set every access must be aligned to its size (a word at
  // most for the multi-word ones).
  const Core& c = *cores_[i]->core;
  const std::uint32_t cpsr = c.reg(engine::Reg::CPSR);
  const bool thumb = (cpsr & kCpsrT) != 0;
  const std::optional<MemoryAccess> m = decode_access(i, pc, thumb);
  if (!m) return std::nullopt;
  std::uint32_t align = m->align;
  if ((c.sctlr() & kSctlrA) && !m->exclusive && m->length) align = std::max(align, std::min<std::uint32_t>(m->length, 4));
  if (m->first % align == 0) return std::nullopt;
  const unsigned cond = thumb ? it_condition(it_state(cpsr)) : m->cond;
  if (cond != 0xE && !condition_passed(cond, cpsr)) return std::nullopt;
  return Entry{ExceptionKind::DataAbort, pc, pc + 8, m->first, kFsAlignment | (m->load ? 0 : kFsrWnR)};
}

namespace {

// The registers mod 4 (the alignment of the addresses made from them), as
// far as they are known: -1 where not.
class Residues final : public RegisterSource {
 public:
  std::array<int, 16> r{};
  mutable bool unknown_asked = false;
  std::uint32_t get(int n) const override {
    if (n > 15 || r[static_cast<std::size_t>(n)] < 0) {
      unknown_asked = n <= 15;  // the CPSR's carry makes no address of an access that must be aligned
      return 0;
    }
    return static_cast<std::uint32_t>(r[static_cast<std::size_t>(n)]);
  }
  // After an instruction at `address`: what it wrote.
  void apply(const RegisterEffects& e, std::uint32_t address, bool thumb) {
    const RegisterEffects::Derived& d = e.derived;
    if (d.dest >= 0) {
      auto value = [&](int n) -> int {
        if (n == 15) return static_cast<int>((address + (thumb ? 4 : 8)) & 3);
        return r[static_cast<std::size_t>(n)];
      };
      int v = static_cast<int>(d.offset & 3);
      for (int n : {d.from, d.plus}) {
        if (n < 0) continue;
        const int x = value(n);
        v = x < 0 || v < 0 ? -1 : (n == d.plus && d.minus ? v - x : v + x) & 3;
      }
      r[static_cast<std::size_t>(d.dest)] = v;
    }
    for (int n = 0; n < 16; ++n) {
      if (e.clobbers & (1u << n)) r[static_cast<std::size_t>(n)] = -1;
    }
  }
};

constexpr std::uint32_t kNowhere = 0x40000000;  // no memory, and none for the length of any access after it
constexpr int kSp = 13;
constexpr int kFp = 11;               // the ARM frame pointer: word aligned in the image's code as SP is
constexpr unsigned kLongestBlock = 512;  // instructions: the engine's blocks hold no more

}  // namespace

Board::BlockAlignment Board::block_alignment(int i, std::uint32_t begin, std::uint32_t end, bool thumb,
                                             const std::array<int, 16>& start, unsigned in_it) const {
  // Each access's address is worked out mod 4 from the registers at
  // `begin` as far as they are known, following what the instructions
  // before it write. One at an address the core has an alignment hook on
  // needs nothing here; one that may be off its alignment gets a hook,
  // unless it is inside an IT block (the hook may not see the condition
  // there) or based on the pc (its address is known anyway): then its
  // block runs by steps. With no `end` the code is looked at to its first
  // write of the pc, as far as any block from `begin` can reach.
  const std::set<std::uint32_t>& hooked = cores_[i]->alignment_hooks;
  BlockAlignment out;
  Residues regs;
  regs.r = start;
  std::uint32_t a = begin;
  for (unsigned n = 0; n < kLongestBlock && (end == 0 || a < end); ++n) {
    const std::uint8_t* p = host_pointer(a, thumb ? 2 : 4);
    if (!p) break;  // no memory: a fetch there faults, no block goes on
    std::uint32_t insn = 0;
    std::uint16_t first = 0, second = 0;
    unsigned width = 4;
    RegisterEffects effects;
    bool may_access = false;
    if (thumb) {
      first = load_le16(p);
      width = thumb_width(first);
      if (width == 4) {
        const std::uint8_t* q = host_pointer(a + 2, 2);
        if (!q) break;
        second = load_le16(q);
      }
      effects = thumb_register_effects(first, second);
      may_access = thumb_may_access(first);
    } else {
      insn = load_le32(p);
      effects = arm_register_effects(insn);
      may_access = arm_may_access(insn);
    }
    if (may_access && !hooked.count(a)) {
      regs.unknown_asked = false;
      const std::optional<MemoryAccess> m =
          thumb ? thumb_memory_access(first, second, a, regs) : arm_memory_access(insn, a, regs);
      if (m && m->align > 1 && !m->exclusive && (regs.unknown_asked || m->first % m->align != 0)) {
        if (in_it || m->base < 0 || m->base == 15) {
          out.unsure = true;
        } else {
          out.hook_at = a;
        }
        out.writes_sctlr = true;  // not looked at further: it may
        return out;
      }
    }
    regs.apply(effects, a, thumb);
    if (effects.mode_change) out.kept_aligned = false;
    if (effects.writes_sctlr) out.writes_sctlr = true;
    a += width;
    if (in_it) --in_it;
    if (thumb) {
      if (const std::optional<std::uint8_t> it = it_begins(first)) in_it = 4u - static_cast<unsigned>(__builtin_ctz(*it & 0xFu));
    }
    if (end == 0 && effects.writes_pc) break;
  }
  // Exits and stops may end a block early, but a run ends there too and
  // the next looks at SP and the frame pointer again: only the end counts.
  if (regs.r[kSp] != 0 || regs.r[kFp] != 0) out.kept_aligned = false;
  return out;
}

Board::BlockLook Board::block_look(int i, std::uint32_t address, std::uint32_t end, bool thumb,
                                   bool* writes_sctlr) const {
  // What blocks from `address` need while SP and the frame pointer are
  // word aligned: nothing, a look at the next block (they may leave them
  // unaligned), or a look at each with the registers it starts with. To
  // `end`, or with none as far as any block from there can reach.
  std::array<int, 16> start;
  start.fill(-1);
  start[kSp] = 0;
  start[kFp] = 0;
  const BlockAlignment a = block_alignment(i, address, end, thumb, start, 0);
  *writes_sctlr = a.writes_sctlr;
  if (a.unsure || a.hook_at) return BlockLook::Each;
  return a.kept_aligned ? BlockLook::None : BlockLook::After;
}

Board::BlockAlignment Board::block_alignment_now(int i, std::uint32_t address, std::uint32_t size,
                                                 bool thumb) const {
  const Core& c = *cores_[i]->core;
  std::array<int, 16> start;
  for (int n = 0; n < 15; ++n) start[static_cast<std::size_t>(n)] = static_cast<int>(c.reg(n) & 3);
  start[15] = -1;
  const std::uint8_t it = thumb ? it_state(c.reg(engine::Reg::CPSR)) : 0;
  const unsigned in_it = (it & 0xF) ? 4u - static_cast<unsigned>(__builtin_ctz(it & 0xFu)) : 0;
  return block_alignment(i, address, address + size, thumb, start, in_it);
}

bool Board::frame_aligned(int i) const {
  const Core& c = *cores_[i]->core;
  return ((c.reg(kSp) | c.reg(kFp)) & 3) == 0;
}

void Board::add_alignment_hook(int i, std::uint32_t address) {
  CoreState& s = *cores_[i];
  if (!s.alignment_hooks.insert(address).second) return;
  s.alignment_hook_ids.push_back(s.core->add_code_hook(address, address, &Board::alignment_hook, &s));
  // The hook fires in code translated from now on; the blocks with the
  // instruction are decided again, knowing of it.
  s.core->drop_cache(address, address + 4);
  block_sizes_[i]->clear();
}

void Board::set_strict_alignment(int i, bool on) {
  // SCTLR.A set: a hook on every instruction looks at its access, as the
  // alignment hooks do at theirs (the engine ignores the bit). Slow, for as
  // long as the bit stays set.
  CoreState& s = *cores_[i];
  if (on == s.strict_hook.has_value()) return;
  if (on) {
    s.strict_hook = s.core->add_code_hook(1, 0, &Board::alignment_hook, &s);
  } else {
    s.core->remove_hook(*s.strict_hook);
    s.strict_hook.reset();
  }
  s.core->drop_all_cache();
}

void Board::alignment_hook(void* core_state, std::uint32_t address) {
  CoreState& s = *static_cast<CoreState*>(core_state);
  s.board->check_alignment_at(s, address);
}

void Board::check_alignment_at(CoreState& s, std::uint32_t pc) {
  // Before the instruction, with the registers and flags exact. The engine
  // cannot be stopped here (the rest of the block would run), so an access
  // off its alignment is sent where nothing answers: it faults before it
  // changes anything and ends the run. Its base is put back then (classify).
  if (s.stepping || s.alignment_entry || undoing(s.index)) return;
  const std::optional<Entry> fault = alignment_fault(s.index, pc);
  if (!fault) return;
  Core& c = *s.core;
  const std::optional<MemoryAccess> m = decode_access(s.index, pc, (c.reg(engine::Reg::CPSR) & kCpsrT) != 0);
  if (!m || m->base < 0 || m->base == 15) return;
  const std::uint32_t base = c.reg(m->base);
  c.set_reg(m->base, base + (kNowhere - m->first));
  // An address made from the base twice (LDR r0, [r1, r1]) does not move
  // with it; such an access is left alone.
  const std::optional<MemoryAccess> moved = decode_access(s.index, pc, (c.reg(engine::Reg::CPSR) & kCpsrT) != 0);
  if (!moved || moved->first != kNowhere) {
    c.set_reg(m->base, base);
    return;
  }
  s.alignment_entry = fault;
  s.redirected = {m->base, base};
  c.stop();
}

Board::AbortSite Board::engine_data_abort(int i, std::uint32_t engine_pc) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const bool thumb = (c.reg(engine::Reg::CPSR) & kCpsrT) != 0;
  // The registers are the core's before the refused instruction (the
  // engine puts them back, and the access is not made); the engine's pc is
  // that instruction's in every probe, but a pc at the block's start is
  // handled too. An access off the alignment it needs (an exclusive one) is
  // an alignment fault before the MPU is asked; otherwise the refused access
  // is the first one, in the order the core makes them (ascending, a word at
  // a time; SWP loads first), that the MPU refuses.
  auto refused = [&](std::uint32_t pc) -> std::optional<AbortSite> {
    const std::optional<MemoryAccess> m = decode_access(i, pc, thumb);
    if (!m || m->length == 0) return std::nullopt;
    if (m->first % m->align) return AbortSite{pc, m->first, kFsAlignment | (m->load ? 0 : kFsrWnR)};
    const std::uint32_t unit = std::min<std::uint32_t>(m->length, 4);
    for (std::uint32_t off = 0; off < m->length; off += unit) {
      const std::uint32_t address = m->first + off;
      if (m->load) {
        if (auto status = Mpu(c).refusal(address, MpuUse::Read)) return AbortSite{pc, address, *status};
      }
      if (m->store) {
        if (auto status = Mpu(c).refusal(address, MpuUse::Write)) {
          return AbortSite{pc, address, *status | kFsrWnR};
        }
      }
    }
    return std::nullopt;
  };
  if (auto site = refused(engine_pc)) return *site;
  if (s.blk_valid) {
    for (std::uint32_t a = s.blk_start; a < s.blk_start + s.blk_size; a += instruction_size(a, thumb)) {
      if (auto site = refused(a)) return *site;
    }
  }
  // The engine refused an access that the regions allow: a permission fault
  // at its pc is the most the board can say, DFAR left as it was.
  return AbortSite{engine_pc, c.cp15(kDfar), kFsPermission};
}

std::optional<std::uint32_t> Board::engine_fetch_status(int i, std::uint32_t address) {
  Core& c = *cores_[i]->core;
  // The engine raises a prefetch abort itself for the MPU; without the MPU
  // the board's bus faults decide.
  if (!(c.sctlr() & kSctlrM)) return std::nullopt;
  return Mpu(c).refusal(address, MpuUse::Execute).value_or(kFsPermission);
}

bool Board::mpu_allows_fetch(int i, std::uint32_t address) {
  Core& c = *cores_[i]->core;
  return (c.sctlr() & kSctlrM) && host_pointer(address & ~1u, 2) && !Mpu(c).refusal(address, MpuUse::Execute);
}

void Board::record_fault(int i, ExceptionKind kind, std::uint32_t pc, std::uint32_t data_address,
                         std::optional<std::uint32_t> known) {
  if (kind != ExceptionKind::DataAbort && kind != ExceptionKind::PrefetchAbort) return;
  Core& c = *cores_[i]->core;
  const bool data = kind == ExceptionKind::DataAbort;
  if (known) {
    c.set_cp15(data ? kDfsr : kIfsr, *known);
    c.set_cp15(data ? kDfar : kIfar, data_address);
    return;
  }
  // The aborts the board finds itself are the bus's: nothing answers at the
  // address, or the code region refuses a store.
  // A region there refused the access (a store to the code region); a hole
  // has nothing that answers.
  const bool refused = map_.find(data_address) != nullptr;
  std::uint32_t status = kFsSyncExternal | (refused ? kFsrSlaveError : 0);
  if (data) {
    if (c.fault_was_write()) status |= kFsrWnR;
    c.set_cp15(kDfsr, status);
    c.set_cp15(kDfar, data_address);
    return;
  }
  // A prefetch abort at an address the core can fetch from came from BKPT:
  // a debug event, with IFAR left as it was.
  if (host_pointer(pc & ~1u, 2)) {
    c.set_cp15(kIfsr, kFsDebugEvent);
    return;
  }
  c.set_cp15(kIfsr, status);
  c.set_cp15(kIfar, data_address);
}

namespace {

const char* vector_name(std::uint32_t vector) {
  switch (vector & 0x1F) {
    case 0x00: return "reset";
    case 0x04: return "undefined-instruction";
    case 0x08: return "supervisor-call";
    case 0x0C: return "prefetch-abort";
    case 0x10: return "data-abort";
    case 0x18: return "IRQ";
    case 0x1C: return "FIQ";
  }
  return "unknown";
}

}  // namespace

std::string describe_lockup(const StopReason& stop) {
  const char* fault = stop.exception ? to_string(*stop.exception) : "fault";
  std::string out = "core " + std::to_string(stop.core) + " locked up: " + fault + " at " + hex(stop.pc);
  if (stop.exception == ExceptionKind::DataAbort || stop.exception == ExceptionKind::PrefetchAbort) {
    out += " (address " + hex(stop.data_address) + ")";
  }
  if (stop.pc == stop.vector) {
    out += ", the " + std::string(vector_name(stop.vector)) +
           " vector itself: the core faults again before any instruction of its handler completes";
  } else {
    out += " after " + std::to_string(kLockupEntries) +
           " exceptions in a row with no instruction retired, the last through the " +
           vector_name(stop.vector) + " vector at " + hex(stop.vector);
  }
  return out;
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
  history_changed();
  return {};
}


}  // namespace sim
