// The run loop's side of the live view. A probe at the pass point takes a
// row of the chosen variables once in every `stride` passes, the stride
// chosen from the measured pass rate so that at most `max_rows_per_second`
// go to the page (and a hard limit per second holds back the rest, counted).
// Between slices of the cores it applies the page's writes and publishes
// the cores' state. Nothing here stops a core or talks to a debugger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "board/board.h"
#include "trace/trace.h"
#include "web/feed.h"

namespace sim::web {

class Sampler {
 public:
  // `pass`: the pass counter (mcount), when the image has one.
  static Result<std::unique_ptr<Sampler>> attach(Board& board, Feed& feed, std::uint32_t pass_point,
                                                 std::optional<trace::Variable> pass, unsigned max_rows_per_second);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Called by the run loop between slices of the cores, and now and then
  // while they are halted (`running` false), on the board's thread.
  void between_slices(bool running);

  // The smallest of 1, 2, 5, 10, 20, 50, ... passes per row that keeps
  // `passes_per_second` within `max_rows_per_second`.
  static std::uint64_t stride_for(double passes_per_second, unsigned max_rows_per_second);
  // The rate is measured, and the limit held, over fifths of a second.
  static constexpr unsigned kWindowsPerSecond = 5;

 private:
  using Clock = std::chrono::steady_clock;
  Sampler(Board& board, Feed& feed, std::optional<trace::Variable> pass, unsigned max_rows)
      : board_(board), feed_(feed), pass_(std::move(pass)), max_rows_(max_rows ? max_rows : 1),
        window_budget_(max_rows_ / kWindowsPerSecond ? max_rows_ / kWindowsPerSecond : 1) {}
  void on_pass(int core);
  void publish(bool running);
  std::int64_t read_pass() const;
  // Every element of `columns` into `out` (unreadable ones as 0).
  void read_values(bool scalars_only, std::vector<std::uint64_t>* out) const;

  Board& board_;
  Feed& feed_;
  std::optional<trace::Variable> pass_;
  unsigned max_rows_;
  std::optional<Board::ProbeId> probe_;

  std::uint64_t selection_ = 0;
  std::vector<trace::Variable> columns_;

  std::uint64_t stride_ = 1;
  std::uint64_t since_row_ = 0;
  std::uint64_t passes_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t held_back_ = 0;
  unsigned window_budget_;  // rows a rate window may send: its share of max_rows_
  unsigned rows_this_window_ = 0;
  Clock::time_point window_start_ = Clock::now();
  std::uint64_t window_passes_ = 0, window_rows_ = 0;
  double passes_per_second_ = 0, rows_per_second_ = 0;

  bool was_running_ = false;
  std::array<std::uint64_t, kCoreCount> last_counts_{};
  Clock::time_point last_publish_{};
  std::vector<std::string> writes_;
};

}  // namespace sim::web
