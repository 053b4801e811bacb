// What the board's own files share: the state of one core, the cache of
// translated blocks' sizes, constants of the core's registers, and small
// helpers. Not for users of the board: they see board.h alone.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "engine/engine.h"

namespace sim {

namespace detail {

constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
constexpr std::uint32_t kCpsrT = 1u << 5;
constexpr std::uint32_t kCpsrF = 1u << 6;
constexpr std::uint32_t kCpsrI = 1u << 7;
constexpr std::uint32_t kCpsrA = 1u << 8;
constexpr std::uint32_t kCpsrE = 1u << 9;
constexpr std::uint32_t kCpsrJ = 1u << 24;
constexpr std::uint32_t kCpsrIt = 0x0600FC00u;
constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kResetCpsr = 0x1D3;        // Supervisor, A I F masked, ARM
constexpr std::uint32_t kResetSctlr = 0x00C50078;  // Cortex-R5 with its configuration pins low
constexpr std::uint32_t kSctlrV = 1u << 13;
constexpr std::uint32_t kSctlrEe = 1u << 25;
constexpr std::uint32_t kSctlrTe = 1u << 30;

inline std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

inline bool inside(std::uint64_t a, std::uint64_t n, std::uint64_t base, std::uint64_t size) {
  return a >= base && a + n <= base + size;
}

}  // namespace detail

struct Board::CoreState {
  std::unique_ptr<engine::Core> core;
  bool started = false;
  std::uint64_t icount = 0;

  // Instruction accounting by blocks. The block hook runs before a block's
  // first instruction; a stop requested there leaves the engine before the
  // block runs, with the pc at its start. So the hook decides first: past
  // the budget, stop and do not count; otherwise add the whole block and
  // let it run. A stop inside the block is corrected from its address.
  std::uint64_t slice_start = 0;
  std::uint64_t slice_end = 0;      // the turn may end at the first block boundary at or after this
  bool exact = false;               // ...or must not pass it (the rest is run counted)
  bool counting = true;
  bool stepping = false;
  bool budget_stop = false;         // the block hook ended the turn
  bool requested_stop = false;      // the block hook saw request_stop()
  bool blk_valid = false;
  bool blk_thumb = false;
  std::uint32_t blk_start = 0;
  std::uint32_t blk_size = 0;
  std::uint64_t blk_before = 0;
  std::uint32_t device_scan_from = 0;  // where the block's next device store is looked for

  // What the hooks saw during a run.
  std::optional<std::uint32_t> svc_return;
  std::optional<std::uint32_t> bkpt_pc;
  std::optional<std::uint32_t> other_intr;
  std::optional<std::uint32_t> fetch_fault;
  std::optional<std::pair<std::uint32_t, WatchKind>> watch_hit;
  bool device_stop = false;
  std::optional<std::uint32_t> held_at;    // the last run reported this core stopped here
  std::optional<std::uint32_t> stopped_before;  // the block hook stopped the engine before this block
  bool hook_stopped = false;               // the last engine run was ended by the block hook

  // Exits of this core's engine beyond the breakpoints and the until
  // address: one taken out while a step runs the instruction at it, one put
  // where a counted rest of a turn ends.
  std::optional<std::uint32_t> exit_passed;
  std::optional<std::uint32_t> exit_budget;

  bool irq = false;
  bool fresh_vector = false;  // entered an exception, nothing run since
  std::uint32_t last_vector = 0;
  // Exception entries, which instruction limits count as well: a core that
  // faults again and again retires nothing, yet must not run unbounded.
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> entry_icount;  // icount at the last entry
  int stalled_entries = 0;                     // entries in a row with none retired between
  std::uint64_t progress() const { return icount + entries; }

  // Watchpoints (watchpoints.cpp): the code hook that looks at each
  // instruction before it runs, what the block hook told it of the block
  // (start, state, IT state at its start), and the stop last reported, which
  // the next run passes once: its pc and the core's count there.
  engine::Core::HookId watch_code_hook = 0;
  std::uint32_t watch_block = 0;
  bool watch_thumb = false;
  std::uint8_t watch_it = 0;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> watch_passed;
  // A watched access found in the middle of a block: the engine honours a
  // stop only at the block's end, so the state before that instruction is
  // kept, with the old bytes of every store from there to the block's end,
  // and put back when the engine returns (Board::watch_undo).
  struct SavedBytes {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<engine::Core::Snapshot> watch_before;
  std::uint32_t watch_before_pc = 0;
  std::uint64_t watch_before_count = 0;
  std::uint8_t watch_before_it = 0;
  std::vector<SavedBytes> watch_journal;
  std::vector<engine::Core::HookId> trace_hooks;

  void clear_events() {
    svc_return.reset();
    bkpt_pc.reset();
    other_intr.reset();
    fetch_fault.reset();
    watch_hit.reset();
    watch_before.reset();
    watch_journal.clear();
    device_stop = false;
    budget_stop = false;
    requested_stop = false;
  }
  // Something in this block asked for a stop that the block hook has to
  // honour before the next block.
  bool event_pending() const { return watch_hit || device_stop; }
};

// Instruction counts of translated blocks by address and size, so that the
// block hook decodes a block once, not every time it runs. Cleared whenever
// code may have changed.
struct Board::BlockSizes {
  struct Entry {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    bool thumb = false;
    bool valid = false;
  };
  std::array<Entry, 4096> entries{};
  Entry* find(std::uint32_t address, std::uint32_t size) {
    Entry& e = entries[(address >> 1) % entries.size()];
    return (e.valid && e.address == address && e.size == size) ? &e : nullptr;
  }
  void put(std::uint32_t address, std::uint32_t size, std::uint32_t count, bool thumb) {
    entries[(address >> 1) % entries.size()] = Entry{address, size, count, thumb, true};
  }
  void clear() {
    for (Entry& e : entries) e.valid = false;
  }
};

// One probe: its routine and its code hook on each core.
struct Board::ProbeRecord {
  std::uint32_t address = 0;
  Probe probe;
  std::array<engine::Core::HookId, kCoreCount> hooks{};
};

}  // namespace sim
