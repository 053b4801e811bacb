#include "trace/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim::trace {

namespace {

constexpr std::size_t kBuffer = 1 << 16;

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kind_of(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "not a regular file";
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& path, const std::string& suffix) {
  const std::string dir = directory_of(path);
  // Hidden, so that a listing of the directory does not show it as a result.
  std::string name = dir + "/." + base_of(path) + ".XXXXXX" + suffix;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps opens with O_CREAT|O_EXCL and tries other names while one is taken.
  const int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Error{path + ": cannot create a file in " + dir + " (" + std::strerror(errno) + ")"};
  // As a file created the ordinary way would be.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  return AtomicFile(path, std::string(buf.data()), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      buffer_(std::move(other.buffer_)),
      written_(other.written_) {
  other.fd_ = -1;
  other.temporary_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

Status AtomicFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{path_ + ": " + std::strerror(errno)};
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error{path_ + ": the file was closed"};
  buffer_.append(bytes);
  written_ += bytes.size();
  if (buffer_.size() >= kBuffer) return flush();
  return {};
}

Status AtomicFile::commit() {
  if (fd_ < 0) return Error{path_ + ": the file was closed"};
  if (Status s = flush(); !s) {
    discard();
    return s;
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    const std::string why = std::strerror(errno);
    discard();
    return Error{path_ + ": " + why};
  }
  fd_ = -1;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    discard();
    return Error{path_ + ": " + why};
  }
  temporary_.clear();
  return {};
}

Result<std::string> output_path(const std::string& path) {
  if (path.empty()) return Error{"no file named"};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return Error{path + ": " + std::strerror(errno)};
  }
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
      if (errno == ENOENT) return path;  // a link to nothing: replaced by the file
      return Error{path + ": " + std::strerror(errno)};
    }
    target = resolved;
    if (::stat(target.c_str(), &st) != 0) return Error{path + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Error{path + ": " + kind_of(st.st_mode) + ", not a regular file"};
  return target;
}

}  // namespace sim::trace
