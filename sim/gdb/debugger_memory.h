// The debugger's memory (DebuggerMemory, target.h) over one region that a
// target sets aside for it: first fit, in blocks of kAlignment bytes (the
// code the debugger places there needs its words aligned; LLDB asks for
// whole pages and places its pieces inside them itself). Every block is
// readable, writable and executable whatever was asked: the board has no
// protection the debugger's code could rely on.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "target.h"

namespace gdb {

class ScratchAllocator : public DebuggerMemory {
 public:
  static constexpr std::uint32_t kAlignment = 16;

  ScratchAllocator(std::uint32_t base, std::uint32_t size) : base_(base), size_(size) {}

  Result<std::uint32_t> allocate(std::uint32_t size, std::string_view permissions) override;
  Status deallocate(std::uint32_t address) override;
  void release_all() override { used_.clear(); }

  std::uint32_t free_bytes() const;

 private:
  std::uint32_t base_;
  std::uint32_t size_;
  std::map<std::uint32_t, std::uint32_t> used_;  // offset -> bytes, aligned
};

}  // namespace gdb
