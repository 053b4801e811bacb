#include "debugger_memory.h"

#include <cstdio>
#include <string>

namespace gdb {

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

Result<std::uint32_t> ScratchAllocator::allocate(std::uint32_t size, std::string_view permissions) {
  if (permissions.find_first_not_of("rwx") != std::string_view::npos)
    return Error{ErrorCode::BadArgument, "permissions '" + std::string(permissions) + "': only r, w and x"};
  if (size == 0) return Error{ErrorCode::BadArgument, "an allocation of 0 bytes"};
  if (size > size_)
    return Error{ErrorCode::Full, "no room for " + std::to_string(size) + " bytes: the debugger's region has " +
                                      std::to_string(size_)};
  const std::uint64_t need = (std::uint64_t{size} + kAlignment - 1) / kAlignment * kAlignment;
  std::uint64_t at = 0;
  for (const auto& [offset, bytes] : used_) {
    if (offset - at >= need) break;
    at = std::uint64_t{offset} + bytes;
  }
  if (at + need > size_)
    return Error{ErrorCode::Full, "no room for " + std::to_string(size) + " bytes in the debugger's region (" +
                                      std::to_string(free_bytes()) + " of " + std::to_string(size_) +
                                      " free, in pieces)"};
  used_[static_cast<std::uint32_t>(at)] = static_cast<std::uint32_t>(need);
  return base_ + static_cast<std::uint32_t>(at);
}

Status ScratchAllocator::deallocate(std::uint32_t address) {
  auto it = address >= base_ ? used_.find(address - base_) : used_.end();
  if (it == used_.end()) return Error{ErrorCode::BadArgument, "nothing was allocated at " + hex(address)};
  used_.erase(it);
  return {};
}

std::uint32_t ScratchAllocator::free_bytes() const {
  std::uint64_t used = 0;
  for (const auto& [offset, bytes] : used_) used += bytes;
  return static_cast<std::uint32_t>(size_ - used);
}

}  // namespace gdb
