// What the board's own files share: the state of one core, the cache of
// translated blocks' sizes, constants of the core's registers, and small
// helpers. Not for users of the board: they see board.h alone.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
constexpr std::uint32_t kSctlrM = 1u << 0;
constexpr std::uint32_t kSctlrA = 1u << 1;
constexpr std::uint32_t kSctlrV = 1u << 13;
constexpr std::uint32_t kSctlrBr = 1u << 17;
constexpr std::uint32_t kSctlrEe = 1u << 25;
constexpr std::uint32_t kSctlrTe = 1u << 30;

// A CP15 register of the catalogue as the engine names it.
constexpr engine::Core::Cp15 cp15_id(const Cp15Encoding& e) { return {e.crn, e.opc1, e.crm, e.opc2}; }
constexpr engine::Core::Cp15 cp15_id(SysReg reg) { return cp15_id(system_register(reg).cp15); }

inline std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

inline bool inside(std::uint64_t a, std::uint64_t n, std::uint64_t base, std::uint64_t size) {
  return a >= base && a + n <= base + size;
}

}  // namespace detail

// A board-wide log entry: a watchdog store, an exception taken, a RAM
// access. Its sequence number is given when it is written.
struct Board::Deferred {
  enum class Kind { Store, Exception, Ram };
  Kind kind = Kind::Store;
  DeviceStore store;  // address: the offset in the device page
  ExceptionRecord exception;
  RamAccess ram;
};

struct alignas(64) Board::CoreState {
  // The block counter's fields, read and written before every block: kept
  // in one host cache line (each further line it touched cost a free run
  // several per cent, the engine's own tables crowd the cache).
  //
  // Instruction accounting by blocks. The block counter runs before a
  // block's first instruction; a stop requested there leaves the engine
  // before the block runs, with the pc at its start. So the counter decides
  // first: past the budget, stop and do not count; otherwise add the whole
  // block and let it run. A stop inside the block is corrected from its
  // address.
  std::uint64_t icount = 0;
  std::uint64_t fast_end = 0;       // the counter's common case goes no further: the slice's end or the next tick
  std::uint64_t blk_before = 0;
  std::uint32_t blk_start = 0;
  std::uint32_t blk_size = 0;
  std::uint32_t device_scan_from = 0;  // where the block's next device store is looked for
  const std::uint8_t* block_states = nullptr;    // the board's BlockSizes, shared by the cores
  const std::uint32_t* thumb_counts = nullptr;
  std::atomic<bool> stop_asked{false};  // request_stop() was called (the board's flag, copied here)
  bool plain_blocks = false;        // no watchpoint looks at blocks this run
  bool blk_valid = false;
  bool blk_thumb = false;
  bool device_stop = false;
  // End of the block counter's line.

  // The block at `address` (`size` bytes, `n` instructions) is about to run:
  // counted whole, and kept for correcting a stop inside it.
  void enter_block(std::uint32_t address, std::uint32_t size, bool thumb, std::uint64_t n) {
    blk_before = icount;
    blk_start = address;
    device_scan_from = address;
    blk_size = size;
    blk_thumb = thumb;
    blk_valid = true;
    icount += n;
  }
  std::uint64_t slice_end = 0;      // the turn may end at the first block boundary at or after this
  bool exact = false;               // ...or must not pass it (the rest is run to an exit)
  bool stepping = false;
  bool budget_stop = false;         // the block counter ended the turn
  bool requested_stop = false;      // the block counter saw request_stop()
  bool hook_stopped = false;        // the last engine run was ended by the block counter...
  std::uint32_t stopped_before = 0;  // ...before the block here
  // Exact alignment (BoardOptions::exact_alignment): the block counter's
  // look at multi-word accesses. SP and the frame pointer word aligned keep
  // most of them aligned; unsure after a block that may change that.
  bool sp_aligned = false;
  bool sp_unsure = true;
  std::optional<std::uint32_t> through_end;  // the block it stopped before runs by steps, to here
  std::optional<std::uint32_t> hook_wanted;  // ...or gets an alignment hook here first
  std::set<std::uint32_t> alignment_hooks;   // the instructions this core's hooks look at
  std::vector<engine::Core::HookId> alignment_hook_ids;
  std::optional<Entry> alignment_entry;      // the fault a hook found, sent where nothing answers...
  std::optional<std::pair<int, std::uint32_t>> redirected;  // ...with its base register's value
  // SCTLR.A set: every access is looked at by a hook on every instruction.
  std::optional<engine::Core::HookId> strict_hook;
  bool sctlr_unsure = false;  // after a block that may write SCTLR

  std::unique_ptr<engine::Core> core;
  Board* board = nullptr;
  int index = 0;
  bool started = false;
  std::uint64_t slice_start = 0;

  // What the hooks saw during a run.
  std::optional<std::uint32_t> svc_return;
  std::optional<std::uint32_t> bkpt_pc;
  std::optional<std::uint32_t> other_intr;
  std::optional<std::uint32_t> fetch_fault;
  std::optional<std::uint32_t> data_abort;  // the engine's own (the MPU refused an access), its pc
  std::optional<std::pair<std::uint32_t, WatchKind>> watch_hit;
  std::optional<std::string> hook_failure;  // what a hook of the board could not do
  std::optional<std::uint32_t> held_at;    // the last run reported this core stopped here

  // Exits of this core's engine beyond the breakpoints and the until
  // address: one taken out while a step runs the instruction at it, one put
  // where a step or an exact budget ends. The engine's set follows these
  // lazily: exits_dirty says it must be worked out again before the next
  // engine run (see Board::apply_exits).
  std::optional<std::uint32_t> exit_passed;
  std::optional<std::uint32_t> exit_budget;
  bool exits_dirty = true;
  std::vector<std::uint32_t> exit_scratch;  // the set being worked out, its storage kept

  bool irq = false;
  std::uint32_t last_vector = 0;
  // Exception entries, which instruction limits count as well: a core that
  // faults again and again retires nothing, yet must not run unbounded.
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> entry_icount;  // icount at the last entry
  int stalled_entries = 0;                     // entries in a row with none retired between
  std::uint64_t progress() const { return icount + entries; }

  std::vector<engine::Core::HookId> trace_hooks;

  // Two threads: the board-wide log entries of this core's turn, written
  // after the round (defer), and a stop of this core that the round did not
  // report (the other core's came first), reported by the next run before
  // anything runs.
  bool defer = false;
  std::vector<Deferred> deferred;
  std::optional<StopReason> pending;

  void clear_events() {
    svc_return.reset();
    bkpt_pc.reset();
    other_intr.reset();
    fetch_fault.reset();
    data_abort.reset();
    watch_hit.reset();
    hook_failure.reset();
    device_stop = false;
    through_end.reset();
    hook_wanted.reset();
    alignment_entry.reset();
    redirected.reset();
    budget_stop = false;
    requested_stop = false;
  }
  // Something in this block asked for a stop that the block counter has to
  // honour before the next block.
  bool event_pending() const { return watch_hit || device_stop; }
};

// What the block counter knows about the blocks of the code region, so
// that it decodes a block once, not every time it runs: the state (ARM or
// Thumb) of the code at each word, two bits a word, and for Thumb blocks
// their instruction counts by address and size. An ARM block's count is its
// size / 4. Both tables are indexed directly by address, so no two blocks
// share a slot, and the state table is dense (the image's 11 KiB of code
// take 700 bytes of it) so that it stays in the host's first-level cache
// beside the engine's own tables: a hashed table of 16-byte entries missed
// that cache on most blocks and doubled the cost of a free run. An address
// is taken to run in the state it first ran in, until code changes. Only
// the cores cannot write the code region; blocks in RAM are decoded each
// time. Cleared whenever code may have changed, over the part used.
//
// With exact alignment (BoardOptions::exact_alignment) a block to look at
// (kLook) is one that the common case must not let run unlooked at: one
// with a multi-word access that SP and the frame pointer being word aligned
// do not keep aligned, or one that may leave them unaligned (kAfterOnly:
// the next block looks). A word with such a block keeps kLook (two Thumb
// blocks may share it), and the block's state is in its Thumb count,
// kArmHere for ARM. A block that may write SCTLR is one too, whatever the
// option (kWritesSctlr): SCTLR.A decides how the board looks at accesses.
struct Board::BlockSizes {
  enum : std::uint8_t { kUnknown = 0, kArm = 1, kThumb = 2, kLook = 3 };
  static constexpr std::uint32_t kArmHere = 0x8000;   // an ARM block's count: it has none
  static constexpr std::uint32_t kAfterOnly = 0x4000;
  static constexpr std::uint32_t kWritesSctlr = 0x2000;  // a Thumb block's count is below this
  std::vector<std::uint8_t> states = std::vector<std::uint8_t>(kCodeSize / 16);  // 4 words a byte
  std::vector<std::uint32_t> thumb_counts = std::vector<std::uint32_t>(kCodeSize / 2);  // size << 16 | count
  std::size_t used_lo = thumb_counts.size();  // halfwords
  std::size_t used_hi = 0;

  static bool covers(std::uint32_t address, std::uint32_t size) {
    return address - kCodeBase < kCodeSize && size < 0x10000 && size <= kCodeBase + kCodeSize - address;
  }
  // For the block counter, which has the table's address at hand.
  static unsigned state(const std::uint8_t* states, std::uint32_t address) {
    const std::uint32_t word = (address - kCodeBase) >> 2;
    return (states[word >> 2] >> ((word & 3) * 2)) & 3;
  }
  unsigned state(std::uint32_t address) const { return state(states.data(), address); }
  // The instruction count of a block that covers() says is in the region,
  // or 0 when it is not known yet.
  std::uint32_t find(std::uint32_t address, std::uint32_t size, bool* thumb, BlockLook* look) const {
    const std::uint32_t known = thumb_counts[(address - kCodeBase) >> 1];
    const unsigned st = state(address);
    if (st == kUnknown || (st == kLook && known == 0)) return 0;
    *look = st != kLook ? BlockLook::None : (known & kAfterOnly) ? BlockLook::After : BlockLook::Each;
    if (st == kArm || (known >> 16) == 0) {
      *thumb = false;
      return size / 4;
    }
    *thumb = true;
    return (known >> 16) == size ? (known & (kWritesSctlr - 1)) : 0;
  }
  bool writes_sctlr(std::uint32_t address) const { return thumb_counts[(address - kCodeBase) >> 1] & kWritesSctlr; }
  void put(std::uint32_t address, std::uint32_t size, std::uint32_t count, bool thumb, BlockLook look,
           bool sctlr) {
    const std::uint32_t word = (address - kCodeBase) >> 2;
    const unsigned shift = (word & 3) * 2;
    std::uint8_t& byte = states[word >> 2];
    const bool looked = ((byte >> shift) & 3) == kLook;
    const unsigned st = look != BlockLook::None || looked ? kLook : thumb ? kThumb : kArm;
    byte = static_cast<std::uint8_t>((byte & ~(3u << shift)) | (st << shift));
    const std::size_t half = (address - kCodeBase) >> 1;
    thumb_counts[half] = (thumb ? (size << 16) | count : kArmHere) | (look == BlockLook::After ? kAfterOnly : 0) |
                         (sctlr ? kWritesSctlr : 0);
    used_lo = std::min(used_lo, half);
    used_hi = std::max(used_hi, half + 1);
  }
  void clear() {
    if (used_lo < used_hi) {
      std::fill(states.begin() + used_lo / 8, states.begin() + (used_hi + 7) / 8, 0);
      std::fill(thumb_counts.begin() + used_lo, thumb_counts.begin() + used_hi, 0);
    }
    used_lo = thumb_counts.size();
    used_hi = 0;
  }
};

// The host thread that runs the second core's turn of a round while the
// caller's thread runs the first's. A round is tens of microseconds, so
// each side waits for the other without sleeping at first: waking a
// sleeping thread costs about as much. A turn the thread has not started
// by the time the caller is done with its own (on a busy host the thread
// may wait that long for a host core) the caller runs itself: the round
// comes to the same either way, and a round never waits for a host core
// to come free for the thread.
struct Board::Worker {
  Worker() : thread([this] { loop(); }) {}
  ~Worker() {
    post(nullptr);  // no job: the thread ends
    thread.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Offers `job` to the thread; finish() runs it or waits for it.
  void post(std::function<void()> job_to_run) {
    job = std::move(job_to_run);
    const std::uint64_t n = posted.load(std::memory_order_relaxed) + 1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      posted.store(n, std::memory_order_release);
    }
    wake.notify_all();
  }
  // Runs the job here if the thread has not taken it, or waits until the
  // thread is done with it.
  void finish() {
    const std::uint64_t n = posted.load(std::memory_order_relaxed);
    if (take(n)) {
      job();
      return;
    }
    await(done, n);
  }

 private:
  // Job n goes to whichever side takes it first.
  bool take(std::uint64_t n) {
    std::uint64_t before = n - 1;
    return taken.compare_exchange_strong(before, n, std::memory_order_acq_rel);
  }
  void loop() {
    for (std::uint64_t n = 1;; ++n) {
      await(posted, n);
      if (!take(n)) continue;  // the caller ran it
      if (!job) return;
      job();
      {
        std::lock_guard<std::mutex> lock(mutex);
        done.store(n, std::memory_order_release);
      }
      wake.notify_all();
    }
  }
  // Until `counter` reaches `n`: spins for kSpin, then yields the host core
  // while it waits (on a loaded host a thread that only spins takes the
  // time the other one needs to finish its quantum), then sleeps. Most
  // waits between rounds are a few microseconds, within the spin: a yield
  // is a system call, and a thread in one sees the other done later (the
  // round's end by about 0.9 µs, timed round by round).
  static constexpr std::chrono::microseconds kSpin{20};
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // lets a sibling hardware thread run, and eases the exit from the loop
#endif
  }
  void await(const std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::microseconds(500);
    bool spinning = true;
    for (unsigned spins = 0; counter.load(std::memory_order_acquire) < n; ++spins) {
      if (spinning) {
        relax();
        if ((spins & 63) == 63) spinning = std::chrono::steady_clock::now() - start < kSpin;
        continue;
      }
      std::this_thread::yield();
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() > until) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return counter.load(std::memory_order_acquire) >= n; });
        return;
      }
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  // Jobs offered, taken (by either side) and done by the thread, counted
  // from 1: job n is taken when `taken` goes from n - 1 to n.
  std::atomic<std::uint64_t> posted{0}, taken{0}, done{0};
  std::function<void()> job;  // written before `posted` counts it, run by the side that took it
  std::thread thread;         // last: it starts once the rest is there
};

// One probe: its routine and its code hook on each core.
struct Board::ProbeRecord {
  std::uint32_t address = 0;
  Probe probe;
  std::array<engine::Core::HookId, kCoreCount> hooks{};
};

}  // namespace sim
