// Reader for the board's image files: 32-bit little-endian ARM executables.
// It checks every offset and size against the file before using it, so a
// malformed file gives an error naming the file and the fault, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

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

// What a symbol table may hold; past it the image is refused.
inline constexpr std::size_t kMaxSymbols = 1'000'000;  // entries, mapping symbols included
inline constexpr std::size_t kMaxSymbolName = 4096;     // bytes of one name in the file
// The demangler sees names up to this long; longer ones are kept as they
// are in the file (it refuses deeper nesting anyway).
inline constexpr std::size_t kMaxDemangledInput = 1024;

// An image's symbols, each distinct name stored once however many symbols
// share it, with the names a person may use for each (as in the file,
// demangled, without parameters, the last scope component) indexed.
// The demangled names kept (their text and about 64 bytes each) are at most
// four times the text of the file's names plus 1 MiB; past that, names stay
// as they are in the file. So the table holds at most about 8 bytes for
// each byte of the image's symbol table and strings, plus 1 MiB.
class SymbolTable {
 public:
  SymbolTable() = default;
  // A copy's views must point into its own names.
  SymbolTable(const SymbolTable& other);
  SymbolTable& operator=(const SymbolTable& other);
  SymbolTable(SymbolTable&&) noexcept = default;  // a deque's elements stay where they are
  SymbolTable& operator=(SymbolTable&&) noexcept = default;

  void add(std::string_view raw_name, std::uint32_t address, std::uint32_t size, bool function, bool object,
           bool global);
  // After the last add().
  void index();

  std::size_t size() const { return entries_.size(); }
  Symbol at(std::size_t i) const;
  // By name, at the first of the four levels that has one; a routine or
  // variable with a size before a bare label.
  std::optional<Symbol> find(std::string_view name) const;
  // The symbol whose extent holds `address` (or a label right there).
  std::optional<Symbol> at_address(std::uint32_t address) const;
  // Bytes of host memory held, names and indexes included.
  std::size_t memory() const;

 private:
  static constexpr std::uint32_t kNone = ~0u;
  struct Entry {
    std::array<std::uint32_t, 4> names;  // as in the file, demangled, base, last component (or kNone)
    std::uint32_t address, size;
    bool function, object, global;
  };
  std::uint32_t intern(std::string_view name);
  void derive(std::uint32_t raw, std::array<std::uint32_t, 4>& names);

  std::deque<std::string> names_;  // a deque: a name never moves, so the views stay valid
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::unordered_map<std::uint32_t, std::array<std::uint32_t, 4>> derived_;  // while adding
  std::size_t raw_bytes_ = 0, derived_bytes_ = 0;
  std::vector<Entry> entries_;
  // Per level: (name, entry) sorted, for lookups by name.
  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 4> by_name_;
};

struct ElfImage {
  std::string path;
  std::uint32_t entry = 0;
  std::vector<Segment> segments;  // the loadable ones, in file order
  SymbolTable symbols;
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
