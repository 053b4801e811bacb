// The CPU engine behind the board: one ARMv7-R core (Unicorn's Cortex-R5
// model). This is the only place that knows the engine library; the board
// talks to a core through this class alone, so the engine can be replaced.
//
// Every engine call is checked, and its failure becomes the simulator's
// result type here, nowhere else: creating a core and saving its state give a
// Result; any other call that fails does nothing more (a read gives 0) and
// keeps its failure, the first since the last take_failure(), with the
// operation and the engine's own description of the fault. The board takes it
// at the end of each of its operations, and a run will not start while one
// is kept (it ends as Exit::OtherError, saying what failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace sim::engine {

// Why a call of Core::run came back.
enum class Exit {
  Stopped,         // ran out of work or something asked it to stop
  UndefinedInsn,   // the instruction at pc() is undefined
  ReadFault,       // a load from no memory (fault_address() says where)
  WriteFault,      // a store to no memory or to read-only memory
  FetchFault,      // an instruction fetch from no memory (at pc())
  OtherError,      // anything else the engine reports; error_text() says what
};

enum class Access { Read, Write };

// Register numbers as the board uses them: r0..r15, then the status registers.
enum class Reg : int { R0 = 0, SP = 13, LR = 14, PC = 15, CPSR = 16, SPSR = 17 };

// Translated code each core keeps at most. The buffer is flushed and reused
// between runs when the code dropped from it may have taken half of it.
inline constexpr std::uint32_t kTranslationBufferBytes = 32u << 20;

class Core {
 public:
  static Result<std::unique_ptr<Core>> create();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Memory. map_host shares a host buffer (both cores see the same bytes).
  void map_host(std::uint32_t address, std::size_t size, void* host, bool writable);
  using DeviceRead = std::function<std::uint64_t(std::uint64_t offset, unsigned size)>;
  using DeviceWrite = std::function<void(std::uint64_t offset, unsigned size, std::uint64_t value)>;
  void map_device(std::uint32_t address, std::size_t size, DeviceRead read, DeviceWrite write);

  // Registers of the current mode. Writing CPSR switches the banked SP/LR.
  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t value);
  std::uint32_t reg(int n) const { return reg(static_cast<Reg>(n)); }
  void set_reg(int n, std::uint32_t value) { set_reg(static_cast<Reg>(n), value); }
  std::uint32_t pc() const { return reg(Reg::PC); }
  std::uint32_t sctlr() const;
  void set_sctlr(std::uint32_t value);

  // A CP15 register by its encoding (MRC p15, opc1, <Rt>, crn, crm, opc2).
  // The engine has each register the core model defines; one it does not
  // define is a failure. Writes are the engine's own: a field that the
  // model keeps constant stays as it was, and callers read back to see.
  struct Cp15 {
    unsigned crn, opc1, crm, opc2;
  };
  std::uint32_t cp15(Cp15 id) const;
  void set_cp15(Cp15 id, std::uint32_t value);

  // Runs from pc() until a hook stops it, a fault or an exit address. There
  // is no instruction count: the engine's counted runs run on through code
  // translated before them, and the first free run after one flushes the
  // whole translation cache (see README.md).
  Exit run();

  // Exit addresses: a run stops before the instruction at any of them, with
  // pc() on it, and comes back as Exit::Stopped. Unlike a stop from a code
  // hook this is exact anywhere in a translated block, also inside a Thumb
  // IT block (the engine ends the block there). The set is baked into
  // translated code, so changing it drops the code at every address that
  // entered or left it; the engine also drops the block before each exit
  // after every run. So change it rarely. `addresses`: ascending, without
  // repeats and without bit 0 (the Thumb bit of a routine's address).
  void set_exits(const std::vector<std::uint32_t>& addresses);
  void stop();  // also safe from another thread while run() is going
  std::uint32_t fault_address() const { return fault_address_; }
  // The last data fault was a store (ReadFault/WriteFault say the same, but
  // the board looks at this after the run has been classified).
  bool fault_was_write() const { return fault_write_; }
  const std::string& error_text() const { return error_text_; }

  // The failure kept since the last call (see the top of this file), and
  // none kept after it.
  Status take_failure() const;

  // Drops translated code overlapping [begin, end). Needed after writing
  // code from outside and after adding or removing a code hook.
  void drop_cache(std::uint32_t begin, std::uint32_t end);
  void drop_all_cache();

  // The block counter: a plain routine the engine calls before every
  // translated block runs, with its address and size in bytes. It is the
  // one hook on the hot path of every run, so the engine calls it directly,
  // with nothing in between (a trampoline of ours took about 10% of a free
  // run's time in a profile): it has the engine's own signature, whose first
  // argument (the engine's handle) is of no use to its callers. One per core; nullptr
  // removes it.
  using BlockCounter = void (*)(void* engine, std::uint64_t address, std::uint32_t size, void* user);
  void set_block_counter(BlockCounter counter, void* user);

  // Hooks, each bounded to an address range [begin, end] (inclusive;
  // begin > end means everywhere). A hook id removes it.
  using HookId = std::size_t;
  using CodeHook = std::function<void(std::uint32_t address)>;
  using MemHook = std::function<void(Access, std::uint32_t address, unsigned size, std::uint32_t value)>;
  using IntrHook = std::function<void(std::uint32_t intno)>;
  HookId add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook hook);
  // A code hook as a plain function and its argument, for a hook on every
  // instruction: no std::function call per instruction.
  using RawCodeHook = void (*)(void* context, std::uint32_t address);
  HookId add_code_hook(std::uint32_t begin, std::uint32_t end, RawCodeHook hook, void* context);
  HookId add_mem_hook(bool reads, bool writes, std::uint32_t begin, std::uint32_t end, MemHook hook);
  HookId add_intr_hook(IntrHook hook);
  void remove_hook(HookId id);

  // Whole-CPU snapshot, for calling a routine and putting the core back.
  class Snapshot;
  Result<std::shared_ptr<Snapshot>> save() const;
  void restore(const Snapshot& snapshot);
  std::size_t snapshot_bytes() const;  // what one takes

  // The same whole-CPU state as plain bytes (snapshot_bytes() of them), for
  // a caller that keeps many and stores only what changed between them.
  // Bytes put back must come from save_context() of this core.
  Status save_context(std::uint8_t* out, std::size_t size) const;
  Status restore_context(const std::uint8_t* in, std::size_t size);

 private:
  Core();
  void reuse_translation_buffer();
  void flush_translations();
  // Whether the engine's call went well; keeps the first failure.
  bool check(int err, const char* what) const;
  bool check(int err, const std::string& what) const { return check(err, what.c_str()); }
  void no_such_register(Reg r) const;
  Exit failed();  // the kept failure, as the run's end

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t fault_address_ = 0;
  bool fault_write_ = false;
  std::string error_text_;
  mutable std::optional<std::string> failure_;
};

}  // namespace sim::engine
