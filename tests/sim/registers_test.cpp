// A core's registers as the board offers them to a debugger: writes that the
// core cannot carry out, banked registers, CP15 registers of the core model,
// the MPU's region registers, and the fault registers that exception entry
// fills. No image: each case puts the instructions it needs in RAM.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace sim {
namespace {

constexpr std::uint32_t kNowhere = 0x50000000;

class RegistersTest : public test::BareCoreTest {
 protected:
  // Runs one instruction at kCode with r1 = `r1` under vector catch; the
  // stop is the exception it took.
  StopReason trap(std::uint32_t insn, std::uint32_t r1, std::uint32_t pc = kCode) {
    EXPECT_TRUE(board->write_u32(kCode, insn).ok());
    EXPECT_TRUE(board->write_register(0, Reg::CPSR, kSvc).ok());
    EXPECT_TRUE(board->write_register(0, Reg::R1, r1).ok());
    EXPECT_TRUE(board->write_register(0, Reg::PC, pc).ok());
    board->set_vector_catch(true);
    RunLimits limits;
    limits.max_instructions = 10;
    auto r = board->run(limits);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, StopKind::VectorCatch) << to_string(r->kind);
    return r.ok() ? *r : StopReason{};
  }
};

TEST_F(RegistersTest, CpsrWithoutAModeOfThisCoreIsRefusedAndChangesNothing) {
  struct Case { std::uint32_t mode; bool valid; };
  const Case cases[] = {{0x10, true},  {0x11, true},  {0x12, true},  {0x13, true},
                        {0x17, true},  {0x1B, true},  {0x1F, true},  {0x00, false},
                        {0x15, false}, {0x16, false}, {0x1A, false}, {0x1E, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(board->write_register(0, Reg::CPSR, kSvc).ok());
    const std::uint32_t value = (kSvc & ~0x1Fu) | c.mode;
    Status s = board->write_register(0, Reg::CPSR, value);
    EXPECT_EQ(s.ok(), c.valid) << "mode " << c.mode;
    EXPECT_EQ(reg(Reg::CPSR), c.valid ? value : kSvc) << "mode " << c.mode;
    if (!c.valid) {
      EXPECT_NE(s.error().find("is not a mode of this core"), std::string::npos) << s.error();
    }
  }
  Status jazelle = board->write_register(0, Reg::CPSR, kSvc | (1u << 24));
  ASSERT_FALSE(jazelle.ok());
  EXPECT_NE(jazelle.error().find("Jazelle"), std::string::npos) << jazelle.error();
}

TEST_F(RegistersTest, PcWithBitZeroInArmStateIsAThumbAddress) {
  ASSERT_TRUE(board->write_register(0, Reg::PC, kCode | 1).ok());
  EXPECT_EQ(reg(Reg::PC), kCode);
  EXPECT_TRUE(reg(Reg::CPSR) & 0x20) << "Thumb state";
  // In Thumb state the bit says the same: the state stays.
  ASSERT_TRUE(board->write_register(0, Reg::PC, (kCode + 2) | 1).ok());
  EXPECT_EQ(reg(Reg::PC), kCode + 2);
  EXPECT_TRUE(reg(Reg::CPSR) & 0x20);
  // The core really runs Thumb code there: movs r0, #7 is two bytes.
  ASSERT_TRUE(board->write_u16(kCode + 2, 0x2007).ok());
  auto r = board->step(0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(reg(Reg::R0), 7u);
  EXPECT_EQ(reg(Reg::PC), kCode + 4);
}

TEST_F(RegistersTest, BankedRegistersAreTheModesOwn) {
  ASSERT_TRUE(board->write_register(0, Reg::CPSR, kSvc).ok());
  const std::uint32_t sp_svc = reg(Reg::SP);
  struct Case { Mode mode; Banked which; Reg seen_as; std::uint32_t value; };
  const Case cases[] = {
      {Mode::Irq, Banked::SP, Reg::SP, 0x1230},     {Mode::Irq, Banked::LR, Reg::LR, 0x1234},
      {Mode::Irq, Banked::SPSR, Reg::SPSR, 0x10},   {Mode::Fiq, Banked::R8, Reg::R8, 0x88},
      {Mode::Fiq, Banked::R12, Reg::R12, 0xCC},     {Mode::Abort, Banked::SP, Reg::SP, 0xAB0},
      {Mode::Undefined, Banked::SPSR, Reg::SPSR, 0x1F}, {Mode::User, Banked::SP, Reg::SP, 0x3000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(board->write_banked(0, c.mode, c.which, c.value).ok());
    auto back = board->read_banked(0, c.mode, c.which);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_EQ(reg(Reg::CPSR), kSvc) << "the accesses came back to Supervisor mode";
  EXPECT_EQ(reg(Reg::SP), sp_svc);
  // In the mode itself the core has what was written.
  for (const Case& c : cases) {
    const std::uint32_t mode = static_cast<std::uint32_t>(c.mode == Mode::User ? Mode::System : c.mode);
    ASSERT_TRUE(board->write_register(0, Reg::CPSR, (kSvc & ~0x1Fu) | mode).ok());
    EXPECT_EQ(reg(c.seen_as), c.value) << "mode " << mode;
  }
  ASSERT_TRUE(board->write_register(0, Reg::CPSR, kSvc).ok());
  // Refusals name what was wrong.
  struct Bad { Mode mode; Banked which; const char* says; };
  const Bad bad[] = {{Mode::Svc, Banked::R8, "FIQ mode only"},
                     {Mode::User, Banked::SPSR, "no SPSR"},
                     {Mode::System, Banked::SPSR, "no SPSR"}};
  for (const Bad& b : bad) {
    auto r = board->read_banked(0, b.mode, b.which);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(b.says), std::string::npos) << r.error();
    Status w = board->write_banked(0, b.mode, b.which, 1);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().find(b.says), std::string::npos) << w.error();
  }
}

TEST_F(RegistersTest, SystemRegistersOfTheCoreModel) {
  EXPECT_EQ(sys(SysReg::MIDR), 0x411FC153u);  // Cortex-R5 r1p3
  EXPECT_EQ(sys(SysReg::MPUIR), 0x1000u);     // 16 unified regions
  EXPECT_EQ(sys(SysReg::MPIDR, 0), 0x80000000u);
  EXPECT_EQ(sys(SysReg::MPIDR, 1), 0x80000001u);
  EXPECT_EQ(sys(SysReg::SCTLR), 0x00C50078u);
  EXPECT_EQ(*board->read_register(0, Reg::SCTLR), 0x00C50078u);

  struct Case { SysReg reg; std::uint32_t value; const char* refusal; };
  const Case cases[] = {
      {SysReg::MIDR, 0, "read-only"},           {SysReg::MPIDR, 1, "read-only"},
      {SysReg::MPUIR, 0, "read-only"},          {SysReg::ACTLR, 1, "holds it at"},
      {SysReg::ADFSR, 1, "holds it at"},        {SysReg::AIFSR, 1, "holds it at"},
      {SysReg::RGNR, 16, "regions 0 to 15"},    {SysReg::ACTLR, 0, nullptr},
      {SysReg::DFSR, 0x808, nullptr},           {SysReg::DFAR, 0x1234, nullptr},
      {SysReg::IFSR, 0x8, nullptr},             {SysReg::IFAR, 0x5678, nullptr},
      {SysReg::RGNR, 15, nullptr},              {SysReg::CONTEXTIDR, 0x42, nullptr},
      {SysReg::TPIDRURW, 1, nullptr},           {SysReg::TPIDRURO, 2, nullptr},
      {SysReg::TPIDRPRW, 3, nullptr},           {SysReg::SCTLR, 0x00C52078, nullptr},
  };
  for (const Case& c : cases) {
    const std::uint32_t before = sys(c.reg);
    Status s = board->write_system(0, c.reg, c.value);
    EXPECT_EQ(s.ok(), c.refusal == nullptr) << to_string(c.reg);
    if (c.refusal) {
      EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
      EXPECT_NE(s.error().find(to_string(c.reg)), std::string::npos) << "names the register: " << s.error();
      EXPECT_EQ(sys(c.reg), before) << to_string(c.reg);
    } else {
      EXPECT_EQ(sys(c.reg), c.value) << to_string(c.reg);
    }
  }
  EXPECT_EQ(sys(SysReg::CONTEXTIDR, 1), 0u) << "each core has its own";

  // A reset puts them back.
  ASSERT_TRUE(board->reset().ok());
  for (SysReg r : {SysReg::DFSR, SysReg::DFAR, SysReg::IFSR, SysReg::IFAR, SysReg::RGNR,
                   SysReg::CONTEXTIDR, SysReg::TPIDRURW, SysReg::TPIDRURO, SysReg::TPIDRPRW})
    EXPECT_EQ(sys(r), 0u) << to_string(r) << " after reset";
  EXPECT_EQ(sys(SysReg::SCTLR), 0x00C50078u);
}

TEST_F(RegistersTest, MpuRegionsBehindRgnr) {
  ASSERT_TRUE(board->write_system(0, SysReg::RGNR, 7).ok());
  for (int region : {0, 3, 15}) {
    ASSERT_TRUE(board->write_mpu_region(0, region, MpuReg::Base, 0x1000u * (region + 1)).ok());
    ASSERT_TRUE(board->write_mpu_region(0, region, MpuReg::Size, 0x16).ok());
    ASSERT_TRUE(board->write_mpu_region(0, region, MpuReg::Access, 0x300u + region).ok());
  }
  for (int region : {0, 3, 15}) {
    EXPECT_EQ(*board->read_mpu_region(0, region, MpuReg::Base), 0x1000u * (region + 1));
    EXPECT_EQ(*board->read_mpu_region(0, region, MpuReg::Size), 0x16u);
    EXPECT_EQ(*board->read_mpu_region(0, region, MpuReg::Access), 0x300u + region);
  }
  EXPECT_EQ(*board->read_mpu_region(0, 7, MpuReg::Base), 0u) << "other regions untouched";
  EXPECT_EQ(sys(SysReg::RGNR), 7u) << "the program's selection stays";
  for (int region : {-1, 16}) {
    auto r = board->read_mpu_region(0, region, MpuReg::Size);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("regions 0 to 15"), std::string::npos) << r.error();
    EXPECT_FALSE(board->write_mpu_region(0, region, MpuReg::Size, 1).ok());
  }
  ASSERT_TRUE(board->reset().ok());
  EXPECT_EQ(*board->read_mpu_region(0, 3, MpuReg::Size), 0u) << "regions disabled after reset";
}

TEST_F(RegistersTest, AbortEntryFillsTheFaultRegisters) {
  constexpr std::uint32_t kLdr = 0xE5910000;  // ldr r0, [r1]
  constexpr std::uint32_t kStr = 0xE5810000;  // str r0, [r1]
  struct Case {
    const char* what;
    std::uint32_t insn, r1, pc;
    ExceptionKind kind;
    SysReg status, address;
    std::uint32_t want_status, want_address;
  };
  // Decode error (nothing at the address): 0x008; slave error (the code
  // region refuses stores): bit 12; a store: WnR, bit 11.
  const Case cases[] = {
      {"load, no memory", kLdr, kNowhere, kCode, ExceptionKind::DataAbort, SysReg::DFSR,
       SysReg::DFAR, 0x008, kNowhere},
      {"store, no memory", kStr, kNowhere, kCode, ExceptionKind::DataAbort, SysReg::DFSR,
       SysReg::DFAR, 0x808, kNowhere},
      {"store, code region", kStr, kCodeBase + 0x40, kCode, ExceptionKind::DataAbort,
       SysReg::DFSR, SysReg::DFAR, 0x1808, kCodeBase + 0x40},
      {"fetch, no memory", kLdr, 0, kNowhere, ExceptionKind::PrefetchAbort, SysReg::IFSR,
       SysReg::IFAR, 0x008, kNowhere},
      // An exclusive access must be aligned: an alignment fault, 0x001.
      {"exclusive load, unaligned", 0xE1910F9F, 0x2001, kCode, ExceptionKind::DataAbort,  // ldrex r0, [r1]
       SysReg::DFSR, SysReg::DFAR, 0x001, 0x2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(board->reset().ok());
    StopReason stop = trap(c.insn, c.r1, c.pc);
    ASSERT_TRUE(stop.exception.has_value());
    EXPECT_EQ(*stop.exception, c.kind);
    EXPECT_EQ(sys(c.status), c.want_status);
    EXPECT_EQ(sys(c.address), c.want_address);
  }
  // bkpt: a debug event; IFAR stays as it was.
  ASSERT_TRUE(board->reset().ok());
  ASSERT_TRUE(board->write_system(0, SysReg::IFAR, 0x1111).ok());
  StopReason stop = trap(0xE1200070, 0);  // bkpt #0
  ASSERT_TRUE(stop.exception.has_value());
  EXPECT_EQ(*stop.exception, ExceptionKind::PrefetchAbort);
  EXPECT_EQ(sys(SysReg::IFSR), 0x002u);
  EXPECT_EQ(sys(SysReg::IFAR), 0x1111u);
}

TEST_F(RegistersTest, MpuRefusalsAreAbortsWithTheMpusStatus) {
  // RAM's first 16 KiB is region 0 (read, write, execute); region 1, the
  // 4 KiB at 0x2000, is what the case makes of it; 0x8000 lies in no region
  // and has no memory. Each program does two instructions before the one
  // that faults, so the fault is found inside a block.
  constexpr std::uint32_t kRegion1 = 0x2000, kOutside = 0x8000;
  constexpr std::uint32_t kNoAccess = 0x000, kReadOnly = 0x600, kNoExecute = 0x1300, kPrivilegedOnly = 0x100;
  constexpr std::uint32_t kMovR2 = 0xE3A02005, kAddR2 = 0xE2822001;  // mov r2, #5; add r2, r2, #1
  constexpr std::uint32_t kLdr = 0xE5910000, kStr = 0xE5810000, kBxR1 = 0xE12FFF11;
  constexpr std::uint32_t kLdmR1 = 0xE8910018;  // ldm r1, {r3, r4}
  constexpr std::uint32_t kThumbMovsLdr = 0x68082206;  // movs r2, #6; ldr r0, [r1]
  constexpr std::uint32_t kSctlrM = 1u << 0, kSctlrBr = 1u << 17;
  struct Case {
    const char* what;
    std::uint32_t region1, program, r1;
    bool background, thumb;
    ExceptionKind kind;
    std::uint32_t fault_pc, status, address;
    bool user = false;  // from User mode instead of Supervisor
  };
  const Case cases[] = {
      {"load, region with no access", kNoAccess, kLdr, kRegion1 + 0x100, false, false,
       ExceptionKind::DataAbort, kCode + 8, 0x00D, kRegion1 + 0x100},
      {"load, region with no access, background on", kNoAccess, kLdr, kRegion1 + 0x100, true, false,
       ExceptionKind::DataAbort, kCode + 8, 0x00D, kRegion1 + 0x100},
      {"store, read-only region", kReadOnly, kStr, kRegion1 + 0x40, false, false,
       ExceptionKind::DataAbort, kCode + 8, 0x80D, kRegion1 + 0x40},
      {"store, read-only region, background on", kReadOnly, kStr, kRegion1 + 0x40, true, false,
       ExceptionKind::DataAbort, kCode + 8, 0x80D, kRegion1 + 0x40},
      {"load, no region", kReadOnly, kLdr, kOutside, false, false, ExceptionKind::DataAbort,
       kCode + 8, 0x000, kOutside},
      {"store, no region", kReadOnly, kStr, kOutside, false, false, ExceptionKind::DataAbort,
       kCode + 8, 0x800, kOutside},
      // The background region lets it through; then nothing answers there.
      {"load, no region, background on", kReadOnly, kLdr, kOutside, true, false,
       ExceptionKind::DataAbort, kCode + 8, 0x008, kOutside},
      // The first word refused is the one named; the one before is allowed.
      {"load multiple, into a region with no access", kNoAccess, kLdmR1, kRegion1 - 4, false, false,
       ExceptionKind::DataAbort, kCode + 8, 0x00D, kRegion1},
      {"Thumb load, region with no access", kNoAccess, kThumbMovsLdr, kRegion1 + 4, false, true,
       ExceptionKind::DataAbort, kCode + 2, 0x00D, kRegion1 + 4},
      {"fetch, execute-never region", kNoExecute, kBxR1, kRegion1 + 0x20, false, false,
       ExceptionKind::PrefetchAbort, kRegion1 + 0x20, 0x00D, kRegion1 + 0x20},
      {"fetch, execute-never region, background on", kNoExecute, kBxR1, kRegion1 + 0x20, true, false,
       ExceptionKind::PrefetchAbort, kRegion1 + 0x20, 0x00D, kRegion1 + 0x20},
      {"fetch, no region", kReadOnly, kBxR1, kOutside, false, false, ExceptionKind::PrefetchAbort,
       kOutside, 0x000, kOutside},
      {"fetch, no region, background on", kReadOnly, kBxR1, kOutside, true, false,
       ExceptionKind::PrefetchAbort, kOutside, 0x008, kOutside},
      // User mode: a region for privileged code only refuses, and the
      // background region is privileged code's alone.
      {"User load, privileged-only region", kPrivilegedOnly, kLdr, kRegion1 + 8, false, false,
       ExceptionKind::DataAbort, kCode + 8, 0x00D, kRegion1 + 8, true},
      {"User load, no region, background on", kReadOnly, kLdr, kOutside, true, false,
       ExceptionKind::DataAbort, kCode + 8, 0x000, kOutside, true},
  };
  // Regions of 2^(N+1) bytes: DRSR holds N in bits 5-1 and the enable bit.
  auto regions = [&](std::uint32_t region1, bool background) {
    ASSERT_TRUE(board->write_mpu_region(0, 0, MpuReg::Base, 0).ok());
    ASSERT_TRUE(board->write_mpu_region(0, 0, MpuReg::Size, (13 << 1) | 1).ok());
    ASSERT_TRUE(board->write_mpu_region(0, 0, MpuReg::Access, 0x300).ok());
    ASSERT_TRUE(board->write_mpu_region(0, 1, MpuReg::Base, kRegion1).ok());
    ASSERT_TRUE(board->write_mpu_region(0, 1, MpuReg::Size, (11 << 1) | 1).ok());
    ASSERT_TRUE(board->write_mpu_region(0, 1, MpuReg::Access, region1).ok());
    const std::uint32_t sctlr = sys(SysReg::SCTLR);
    ASSERT_TRUE(board->write_system(0, SysReg::SCTLR, sctlr | kSctlrM | (background ? kSctlrBr : 0)).ok());
  };
  // Run freely, step by step, and run with a watchpoint elsewhere (whose
  // hook looks at every instruction): the same abort each way.
  enum class How { Run, Step, Watched };
  for (How how : {How::Run, How::Step, How::Watched}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(how == How::Run ? "run" : how == How::Step ? "step" : "watched");
    ASSERT_TRUE(board->reset().ok());
    if (how == How::Watched) {
      ASSERT_TRUE(board->add_watchpoint(0x3F00, 4, WatchKind::Write).ok());
    }
    ASSERT_TRUE(board->write_u32(kCode, c.thumb ? kThumbMovsLdr : kMovR2).ok());
    ASSERT_TRUE(board->write_u32(kCode + 4, kAddR2).ok());
    ASSERT_TRUE(board->write_u32(kCode + 8, c.program).ok());
    if (c.r1 != kOutside) {
      ASSERT_TRUE(board->write_u32(c.r1, 0xA5A5A5A5).ok());
    }
    regions(c.region1, c.background);
    const std::uint32_t mode_cpsr = c.user ? (kSvc & ~0x1Fu) | 0x10 : kSvc;
    const std::uint32_t cpsr = c.thumb ? mode_cpsr | 0x20 : mode_cpsr;
    ASSERT_TRUE(board->write_register(0, Reg::CPSR, cpsr).ok());
    ASSERT_TRUE(board->write_register(0, Reg::R0, 0x11111111).ok());
    ASSERT_TRUE(board->write_register(0, Reg::R1, c.r1).ok());
    ASSERT_TRUE(board->write_register(0, Reg::PC, kCode).ok());
    board->set_vector_catch(true);
    Result<StopReason> r = Error{"not run"};
    if (how == How::Step) {
      for (int n = 0; n < 5 && (!r.ok() || r->kind != StopKind::VectorCatch); ++n) r = board->step(0);
    } else {
      RunLimits limits;
      limits.max_instructions = 10;
      r = board->run(limits);
    }
    if (how == How::Watched) {
      ASSERT_TRUE(board->remove_watchpoint(0x3F00, 4, WatchKind::Write).ok());
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->kind, StopKind::VectorCatch) << to_string(r->kind);
    ASSERT_TRUE(r->exception.has_value());
    EXPECT_EQ(*r->exception, c.kind);
    const bool data = c.kind == ExceptionKind::DataAbort;
    EXPECT_EQ(r->pc, kCodeBase + (data ? 0x10u : 0x0Cu)) << "the abort's vector";
    EXPECT_EQ(reg(Reg::CPSR) & 0x1F, 0x17u) << "Abort mode";
    EXPECT_EQ(reg(Reg::LR), c.fault_pc + (data ? 8u : 4u)) << "the architecture's offset from the faulting instruction";
    EXPECT_EQ(reg(Reg::SPSR), cpsr);
    EXPECT_EQ(sys(data ? SysReg::DFSR : SysReg::IFSR), c.status);
    EXPECT_EQ(sys(data ? SysReg::DFAR : SysReg::IFAR), c.address);
    EXPECT_EQ(board->instructions(0), data ? (c.fault_pc - kCode) / (c.thumb ? 2u : 4u) : 3u)
        << "the instructions before the fault ran, the faulting one did not";
    if (data && c.program != kLdmR1) {
      EXPECT_EQ(reg(Reg::R0), 0x11111111u) << "a refused load loads nothing";
      if (c.r1 != kOutside) {
        auto word = board->read_u32(c.r1);
        ASSERT_TRUE(word.ok()) << word.error();
        EXPECT_EQ(*word, 0xA5A5A5A5u) << "a refused store stores nothing";
      }
    }
  }
  }
  // What a region allows goes through: a load from the read-only region
  // runs, and the next instruction is the undefined one that RAM holds.
  ASSERT_TRUE(board->reset().ok());
  regions(kReadOnly, false);
  ASSERT_TRUE(board->write_u32(kRegion1 + 0x40, 0xA5A5A5A5).ok());
  StopReason allowed = trap(kLdr, kRegion1 + 0x40);
  ASSERT_TRUE(allowed.exception.has_value());
  EXPECT_EQ(*allowed.exception, ExceptionKind::Undefined);
  EXPECT_EQ(reg(Reg::R0), 0xA5A5A5A5u);
}

TEST_F(RegistersTest, CodeRunningUpToARefusedRegionRunsUntilItsFetch) {
  // The engine checks a whole block's fetches when it translates it (up to
  // the end of its 1 KiB page): the instructions before the refused region
  // must still run.
  constexpr std::uint32_t kRefused = 0x2020, kStart = kRefused - 16;
  const std::uint32_t program[] = {0xE3A02005, 0xE2822001, 0xE2822001, 0xE2822001};  // r2 = 5, +1, +1, +1
  for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(board->write_u32(kStart + 4 * n, program[n]).ok());
  ASSERT_TRUE(board->write_u32(kRefused, 0xE3A02000).ok());  // mov r2, #0: never runs
  ASSERT_TRUE(board->write_mpu_region(0, 0, MpuReg::Base, 0).ok());
  ASSERT_TRUE(board->write_mpu_region(0, 0, MpuReg::Size, (13 << 1) | 1).ok());  // RAM, 16 KiB
  ASSERT_TRUE(board->write_mpu_region(0, 0, MpuReg::Access, 0x300).ok());
  ASSERT_TRUE(board->write_mpu_region(0, 1, MpuReg::Base, kRefused).ok());
  ASSERT_TRUE(board->write_mpu_region(0, 1, MpuReg::Size, (4 << 1) | 1).ok());  // 32 bytes
  ASSERT_TRUE(board->write_mpu_region(0, 1, MpuReg::Access, 0x000).ok());
  ASSERT_TRUE(board->write_system(0, SysReg::SCTLR, sys(SysReg::SCTLR) | 1u).ok());
  ASSERT_TRUE(board->write_register(0, Reg::CPSR, kSvc).ok());
  ASSERT_TRUE(board->write_register(0, Reg::PC, kStart).ok());
  board->set_vector_catch(true);
  RunLimits limits;
  limits.max_instructions = 10;
  auto r = board->run(limits);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->kind, StopKind::VectorCatch) << to_string(r->kind);
  ASSERT_TRUE(r->exception.has_value());
  EXPECT_EQ(*r->exception, ExceptionKind::PrefetchAbort);
  EXPECT_EQ(reg(Reg::R2), 8u) << "every instruction before the region ran";
  EXPECT_EQ(board->instructions(0), 4u);
  EXPECT_EQ(reg(Reg::LR), kRefused + 4);
  EXPECT_EQ(sys(SysReg::IFSR), 0x00Du);
  EXPECT_EQ(sys(SysReg::IFAR), kRefused);
}

TEST_F(RegistersTest, SctlrVFromOutsideMovesTheVectors) {
  constexpr std::uint32_t kUdf = 0xE7F000F0;
  ASSERT_TRUE(board->write_system(0, SysReg::SCTLR, sys(SysReg::SCTLR) | (1u << 13)).ok());
  StopReason high = trap(kUdf, 0);
  EXPECT_EQ(high.pc, 0xFFFF0004u);
  ASSERT_TRUE(board->write_system(0, SysReg::SCTLR, sys(SysReg::SCTLR) & ~(1u << 13)).ok());
  StopReason low = trap(kUdf, 0);
  EXPECT_EQ(low.pc, kCodeBase + 4);
}

}  // namespace
}  // namespace sim
