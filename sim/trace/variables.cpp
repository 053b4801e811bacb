#include "trace/variables.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace sim::trace {

namespace {

const char* attr_string(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute a;
  return dwarf_attr_integrate(die, name, &a) ? dwarf_formstring(&a) : nullptr;
}

// The name through DW_AT_specification / abstract_origin, as a person reads it.
std::string name_of(Dwarf_Die* die) {
  const char* n = attr_string(die, DW_AT_name);
  return n ? n : "";
}

std::optional<Dwarf_Die> type_of(Dwarf_Die* die) {
  Dwarf_Attribute a;
  Dwarf_Die t;
  if (!dwarf_attr_integrate(die, DW_AT_type, &a) || !dwarf_formref_die(&a, &t)) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> udata(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute a;
  Dwarf_Word w = 0;
  if (!dwarf_attr_integrate(die, name, &a) || dwarf_formudata(&a, &w) != 0) return std::nullopt;
  return w;
}

// A static location: a single DW_OP_addr.
std::optional<std::uint32_t> static_address(Dwarf_Die* die) {
  Dwarf_Attribute a;
  Dwarf_Op* ops = nullptr;
  std::size_t n = 0;
  if (!dwarf_attr(die, DW_AT_location, &a) || dwarf_getlocation(&a, &ops, &n) != 0) return std::nullopt;
  if (n != 1 || ops[0].atom != DW_OP_addr || ops[0].number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(ops[0].number);
}

// What a hostile image can make a lookup do is bounded: a chain of types
// (typedefs, qualifiers, pointers, arrays, unnamed members) ends within
// kMaxTypeDepth steps, scopes nest at most kMaxScopeDepth deep, and nothing
// sampled is larger than the board's largest memory, its 1 MiB code region.
// Past a bound the lookup is refused, with the reason.
constexpr int kMaxTypeDepth = 64;
constexpr int kMaxScopeDepth = 1000;
constexpr std::uint64_t kMaxVariableBytes = 1u << 20;

Error too_deep() { return Error{"its type nests more than " + std::to_string(kMaxTypeDepth) + " levels deep"}; }

bool qualifier(int tag) {
  return tag == DW_TAG_const_type || tag == DW_TAG_volatile_type || tag == DW_TAG_restrict_type ||
         tag == DW_TAG_atomic_type;
}

// The name a person reads for a type: typedef names kept, qualifiers dropped.
Result<std::string> type_name(Dwarf_Die t) {
  std::string pointers;
  for (int depth = 0; depth < kMaxTypeDepth; ++depth) {
    const int tag = dwarf_tag(&t);
    if (qualifier(tag) || tag == DW_TAG_pointer_type) {
      if (tag == DW_TAG_pointer_type) pointers += " *";
      std::optional<Dwarf_Die> next = type_of(&t);
      if (!next) return "void" + pointers;
      t = *next;
      continue;
    }
    const std::string n = name_of(&t);
    switch (tag) {
      case DW_TAG_enumeration_type: return "enum " + (n.empty() ? std::string("(anonymous)") : n) + pointers;
      case DW_TAG_structure_type: return "struct " + (n.empty() ? std::string("(anonymous)") : n) + pointers;
      case DW_TAG_union_type: return "union " + (n.empty() ? std::string("(anonymous)") : n) + pointers;
      case DW_TAG_subroutine_type: return "function" + pointers;
      default: return (n.empty() ? std::string("?") : n) + pointers;
    }
  }
  return too_deep();
}

// Qualifiers and typedefs off. A typedef of nothing is left as it is.
Result<Dwarf_Die> peel(Dwarf_Die t) {
  for (int depth = 0; depth < kMaxTypeDepth; ++depth) {
    const int tag = dwarf_tag(&t);
    if (!qualifier(tag) && tag != DW_TAG_typedef) return t;
    std::optional<Dwarf_Die> next = type_of(&t);
    if (!next) return t;
    t = *next;
  }
  return too_deep();
}

std::string counts_text(const std::vector<std::uint64_t>& counts) {
  std::string s;
  for (std::uint64_t c : counts) s += (s.empty() ? "" : " x ") + std::to_string(c);
  return s;
}

struct ArrayDims {
  std::vector<std::optional<std::uint64_t>> counts;  // outermost first; nullopt: no bound
  Dwarf_Die element;
  std::uint64_t element_size = 0;
};

Result<std::uint64_t> size_of(Dwarf_Die t, int depth = 0);

// An array's dimensions and element, checked: every bound that is given is
// at least 1, and the whole array fits the board's memory.
Result<ArrayDims> array_dims(Dwarf_Die array, int depth = 0) {
  ArrayDims d;
  std::optional<Dwarf_Die> element = type_of(&array);
  if (!element) return Error{"an array type with no element type"};
  d.element = *element;
  Dwarf_Die c;
  if (dwarf_child(&array, &c) == 0) {
    do {
      if (dwarf_tag(&c) != DW_TAG_subrange_type) continue;
      if (d.counts.size() == static_cast<std::size_t>(kMaxTypeDepth)) {
        return Error{"an array of more than " + std::to_string(kMaxTypeDepth) + " dimensions"};
      }
      std::optional<std::uint64_t> n = udata(&c, DW_AT_count);
      if (!n) {
        if (std::optional<std::uint64_t> ub = udata(&c, DW_AT_upper_bound)) {
          if (*ub == std::numeric_limits<std::uint64_t>::max()) {
            return Error{"an array bound of " + std::to_string(*ub) + " overflows"};
          }
          n = *ub + 1;
        }
      }
      if (n && *n == 0) return Error{"an array of 0 elements"};
      d.counts.push_back(n);
    } while (dwarf_siblingof(&c, &c) == 0);
  }
  Result<std::uint64_t> element_size = size_of(d.element, depth + 1);
  if (!element_size) return Error{element_size.error()};
  d.element_size = *element_size;
  std::vector<std::uint64_t> given;
  std::uint64_t elements = 1;
  bool overflow = false;
  for (const auto& n : d.counts) {
    if (!n) continue;
    given.push_back(*n);
    overflow = overflow || elements > std::numeric_limits<std::uint64_t>::max() / *n;
    if (!overflow) elements *= *n;
  }
  if (overflow) return Error{counts_text(given) + " elements overflow"};
  if (d.element_size && elements > kMaxVariableBytes / d.element_size) {
    return Error{counts_text(given) + " elements of " + std::to_string(d.element_size) +
                 " bytes are more than the board's " + std::to_string(kMaxVariableBytes) + " bytes of memory"};
  }
  return d;
}

// Bytes of a type; an array's from its dimensions, checked.
Result<std::uint64_t> size_of(Dwarf_Die declared, int depth) {
  if (depth >= kMaxTypeDepth) return too_deep();
  Result<Dwarf_Die> peeled = peel(declared);
  if (!peeled) return Error{peeled.error()};
  Dwarf_Die t = *peeled;
  if (dwarf_tag(&t) == DW_TAG_array_type) {
    Result<ArrayDims> d = array_dims(t, depth);
    if (!d) return Error{d.error()};
    std::uint64_t total = d->element_size;
    for (const auto& n : d->counts) total *= n.value_or(0);
    return total;
  }
  if (std::optional<std::uint64_t> n = udata(&t, DW_AT_byte_size)) return *n;
  if (dwarf_tag(&t) == DW_TAG_pointer_type) return 4;
  return 0;
}


}  // namespace

struct DebugInfo::Impl {
  int fd = -1;
  Dwarf* dwarf = nullptr;
  SymbolLookup symbol;
  std::string path;

  ~Impl() {
    if (dwarf) dwarf_end(dwarf);
    if (fd >= 0) close(fd);
  }

  template <class Fn>
  void each_cu(Fn fn) const {
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0 && next > off) {
      Dwarf_Die cu;
      if (dwarf_offdie(dwarf, off + header, &cu)) fn(cu);
      off = next;
    }
  }

  template <class Fn>
  static void each_child(Dwarf_Die scope, Fn fn) {
    Dwarf_Die c;
    if (dwarf_child(&scope, &c) != 0) return;
    do fn(c);
    while (dwarf_siblingof(&c, &c) == 0);
  }

  // Variables directly in `scope`, or in its lexical blocks at any depth up
  // to kMaxScopeDepth, in the order they are declared. The walk keeps its
  // place in each open block on a stack of its own.
  static Status locals(Dwarf_Die scope, const std::string& name, std::vector<Dwarf_Die>& out) {
    std::vector<Dwarf_Die> open(1);
    if (dwarf_child(&scope, &open.back()) != 0) return {};
    while (!open.empty()) {
      Dwarf_Die& c = open.back();
      const int tag = dwarf_tag(&c);
      if (tag == DW_TAG_variable && name_of(&c) == name && static_address(&c)) out.push_back(c);
      Dwarf_Die inner;
      if (tag == DW_TAG_lexical_block && dwarf_child(&c, &inner) == 0) {
        if (open.size() == static_cast<std::size_t>(kMaxScopeDepth)) {
          return Error{"scopes nest more than " + std::to_string(kMaxScopeDepth) + " levels deep in '" +
                       name_of(&scope) + "'"};
        }
        open.push_back(inner);
        continue;
      }
      while (!open.empty() && dwarf_siblingof(&open.back(), &open.back()) != 0) open.pop_back();
    }
    return {};
  }

  // Scopes (functions, namespaces) named by `path` below `scope`.
  static void scopes(Dwarf_Die scope, const std::vector<std::string>& path, std::size_t at,
                     std::vector<Dwarf_Die>& out) {
    if (at == path.size()) {
      out.push_back(scope);
      return;
    }
    each_child(scope, [&](Dwarf_Die c) {
      const int tag = dwarf_tag(&c);
      if ((tag == DW_TAG_subprogram || tag == DW_TAG_namespace) && name_of(&c) == path[at]) {
        scopes(c, path, at + 1, out);
      }
    });
  }

  std::optional<std::uint32_t> address(Dwarf_Die var, const std::string& name) const {
    if (std::optional<std::uint32_t> a = static_address(&var)) return a;
    const char* linkage = attr_string(&var, DW_AT_linkage_name);
    if (linkage && symbol) {
      if (std::optional<std::uint32_t> a = symbol(linkage)) return a;
    }
    return symbol ? symbol(name) : std::nullopt;
  }

  // The variable called `name` in the scope `path` (empty: file scope, then
  // the static locals of every function).
  Result<std::pair<Dwarf_Die, std::uint32_t>> find(const std::vector<std::string>& path, const std::string& name,
                                                   const std::string& shown) const {
    std::vector<Dwarf_Die> found;
    std::optional<Dwarf_Die> declared;
    if (path.empty()) {
      each_cu([&](Dwarf_Die cu) {
        each_child(cu, [&](Dwarf_Die c) {
          if (dwarf_tag(&c) != DW_TAG_variable || name_of(&c) != name) return;
          if (static_address(&c)) found.push_back(c);
          else if (!declared) declared = c;
        });
      });
      if (found.empty() && declared) {
        // Declared here, defined where there is no debug information.
        if (std::optional<std::uint32_t> a = address(*declared, name)) return std::make_pair(*declared, *a);
      }
      if (found.empty()) {
        Status walked;
        each_cu([&](Dwarf_Die cu) {
          each_child(cu, [&](Dwarf_Die c) {
            if (walked && dwarf_tag(&c) == DW_TAG_subprogram) walked = locals(c, name, found);
          });
        });
        if (!walked) return Error{"'" + shown + "': " + walked.error()};
        if (found.size() > 1) {
          return Error{"'" + shown + "' is a static in more than one routine; name it as ROUTINE::" + name};
        }
      }
    } else {
      std::vector<Dwarf_Die> in;
      each_cu([&](Dwarf_Die cu) { scopes(cu, path, 0, in); });
      if (in.empty()) {
        std::string scope;
        for (const std::string& p : path) scope += (scope.empty() ? "" : "::") + p;
        return Error{"'" + shown + "': no routine or namespace '" + scope + "' in " + this->path};
      }
      for (Dwarf_Die s : in) {
        if (Status walked = locals(s, name, found); !walked) return Error{"'" + shown + "': " + walked.error()};
      }
    }
    if (found.empty()) return Error{"no variable '" + shown + "' in " + this->path};
    return std::make_pair(found[0], *static_address(&found[0]));
  }
};

DebugInfo::DebugInfo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DebugInfo::~DebugInfo() = default;

Result<std::unique_ptr<DebugInfo>> DebugInfo::open(const std::string& path, SymbolLookup symbol) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->symbol = std::move(symbol);
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return Error{path + ": " + std::strerror(errno)};
  impl->dwarf = dwarf_begin(impl->fd, DWARF_C_READ);
  if (!impl->dwarf) return Error{path + ": no debug information (" + dwarf_errmsg(-1) + ")"};
  return std::unique_ptr<DebugInfo>(new DebugInfo(std::move(impl)));
}

namespace {

// Expression tokens: [SCOPE::]NAME, then .MEMBER and [INDEX] in any order.
struct Step {
  bool member = false;
  std::string name;
  std::uint64_t index = 0;
};

bool ident_char(char c, bool first) {
  return c == '_' || std::isalpha(static_cast<unsigned char>(c)) || (!first && std::isdigit(static_cast<unsigned char>(c)));
}

Result<std::pair<std::vector<std::string>, std::vector<Step>>> parse(const std::string& e) {
  std::vector<std::string> names;
  std::vector<Step> steps;
  std::size_t i = 0;
  auto ident = [&]() -> std::optional<std::string> {
    const std::size_t start = i;
    while (i < e.size() && ident_char(e[i], i == start)) ++i;
    if (i == start) return std::nullopt;
    return e.substr(start, i - start);
  };
  for (;;) {
    std::optional<std::string> n = ident();
    if (!n) return Error{"'" + e + "': a variable name is expected at position " + std::to_string(i + 1)};
    names.push_back(*n);
    if (e.compare(i, 2, "::") != 0) break;
    i += 2;
  }
  while (i < e.size()) {
    if (e[i] == '.') {
      ++i;
      std::optional<std::string> m = ident();
      if (!m) return Error{"'" + e + "': a member name is expected after '.'"};
      steps.push_back({true, *m, 0});
    } else if (e[i] == '[') {
      const std::size_t close = e.find(']', i);
      const std::string text = close == std::string::npos ? "" : e.substr(i + 1, close - i - 1);
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) {
        return Error{"'" + e + "': an index is a number in brackets, not '[" + text + "'"};
      }
      steps.push_back({false, "", v});
      i = close + 1;
    } else if (e.compare(i, 2, "->") == 0) {
      return Error{"'" + e + "': pointers are not followed; name the variable they point at"};
    } else {
      return Error{"'" + e + "': unexpected '" + e.substr(i, 1) + "' at position " + std::to_string(i + 1)};
    }
  }
  return std::make_pair(names, steps);
}

// A member by name, also inside unnamed unions and structures (whose members
// are the parent's), with its offset from the start of `s`. Each unnamed
// type is looked into once: one that holds itself, or is held twice, adds
// nothing the first look did not find.
struct MemberSearch {
  const std::string& name;
  std::vector<std::string>* all;
  std::set<Dwarf_Off> seen;
};

using FoundMember = std::optional<std::pair<Dwarf_Die, std::uint64_t>>;

Result<FoundMember> member(Dwarf_Die s, MemberSearch& search, int depth = 0) {
  if (depth >= kMaxTypeDepth) return too_deep();
  search.seen.insert(dwarf_dieoffset(&s));
  Dwarf_Die c;
  if (dwarf_child(&s, &c) != 0) return FoundMember{};
  do {
    if (dwarf_tag(&c) != DW_TAG_member) continue;
    const std::string n = name_of(&c);
    const std::uint64_t offset = udata(&c, DW_AT_data_member_location).value_or(0);
    if (n == search.name) return std::make_optional(std::make_pair(c, offset));
    if (n.empty()) {
      std::optional<Dwarf_Die> t = type_of(&c);
      if (!t) continue;
      Result<Dwarf_Die> inner_type = peel(*t);
      if (!inner_type) return Error{inner_type.error()};
      Dwarf_Die it = *inner_type;
      if (search.seen.count(dwarf_dieoffset(&it))) continue;
      auto inner = member(it, search, depth + 1);
      if (!inner) return Error{inner.error()};
      if (*inner) return std::make_optional(std::make_pair((*inner)->first, offset + (*inner)->second));
    } else if (search.all) {
      search.all->push_back(n);
    }
  } while (dwarf_siblingof(&c, &c) == 0);
  return FoundMember{};
}

// A sampleable scalar from a declared type, or why not.
Result<Scalar> scalar(Dwarf_Die declared, const std::string& shown) {
  Result<Dwarf_Die> peeled = peel(declared);
  Result<std::string> named = type_name(declared);
  Result<std::uint64_t> sized_as = peeled ? size_of(*peeled) : Result<std::uint64_t>(Error{peeled.error()});
  for (const std::string* why : {peeled ? nullptr : &peeled.error(), named ? nullptr : &named.error(),
                                 sized_as ? nullptr : &sized_as.error()}) {
    if (why) return Error{"'" + shown + "': " + *why};
  }
  Dwarf_Die t = *peeled;
  Scalar s;
  s.c_type = *named;
  const int tag = dwarf_tag(&t);
  const std::uint64_t size = *sized_as;
  auto sized = [&]() -> Status {
    if (size != 1 && size != 2 && size != 4 && size != 8) {
      return Error{"'" + shown + "' is a " + s.c_type + " of " + std::to_string(size) + " bytes, which cannot be sampled"};
    }
    s.size = static_cast<unsigned>(size);
    return {};
  };
  switch (tag) {
    case DW_TAG_base_type: {
      const std::uint64_t enc = udata(&t, DW_AT_encoding).value_or(0);
      if (enc == DW_ATE_float) {
        if (size != 4 && size != 8) return Error{"'" + shown + "' is a " + s.c_type + " of " + std::to_string(size) + " bytes, which cannot be sampled"};
        s.kind = Scalar::Kind::Float;
      } else if (enc == DW_ATE_signed || enc == DW_ATE_signed_char) {
        s.kind = Scalar::Kind::Signed;
      } else if (enc == DW_ATE_unsigned || enc == DW_ATE_unsigned_char || enc == DW_ATE_boolean || enc == DW_ATE_UTF) {
        s.kind = Scalar::Kind::Unsigned;
      } else {
        return Error{"'" + shown + "' is a " + s.c_type + ", which cannot be sampled"};
      }
      if (Status ok = sized(); !ok) return Error{ok.error()};
      return s;
    }
    case DW_TAG_enumeration_type: {
      s.kind = Scalar::Kind::Unsigned;
      if (std::optional<Dwarf_Die> under = type_of(&t)) {
        if (Result<Dwarf_Die> u = peel(*under)) {
          Dwarf_Die ut = *u;
          const std::uint64_t enc = udata(&ut, DW_AT_encoding).value_or(0);
          if (enc == DW_ATE_signed || enc == DW_ATE_signed_char) s.kind = Scalar::Kind::Signed;
        }
      }
      if (Status ok = sized(); !ok) return Error{ok.error()};
      return s;
    }
    case DW_TAG_pointer_type:
      s.kind = Scalar::Kind::Unsigned;
      if (Status ok = sized(); !ok) return Error{ok.error()};
      return s;
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type:
      return Error{"'" + shown + "' is a " + s.c_type + ", which cannot be sampled whole; name a member (" + shown +
                   ".MEMBER)"};
    default:
      return Error{"'" + shown + "' is a " + s.c_type + ", which cannot be sampled"};
  }
}

// Where a lookup stands while the expression is walked.
struct Place {
  std::uint64_t address = 0;       // wide, so that offsets from the file cannot wrap it
  Dwarf_Die type;                  // as declared (typedefs kept)
  std::vector<std::uint64_t> dims; // remaining array dimensions when walking a multi-dimensional array
  std::optional<Dwarf_Die> element;
  std::uint64_t element_size = 0;
  unsigned bit_offset = 0, bit_size = 0;  // set by a bit-field member
};

// The names a refusal lists, a few of them.
std::string some_names(const std::vector<std::string>& names) {
  constexpr std::size_t kListed = 32;
  if (names.empty()) return "no named members";
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < kListed; ++i) list += (list.empty() ? "" : ", ") + names[i];
  if (names.size() > kListed) list += " and " + std::to_string(names.size() - kListed) + " more";
  return "it has " + list;
}

// The dimensions of the array `declared` into `p`, all of them bounded.
Status enter_array(Place& p, Dwarf_Die array) {
  Result<ArrayDims> d = array_dims(array);
  if (!d) return Error{d.error()};
  if (d->counts.empty()) return Error{"an array type with no dimensions"};
  for (const auto& c : d->counts) {
    if (!c) return Error{"the array has no bound in the debug information"};
    p.dims.push_back(*c);
  }
  p.element = d->element;
  p.element_size = d->element_size;
  return {};
}

Error refusal(const std::string& expression, const std::string& why) {
  return Error{"'" + expression + "': " + why};
}

std::string shown_type(Dwarf_Die t) {
  Result<std::string> n = type_name(t);
  return n ? *n : std::string("type that nests too deep");
}

// The bit field `m`, `bits` wide, into `p`: its address moved to the unit
// that holds it, and where in the unit it lies.
Status enter_bit_field(Place& p, Dwarf_Die* m, std::uint64_t bits, std::uint64_t location, std::uint64_t type_size) {
  if (bits == 0 || bits > 64) return Error{"a bit field of " + std::to_string(bits) + " bits"};
  if (std::optional<std::uint64_t> dbo = udata(m, DW_AT_data_bit_offset)) {
    // Bits from the start of the structure, least significant first.
    // Read the aligned unit of the member's type that holds them.
    const std::uint64_t unit = type_size ? type_size : 4;
    const std::uint64_t byte = (*dbo / 8) / unit * unit;
    const std::uint64_t lsb = *dbo - byte * 8;
    if (lsb + bits > unit * 8) return Error{"a bit field across storage units cannot be sampled"};
    p.address += byte;
    p.bit_offset = static_cast<unsigned>(lsb);
  } else {
    // Older form: offset of the unit, bits counted from its top.
    const std::uint64_t unit = udata(m, DW_AT_byte_size).value_or(type_size);
    const std::uint64_t from_top = udata(m, DW_AT_bit_offset).value_or(0);
    if (unit > 8 || from_top > 64 || from_top + bits > unit * 8) {
      return Error{"a bit field of " + std::to_string(bits) + " bits at bit " + std::to_string(from_top) +
                   " does not fit its " + std::to_string(unit) + "-byte unit"};
    }
    p.address += location;
    p.bit_offset = static_cast<unsigned>(unit * 8 - from_top - bits);
  }
  p.bit_size = static_cast<unsigned>(bits);
  return {};
}

// `.name` applied where the walk stands.
Status enter_member(Place& p, const std::string& name) {
  if (!p.dims.empty()) return Error{"'." + name + "' applied to an array; index it first"};
  Result<Dwarf_Die> peeled = peel(p.type);
  if (!peeled) return Error{peeled.error()};
  Dwarf_Die s = *peeled;
  const int tag = dwarf_tag(&s);
  if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type && tag != DW_TAG_union_type) {
    return Error{"'." + name + "' applied to a " + shown_type(p.type) + ", which has no members"};
  }
  std::vector<std::string> names;
  MemberSearch search{name, &names, {}};
  auto found_member = member(s, search);
  if (!found_member) return Error{shown_type(p.type) + ": " + found_member.error()};
  if (!*found_member) return Error{shown_type(p.type) + " has no member '" + name + "' (" + some_names(names) + ")"};
  Dwarf_Die member_die = (*found_member)->first;
  Dwarf_Die* m = &member_die;
  const std::uint64_t location = udata(m, DW_AT_data_member_location).value_or(0);
  // Offset of an unnamed union or structure that holds the member.
  p.address += (*found_member)->second - location;
  std::optional<Dwarf_Die> mt = type_of(m);
  if (!mt) return Error{"member '" + name + "' has no type"};
  Result<std::uint64_t> mt_sized = size_of(*mt);
  if (!mt_sized) return Error{mt_sized.error()};
  if (std::optional<std::uint64_t> bits = udata(m, DW_AT_bit_size)) {
    if (Status entered = enter_bit_field(p, m, *bits, location, *mt_sized); !entered) return entered;
  } else {
    p.address += location;
  }
  p.type = *mt;
  return {};
}

// `[index]` applied where the walk stands.
Status enter_index(Place& p, std::uint64_t index) {
  if (p.dims.empty()) {
    Result<Dwarf_Die> peeled = peel(p.type);
    if (!peeled) return Error{peeled.error()};
    Dwarf_Die a = *peeled;
    if (dwarf_tag(&a) != DW_TAG_array_type) {
      return Error{"[" + std::to_string(index) + "] applied to a " + shown_type(p.type) + ", which is not an array"};
    }
    if (Status entered = enter_array(p, a); !entered) return entered;
  }
  const std::uint64_t n = p.dims.front();
  if (index >= n) return Error{"index " + std::to_string(index) + " is outside 0.." + std::to_string(n - 1)};
  // The array's whole size is bounded, so none of this overflows.
  std::uint64_t inner = p.element_size;
  for (std::size_t k = 1; k < p.dims.size(); ++k) inner *= p.dims[k];
  p.address += index * inner;
  p.dims.erase(p.dims.begin());
  if (p.dims.empty()) {
    p.type = *p.element;
    p.element.reset();
  }
  return {};
}

// A whole array (or what an index left of one): a snapshot of scalars.
Status sample_array(Variable& v, Place& p, const std::string& expression, bool flatten) {
  if (p.dims.size() > 1 && flatten) {
    std::uint64_t all = 1;
    for (std::uint64_t d : p.dims) all *= d;
    p.dims = {all};
  }
  if (p.dims.size() > 1) {
    return Error{"'" + expression + "' is an array of arrays; index it down to one dimension (" + expression + "[0])"};
  }
  Result<Scalar> s = scalar(*p.element, expression + "[0]");
  if (!s) return Error{s.error()};
  v.type = *s;
  v.array = true;
  v.count = static_cast<std::uint32_t>(p.dims[0]);
  v.stride = static_cast<std::uint32_t>(p.element_size ? p.element_size : s->size);
  return {};
}

Status sample_scalar(Variable& v, const Place& p, const std::string& expression) {
  Result<Scalar> s = scalar(p.type, expression);
  if (!s) return Error{s.error()};
  v.type = *s;
  if (p.bit_size) {
    if (v.type.kind == Scalar::Kind::Float) return refusal(expression, "a floating bit field cannot be sampled");
    if (p.bit_offset + p.bit_size > v.type.size * 8) {
      return refusal(expression, "a bit field of " + std::to_string(p.bit_size) + " bits at bit " +
                                     std::to_string(p.bit_offset) + " does not fit its " +
                                     std::to_string(v.type.size) + "-byte type");
    }
    v.type.bit_offset = p.bit_offset;
    v.type.bit_size = p.bit_size;
    v.type.c_type += " : " + std::to_string(p.bit_size);
  }
  v.stride = v.type.size;
  return {};
}

// What the walk ended at, as a variable to sample.
Result<Variable> sampled(Place p, const std::string& expression, bool flatten) {
  Variable v;
  v.name = expression;
  if (p.dims.empty()) {
    Result<Dwarf_Die> peeled = peel(p.type);
    if (!peeled) return refusal(expression, peeled.error());
    Dwarf_Die a = *peeled;
    if (dwarf_tag(&a) == DW_TAG_array_type) {
      if (Status entered = enter_array(p, a); !entered) return refusal(expression, entered.error());
    }
  }
  Status typed = p.dims.empty() ? sample_scalar(v, p, expression) : sample_array(v, p, expression, flatten);
  if (!typed) return Error{typed.error()};
  const std::uint64_t extent = std::uint64_t{v.count - 1} * v.stride + v.type.size;
  if (p.address > 0xFFFFFFFFu || extent > 0x100000000u - p.address) {
    return refusal(expression, "at " + std::to_string(p.address) + " with " + std::to_string(extent) +
                                   " bytes, it runs past the end of the address space");
  }
  v.address = static_cast<std::uint32_t>(p.address);
  return v;
}

}  // namespace

Result<Variable> DebugInfo::variable(const std::string& expression, bool flatten) const {
  auto parsed = parse(expression);
  if (!parsed) return Error{parsed.error()};
  std::vector<std::string> path = parsed->first;
  const std::string name = path.back();
  path.pop_back();
  auto found = impl_->find(path, name, expression);
  if (!found) return Error{found.error()};
  Dwarf_Die var = found->first;
  std::optional<Dwarf_Die> t0 = type_of(&var);
  if (!t0) return Error{"'" + expression + "' has no type in the debug information"};
  Place p;
  p.address = found->second;
  p.type = *t0;
  for (const Step& st : parsed->second) {
    if (p.bit_size) return refusal(expression, "a bit field has no members or elements");
    Status entered = st.member ? enter_member(p, st.name) : enter_index(p, st.index);
    if (!entered) return refusal(expression, entered.error());
  }
  return sampled(std::move(p), expression, flatten);
}

std::vector<std::string> DebugInfo::variable_names() const {
  std::vector<std::string> names;
  impl_->each_cu([&](Dwarf_Die cu) {
    Impl::each_child(cu, [&](Dwarf_Die c) {
      const int tag = dwarf_tag(&c);
      const std::string n = name_of(&c);
      if (tag == DW_TAG_variable && !n.empty() && impl_->address(c, n)) names.push_back(n);
      if (tag != DW_TAG_subprogram || n.empty()) return;
      std::function<void(Dwarf_Die)> walk = [&](Dwarf_Die scope) {
        Impl::each_child(scope, [&](Dwarf_Die v) {
          const int t = dwarf_tag(&v);
          if (t == DW_TAG_variable && static_address(&v) && !name_of(&v).empty()) names.push_back(n + "::" + name_of(&v));
          if (t == DW_TAG_lexical_block) walk(v);
        });
      };
      walk(c);
    });
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::uint32_t> DebugInfo::line_address(const std::string& file, int line) const {
  std::optional<std::uint32_t> best;
  impl_->each_cu([&](Dwarf_Die cu) {
    Dwarf_Lines* lines = nullptr;
    std::size_t n = 0;
    if (dwarf_getsrclines(&cu, &lines, &n) != 0) return;
    for (std::size_t i = 0; i < n; ++i) {
      Dwarf_Line* l = dwarf_onesrcline(lines, i);
      int no = 0;
      bool stmt = false;
      Dwarf_Addr a = 0;
      if (dwarf_lineno(l, &no) != 0 || no != line) continue;
      if (dwarf_linebeginstatement(l, &stmt) != 0 || !stmt) continue;
      const char* src = dwarf_linesrc(l, nullptr, nullptr);
      if (!src) continue;
      const std::string s = src;
      const bool same = s == file || (s.size() > file.size() && s.compare(s.size() - file.size(), file.size(), file) == 0 &&
                                      s[s.size() - file.size() - 1] == '/');
      if (!same || dwarf_lineaddr(l, &a) != 0) continue;
      if (!best || a < *best) best = static_cast<std::uint32_t>(a);
    }
  });
  if (!best) return Error{"no code for line " + std::to_string(line) + " of '" + file + "' in " + impl_->path};
  return *best;
}

std::uint64_t decode(const Scalar& t, const std::uint8_t* b) {
  std::uint64_t raw = 0;
  for (unsigned i = 0; i < t.size; ++i) raw |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  if (t.kind == Scalar::Kind::Float) {
    double d = 0;
    if (t.size == 4) {
      float f = 0;
      const std::uint32_t w = static_cast<std::uint32_t>(raw);
      std::memcpy(&f, &w, 4);
      d = f;
    } else {
      std::memcpy(&d, &raw, 8);
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    return bits;
  }
  unsigned width = t.size * 8;
  if (t.bit_size) {
    raw >>= t.bit_offset;
    width = t.bit_size;
  }
  if (width < 64) {
    raw &= (std::uint64_t{1} << width) - 1;
    if (t.kind == Scalar::Kind::Signed && (raw >> (width - 1)) & 1) raw |= ~std::uint64_t{0} << width;
  }
  return raw;
}

void append_formatted(std::string& out, const Scalar& t, std::uint64_t bits) {
  // to_chars with a precision writes what printf's %.Ng does, without its
  // locale and format parsing: a big trace's save formats millions.
  char buf[40];
  std::to_chars_result r{};
  if (t.kind == Scalar::Kind::Float) {
    double d = 0;
    std::memcpy(&d, &bits, 8);
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, t.size == 4 ? 9 : 17);
  } else if (t.kind == Scalar::Kind::Signed) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(bits));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(bits));
  }
  out.append(buf, r.ptr);
}

std::string format(const Scalar& t, std::uint64_t bits) {
  std::string out;
  append_formatted(out, t, bits);
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> encode(const Scalar& t, const std::string& text) {
  const unsigned width = t.bit_size ? t.bit_size : t.size * 8;
  const std::uint64_t field = width < 64 ? (std::uint64_t{1} << width) - 1 : ~std::uint64_t{0};
  const std::uint64_t mask = t.bit_size ? field << t.bit_offset : (t.size < 8 ? (std::uint64_t{1} << (t.size * 8)) - 1 : ~std::uint64_t{0});
  char* end = nullptr;
  errno = 0;
  if (t.kind == Scalar::Kind::Float) {
    const double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE) return Error{"'" + text + "' is not a number for a " + t.c_type};
    std::uint64_t raw = 0;
    if (t.size == 4) {
      const float f = static_cast<float>(d);
      std::uint32_t w = 0;
      std::memcpy(&w, &f, 4);
      raw = w;
    } else {
      std::memcpy(&raw, &d, 8);
    }
    return std::make_pair(raw, mask);
  }
  long long value = 0;
  if (t.kind == Scalar::Kind::Signed) {
    value = std::strtoll(text.c_str(), &end, 0);
  } else {
    if (!text.empty() && text[0] == '-') return Error{"'" + text + "' does not fit a " + t.c_type};
    value = static_cast<long long>(std::strtoull(text.c_str(), &end, 0));
  }
  if (text.empty() || *end != '\0') return Error{"'" + text + "' is not a number for a " + t.c_type};
  bool fits = errno != ERANGE;
  if (fits && width < 64) {
    if (t.kind == Scalar::Kind::Signed) {
      const long long lo = -(1LL << (width - 1)), hi = (1LL << (width - 1)) - 1;
      fits = value >= lo && value <= hi;
    } else {
      fits = static_cast<unsigned long long>(value) <= field;
    }
  }
  if (!fits) return Error{"'" + text + "' does not fit a " + t.c_type};
  std::uint64_t raw = static_cast<std::uint64_t>(value) & field;
  if (t.bit_size) raw <<= t.bit_offset;
  return std::make_pair(raw, mask);
}

}  // namespace sim::trace
