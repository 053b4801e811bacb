// What the engine does that the board is built around (sim/engine/README.md),
// each pinned on the raw Unicorn API, set up as the board sets up its
// engines: Cortex-R5 model, the board's translation buffer, exits enabled.
// A test here failing after an engine upgrade says which fact changed, and
// so which of the board's workarounds to look at again; it is not a fault of
// the board.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Unicorn 2.1.1 leaves a small allocation of each engine behind at uc_close
// (inside the library, as sim/engine/engine.cpp says); this program links
// the engine without the wrapper, so it tells the leak checker itself.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so.2\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

constexpr std::uint64_t kRamSize = 0x4000;
constexpr std::uint32_t kTranslationBuffer = 32u << 20;  // as the board's engines
constexpr std::uint32_t kThumb = 1u << 5;                // CPSR.T
constexpr std::uint32_t kNop = 0xE320F000;

struct Cp15 {
  unsigned crn, opc1, crm, opc2;
};
constexpr Cp15 kMidr{0, 0, 0, 0};
constexpr Cp15 kMpidr{0, 0, 0, 5};
constexpr Cp15 kSctlr{1, 0, 0, 0};
constexpr Cp15 kDfsr{5, 0, 0, 0};
constexpr Cp15 kDfar{6, 0, 0, 0};
constexpr Cp15 kRgnr{6, 0, 2, 0};
constexpr Cp15 kDrbar{6, 0, 1, 0};
constexpr Cp15 kDrsr{6, 0, 1, 2};
constexpr Cp15 kDracr{6, 0, 1, 4};
constexpr std::uint32_t kSctlrM = 1u << 0;

// One engine with 16 KiB of RAM at 0, where each test puts its code.
class Engine {
 public:
  Engine() {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_tcg_buffer_size(uc_, kTranslationBuffer), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_R5), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_exits_enable(uc_), UC_ERR_OK);
    // Host memory, as the board maps its RAM.
    EXPECT_EQ(uc_mem_map_ptr(uc_, 0, kRamSize, UC_PROT_ALL, ram_.data()), UC_ERR_OK);
  }
  ~Engine() { uc_close(uc_); }  // and its hooks
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void code(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    EXPECT_EQ(uc_mem_write(uc_, address, words.data(), 4 * words.size()), UC_ERR_OK);
  }
  void thumb_code(std::uint32_t address, const std::vector<std::uint16_t>& halfwords) {
    EXPECT_EQ(uc_mem_write(uc_, address, halfwords.data(), 2 * halfwords.size()), UC_ERR_OK);
  }
  std::uint32_t word(std::uint32_t address) {
    std::uint32_t w = 0;
    EXPECT_EQ(uc_mem_read(uc_, address, &w, 4), UC_ERR_OK);
    return w;
  }
  std::uint32_t reg(int id) {
    std::uint32_t v = 0;
    EXPECT_EQ(uc_reg_read(uc_, id, &v), UC_ERR_OK);
    return v;
  }
  void set_reg(int id, std::uint32_t v) { EXPECT_EQ(uc_reg_write(uc_, id, &v), UC_ERR_OK); }
  std::uint32_t cp15(Cp15 id) {
    uc_arm_cp_reg cp = encode(id);
    EXPECT_EQ(uc_reg_read(uc_, UC_ARM_REG_CP_REG, &cp), UC_ERR_OK);
    return static_cast<std::uint32_t>(cp.val);
  }
  void set_cp15(Cp15 id, std::uint32_t value) {
    uc_arm_cp_reg cp = encode(id);
    cp.val = value;
    EXPECT_EQ(uc_reg_write(uc_, UC_ARM_REG_CP_REG, &cp), UC_ERR_OK);
  }
  void exits(std::vector<std::uint64_t> addresses) {
    EXPECT_EQ(uc_ctl_set_exits(uc_, addresses.data(), addresses.size()), UC_ERR_OK);
  }
  void drop(std::uint32_t begin, std::uint32_t end) {
    EXPECT_EQ(uc_ctl_remove_cache(uc_, begin, end), UC_ERR_OK);
  }
  // From `start` (bit 0: Thumb) until an exit, a stop or a fault; with exits
  // enabled the engine takes no until address.
  uc_err run(std::uint64_t start, std::size_t count = 0) { return uc_emu_start(uc_, start, 0, 0, count); }

  // Hooks with a plain callback and context, removed with the engine.
  template <typename F>
  void on_block(F* f) { add(UC_HOOK_BLOCK, reinterpret_cast<void*>(&call_block<F>), f, 1, 0); }
  template <typename F>
  void on_code(F* f, std::uint64_t begin = 1, std::uint64_t end = 0) {
    add(UC_HOOK_CODE, reinterpret_cast<void*>(&call_code<F>), f, begin, end);
  }
  template <typename F>
  void on_interrupt(F* f) { add(UC_HOOK_INTR, reinterpret_cast<void*>(&call_intr<F>), f, 1, 0); }

  uc_engine* uc() { return uc_; }

 private:
  static uc_arm_cp_reg encode(Cp15 id) {
    uc_arm_cp_reg cp{};
    cp.cp = 15;
    cp.crn = id.crn;
    cp.crm = id.crm;
    cp.opc1 = id.opc1;
    cp.opc2 = id.opc2;
    return cp;
  }
  void add(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end) {
    uc_hook h{};
    EXPECT_EQ(uc_hook_add(uc_, &h, type, callback, user, begin, end), UC_ERR_OK);
  }
  template <typename F>
  static void call_block(uc_engine* uc, std::uint64_t address, std::uint32_t, void* f) {
    (*static_cast<F*>(f))(uc, static_cast<std::uint32_t>(address));
  }
  template <typename F>
  static void call_code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* f) {
    (*static_cast<F*>(f))(uc, static_cast<std::uint32_t>(address));
  }
  template <typename F>
  static void call_intr(uc_engine* uc, std::uint32_t intno, void* f) {
    (*static_cast<F*>(f))(uc, intno);
  }

  std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(kRamSize);
  uc_engine* uc_ = nullptr;
};

std::uint32_t pc_of(uc_engine* uc) {
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  return pc;
}

// After every run the engine drops the block holding the byte before each
// exit, so each case's code ends in a branch to its exit elsewhere:
// 0x100: nop; 0x104: the exit. The blocks before the branch stay translated.
constexpr std::uint32_t kExit = 0x104;
constexpr std::uint32_t kBranchTo100At10 = 0xEA00003A;  // b 0x100, at 0x10
// Code at 0 that ends in a branch to 0x100, the nops there, and the exits.
void load(Engine& e, const std::vector<std::uint32_t>& code, std::vector<std::uint64_t> exits = {kExit}) {
  e.code(0, code);
  e.code(0x100, {kNop, kNop});
  e.exits(std::move(exits));
}

// mov r0, #0; loop: add r0, r0, #1; cmp r0, r1; bne loop; b 0x100.
const std::vector<std::uint32_t> kCountingLoop = {0xE3A00000, 0xE2800001, 0xE1500001, 0x1AFFFFFC, kBranchTo100At10};

// ---------------------------------------------------------------- runs

// The board never uses an engine count: budgets and steps end at an exit.
TEST(EngineRuns, CountedRunIsExactOnlyOnCodeNotTranslatedBefore) {
  {
    Engine fresh;
    load(fresh, kCountingLoop);
    fresh.set_reg(UC_ARM_REG_R1, 1000);
    ASSERT_EQ(fresh.run(0, 2), UC_ERR_OK);
    EXPECT_EQ(fresh.reg(UC_ARM_REG_R0), 1u) << "a counted run on fresh code: mov and add";
  }
  Engine e;
  load(e, kCountingLoop);
  e.set_reg(UC_ARM_REG_R1, 1000);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  ASSERT_EQ(e.reg(UC_ARM_REG_R0), 1000u);
  // Translated by a free run: the same count from the same place runs the whole loop.
  ASSERT_EQ(e.run(0, 2), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_R0), 1000u) << "a counted run on translated code stopped after its count";
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), kExit);
}

// mov r0..r3, #1; b 0x100: one block.
const std::vector<std::uint32_t> kStraight = {0xE3A00001, 0xE3A01001, 0xE3A02001, 0xE3A03001, kBranchTo100At10};

TEST(EngineRuns, ExitStopsBeforeItsInstructionInsideABlock) {
  Engine e;
  load(e, kStraight, {8, kExit});
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 8u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 1u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R2), 0u) << "the instruction at the exit ran";
}

// Exits are compiled into translated code: the board drops the code at
// every address that enters or leaves the set.
TEST(EngineRuns, ExitAddedInsideATranslatedBlockIsSeenOnlyAfterADrop) {
  Engine e;
  load(e, kStraight);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R3; ++r) e.set_reg(r, 0);
  e.exits({8, kExit});
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), kExit) << "the new exit inside the old block stopped the run";
  EXPECT_EQ(e.reg(UC_ARM_REG_R3), 1u);
  e.drop(0, 0x14);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 8u);
}

// An exit on the second instruction of an IT block stops after the first,
// the IT state kept in CPSR, and the run resumed from there runs the second.
TEST(EngineRuns, ExitInsideAThumbItBlockKeepsTheItState) {
  Engine e;
  // cmp r0, r0; itt eq; moveq r1, #1; moveq r2, #2; b .
  e.thumb_code(0x200, {0x4280, 0xBF04, 0x2101, 0x2202, 0xE7FE});
  e.exits({0x206, 0x208});
  ASSERT_EQ(e.run(0x201), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 0x206u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 1u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R2), 0u);
  const std::uint32_t cpsr = e.reg(UC_ARM_REG_CPSR);
  EXPECT_TRUE(cpsr & kThumb);
  EXPECT_NE(cpsr & 0x0600FC00u, 0u) << "no IT state in CPSR at the stop";
  e.exits({0x208});  // resumed as the board does: that exit taken out
  ASSERT_EQ(e.run(0x207), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 0x208u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R2), 2u);
}

// mov r0, #1; b 8; mov r1, #1; b 0x10; nop (the exit): two blocks.
const std::vector<std::uint32_t> kTwoBlocks = {0xE3A00001, 0xEAFFFFFF, 0xE3A01001, 0xEAFFFFFF, kNop};

TEST(EngineRuns, StopFromABlockHookStopsBeforeTheBlock) {
  Engine e;
  e.code(0, kTwoBlocks);
  e.exits({0x10});
  auto stop_at_8 = [](uc_engine* uc, std::uint32_t address) {
    if (address == 8) uc_emu_stop(uc);
  };
  e.on_block(&stop_at_8);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 8u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R0), 1u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 0u) << "the block ran";
}

TEST(EngineRuns, StopFromACodeHookOnABlocksFirstInstructionStopsBeforeIt) {
  Engine e;
  e.code(0, kTwoBlocks);
  e.exits({0x10});
  auto stop = [](uc_engine* uc, std::uint32_t) { uc_emu_stop(uc); };
  e.on_code(&stop, 8, 8);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 8u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 0u);
}

// A stop from a code hook on a later instruction of a block, on an engine
// that has translated no Thumb code inside an IT block: exact, the engine
// leaves before the hooked instruction (with or without a block hook,
// exits, a bounded hook range, host-backed memory or a context saved in the
// hook). The case after such Thumb code follows.
TEST(EngineRuns, StopFromACodeHookLaterInABlockStopsThereOnTheEngineAlone) {
  Engine e;
  // mov r0..r4, #1; b 0x18; mov r5, #1; b 0x100
  load(e, {0xE3A00001, 0xE3A01001, 0xE3A02001, 0xE3A03001, 0xE3A04001, 0xEAFFFFFF, 0xE3A05001, 0xEA000037});
  std::vector<std::uint32_t> hooked;
  auto stop_at_8 = [&hooked](uc_engine* uc, std::uint32_t address) {
    hooked.push_back(address);
    if (address == 8) uc_emu_stop(uc);
  };
  e.on_code(&stop_at_8);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 8u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 1u);
  EXPECT_EQ(e.reg(UC_ARM_REG_R2), 0u) << "the hooked instruction ran";
  EXPECT_EQ(e.reg(UC_ARM_REG_R4), 0u) << "the block ran on past the stop";
  EXPECT_EQ(hooked, (std::vector<std::uint32_t>{0, 4, 8}));
}

// Once the engine has translated a Thumb instruction inside an IT block,
// the code it translates next (ARM code too) checks for a stop only at its
// blocks' starts, until it translates a Thumb instruction outside an IT
// block: a stop from a code hook later in a block then runs the rest of the
// block (its hooks still called) and leaves before the next one. The image's
// Thumb routines do this, so the watchpoints keep the state at the hook and
// put it back, which is right whichever way the engine stops.
TEST(EngineRuns, StopFromACodeHookLaterInABlockWaitsForTheBlocksEndAfterAThumbItBlock) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> thumb;  // at 0x200, run to `exit` before the ARM code is translated
    std::uint32_t exit;
    bool exact;
  };
  // cmp r0, r0; itt eq; moveq r1, #1; moveq r2, #2; then what follows.
  const Case cases[] = {
      {"Thumb code without an IT block", {0x2000, 0x2101, 0x2202, 0xBF00}, 0x206, true},
      {"a Thumb nop after an IT block", {0x4280, 0xBF04, 0x2101, 0x2202, 0xBF00, 0xBF00}, 0x20A, true},
      {"an exit inside an IT block", {0x4280, 0xBF04, 0x2101, 0x2202, 0xE7FE}, 0x206, false},
      {"an exit right after an IT block", {0x4280, 0xBF04, 0x2101, 0x2202, 0xE7FE}, 0x208, false},
      // cmp r0, r0; it eq; beq.n 0x20A; b .; b .; nop (the exit)
      {"a taken branch inside an IT block", {0x4280, 0xBF08, 0xE001, 0xE7FE, 0xE7FE, 0xBF00}, 0x20A, false},
  };
  // mov r0..r4, #1; b 0x18; mov r5, #1; b 0x100
  const std::vector<std::uint32_t> arm = {0xE3A00001, 0xE3A01001, 0xE3A02001, 0xE3A03001,
                                          0xE3A04001, 0xEAFFFFFF, 0xE3A05001, 0xEA000037};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    load(e, arm, {c.exit, kExit});
    e.thumb_code(0x200, c.thumb);
    const std::uint32_t arm_cpsr = e.reg(UC_ARM_REG_CPSR);
    ASSERT_EQ(e.run(0x201), UC_ERR_OK);
    ASSERT_EQ(e.reg(UC_ARM_REG_PC), c.exit);
    e.set_reg(UC_ARM_REG_CPSR, arm_cpsr);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R5; ++r) e.set_reg(r, 0);
    std::vector<std::uint32_t> hooked;
    auto stop_at_8 = [&hooked](uc_engine* uc, std::uint32_t address) {
      hooked.push_back(address);
      if (address == 8) uc_emu_stop(uc);
    };
    e.on_code(&stop_at_8, 0, 0x1C);  // the ARM code only
    ASSERT_EQ(e.run(0), UC_ERR_OK);
    if (c.exact) {
      EXPECT_EQ(e.reg(UC_ARM_REG_PC), 8u);
      EXPECT_EQ(e.reg(UC_ARM_REG_R2), 0u) << "the hooked instruction ran";
      EXPECT_EQ(e.reg(UC_ARM_REG_R4), 0u) << "the block ran on past the stop";
      EXPECT_EQ(hooked, (std::vector<std::uint32_t>{0, 4, 8}));
    } else {
      EXPECT_EQ(e.reg(UC_ARM_REG_PC), 0x18u) << "not stopped before the next block";
      EXPECT_EQ(e.reg(UC_ARM_REG_R4), 1u) << "the stop was exact";
      EXPECT_EQ(e.reg(UC_ARM_REG_R5), 0u) << "the next block ran";
      EXPECT_EQ(hooked, (std::vector<std::uint32_t>{0, 4, 8, 0xC, 0x10, 0x14}));
    }
  }
}

// The board drops the code under a probe's hook when it adds one.
TEST(EngineRuns, CodeHookAddedAfterTranslationFiresOnlyAfterADrop) {
  Engine e;
  load(e, kStraight);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  int calls = 0;
  auto count = [&calls](uc_engine*, std::uint32_t) { ++calls; };
  e.on_code(&count, 4, 4);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(calls, 0) << "a hook added after translation fired without a drop";
  e.drop(0, 0x14);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(calls, 1);
}

// Why the board changes exits only when a person does: the block before an
// exit is translated again on every run (seen by a hook added after the
// first run, which only fresh code calls).
TEST(EngineRuns, BlockBeforeAnExitIsTranslatedAgainAfterEveryRun) {
  Engine e;
  e.code(0, {0xE3A00001, 0xE3A01001, 0xE3A02001, 0xE3A03001, kNop});  // mov r0..r3, #1; the exit
  e.exits({0x10});
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  int calls = 0;
  auto count = [&calls](uc_engine*, std::uint32_t) { ++calls; };
  e.on_code(&count, 4, 4);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(calls, 1) << "the block before the exit was kept from the first run";
}

// A context saved, other code run and the context put back: the next run
// is right with the translated code kept (a routine call drops nothing).
TEST(EngineRuns, ContextRestoredRunsOnWithTheTranslatedCode) {
  Engine e;
  load(e, kCountingLoop, {kExit, 0x208});
  e.code(0x200, {0xE3A00007, 0xE3A01009, kNop});  // mov r0, #7; mov r1, #9; nop (the exit)
  e.set_reg(UC_ARM_REG_R1, 100);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  uc_context* saved = nullptr;
  ASSERT_EQ(uc_context_alloc(e.uc(), &saved), UC_ERR_OK);
  e.set_reg(UC_ARM_REG_R1, 50);
  ASSERT_EQ(uc_context_save(e.uc(), saved), UC_ERR_OK);
  ASSERT_EQ(e.run(0x200), UC_ERR_OK);
  ASSERT_EQ(e.reg(UC_ARM_REG_R1), 9u);
  ASSERT_EQ(uc_context_restore(e.uc(), saved), UC_ERR_OK);
  uc_context_free(saved);
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 50u);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), kExit);
  ASSERT_EQ(e.run(0), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_R0), 50u);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), kExit);
}

// Translated blocks chain: a direct branch within a 1 KiB page jumps
// straight into the next block, other branches go through the engine's
// lookup (sim/engine/README.md, bench-engine). The board counts
// instructions by the block hook alone, so it must be called for every block
// run either way, on code translated and chained by an earlier run.
TEST(EngineRuns, BlockHookIsCalledForEveryBlockRunChainedOrNot) {
  constexpr std::uint32_t kSubs = 0xE2500001;  // subs r0, r0, #1
  constexpr std::uint32_t kEnd = 0x800;         // the exit
  auto branch = [](std::uint32_t op, std::uint32_t from, std::uint32_t to) {
    return op | (((to - from - 8) >> 2) & 0xFFFFFF);
  };
  enum : std::uint32_t { kB = 0xEA000000, kBl = 0xEB000000, kBne = 0x1A000000, kBeq = 0x0A000000 };
  constexpr std::uint32_t kPasses = 5000;
  constexpr std::uint32_t n = kPasses;  // for the table
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code;  // (address, word)
    std::map<std::uint32_t, std::uint32_t> runs;                // block address: times run
  };
  const Case cases[] = {
      {"a block branching to itself", {{0, kSubs}, {4, branch(kBne, 4, 0)}, {8, branch(kB, 8, kEnd)}},
       {{0, n}, {8, 1}}},
      {"direct branches within a page",
       {{0, kSubs}, {4, branch(kB, 4, 0x100)}, {0x100, branch(kBne, 0x100, 0)}, {0x104, branch(kB, 0x104, kEnd)}},
       {{0, n}, {0x100, n}, {0x104, 1}}},
      {"a branch not taken", {{0, kSubs}, {4, branch(kBeq, 4, kEnd)}, {8, branch(kBne, 8, 0)}}, {{0, n}, {8, n - 1}}},
      {"direct branches to another page",
       {{0, kSubs}, {4, branch(kB, 4, 0x500)}, {0x500, branch(kBne, 0x500, 0)}, {0x504, branch(kB, 0x504, kEnd)}},
       {{0, n}, {0x500, n}, {0x504, 1}}},
      {"a call and its return (bx lr)",
       {{0, kSubs}, {4, branch(kBl, 4, 0x100)}, {8, branch(kBne, 8, 0)}, {12, branch(kB, 12, kEnd)},
        {0x100, 0xE12FFF1E}},  // bx lr
       {{0, n}, {0x100, n}, {8, n}, {12, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    for (const auto& [address, word] : c.code) e.code(address, {word});
    e.code(kEnd, {kNop});
    e.exits({kEnd});
    std::map<std::uint32_t, std::uint32_t> runs;
    auto count = [&runs](uc_engine*, std::uint32_t address) { ++runs[address]; };
    e.on_block(&count);
    e.set_reg(UC_ARM_REG_R0, 100);
    ASSERT_EQ(e.run(0), UC_ERR_OK);  // translated and chained here
    ASSERT_EQ(e.reg(UC_ARM_REG_PC), kEnd);
    runs.clear();
    e.set_reg(UC_ARM_REG_R0, kPasses);
    ASSERT_EQ(e.run(0), UC_ERR_OK);
    EXPECT_EQ(e.reg(UC_ARM_REG_PC), kEnd);
    EXPECT_EQ(e.reg(UC_ARM_REG_R0), 0u);
    EXPECT_EQ(runs, c.runs);
  }
}

// ---------------------------------------------------------------- registers

TEST(EngineRegisters, PcWithBit0SetSwitchesToThumb) {
  Engine e;
  ASSERT_FALSE(e.reg(UC_ARM_REG_CPSR) & kThumb);
  e.set_reg(UC_ARM_REG_PC, 0x201);
  EXPECT_TRUE(e.reg(UC_ARM_REG_CPSR) & kThumb);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), 0x200u);
}

// The board answers MPIDR itself (0x80000000 | core): the model's own says
// the same of both cores.
TEST(EngineRegisters, IdentificationOfTheCoreModel) {
  Engine e;
  EXPECT_EQ(e.cp15(kMidr), 0x411FC153u) << "Cortex-R5 r1p3";
  EXPECT_EQ(e.cp15(kMpidr), 0xC0000000u);
}

// ---------------------------------------------------------------- the MPU

void region(Engine& e, std::uint32_t n, std::uint32_t base, std::uint32_t drsr, std::uint32_t dracr) {
  e.set_cp15(kRgnr, n);
  e.set_cp15(kDrbar, base);
  e.set_cp15(kDrsr, drsr);
  e.set_cp15(kDracr, dracr);
}

// Region attributes: normal memory, full access; read-only; no access; XN.
constexpr std::uint32_t kFullAccess = 0x308;
constexpr std::uint32_t kNoAccess = 0x008;
constexpr std::uint32_t kExecuteNever = 0x1308;
constexpr std::uint32_t kDrsr16K = (13u << 1) | 1;  // enabled, 2^(13+1) bytes
constexpr std::uint32_t kDrsr4K = (11u << 1) | 1;
constexpr std::uint32_t kDrsr256 = (7u << 1) | 1;

struct Interrupt {
  std::uint32_t intno = 0;
  std::uint32_t pc = 0;
  int count = 0;
};

auto record_and_stop = [](Interrupt& seen) {
  return [&seen](uc_engine* uc, std::uint32_t intno) {
    if (seen.count++ == 0) {
      seen.intno = intno;
      seen.pc = pc_of(uc);
    }
    uc_emu_stop(uc);
  };
};

// The board works out which access and why from the region registers: the
// engine says only that it refused.
TEST(EngineMpu, RefusedLoadOrStoreIsInterrupt4AtTheInstructionWithNothingDone) {
  for (bool store : {false, true}) {
    SCOPED_TRACE(store ? "store" : "load");
    Engine e;
    region(e, 0, 0, kDrsr16K, kFullAccess);
    region(e, 1, 0x2000, kDrsr4K, kNoAccess);
    e.set_cp15(kDfsr, 0x123);
    e.set_cp15(kDfar, 0x456);
    e.set_cp15(kSctlr, e.cp15(kSctlr) | kSctlrM);
    e.code(0x2000, {0x11111111});
    e.code(0x100, {kNop, store ? 0xE5810000u : 0xE5910000u, kNop});  // str/ldr r0, [r1]
    e.exits({0x108});
    e.set_reg(UC_ARM_REG_R0, 0x5A5A5A5A);
    e.set_reg(UC_ARM_REG_R1, 0x2000);
    Interrupt seen;
    auto hook = record_and_stop(seen);
    e.on_interrupt(&hook);
    ASSERT_EQ(e.run(0x100), UC_ERR_OK);
    EXPECT_EQ(seen.intno, 4u) << "data abort";
    EXPECT_EQ(seen.pc, 0x104u);
    EXPECT_EQ(e.reg(UC_ARM_REG_R0), 0x5A5A5A5Au);
    EXPECT_EQ(e.word(0x2000), 0x11111111u);
    EXPECT_EQ(e.cp15(kDfsr), 0x123u) << "the engine filled DFSR";
    EXPECT_EQ(e.cp15(kDfar), 0x456u) << "the engine filled DFAR";
  }
}

// What no region holds: a background fault (interrupt 4) for privileged
// code, unless SCTLR.BR sends it to the memory map, where no memory ends the
// run as without the MPU.
TEST(EngineMpu, AddressNoRegionHoldsIsABackgroundFaultUnlessBrSendsItToTheMap) {
  constexpr std::uint32_t kSctlrBr = 1u << 17;
  for (bool br : {false, true}) {
    SCOPED_TRACE(br ? "SCTLR.BR set" : "SCTLR.BR clear");
    Engine e;
    region(e, 0, 0, kDrsr16K, kFullAccess);
    e.set_cp15(kSctlr, e.cp15(kSctlr) | kSctlrM | (br ? kSctlrBr : 0));
    e.code(0x100, {kNop, 0xE5910000, kNop});  // ldr r0, [r1]
    e.exits({0x108});
    e.set_reg(UC_ARM_REG_R1, 0x50000000);
    Interrupt seen;
    auto hook = record_and_stop(seen);
    e.on_interrupt(&hook);
    const uc_err err = e.run(0x100);
    if (br) {
      EXPECT_EQ(err, UC_ERR_READ_UNMAPPED) << uc_strerror(err);
      EXPECT_EQ(seen.count, 0);
    } else {
      EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
      EXPECT_EQ(seen.intno, 4u);
      EXPECT_EQ(seen.pc, 0x104u);
    }
  }
}

// The engine asks the MPU about a block's fetches when it translates it, up
// to the end of its 1 KiB page: a refused fetch further on comes first, with
// the block's start as pc. The board runs the allowed instructions one at a
// time up to the refused one.
TEST(EngineMpu, RefusedFetchLaterInABlockComesBeforeTheBlockRuns) {
  for (bool branch_first : {false, true}) {
    SCOPED_TRACE(branch_first ? "a block that ends before the refused fetch" : "straight into it");
    Engine e;
    region(e, 0, 0, kDrsr16K, kFullAccess);
    region(e, 1, 0x200, kDrsr256, kExecuteNever);
    e.set_cp15(kSctlr, e.cp15(kSctlr) | kSctlrM);
    std::vector<std::uint32_t> straight(64, 0xE2800001);  // add r0, r0, #1 from 0x100 to 0x1FC
    if (branch_first) straight[4] = 0xEA00007A;            // b 0x300 at 0x110
    e.code(0x100, straight);
    e.code(0x300, {kNop});
    e.exits({0x300});
    Interrupt seen;
    auto hook = record_and_stop(seen);
    e.on_interrupt(&hook);
    ASSERT_EQ(e.run(0x100), UC_ERR_OK);
    if (branch_first) {
      EXPECT_EQ(seen.count, 0);
      EXPECT_EQ(e.reg(UC_ARM_REG_PC), 0x300u);
      EXPECT_EQ(e.reg(UC_ARM_REG_R0), 4u);
    } else {
      EXPECT_EQ(seen.intno, 3u) << "prefetch abort";
      EXPECT_EQ(seen.pc, 0x100u) << "the block's start";
      EXPECT_EQ(e.reg(UC_ARM_REG_R0), 0u) << "some of the block ran";
    }
  }
}

// ARMv7 faults these whatever SCTLR.A says; the engine does so for the
// exclusive load only (with the MPU off too). The board checks the others.
TEST(EngineAlignment, UnalignedLdrexIsRefusedButLdrdAndLdmAreNot) {
  struct Case {
    const char* what;
    std::uint32_t insn;
    bool refused;
  };
  const Case cases[] = {
      {"ldrex r0, [r1]", 0xE1910F9F, true},
      {"ldrd r2, r3, [r1]", 0xE1C120D0, false},
      {"ldm r1, {r2, r3}", 0xE891000C, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.code(0x1000, {0x44332211, 0x88776655, 0xCCBBAA99});
    e.code(0x100, {c.insn, kNop});
    e.exits({0x104});
    e.set_reg(UC_ARM_REG_R1, 0x1002);
    Interrupt seen;
    auto hook = record_and_stop(seen);
    e.on_interrupt(&hook);
    ASSERT_EQ(e.run(0x100), UC_ERR_OK);
    if (c.refused) {
      EXPECT_EQ(seen.count, 1);
      EXPECT_EQ(seen.intno, 4u);
      EXPECT_EQ(seen.pc, 0x100u);
    } else {
      EXPECT_EQ(seen.count, 0) << "refused with interrupt " << seen.intno;
      EXPECT_EQ(e.reg(UC_ARM_REG_PC), 0x104u);
      EXPECT_EQ(e.reg(UC_ARM_REG_R2), 0x66554433u) << "not the bytes at the unaligned address";
    }
  }
}

// A register written from a code hook is the one its instruction uses: a
// multi-word access whose base a hook moves to where there is no memory
// ends the run with a read or write fault, nothing of it loaded or stored
// and no write-back, the instructions before it done. The board's
// alignment hooks stop a faulting access that way (sim/board/exceptions.cpp).
TEST(EngineAlignment, ABaseMovedFromACodeHookToNoMemoryStopsTheAccessWithNothingDone) {
  constexpr std::uint32_t kNowhere = 0x40000000;
  struct Case {
    const char* what;
    std::vector<std::uint16_t> thumb;  // or ARM, when empty
    std::uint32_t insn;
    int base;
    bool store;
  };
  const Case cases[] = {
      {"ldm r1!, {r2, r3}", {}, 0xE8B1000C, UC_ARM_REG_R1, false},
      {"stmdb r1!, {r2, r3}", {}, 0xE921000C, UC_ARM_REG_R1, true},
      {"ldrd r2, r3, [r1, #8]!", {}, 0xE1E120D8, UC_ARM_REG_R1, false},
      {"strd r2, r3, [r1]", {}, 0xE1C120F0, UC_ARM_REG_R1, true},
      {"push {r2, r3}", {}, 0xE92D000C, UC_ARM_REG_SP, true},
      {"pop {r2, r3}", {}, 0xE8BD000C, UC_ARM_REG_SP, false},
      {"thumb ldm r1!, {r2, r3}", {0xBF00, 0xC90C, 0xBF00, 0xBF00}, 0, UC_ARM_REG_R1, false},
      {"thumb push {r2, r3}", {0xBF00, 0xB40C, 0xBF00, 0xBF00}, 0, UC_ARM_REG_SP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    const bool thumb = !c.thumb.empty();
    const std::uint32_t at = thumb ? 0x102 : 0x104;  // after a nop, in the same block
    if (thumb) {
      e.thumb_code(0x100, c.thumb);
      e.exits({0x106});
    } else {
      e.code(0x100, {kNop, c.insn, kNop, kNop});
      e.exits({0x10C});
    }
    e.code(0x1000, {0x11111111, 0x22222222, 0x33333333, 0x44444444});
    e.set_reg(UC_ARM_REG_R0, 0);
    e.set_reg(UC_ARM_REG_R1, 0x1008);
    e.set_reg(UC_ARM_REG_SP, 0x1008);
    e.set_reg(UC_ARM_REG_R2, 0xAAAAAAAA);
    e.set_reg(UC_ARM_REG_R3, 0xBBBBBBBB);
    std::vector<std::uint32_t> hooked;
    auto move_base = [&hooked, &c](uc_engine* uc, std::uint32_t address) {
      hooked.push_back(address);
      std::uint32_t nowhere = kNowhere;
      uc_reg_write(uc, c.base, &nowhere);
    };
    e.on_code(&move_base, at, at);
    EXPECT_EQ(e.run(thumb ? 0x101 : 0x100), c.store ? UC_ERR_WRITE_UNMAPPED : UC_ERR_READ_UNMAPPED);
    EXPECT_EQ(hooked, std::vector<std::uint32_t>{at});
    EXPECT_EQ(e.reg(c.base), kNowhere) << "no write-back";
    EXPECT_EQ(e.reg(UC_ARM_REG_R2), 0xAAAAAAAAu);
    EXPECT_EQ(e.reg(UC_ARM_REG_R3), 0xBBBBBBBBu);
    for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(e.word(0x1000 + 4 * n), 0x11111111u * (n + 1));
  }
}

// SCTLR.A does not reach the engine's translator: with it set, written from
// outside or by the core's own MCR, every unaligned access is still made, so
// the engine cannot be made to find the board's alignment faults for it.
// The board decodes a stepped instruction instead (sim/board/exceptions.cpp).
TEST(EngineAlignment, SctlrAMakesNoAccessFault) {
  constexpr std::uint32_t kSctlrA = 1u << 1;
  constexpr std::uint32_t kSetA[] = {0xEE110F10, 0xE3800002, 0xEE010F10, 0xF57FF06F};  // mrc; orr #2; mcr; isb
  struct Case {
    const char* what;
    std::vector<std::uint32_t> arm;  // empty: Thumb
    std::vector<std::uint16_t> thumb;
    bool guest_sets_a;
    std::uint32_t r2;  // what the load took from the unaligned address
  };
  const Case cases[] = {
      {"ldr r2, [r1]", {0xE5912000}, {}, false, 0x66554433},
      {"ldrh r2, [r1, #-1]", {0xE15120B1}, {}, false, 0x00003322},
      {"ldrd r2, r3, [r1]", {0xE1C120D0}, {}, false, 0x66554433},
      {"ldm r1, {r2, r3}", {0xE891000C}, {}, false, 0x66554433},
      {"A set by the core, then ldm r1, {r2, r3}", {kSetA[0], kSetA[1], kSetA[2], kSetA[3], 0xE891000C}, {}, true,
       0x66554433},
      {"thumb ldr r2, [r1]", {}, {0x680A}, false, 0x66554433},
      {"thumb ldrd r2, r3, [r1]", {}, {0xE9D1, 0x2300}, false, 0x66554433},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.code(0x1000, {0x44332211, 0x88776655, 0xCCBBAA99});
    const bool thumb = c.arm.empty();
    const std::uint32_t end = 0x100 + (thumb ? 2 * c.thumb.size() : 4 * c.arm.size());
    if (thumb) {
      e.thumb_code(0x100, c.thumb);
      e.thumb_code(end, {0xBF00, 0xBF00});
    } else {
      e.code(0x100, c.arm);
      e.code(end, {kNop});
    }
    e.exits({end});
    if (!c.guest_sets_a) {
      e.set_cp15(kSctlr, e.cp15(kSctlr) | kSctlrA);
      ASSERT_TRUE(e.cp15(kSctlr) & kSctlrA) << "the engine keeps SCTLR.A";
    }
    e.set_reg(UC_ARM_REG_R1, 0x1002);
    Interrupt seen;
    auto hook = record_and_stop(seen);
    e.on_interrupt(&hook);
    ASSERT_EQ(e.run(thumb ? 0x101 : 0x100), UC_ERR_OK);
    EXPECT_TRUE(e.cp15(kSctlr) & kSctlrA);
    EXPECT_EQ(seen.count, 0) << "refused with interrupt " << seen.intno;
    EXPECT_EQ(e.reg(UC_ARM_REG_PC), end);
    EXPECT_EQ(e.reg(UC_ARM_REG_R2), c.r2) << "not the bytes at the unaligned address";
  }
}

}  // namespace
