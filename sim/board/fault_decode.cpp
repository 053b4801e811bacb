#include "board/fault_decode.h"

namespace sim {

namespace {

unsigned bit(std::uint32_t word, unsigned n) { return (word >> n) & 1u; }

unsigned popcount16(std::uint32_t list) { return static_cast<unsigned>(__builtin_popcount(list & 0xFFFFu)); }

std::uint32_t indexed(std::uint32_t base, std::uint32_t offset, bool pre, bool add) {
  if (!pre) return base;  // post-indexed: the access is at the base, the offset is written back after
  return add ? base + offset : base - offset;
}

// The shifted register offset of an ARM load or store.
std::uint32_t shifted(std::uint32_t insn, std::uint32_t rm, const RegisterSource& regs) {
  const unsigned amount = (insn >> 7) & 0x1F;
  switch ((insn >> 5) & 3) {
    case 0: return rm << amount;
    case 1: return amount ? rm >> amount : 0;
    case 2: return amount ? static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> amount)
                          : ((rm & 0x80000000u) ? 0xFFFFFFFFu : 0);
    default:
      if (amount) return (rm >> amount) | (rm << (32 - amount));
      return (rm >> 1) | (bit(regs.get(16), 29) << 31);  // RRX: the carry comes in at the top
  }
}

// An access that must be aligned to `align` bytes whatever SCTLR.A says.
MemoryAccess aligned(MemoryAccess a, std::uint32_t align) {
  a.align = align;
  return a;
}

// An access that must be aligned, its address based on register `base`
// (plus a constant, or another register).
MemoryAccess based(MemoryAccess a, std::uint32_t align, unsigned base) {
  a = aligned(a, align);
  a.base = static_cast<int>(base);
  return a;
}

// An exclusive access: aligned to its own size, checked by the engine.
MemoryAccess exclusive(MemoryAccess a, std::uint32_t align) {
  a = aligned(a, align);
  a.exclusive = true;
  return a;
}

MemoryAccess access(std::uint32_t first, std::uint32_t length, bool load, unsigned cond = 0xE) {
  MemoryAccess a;
  a.first = first;
  a.length = length;
  a.load = load;
  a.store = !load;
  a.cond = cond;
  return a;
}

}  // namespace

namespace {

std::optional<MemoryAccess> arm_access(std::uint32_t insn, std::uint32_t address, const RegisterSource& regs) {
  const unsigned cond = insn >> 28;
  if (cond == 0xF) return std::nullopt;  // unconditional space: hints, SRS, RFE; none in this image
  auto reg = [&](unsigned n) { return n == 15 ? address + 8 : regs.get(static_cast<int>(n)); };
  const unsigned rn = (insn >> 16) & 0xF;
  const bool pre = bit(insn, 24);
  const bool add = bit(insn, 23);
  const bool load = bit(insn, 20);

  // LDR, STR, LDRB, STRB (and their unprivileged forms), immediate or register offset.
  if ((insn & 0x0C000000u) == 0x04000000u) {
    const bool reg_offset = bit(insn, 25);
    if (reg_offset && bit(insn, 4)) return std::nullopt;  // media instructions
    const std::uint32_t offset = reg_offset ? shifted(insn, reg(insn & 0xF), regs) : (insn & 0xFFF);
    return access(indexed(reg(rn), offset, pre, add), bit(insn, 22) ? 1 : 4, load, cond);
  }
  // SWP, SWPB: a load and a store of the same bytes.
  if ((insn & 0x0FB00FF0u) == 0x01000090u) {
    MemoryAccess a = bit(insn, 22) ? access(reg(rn), 1, true, cond) : based(access(reg(rn), 4, true, cond), 4, rn);
    a.store = true;
    return a;
  }
  // LDREX, STREX and their double, byte and half-word forms.
  if ((insn & 0x0F800FF0u) == 0x01800F90u) {
    static constexpr std::uint32_t kSizes[4] = {4, 8, 1, 2};
    const std::uint32_t size = kSizes[(insn >> 21) & 3];
    return exclusive(access(reg(rn), size, load, cond), size);
  }
  // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD (bits 7 and 4 set, not a multiply).
  if ((insn & 0x0E000090u) == 0x00000090u && (insn & 0x60u) != 0) {
    const std::uint32_t offset = bit(insn, 22) ? (((insn >> 4) & 0xF0) | (insn & 0xF)) : reg(insn & 0xF);
    const std::uint32_t first = indexed(reg(rn), offset, pre, add);
    switch ((load ? 4 : 0) | ((insn >> 5) & 3)) {
      case 1: return access(first, 2, false, cond);  // STRH
      case 2: return based(access(first, 8, true, cond), 4, rn);   // LDRD
      case 3: return based(access(first, 8, false, cond), 4, rn);  // STRD
      case 5: return access(first, 2, true, cond);   // LDRH
      case 6: return access(first, 1, true, cond);   // LDRSB
      default: return access(first, 2, true, cond);  // LDRSH
    }
  }
  // LDM, STM in all four directions (PUSH and POP among them).
  if ((insn & 0x0E000000u) == 0x08000000u) {
    const std::uint32_t count = popcount16(insn);
    if (count == 0) return std::nullopt;
    const std::uint32_t bytes = 4 * count;
    const std::uint32_t base = reg(rn);
    const std::uint32_t first = add ? (pre ? base + 4 : base) : (pre ? base - bytes : base - bytes + 4);
    return based(access(first, bytes, load, cond), 4, rn);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryAccess> arm_memory_access(std::uint32_t insn, std::uint32_t address,
                                              const RegisterSource& regs) {
  std::optional<MemoryAccess> a = arm_access(insn, address, regs);
  if (a) a->base = static_cast<int>((insn >> 16) & 0xF);  // every form's base is Rn
  return a;
}

namespace {

// The 16-bit forms, `hw1` the instruction.
std::optional<MemoryAccess> thumb16_memory_access(std::uint32_t hw1, std::uint32_t address,
                                                  const RegisterSource& regs) {
  const std::uint32_t pc = address + 4;
  const std::uint32_t literal_base = pc & ~3u;
  auto reg = [&](unsigned n) { return n == 15 ? pc : regs.get(static_cast<int>(n)); };
  const unsigned rn = (hw1 >> 3) & 7;
  const unsigned imm5 = (hw1 >> 6) & 0x1F;
  if ((hw1 & 0xF800) == 0x4800) return access(literal_base + 4 * (hw1 & 0xFF), 4, true);  // LDR literal
  if ((hw1 & 0xF000) == 0x5000) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    static constexpr std::uint32_t kSizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    const unsigned op = (hw1 >> 9) & 7;
    return access(reg(rn) + reg((hw1 >> 6) & 7), kSizes[op], op >= 3);
  }
  if ((hw1 & 0xE000) == 0x6000) {  // STR, LDR, STRB, LDRB with a 5-bit immediate
    const bool byte = bit(hw1, 12);
    return access(reg(rn) + imm5 * (byte ? 1 : 4), byte ? 1 : 4, bit(hw1, 11));
  }
  if ((hw1 & 0xF000) == 0x8000) return access(reg(rn) + imm5 * 2, 2, bit(hw1, 11));  // STRH, LDRH
  if ((hw1 & 0xF000) == 0x9000) return access(reg(13) + 4 * (hw1 & 0xFF), 4, bit(hw1, 11));  // SP-relative
  if ((hw1 & 0xFE00) == 0xB400) {  // PUSH {list, lr}
    const std::uint32_t count = popcount16(hw1 & 0xFF) + bit(hw1, 8);
    return based(access(reg(13) - 4 * count, 4 * count, false), 4, 13);
  }
  if ((hw1 & 0xFE00) == 0xBC00) {  // POP {list, pc}
    const std::uint32_t count = popcount16(hw1 & 0xFF) + bit(hw1, 8);
    return based(access(reg(13), 4 * count, true), 4, 13);
  }
  if ((hw1 & 0xF000) == 0xC000) {  // STMIA, LDMIA
    const std::uint32_t count = popcount16(hw1 & 0xFF);
    if (count == 0) return std::nullopt;
    return based(access(reg((hw1 >> 8) & 7), 4 * count, bit(hw1, 11)), 4, (hw1 >> 8) & 7);
  }
  return std::nullopt;
}

// The 32-bit forms, `hw1` and `hw2` its halfwords.
std::optional<MemoryAccess> thumb32_memory_access(std::uint32_t hw1, std::uint32_t hw2, std::uint32_t address,
                                                  const RegisterSource& regs) {
  const std::uint32_t pc = address + 4;
  const std::uint32_t literal_base = pc & ~3u;
  auto reg = [&](unsigned n) { return n == 15 ? pc : regs.get(static_cast<int>(n)); };
  const unsigned rn = hw1 & 0xF;
  const bool load = bit(hw1, 4);
  // LDM, STM: increment after (op 01) or decrement before (op 10).
  if ((hw1 & 0xFE40) == 0xE800) {
    const unsigned op = (hw1 >> 7) & 3;
    const std::uint32_t count = popcount16(hw2 & 0xDFFF);
    if ((op != 1 && op != 2) || count == 0) return std::nullopt;  // SRS, RFE
    const std::uint32_t base = reg(rn);
    return based(access(op == 1 ? base : base - 4 * count, 4 * count, load), 4, rn);
  }
  // Load and store dual, exclusive, table branch.
  if ((hw1 & 0xFE40) == 0xE840) {
    const unsigned op1 = (hw1 >> 7) & 3;
    const unsigned op2 = (hw1 >> 4) & 3;
    if (op1 == 0 && op2 < 2) return exclusive(access(reg(rn) + 4 * (hw2 & 0xFF), 4, load), 4);  // STREX, LDREX
    if (op1 == 1 && op2 < 2) {
      switch ((hw2 >> 4) & 0xF) {
        case 0: return load ? std::optional(access(reg(rn) + reg(hw2 & 0xF), 1, true)) : std::nullopt;      // TBB
        case 1: return load ? std::optional(access(reg(rn) + 2 * reg(hw2 & 0xF), 2, true)) : std::nullopt;  // TBH
        case 4: return exclusive(access(reg(rn), 1, load), 1);  // LDREXB, STREXB
        case 5: return exclusive(access(reg(rn), 2, load), 2);  // LDREXH, STREXH
        case 7: return exclusive(access(reg(rn), 8, load), 8);  // LDREXD, STREXD
        default: return std::nullopt;
      }
    }
    // LDRD, STRD: immediate offset, pre- or post-indexed, or a literal.
    const std::uint32_t base = rn == 15 ? literal_base : reg(rn);
    return based(access(indexed(base, 4 * (hw2 & 0xFF), bit(hw1, 8), bit(hw1, 7)), 8, load), 4, rn);
  }
  // LDR, STR of every size: 12-bit immediate, 8-bit immediate with
  // indexing, register offset, literal.
  if ((hw1 & 0xFE00) == 0xF800) {
    const bool sign = bit(hw1, 8);
    const unsigned size = (hw1 >> 5) & 3;
    const unsigned rt = hw2 >> 12;
    if ((!load && sign) || size == 3) return std::nullopt;  // SIMD element loads and stores, undefined
    if (load && rt == 15 && size != 2) return std::nullopt;  // PLD, PLI: hints, no access
    const std::uint32_t length = 1u << size;
    if (rn == 15) {
      if (!load) return std::nullopt;
      return access(indexed(literal_base, hw2 & 0xFFF, true, bit(hw1, 7)), length, true);
    }
    if (bit(hw1, 7)) return access(reg(rn) + (hw2 & 0xFFF), length, load);
    if (hw2 & 0x800) return access(indexed(reg(rn), hw2 & 0xFF, bit(hw2, 10), bit(hw2, 9)), length, load);
    if ((hw2 & 0xFC0) == 0) return access(reg(rn) + (reg(hw2 & 0xF) << ((hw2 >> 4) & 3)), length, load);
    return std::nullopt;
  }
  return std::nullopt;
}


}  // namespace

std::optional<MemoryAccess> thumb_memory_access(std::uint16_t first, std::uint16_t second,
                                                std::uint32_t address, const RegisterSource& regs) {
  if (thumb_width(first) == 2) {
    std::optional<MemoryAccess> a = thumb16_memory_access(first, address, regs);
    if (a && a->base < 0) {  // LDR (literal), SP-relative, or Rn in bits 5-3
      a->base = (first & 0xF800) == 0x4800 ? 15 : (first & 0xF000) == 0x9000 ? 13 : (first >> 3) & 7;
    }
    return a;
  }
  std::optional<MemoryAccess> a = thumb32_memory_access(first, second, address, regs);
  if (a) a->base = first & 0xF;  // Rn, 15 for the literal forms
  return a;
}

bool condition_passed(unsigned cond, std::uint32_t cpsr) {
  const bool n = bit(cpsr, 31);
  const bool z = bit(cpsr, 30);
  const bool c = bit(cpsr, 29);
  const bool v = bit(cpsr, 28);
  bool result = true;
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = !z && n == v; break;
    default: return true;  // AL (and 0xF, which is not a condition here)
  }
  return (cond & 1) ? !result : result;
}

std::uint8_t it_state(std::uint32_t cpsr) {
  return static_cast<std::uint8_t>(((cpsr >> 25) & 3u) | (((cpsr >> 10) & 0x3Fu) << 2));
}

unsigned it_condition(std::uint8_t itstate) { return (itstate & 0xF) ? (itstate >> 4) : 0xE; }

std::uint8_t it_advance(std::uint8_t itstate) {
  if ((itstate & 7) == 0) return 0;
  return static_cast<std::uint8_t>((itstate & 0xE0) | ((itstate << 1) & 0x1F));
}

std::optional<std::uint8_t> it_begins(std::uint16_t first) {
  if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0) return static_cast<std::uint8_t>(first & 0xFF);
  return std::nullopt;
}

namespace {

std::uint16_t reg_bit(unsigned n) { return static_cast<std::uint16_t>(1u << (n & 0xF)); }
constexpr std::uint16_t kBanked = 0x7F00;  // r8 to r14: a mode change may bring others

// ARM's modified immediate: 8 bits rotated right by twice the rotation field.
std::uint32_t arm_expand_imm(std::uint32_t imm12) {
  const std::uint32_t value = imm12 & 0xFF;
  const unsigned rotate = 2 * ((imm12 >> 8) & 0xF);
  return rotate ? (value >> rotate) | (value << (32 - rotate)) : value;
}

// Thumb's modified immediate (i:imm3:imm8).
std::uint32_t thumb_expand_imm(std::uint32_t imm12) {
  const std::uint32_t imm8 = imm12 & 0xFF;
  switch (imm12 >> 8) {
    case 0: return imm8;
    case 1: return imm8 | (imm8 << 16);
    case 2: return (imm8 << 8) | (imm8 << 24);
    case 3: return imm8 * 0x01010101u;
    default: {
      const std::uint32_t value = 0x80u | (imm12 & 0x7F);
      const unsigned rotate = (imm12 >> 7) & 0x1F;
      return (value >> rotate) | (value << (32 - rotate));
    }
  }
}

RegisterEffects::Derived derive(unsigned dest, int from, std::uint32_t offset, int plus = -1, bool minus = false) {
  RegisterEffects::Derived d;
  d.dest = static_cast<int>(dest);
  d.from = from;
  d.plus = plus;
  d.minus = minus;
  d.offset = offset;
  return d;
}

// A write-back of the base by `offset` (added or subtracted).
RegisterEffects::Derived write_back(unsigned rn, std::uint32_t offset, bool add) {
  return derive(rn, static_cast<int>(rn), add ? offset : 0u - offset);
}

// What the data-processing operations that addresses are made with give:
// ADD, SUB, MOV (an immediate or a register), AND and BIC that clear the
// low two bits. `imm` is the expanded immediate; `rm` a register operand
// shifted left by `shift`, or -1.
std::optional<RegisterEffects::Derived> arithmetic(unsigned op, unsigned rd, unsigned rn, int rm, unsigned shift,
                                                   std::uint32_t imm) {
  enum { kAnd = 0, kSub = 2, kAdd = 4, kOrr = 12, kMov = 13, kBic = 14 };
  if (rm < 0) {
    switch (op) {
      case kAdd: return derive(rd, static_cast<int>(rn), imm);
      case kSub: return derive(rd, static_cast<int>(rn), 0u - imm);
      case kMov: return derive(rd, -1, imm);
      case kAnd: if (imm % 4 == 0) return derive(rd, -1, 0); break;
      case kBic: if (imm % 4 == 3) return derive(rd, -1, 0); break;
      default: break;
    }
    return std::nullopt;
  }
  if (shift == 1) return std::nullopt;
  const int term = shift == 0 ? rm : -1;  // shifted by 2 or more: a multiple of 4
  switch (op) {
    case kAdd: return derive(rd, static_cast<int>(rn), 0, term);
    case kSub: return derive(rd, static_cast<int>(rn), 0, term, true);
    case kMov: case kOrr: return term < 0 ? derive(rd, -1, 0) : derive(rd, term, 0);  // ORR: the Thumb-2 MOV
    default: return std::nullopt;
  }
}

// A data-processing result: known, or a clobber.
void result(RegisterEffects& e, unsigned rd, std::optional<RegisterEffects::Derived> value) {
  if (value) {
    e.derived = *value;
  } else {
    e.clobbers |= reg_bit(rd);
  }
}

}  // namespace

RegisterEffects arm_register_effects(std::uint32_t insn) {
  RegisterEffects e;
  const unsigned rd = (insn >> 12) & 0xF;
  const unsigned rn = (insn >> 16) & 0xF;
  const unsigned rm = insn & 0xF;
  const bool pre = bit(insn, 24);
  const bool add = bit(insn, 23);
  const bool wback = !pre || bit(insn, 21);
  const bool load = bit(insn, 20);
  if ((insn >> 28) == 0xF) {
    if ((insn & 0x0E000000u) == 0x0A000000u) {  // BLX (immediate)
      e.clobbers = reg_bit(14);
      e.writes_pc = true;
    } else if ((insn & 0x0C000000u) != 0x04000000u) {
      // CPS, SETEND, SRS, RFE and the rest (not PLD, PLI, the barriers or CLREX).
      e.clobbers = kBanked | reg_bit(rn);
      e.mode_change = true;
      e.writes_pc = (insn & 0x0E500000u) == 0x08100000u;  // RFE
    }
    return e;
  }
  if ((insn & 0x0E000000u) == 0x0A000000u) {  // B, BL
    if (bit(insn, 24)) e.clobbers = reg_bit(14);
    e.writes_pc = true;
    return e;
  }
  if ((insn & 0x0FFFFFD0u) == 0x012FFF10u) {  // BX, BLX (register)
    if (bit(insn, 5)) e.clobbers = reg_bit(14);
    e.writes_pc = true;
    return e;
  }
  if ((insn & 0x0E000000u) == 0x08000000u) {  // LDM, STM: a write-back moves the base by 4 a register
    const std::uint32_t list = insn & 0xFFFF;
    if (bit(insn, 21)) e.derived = write_back(rn, 0, true);
    if (load) e.clobbers = static_cast<std::uint16_t>(list);
    if (load && bit(list, 15)) {
      e.writes_pc = true;
      e.mode_change = bit(insn, 22);  // LDM with ^: an exception return
      if (e.mode_change) e.clobbers |= kBanked;
    }
    return e;
  }
  if ((insn & 0x0C000000u) == 0x04000000u) {
    if (bit(insn, 25) && bit(insn, 4)) {  // media instructions: Rd is one of these
      e.clobbers = reg_bit(rd) | reg_bit(rn);
      return e;
    }
    if (wback) {
      if (bit(insn, 25)) {
        e.clobbers = reg_bit(rn);
      } else {
        e.derived = write_back(rn, insn & 0xFFF, add);
      }
    }
    if (load) {  // LDR, LDRB
      e.clobbers |= reg_bit(rd);
      e.writes_pc = rd == 15;
    }
    return e;
  }
  if ((insn & 0x0E000090u) == 0x00000090u && (insn & 0x60u) != 0) {  // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD
    if (wback) {
      if (bit(insn, 22)) {
        e.derived = write_back(rn, ((insn >> 4) & 0xF0) | rm, add);
      } else {
        e.clobbers = reg_bit(rn);
      }
    }
    const unsigned op = (load ? 4 : 0) | ((insn >> 5) & 3);
    if (op == 2) e.clobbers |= reg_bit(rd) | reg_bit(rd + 1);  // LDRD
    if (op >= 5) e.clobbers |= reg_bit(rd);
    return e;
  }
  if ((insn & 0x0F0000F0u) == 0x00000090u || (insn & 0x0F0000F0u) == 0x01000090u) {
    // Multiplies (Rd, RdHi at 19-16, RdLo at 15-12), SWP, LDREX, STREX (the status in 15-12).
    e.clobbers = reg_bit(rd) | reg_bit(rd + 1) | reg_bit(rn);
    return e;
  }
  if ((insn & 0x0C000000u) == 0) {  // data processing and the miscellaneous instructions among them
    const unsigned opcode = (insn >> 21) & 0xF;
    const bool s = bit(insn, 20);
    const bool imm = bit(insn, 25);
    if (opcode >= 8 && opcode <= 11 && !s) {
      const bool msr = (insn & 0x0FB0F000u) == 0x0320F000u || (insn & 0x0FB0FFF0u) == 0x0120F000u;
      if (msr) {
        e.mode_change = !bit(insn, 22) && bit(insn, 16);  // the CPSR's control field
        if (e.mode_change) e.clobbers = kBanked;
      } else if (imm && opcode == 8) {  // MOVW
        e.derived = derive(rd, -1, insn & 0xFFF);
      } else if (imm && opcode == 10) {  // MOVT keeps the low half
        e.derived = derive(rd, static_cast<int>(rd), 0);
      } else {
        e.clobbers = reg_bit(rd) | reg_bit(rn);  // MRS, CLZ, saturating arithmetic, ...
      }
      return e;
    }
    if (opcode >= 8 && opcode <= 11) return e;  // TST, TEQ, CMP, CMN
    if (rd == 15) {
      e.writes_pc = true;
      e.mode_change = s;  // an exception return
      e.clobbers = s ? kBanked : 0;
      return e;
    }
    const bool shifted_by_register = !imm && bit(insn, 4);
    const bool lsl = ((insn >> 5) & 3) == 0;
    if (imm) {
      result(e, rd, arithmetic(opcode, rd, rn, -1, 0, arm_expand_imm(insn & 0xFFF)));
    } else if (!shifted_by_register && lsl) {
      result(e, rd, arithmetic(opcode, rd, rn, static_cast<int>(rm), (insn >> 7) & 0x1F, 0));
    } else {
      e.clobbers = reg_bit(rd);
    }
    return e;
  }
  // Coprocessor instructions, SVC: MRC and MRRC write Rt (and Rt2), LDC and STC write back.
  if ((insn & 0x0F000000u) != 0x0F000000u) e.clobbers = reg_bit(rd) | reg_bit(rn);
  e.writes_sctlr = (insn & 0x0F1F0F10u) == 0x0E010F10u;  // MCR p15, <opc1>, Rt, c1, ...
  return e;
}

namespace {

RegisterEffects thumb16_register_effects(std::uint32_t hw1) {
  RegisterEffects e;
  const unsigned low = hw1 & 7;
  const unsigned mid = (hw1 >> 3) & 7;
  const unsigned high = (hw1 >> 8) & 7;
  const unsigned imm8 = hw1 & 0xFF;
  switch (hw1 >> 11) {
    case 0x00: {  // LSL (immediate); MOV (register) when by 0
      const unsigned amount = (hw1 >> 6) & 0x1F;
      result(e, low, arithmetic(13, low, 0, static_cast<int>(mid), amount, 0));
      return e;
    }
    case 0x01: case 0x02:  // LSR, ASR
      e.clobbers = reg_bit(low);
      return e;
    case 0x03: {  // ADD, SUB: register or 3-bit immediate
      const unsigned rm_or_imm = (hw1 >> 6) & 7;
      const bool sub = bit(hw1, 9);
      if (bit(hw1, 10)) {
        e.derived = derive(low, static_cast<int>(mid), sub ? 0u - rm_or_imm : rm_or_imm);
      } else {
        e.derived = derive(low, static_cast<int>(mid), 0, static_cast<int>(rm_or_imm), sub);
      }
      return e;
    }
    case 0x04: e.derived = derive(high, -1, imm8); return e;                          // MOV
    case 0x05: return e;                                                               // CMP
    case 0x06: e.derived = derive(high, static_cast<int>(high), imm8); return e;       // ADD
    case 0x07: e.derived = derive(high, static_cast<int>(high), 0u - imm8); return e;  // SUB
    case 0x08:
      if ((hw1 & 0xFC00) == 0x4000) {  // data processing; TST, CMP, CMN write nothing
        const unsigned op = (hw1 >> 6) & 0xF;
        if (op != 8 && op != 10 && op != 11) e.clobbers = reg_bit(low);
      } else if ((hw1 & 0xFF00) == 0x4700) {  // BX, BLX
        if (bit(hw1, 7)) e.clobbers = reg_bit(14);
        e.writes_pc = true;
      } else {  // ADD, CMP, MOV (high registers)
        const unsigned rdn = (bit(hw1, 7) << 3) | low;
        const int rm = static_cast<int>((hw1 >> 3) & 0xF);
        if ((hw1 & 0xFF00) == 0x4400) e.derived = derive(rdn, static_cast<int>(rdn), 0, rm);
        if ((hw1 & 0xFF00) == 0x4600) e.derived = derive(rdn, rm, 0);
        e.writes_pc = rdn == 15 && (hw1 & 0xFF00) != 0x4500;
      }
      return e;
    case 0x09:  // LDR (literal)
      e.clobbers = reg_bit(high);
      return e;
    case 0x0A: case 0x0B:  // register offsets: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      if (((hw1 >> 9) & 7) >= 3) e.clobbers = reg_bit(low);
      return e;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11:  // immediate offsets
      if (bit(hw1, 11)) e.clobbers = reg_bit(low);
      return e;
    case 0x12: case 0x13:  // SP-relative
      if (bit(hw1, 11)) e.clobbers = reg_bit(high);
      return e;
    case 0x14: e.derived = derive(high, -1, 0); return e;                      // ADR: word aligned
    case 0x15: e.derived = derive(high, 13, 0); return e;                      // ADD Rd, SP, #imm * 4
    case 0x16: case 0x17:
      if ((hw1 & 0xFF00) == 0xB000 || (hw1 & 0xFE00) == 0xB400) {  // ADD, SUB SP by 4s; PUSH
        e.derived = write_back(13, 0, true);
      } else if ((hw1 & 0xFE00) == 0xBC00) {  // POP
        e.derived = write_back(13, 0, true);
        e.clobbers = static_cast<std::uint16_t>(imm8);
        e.writes_pc = bit(hw1, 8);
      } else if ((hw1 & 0xF500) == 0xB100) {  // CBZ, CBNZ
        e.writes_pc = true;
      } else if ((hw1 & 0xFF00) == 0xB600) {  // CPS, SETEND
        e.mode_change = true;
        e.clobbers = kBanked;
      } else if ((hw1 & 0xFF00) < 0xBE00) {  // extends, REV (BKPT, IT and the hints write nothing)
        e.clobbers = reg_bit(low);
      }
      return e;
    case 0x18: case 0x19:  // STM, LDM: a write-back moves the base by 4 a register
      if (!bit(hw1, 11) || !bit(imm8, high)) e.derived = write_back(high, 0, true);
      if (bit(hw1, 11)) e.clobbers = static_cast<std::uint16_t>(imm8);
      return e;
    case 0x1A: case 0x1B:  // conditional branch, UDF, SVC
      e.writes_pc = (hw1 & 0x0E00) != 0x0E00;
      return e;
    default:  // B
      e.writes_pc = true;
      return e;
  }
}

RegisterEffects thumb32_register_effects(std::uint32_t hw1, std::uint32_t hw2) {
  RegisterEffects e;
  const unsigned rn = hw1 & 0xF;
  const unsigned rt = hw2 >> 12;
  const unsigned rd = (hw2 >> 8) & 0xF;
  const bool load = bit(hw1, 4);
  if ((hw1 & 0xFE40) == 0xE800) {
    const unsigned op = (hw1 >> 7) & 3;
    if (op == 0 || op == 3) {  // SRS, RFE
      e.mode_change = true;
      e.clobbers = kBanked | reg_bit(rn);
      e.writes_pc = load;
      return e;
    }
    // LDM, STM: a write-back moves the base by 4 a register.
    if (bit(hw1, 5)) e.derived = write_back(rn, 0, true);
    if (load) e.clobbers = static_cast<std::uint16_t>(hw2);
    e.writes_pc = load && bit(hw2, 15);
    return e;
  }
  if ((hw1 & 0xFE40) == 0xE840) {
    const bool dual = ((hw1 >> 7) & 3) >= 2 || bit(hw1, 5);
    if (dual) {  // LDRD, STRD: a write-back moves the base by 4s
      if (bit(hw1, 5)) e.derived = write_back(rn, 0, true);
      if (load) e.clobbers = reg_bit(rt) | reg_bit(rd);
      return e;
    }
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB, TBH
      e.writes_pc = true;
      return e;
    }
    e.clobbers = reg_bit(rt) | reg_bit(rd) | reg_bit(hw2 & 0xF);  // exclusives: data or status
    return e;
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // LDR, STR of every size
    const unsigned size = (hw1 >> 5) & 3;
    if (rn != 15 && !bit(hw1, 7) && bit(hw2, 11) && bit(hw2, 8)) e.derived = write_back(rn, hw2 & 0xFF, bit(hw2, 9));
    if (load && !(rt == 15 && size != 2)) {
      e.clobbers = reg_bit(rt);
      e.writes_pc = rt == 15;
    }
    return e;
  }
  if ((hw1 & 0xF800) == 0xF000 && bit(hw2, 15)) {  // branches, miscellaneous control
    if ((hw2 & 0x5000) != 0) {  // B, BL, BLX
      if (bit(hw2, 14)) e.clobbers = reg_bit(14);
      e.writes_pc = true;
      return e;
    }
    if (((hw1 >> 6) & 0xE) != 0xE) {  // conditional branch
      e.writes_pc = true;
      return e;
    }
    if ((hw1 & 0xFFE0) == 0xF3E0) {  // MRS
      e.clobbers = reg_bit(rd);
      return e;
    }
    if ((hw1 & 0xFFF0) == 0xF3B0 || ((hw1 & 0xFFF0) == 0xF3A0 && (hw2 & 0x0700) == 0)) return e;  // barriers, hints
    e.mode_change = true;  // MSR, CPS, SUBS PC, LR and the rest
    e.clobbers = kBanked | reg_bit(rd);
    e.writes_pc = (hw1 & 0xFFF0) == 0xF3D0 || (hw1 & 0xFFF0) == 0xF3C0;
    return e;
  }
  if ((hw1 & 0xF800) == 0xF000) {  // data processing, immediate forms
    const std::uint32_t imm12 = (bit(hw1, 10) << 11) | ((hw2 >> 4) & 0x700) | (hw2 & 0xFF);
    if (!bit(hw1, 9)) {  // modified immediate: AND BIC ORR(MOV) ... ADD ... SUB
      static constexpr unsigned kArmOp[16] = {0, 14, 12, 15, 1, 99, 99, 99, 4, 99, 5, 6, 99, 2, 3, 99};
      const unsigned op = kArmOp[(hw1 >> 5) & 0xF];
      if (rd == 15) return e;  // TST, TEQ, CMP, CMN
      if (op == 12 && rn == 15) {
        result(e, rd, arithmetic(13, rd, 0, -1, 0, thumb_expand_imm(imm12)));  // MOV
      } else if (op != 12) {
        result(e, rd, arithmetic(op, rd, rn, -1, 0, thumb_expand_imm(imm12)));
      } else {
        e.clobbers = reg_bit(rd);
      }
      return e;
    }
    const unsigned op = (hw1 >> 4) & 0x1F;
    const std::uint32_t imm16 = ((hw1 & 0xF) << 12) | imm12;
    if ((op == 0x00 || op == 0x0A) && rn == 15) {  // ADR: the word-aligned pc plus or minus imm12
      e.derived = derive(rd, -1, op == 0 ? imm12 : 0u - imm12);
    } else if (op == 0x00 || op == 0x0A) {  // ADDW, SUBW
      e.derived = derive(rd, static_cast<int>(rn), op == 0 ? imm12 : 0u - imm12);
    } else if (op == 0x04) {  // MOVW
      e.derived = derive(rd, -1, imm16);
    } else if (op == 0x0C) {  // MOVT keeps the low half
      e.derived = derive(rd, static_cast<int>(rd), 0);
    } else {
      e.clobbers = reg_bit(rd);
    }
    return e;
  }
  if ((hw1 & 0xFE00) == 0xEA00) {  // data processing (shifted register): MOV, ADD, SUB by LSL
    static constexpr unsigned kArmOp[16] = {0, 14, 12, 15, 1, 99, 99, 99, 4, 99, 5, 6, 99, 2, 3, 99};
    unsigned op = kArmOp[(hw1 >> 5) & 0xF];
    if (op == 12 && rn == 15) op = 13;
    const unsigned amount = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3);
    const bool lsl = ((hw2 >> 4) & 3) == 0;
    if (rd == 15) return e;  // TST, TEQ, CMP, CMN
    result(e, rd, lsl ? arithmetic(op, rd, rn, static_cast<int>(hw2 & 0xF), amount, 0) : std::nullopt);
    return e;
  }
  // Data processing (register), multiplies, coprocessor instructions: Rd,
  // RdLo and RdHi, Rt and Rt2 are among these.
  e.clobbers = reg_bit(rt) | reg_bit(rd) | reg_bit(rn);
  e.writes_sctlr = (hw1 & 0xEF1F) == 0xEE01 && (hw2 & 0x0F10) == 0x0F10;  // MCR p15, <opc1>, Rt, c1, ...
  return e;
}

}  // namespace

RegisterEffects thumb_register_effects(std::uint16_t first, std::uint16_t second) {
  if (thumb_width(first) == 2) return thumb16_register_effects(first);
  return thumb32_register_effects(first, second);
}

std::optional<AccessRange> arm_access_range(std::uint32_t insn, const std::array<std::uint32_t, 16>& regs) {
  struct Array final : RegisterSource {
    const std::array<std::uint32_t, 16>& r;
    explicit Array(const std::array<std::uint32_t, 16>& values) : r(values) {}
    std::uint32_t get(int n) const override { return n == 16 ? 0 : r[static_cast<std::size_t>(n)]; }
  } source(regs);
  const std::optional<MemoryAccess> a = arm_memory_access(insn, regs[15] - 8, source);
  if (!a) return std::nullopt;
  return AccessRange{a->first, a->length};
}

}  // namespace sim
