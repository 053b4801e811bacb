#include "web/feed.h"

namespace sim::web {

void Feed::select(std::vector<trace::Variable> columns) {
  std::lock_guard<std::mutex> lock(mutex_);
  columns_ = std::move(columns);
  ++selection_;
}

std::pair<std::uint64_t, std::vector<trace::Variable>> Feed::selection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {selection_, columns_};
}

bool Feed::post(trace::Assignment write) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writes_.size() >= kMaxWrites) return false;
  writes_.push_back(std::move(write));
  return true;
}

std::vector<Row> Feed::rows_after(std::uint64_t seq, std::chrono::milliseconds wait, std::uint64_t* lost) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A reader takes rows in batches (a page wants a few messages a second,
  // not one a row): the wait ends early only when the server stops.
  changed_.wait_for(lock, wait, [&] { return closed_; });
  std::vector<Row> out;
  if (rows_.empty() || rows_.back().seq <= seq) return out;
  // Rows are in seq order: find the first after `seq` from the end, since
  // a reader that keeps up wants only the last few.
  std::size_t first = rows_.size();
  while (first > 0 && rows_[first - 1].seq > seq) --first;
  if (lost && rows_[first].seq > seq + 1 && seq != 0) *lost += rows_[first].seq - seq - 1;
  out.assign(rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.end());
  return out;
}

State Feed::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::uint64_t Feed::state_version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_version_;
}

void Feed::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Feed::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool Feed::take_selection(std::uint64_t known, std::vector<trace::Variable>* columns, std::uint64_t* selection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (selection_ == known) return false;
  *columns = columns_;
  *selection = selection_;
  return true;
}

std::vector<trace::Assignment> Feed::take_writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<trace::Assignment> out;
  out.swap(writes_);
  return out;
}

void Feed::push_row(Row row) {
  std::lock_guard<std::mutex> lock(mutex_);
  row.seq = next_seq_++;
  rows_.push_back(std::move(row));
  while (rows_.size() > keep_rows_) rows_.pop_front();
  // No wake-up: readers take rows in batches on their own clock, and a
  // wake-up a row would cost the run loop a context switch each.
}

void Feed::publish(State state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(state);
  ++state_version_;
}

}  // namespace sim::web
