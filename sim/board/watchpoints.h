// The board's watchpoints: the watched ranges, and for each core what
// watching keeps while it runs (the block the code hook is in, the stop it
// passes once, the state to put back after a watched access in the middle
// of a block). How the board finds a watched access before it happens is
// told in watchpoints.cpp. Internal to the board.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/watch_table.h"
#include "engine/engine.h"

namespace sim {

struct MemoryAccess;  // board/fault_decode.h

// What watching keeps of one core. Each core's block hook writes its own
// while both cores run on their host threads: a host cache line apiece.
struct alignas(64) CoreWatch {
  // The code hook that looks at each instruction before it runs, and what
  // the block hook told it of the block: start, state, IT state at its start.
  engine::Core::HookId code_hook = 0;
  std::uint32_t block = 0;
  bool thumb = false;
  std::uint8_t it = 0;
  // The stop last reported, which the next run passes once: its pc and the
  // core's count there.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> passed;
  // A watched access found in the middle of a block: the engine honours a
  // stop only at the block's end, so the state before that instruction is
  // kept, with the old bytes of every store from there to the block's end,
  // and put back when the engine returns (Board::watch_undo).
  struct SavedBytes {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<engine::Core::Snapshot> before;
  std::uint32_t before_pc = 0;
  std::uint64_t before_count = 0;
  std::uint8_t before_it = 0;
  std::vector<SavedBytes> journal;

  // After a watched access, until the engine returns: whatever the core
  // does then is undone and done again later, so hooks and devices ignore it.
  bool undoing() const { return before != nullptr; }
  void drop_undo() {
    before.reset();
    journal.clear();
  }
};

class Watchpoints {
 public:
  using Watch = WatchTable<WatchKind>::Watch;

  // A range of `length` bytes from `address`, refused when empty or past
  // the end of the address space. The same range and kind may be added
  // more than once; each remove takes one.
  Status add(std::uint32_t address, std::uint32_t length, WatchKind kind);
  Status remove(std::uint32_t address, std::uint32_t length, WatchKind kind);
  bool empty() const { return watches_.empty(); }

  // Whether [first, end) could touch a watched range: the smallest range
  // that holds them all, for the quick looks on every instruction.
  bool near(std::uint64_t first, std::uint64_t end) const { return end > watches_.lo() && first < watches_.hi(); }
  // The watched range that an access hits first, and the address of the
  // hit, when the access's kind is watched there.
  std::optional<std::pair<std::uint32_t, WatchKind>> hit(const MemoryAccess& access) const;

  // Watching: every instruction is looked at before it runs. Kept from the
  // first watchpoint until a run starts with none, so that a debugger that
  // takes its watchpoints out at each stop and puts them back does not make
  // the cores translate all their code again each time.
  bool active() const { return active_; }
  void set_active(bool on) { active_ = on; }

  CoreWatch& core(int i) { return cores_[static_cast<std::size_t>(i)]; }
  const CoreWatch& core(int i) const { return cores_[static_cast<std::size_t>(i)]; }

 private:
  WatchTable<WatchKind> watches_;  // O(log n) to add or remove (watch_table.h)
  bool active_ = false;
  std::array<CoreWatch, kCoreCount> cores_;
};

}  // namespace sim
