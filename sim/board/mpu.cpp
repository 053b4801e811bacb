#include "board/mpu.h"

#include <string>

#include "board/board.h"
#include "board/board_internal.h"
#include "engine/engine.h"

namespace sim {

namespace {

using Cp15 = engine::Core::Cp15;
constexpr Cp15 kRgnr = detail::cp15_id(SysReg::RGNR);
constexpr Cp15 kRegionRegs[] = {detail::cp15_id(mpu_register(MpuReg::Base).cp15),  // by MpuReg
                                detail::cp15_id(mpu_register(MpuReg::Size).cp15),
                                detail::cp15_id(mpu_register(MpuReg::Access).cp15)};
constexpr std::uint32_t kDracrXn = 1u << 12;
constexpr std::uint32_t kSctlrM = 1u << 0;
constexpr std::uint32_t kSctlrV = 1u << 13;
constexpr std::uint32_t kSctlrBr = 1u << 17;

// Selects a region for the length of a scope and puts back what the
// program had selected.
class Selected {
 public:
  Selected(engine::Core& core, int region) : core_(core), old_(core.cp15(kRgnr)) {
    core_.set_cp15(kRgnr, static_cast<std::uint32_t>(region));
  }
  ~Selected() { core_.set_cp15(kRgnr, old_); }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  engine::Core& core_;
  std::uint32_t old_;
};

Status check_region(int region, MpuReg reg) {
  if (region < 0 || region >= kMpuRegions) {
    return Error{std::string(to_string(reg)) + std::to_string(region) + ": the MPU has regions 0 to " +
                 std::to_string(kMpuRegions - 1)};
  }
  return {};
}

}  // namespace

Result<std::uint32_t> Mpu::read(int region, MpuReg reg) const {
  if (Status ok = check_region(region, reg); !ok) return Error{ok.error()};
  Selected selected(core_, region);
  return core_.cp15(kRegionRegs[static_cast<int>(reg)]);
}

Status Mpu::write(int region, MpuReg reg, std::uint32_t value) {
  if (Status ok = check_region(region, reg); !ok) return ok;
  {
    Selected selected(core_, region);
    core_.set_cp15(kRegionRegs[static_cast<int>(reg)], value);
  }
  core_.drop_all_cache();  // with the MPU on, translated code depends on the regions
  return {};
}

void Mpu::reset() {
  for (int region = 0; region < kMpuRegions; ++region) {
    core_.set_cp15(kRgnr, static_cast<std::uint32_t>(region));
    for (const Cp15& id : kRegionRegs) core_.set_cp15(id, 0);
  }
  core_.set_cp15(kRgnr, 0);
}

bool Mpu::enabled() const { return (core_.sctlr() & kSctlrM) != 0; }

std::optional<std::uint32_t> Mpu::refusal(std::uint32_t address, MpuUse use) const {
  const std::uint32_t sctlr = core_.sctlr();
  if (!(sctlr & kSctlrM)) return std::nullopt;
  const bool privileged = (core_.reg(engine::Reg::CPSR) & 0x1F) != static_cast<std::uint32_t>(Mode::User);
  // The highest-numbered region that holds the address decides.
  for (int n = kMpuRegions - 1; n >= 0; --n) {
    Selected selected(core_, n);
    const std::uint32_t size = core_.cp15(kRegionRegs[static_cast<int>(MpuReg::Size)]);
    const unsigned bits = ((size >> 1) & 0x1F) + 1;  // the region is 2^bits bytes
    if (!(size & 1) || bits < 2) continue;             // disabled, or a size field of 0: no region
    const std::uint64_t span = std::uint64_t{1} << bits;
    const std::uint32_t base = core_.cp15(kRegionRegs[static_cast<int>(MpuReg::Base)]);
    // A base not aligned to the size makes no region (the core model's
    // reading of an unpredictable setting).
    if ((base & (span - 1)) != 0 || address < base || address - base >= span) continue;
    // Regions of 256 bytes and more have eight subregions; a disabled one
    // leaves its addresses to the regions below.
    if (bits >= 8 && (size & (1u << (8 + (((address - base) >> (bits - 3)) & 7))))) continue;
    const std::uint32_t access = core_.cp15(kRegionRegs[static_cast<int>(MpuReg::Access)]);
    const unsigned ap = (access >> 8) & 7;
    bool read = false, write = false;
    if (privileged) {
      write = ap == 1 || ap == 2 || ap == 3;
      read = write || ap == 5 || ap == 6;
    } else {
      write = ap == 3;
      read = write || ap == 2 || ap == 6;
    }
    const bool allowed = use == MpuUse::Read    ? read
                         : use == MpuUse::Write ? write
                                                : read && !(access & kDracrXn);
    return allowed ? std::nullopt : std::optional<std::uint32_t>(kFsPermission);
  }
  // No region: privileged code may use the background region (the default
  // memory map) when SCTLR.BR says so; everything else is a background fault.
  if (!privileged || !(sctlr & kSctlrBr)) return kFsBackground;
  if (use != MpuUse::Execute) return std::nullopt;
  // The default map executes from the lower half, and from the top 256 MiB
  // only with the high vectors.
  const bool executable = address < 0x80000000u || (address >= 0xF0000000u && (sctlr & kSctlrV));
  return executable ? std::nullopt : std::optional<std::uint32_t>(kFsPermission);
}

}  // namespace sim
