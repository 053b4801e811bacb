// The simulated board: two ARMv7-R cores (Cortex-R5 model) sharing the
// memory map's RAM and read-only code region, the watchdog device,
// exception delivery, an ELF loader and the image's symbols. This is the
// interface for the tests, the command line and the debugger server.
//
// Threads: every call except request_stop() comes from one thread. While two
// cores run, the board runs the second on a host thread of its own (see
// BoardOptions::threads); probes, ticks and conditions are still called
// with nothing else running.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/bounded_log.h"
#include "board/cores.h"
#include "board/elf_image.h"
#include "board/memory_map.h"
#include "board/mpu.h"
#include "board/register_catalogue.h"
#include "common/result.h"
#include "board/watchdog_device.h"

namespace sim {

namespace engine {
class Core;
enum class Exit;
}  // namespace engine

// What the RAM holds at power-on: an undefined instruction, so that a stray
// jump into uninitialised RAM traps at once.
inline constexpr std::uint32_t kRamPowerOnWord = 0xE7F5A5F5;

enum class ExceptionKind { Undefined, Svc, PrefetchAbort, DataAbort, Irq };
const char* to_string(ExceptionKind kind);

struct ExceptionRecord {
  int core = 0;
  ExceptionKind kind = ExceptionKind::Undefined;
  std::uint32_t pc = 0;            // the instruction that caused it (IRQ: the next one to run)
  std::uint32_t vector = 0;        // where the core went
  std::uint32_t link = 0;          // banked LR written, with the architecture's offset
  std::uint32_t spsr = 0;          // CPSR before the exception
  std::uint32_t data_address = 0;  // aborts: the address that faulted
  std::uint64_t instructions = 0;  // that core's instruction count at the exception
  std::uint64_t sequence = 0;      // board-wide order of events
};

struct RamAccess {
  int core = 0;
  bool write = true;
  std::uint32_t address = 0;
  unsigned size = 0;
  std::uint32_t value = 0;
  std::uint64_t sequence = 0;
};

enum class StopKind {
  Breakpoint,        // pc at a breakpoint, not yet executed
  Watchpoint,        // pc on the instruction that accesses data_address, not yet executed
  Step,              // one instruction done
  InstructionLimit,  // max_instructions run
  AddressReached,    // until address reached, not yet executed
  Condition,         // RunLimits::condition returned true
  WatchdogStore,     // a store to the device (stop_at_watchdog_store)
  VectorCatch,       // the core took an exception; pc at the vector, not yet executed
  StopRequested,     // request_stop()
  CallReturned,      // internal to call()
  Lockup,            // the core cannot make progress: a fault at the vector it was sent to
                     // (nothing of it ran), or kLockupEntries exceptions in a row with no
                     // instruction retired; the core stays at the faulting instruction
  HistoryStart,      // going back reached the start of the recorded history
};
const char* to_string(StopKind kind);

enum class WatchKind { Write, Read, Access };

struct StopReason {
  StopKind kind = StopKind::StopRequested;
  int core = 0;
  std::uint32_t pc = 0;
  std::uint32_t data_address = 0;  // watchpoints, aborts under vector catch
  WatchKind watch = WatchKind::Write;
  std::optional<ExceptionKind> exception;  // vector catch; lockup: the fault that repeated
  std::uint32_t vector = 0;                // lockup: the vector the last exception went to

  // A stop that says no more than where a core is.
  static StopReason at(StopKind kind, int core, std::uint32_t pc) {
    StopReason r;
    r.kind = kind;
    r.core = core;
    r.pc = pc;
    return r;
  }
  static StopReason watchpoint(int core, std::uint32_t pc, std::uint32_t data_address, WatchKind watch) {
    StopReason r = at(StopKind::Watchpoint, core, pc);
    r.data_address = data_address;
    r.watch = watch;
    return r;
  }
  // Vector catch: pc is the vector the exception sent the core to.
  static StopReason caught(int core, std::uint32_t vector, ExceptionKind exception, std::uint32_t data_address) {
    StopReason r = at(StopKind::VectorCatch, core, vector);
    r.data_address = data_address;
    r.exception = exception;
    return r;
  }
  // pc is the faulting instruction, vector where the last exception went.
  static StopReason lockup(int core, std::uint32_t pc, ExceptionKind exception, std::uint32_t data_address,
                           std::uint32_t vector) {
    StopReason r = at(StopKind::Lockup, core, pc);
    r.data_address = data_address;
    r.exception = exception;
    r.vector = vector;
    return r;
  }
};

// Exceptions in a row, none with an instruction retired since the one
// before, that make a lockup (a fault at the vector itself is one at once).
inline constexpr int kLockupEntries = 8;
// What a person reads about a lockup: vector, fault and address.
std::string describe_lockup(const StopReason& stop);

class Board;
class Watchpoints;    // board/watchpoints.h
struct MemoryAccess;  // board/fault_decode.h
struct SavedBoard;    // board/history.h

struct RunLimits {
  std::optional<std::uint32_t> until;     // stop when a core is about to run this address
  int until_core = -1;                    // -1: any core
  std::uint64_t max_instructions = 0;     // summed over the cores; 0: no limit
  bool stop_at_watchdog_store = false;
  std::function<bool(const Board&)> condition;  // checked between quanta
  int only_core = -1;                     // run just this core (-1: every started core)
};

struct CallResult {
  std::uint32_t r0 = 0;
  std::uint32_t r1 = 0;
  std::uint64_t instructions = 0;
};

// Each core's quantum by default: core 1's count-down runs about three
// times as many instructions a second as core 0's main (measured on this
// board's image), so that both quanta of a round take about the same host
// time and neither core waits long for the other.
inline constexpr std::array<std::uint64_t, kCoreCount> kDefaultQuanta = {20000, 64000};
inline constexpr std::uint64_t kMaxQuantum = 100'000'000;

struct BoardOptions {
  // Instructions each core runs in a round (to the next block boundary)
  // before the round ends; also how often a condition is asked. A core
  // running alone, with no condition and no interrupt pending, runs until a
  // stop. Fixed when the board is made, never measured while it runs, so
  // that a run's results never depend on the host. Each 1 to kMaxQuantum.
  std::array<std::uint64_t, kCoreCount> quanta = kDefaultQuanta;
  // Entries the watchdog log and the exception log keep (the last ones);
  // their totals count every entry. At least 1.
  std::size_t log_entries = 4096;
  // Host threads the cores run on: 2 runs each core's quantum of a round on
  // its own thread while both run; 1 runs them in turn on the caller's. The
  // results are the same (docs/simulator.md, "Two cores"). 1 or 2.
  int threads = 2;
  // LDRD, STRD, LDM, STM, PUSH and POP off a word boundary are alignment
  // faults in free runs too, as in steps (which always look). The engine
  // makes them at any address, so the board looks for them itself, at a
  // cost to a free run (docs/simulator.md, "Alignment").
  bool exact_alignment = false;
  // Whether the history is recorded from the start (set_history changes it).
  bool history = true;
};

// The history: a snapshot of the board every kHistoryInterval instructions
// (summed over the cores) while they run, the oldest dropped beyond
// kHistoryBytes.
inline constexpr std::uint64_t kHistoryInterval = 1'000'000;
inline constexpr std::size_t kHistoryBytes = 64u << 20;

struct HistoryInfo {
  bool on = false;
  std::size_t snapshots = 0;
  std::size_t bytes = 0;                              // the snapshots' and the run order's memory
  std::array<std::uint64_t, kCoreCount> from{};       // each core's count at the oldest snapshot
  std::uint64_t segments = 0;                         // stretches of one core's running recorded
  std::uint64_t interval = kHistoryInterval;
  std::size_t max_bytes = kHistoryBytes;
  std::string failed;  // why recording stopped (going back is refused), or empty
};

class Board {
 public:
  static Result<std::unique_ptr<Board>> create(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loading: segments to their load addresses, symbols kept. Does not reset.
  Status load(const std::string& path);
  const ElfImage* image() const { return image_ ? &*image_ : nullptr; }

  // Power-on: RAM filled with kRamPowerOnWord, core 0 at the reset vector in
  // the reset state, core 1 held, logs and counts cleared.
  Status reset();
  // The outside agent that starts the second core at _start_secondary.
  Status start_secondary();
  bool started(int core) const;

  Result<StopReason> run(const RunLimits& limits);
  void request_stop();        // any thread; takes effect before the next block; a request before run() is kept
  void clear_stop_request();
  Result<StopReason> step(int core);  // exactly one instruction

  // Debugger access: never an abort on a core; errors for no memory.
  Result<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t length) const;
  Status write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  Result<std::uint32_t> read_u32(std::uint32_t address) const;
  Result<std::uint16_t> read_u16(std::uint32_t address) const;
  Result<std::uint8_t> read_u8(std::uint32_t address) const;
  Status write_u32(std::uint32_t address, std::uint32_t value);
  Status write_u16(std::uint32_t address, std::uint16_t value);

  Result<std::uint32_t> read_register(int core, Reg reg) const;
  Status write_register(int core, Reg reg, std::uint32_t value);
  Result<std::uint32_t> read_banked(int core, Mode mode, Banked which) const;
  Status write_banked(int core, Mode mode, Banked which, std::uint32_t value);
  Result<std::uint32_t> read_system(int core, SysReg reg) const;
  Status write_system(int core, SysReg reg, std::uint32_t value);
  Result<std::uint32_t> read_mpu_region(int core, int region, MpuReg reg) const;
  Status write_mpu_region(int core, int region, MpuReg reg, std::uint32_t value);

  // Breakpoints stop every run before the instruction runs. So do
  // watchpoints, before the instruction that makes a watched access (the
  // access not yet done); the next run or step of that core runs it.
  Status add_breakpoint(std::uint32_t address);
  Status remove_breakpoint(std::uint32_t address);
  Status add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  Status remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void set_vector_catch(bool on) { vector_catch_ = on; }
  bool vector_catch() const { return vector_catch_; }
  // An interrupt line into a core; taken between quanta while CPSR.I is clear.
  Status set_irq(int core, bool asserted);

  // Calls a routine of the image on a core with up to four integer arguments
  // and puts the core's registers back afterwards.
  Result<CallResult> call(const std::string& routine, const std::vector<std::uint32_t>& args,
                          int core = 0, std::uint64_t max_instructions = 100'000'000);

  // The last BoardOptions::log_entries entries, oldest first, and totals of
  // all since the last reset (or clear_logs()).
  const BoundedLog<DeviceStore>& watchdog_log() const { return watchdog_.log(); }
  const BoundedLog<ExceptionRecord>& exception_log() const { return exception_log_; }
  const LogTotals& watchdog_totals() const { return watchdog_.totals(); }
  const LogTotals& exception_totals() const { return exception_totals_; }
  // The regions and what is in them (debugger access goes through
  // read_memory and write_memory, which flush translated code).
  const MemoryMap& memory() const { return map_; }
  const WatchdogDevice& watchdog() const { return watchdog_; }
  // RAM access trace for tests: a hook bounded to RAM, off unless asked for
  // (it slows every RAM access). Turning it on or off starts a new history;
  // going back drops the entries of what is undone, and running forward
  // again logs them again.
  Status set_ram_trace(bool writes, bool reads);
  const std::vector<RamAccess>& ram_trace() const { return ram_trace_; }
  void clear_logs();

  std::uint64_t instructions(int core) const;

  // Going back (history.cpp). Runs record where they went; any change made
  // from outside (a write of memory or a register, reset, a call, starting
  // the second core, an interrupt line) starts a new history there. After a
  // return, runs repeat what happened before; a write drops that future.
  // A snapshot every `interval` instructions, the oldest dropped beyond `max_bytes`.
  Status set_history(bool on, std::uint64_t interval = kHistoryInterval, std::size_t max_bytes = kHistoryBytes);
  HistoryInfo history() const;
  // Back to the moment `core` had run `count` instructions, the other core
  // where it was then; a Step stop there, HistoryStart (at the oldest
  // point kept) when the count is before the history.
  Result<StopReason> go_back(int core, std::uint64_t count);
  Result<StopReason> step_back(int core);  // one instruction
  // Back to the latest earlier breakpoint or watchpoint stop, or the start
  // of the history (HistoryStart).
  Result<StopReason> continue_back();
  // The same in slices, each replaying one interval between snapshots (a
  // few milliseconds), so that a caller can look for a request to stop in
  // between: begin gives the stop at once when there is nothing to search,
  // each slice gives the stop once found. Ending it early leaves the cores
  // at the earliest snapshot searched, with no stop between there and where
  // it began (StopRequested). The board is not to be run meanwhile.
  Result<std::optional<StopReason>> begin_continue_back();
  Result<std::optional<StopReason>> continue_back_slice();
  Result<StopReason> end_continue_back();
  // Tests: the next snapshot fails, as when the engine cannot save a core,
  // with this reason. Recording stops; going back is refused until a new
  // history starts.
  void fail_next_snapshot(std::string why);

  // Probes: a routine the board calls each time a core is about to run the
  // instruction at an address, while the run goes on (nothing stops, no
  // debugger sees it). Inside a probe, instructions(core) counts exactly the
  // instructions before that one, and the board's memory can be read; a
  // probe may call request_stop() to end the run before the next block.
  // Probes and ticks see each instruction count of the history once: going
  // back calls neither, nor does running forward again over counts the
  // cores ran before going back (the same instructions, run again).
  using ProbeId = std::uint64_t;
  using Probe = std::function<void(Board& board, int core)>;
  Result<ProbeId> add_probe(std::uint32_t address, Probe probe);
  Status remove_probe(ProbeId id);
  // A tick: a routine the board calls once a core's instruction count has
  // reached each multiple of `every`, at the first block boundary at or
  // after it, while the run goes on (instructions(core) is exact there and
  // memory can be read, as in a probe). `every` 0 takes it away.
  using Tick = std::function<void(Board& board, int core)>;
  Status set_tick(int core, std::uint64_t every, Tick tick);

  // Symbols by name: the name in the file, the demangled name, the name
  // without parameters ("func5") or without scope ("bcnt1").
  Result<Symbol> symbol(const std::string& name) const;
  Result<std::uint32_t> address_of(const std::string& name) const;
  std::optional<Symbol> symbol_at(std::uint32_t address) const;

 private:
  struct CoreState;
  struct BlockSizes;
  Board();
  Status init(BoardOptions options);
  // Core `index` with its engine: the memory map's regions mapped, the block
  // counter and the interrupt hook in place.
  Result<std::unique_ptr<CoreState>> make_core(int index);
  // An exception for a core to take: the instruction it belongs to (IRQ:
  // the next to run), the banked LR it gets, the address that faulted
  // (aborts), and what the fault status register gets when the caller knows
  // (the engine's own aborts); otherwise the board's bus faults decide.
  struct Entry {
    ExceptionKind kind = ExceptionKind::Undefined;
    std::uint32_t pc = 0, link = 0, address = 0;
    std::optional<std::uint32_t> status;
  };
  struct Outcome;  // what an engine run came to (run.cpp)
  Result<std::optional<StopReason>> run_slice(int core, std::uint64_t budget, bool exact);
  Result<std::optional<StopReason>> step_one(int core);
  void begin_slice(int core, std::uint64_t budget, bool exact);
  Outcome run_once(int core, std::uint32_t start);
  Outcome classify(int core, engine::Exit exit, std::uint32_t start);
  Outcome classify_stop(int core);
  Outcome classify_fetch(int core, std::uint32_t at, std::uint32_t start, bool from_mpu);
  Result<std::optional<StopReason>> conclude(int core, Outcome outcome);
  // A run's instructions so far, summed over the cores, against its limit.
  struct RunCount {
    const RunLimits& limits;
    std::uint64_t done = 0;
    bool reached() const { return limits.max_instructions && done >= limits.max_instructions; }
  };
  bool runs(int core, const RunLimits& limits) const;
  int cores_to_run(const RunLimits& limits) const;
  void set_until(const RunLimits& limits);
  Result<std::optional<StopReason>> step_held_cores(RunCount& count);
  Result<std::optional<StopReason>> run_turns(RunCount& count, int running);
  Result<std::optional<StopReason>> run_round(RunCount& count, int running);
  Result<std::optional<StopReason>> run_turn(int core, std::uint64_t budget, bool exact);
  bool parallel_round(const RunCount& count, int running) const;
  std::uint64_t quantum(int core) const { return options_.quanta[static_cast<std::size_t>(core)]; }
  std::optional<StopReason> take_pending(const RunLimits& limits);
  // Board-wide logs: written at once, or kept by the core while the cores
  // run on two threads and written in the order of turns after the round.
  struct Deferred;
  void log_event(int core, const Deferred& event);
  void write_event(const Deferred& event);
  void write_deferred(int core);
  void hold(const StopReason& stop);
  engine::Exit run_rest(int core);
  engine::Exit run_engine(int core);
  std::optional<StopReason> take_exception(int core, const Entry& entry);
  std::uint32_t enter_exception_mode(int core, const Entry& entry);  // gives the vector
  void log_exception(int core, const Entry& entry, std::uint32_t vector, std::uint32_t spsr);
  struct AbortSite { std::uint32_t pc, address, status; };
  AbortSite engine_data_abort(int core, std::uint32_t engine_pc);
  std::optional<Entry> alignment_fault(int core, std::uint32_t pc) const;
  // Multi-word accesses (they must be word aligned, and the engine makes
  // them at any address) of the code from `begin`, given the registers
  // there mod 4 (-1: not known): whether one may be off its alignment, and
  // whether SP and the frame pointer are word aligned after it.
  struct BlockAlignment {
    bool unsure = false;                  // an access off its alignment or not known, to run by steps
    std::optional<std::uint32_t> hook_at;  // ...or one that a code hook on it can look at
    bool kept_aligned = true;
    bool writes_sctlr = false;  // it may write SCTLR
  };
  enum class BlockLook : std::uint8_t { None, After, Each };  // the block counter's look, by the code alone
  BlockAlignment block_alignment(int core, std::uint32_t begin, std::uint32_t end, bool thumb,
                                 const std::array<int, 16>& start, unsigned in_it) const;
  BlockLook block_look(int core, std::uint32_t address, std::uint32_t end, bool thumb, bool* writes_sctlr) const;
  void set_strict_alignment(int core, bool on);
  BlockAlignment block_alignment_now(int core, std::uint32_t address, std::uint32_t size, bool thumb) const;
  void add_alignment_hook(int core, std::uint32_t address);
  static void alignment_hook(void* core_state, std::uint32_t address);
  void check_alignment_at(CoreState& core, std::uint32_t address);
  bool look_at_alignment(CoreState& core, std::uint32_t address, std::uint32_t size, bool thumb, BlockLook look);
  bool frame_aligned(int core) const;
  Result<std::optional<StopReason>> step_through(int core, std::uint32_t end);
  std::optional<MemoryAccess> decode_access(int core, std::uint32_t pc, bool thumb) const;
  std::optional<std::uint32_t> engine_fetch_status(int core, std::uint32_t address);
  bool mpu_allows_fetch(int core, std::uint32_t address);
  std::uint32_t resolve_fault_pc(int core, std::uint32_t data_address) const;
  std::optional<std::uint32_t> find_access(int core, std::uint32_t data_address,
                                           std::uint32_t from) const;
  void reset_core(int core, std::uint32_t pc);
  void reset_system_registers(int core);
  void record_fault(int core, ExceptionKind kind, std::uint32_t pc, std::uint32_t data_address,
                    std::optional<std::uint32_t> status);
  void on_device_store(int core, std::uint32_t offset, unsigned size, std::uint32_t value);
  std::uint64_t block_instructions(int core, std::uint32_t address, std::uint32_t size, bool* thumb, BlockLook* look,
                                   bool* writes_sctlr);
  static std::uint64_t thumb_instructions(const std::uint8_t* code, std::uint32_t size);
  std::uint64_t instructions_between(std::uint32_t begin, std::uint32_t end, bool thumb) const;
  std::uint32_t instruction_size(std::uint32_t address, bool thumb) const;
  static void count_block(void* engine, std::uint64_t address, std::uint32_t size, void* core_state);
  void count_block_slowly(CoreState& core, std::uint32_t address, std::uint32_t size);
  void count_to(int core, std::uint32_t address);
  void flush_code(std::uint32_t begin, std::uint32_t end);
  Status check_core(int core) const;
  // The first failure of an engine call since the last look, as `what`'s.
  Status engine_failure(const std::string& what) const;
  Status engine_failure(int core, const std::string& what) const;  // that core's alone
  std::uint8_t* host_pointer(std::uint32_t address, std::size_t length);
  const std::uint8_t* host_pointer(std::uint32_t address, std::size_t length) const;

  BoardOptions options_;
  MemoryMap map_;
  std::array<std::unique_ptr<CoreState>, kCoreCount> cores_;
  std::array<std::unique_ptr<BlockSizes>, kCoreCount> block_sizes_;  // one a core: they fill them at once
  std::optional<ElfImage> image_;

  WatchdogDevice watchdog_;
  BoundedLog<ExceptionRecord> exception_log_;
  LogTotals exception_totals_;
  std::vector<RamAccess> ram_trace_;
  std::uint64_t sequence_ = 0;
  bool vector_catch_ = false;
  std::map<std::uint32_t, int> breakpoints_;
  struct ProbeRecord;
  std::map<ProbeId, std::unique_ptr<ProbeRecord>> probes_;
  ProbeId next_probe_ = 1;
  // Ticks are checked by the block hook: next is the count of the next one,
  // all ones while there is none.
  struct TickState { std::uint64_t every = 0, next = ~std::uint64_t{0}; Tick tick; };
  std::array<TickState, kCoreCount> ticks_;
  void fire_tick(int core);
  // Watchpoints and what watching keeps of each core (watchpoints.h).
  std::unique_ptr<Watchpoints> watch_;
  const std::uint8_t* code_bytes_ = nullptr;  // the code region's, for the watch hook
  void set_watching(bool on);
  bool watching() const;
  bool undoing(int core) const;  // after a watched access: what the core does is undone later
  static void watch_code_entry(void* core_state, std::uint32_t address);
  bool watch_block(int core, std::uint32_t address, bool thumb);
  void watch_code(int core, std::uint32_t address);
  bool watch_predict(int core, std::uint32_t pc);
  std::optional<MemoryAccess> watch_decode(int core, std::uint32_t pc) const;
  std::uint8_t watch_it_at(int core, std::uint32_t pc) const;
  void watch_journal(int core, std::uint32_t pc);
  engine::Exit watch_undo(int core, engine::Exit exit);

  std::optional<std::uint32_t> until_;
  int until_core_ = -1;
  bool stop_at_device_ = false;
  // Breakpoints and the until address are the engines' exits, set lazily:
  // a change marks them, the next engine run of each core applies it.
  void exits_changed();
  void apply_exits(int core);
  std::optional<StopKind> stop_at(int core, std::uint32_t pc) const;

  struct History;  // history.h
  std::unique_ptr<History> history_;
  void history_slice(int core);     // a slice of `core` begins: the run order, the snapshots
  void history_changed();           // a change from outside: a new history
  void history_turn_after(int core, std::uint64_t from);  // `core` ran from `from` after the last stretch
  void history_stopped();           // the board stopped: a debugger sees it as the last stretch left it
  Status save_image(SavedBoard& saved);
  Status restore_board(std::size_t checkpoint);
  void take_snapshot();
  Status drop_oldest();
  void stop_recording(const std::string& why);  // the history failed: going back is refused
  Status may_go_back() const;
  bool replaying() const;  // going back: the cores run again what the history recorded
  // A run of `core` where it has run before in this history (replaying, or
  // forward again after going back): probes and ticks saw it the first time.
  bool repeating(int core) const;
  struct Replayed;
  Result<Replayed> replay(std::size_t checkpoint, std::uint64_t segment, std::uint64_t count, bool collect);
  Result<Replayed> replay_or_fail(std::size_t checkpoint, std::uint64_t segment, std::uint64_t count, bool collect);
  Result<StopReason> back_to_start();
  std::uint64_t history_budget() const;  // how far a lone core runs before the board looks again
  Result<StopReason> back_to(std::uint64_t segment, std::uint64_t count, std::optional<StopReason> stop);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> history_position(int core, std::uint64_t count) const;

  std::atomic<bool> stop_requested_{false};
  bool take_stop_request();  // whether one was made; none is left
  int call_core_ = -1;
  int next_turn_ = 0;  // the core whose turn comes first in the next run
  // The host thread of the second core while two run; last, so that it ends
  // before anything it uses.
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace sim
