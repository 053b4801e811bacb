// The memory map as the debugger and the loader see it, and loading an
// image into it. Where the regions are is the map's (memory_map.h).
#include "board/board_internal.h"

#include <algorithm>

namespace sim {

using namespace detail;

// ---------------------------------------------------------------- loading

Status Board::load(const std::string& path) {
  Result<ElfImage> parsed = read_elf_file(path);
  if (!parsed) return Error{parsed.error()};
  ElfImage image = std::move(parsed).value();
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const Segment& s = image.segments[i];
    if (!map_.loadable(s.paddr, s.bytes.size())) {
      return Error{path + ": segment " + std::to_string(i) + " loads " + hex(s.bytes.size()) +
                   " bytes at " + hex(s.paddr) + ", outside the board's memory (" + map_.describe() + ")"};
    }
    if (!map_.loadable(s.vaddr, s.memsz)) {
      return Error{path + ": segment " + std::to_string(i) + " runs at " + hex(s.vaddr) + " with " +
                   hex(s.memsz) + " bytes, outside the board's memory (" + map_.describe() + ")"};
    }
  }
  for (const Segment& s : image.segments) {
    if (s.bytes.empty()) continue;
    std::copy(s.bytes.begin(), s.bytes.end(), host_pointer(s.paddr, s.bytes.size()));
    flush_code(s.paddr, s.paddr + static_cast<std::uint32_t>(s.bytes.size()));
  }
  if (Status failed = engine_failure("load " + path); !failed) return failed;
  image_ = std::move(image);
  history_changed();
  return {};
}


// ---------------------------------------------------------------- memory

std::uint8_t* Board::host_pointer(std::uint32_t address, std::size_t length) {
  return map_.host(address, length);
}

const std::uint8_t* Board::host_pointer(std::uint32_t address, std::size_t length) const {
  return map_.host(address, length);
}

void Board::flush_code(std::uint32_t begin, std::uint32_t end) {
  for (auto& sizes : block_sizes_) {
    if (sizes) sizes->clear();
  }
  for (auto& sp : cores_) {
    if (sp && sp->core) sp->core->drop_cache(begin, end);
  }
}

Result<std::vector<std::uint8_t>> Board::read_memory(std::uint32_t address, std::size_t length) const {
  return map_.read(address, length);
}

Status Board::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  if (Status s = map_.write(address, bytes); !s) return s;
  history_changed();
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  flush_code(address, static_cast<std::uint32_t>(end > 0xFFFFFFFFull ? 0xFFFFFFFFull : end));
  return engine_failure("write at " + hex(address));
}

Result<std::uint32_t> Board::read_u32(std::uint32_t address) const {
  auto r = read_memory(address, 4);
  if (!r) return Error{r.error()};
  return load_le32(r->data());
}
Result<std::uint16_t> Board::read_u16(std::uint32_t address) const {
  auto r = read_memory(address, 2);
  if (!r) return Error{r.error()};
  return load_le16(r->data());
}
Result<std::uint8_t> Board::read_u8(std::uint32_t address) const {
  auto r = read_memory(address, 1);
  if (!r) return Error{r.error()};
  return (*r)[0];
}
Status Board::write_u32(std::uint32_t address, std::uint32_t v) {
  std::vector<std::uint8_t> bytes(4);
  store_le32(bytes.data(), v);
  return write_memory(address, bytes);
}
Status Board::write_u16(std::uint32_t address, std::uint16_t v) {
  return write_memory(address, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

}  // namespace sim
