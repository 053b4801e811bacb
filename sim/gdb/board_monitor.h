// The board's monitor commands (`monitor help` lists them): reset, halt,
// the second core, the watchdog device's log, vector catch, and the live
// trace of variables. Each answers with what it did, or with an error that
// says what was wrong with the command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "target.h"
#include "trace/save.h"
#include "trace/trace.h"

namespace gdb {

class BoardTarget;

// The live trace behind `monitor trace`: variables sampled while the cores
// run, never a stop. Made at its first use from the image's debug
// information. Each gives the text the person reads, or what was wrong.
class BoardTrace {
 public:
  explicit BoardTrace(sim::Board& board) : board_(board) {}
  void set_dir(std::string dir) { dir_ = std::move(dir); }

  sim::Result<std::string> start(const std::vector<std::string>& variables);
  sim::Result<std::string> at(const std::string& where);  // routine, address or FILE:LINE; "pass"
  sim::Result<std::string> every(std::uint64_t instructions, int thread);
  std::string status();
  // CSV, in the trace directory (written on a thread of its own)
  sim::Result<std::string> save(const std::string& name);
  std::string off();

 private:
  sim::Result<sim::trace::Trace*> trace();
  // Sampling: at point_ (none: once per pass of main), or every every_
  // instructions of core_.
  sim::Result<std::string> start_sampling();

  sim::Board& board_;
  std::unique_ptr<sim::trace::Trace> trace_;
  std::unique_ptr<sim::trace::TraceSaves> saves_;
  std::string dir_ = ".";
  std::optional<std::uint32_t> point_;
  std::uint64_t every_ = 0;
  int core_ = 0;
};

class BoardMonitor : public MonitorCommands {
 public:
  BoardMonitor(sim::Board& board, BoardTarget& target) : board_(board), target_(target), trace_(board) {}
  void set_trace_dir(std::string dir) { trace_.set_dir(std::move(dir)); }

  Result<Reply> run(std::string_view line, RunState state) override;

 private:
  // `trace ...`: the words after "trace".
  sim::Result<std::string> trace_command(const std::string& rest);
  std::string primary_pc() const;
  std::string history_text() const;
  Status resume_all();

  sim::Board& board_;
  BoardTarget& target_;
  BoardTrace trace_;
};

}  // namespace gdb
