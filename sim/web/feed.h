// What passes between the board's run loop and the live view's web server,
// two threads. The run loop publishes rows of the chosen variables and the
// cores' state; the server hands it the variables to sample and the writes
// a person asked for. Each side only copies under one lock, never waits for
// the other, and every queue is bounded: a page that reads slowly loses the
// oldest rows (counted), never slows a core.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "trace/trace.h"

namespace sim::web {

struct CoreView {
  bool started = false;
  bool running = false;  // its count moved since the last state (a debugger may run one core alone)
  std::uint32_t pc = 0;
  std::string routine;  // the symbol that holds pc, or empty
  std::uint64_t instructions = 0;
};

// One sample at the pass point: the scalar columns only (arrays are shown
// as they are now, in the state).
struct Row {
  std::uint64_t seq = 0;         // from 1, across selections
  std::uint64_t selection = 0;   // which selection the values follow
  std::int64_t pass = -1;        // mcount
  std::array<std::uint64_t, kCoreCount> instructions{};
  std::vector<std::uint64_t> values;
};

struct State {
  std::uint64_t selection = 0;
  bool running = false;
  std::int64_t pass = -1;
  std::array<CoreView, kCoreCount> cores{};
  // Every column, each array in full: the values as they are now.
  std::vector<std::uint64_t> values;
  std::uint64_t stride = 1;             // one row in `stride` passes
  double passes_per_second = 0;
  double rows_per_second = 0;
  std::uint64_t rows_held_back = 0;     // sampled passes over the rate limit
  std::vector<std::string> writes;      // what steering did, the last few, newest last
};

class Feed {
 public:
  // Rows kept for the pages to read; the oldest go first.
  explicit Feed(std::size_t keep_rows = 8192) : keep_rows_(keep_rows ? keep_rows : 1) {}

  // Server side.
  void select(std::vector<trace::Variable> columns);
  // The columns of a selection: the current one.
  std::pair<std::uint64_t, std::vector<trace::Variable>> selection() const;
  // A write, applied by the run loop between slices. False when too many
  // wait already.
  bool post(trace::Assignment write);
  // Rows after `seq`, after waiting `wait` (less once closed); `lost`
  // counts rows that went before this reader took them.
  std::vector<Row> rows_after(std::uint64_t seq, std::chrono::milliseconds wait, std::uint64_t* lost);
  State state() const;
  std::uint64_t state_version() const;
  // Wakes every reader for good (the server is stopping).
  void close();
  bool closed() const;

  // Run-loop side.
  // The new selection, if it changed since `known`.
  bool take_selection(std::uint64_t known, std::vector<trace::Variable>* columns, std::uint64_t* selection);
  std::vector<trace::Assignment> take_writes();
  void push_row(Row row);
  void publish(State state);

  static constexpr std::size_t kMaxWrites = 64;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t keep_rows_;
  std::deque<Row> rows_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t selection_ = 0;
  std::vector<trace::Variable> columns_;
  std::vector<trace::Assignment> writes_;
  State state_;
  std::uint64_t state_version_ = 0;
  bool closed_ = false;
};

}  // namespace sim::web
