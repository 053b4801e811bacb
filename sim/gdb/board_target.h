// The simulated board as the debugger server's target: thread n is core
// n - 1, breakpoints and watchpoints are the board's own (out of memory),
// and running happens in bounded slices so that the server stays responsive.
#pragma once

#include <map>
#include <string>
#include <memory>
#include <optional>
#include <set>
#include <ostream>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "target.h"
#include "trace/save.h"
#include "trace/trace.h"

namespace gdb {

class BoardTarget : public Target {
 public:
  // Board quanta per slice (each core runs about 20,000 instructions a
  // quantum): a few milliseconds between looks at the connection.
  static constexpr int kSliceQuanta = 4;

  BoardTarget(sim::Board& board, std::ostream& log) : board_(board), log_(log) {}
  // Where `monitor trace save NAME` writes: a directory that the person who
  // started the server chose (default: its working directory). A debugger
  // names only a file in it, never a path.
  void set_trace_dir(std::string dir) { trace_dir_ = std::move(dir); }

  std::vector<int> threads() const override;
  Status read_register(int thread, int regno, std::uint32_t& value) override;
  Status write_register(int thread, int regno, std::uint32_t value, std::string& why) override;
  Status read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  Status insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) override;
  Status remove_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t length) override;
  void remove_all_breakpoints() override;
  void resume(std::span<const ThreadAction> actions) override;
  std::optional<StopEvent> run_quantum() override;
  void halt() override;
  void reset() override;
  Status start_secondary(std::string& message) override;
  std::string watchdog_log() override;
  void set_vector_catch(bool on) override { board_.set_vector_catch(on); }
  bool vector_catch() const override { return board_.vector_catch(); }
  std::string trace_start(const std::vector<std::string>& variables) override;
  std::string trace_at(const std::string& where) override;
  std::string trace_every(std::uint64_t instructions, int thread) override;
  std::string trace_status() override;
  std::string trace_save(const std::string& path) override;
  std::string trace_off() override;
  std::string stop_note() override { return note_; }

 private:
  bool valid_thread(int thread) const;
  StopEvent translate(const sim::StopReason& reason);
  // One step of a core; the stop it makes (a step, or what the step ran into).
  StopEvent step_core(int core);

  sim::Board& board_;
  std::ostream& log_;
  // What the debugger asked for at each breakpoint address, so the stop
  // reply can say software or hardware.
  std::map<std::uint32_t, BreakKind> breakpoints_;
  std::multiset<std::tuple<std::uint32_t, std::uint32_t, BreakKind>> watchpoints_;

  enum class Plan { Idle, Step, Run };
  Plan plan_ = Plan::Idle;
  int step_core_ = 0;
  int only_core_ = -1;             // -1: every started core runs

  // The trace, made at its first use from the image's debug information.
  // Sampling: at trace_point_ (none: once per pass of main), or every
  // trace_every_ instructions of trace_core_.
  sim::Result<sim::trace::Trace*> trace();
  std::string start_sampling();
  std::unique_ptr<sim::trace::Trace> trace_;
  std::unique_ptr<sim::trace::TraceSaves> saves_;
  std::string trace_dir_ = ".";
  std::optional<std::uint32_t> trace_point_;
  std::uint64_t trace_every_ = 0;
  int trace_core_ = 0;
  std::string note_;               // about the last stop translated
};

}  // namespace gdb
