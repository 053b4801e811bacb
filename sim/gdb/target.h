// What the debugger server needs from the thing it debugs. The server speaks
// the protocol; a target (the simulated board, or a fake in the tests)
// offers registers, memory, breakpoints and run control, and may offer
// further capabilities: monitor commands, thread descriptions. The session
// answers the packets of a capability that a target does not offer with the
// empty reply ("not supported") and leaves it out of qSupported.
//
// Threads are numbered from 1 as the debugger sees them; the target says
// which exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace gdb {

// Error numbers of the `Exx` replies to what a target refuses (two hex
// digits on the wire).
enum class ErrorCode : std::uint8_t {
  BadArgument = 0x16,  // no such register, thread or breakpoint
  NoMemory = 0x0e,     // address range not backed by memory or a device
  Unsupported = 0x26,  // a request of a kind the target does not serve (answered as not supported)
  Busy = 0x10,         // the core cannot do that in its current state
  Refused = 0x01,      // a value the core cannot take; the message says why, and the debugger shows it
  Unavailable = 0x05,  // no value in the core's state (spsr in User or System mode)
  Full = 0x1c,         // no room for another breakpoint or watchpoint; the message says how many fit
};

// The most breakpoints (Z0 and Z1 places) and watchpoints (Z2 to Z4) a
// target keeps; one more is refused as Full.
inline constexpr std::size_t kMaxBreakpoints = 65'536;
inline constexpr std::size_t kMaxWatchpoints = 65'536;

// A target's failure: the number the reply carries, and what was wrong
// with the request.
struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = sim::Result<T, Error>;
using Status = sim::BasicStatus<Error>;

// The registers of the target description. The numbers are those of p/P;
// numbers 0 to kRegisterCount - 1 are the core feature, r0-r12, sp, lr, pc,
// cpsr, which g/G carry and a stop reply brings. The others are read one
// at a time, when the debugger shows them.
inline constexpr int kRegisterCount = 17;
inline constexpr int kPcRegister = 15;
inline constexpr int kCpsrRegister = 16;

struct RegisterInfo {
  std::string name;
  int bits = 32;
  // Empty for the core feature (gdb's `info registers`). Otherwise the group
  // the debugger shows it under (`info registers system`, LLDB's register
  // sets); each group is a feature of the description of its own.
  std::string group;
  int number = 0;
};

enum class BreakKind : std::uint8_t {
  Software = 0,  // Z0
  Hardware = 1,  // Z1
  Write = 2,     // Z2
  Read = 3,      // Z3
  Access = 4,    // Z4
};

// The exception vectors of the core, in table order.
enum class Vector : std::uint8_t {
  Reset = 0,
  Undefined = 1,
  SupervisorCall = 2,
  PrefetchAbort = 3,
  DataAbort = 4,
  Unused = 5,
  Irq = 6,
  Fiq = 7,
};

enum class StopKind : std::uint8_t {
  Breakpoint,  // a Z0 or Z1 breakpoint (the kind says which)
  Watchpoint,  // data_address and access say where and how
  Step,        // one instruction done
  Interrupt,   // the debugger asked for a stop
  Exception,   // vector catch: the core was about to take `vector`
  Halted,      // stopped by something else (reset halt, a halt command)
  Failed,      // the cores could not be run; the session says why on the console
  HistoryStart,  // going back reached the start of the recorded history
};

struct StopEvent {
  StopKind kind = StopKind::Halted;
  int thread = 1;
  BreakKind breakpoint = BreakKind::Software;  // for Breakpoint and Watchpoint
  std::uint32_t data_address = 0;              // for Watchpoint
  Vector vector = Vector::Undefined;           // for Exception
};

enum class Action : std::uint8_t { Stop, Continue, Step };

struct ThreadAction {
  int thread;
  Action action;
};

// How the cores stand as the session sees them.
enum class RunState {
  Halted,       // the debugger may look
  Running,      // a debugger waits for the stop reply
  FreeRunning,  // running with nobody waiting (after `monitor reset`, a detach)
};

// Capability: commands that the debugger's `monitor` passes on as text.
class MonitorCommands {
 public:
  struct Reply {
    std::string text;               // what the debugger's console shows
    std::optional<RunState> state;  // the cores' state, when the command changed it
  };
  virtual ~MonitorCommands() = default;
  // One command line (`monitor reset halt` gives "reset halt"), with the
  // cores as they stand. The error's message says what was wrong with it.
  virtual Result<Reply> run(std::string_view line, RunState state) = 0;
};

// Capability: what a thread is, for the debugger's thread list
// (qXfer:threads:read, qThreadExtraInfo).
class ThreadDescriptions {
 public:
  struct Description {
    std::string name;  // what the debugger shows as the thread's name
    int core = 0;      // the processor it runs on
  };
  virtual ~ThreadDescriptions() = default;
  virtual Description describe(int thread) const = 0;
};

// Capability: the target's memory map (qXfer:memory-map:read for gdb,
// qMemoryRegionInfo for LLDB). Addresses in no region are no memory.
struct MemoryRegion {
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  bool read = true, write = true, execute = true;  // what the cores may do there
  bool debugger_writes = true;                     // whether the debugger may write it (load, patch)
};
class MemoryLayout {
 public:
  virtual ~MemoryLayout() = default;
  // Ascending, none overlapping.
  virtual std::vector<MemoryRegion> regions() const = 0;
};

// Capability: going back (the debugger's reverse-stepi and
// reverse-continue). Both stop every core; the other cores go back to
// where they were at that moment.
class ReverseExecution {
 public:
  virtual ~ReverseExecution() = default;
  // One instruction back on `thread`: a Step stop, or HistoryStart where
  // nothing earlier is recorded.
  virtual Result<StopEvent> step_back(int thread) = 0;
  // Back to the latest earlier breakpoint or watchpoint stop, or to the
  // start of the history (HistoryStart). That can take long, so it is a
  // run: the stop at once when there is nothing to go through, otherwise
  // nothing, and then run_quantum() carries it on a slice at a time until
  // it gives the stop, and halt() ends it early at a point it has reached.
  virtual Result<std::optional<StopEvent>> continue_back() = 0;
};

// Capability: memory for the debugger's own code and data (LLDB's _M and
// _m: the code its expression evaluator compiles and runs on a core, and
// the arguments and results that code passes), set aside outside the
// program's memory, that the cores can fetch from, read and write.
class DebuggerMemory {
 public:
  virtual ~DebuggerMemory() = default;
  // `size` bytes; `permissions` as the debugger asks ("rx", "rw").
  virtual Result<std::uint32_t> allocate(std::uint32_t size, std::string_view permissions) = 0;
  // An address that allocate() gave.
  virtual Status deallocate(std::uint32_t address) = 0;
  // A new debugger owns nothing of the last one's.
  virtual void release_all() = 0;
};

class Target {
 public:
  virtual ~Target() = default;

  // Every register of the description, each number once; the numbers 0 to
  // kRegisterCount - 1 among them.
  virtual std::span<const RegisterInfo> registers() const = 0;
  // Threads, ascending. Never empty.
  virtual std::vector<int> threads() const = 0;

  // A register the core has no value for in its current state is
  // Unavailable. A write the core cannot carry out (a CPSR with no valid
  // mode, a pc that does not fit the state, a read-only register) is
  // Refused, its message saying what was wrong with the value.
  virtual Result<std::uint32_t> read_register(int thread, int regno) = 0;
  virtual Status write_register(int thread, int regno, std::uint32_t value) = 0;
  // Reads from `address` up to where readable memory ends, at most
  // out.size() bytes, and says how many it read; an error when not even the
  // first byte can be read. A write happens whole or not at all.
  virtual Result<std::size_t> read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;

  // A kind the target does not offer fails as Unsupported.
  virtual Status insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual Status remove_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) = 0;
  // Detach: every breakpoint and watchpoint goes.
  virtual void remove_all_breakpoints() = 0;

  // Sets the cores going, one action for every thread. All-stop: when one
  // core stops, run_quantum stops them all before it reports. A thread that
  // cannot run now (a core held in reset) stays where it is; asked to run
  // alone, or to step, it is refused with the reason and nothing runs.
  virtual Status resume(std::span<const ThreadAction> actions) = 0;
  // Runs a bounded slice (a few milliseconds at most) so that the server can
  // look at its connection in between. Gives the stop once every core has
  // stopped, nothing while they still run, an error when the cores could not
  // be run (they are stopped then).
  virtual Result<std::optional<StopEvent>> run_quantum() = 0;
  // Stops every core now; between quanta, so nothing is in flight.
  virtual void halt() = 0;
  // What the debugger's console should be told about the stop that
  // run_quantum just gave (why a core locked up), or empty.
  virtual std::string stop_note() { return {}; }

  // Capabilities; none unless the target offers it.
  virtual MonitorCommands* monitor_commands() { return nullptr; }
  virtual const ThreadDescriptions* thread_descriptions() const { return nullptr; }
  virtual const MemoryLayout* memory_layout() const { return nullptr; }
  virtual ReverseExecution* reverse_execution() { return nullptr; }
  virtual DebuggerMemory* debugger_memory() { return nullptr; }
};

}  // namespace gdb
