// Reader for the board's image files: 32-bit little-endian ARM executables.
// It checks every offset and size against the file before using it, so a
// malformed file gives an error naming the file and the fault, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/result.h"

namespace sim {

struct Segment {
  std::uint32_t vaddr = 0;         // where the bytes run
  std::uint32_t paddr = 0;         // where a debugger's load puts them
  std::uint32_t memsz = 0;
  std::vector<std::uint8_t> bytes; // the file bytes (filesz of them)
  bool executable = false;
  bool writable = false;
};

struct Symbol {
  std::string name;       // as demangled: "mstatic1", "func5(int, char, long)"
  std::string raw_name;   // as in the file: "_ZL8mstatic1"
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool function = false;
  bool object = false;
  bool global = false;
};

struct ElfImage {
  std::string path;
  std::uint32_t entry = 0;
  std::vector<Segment> segments;  // the loadable ones, in file order
  std::vector<Symbol> symbols;
  // Instruction set of the code from each address on, from the mapping
  // symbols ($a ARM, $t Thumb, $d data), sorted by address.
  std::vector<std::pair<std::uint32_t, bool>> thumb_from;
};

// The largest image file read: far above anything this board's 1 MiB of
// code and 16 KiB of RAM can come from, far below what would hurt the host.
inline constexpr std::uint64_t kMaxImageFile = 64ull << 20;

// Only a regular file of at most kMaxImageFile bytes; anything else (a
// directory, a device, a FIFO) is refused without reading or blocking.
Result<ElfImage> read_elf_file(const std::string& path);
Result<ElfImage> parse_elf(const std::string& name, const std::vector<std::uint8_t>& file);

// "func5(int, char, long)" -> "func5"; "background::bcnt1" stays as it is.
std::string demangle(const std::string& raw);

}  // namespace sim
