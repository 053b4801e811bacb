// The image's symbols by name and by address.
#include "board/board_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace detail;
using engine::Access;
using engine::Core;
using engine::Exit;

Result<Symbol> Board::symbol(const std::string& name) const {
  if (!image_) return Error{"no image loaded: cannot look up '" + name + "'"};
  if (std::optional<Symbol> s = image_->symbols.find(name)) return *s;
  return Error{"no symbol '" + name + "' in " + image_->path};
}

Result<std::uint32_t> Board::address_of(const std::string& name) const {
  Result<Symbol> s = symbol(name);
  if (!s) return Error{s.error()};
  return s->address;
}

std::optional<Symbol> Board::symbol_at(std::uint32_t address) const {
  if (!image_) return std::nullopt;
  return image_->symbols.at_address(address);
}

}  // namespace sim
