// The memory map as the debugger and the loader see it: RAM, the code
// region, the device page; loading an image into it.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

// ---------------------------------------------------------------- loading

Status Board::load(const std::string& path) {
  Result<ElfImage> parsed = read_elf_file(path);
  if (!parsed) return Error{parsed.error()};
  ElfImage image = std::move(parsed).value();
  auto in_memory = [](std::uint64_t a, std::uint64_t n) {
    return n == 0 || inside(a, n, kRamBase, kRamSize) || inside(a, n, kCodeBase, kCodeSize);
  };
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const Segment& s = image.segments[i];
    if (!in_memory(s.paddr, s.bytes.size())) {
      return Error{path + ": segment " + std::to_string(i) + " loads " + hex(s.bytes.size()) +
                   " bytes at " + hex(s.paddr) +
                   ", outside the board's memory (RAM 0x00000000-0x00003FFF, code 0x00A00000-0x00AFFFFF)"};
    }
    if (!in_memory(s.vaddr, s.memsz)) {
      return Error{path + ": segment " + std::to_string(i) + " runs at " + hex(s.vaddr) + " with " +
                   hex(s.memsz) +
                   " bytes, outside the board's memory (RAM 0x00000000-0x00003FFF, code 0x00A00000-0x00AFFFFF)"};
    }
  }
  for (const Segment& s : image.segments) {
    if (s.bytes.empty()) continue;
    std::copy(s.bytes.begin(), s.bytes.end(), host_pointer(s.paddr, s.bytes.size()));
    flush_code(s.paddr, s.paddr + static_cast<std::uint32_t>(s.bytes.size()));
  }
  index_symbols(image);
  thumb_from_ = image.thumb_from;
  image_ = std::move(image);
  return {};
}


// ---------------------------------------------------------------- memory

std::uint8_t* Board::host_pointer(std::uint32_t address, std::size_t length) {
  if (inside(address, length, kRamBase, kRamSize)) return ram_.data() + (address - kRamBase);
  if (inside(address, length, kCodeBase, kCodeSize)) return code_.data() + (address - kCodeBase);
  return nullptr;
}

const std::uint8_t* Board::host_pointer(std::uint32_t address, std::size_t length) const {
  return const_cast<Board*>(this)->host_pointer(address, length);
}

void Board::flush_code(std::uint32_t begin, std::uint32_t end) {
  if (block_sizes_) block_sizes_->clear();
  for (auto& sp : cores_) {
    if (sp && sp->core) sp->core->drop_cache(begin, end);
  }
}

Result<std::vector<std::uint8_t>> Board::read_memory(std::uint32_t address, std::size_t length) const {
  if (std::uint64_t{address} + length > 0x100000000ull) {
    return Error{"read of " + std::to_string(length) + " bytes at " + hex(address) + ": the range wraps past 0xFFFFFFFF"};
  }
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::uint64_t a = address;
  const std::uint64_t end = std::uint64_t{address} + length;
  while (a < end) {
    const auto at = static_cast<std::uint32_t>(a);
    std::uint64_t region_end = 0;
    const std::uint8_t* src = nullptr;
    if (inside(a, 1, kRamBase, kRamSize)) {
      region_end = kRamBase + kRamSize;
      src = ram_.data() + (at - kRamBase);
    } else if (inside(a, 1, kCodeBase, kCodeSize)) {
      region_end = std::uint64_t{kCodeBase} + kCodeSize;
      src = code_.data() + (at - kCodeBase);
    } else if (inside(a, 1, kDevicePage, kDevicePageSize)) {
      region_end = std::uint64_t{kDevicePage} + kDevicePageSize;  // reads as 0, like a core's load
    } else {
      return Error{"no memory at " + hex(at) + " (reading " + std::to_string(length) + " bytes at " + hex(address) + ")"};
    }
    const std::uint64_t n = std::min(end, region_end) - a;
    if (src) {
      out.insert(out.end(), src, src + n);
    } else {
      out.insert(out.end(), n, 0);
    }
    a += n;
  }
  return out;
}

Status Board::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  if (std::uint64_t{address} + bytes.size() > 0x100000000ull) {
    return Error{"write of " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ": the range wraps past 0xFFFFFFFF"};
  }
  // Check the whole range first: a write either happens whole or not at all.
  std::uint64_t a = address;
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  while (a < end) {
    std::uint64_t region_end = 0;
    if (inside(a, 1, kRamBase, kRamSize)) {
      region_end = kRamBase + kRamSize;
    } else if (inside(a, 1, kCodeBase, kCodeSize)) {
      region_end = std::uint64_t{kCodeBase} + kCodeSize;
    } else if (inside(a, 1, kDevicePage, kDevicePageSize)) {
      return Error{"no writable memory at " + hex(a) + ": the watchdog device takes stores only from a core"};
    } else {
      return Error{"no memory at " + hex(a) + " (writing " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ")"};
    }
    a = std::min(end, region_end);
  }
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    *host_pointer(static_cast<std::uint32_t>(address + n), 1) = bytes[n];
  }
  try {
    flush_code(address, static_cast<std::uint32_t>(end > 0xFFFFFFFFull ? 0xFFFFFFFFull : end));
  } catch (const engine::EngineError& e) {
    return Error{"write at " + hex(address) + ": " + e.message};
  }
  return {};
}

Result<std::uint32_t> Board::read_u32(std::uint32_t address) const {
  auto r = read_memory(address, 4);
  if (!r) return Error{r.error()};
  const auto& b = *r;
  return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}
Result<std::uint16_t> Board::read_u16(std::uint32_t address) const {
  auto r = read_memory(address, 2);
  if (!r) return Error{r.error()};
  return static_cast<std::uint16_t>((*r)[0] | ((*r)[1] << 8));
}
Result<std::uint8_t> Board::read_u8(std::uint32_t address) const {
  auto r = read_memory(address, 1);
  if (!r) return Error{r.error()};
  return (*r)[0];
}
Status Board::write_u32(std::uint32_t address, std::uint32_t v) {
  return write_memory(address, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}
Status Board::write_u16(std::uint32_t address, std::uint16_t v) {
  return write_memory(address, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
Status Board::write_u8(std::uint32_t address, std::uint8_t v) { return write_memory(address, {v}); }


}  // namespace sim
