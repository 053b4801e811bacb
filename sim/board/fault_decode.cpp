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

std::optional<MemoryAccess> arm_memory_access(std::uint32_t insn, std::uint32_t address,
                                              const RegisterSource& regs) {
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
    MemoryAccess a = bit(insn, 22) ? access(reg(rn), 1, true, cond) : aligned(access(reg(rn), 4, true, cond), 4);
    a.store = true;
    return a;
  }
  // LDREX, STREX and their double, byte and half-word forms.
  if ((insn & 0x0F800FF0u) == 0x01800F90u) {
    static constexpr std::uint32_t kSizes[4] = {4, 8, 1, 2};
    const std::uint32_t size = kSizes[(insn >> 21) & 3];
    return aligned(access(reg(rn), size, load, cond), size);
  }
  // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD (bits 7 and 4 set, not a multiply).
  if ((insn & 0x0E000090u) == 0x00000090u && (insn & 0x60u) != 0) {
    const std::uint32_t offset = bit(insn, 22) ? (((insn >> 4) & 0xF0) | (insn & 0xF)) : reg(insn & 0xF);
    const std::uint32_t first = indexed(reg(rn), offset, pre, add);
    switch ((load ? 4 : 0) | ((insn >> 5) & 3)) {
      case 1: return access(first, 2, false, cond);  // STRH
      case 2: return aligned(access(first, 8, true, cond), 4);   // LDRD
      case 3: return aligned(access(first, 8, false, cond), 4);  // STRD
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
    return aligned(access(first, bytes, load, cond), 4);
  }
  return std::nullopt;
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
    return aligned(access(reg(13) - 4 * count, 4 * count, false), 4);
  }
  if ((hw1 & 0xFE00) == 0xBC00) {  // POP {list, pc}
    const std::uint32_t count = popcount16(hw1 & 0xFF) + bit(hw1, 8);
    return aligned(access(reg(13), 4 * count, true), 4);
  }
  if ((hw1 & 0xF000) == 0xC000) {  // STMIA, LDMIA
    const std::uint32_t count = popcount16(hw1 & 0xFF);
    if (count == 0) return std::nullopt;
    return aligned(access(reg((hw1 >> 8) & 7), 4 * count, bit(hw1, 11)), 4);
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
    return aligned(access(op == 1 ? base : base - 4 * count, 4 * count, load), 4);
  }
  // Load and store dual, exclusive, table branch.
  if ((hw1 & 0xFE40) == 0xE840) {
    const unsigned op1 = (hw1 >> 7) & 3;
    const unsigned op2 = (hw1 >> 4) & 3;
    if (op1 == 0 && op2 < 2) return aligned(access(reg(rn) + 4 * (hw2 & 0xFF), 4, load), 4);  // STREX, LDREX
    if (op1 == 1 && op2 < 2) {
      switch ((hw2 >> 4) & 0xF) {
        case 0: return load ? std::optional(access(reg(rn) + reg(hw2 & 0xF), 1, true)) : std::nullopt;      // TBB
        case 1: return load ? std::optional(access(reg(rn) + 2 * reg(hw2 & 0xF), 2, true)) : std::nullopt;  // TBH
        case 4: return access(reg(rn), 1, load);  // LDREXB, STREXB
        case 5: return aligned(access(reg(rn), 2, load), 2);  // LDREXH, STREXH
        case 7: return aligned(access(reg(rn), 8, load), 8);  // LDREXD, STREXD
        default: return std::nullopt;
      }
    }
    // LDRD, STRD: immediate offset, pre- or post-indexed, or a literal.
    const std::uint32_t base = rn == 15 ? literal_base : reg(rn);
    return aligned(access(indexed(base, 4 * (hw2 & 0xFF), bit(hw1, 8), bit(hw1, 7)), 8, load), 4);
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
  if (thumb_width(first) == 2) return thumb16_memory_access(first, address, regs);
  return thumb32_memory_access(first, second, address, regs);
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
