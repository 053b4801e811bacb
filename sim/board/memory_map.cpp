#include "board/memory_map.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

MemoryMap::MemoryMap() {
  for (const RegionLayout& l : kBoardMemory) {
    Region r;
    r.layout = &l;
    if (l.backing == Backing::Host) r.bytes.assign(l.size, 0);
    regions_.push_back(std::move(r));
  }
}

const Region* MemoryMap::find(std::uint64_t address) const {
  for (const Region& r : regions_) {
    if (r.holds(address)) return &r;
  }
  return nullptr;
}

std::uint8_t* MemoryMap::host(std::uint32_t address, std::size_t length) {
  for (Region& r : regions_) {
    if (!r.bytes.empty() && r.holds(address, length)) return r.bytes.data() + (address - r.base());
  }
  return nullptr;
}

const std::uint8_t* MemoryMap::host(std::uint32_t address, std::size_t length) const {
  return const_cast<MemoryMap*>(this)->host(address, length);
}

bool MemoryMap::loadable(std::uint64_t address, std::uint64_t length) const {
  if (length == 0) return true;
  return std::any_of(regions_.begin(), regions_.end(), [&](const Region& r) {
    return r.layout->backing == Backing::Host && r.layout->owner == Owner::Program && r.holds(address, length);
  });
}

Result<std::vector<std::uint8_t>> MemoryMap::read(std::uint32_t address, std::size_t length) const {
  if (std::uint64_t{address} + length > 0x100000000ull) {
    return Error{"read of " + std::to_string(length) + " bytes at " + hex(address) + ": the range wraps past 0xFFFFFFFF"};
  }
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::uint64_t a = address;
  const std::uint64_t end = std::uint64_t{address} + length;
  while (a < end) {
    const Region* r = find(a);
    if (!r) {
      return Error{"no memory at " + hex(a) + " (reading " + std::to_string(length) + " bytes at " + hex(address) + ")"};
    }
    const std::uint64_t n = std::min(end, r->end()) - a;
    const auto offset = static_cast<std::uint32_t>(a - r->base());
    if (!r->bytes.empty()) {
      out.insert(out.end(), r->bytes.begin() + offset, r->bytes.begin() + offset + n);
    } else {
      // A byte at a time, as a core's byte loads would see the device.
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(k);
        out.push_back(r->device.read ? static_cast<std::uint8_t>(r->device.read(at, 1)) : 0);
      }
    }
    a += n;
  }
  return out;
}

Status MemoryMap::write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  if (std::uint64_t{address} + bytes.size() > 0x100000000ull) {
    return Error{"write of " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ": the range wraps past 0xFFFFFFFF"};
  }
  // Check the whole range first: a write either happens whole or not at all.
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  for (std::uint64_t a = address; a < end;) {
    const Region* r = find(a);
    if (!r) {
      return Error{"no memory at " + hex(a) + " (writing " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ")"};
    }
    if (!r->debugger_writes()) {
      return Error{"no writable memory at " + hex(a) + ": the " + r->name() + " device takes stores only from a core"};
    }
    a = std::min(end, r->end());
  }
  for (std::size_t n = 0; n < bytes.size();) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(n);
    Region& r = *const_cast<Region*>(find(at));
    const std::size_t run = std::min<std::uint64_t>(bytes.size() - n, r.end() - at);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.begin() + static_cast<std::ptrdiff_t>(n + run),
              r.bytes.begin() + (at - r.base()));
    n += run;
  }
  return {};
}

std::string MemoryMap::describe() const {
  std::string out;
  for (const Region& r : regions_) {
    if (r.layout->backing != Backing::Host || r.layout->owner != Owner::Program) continue;
    if (!out.empty()) out += ", ";
    out += std::string(r.name()) + " " + hex(r.base()) + "-" + hex(r.end() - 1);
  }
  return out;
}

}  // namespace sim
