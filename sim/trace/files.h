// Files written whole or not at all. The bytes go to a new file beside the
// destination, created with O_CREAT|O_EXCL under a temporary name (so
// nothing already there is opened, truncated or followed), and that file
// is renamed over the destination once it is complete. Until then, and if
// anything fails, the destination is as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sim::trace {

class AtomicFile {
 public:
  // A new temporary file in the directory of `path`, ending in `suffix`
  // (a picture's ".png", so that the program that draws it knows the kind).
  static Result<AtomicFile> create(const std::string& path, const std::string& suffix = "");
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();  // not committed: the temporary file goes

  // Buffered; errors name the destination.
  Status write(std::string_view bytes);
  // Flushed and renamed over the destination.
  Status commit();
  // Given up: the temporary file goes, the destination stays as it was.
  void discard();

  const std::string& temporary() const { return temporary_; }
  std::uint64_t written() const { return written_; }

 private:
  AtomicFile(std::string path, std::string temporary, int fd) : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
  Status flush();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// Whether `path` may be replaced by a file we write: a regular file, or
// nothing yet. A FIFO, a device, a socket or a directory is refused by what
// it is, found without opening it, so nothing blocks. A symbolic link is
// followed to what it names: the link stays and its target is replaced.
// Gives the path to write (the link's target, or `path`).
Result<std::string> output_path(const std::string& path);

}  // namespace sim::trace
