#include "board/register_catalogue.h"

namespace sim {

namespace {

std::vector<CatalogueEntry> make_catalogue() {
  using Kind = CatalogueEntry::Kind;
  std::vector<CatalogueEntry> out;
  auto core = [&](std::string name, Reg reg, RegisterGroup group = RegisterGroup::Core) {
    CatalogueEntry e;
    e.name = std::move(name);
    e.group = group;
    e.kind = Kind::Core;
    e.reg = reg;
    out.push_back(e);
  };
  auto system = [&](SysReg reg) {
    CatalogueEntry e;
    e.name = system_register(reg).name;
    e.group = RegisterGroup::System;
    e.access = system_register(reg).access;
    e.kind = Kind::System;
    e.sys = reg;
    out.push_back(e);
  };
  auto banked = [&](std::string name, Mode mode, Banked which) {
    CatalogueEntry e;
    e.name = std::move(name);
    e.group = RegisterGroup::Banked;
    e.kind = Kind::Banked;
    e.mode = mode;
    e.banked = which;
    out.push_back(e);
  };
  for (int r = 0; r <= 12; ++r) core("r" + std::to_string(r), static_cast<Reg>(r));
  core("sp", Reg::SP);
  core("lr", Reg::LR);
  core("pc", Reg::PC);
  core("cpsr", Reg::CPSR);
  core("spsr", Reg::SPSR, RegisterGroup::System);
  for (SysReg reg : {SysReg::MIDR, SysReg::MPIDR, SysReg::SCTLR, SysReg::ACTLR, SysReg::DFSR, SysReg::DFAR,
                     SysReg::IFSR, SysReg::IFAR, SysReg::ADFSR, SysReg::AIFSR, SysReg::MPUIR, SysReg::RGNR})
    system(reg);
  for (int region = 0; region < kMpuRegions; ++region) {
    for (MpuReg reg : {MpuReg::Base, MpuReg::Size, MpuReg::Access}) {
      CatalogueEntry e;
      e.name = mpu_register(reg).name + std::to_string(region);
      e.group = RegisterGroup::System;
      e.access = mpu_register(reg).access;
      e.kind = Kind::Mpu;
      e.region = region;
      e.mpu = reg;
      out.push_back(e);
    }
  }
  for (SysReg reg : {SysReg::CONTEXTIDR, SysReg::TPIDRURW, SysReg::TPIDRURO, SysReg::TPIDRPRW}) system(reg);
  banked("sp_usr", Mode::User, Banked::SP);
  banked("lr_usr", Mode::User, Banked::LR);
  for (int r = 8; r <= 12; ++r) {
    banked("r" + std::to_string(r) + "_fiq", Mode::Fiq, static_cast<Banked>(static_cast<int>(Banked::R8) + r - 8));
  }
  const std::pair<const char*, Mode> modes[] = {
      {"fiq", Mode::Fiq}, {"irq", Mode::Irq}, {"svc", Mode::Svc}, {"abt", Mode::Abort}, {"und", Mode::Undefined}};
  for (const auto& [suffix, mode] : modes) {
    banked(std::string("sp_") + suffix, mode, Banked::SP);
    banked(std::string("lr_") + suffix, mode, Banked::LR);
    banked(std::string("spsr_") + suffix, mode, Banked::SPSR);
  }
  return out;
}

}  // namespace

const char* to_string(SysReg reg) { return system_register(reg).name; }
const char* to_string(MpuReg reg) { return mpu_register(reg).name; }

const char* to_string(RegisterGroup group) {
  switch (group) {
    case RegisterGroup::Core: return "core";
    case RegisterGroup::System: return "system";
    case RegisterGroup::Banked: return "banked";
  }
  return "?";
}

const std::vector<CatalogueEntry>& register_catalogue() {
  static const std::vector<CatalogueEntry> catalogue = make_catalogue();
  return catalogue;
}

}  // namespace sim
