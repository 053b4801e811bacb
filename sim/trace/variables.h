// Variables of a board image named as a person names them (`plot1`,
// `sinewave[3]`, `background::bcnt1`, `str2.count`, `vbfield.e`), with their
// addresses and types taken from the image's DWARF debug information through
// elfutils' libdw. Also code points by routine, address or FILE:LINE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace sim::trace {

// The type of one sampled value, as the board stores it.
struct Scalar {
  enum class Kind { Signed, Unsigned, Float };
  Kind kind = Kind::Signed;
  unsigned size = 4;        // bytes read: 1, 2, 4 or 8 (a bit field: its storage unit)
  unsigned bit_offset = 0;  // bit fields: lowest bit within the bytes read
  unsigned bit_size = 0;    // 0: not a bit field
  std::string c_type;       // as declared: "short int", "tdef1", "enum enumtyp", "char *"
};

// A named thing that can be sampled: one scalar, or an array of them (a
// snapshot of `count` elements, `stride` bytes apart).
struct Variable {
  std::string name;         // as the person wrote it
  std::uint32_t address = 0;
  Scalar type;
  std::uint32_t count = 1;
  std::uint32_t stride = 0;
  bool array = false;
};

// Decodes `type.size` little-endian bytes at `bytes` into the value's 64 bits:
// integers sign- or zero-extended, floats widened to a double's bits.
std::uint64_t decode(const Scalar& type, const std::uint8_t* bytes);
// The value as text: decimal for integers, shortest exact form for floats.
std::string format(const Scalar& type, std::uint64_t bits);
void append_formatted(std::string& out, const Scalar& type, std::uint64_t bits);
// Encodes `text` (a number in C's spelling) into `type`: the bits to store and
// a mask of the bits it covers. Error if it is not a number or does not fit.
Result<std::pair<std::uint64_t, std::uint64_t>> encode(const Scalar& type, const std::string& text);

class DebugInfo {
 public:
  // `symbol` gives an address for a variable declared in the debug
  // information but defined elsewhere (in assembly, say): from the ELF symbols.
  using SymbolLookup = std::function<std::optional<std::uint32_t>(const std::string& name)>;
  static Result<std::unique_ptr<DebugInfo>> open(const std::string& path, SymbolLookup symbol);
  ~DebugInfo();
  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;

  // A variable expression: [SCOPE::]NAME followed by any of .MEMBER and [INDEX].
  // Errors name the expression and what in it is unknown or cannot be sampled.
  // `flatten`: an array of arrays is taken as one array of all its elements
  // in memory order (vtriplearray as 24 chars), as a picture of it wants.
  Result<Variable> variable(const std::string& expression, bool flatten = false) const;
  // Every variable with a static home, as variable() takes it: file-scope
  // names, and ROUTINE::NAME for a routine's statics. Sorted, no repeats.
  std::vector<std::string> variable_names() const;
  // The first instruction of a source line (FILE is matched by its last
  // path components, "sieve.cpp" or "demo/sieve.cpp").
  Result<std::uint32_t> line_address(const std::string& file, int line) const;

 private:
  struct Impl;
  explicit DebugInfo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::trace
