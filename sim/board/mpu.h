// A core's memory protection unit (PMSAv7, as on the Cortex-R5): 16
// regions, each three CP15 registers reached through RGNR, the check of an
// access against them, and the fault status of a refusal.
//
//   register  CP15 (crn, opc1, crm, opc2)  holds
//   RGNR      6, 0, 2, 0                   the region the next three name
//   DRBAR     6, 0, 1, 0                   base address (aligned to the size)
//   DRSR      6, 0, 1, 2                   enable (bit 0), size 2^(field+1), subregion disables (bits 15-8)
//   DRACR     6, 0, 1, 4                   AP (bits 10-8), XN (bit 12)
//
// The registers live in the engine's core model, which checks accesses
// itself but says only that it refused, not why; the board asks the same
// registers the same questions to tell the fault status and address.
#pragma once

#include <cstdint>
#include <optional>

#include "board/register_catalogue.h"
#include "common/result.h"

namespace sim {

namespace engine {
class Core;
}

// Fault status of the MPU's refusals (short-descriptor format).
inline constexpr std::uint32_t kFsBackground = 0x000;  // no region holds the address
inline constexpr std::uint32_t kFsPermission = 0x00D;  // the region does not allow it

enum class MpuUse { Read, Write, Execute };

class Mpu {
 public:
  explicit Mpu(engine::Core& core) : core_(core) {}

  // A region's register; RGNR stays as the core left it. An engine call
  // that fails is kept by the core, as for every register access.
  Result<std::uint32_t> read(int region, MpuReg reg) const;
  Status write(int region, MpuReg reg, std::uint32_t value);
  // Every region disabled, RGNR 0: the registers are UNKNOWN at reset, and
  // zero leaves nothing from before the reset behind.
  void reset();

  bool enabled() const;  // SCTLR.M
  // What the MPU says to one access by the core in its current mode:
  // nothing when it allows it (or is off), the fault status when it refuses.
  std::optional<std::uint32_t> refusal(std::uint32_t address, MpuUse use) const;

 private:
  engine::Core& core_;
};

}  // namespace sim
