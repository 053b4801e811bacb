// A bounded ring of sample rows: a fixed number of rows, each a header and
// the same number of 64-bit values. When it is full the oldest row goes and
// is counted as dropped; memory never grows past the capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::trace {

struct RowHead {
  int core = 0;
  std::uint64_t instructions = 0;
  std::int64_t pass = -1;  // mcount at the sample; -1 when the image has none
};

class Ring {
 public:
  // capacity: rows kept (at least 1); width: values per row.
  Ring(std::size_t capacity, std::size_t width)
      : capacity_(capacity ? capacity : 1), width_(width) {}

  // Room for the next row's values; the row counts once it is written.
  std::uint64_t* push(const RowHead& head) {
    if (heads_.size() < capacity_) {
      heads_.push_back(head);
      values_.resize(heads_.size() * width_);
      return values_.data() + (heads_.size() - 1) * width_;
    }
    const std::size_t slot = first_;
    first_ = (first_ + 1) % capacity_;
    ++dropped_;
    heads_[slot] = head;
    return values_.data() + slot * width_;
  }

  std::size_t size() const { return heads_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t width() const { return width_; }
  std::uint64_t dropped() const { return dropped_; }
  // Rows oldest first: i from 0 to size() - 1.
  const RowHead& head(std::size_t i) const { return heads_[(first_ + i) % heads_.size()]; }
  const std::uint64_t* values(std::size_t i) const { return values_.data() + ((first_ + i) % heads_.size()) * width_; }
  void clear() {
    heads_.clear();
    values_.clear();
    first_ = 0;
    dropped_ = 0;
  }

 private:
  std::size_t capacity_;
  std::size_t width_;
  std::vector<RowHead> heads_;
  std::vector<std::uint64_t> values_;
  std::size_t first_ = 0;  // oldest row, once the ring is full
  std::uint64_t dropped_ = 0;
};

}  // namespace sim::trace
