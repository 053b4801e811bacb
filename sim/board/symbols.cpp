// The image's symbols by name and by address.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

namespace {

// Scope-free name of a demangled symbol: parameter lists dropped.
std::string without_parameters(const std::string& name) {
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '(') ++depth;
    if (depth == 0) out += c;
    if (c == ')' && depth > 0) --depth;
  }
  return out;
}

}  // namespace

void Board::index_symbols(const ElfImage& image) {
  symbol_index_.clear();
  for (std::size_t i = 0; i < image.symbols.size(); ++i) {
    const Symbol& sym = image.symbols[i];
    const std::string base = without_parameters(sym.name);
    const std::size_t scope = base.rfind("::");
    symbol_index_.emplace("0" + sym.raw_name, i);
    symbol_index_.emplace("1" + sym.name, i);
    symbol_index_.emplace("2" + base, i);
    if (scope != std::string::npos) symbol_index_.emplace("3" + base.substr(scope + 2), i);
  }
}

Result<Symbol> Board::symbol(const std::string& name) const {
  if (!image_) return Error{"no image loaded: cannot look up '" + name + "'"};
  for (char level : {'0', '1', '2', '3'}) {
    auto [first, last] = symbol_index_.equal_range(level + name);
    const Symbol* best = nullptr;
    for (auto it = first; it != last; ++it) {
      const Symbol& s = image_->symbols[it->second];
      // Prefer a routine or variable with a size over a bare label.
      if (!best || (best->size == 0 && s.size != 0)) best = &s;
    }
    if (best) return *best;
  }
  return Error{"no symbol '" + name + "' in " + image_->path};
}

Result<std::uint32_t> Board::address_of(const std::string& name) const {
  Result<Symbol> s = symbol(name);
  if (!s) return Error{s.error()};
  return s->address;
}

std::optional<Symbol> Board::symbol_at(std::uint32_t address) const {
  if (!image_) return std::nullopt;
  const Symbol* best = nullptr;
  for (const Symbol& s : image_->symbols) {
    const std::uint32_t start = s.address & ~1u;
    const bool hit = (s.size > 0) ? (address >= start && address - start < s.size) : address == start;
    if (hit && (!best || (best->size == 0 && s.size != 0))) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}


}  // namespace sim
