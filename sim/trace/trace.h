// Live trace of a board's variables: rows of chosen variables sampled while
// the cores run, without stopping them and without a debugger seeing it.
// A sample is taken each time a core reaches a code point (a probe), or
// every N instructions of one core (the board's tick). Values are read from
// the board's RAM directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "trace/ring.h"
#include "trace/variables.h"

namespace sim::trace {

// Rows kept by default; at most kMaxValues values are held whatever the width.
inline constexpr std::size_t kDefaultRows = 100'000;
inline constexpr std::size_t kMaxValues = 8'000'000;  // 64 MB

// The default code point, one sample per pass of main: the statement in
// main's loop that tests the watchdog hook (`if (watchdogTrigger != 0)`),
// reached on every pass whether the hook is set or not, after `monHook` and
// before `mcount` counts the pass. A row there shows what the previous pass
// left, and its mcount is that pass's number.
Result<std::uint32_t> default_point(const Board& board);

// ROUTINE, ADDRESS (0x..., or decimal) or FILE:LINE to a code address.
Result<std::uint32_t> code_point(const Board& board, const DebugInfo& info, const std::string& where);

// A variable written from text: --set VAR=VALUE and steering.
struct Assignment {
  Variable variable;
  std::uint64_t bits = 0;  // already shifted into place for a bit field
  std::uint64_t mask = 0;
};
// "VAR=VALUE" parsed and checked against the variable's type.
Result<Assignment> assignment(const DebugInfo& info, const std::string& text);
Status apply(Board& board, const Assignment& a);

// Where CSV text goes, a row at a time; an error ends the writing.
using CsvSink = std::function<Status(std::string_view)>;
// CSV: a header of the columns with their C types (and the pass counter's,
// if the image has one), then one line per row, oldest first.
Status write_csv(const std::vector<Variable>& columns, const std::optional<Variable>& pass, const Ring& rows,
                 const CsvSink& out);

class Trace {
 public:
  // The debug information of the board's loaded image.
  static Result<std::unique_ptr<Trace>> create(Board& board, std::shared_ptr<const DebugInfo> info);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // What to sample. Replaces the columns and clears the rows; sampling
  // goes on at the same point if one was set.
  Status set_variables(const std::vector<std::string>& names, std::size_t rows = kDefaultRows);
  // Where: a code point (a probe) or every N instructions of one core.
  Status sample_at(std::uint32_t address);
  Status sample_every(int core, std::uint64_t every);
  // No more sampling; the rows stay until the next set_variables().
  void off();

  bool on() const { return probe_.has_value() || ticking_; }
  const std::vector<Variable>& variables() const { return columns_; }
  const Ring& rows() const { return *ring_; }
  std::string point() const { return point_; }
  std::string status() const;

  Status write_csv(const CsvSink& out) const { return sim::trace::write_csv(columns_, pass_, *ring_, out); }
  // The CSV into `path`, whole or not at all (see files.h); `cancelled` is
  // asked between rows, and a yes leaves `path` as it was.
  Status save_csv(const std::string& path, const std::function<bool()>& cancelled = {}) const;
  const std::optional<Variable>& pass_counter() const { return pass_; }

  // One row now, as the probe or the tick takes it (for a core that is
  // about to run its next instruction).
  void sample(int core);

  const DebugInfo& debug_info() const { return *info_; }

 private:
  Trace(Board& board, std::shared_ptr<const DebugInfo> info) : board_(board), info_(std::move(info)) {}
  void stop_sampling();

  Board& board_;
  std::shared_ptr<const DebugInfo> info_;
  std::vector<Variable> columns_;
  std::optional<Variable> pass_;  // mcount
  std::unique_ptr<Ring> ring_ = std::make_unique<Ring>(1, 0);
  std::optional<Board::ProbeId> probe_;
  bool ticking_ = false;
  int tick_core_ = 0;
  std::string point_ = "nowhere";
  std::uint64_t read_errors_ = 0;
};

}  // namespace sim::trace
