// Which bytes an ARM load or store instruction accesses, given the core's
// registers: used to find the instruction behind a data fault, since the
// engine reports such faults with the address of the block only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

struct AccessRange {
  std::uint32_t first = 0;
  std::uint32_t length = 0;
};

// regs[15] must hold the instruction's address + 8. Empty when the
// instruction is not a load or store of the ARM instruction set.
std::optional<AccessRange> arm_access_range(std::uint32_t insn, const std::array<std::uint32_t, 16>& regs);

}  // namespace sim
