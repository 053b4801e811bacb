// The simulated board as the debugger server's target: thread n is core
// n - 1, both always (a core held in reset is listed, and cannot run until
// started), so the debugger's thread numbers never change; breakpoints and
// watchpoints are the board's own (out of memory), and running happens in
// bounded slices so that the server stays responsive.
// The board's monitor commands are board_monitor.h's.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "board_monitor.h"
#include "debugger_memory.h"
#include "target.h"

namespace gdb {

class BoardTarget : public Target, public ThreadDescriptions, public MemoryLayout, public ReverseExecution {
 public:
  // Board quanta per slice (sim::kDefaultQuanta instructions of each core
  // a round): well under a millisecond between looks at the connection.
  static constexpr int kSliceQuanta = 4;
  // The Cortex-R5's debug comparators: its debug unit is built with 2 to 8
  // breakpoint and 1 to 8 watchpoint register pairs; the board models the
  // largest build, 8 of each. A watchpoint takes one watchpoint comparator
  // for each aligned word it touches (a comparator's byte-address select
  // covers one word). Software breakpoints take none.
  static constexpr int kBreakpointComparators = 8;
  static constexpr int kWatchpointComparators = 8;

  BoardTarget(sim::Board& board, std::ostream& log) : board_(board), log_(log), monitor_(board, *this) {}
  // Where `monitor trace save NAME` writes: a directory that the person who
  // started the server chose (default: its working directory). A debugger
  // names only a file in it, never a path.
  void set_trace_dir(std::string dir) { monitor_.set_trace_dir(std::move(dir)); }
  // Off: as many hardware breakpoints and watchpoints as the tables take.
  void set_comparator_limit(bool on) { comparator_limit_ = on; }

  std::span<const RegisterInfo> registers() const override;
  std::vector<int> threads() const override;
  Result<std::uint32_t> read_register(int thread, int regno) override;
  Status write_register(int thread, int regno, std::uint32_t value) override;
  Result<std::size_t> read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  Status insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) override;
  Status remove_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) override;
  void remove_all_breakpoints() override;
  Status resume(std::span<const ThreadAction> actions) override;
  Result<std::optional<StopEvent>> run_quantum() override;
  void halt() override;
  std::string stop_note() override { return note_; }
  DebuggerMemory* debugger_memory() override { return &scratch_; }
  MonitorCommands* monitor_commands() override { return &monitor_; }
  const ThreadDescriptions* thread_descriptions() const override { return this; }
  Description describe(int thread) const override;
  const MemoryLayout* memory_layout() const override { return this; }
  std::vector<MemoryRegion> regions() const override;
  ReverseExecution* reverse_execution() override { return this; }
  Result<StopEvent> step_back(int thread) override;
  Result<std::optional<StopEvent>> continue_back() override;

  // Both cores back to their reset state, halted, nothing planned.
  sim::Status reset();

 private:
  bool valid_thread(int thread) const;
  std::string held_reason(int core) const;
  StopEvent translate(const sim::StopReason& reason);
  // One step of a core; the stop it makes (a step, or what the step ran into).
  Result<StopEvent> step_core(int core);
  Result<StopEvent> went_back(const sim::Result<sim::StopReason>& r, int thread);

  sim::Board& board_;
  std::ostream& log_;
  BoardMonitor monitor_;
  // What the debugger asked for at each breakpoint address, so the stop
  // reply can say software or hardware.
  std::map<std::uint32_t, BreakKind> breakpoints_;
  std::multiset<std::tuple<std::uint32_t, std::uint32_t, BreakKind>> watchpoints_;

  enum class Plan { Idle, Step, Run, Back };  // Back: a continue back under way
  Plan plan_ = Plan::Idle;
  int step_core_ = 0;
  int only_core_ = -1;             // -1: every started core runs
  std::string note_;               // about the last stop translated
  bool comparator_limit_ = true;
  // The board's region for the debugger's own code and data.
  ScratchAllocator scratch_{sim::layout(sim::RegionId::Debugger).base, sim::layout(sim::RegionId::Debugger).size};
};

}  // namespace gdb
