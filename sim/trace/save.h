// `monitor trace save NAME`: a trace's rows saved into the server's trace
// directory for a debugger, who names only a plain file there. Each save is
// written under a new temporary name and renamed into place (files.h), so a
// hard or symbolic link placed there is replaced, never written through.
// One save is at most max_save bytes and this server's saves still in the
// directory at most max_total together; past either the save is refused
// and nothing is left of it. The rows are copied and written on a thread
// of their own, so the server answers requests (and the cores run) while a
// big save is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "trace/trace.h"

namespace sim::trace {

inline constexpr std::uint64_t kMaxSaveBytes = 128ull << 20;
inline constexpr std::uint64_t kMaxSavedBytes = 512ull << 20;

class TraceSaves {
 public:
  explicit TraceSaves(std::string dir, std::uint64_t max_save = kMaxSaveBytes, std::uint64_t max_total = kMaxSavedBytes)
      : dir_(std::move(dir)), max_save_(max_save), max_total_(max_total) {}
  ~TraceSaves();  // a save in flight is given up, its file removed
  TraceSaves(const TraceSaves&) = delete;
  TraceSaves& operator=(const TraceSaves&) = delete;

  // What the person reads: the save's outcome if it is done within a short
  // wait, or that it goes on; or why it was refused.
  std::string save(const Trace& trace, const std::string& name);
  // The last save's outcome (or that it goes on), for `trace status`; empty
  // before the first.
  std::string status();
  // Until the save in flight is done (tests).
  void wait();

 private:
  struct Saved {
    std::uint64_t inode = 0;
    std::uint64_t bytes = 0;
  };
  // Bytes of this server's saves still in the directory, other than `name`.
  std::uint64_t saved_bytes(const std::string& except);

  std::string dir_;
  std::uint64_t max_save_, max_total_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;        // guarded by mutex_
  std::string outcome_;         // guarded by mutex_
  std::map<std::string, Saved> saved_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
};

}  // namespace sim::trace
