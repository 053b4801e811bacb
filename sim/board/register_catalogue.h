// The core's registers, declared once: what the board offers a debugger,
// by name, number, group and access. The board's register calls take the
// enumerations below; the debugger adapter numbers the catalogue as it is
// listed and hands it on as the target description.
//
//   numbers  group   registers
//   0-16     core    r0-r12, sp, lr, pc, cpsr (a debugger's g packet)
//   17-81    system  spsr; CP15: MIDR ... RGNR, the MPU's 16 regions
//                    (DRBARn, DRSRn, DRACRn), CONTEXTIDR ... TPIDRPRW
//   82-103   banked  sp_usr, lr_usr, r8_fiq-r12_fiq, sp/lr/spsr of FIQ, IRQ,
//                    Supervisor, Abort and Undefined mode
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace sim {

// Processor modes (CPSR bits 4-0).
enum class Mode : std::uint32_t { User = 0x10, Fiq = 0x11, Irq = 0x12, Svc = 0x13, Abort = 0x17,
                                  Undefined = 0x1B, System = 0x1F };

// Registers: r0..r15 of the current mode, CPSR, SPSR of the current mode, SCTLR.
// A write the core cannot carry out is refused with a message: a CPSR whose
// mode field names no mode of this core (0x00, Monitor 0x16, Hyp 0x1A, ...)
// or with the Jazelle bit. There is no SPSR in User or System mode. A pc
// with bit 0 set in ARM state is a Thumb address, as for BX: the core goes
// to Thumb state at pc & ~1.
enum class Reg : int { R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC,
                       CPSR, SPSR, SCTLR };
// The banked registers of a mode: SP and LR of every mode (User and System
// share theirs), SPSR of the exception modes, R8 to R12 of FIQ mode alone
// (the other modes use User's).
enum class Banked { SP, LR, SPSR, R8, R9, R10, R11, R12 };
// Whether the mode in `cpsr` has an SPSR (User and System mode have none).
inline bool has_spsr(std::uint32_t cpsr) {
  const std::uint32_t mode = cpsr & 0x1F;
  return mode != static_cast<std::uint32_t>(Mode::User) && mode != static_cast<std::uint32_t>(Mode::System);
}

// What a write to a register does.
enum class RegisterAccess : std::uint8_t {
  ReadWrite,  // the core keeps what is written
  ReadOnly,   // identification: a write is refused
  Constant,   // the model holds a fixed value; only that value is accepted
};

// A CP15 register's encoding: MRC p15, opc1, <Rt>, crn, crm, opc2.
struct Cp15Encoding {
  unsigned crn, opc1, crm, opc2;
};

struct SystemRegister {
  const char* name;
  Cp15Encoding cp15;
  RegisterAccess access;
};

// The CP15 registers of the core model that a debugger sees, named as the
// architecture names them. MIDR, MPIDR and MPUIR are read-only; ACTLR,
// ADFSR and AIFSR read as the model keeps them (0) and refuse other values.
// MPIDR is the board's: Aff0 is the core's number, so the cores differ.
enum class SysReg { MIDR, MPIDR, MPUIR, SCTLR, ACTLR, DFSR, IFSR, ADFSR, AIFSR, DFAR, IFAR,
                    RGNR, CONTEXTIDR, TPIDRURW, TPIDRURO, TPIDRPRW };
// By SysReg, in its order.
inline constexpr SystemRegister kSystemRegisters[] = {
    {"MIDR", {0, 0, 0, 0}, RegisterAccess::ReadOnly},
    {"MPIDR", {0, 0, 0, 5}, RegisterAccess::ReadOnly},
    {"MPUIR", {0, 0, 0, 4}, RegisterAccess::ReadOnly},
    {"SCTLR", {1, 0, 0, 0}, RegisterAccess::ReadWrite},
    {"ACTLR", {1, 0, 0, 1}, RegisterAccess::Constant},
    {"DFSR", {5, 0, 0, 0}, RegisterAccess::ReadWrite},
    {"IFSR", {5, 0, 0, 1}, RegisterAccess::ReadWrite},
    {"ADFSR", {5, 0, 1, 0}, RegisterAccess::Constant},
    {"AIFSR", {5, 0, 1, 1}, RegisterAccess::Constant},
    {"DFAR", {6, 0, 0, 0}, RegisterAccess::ReadWrite},
    {"IFAR", {6, 0, 0, 2}, RegisterAccess::ReadWrite},
    {"RGNR", {6, 0, 2, 0}, RegisterAccess::ReadWrite},
    {"CONTEXTIDR", {13, 0, 0, 1}, RegisterAccess::ReadWrite},
    {"TPIDRURW", {13, 0, 0, 2}, RegisterAccess::ReadWrite},
    {"TPIDRURO", {13, 0, 0, 3}, RegisterAccess::ReadWrite},
    {"TPIDRPRW", {13, 0, 0, 4}, RegisterAccess::ReadWrite},
};
static_assert(std::size(kSystemRegisters) == static_cast<std::size_t>(SysReg::TPIDRPRW) + 1);
constexpr const SystemRegister& system_register(SysReg reg) { return kSystemRegisters[static_cast<int>(reg)]; }
const char* to_string(SysReg reg);

// The MPU's registers of one region, reached through RGNR; the region
// number is 0 to kMpuRegions - 1, as MPUIR says.
enum class MpuReg { Base, Size, Access };
inline constexpr int kMpuRegions = 16;
// By MpuReg, in its order.
inline constexpr SystemRegister kMpuRegionRegisters[] = {
    {"DRBAR", {6, 0, 1, 0}, RegisterAccess::ReadWrite},
    {"DRSR", {6, 0, 1, 2}, RegisterAccess::ReadWrite},
    {"DRACR", {6, 0, 1, 4}, RegisterAccess::ReadWrite},
};
constexpr const SystemRegister& mpu_register(MpuReg reg) { return kMpuRegionRegisters[static_cast<int>(reg)]; }
const char* to_string(MpuReg reg);

// Where a register shows in a debugger: the core group is gdb's `info
// registers`; `info registers system` and `info registers banked` show the
// others (LLDB's register sets).
enum class RegisterGroup : std::uint8_t { Core, System, Banked };
const char* to_string(RegisterGroup group);  // "core", "system", "banked"

// One register of the catalogue and the board call that reaches it.
struct CatalogueEntry {
  enum class Kind : std::uint8_t { Core, Banked, System, Mpu };
  std::string name;  // as a debugger shows it: "r0", "spsr", "DRBAR3", "sp_svc"
  RegisterGroup group = RegisterGroup::Core;
  RegisterAccess access = RegisterAccess::ReadWrite;
  Kind kind = Kind::Core;
  Reg reg = Reg::R0;                 // Core: read_register / write_register
  Mode mode = Mode::User;            // Banked: read_banked / write_banked
  Banked banked = Banked::SP;
  SysReg sys = SysReg::MIDR;         // System: read_system / write_system
  int region = 0;                    // Mpu: read_mpu_region / write_mpu_region
  MpuReg mpu = MpuReg::Base;
};

// Every register, in the order of the table above: an entry's index is its
// number.
const std::vector<CatalogueEntry>& register_catalogue();
inline constexpr int kCoreRegisterCount = 17;  // numbers 0 to 16: the core group

}  // namespace sim
