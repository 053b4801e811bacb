#include "board/fault_decode.h"

namespace sim {

namespace {

std::uint32_t shifted(std::uint32_t insn, const std::array<std::uint32_t, 16>& regs) {
  const std::uint32_t rm = regs[insn & 0xF];
  const unsigned amount = (insn >> 7) & 0x1F;
  switch ((insn >> 5) & 3) {
    case 0: return rm << amount;
    case 1: return amount ? rm >> amount : 0;
    case 2: return amount ? static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> amount)
                          : ((rm & 0x80000000u) ? 0xFFFFFFFFu : 0);
    default: return amount ? (rm >> amount) | (rm << (32 - amount)) : rm >> 1;  // RRX: carry unknown
  }
}

}  // namespace

std::optional<AccessRange> arm_access_range(std::uint32_t insn, const std::array<std::uint32_t, 16>& regs) {
  if ((insn >> 28) == 0xF) return std::nullopt;  // unconditional space: no plain loads or stores
  const std::uint32_t rn = regs[(insn >> 16) & 0xF];
  const bool p = insn & (1u << 24);
  const bool u = insn & (1u << 23);

  // LDR, STR, LDRB, STRB (immediate or register offset).
  if ((insn & 0x0C000000u) == 0x04000000u) {
    const bool reg_offset = insn & (1u << 25);
    if (reg_offset && (insn & (1u << 4))) return std::nullopt;  // media instructions
    const std::uint32_t offset = reg_offset ? shifted(insn, regs) : (insn & 0xFFF);
    const std::uint32_t address = p ? (u ? rn + offset : rn - offset) : rn;
    return AccessRange{address, (insn & (1u << 22)) ? 1u : 4u};
  }
  // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD.
  if ((insn & 0x0E000090u) == 0x00000090u && (insn & 0x60u) != 0) {
    const bool imm = insn & (1u << 22);
    const std::uint32_t offset = imm ? (((insn >> 4) & 0xF0) | (insn & 0xF)) : regs[insn & 0xF];
    const std::uint32_t address = p ? (u ? rn + offset : rn - offset) : rn;
    const bool load = insn & (1u << 20);
    const unsigned sh = (insn >> 5) & 3;
    std::uint32_t length = 2;
    if (sh == 2) length = load ? 1 : 8;  // LDRSB / LDRD
    if (sh == 3) length = load ? 2 : 8;  // LDRSH / STRD
    return AccessRange{address, length};
  }
  // LDREX, STREX and their byte, half-word and double forms.
  if ((insn & 0x0F800F90u) == 0x01800F90u || (insn & 0x0F800FF0u) == 0x01800F90u) {
    return AccessRange{rn, 4};
  }
  // LDM, STM (and PUSH, POP).
  if ((insn & 0x0E000000u) == 0x08000000u) {
    std::uint32_t count = 0;
    for (unsigned r = 0; r < 16; ++r) count += (insn >> r) & 1;
    if (count == 0) return std::nullopt;
    const std::uint32_t bytes = 4 * count;
    std::uint32_t first = 0;
    if (u) {
      first = p ? rn + 4 : rn;
    } else {
      first = p ? rn - bytes : rn - bytes + 4;
    }
    return AccessRange{first, bytes};
  }
  return std::nullopt;
}

}  // namespace sim
