// The board's history (history.cpp): snapshots of the whole board taken
// while the cores run, and the order in which the cores ran, so that the
// board can go back to any earlier instruction count of a core by putting
// the snapshot before it back and running forward exactly to it.
//
// Snapshots are small: between two of them a core changes a few dozen bytes
// of its engine state and a few hundred of RAM, and the device adds a few
// hundred log entries. So a snapshot keeps the engines' states and the RAM
// as the bytes that differ from the snapshot before (every kWholeEvery-th
// whole), and each log as its count and the entries added since the
// snapshot before, each entry as the bytes that differ from the one before.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "engine/engine.h"

namespace sim {

namespace detail {

// The bytes of `now` that differ from `old` (of the same size), as runs:
// a varint of bytes alike, a varint of bytes that differ, those bytes; the
// runs cover `now` to its end.
void encode_delta(const std::uint8_t* old, const std::uint8_t* now, std::size_t size,
                  std::vector<std::uint8_t>& out);

// The same delta of an image given piece by piece, each piece's new bytes
// against the old ones in the image, which it brings up to date as it
// goes: so a snapshot needs no second copy of the image. A run never joins
// two pieces (one that differs across a boundary is two runs).
class DeltaWriter {
 public:
  explicit DeltaWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // The next `size` bytes of the image: `old` holds them and becomes `now`.
  void add(std::uint8_t* old, const std::uint8_t* now, std::size_t size);
  // The image ends here.
  void finish();

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t alike_ = 0;  // bytes alike since the last run written
  bool wrote_ = false;
};
// Makes `image` (`size` bytes holding `old`) into `now` from the delta that
// starts at `at`; gives where the delta ends, or nothing for one that does
// not fit.
std::optional<std::size_t> apply_delta(std::uint8_t* image, std::size_t size, const std::vector<std::uint8_t>& delta,
                                       std::size_t at = 0);

}  // namespace detail

// Everything a core's run depends on that is neither in its engine's state
// nor in the RAM.
struct SavedCore {
  std::uint64_t icount = 0;
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> entry_icount;
  int stalled_entries = 0;
  std::uint32_t last_vector = 0;
  bool started = false;
  bool irq = false;
};

// A log at a snapshot: its count, and the entries added since the snapshot
// before (the oldest snapshot: every entry the log kept).
struct SavedLog {
  std::uint64_t total = 0;          // entries pushed, as BoundedLog::total()
  std::size_t size = 0;             // entries the log kept
  std::size_t count = 0;            // entries in `added`, the last ones before the snapshot
  std::vector<std::uint8_t> added;  // each as its delta from the entry before
};

struct SavedBoard {
  std::array<SavedCore, kCoreCount> cores;
  // Each core's engine state, then the RAM: the whole image, or its delta
  // from the snapshot before.
  bool whole = true;
  std::vector<std::uint8_t> frame;
  SavedLog watchdog_log;
  LogTotals watchdog_totals;
  SavedLog exception_log;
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
  std::uint64_t stopped_at = ~std::uint64_t{0};  // the core's count where the board last stopped in it
  int next_turn = 0;  // the core whose turn came first in the run after that stop
};

// A position in the history: a stretch's number and a count of its core.
using HistoryPoint = std::pair<std::uint64_t, std::uint64_t>;

struct Board::History {
  // One whole image in this many snapshots: putting one back applies at
  // most this many deltas less one.
  static constexpr std::size_t kWholeEvery = 64;

  bool on = true;
  bool replaying = false;  // going back: the runs that replay are not recorded again
  std::uint64_t interval = kHistoryInterval;
  std::size_t max_bytes = kHistoryBytes;
  // Why recording stopped (a snapshot could not be taken); going back is
  // refused until a new history starts.
  std::optional<std::string> failed;
  std::optional<std::string> fail_next;  // tests: the next snapshot fails so

  struct Checkpoint {
    SavedBoard state;
    std::uint64_t segment = 0;  // taken as that segment began
  };
  std::deque<Checkpoint> checkpoints;
  std::size_t bytes = 0;
  std::deque<Stretch> segments;
  std::uint64_t first_segment = 0;  // the number of segments[0]: older ones are dropped with their snapshots
  std::uint64_t since_checkpoint = 0;
  std::vector<std::uint8_t> last_image;  // the newest snapshot's engine states and RAM, whole
  // What a snapshot is made in, kept from one to the next: a core's
  // engine state as it finds it, and a delta as it is packed.
  std::vector<std::uint8_t> context, packing;
  // The furthest count each core has run to in this history: below it a
  // run forward repeats what was run before.
  std::array<std::uint64_t, kCoreCount> reached{};
  // The log entries the oldest snapshot holds (later ones keep what they add).
  std::deque<DeviceStore> oldest_stores;
  std::deque<ExceptionRecord> oldest_exceptions;
  // What it all takes: the snapshots, the run order, the oldest logs.
  std::size_t total_bytes() const;

  // A continue back in slices: the point it started from, and the
  // interval (from snapshot `next` to `end`) that the next slice replays.
  struct Search {
    HistoryPoint now, end;
    std::size_t next = 0;
    bool searched = false;  // a slice has replayed back to snapshot next + 1
  };
  std::optional<Search> search;

  // The last stretch ends at `end` of its core's count.
  void end_stretch(std::uint64_t end);
  // The latest snapshot at or before the start of `segment` (the oldest if none is).
  std::size_t checkpoint_before(std::uint64_t segment) const;
  std::uint64_t last_segment() const { return first_segment + segments.size() - 1; }
  Stretch& segment(std::uint64_t n) { return segments[n - first_segment]; }
  const Stretch& segment(std::uint64_t n) const { return segments[n - first_segment]; }
  // Snapshot k's engine states and RAM, whole.
  Status image(std::size_t k, std::vector<std::uint8_t>& out) const;
};

}  // namespace sim
