// The board's memory map: every region a core or the debugger can reach,
// where it is, what backs it and who may write it. Nothing else in the
// simulator knows the board's addresses; the rest asks this table.
//
//   name      base        size        backing           written by
//   RAM       0x00000000  0x4000      host bytes        cores, debugger, loader
//   code      0x00A00000  0x00100000  host bytes        debugger, loader (a core's store faults)
//   watchdog  0xB060C000  0x400       device functions  cores (the debugger is refused)
//   debugger  0x70000000  0x200000    host bytes        cores, debugger
//
// The debugger region is not the program's: nothing is linked or loaded
// there. The debugger server gives it out to a debugger for code and data of
// its own (LLDB's expressions compile to code that runs on a core), so the
// cores fetch from it, read and write it like RAM.
//
// Everything else is a hole: a core's access there faults, a debugger's is
// an error. The code region's 1 MiB is the image plus room to grow; the
// engine maps 1 KiB at least, so the device has a page of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/result.h"

namespace sim {

enum class Backing { Host, Device };
enum class Writers { CoresAndDebugger, Debugger, Cores };
enum class Owner { Program, Debugger };

struct RegionLayout {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  Backing backing;
  Writers writers;
  Owner owner = Owner::Program;
};

inline constexpr RegionLayout kBoardMemory[] = {
    {"RAM", 0x00000000, 0x4000, Backing::Host, Writers::CoresAndDebugger},
    {"code", 0x00A00000, 0x00100000, Backing::Host, Writers::Debugger},
    {"watchdog", 0xB060C000, 0x400, Backing::Device, Writers::Cores},
    {"debugger", 0x70000000, 0x200000, Backing::Host, Writers::CoresAndDebugger, Owner::Debugger},
};
enum class RegionId { Ram = 0, Code = 1, Watchdog = 2, Debugger = 3 };
inline constexpr const RegionLayout& layout(RegionId id) { return kBoardMemory[static_cast<int>(id)]; }

// The regions' bounds as constants, for code that tests an address on every
// block (the block counter) and may not spend a lookup on it.
inline constexpr std::uint32_t kRamBase = layout(RegionId::Ram).base;
inline constexpr std::uint32_t kRamSize = layout(RegionId::Ram).size;
inline constexpr std::uint32_t kCodeBase = layout(RegionId::Code).base;
inline constexpr std::uint32_t kCodeSize = layout(RegionId::Code).size;
inline constexpr std::uint32_t kDevicePage = layout(RegionId::Watchdog).base;
inline constexpr std::uint32_t kDevicePageSize = layout(RegionId::Watchdog).size;
// Return address of Board::call(): in a hole, so the return is a fetch
// fault that the board recognises.
inline constexpr std::uint32_t kCallTrap = 0xCA11CA10;

// Little-endian words of the board's memory, in one place.
inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// A device's side of its region: offsets from the region's base. `core` is
// the core that stores.
struct DeviceFunctions {
  std::function<std::uint32_t(std::uint32_t offset, unsigned size)> read;
  std::function<void(int core, std::uint32_t offset, unsigned size, std::uint32_t value)> write;
};

// Host storage for a region, starting on a page of its own. Both cores'
// engines store into it from their own threads: laid out as the memory map
// is, a host cache line holds the same 64 bytes of the board as a line of
// the board's memory would, so that two cores' variables on different
// lines never share one on the host (a line both stores to goes back and
// forth between the host cores).
template <typename T>
struct PageAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{4096};
  PageAligned() = default;
  template <typename U>
  PageAligned(const PageAligned<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
  template <typename U>
  bool operator==(const PageAligned<U>&) const { return true; }
  template <typename U>
  bool operator!=(const PageAligned<U>&) const { return false; }
};
using HostBytes = std::vector<std::uint8_t, PageAligned<std::uint8_t>>;

struct Region {
  const RegionLayout* layout = nullptr;
  HostBytes bytes;                  // Backing::Host: the region's memory
  DeviceFunctions device;           // Backing::Device

  const char* name() const { return layout->name; }
  std::uint32_t base() const { return layout->base; }
  std::uint32_t size() const { return layout->size; }
  std::uint64_t end() const { return std::uint64_t{layout->base} + layout->size; }
  bool holds(std::uint64_t address, std::uint64_t length = 1) const {
    return address >= base() && address + length <= end();
  }
  bool cores_write() const { return layout->writers != Writers::Debugger; }
  bool debugger_writes() const { return layout->writers != Writers::Cores; }
};

class MemoryMap {
 public:
  // The board's regions, host memory zeroed; devices answer once attached.
  MemoryMap();

  // In the table's order; made once, never moved (cores keep pointers to
  // the bytes and the device functions).
  const std::vector<Region>& regions() const { return regions_; }
  std::vector<Region>& regions() { return regions_; }
  Region& region(RegionId id) { return regions_[static_cast<std::size_t>(id)]; }
  const Region& region(RegionId id) const { return regions_[static_cast<std::size_t>(id)]; }
  void attach(RegionId id, DeviceFunctions device) { region(id).device = std::move(device); }

  // The region that holds `address`, or none (a hole).
  const Region* find(std::uint64_t address) const;
  // Host bytes of [address, address + length) when one host-backed region
  // holds all of it; otherwise null.
  std::uint8_t* host(std::uint32_t address, std::size_t length);
  const std::uint8_t* host(std::uint32_t address, std::size_t length) const;
  // Whether one host-backed region of the program's holds a loader's segment
  // (an empty one fits anywhere): the loader puts bytes into memory, never
  // into a device or the debugger's region.
  bool loadable(std::uint64_t address, std::uint64_t length) const;

  // The debugger's access. A read spans regions and reads a device through
  // its read function; a hole is an error naming the address. A write
  // happens whole or not at all: a hole, or a region the debugger may not
  // write, refuses all of it.
  Result<std::vector<std::uint8_t>> read(std::uint32_t address, std::size_t length) const;
  Status write(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

  // The program's host-backed regions for a message: "RAM 0x00000000-0x00003FFF, code ...".
  std::string describe() const;

 private:
  std::vector<Region> regions_;
};

}  // namespace sim
