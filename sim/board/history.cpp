// Going back: the board's history of snapshots and run order, and the
// replay that returns to an earlier instruction count.
//
// Every slice of a core's running begins in begin_slice(), between blocks,
// where counts are exact and no access is half done: there the run order
// notes which core runs from which count, and every kHistoryInterval
// instructions a snapshot of the whole board is kept. Going back puts the
// latest snapshot before the point back and runs the recorded order
// forward, each stretch with an exact budget, so that the cores meet the
// same state at the same counts as the first time. A replay is not a run:
// probes, ticks and the RAM trace see nothing of it.
#include "board/history.h"
#include "board/watchpoints.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "board/board_internal.h"

namespace sim {

using namespace detail;

namespace detail {

namespace {

void put_varint(std::vector<std::uint8_t>& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Bytes alike between two that differ join the run when fewer than a
// run's header would take: a gap of one or two costs less copied.
constexpr std::size_t kJoin = 2;
// An image this small (a log entry: hundreds of them a snapshot) is
// looked at as one mask of its bytes that differ.
constexpr std::size_t kSmall = 64;

// The 8 bytes at `p` as a number, the first the lowest, on any host.
std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Bit k set where byte k of x is not zero.
unsigned nonzero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t high = (((x & kLow7) + kLow7) | x) & ~kLow7;  // each byte's top bit: not zero
  return static_cast<unsigned>(((high >> 7) * 0x0102040810204080ULL) >> 56);
}

std::optional<std::size_t> get_varint(const std::vector<std::uint8_t>& in, std::size_t& at) {
  std::size_t v = 0;
  for (unsigned shift = 0; shift < 8 * sizeof v; shift += 7) {
    if (at >= in.size()) return std::nullopt;
    const std::uint8_t b = in[at++];
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// The first byte from `at` on where the two differ (n where none does).
// Most of an image is alike: a block of 256 bytes at a time while it is.
std::size_t first_difference(const std::uint8_t* old, const std::uint8_t* now, std::size_t at, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  while (at + kBlock <= n && std::memcmp(&old[at], &now[at], kBlock) == 0) at += kBlock;
  // Then a word at a time: the first byte that differs in a word is where
  // its lowest bit that differs is.
  for (; at + 8 <= n; at += 8) {
    if (const std::uint64_t x = load_word(&old[at]) ^ load_word(&now[at])) {
      return at + static_cast<std::size_t>(__builtin_ctzll(x) / 8);
    }
  }
  while (at < n && old[at] == now[at]) ++at;
  return at;
}

// The runs of one piece (n bytes), after `alike` bytes alike carried from
// the pieces before: each run that differs is written to `out`, and copied
// to `update` (old's own bytes) where given. Gives the bytes alike at its end.
std::size_t delta_runs(const std::uint8_t* old, const std::uint8_t* now, std::size_t n, std::size_t alike,
                       std::vector<std::uint8_t>& out, std::uint8_t* update) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t from = first_difference(old, now, at, n);
    if (from == n) return alike + (n - at);
    std::size_t to = from + 1;
    for (std::size_t same = 0; to < n; ++to) {
      same = old[to] == now[to] ? same + 1 : 0;
      if (same > kJoin) {
        to -= same - 1;
        break;
      }
    }
    while (to > from && old[to - 1] == now[to - 1]) --to;
    put_varint(out, alike + (from - at));
    put_varint(out, to - from);
    out.insert(out.end(), now + from, now + to);
    if (update) std::memcpy(update + from, now + from, to - from);
    alike = 0;
    at = to;
  }
}

// The last run is one of the bytes alike at the end (none: the image
// ended on bytes that differ), or the only one.
void end_runs(std::vector<std::uint8_t>& out, std::size_t alike, bool wrote) {
  if (alike || !wrote) {
    put_varint(out, alike);
    put_varint(out, 0);
  }
}

// delta_runs' runs of a small image (n <= kSmall), found from the mask of
// its bytes that differ, written in a buffer and then at once.
void encode_small_delta(const std::uint8_t* old, const std::uint8_t* now, std::size_t n,
                        std::vector<std::uint8_t>& out) {
  std::uint64_t differ = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) differ |= std::uint64_t{nonzero_bytes(load_word(old + k) ^ load_word(now + k))} << k;
  for (; k < n; ++k) differ |= std::uint64_t{old[k] != now[k]} << k;
  // Bit k of `gaps`: bytes k to k + kJoin are alike (past the end counts as
  // alike), so no run goes on over byte k.
  const std::uint64_t alike = ~differ;
  std::uint64_t gaps = alike;
  for (unsigned j = 1; j <= kJoin; ++j) gaps &= alike >> j | ~(~std::uint64_t{0} >> j);
  // Each run: header, then its bytes; at most n / (kJoin + 1) + 1 of them,
  // their varints one byte each, and the last run of bytes alike.
  std::uint8_t buffer[kSmall + 2 * (kSmall / (kJoin + 1) + 2)];
  std::uint8_t* end = buffer;
  std::size_t written = 0;  // bytes before here are in a run or counted alike
  while (differ) {
    const unsigned first = static_cast<unsigned>(__builtin_ctzll(differ));
    const std::uint64_t beyond = gaps & (~std::uint64_t{0} << first);
    const unsigned stop = beyond ? static_cast<unsigned>(__builtin_ctzll(beyond)) : 64;
    const std::uint64_t in_run = stop == 64 ? differ : differ & ((std::uint64_t{1} << stop) - 1);
    const unsigned last = 63 - static_cast<unsigned>(__builtin_clzll(in_run));
    *end++ = static_cast<std::uint8_t>(first - written);
    *end++ = static_cast<std::uint8_t>(last + 1 - first);
    std::memcpy(end, now + first, last + 1 - first);
    end += last + 1 - first;
    written = last + 1;
    differ &= ~in_run;
  }
  if (written < n || end == buffer) {
    *end++ = static_cast<std::uint8_t>(n - written);
    *end++ = 0;
  }
  out.insert(out.end(), buffer, end);
}

}  // namespace

void encode_delta(const std::uint8_t* old, const std::uint8_t* now, std::size_t size,
                  std::vector<std::uint8_t>& out) {
  if (size <= kSmall) return encode_small_delta(old, now, size, out);
  const std::size_t before = out.size();
  const std::size_t alike = delta_runs(old, now, size, 0, out, nullptr);
  end_runs(out, alike, out.size() != before);
}

void DeltaWriter::add(std::uint8_t* old, const std::uint8_t* now, std::size_t size) {
  const std::size_t before = out_.size();
  alike_ = delta_runs(old, now, size, alike_, out_, old);
  wrote_ = wrote_ || out_.size() != before;
}

void DeltaWriter::finish() {
  end_runs(out_, alike_, wrote_);
  alike_ = 0;
  wrote_ = false;
}

std::optional<std::size_t> apply_delta(std::uint8_t* image, std::size_t size, const std::vector<std::uint8_t>& delta,
                                       std::size_t at) {
  std::size_t pos = 0;
  do {
    const std::optional<std::size_t> skip = get_varint(delta, at);
    if (!skip) return std::nullopt;
    const std::optional<std::size_t> length = get_varint(delta, at);
    if (!length || *skip > size - pos || *length > size - pos - *skip ||
        *length > delta.size() - at) {
      return std::nullopt;
    }
    pos += *skip;
    if (*length) std::memcpy(image + pos, delta.data() + at, *length);
    pos += *length;
    at += *length;
    if (*length == 0 && pos != size) return std::nullopt;  // only the last run is empty
  } while (pos < size);
  return at;
}

}  // namespace detail

namespace {

// The kept entries of a log, as a snapshot keeps them: from entry `from`
// on, each as the bytes that differ from the entry before.
template <typename Log>
void pack_entries(const Log& log, std::size_t from, std::vector<std::uint8_t>& out) {
  using T = std::decay_t<decltype(log[0])>;
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::array<std::uint8_t, sizeof(T)> kNone{};
  const std::uint8_t* before = kNone.data();
  for (std::size_t n = from; n < log.size(); ++n) {
    const auto* entry = reinterpret_cast<const std::uint8_t*>(&log[n]);
    encode_delta(before, entry, sizeof(T), out);
    before = entry;
  }
}

template <typename T>
bool unpack_entries(const SavedLog& saved, std::vector<T>& out) {
  std::array<std::uint8_t, sizeof(T)> entry{};
  std::size_t at = 0;
  for (std::size_t n = 0; n < saved.count; ++n) {
    const std::optional<std::size_t> end = apply_delta(entry.data(), entry.size(), saved.added, at);
    if (!end) return false;
    at = *end;
    T value;
    std::memcpy(&value, entry.data(), sizeof(T));
    out.push_back(value);
  }
  return true;
}

// A log at a snapshot: its count and the entries since `before`'s.
template <typename T>
SavedLog save_log(const BoundedLog<T>& log, const SavedLog* before, std::vector<std::uint8_t>& scratch) {
  SavedLog s;
  s.total = log.total();
  s.size = log.size();
  const std::uint64_t added = before && before->total <= s.total ? s.total - before->total : s.size;
  s.count = static_cast<std::size_t>(std::min<std::uint64_t>(added, s.size));
  // Packed where the last snapshot's were (grown once), then kept in a
  // vector of just their size.
  scratch.clear();
  pack_entries(log, s.size - s.count, scratch);
  s.added.assign(scratch.begin(), scratch.end());
  return s;
}

// Snapshot k's log: the entries added at k, at the snapshots before it,
// and those the oldest kept.
template <typename Checkpoints, typename T>
bool log_at(const Checkpoints& cps, std::size_t k, SavedLog SavedBoard::*which,
            const std::deque<T>& oldest, std::vector<T>& out) {
  const std::size_t need = (cps[k].state.*which).size;
  std::vector<std::vector<T>> parts;
  std::size_t have = 0;
  for (std::size_t j = k; j > 0 && have < need; --j) {
    std::vector<T> part;
    if (!unpack_entries(cps[j].state.*which, part)) return false;
    have += part.size();
    parts.push_back(std::move(part));
  }
  out.clear();
  if (have < need) {
    if (oldest.size() < need - have) return false;
    out.assign(oldest.end() - static_cast<std::ptrdiff_t>(need - have), oldest.end());
  }
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) out.insert(out.end(), part->begin(), part->end());
  out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(need));
  return true;
}

// The oldest snapshot's log, once the one before it has gone.
template <typename T>
bool advance_oldest(const SavedLog& next, std::deque<T>& oldest) {
  std::vector<T> added;
  if (!unpack_entries(next, added)) return false;
  oldest.insert(oldest.end(), added.begin(), added.end());
  while (oldest.size() > next.size) oldest.pop_front();
  return oldest.size() == next.size;
}

std::size_t totals_bytes(const LogTotals& t) { return t.per_key.size() * 48; }  // a map node each

std::size_t saved_bytes(const SavedBoard& b) {
  return sizeof(SavedBoard) + sizeof(std::uint64_t) + b.frame.capacity() + b.watchdog_log.added.capacity() +
         b.exception_log.added.capacity() + totals_bytes(b.watchdog_totals) + totals_bytes(b.exception_totals);
}

// A core's run state that a snapshot keeps beside its registers: saving
// copies it one way and putting back the other, from this one list, so that
// neither can miss a field the other has.
template <typename From, typename To>
void copy_run_state(const From& from, To& to) {
  to.icount = from.icount;
  to.entries = from.entries;
  to.entry_icount = from.entry_icount;
  to.stalled_entries = from.stalled_entries;
  to.last_vector = from.last_vector;
  to.started = from.started;
  to.irq = from.irq;
}

}  // namespace

struct Board::Replayed {
  std::vector<std::pair<HistoryPoint, StopReason>> stops;  // (segment, count), stop
  std::optional<StopReason> last;  // the stop the replay ended on, at its end
};

Status Board::History::image(std::size_t k, std::vector<std::uint8_t>& out) const {
  std::size_t j = k;
  while (j > 0 && !checkpoints[j].state.whole) --j;
  if (!checkpoints[j].state.whole) return Error{"history: no whole snapshot before snapshot " + std::to_string(k)};
  out = checkpoints[j].state.frame;
  for (++j; j <= k; ++j) {
    const std::vector<std::uint8_t>& delta = checkpoints[j].state.frame;
    const std::optional<std::size_t> end = apply_delta(out.data(), out.size(), delta);
    if (!end || *end != delta.size()) return Error{"history: snapshot " + std::to_string(j) + " does not fit the one before"};
  }
  return {};
}

Status Board::save_image(SavedBoard& b) {
  // The newest image is brought up to date in place: whole, written
  // straight into it; as a delta, each part compared where it is (the
  // RAM) or as its engine gives it (a core's state), and only what
  // differs copied.
  History& h = *history_;
  const HostBytes& ram = map_.region(RegionId::Ram).bytes;
  std::size_t size = ram.size();
  for (const auto& s : cores_) size += s->core->snapshot_bytes();
  if (h.last_image.size() != size) b.whole = true;
  h.last_image.resize(size);
  h.packing.clear();
  DeltaWriter delta(h.packing);
  std::size_t at = 0;
  for (int i = 0; i < kCoreCount; ++i) {
    const CoreState& s = *cores_[i];
    const std::size_t n = s.core->snapshot_bytes();
    std::uint8_t* into = h.last_image.data() + at;
    if (!b.whole) {
      h.context.resize(n);
      into = h.context.data();
    }
    if (Status saved = s.core->save_context(into, n); !saved) {
      return Error{"core " + std::to_string(i) + ": " + saved.error()};
    }
    if (!b.whole) delta.add(h.last_image.data() + at, into, n);
    at += n;
    copy_run_state(s, b.cores[i]);
  }
  if (b.whole) {
    std::copy(ram.begin(), ram.end(), h.last_image.begin() + static_cast<std::ptrdiff_t>(at));
    b.frame = h.last_image;
  } else {
    delta.add(h.last_image.data() + at, ram.data(), ram.size());
    delta.finish();
    b.frame.assign(h.packing.begin(), h.packing.end());
  }
  return {};
}

Status Board::restore_board(std::size_t k) {
  History& h = *history_;
  const SavedBoard& b = h.checkpoints[k].state;
  std::vector<std::uint8_t> image;
  if (Status s = h.image(k, image); !s) return s;
  std::vector<DeviceStore> stores;
  std::vector<ExceptionRecord> exceptions;
  if (!log_at(h.checkpoints, k, &SavedBoard::watchdog_log, h.oldest_stores, stores) ||
      !log_at(h.checkpoints, k, &SavedBoard::exception_log, h.oldest_exceptions, exceptions)) {
    return Error{"history: a log of snapshot " + std::to_string(k) + " is incomplete"};
  }
  std::size_t at = 0;
  for (int i = 0; i < kCoreCount; ++i) {
    CoreState& s = *cores_[i];
    const std::size_t n = s.core->snapshot_bytes();
    if (at + n > image.size()) return Error{"history: snapshot " + std::to_string(k) + " is short"};
    if (Status put = s.core->restore_context(image.data() + at, n); !put) {
      return Error{"core " + std::to_string(i) + ": " + put.error()};
    }
    at += n;
    copy_run_state(b.cores[i], s);
    s.blk_valid = false;
    s.held_at.reset();
    s.pending.reset();
    watch_->core(i).passed.reset();
    s.exits_dirty = true;
    if (ticks_[i].every) ticks_[i].next = (s.icount / ticks_[i].every + 1) * ticks_[i].every;
  }
  HostBytes& ram = map_.region(RegionId::Ram).bytes;  // the engines map this storage
  if (image.size() - at != ram.size()) return Error{"history: snapshot " + std::to_string(k) + " is short"};
  std::copy(image.begin() + static_cast<std::ptrdiff_t>(at), image.end(), ram.begin());
  // Code the cores translated from RAM may differ from the RAM put back.
  flush_code(kRamBase, kRamBase + kRamSize);
  watchdog_.put_back(stores, b.watchdog_log.total, b.watchdog_totals);
  exception_log_.put_back(exceptions, b.exception_log.total);
  exception_totals_ = b.exception_totals;
  sequence_ = b.sequence;
  next_turn_ = b.next_turn;
  return {};
}

void Board::take_snapshot() {
  History& h = *history_;
  History::Checkpoint cp;
  cp.segment = h.last_segment();
  SavedBoard& b = cp.state;
  const SavedBoard* before = h.checkpoints.empty() ? nullptr : &h.checkpoints.back().state;
  std::size_t deltas = 0;
  for (std::size_t k = h.checkpoints.size(); k > 0 && !h.checkpoints[k - 1].state.whole; --k) ++deltas;
  b.whole = !before || deltas + 1 >= History::kWholeEvery;
  Status saved = h.fail_next ? Status(Error{*h.fail_next}) : save_image(b);
  h.fail_next.reset();
  if (!saved) {
    // The newest image may be half brought up to date: all of it goes.
    stop_recording("a snapshot at instruction " + std::to_string(cores_[0]->icount) + " of core 0 failed: " +
                   saved.error());
    return;
  }
  b.watchdog_log = save_log(watchdog_.log(), before ? &before->watchdog_log : nullptr, h.packing);
  b.watchdog_totals = watchdog_.totals();
  b.exception_log = save_log(exception_log_, before ? &before->exception_log : nullptr, h.packing);
  b.exception_totals = exception_totals_;
  if (!before) {
    // The first snapshot's logs are the oldest's, kept whole.
    h.oldest_stores.assign(watchdog_.log().begin(), watchdog_.log().end());
    h.oldest_exceptions.assign(exception_log_.begin(), exception_log_.end());
    b.watchdog_log.count = b.exception_log.count = 0;
    std::vector<std::uint8_t>().swap(b.watchdog_log.added);
    std::vector<std::uint8_t>().swap(b.exception_log.added);
  }
  b.sequence = sequence_;
  b.next_turn = next_turn_;
  b.bytes = saved_bytes(b);
  h.bytes += b.bytes;
  h.checkpoints.push_back(std::move(cp));
  h.since_checkpoint = 0;
  // The oldest snapshots go, with the run order before the new oldest.
  while (h.total_bytes() > h.max_bytes && h.checkpoints.size() > 1) {
    if (Status dropped = drop_oldest(); !dropped) {
      stop_recording(dropped.error());
      return;
    }
  }
}

Status Board::drop_oldest() {
  History& h = *history_;
  History::Checkpoint& next = h.checkpoints[1];
  if (!next.state.whole) {
    std::vector<std::uint8_t> image;
    if (Status s = h.image(1, image); !s) return s;
    next.state.frame = std::move(image);
    next.state.whole = true;
  }
  if (!advance_oldest(next.state.watchdog_log, h.oldest_stores) ||
      !advance_oldest(next.state.exception_log, h.oldest_exceptions)) {
    return Error{"history: the logs of the oldest snapshots do not follow on"};
  }
  for (SavedLog* log : {&next.state.watchdog_log, &next.state.exception_log}) {
    log->count = 0;
    std::vector<std::uint8_t>().swap(log->added);
  }
  h.bytes -= h.checkpoints.front().state.bytes + next.state.bytes;
  next.state.bytes = saved_bytes(next.state);
  h.bytes += next.state.bytes;
  h.checkpoints.pop_front();
  const std::uint64_t keep = h.checkpoints.front().segment;
  while (h.first_segment < keep) {
    h.segments.pop_front();
    ++h.first_segment;
  }
  return {};
}

std::size_t Board::History::total_bytes() const {
  return bytes + segments.size() * sizeof(Stretch) + oldest_stores.size() * sizeof(DeviceStore) +
         oldest_exceptions.size() * sizeof(ExceptionRecord) + last_image.capacity() + context.capacity() +
         packing.capacity();
}

void Board::stop_recording(const std::string& why) {
  History& h = *history_;
  history_changed();
  h.failed = why;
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

void Board::fail_next_snapshot(std::string why) { history_->fail_next = std::move(why); }

HistoryInfo Board::history() const {
  const History& h = *history_;
  HistoryInfo info;
  info.on = h.on;
  info.snapshots = h.checkpoints.size();
  info.bytes = h.total_bytes();
  if (!h.checkpoints.empty()) {
    for (int i = 0; i < kCoreCount; ++i) info.from[i] = h.checkpoints.front().state.cores[i].icount;
  }
  info.segments = h.segments.size();
  info.interval = h.interval;
  info.max_bytes = h.max_bytes;
  info.failed = h.failed.value_or("");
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
  h.oldest_stores.clear();
  h.oldest_exceptions.clear();
  std::vector<std::uint8_t>().swap(h.last_image);
  std::vector<std::uint8_t>().swap(h.context);
  std::vector<std::uint8_t>().swap(h.packing);
  h.reached = {};
  h.search.reset();
  h.failed.reset();
}

bool Board::replaying() const { return history_->replaying; }

bool Board::repeating(int core) const {
  const History& h = *history_;
  return h.replaying || cores_[core]->icount < h.reached[core];
}

void Board::History::end_stretch(std::uint64_t end) {
  Stretch& last = segments.back();
  since_checkpoint += end - last.to;
  last.to = end;
  reached[last.core] = std::max(reached[last.core], end);
}

void Board::history_slice(int i) {
  History& h = *history_;
  if (!h.on || h.replaying || h.failed) return;
  const std::uint64_t now = cores_[i]->icount;
  if (!h.segments.empty()) h.end_stretch(cores_[h.segments.back().core]->icount);
  const bool due = h.checkpoints.empty() || h.since_checkpoint >= h.interval;
  if (h.segments.empty() || h.segments.back().core != i || due) h.segments.push_back({i, now, now});
  if (due) take_snapshot();
}

void Board::history_stopped() {
  History& h = *history_;
  if (!h.on || h.replaying || h.failed || h.segments.empty()) return;
  Stretch& last = h.segments.back();
  last.stopped_at = cores_[last.core]->icount;
  last.next_turn = next_turn_;
}

void Board::history_turn_after(int i, std::uint64_t from) {
  History& h = *history_;
  if (!h.on || h.replaying || h.failed || h.segments.empty()) return;
  h.end_stretch(cores_[h.segments.back().core]->icount);
  h.segments.push_back({i, from, from});
  h.end_stretch(cores_[i]->icount);
}

std::optional<HistoryPoint> Board::history_position(int core, std::uint64_t count) const {
  // A core that ran to `count` at the end of a stretch stays there while
  // the other core takes its turns, until its own next stretch: of those
  // moments, the last one the board stopped at (what the debugger saw
  // there), else the last one (so that a step back undoes only that core's
  // instruction). A count a stretch starts at is the moment it starts only
  // where no earlier stretch of that core ends there (the history's start).
  const History& h = *history_;
  std::optional<HistoryPoint> starting;
  std::optional<std::uint64_t> next;  // the core's stretch after the one looked at
  for (std::uint64_t n = h.segments.size(); n-- > 0;) {
    const Stretch& s = h.segments[n];
    if (s.core != core) continue;
    if (s.from < count && count <= s.to) {
      if (count < s.to || !next) return std::make_pair(h.first_segment + n, count);
      std::uint64_t moment = *next - 1;
      for (std::uint64_t m = moment + 1; m-- > n;) {
        if (h.segments[m].stopped_at == h.segments[m].to) {
          moment = m;
          break;
        }
      }
      return std::make_pair(h.first_segment + moment, h.segments[moment].to);
    }
    if (s.from == count) starting = std::make_pair(h.first_segment + n, count);
    next = n;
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
  if (Status put = restore_board(checkpoint); !put) return Error{"go back: " + put.error()};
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

Result<Board::Replayed> Board::replay_or_fail(std::size_t checkpoint, std::uint64_t segment, std::uint64_t count,
                                              bool collect) {
  Result<Replayed> r = replay(checkpoint, segment, count, collect);
  // The board is somewhere in the middle of the replay: what it holds is no
  // longer the history's present, so going back is refused from here.
  if (!r) stop_recording(r.error());
  return r;
}

Result<StopReason> Board::back_to(std::uint64_t segment, std::uint64_t count, std::optional<StopReason> stop) {
  History& h = *history_;
  Result<Replayed> r = replay_or_fail(h.checkpoint_before(segment), segment, count, false);
  if (!r) return Error{r.error()};
  // What came after is gone from the record: runs from here record it again.
  while (h.last_segment() > segment) h.segments.pop_back();
  h.segments.back().to = count;
  // Back at a stop, the next run starts with the core the run after that
  // stop started with, so that it repeats that run's rounds.
  if (h.segments.back().stopped_at == count) next_turn_ = h.segments.back().next_turn;
  while (!h.checkpoints.empty() && h.checkpoints.back().segment > segment) {
    h.bytes -= h.checkpoints.back().state.bytes;
    h.checkpoints.pop_back();
  }
  if (Status s = h.image(h.checkpoints.size() - 1, h.last_image); !s) {
    stop_recording(s.error());
    return Error{"go back: " + s.error()};
  }
  h.since_checkpoint = 0;
  // The RAM trace keeps what the cores did up to here.
  ram_trace_.erase(std::remove_if(ram_trace_.begin(), ram_trace_.end(),
                                  [this](const RamAccess& a) { return a.sequence > sequence_; }),
                   ram_trace_.end());
  const int core = h.segments.back().core;
  StopReason out = stop ? *stop : StopReason::at(StopKind::Step, core, cores_[core]->core->pc());
  if (!stop && r->last && r->last->kind == StopKind::Watchpoint) out = *r->last;
  // As after that stop the first time: the next run or step of the core
  // makes the watched access.
  if (out.kind == StopKind::Watchpoint) watch_->core(out.core).passed = std::make_pair(out.pc, cores_[out.core]->icount);
  hold(out);
  return out;
}

Status Board::may_go_back() const {
  const History& h = *history_;
  if (h.failed) {
    return Error{"go back: the history stopped recording (" + *h.failed +
                 "); a new one starts at the next reset, write or `monitor history on`"};
  }
  if (!h.on) return Error{"go back: the history is off (monitor history on)"};
  return {};
}

Result<StopReason> Board::go_back(int core, std::uint64_t count) {
  if (Status ok = check_core(core); !ok) return Error{ok.error()};
  if (Status ok = may_go_back(); !ok) return Error{ok.error()};
  History& h = *history_;
  h.search.reset();
  if (h.segments.empty()) return StopReason::at(StopKind::HistoryStart, core, cores_[core]->core->pc());
  history_slice(core);  // the last stretch's end, as it stands
  if (h.failed) return Error{may_go_back().error()};
  std::optional<HistoryPoint> at = history_position(core, count);
  if (!at) return back_to_start();
  Result<StopReason> r = back_to(at->first, at->second, std::nullopt);
  if (r && r->kind == StopKind::Step && r->core != core) {
    // The moment ends the other core's turn; the step is still this core's.
    cores_[r->core]->held_at.reset();
    const StopReason step = StopReason::at(StopKind::Step, core, cores_[core]->core->pc());
    hold(step);
    return step;
  }
  return r;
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

Result<std::optional<StopReason>> Board::begin_continue_back() {
  if (Status ok = may_go_back(); !ok) return Error{ok.error()};
  History& h = *history_;
  h.search.reset();
  if (h.segments.empty()) return std::optional(StopReason::at(StopKind::HistoryStart, 0, cores_[0]->core->pc()));
  history_slice(h.segments.back().core);
  if (h.failed) return Error{may_go_back().error()};
  const HistoryPoint now{h.last_segment(), h.segments.back().to};
  h.search = History::Search{now, now, h.checkpoints.size() - 1, false};
  return std::optional<StopReason>();
}

Result<std::optional<StopReason>> Board::continue_back_slice() {
  History& h = *history_;
  if (!h.search) return Error{"go back: no continue back under way"};
  History::Search& search = *h.search;
  // From the latest snapshot back to the oldest: the last stop before now
  // in the first stretch between snapshots that has one.
  const std::size_t k = search.next;
  Result<Replayed> r = replay_or_fail(k, search.end.first, search.end.second, true);
  if (!r) return Error{r.error()};
  std::optional<std::pair<HistoryPoint, StopReason>> best;
  for (const auto& found : r->stops) {
    if (found.first < search.end && found.first < search.now) best = found;
  }
  if (best) {
    h.search.reset();
    Result<StopReason> stop = back_to(best->first.first, best->first.second, best->second);
    if (!stop) return Error{stop.error()};
    return std::optional(*stop);
  }
  if (k == 0) {
    h.search.reset();
    Result<StopReason> start = back_to_start();
    if (!start) return Error{start.error()};
    return std::optional(*start);
  }
  const History::Checkpoint& cp = h.checkpoints[k];
  search.end = {cp.segment, h.segment(cp.segment).from};
  search.next = k - 1;
  search.searched = true;
  return std::optional<StopReason>();
}

Result<StopReason> Board::end_continue_back() {
  History& h = *history_;
  if (!h.search) return Error{"go back: no continue back under way"};
  const History::Search search = *h.search;
  h.search.reset();
  // Nothing replayed yet: the cores are where they were.
  if (!search.searched) {
    const int core = h.segments.back().core;
    return StopReason::at(StopKind::StopRequested, core, cores_[core]->core->pc());
  }
  // Otherwise at the snapshot the search has reached: no stop between it
  // and where the search began.
  Result<StopReason> r = back_to(search.end.first, search.end.second, std::nullopt);
  if (!r) return r;
  return StopReason::at(StopKind::StopRequested, r->core, r->pc);
}

Result<StopReason> Board::continue_back() {
  Result<std::optional<StopReason>> r = begin_continue_back();
  while (r && !*r) r = continue_back_slice();
  if (!r) return Error{r.error()};
  return **r;
}

}  // namespace sim
