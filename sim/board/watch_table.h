// The board's watched ranges: each insert and remove takes O(log n) however
// many a debugger sets, the order they were set in is kept (the first set
// that a watched access matches is the one reported), and the smallest range
// that holds them all is known at once, for the quick test before each
// access is looked at closely.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <tuple>

namespace sim {

template <class Kind>
class WatchTable {
 public:
  struct Watch {
    std::uint32_t address, length;
    Kind kind;
  };

  void add(const Watch& w) {
    auto at = order_.insert(order_.end(), w);
    index_.emplace(key(w), at);
    starts_.insert(w.address);
    ends_.insert(std::uint64_t{w.address} + w.length);
  }
  // False if there is no such watch.
  bool remove(const Watch& w) {
    auto it = index_.find(key(w));
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    starts_.erase(starts_.find(w.address));
    ends_.erase(ends_.find(std::uint64_t{w.address} + w.length));
    return true;
  }

  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  typename std::list<Watch>::const_iterator begin() const { return order_.begin(); }
  typename std::list<Watch>::const_iterator end() const { return order_.end(); }
  // The smallest range holding every watched one: [lo, hi), empty when none are.
  std::uint64_t lo() const { return starts_.empty() ? ~std::uint64_t{0} : *starts_.begin(); }
  std::uint64_t hi() const { return ends_.empty() ? 0 : *ends_.rbegin(); }

 private:
  static std::tuple<std::uint32_t, std::uint32_t, Kind> key(const Watch& w) { return {w.address, w.length, w.kind}; }

  std::list<Watch> order_;
  std::multimap<std::tuple<std::uint32_t, std::uint32_t, Kind>, typename std::list<Watch>::iterator> index_;
  std::multiset<std::uint64_t> starts_, ends_;
};

}  // namespace sim
