// The board image with some of its sections' bytes swapped for others, as
// the debug-information and symbol fuzz targets build their inputs: the new
// bytes go at the end of the file and the section headers point at them.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The image's section headers by name: the offset of each header.
inline std::map<std::string, std::size_t> section_headers(const std::vector<std::uint8_t>& elf) {
  const std::uint32_t shoff = u32(elf, 32);
  const std::uint16_t shentsize = static_cast<std::uint16_t>(elf[46] | (elf[47] << 8));
  const std::uint16_t shnum = static_cast<std::uint16_t>(elf[48] | (elf[49] << 8));
  const std::uint16_t shstrndx = static_cast<std::uint16_t>(elf[50] | (elf[51] << 8));
  const std::uint32_t names = u32(elf, shoff + std::size_t{shstrndx} * shentsize + 16);
  std::map<std::string, std::size_t> out;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    const std::size_t h = shoff + std::size_t{i} * shentsize;
    out[reinterpret_cast<const char*>(elf.data()) + names + u32(elf, h)] = h;
  }
  return out;
}

inline std::vector<std::uint8_t> section(const std::vector<std::uint8_t>& elf, const std::string& name) {
  const std::size_t h = section_headers(elf).at(name);
  const std::uint32_t off = u32(elf, h + 16), size = u32(elf, h + 20);
  return std::vector<std::uint8_t>(elf.begin() + off, elf.begin() + off + size);
}

inline std::vector<std::uint8_t> with_sections(std::vector<std::uint8_t> elf,
                                               const std::map<std::string, std::vector<std::uint8_t>>& contents) {
  const auto headers = section_headers(elf);
  for (const auto& [name, bytes] : contents) {
    const std::size_t h = headers.at(name);
    while (elf.size() % 4) elf.push_back(0);
    put32(elf, h + 16, static_cast<std::uint32_t>(elf.size()));
    put32(elf, h + 20, static_cast<std::uint32_t>(bytes.size()));
    elf.insert(elf.end(), bytes.begin(), bytes.end());
  }
  return elf;
}

// An input cut into `n` parts by a header of n little-endian 32-bit
// lengths (each taken modulo what is left), the last part the rest.
inline std::vector<std::vector<std::uint8_t>> parts(const std::uint8_t* data, std::size_t size, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t header = 4 * (n - 1);
  std::size_t at = header < size ? header : size;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::uint32_t len = 0;
    if (4 * i + 4 <= size) std::memcpy(&len, data + 4 * i, 4);
    const std::size_t left = size - at;
    const std::size_t take = left ? len % (left + 1) : 0;
    out.emplace_back(data + at, data + at + take);
    at += take;
  }
  out.emplace_back(data + at, data + size);
  return out;
}

// A file in memory for the readers that take a path.
struct MemoryFile {
  int fd = -1;
  std::string path;
  explicit MemoryFile(const std::vector<std::uint8_t>& bytes) {
    fd = ::memfd_create("fuzz-image", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create");
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail("write to the memory file");
      done += static_cast<std::size_t>(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() { ::close(fd); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

}  // namespace fuzz
