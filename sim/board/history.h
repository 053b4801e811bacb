// The board's history (history.cpp): snapshots of the whole board taken
// while the cores run, and the order in which the cores ran, so that the
// board can go back to any earlier instruction count of a core by putting
// the snapshot before it back and running forward exactly to it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "board/board.h"
#include "engine/engine.h"

namespace sim {

// Everything a core's run depends on that is not in the engine's own state.
struct SavedCore {
  std::shared_ptr<engine::Core::Snapshot> cpu;  // every register of every mode, CP15, the MPU
  std::uint64_t icount = 0;
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> entry_icount;
  int stalled_entries = 0;
  std::uint32_t last_vector = 0;
  bool started = false;
  bool irq = false;
};

struct SavedBoard {
  std::array<SavedCore, kCoreCount> cores;
  std::vector<std::uint8_t> ram;
  WatchdogDevice watchdog;
  BoundedLog<ExceptionRecord> exception_log;
  LogTotals exception_totals;
  std::uint64_t sequence = 0;
  int next_turn = 0;
  std::size_t bytes = 0;  // what keeping it takes
};

// A stretch of one core's instructions, from one count to another, with no
// other core running in between. The board's history is their sequence.
struct Stretch {
  int core = 0;
  std::uint64_t from = 0, to = 0;
};

struct Board::History {
  bool on = true;
  bool replaying = false;  // going back: the runs that replay are not recorded again
  std::uint64_t interval = kHistoryInterval;
  std::size_t max_bytes = kHistoryBytes;

  struct Checkpoint {
    SavedBoard state;
    std::uint64_t segment = 0;  // taken as that segment began
  };
  std::deque<Checkpoint> checkpoints;
  std::size_t bytes = 0;
  std::deque<Stretch> segments;
  std::uint64_t first_segment = 0;  // the number of segments[0]: older ones are dropped with their snapshots
  std::uint64_t since_checkpoint = 0;

  // The latest snapshot at or before the start of `segment` (the oldest if none is).
  std::size_t checkpoint_before(std::uint64_t segment) const;
  std::uint64_t last_segment() const { return first_segment + segments.size() - 1; }
  Stretch& segment(std::uint64_t n) { return segments[n - first_segment]; }
};

}  // namespace sim
