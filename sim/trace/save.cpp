#include "trace/save.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <vector>

#include "trace/files.h"

namespace sim::trace {

namespace {

// A save that takes longer than this is answered as going on. A small one
// (a few MB at most) is waited for longer, so that its reply is its outcome
// even on a loaded machine; a big one leaves the server at once.
constexpr auto kAnswerWait = std::chrono::milliseconds(100);
constexpr auto kSmallSaveWait = std::chrono::seconds(2);
constexpr std::size_t kSmallSaveValues = 200'000;

std::string amount(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The rows as they were when the save was asked for.
struct Snapshot {
  std::vector<Variable> columns;
  std::optional<Variable> pass;
  Ring rows;
};

// The name comes from whoever is connected: only a plain file in the trace
// directory, never a path elsewhere or a hidden file.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name.size() <= 128 && name[0] != '.' &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789._-") == std::string::npos;
}

struct Written {
  Status status;
  std::uint64_t bytes = 0;
  bool too_big = false;  // what failed was the room
};

// The rows into `file`, at most `room` bytes, then the file put in place
// (or removed, on a failure).
Written write_snapshot(const Snapshot& snapshot, AtomicFile& file, const std::string& path, std::uint64_t room,
                       const std::atomic<bool>& stopping) {
  Written w;
  w.status = write_csv(snapshot.columns, snapshot.pass, snapshot.rows, [&](std::string_view text) -> Status {
    if (stopping) return Error{path + ": not written, the server is stopping"};
    if (file.written() + text.size() > room) {
      w.too_big = true;
      return Error{path + ": more than " + std::to_string(room) + " bytes"};
    }
    return file.write(text);
  });
  w.bytes = file.written();
  if (w.status) {
    w.status = file.commit();
  } else {
    file.discard();
  }
  return w;
}

}  // namespace

TraceSaves::~TraceSaves() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
}

void TraceSaves::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return !running_; });
}

std::string TraceSaves::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

std::uint64_t TraceSaves::saved_bytes(const std::string& except) {
  std::uint64_t total = 0;
  for (auto it = saved_.begin(); it != saved_.end();) {
    struct stat st {};
    const std::string path = dir_ + "/" + it->first;
    // Removed or replaced since by someone else: no longer ours to count.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != it->second.inode) {
      it = saved_.erase(it);
      continue;
    }
    it->second.bytes = static_cast<std::uint64_t>(st.st_size);
    if (it->first != except) total += it->second.bytes;
    ++it;
  }
  return total;
}

std::string TraceSaves::save(const Trace& trace, const std::string& name) {
  if (!plain_file_name(name)) {
    return "trace save: '" + name + "' is not a plain file name (letters, digits, '.', '_', '-'; "
           "no path): the server writes only into its trace directory " + dir_ + "\n";
  }
  const std::string path = dir_ + "/" + name;
  std::uint64_t room = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return "trace save: the last save is still being written (" + outcome_ + "); try again once it is done\n";
    const std::uint64_t total = saved_bytes(name);
    if (total >= max_total_) {
      return "trace save: this server's saves in " + dir_ + " take " + std::to_string(total) +
             " bytes, the most it writes there (" + amount(max_total_) + "); remove some first\n";
    }
    room = std::min(max_save_, max_total_ - total);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "trace save: " + path + ": a directory\n";
  Result<AtomicFile> created = AtomicFile::create(path);
  if (!created) return "trace save: " + created.error() + "\n";
  auto file = std::make_shared<AtomicFile>(std::move(created).value());
  auto snapshot = std::make_shared<Snapshot>(Snapshot{trace.variables(), trace.pass_counter(), trace.rows()});
  const std::string what = std::to_string(snapshot->rows.size()) + " rows";
  const std::string written = "trace: " + what + " written to " + path + " (" + std::to_string(snapshot->rows.dropped()) +
                              " oldest dropped)";
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    outcome_ = "writing " + what + " to " + path;
  }
  worker_ = std::thread([this, file, snapshot, path, name, room, written] {
    const Written w = write_snapshot(*snapshot, *file, path, room, stopping_);
    struct stat st {};
    const bool placed = w.status && ::lstat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (placed) saved_[name] = {static_cast<std::uint64_t>(st.st_ino), w.bytes};
    if (w.status) {
      outcome_ = written;
    } else if (w.too_big && room == max_save_) {
      outcome_ = "trace save: " + path + ": not saved, it would be more than " + amount(room) +
                 ", the most one save writes";
    } else if (w.too_big) {
      outcome_ = "trace save: " + path + ": not saved, it would be more than the " + amount(room) + " left of the " +
                 amount(max_total_) + " this server writes into " + dir_ + "; remove some saves first";
    } else {
      outcome_ = "trace save: " + w.status.error();
    }
    running_ = false;
    done_.notify_all();
  });
  const bool small = snapshot->rows.size() * snapshot->rows.width() <= kSmallSaveValues;
  std::unique_lock<std::mutex> lock(mutex_);
  if (done_.wait_for(lock, small ? std::chrono::milliseconds(kSmallSaveWait) : kAnswerWait,
                     [this] { return !running_; })) {
    return outcome_ + "\n";
  }
  return "trace save: " + outcome_ + " in the background; `monitor trace status` tells when it is done\n";
}

}  // namespace sim::trace
