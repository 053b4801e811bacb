// What the debugger server needs from the thing it debugs. The server speaks
// the protocol; a target (the simulated board, or a fake in the tests) runs
// cores. Threads are the started cores, numbered from 1 as the debugger sees
// them; thread 1 is the primary core.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gdb {

// Failures that a debugger's request can meet; each answers `Exx`.
enum class Status : std::uint8_t {
  Ok = 0,
  BadArgument = 0x16,  // no such register, thread or breakpoint kind
  NoMemory = 0x0e,     // address range not backed by memory or a device
  Unsupported = 0x26,
  Busy = 0x10,         // the core cannot do that in its current state
  Refused = 0x01,      // a value the core cannot take; the target says why
  Unavailable = 0x05,  // no value in the core's state (spsr in User or System mode)
  Full = 0x1c,         // no room for another breakpoint or watchpoint
};

// The most breakpoints (Z0 and Z1 places) and watchpoints (Z2 to Z4) a
// target keeps; one more is refused as Full.
inline constexpr std::size_t kMaxBreakpoints = 65'536;
inline constexpr std::size_t kMaxWatchpoints = 65'536;

// Registers are numbered as the target description lists them (the numbers
// of p/P). The g/G packets carry the first kRegisterCount, the core feature:
// r0-r12, sp, lr, pc, cpsr. The others are read one at a time, when the
// debugger shows them.
inline constexpr int kRegisterCount = 17;
inline constexpr int kPcRegister = 15;
inline constexpr int kCpsrRegister = 16;
inline constexpr int kSpsrRegister = 17;

// Where a register shows: gdb's `info registers` is the core feature alone;
// `info registers system` and `info registers banked` are the others (the
// group names of the description, which LLDB reads as register sets).
enum class RegisterGroup : std::uint8_t { Core, System, Banked };

struct RegisterInfo {
  std::string name;
  RegisterGroup group;
};

// Every register of the description, by number: the core feature; the
// current mode's spsr and the CP15 registers (system); the other modes'
// banked registers (banked).
inline const std::vector<RegisterInfo>& register_table() {
  static const std::vector<RegisterInfo> table = [] {
    std::vector<RegisterInfo> t;
    for (int r = 0; r <= 12; ++r) t.push_back({"r" + std::to_string(r), RegisterGroup::Core});
    for (const char* name : {"sp", "lr", "pc", "cpsr"}) t.push_back({name, RegisterGroup::Core});
    t.push_back({"spsr", RegisterGroup::System});
    for (const char* name : {"MIDR", "MPIDR", "SCTLR", "ACTLR", "DFSR", "DFAR", "IFSR", "IFAR",
                             "ADFSR", "AIFSR", "MPUIR", "RGNR"})
      t.push_back({name, RegisterGroup::System});
    for (int region = 0; region < 16; ++region)
      for (const char* name : {"DRBAR", "DRSR", "DRACR"})
        t.push_back({name + std::to_string(region), RegisterGroup::System});
    for (const char* name : {"CONTEXTIDR", "TPIDRURW", "TPIDRURO", "TPIDRPRW"})
      t.push_back({name, RegisterGroup::System});
    t.push_back({"sp_usr", RegisterGroup::Banked});
    t.push_back({"lr_usr", RegisterGroup::Banked});
    for (int r = 8; r <= 12; ++r) t.push_back({"r" + std::to_string(r) + "_fiq", RegisterGroup::Banked});
    for (const char* mode : {"fiq", "irq", "svc", "abt", "und"})
      for (const char* name : {"sp_", "lr_", "spsr_"})
        t.push_back({name + std::string(mode), RegisterGroup::Banked});
    return t;
  }();
  return table;
}

enum class BreakKind : std::uint8_t {
  Software = 0,  // Z0: kept out of memory all the same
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

class Target {
 public:
  virtual ~Target() = default;

  // Started cores, ascending. Never empty.
  virtual std::vector<int> threads() const = 0;

  // A register the core has no value for in its current state reads as
  // Unavailable. A write the core cannot carry out (a CPSR with no valid
  // mode, a pc that does not fit the state, a read-only register) is Refused
  // and `why` says what was wrong with the value.
  virtual Status read_register(int thread, int regno, std::uint32_t& value) = 0;
  virtual Status write_register(int thread, int regno, std::uint32_t value, std::string& why) = 0;
  // Whole range or nothing: a range that touches a hole fails.
  virtual Status read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;

  virtual Status insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual Status remove_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) = 0;
  // Detach: every breakpoint and watchpoint goes.
  virtual void remove_all_breakpoints() = 0;

  // Sets the cores going, one action for every started thread. All-stop:
  // when one core stops, run_quantum stops them all before it reports.
  virtual void resume(std::span<const ThreadAction> actions) = 0;
  // Runs a bounded slice (a few milliseconds at most) so that the server can
  // look at its connection in between. Returns the stop once every core has
  // stopped, nothing while they still run.
  virtual std::optional<StopEvent> run_quantum() = 0;
  // Stops every core now; between quanta, so nothing is in flight.
  virtual void halt() = 0;

  // Board operations behind the monitor commands.
  virtual void reset() = 0;                         // cores back to their reset state, halted
  virtual Status start_secondary(std::string& message) = 0;
  virtual std::string watchdog_log() = 0;
  virtual void set_vector_catch(bool on) = 0;
  virtual bool vector_catch() const = 0;

  // The live trace behind `monitor trace`: variables sampled while the cores
  // run, never a stop. Each answers with the text the person reads: what was
  // done, or what was wrong with the request.
  virtual std::string trace_start(const std::vector<std::string>& variables) = 0;
  virtual std::string trace_at(const std::string& where) = 0;   // routine, address or FILE:LINE
  virtual std::string trace_every(std::uint64_t instructions, int thread) = 0;
  virtual std::string trace_status() = 0;
  virtual std::string trace_save(const std::string& path) = 0;  // CSV, on the server's side
  virtual std::string trace_off() = 0;
  // What the debugger's console should be told about the stop that
  // run_quantum just returned (why a core locked up), or empty.
  virtual std::string stop_note() { return {}; }
};

}  // namespace gdb
