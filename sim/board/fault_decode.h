// Which bytes a load or store instruction accesses, given the core's
// registers: the ARM instruction set and the Thumb-2 forms that the runtime
// routines use. The board uses it to stop a core before a watched access
// (the engine tells of accesses only after they happen, and with the pc of
// the block) and to find the instruction behind a data fault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

// The registers an instruction reads, asked for one at a time, so that a
// decoder working on every instruction fetches only what it needs. n is 0
// to 14, or 16 for the CPSR (the carry of an RRX offset). The pc is never
// asked for: the decoder knows the instruction's address.
class RegisterSource {
 public:
  virtual std::uint32_t get(int n) const = 0;

 protected:
  ~RegisterSource() = default;
};

struct MemoryAccess {
  std::uint32_t first = 0;   // lowest byte
  std::uint32_t length = 0;  // bytes, all of [first, first + length) (LDM/STM: 4 per register)
  bool load = false;
  bool store = false;        // SWP does both
  unsigned cond = 0xE;       // ARM condition field; Thumb: always (IT is the caller's)
  // The alignment the architecture requires whatever SCTLR.A says: 4 for
  // LDRD, STRD, LDM, STM, PUSH, POP, an exclusive access's own size; off
  // it, the access is an alignment fault and is not made.
  std::uint32_t align = 1;
  bool exclusive = false;    // LDREX, STREX and their forms: the engine checks their alignment itself
  int base = -1;             // the register the address is based on (15: the pc)
};

// An ARM instruction at `address`. Empty when it is not a load or store.
std::optional<MemoryAccess> arm_memory_access(std::uint32_t insn, std::uint32_t address,
                                              const RegisterSource& regs);

// A Thumb instruction at `address`: `first` is its first halfword, `second`
// the one after it (read only for a 32-bit instruction). Empty when it is
// not a load or store of the forms decoded (16-bit loads and stores, PUSH,
// POP, LDM, STM; 32-bit LDR/STR of every size with immediate, register and
// literal offsets, LDRD, STRD, LDM, STM, LDREX, STREX, TBB, TBH).
std::optional<MemoryAccess> thumb_memory_access(std::uint16_t first, std::uint16_t second,
                                                std::uint32_t address, const RegisterSource& regs);

// A quick look at an ARM instruction's encoding, false only for
// instructions that are no loads or stores (most data-processing, branch
// and status instructions), so that a caller looking at every instruction
// can skip those before it reads any register.
inline bool arm_may_access(std::uint32_t insn) {
  if ((insn >> 28) == 0xF) return false;
  const unsigned op = (insn >> 25) & 7;
  return op == 2 || op == 3 || op == 4 || (insn & 0x0E000090u) == 0x00000090u;
}

// The same quick look at a Thumb instruction's first halfword.
inline bool thumb_may_access(std::uint16_t first) {
  switch (first >> 12) {
    case 0x4: return (first & 0xF800) == 0x4800;  // LDR literal; the rest is data processing, BX
    case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: case 0xC: return true;
    case 0xB: return (first & 0x0600) == 0x0400;  // PUSH, POP
    case 0xE: case 0xF: return (first & 0xFE00) == 0xE800 || (first & 0xFE00) == 0xF800;
    default: return false;
  }
}

// 2 or 4: the width of the Thumb instruction that starts with `first`.
inline unsigned thumb_width(std::uint16_t first) {
  const unsigned top = first >> 11;
  return (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
}

// Whether a condition (ARM's 4-bit field) holds for the flags of `cpsr`.
bool condition_passed(unsigned cond, std::uint32_t cpsr);

// The Thumb IT state (ITSTATE, 8 bits) as the CPSR holds it, and its steps:
// the condition of the instruction it covers (0xE outside an IT block), the
// state after that instruction, and the state after an IT instruction.
std::uint8_t it_state(std::uint32_t cpsr);
unsigned it_condition(std::uint8_t itstate);
std::uint8_t it_advance(std::uint8_t itstate);
std::optional<std::uint8_t> it_begins(std::uint16_t first);  // the state an IT instruction sets

// What an instruction may do to the registers that later accesses of its
// block take their addresses from, decoded conservatively: an encoding not
// decoded in full may write every register it names. Only the value mod 4
// matters (the alignment of an address made from it).
struct RegisterEffects {
  std::uint16_t clobbers = 0;  // bit n: register n may be written with a value not known here
  // One register written with a value known mod 4: `from` (or 0 when
  // negative) plus or minus `plus` (when not negative) plus `offset`.
  // Applied before the clobbers (a load into a register written back).
  struct Derived {
    int dest = -1;
    int from = -1;
    int plus = -1;
    bool minus = false;
    std::uint32_t offset = 0;
  } derived;
  bool mode_change = false;  // may change the mode, and with it the banked SP and LR
  bool writes_pc = false;    // writes the pc (a branch, a load of the pc): the engine's block ends there
  bool writes_sctlr = false;  // MCR to CP15 c1 (SCTLR and its neighbours)
};
RegisterEffects arm_register_effects(std::uint32_t insn);
RegisterEffects thumb_register_effects(std::uint16_t first, std::uint16_t second);

struct AccessRange {
  std::uint32_t first = 0;
  std::uint32_t length = 0;
};

// The ARM decoder over a full register file: regs[15] must hold the
// instruction's address + 8. Empty when the instruction is not a load or
// store of the ARM instruction set.
std::optional<AccessRange> arm_access_range(std::uint32_t insn, const std::array<std::uint32_t, 16>& regs);

}  // namespace sim
