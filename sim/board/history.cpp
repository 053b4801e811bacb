// Going back: the board's history of snapshots and run order, and the
// replay that returns to an earlier instruction count.
//
// Every slice of a core's running begins in begin_slice(), between blocks,
// where counts are exact and no access is half done: there the run order
// notes which core runs from which count, and every kHistoryInterval
// instructions a snapshot of the whole board is kept. Going back puts the
// latest snapshot before the point back and runs the recorded order
// forward, each stretch with an exact budget, so that the cores meet the
// same state at the same counts as the first time.
#include "board/history.h"
#include "board/watchpoints.h"

#include <algorithm>

#include "board/board_internal.h"

namespace sim {

using namespace detail;

struct Board::Replayed {
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, StopReason>> stops;  // (segment, count), stop
  std::optional<StopReason> last;  // the stop the replay ended on, at its end
};

SavedBoard Board::save_board() const {
  SavedBoard b;
  b.bytes = sizeof b;
  for (int i = 0; i < kCoreCount; ++i) {
    const CoreState& s = *cores_[i];
    SavedCore& c = b.cores[i];
    Result<std::shared_ptr<engine::Core::Snapshot>> cpu = s.core->save();
    if (cpu) c.cpu = *cpu;
    c.icount = s.icount;
    c.entries = s.entries;
    c.entry_icount = s.entry_icount;
    c.stalled_entries = s.stalled_entries;
    c.last_vector = s.last_vector;
    c.started = s.started;
    c.irq = s.irq;
    b.bytes += s.core->snapshot_bytes();
  }
  const HostBytes& ram = map_.region(RegionId::Ram).bytes;
  b.ram.assign(ram.begin(), ram.end());
  b.watchdog = watchdog_;
  b.exception_log = exception_log_;
  b.exception_totals = exception_totals_;
  b.sequence = sequence_;
  b.next_turn = next_turn_;
  b.bytes += b.ram.size() + watchdog_.log().size() * sizeof(DeviceStore) +
             exception_log_.size() * sizeof(ExceptionRecord);
  return b;
}

void Board::restore_board(const SavedBoard& b) {
  for (int i = 0; i < kCoreCount; ++i) {
    CoreState& s = *cores_[i];
    const SavedCore& c = b.cores[i];
    if (c.cpu) s.core->restore(*c.cpu);
    s.icount = c.icount;
    s.entries = c.entries;
    s.entry_icount = c.entry_icount;
    s.stalled_entries = c.stalled_entries;
    s.last_vector = c.last_vector;
    s.started = c.started;
    s.irq = c.irq;
    s.blk_valid = false;
    s.held_at.reset();
    s.pending.reset();
    watch_->core(i).passed.reset();
    s.exits_dirty = true;
    if (ticks_[i].every) ticks_[i].next = (s.icount / ticks_[i].every + 1) * ticks_[i].every;
  }
  HostBytes& ram = map_.region(RegionId::Ram).bytes;  // the engines map this storage
  std::copy(b.ram.begin(), b.ram.end(), ram.begin());
  // Code the cores translated from RAM may differ from the RAM put back.
  flush_code(kRamBase, kRamBase + kRamSize);
  watchdog_ = b.watchdog;
  exception_log_ = b.exception_log;
  exception_totals_ = b.exception_totals;
  sequence_ = b.sequence;
  next_turn_ = b.next_turn;
}

std::uint64_t Board::history_budget() const {
  // A lone core comes back between snapshots, so that the next is taken.
  return history_->on ? history_->interval : kUnlimited;
}

Status Board::set_history(bool on, std::uint64_t interval, std::size_t max_bytes) {
  if (interval == 0) return Error{"history: the interval between snapshots must be at least one instruction"};
  history_changed();
  history_->on = on;
  history_->interval = interval;
  history_->max_bytes = max_bytes;
  return {};
}

HistoryInfo Board::history() const {
  const History& h = *history_;
  HistoryInfo info;
  info.on = h.on;
  info.snapshots = h.checkpoints.size();
  info.bytes = h.bytes + h.segments.size() * sizeof(Stretch);
  if (!h.checkpoints.empty()) {
    for (int i = 0; i < kCoreCount; ++i) info.from[i] = h.checkpoints.front().state.cores[i].icount;
  }
  info.segments = h.segments.size();
  info.interval = h.interval;
  info.max_bytes = h.max_bytes;
  return info;
}

void Board::history_changed() {
  History& h = *history_;
  if (h.replaying) return;
  h.checkpoints.clear();
  h.segments.clear();
  h.bytes = 0;
  h.first_segment = 0;
  h.since_checkpoint = 0;
}

void Board::history_slice(int i) {
  History& h = *history_;
  if (!h.on || h.replaying) return;
  const std::uint64_t now = cores_[i]->icount;
  if (!h.segments.empty()) {
    Stretch& last = h.segments.back();
    const std::uint64_t end = cores_[last.core]->icount;
    h.since_checkpoint += end - last.to;
    last.to = end;
  }
  const bool due = h.checkpoints.empty() || h.since_checkpoint >= h.interval;
  if (h.segments.empty() || h.segments.back().core != i || due) h.segments.push_back({i, now, now});
  if (!due) return;
  History::Checkpoint cp{save_board(), h.last_segment()};
  h.bytes += cp.state.bytes;
  h.checkpoints.push_back(std::move(cp));
  h.since_checkpoint = 0;
  // The oldest snapshots go, with the run order before the new oldest.
  while (h.bytes > h.max_bytes && h.checkpoints.size() > 1) {
    h.bytes -= h.checkpoints.front().state.bytes;
    h.checkpoints.pop_front();
    const std::uint64_t keep = h.checkpoints.front().segment;
    while (h.first_segment < keep) {
      h.segments.pop_front();
      ++h.first_segment;
    }
  }
}

void Board::history_turn_after(int i, std::uint64_t from) {
  History& h = *history_;
  if (!h.on || h.replaying || h.segments.empty()) return;
  Stretch& last = h.segments.back();
  const std::uint64_t end = cores_[last.core]->icount;
  h.since_checkpoint += end - last.to;
  last.to = end;
  const std::uint64_t to = cores_[i]->icount;
  h.since_checkpoint += to - from;
  h.segments.push_back({i, from, to});
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Board::history_position(int core, std::uint64_t count) const {
  // The moment the core had just run to `count`, before another core
  // took its turn; a count a stretch starts at is the moment it starts only
  // where no earlier stretch of that core ends there (the history's start).
  const History& h = *history_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> starting;
  for (std::uint64_t n = h.segments.size(); n-- > 0;) {
    const Stretch& s = h.segments[n];
    if (s.core != core) continue;
    if (s.from < count && count <= s.to) return std::make_pair(h.first_segment + n, count);
    if (s.from == count) starting = std::make_pair(h.first_segment + n, count);
  }
  return starting;
}

std::size_t Board::History::checkpoint_before(std::uint64_t segment) const {
  std::size_t k = checkpoints.size();
  while (k > 1 && checkpoints[k - 1].segment > segment) --k;
  return k - 1;
}

Result<Board::Replayed> Board::replay(std::size_t checkpoint, std::uint64_t segment, std::uint64_t count,
                                      bool collect) {
  History& h = *history_;
  const History::Checkpoint* cp = &h.checkpoints[checkpoint];
  if (cp->segment > segment) return Error{"go back: before the recorded history"};
  restore_board(cp->state);
  h.replaying = true;
  struct Done {
    History& h;
    ~Done() { h.replaying = false; }
  } done{h};
  Replayed out;
  for (std::uint64_t n = cp->segment; n <= segment; ++n) {
    const Stretch seg = h.segment(n);
    const std::uint64_t to = n == segment ? count : seg.to;
    CoreState& s = *cores_[seg.core];
    out.last.reset();
    // A stretch runs to its end exactly; the breakpoints and watchpoints on
    // the way stop it as they stopped the first run, and are passed by a step.
    bool first = true;
    while (s.icount < to || first) {
      first = false;
      const std::uint64_t before = s.progress();
      Result<std::optional<StopReason>> r = s.icount < to ? run_slice(seg.core, to - s.icount, true)
                                                          : std::optional<StopReason>();
      if (!r) return Error{"go back: " + r.error()};
      if (s.icount == to && !*r) {
        // At the end: a breakpoint or watchpoint here would stop the core
        // before its instruction, as a run from here does.
        if (const std::optional<StopKind> kind = stop_at(seg.core, s.core->pc())) {
          r = std::optional<StopReason>(StopReason::at(*kind, seg.core, s.core->pc()));
        }
      }
      if (!*r) continue;
      const StopReason stop = **r;
      if (stop.kind == StopKind::StopRequested) continue;
      if (collect && (stop.kind == StopKind::Breakpoint || stop.kind == StopKind::Watchpoint)) {
        out.stops.push_back({{n, s.icount}, stop});
      }
      if (s.icount >= to) {
        out.last = stop;
        break;
      }
      Result<std::optional<StopReason>> passed = step_one(seg.core);
      if (!passed) return Error{"go back: " + passed.error()};
      if (s.progress() == before) return Error{"go back: core " + std::to_string(seg.core) + " makes no progress at " + hex(s.core->pc())};
    }
  }
  for (auto& sp : cores_) sp->held_at.reset();
  return out;
}

Result<StopReason> Board::back_to(std::uint64_t segment, std::uint64_t count, std::optional<StopReason> stop) {
  History& h = *history_;
  Result<Replayed> r = replay(h.checkpoint_before(segment), segment, count, false);
  if (!r) {
    history_changed();
    return Error{r.error()};
  }
  // What came after is gone from the record: runs from here record it again.
  while (h.last_segment() > segment) h.segments.pop_back();
  h.segments.back().to = count;
  while (!h.checkpoints.empty() && h.checkpoints.back().segment > segment) {
    h.bytes -= h.checkpoints.back().state.bytes;
    h.checkpoints.pop_back();
  }
  h.since_checkpoint = 0;
  const int core = h.segments.back().core;
  StopReason out = stop ? *stop : StopReason::at(StopKind::Step, core, cores_[core]->core->pc());
  if (!stop && r->last && r->last->kind == StopKind::Watchpoint) out = *r->last;
  // As after that stop the first time: the next run or step of the core
  // makes the watched access.
  if (out.kind == StopKind::Watchpoint) watch_->core(out.core).passed = std::make_pair(out.pc, cores_[out.core]->icount);
  hold(out);
  return out;
}

namespace {

bool earlier(std::pair<std::uint64_t, std::uint64_t> a, std::pair<std::uint64_t, std::uint64_t> b) { return a < b; }

}  // namespace

Result<StopReason> Board::go_back(int core, std::uint64_t count) {
  if (Status ok = check_core(core); !ok) return Error{ok.error()};
  History& h = *history_;
  if (!h.on) return Error{"go back: the history is off (monitor history on)"};
  if (h.segments.empty()) return StopReason::at(StopKind::HistoryStart, core, cores_[core]->core->pc());
  history_slice(core);  // the last stretch's end, as it stands
  std::optional<std::pair<std::uint64_t, std::uint64_t>> at = history_position(core, count);
  if (!at) return back_to_start();
  return back_to(at->first, at->second, std::nullopt);
}

Result<StopReason> Board::back_to_start() {
  History& h = *history_;
  const std::uint64_t oldest = h.checkpoints.front().segment;
  const Stretch first = h.segment(oldest);
  Result<StopReason> r = back_to(oldest, first.from, std::nullopt);
  if (!r) return r;
  return StopReason::at(StopKind::HistoryStart, first.core, cores_[first.core]->core->pc());
}

Result<StopReason> Board::step_back(int core) {
  if (Status ok = check_core(core); !ok) return Error{ok.error()};
  const std::uint64_t now = cores_[core]->icount;
  if (now == 0) return StopReason::at(StopKind::HistoryStart, core, cores_[core]->core->pc());
  Result<StopReason> r = go_back(core, now - 1);
  return r;
}

Result<StopReason> Board::continue_back() {
  History& h = *history_;
  if (!h.on) return Error{"go back: the history is off (monitor history on)"};
  if (h.segments.empty()) return StopReason::at(StopKind::HistoryStart, 0, cores_[0]->core->pc());
  history_slice(h.segments.back().core);
  const std::pair<std::uint64_t, std::uint64_t> now{h.last_segment(), h.segments.back().to};
  // From the latest snapshot back to the oldest: the last stop before now
  // in the first stretch between snapshots that has one.
  std::pair<std::uint64_t, std::uint64_t> end = now;
  for (std::size_t k = h.checkpoints.size(); k-- > 0;) {
    Result<Replayed> r = replay(k, end.first, end.second, true);
    if (!r) {
      history_changed();
      return Error{r.error()};
    }
    std::optional<std::pair<std::pair<std::uint64_t, std::uint64_t>, StopReason>> best;
    for (const auto& found : r->stops) {
      if (earlier(found.first, end) && earlier(found.first, now)) best = found;
    }
    if (best) return back_to(best->first.first, best->first.second, best->second);
    const History::Checkpoint& cp = h.checkpoints[k];
    end = {cp.segment, h.segment(cp.segment).from};
  }
  return back_to_start();
}

}  // namespace sim
