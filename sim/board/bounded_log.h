// A log that keeps the last `capacity` entries and counts all of them, so
// that a board left running for hours holds a few hundred KiB of log, not
// gigabytes. Entries read oldest first, as a vector's would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace sim {

template <typename T>
class BoundedLog {
 public:
  explicit BoundedLog(std::size_t capacity = 4096) : capacity_(capacity ? capacity : 1) {}

  void set_capacity(std::size_t capacity) {
    capacity_ = capacity ? capacity : 1;
    clear();
  }
  std::size_t capacity() const { return capacity_; }

  void push_back(const T& entry) {
    ++total_;
    if (ring_.size() < capacity_) {
      ring_.push_back(entry);
      return;
    }
    ring_[first_] = entry;
    first_ = (first_ + 1) % capacity_;
  }
  // Entries gone and their memory given back.
  void clear() {
    std::vector<T>().swap(ring_);
    first_ = 0;
    total_ = 0;
  }

  // The log as it was: `entries` the last kept (oldest first, at most
  // capacity()) of `total` pushed.
  void put_back(std::vector<T> entries, std::uint64_t total) {
    ring_ = std::move(entries);
    first_ = 0;
    total_ = total;
  }

  std::size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  // Entries ever pushed since the last clear, kept or not.
  std::uint64_t total() const { return total_; }
  std::uint64_t dropped() const { return total_ - ring_.size(); }
  const T& operator[](std::size_t n) const { return ring_[(first_ + n) % ring_.size()]; }
  const T& back() const { return (*this)[size() - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator(const BoundedLog* log, std::size_t n) : log_(log), n_(n) {}
    reference operator*() const { return (*log_)[n_]; }
    pointer operator->() const { return &(*log_)[n_]; }
    const_iterator& operator++() {
      ++n_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++n_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return n_ == o.n_; }
    bool operator!=(const const_iterator& o) const { return n_ != o.n_; }

   private:
    const BoundedLog* log_;
    std::size_t n_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The kept entries as a vector, oldest first.
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

 private:
  std::size_t capacity_;
  std::vector<T> ring_;
  std::size_t first_ = 0;  // the oldest entry once the ring is full
  std::uint64_t total_ = 0;
};

}  // namespace sim
