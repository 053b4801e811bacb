#include "trace/variables.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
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
  if (n != 1 || ops[0].atom != DW_OP_addr) return std::nullopt;
  return static_cast<std::uint32_t>(ops[0].number);
}

// The name a person reads for a type: typedef names kept, qualifiers dropped.
std::string type_name(Dwarf_Die t) {
  for (int depth = 0; depth < 16; ++depth) {
    const int tag = dwarf_tag(&t);
    if (tag == DW_TAG_const_type || tag == DW_TAG_volatile_type || tag == DW_TAG_restrict_type) {
      std::optional<Dwarf_Die> next = type_of(&t);
      if (!next) return "void";
      t = *next;
      continue;
    }
    const std::string n = name_of(&t);
    switch (tag) {
      case DW_TAG_pointer_type: {
        std::optional<Dwarf_Die> to = type_of(&t);
        return (to ? type_name(*to) : std::string("void")) + " *";
      }
      case DW_TAG_enumeration_type: return "enum " + (n.empty() ? std::string("(anonymous)") : n);
      case DW_TAG_structure_type: return "struct " + (n.empty() ? std::string("(anonymous)") : n);
      case DW_TAG_union_type: return "union " + (n.empty() ? std::string("(anonymous)") : n);
      case DW_TAG_subroutine_type: return "function";
      default: return n.empty() ? "?" : n;
    }
  }
  return "?";
}

// Qualifiers and typedefs off.
Dwarf_Die peel(Dwarf_Die t) {
  Dwarf_Die out;
  return dwarf_peel_type(&t, &out) == 0 ? out : t;
}

struct ArrayDims {
  std::vector<std::optional<std::uint64_t>> counts;  // outermost first; nullopt: no bound
  Dwarf_Die element;
};

ArrayDims array_dims(Dwarf_Die array) {
  ArrayDims d;
  d.element = *type_of(&array);
  Dwarf_Die c;
  if (dwarf_child(&array, &c) != 0) return d;
  do {
    if (dwarf_tag(&c) != DW_TAG_subrange_type) continue;
    if (std::optional<std::uint64_t> n = udata(&c, DW_AT_count)) {
      d.counts.push_back(*n);
    } else if (std::optional<std::uint64_t> ub = udata(&c, DW_AT_upper_bound)) {
      d.counts.push_back(*ub + 1);
    } else {
      d.counts.push_back(std::nullopt);
    }
  } while (dwarf_siblingof(&c, &c) == 0);
  return d;
}

std::optional<std::uint64_t> size_of(Dwarf_Die t) {
  Dwarf_Word w = 0;
  if (dwarf_aggregate_size(&t, &w) != 0) return std::nullopt;
  return w;
}

// Where a lookup stands while the expression is walked.
struct Place {
  std::uint32_t address = 0;
  Dwarf_Die type;                  // as declared (typedefs kept)
  std::vector<std::uint64_t> dims; // remaining array dimensions when walking a multi-dimensional array
  std::optional<Dwarf_Die> element;
  unsigned bit_offset = 0, bit_size = 0;  // set by a bit-field member
};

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
    while (dwarf_nextcu(dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      if (dwarf_offdie(dwarf, off + header, &cu)) fn(cu);
      off = next;
    }
  }

  // Variables directly in `scope`, or in its lexical blocks (recursively).
  template <class Fn>
  static void each_child(Dwarf_Die scope, Fn fn) {
    Dwarf_Die c;
    if (dwarf_child(&scope, &c) != 0) return;
    do fn(c);
    while (dwarf_siblingof(&c, &c) == 0);
  }

  static void locals(Dwarf_Die scope, const std::string& name, std::vector<Dwarf_Die>& out) {
    each_child(scope, [&](Dwarf_Die c) {
      const int tag = dwarf_tag(&c);
      if (tag == DW_TAG_variable && name_of(&c) == name && static_address(&c)) out.push_back(c);
      if (tag == DW_TAG_lexical_block) locals(c, name, out);
    });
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
        each_cu([&](Dwarf_Die cu) {
          each_child(cu, [&](Dwarf_Die c) {
            if (dwarf_tag(&c) == DW_TAG_subprogram) locals(c, name, found);
          });
        });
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
      for (Dwarf_Die s : in) locals(s, name, found);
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
// are the parent's), with its offset from the start of `s`.
std::optional<std::pair<Dwarf_Die, std::uint64_t>> member(Dwarf_Die s, const std::string& name,
                                                          std::vector<std::string>* all) {
  Dwarf_Die c;
  if (dwarf_child(&s, &c) != 0) return std::nullopt;
  do {
    if (dwarf_tag(&c) != DW_TAG_member) continue;
    const std::string n = name_of(&c);
    const std::uint64_t offset = udata(&c, DW_AT_data_member_location).value_or(0);
    if (n == name) return std::make_pair(c, offset);
    if (n.empty()) {
      if (std::optional<Dwarf_Die> t = type_of(&c)) {
        if (auto inner = member(peel(*t), name, all)) return std::make_pair(inner->first, offset + inner->second);
      }
    } else if (all) {
      all->push_back(n);
    }
  } while (dwarf_siblingof(&c, &c) == 0);
  return std::nullopt;
}

// A sampleable scalar from a peeled type, or why not.
Result<Scalar> scalar(Dwarf_Die declared, const std::string& shown) {
  Dwarf_Die t = peel(declared);
  Scalar s;
  s.c_type = type_name(declared);
  const int tag = dwarf_tag(&t);
  const std::uint64_t size = size_of(t).value_or(0);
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
        Dwarf_Die u = peel(*under);
        const std::uint64_t enc = udata(&u, DW_AT_encoding).value_or(0);
        if (enc == DW_ATE_signed || enc == DW_ATE_signed_char) s.kind = Scalar::Kind::Signed;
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

}  // namespace

Result<Variable> DebugInfo::variable(const std::string& expression) const {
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
    if (p.bit_size) return Error{"'" + expression + "': a bit field has no members or elements"};
    if (st.member) {
      if (!p.dims.empty()) return Error{"'" + expression + "': '." + st.name + "' applied to an array; index it first"};
      Dwarf_Die s = peel(p.type);
      const int tag = dwarf_tag(&s);
      if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type && tag != DW_TAG_union_type) {
        return Error{"'" + expression + "': '." + st.name + "' applied to a " + type_name(p.type) + ", which has no members"};
      }
      std::vector<std::string> names;
      auto found_member = member(s, st.name, &names);
      if (!found_member) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        return Error{"'" + expression + "': " + type_name(p.type) + " has no member '" + st.name + "' (it has " + list + ")"};
      }
      Dwarf_Die member_die = found_member->first;
      Dwarf_Die* m = &member_die;
      // Offset of an unnamed union or structure that holds the member.
      const std::uint64_t outer = found_member->second - udata(m, DW_AT_data_member_location).value_or(0);
      p.address += static_cast<std::uint32_t>(outer);
      std::optional<Dwarf_Die> mt = type_of(m);
      if (!mt) return Error{"'" + expression + "': member '" + st.name + "' has no type"};
      const std::uint64_t mt_size = size_of(peel(*mt)).value_or(0);
      if (std::optional<std::uint64_t> bits = udata(m, DW_AT_bit_size)) {
        if (std::optional<std::uint64_t> dbo = udata(m, DW_AT_data_bit_offset)) {
          // Bits from the start of the structure, least significant first.
          // Read the aligned unit of the member's type that holds them.
          const std::uint64_t unit = mt_size ? mt_size : 4;
          const std::uint64_t byte = (*dbo / 8) / unit * unit;
          const std::uint64_t lsb = *dbo - byte * 8;
          if (lsb + *bits > unit * 8) return Error{"'" + expression + "': a bit field across storage units cannot be sampled"};
          p.address += static_cast<std::uint32_t>(byte);
          p.bit_offset = static_cast<unsigned>(lsb);
        } else {
          // Older form: offset of the unit, bits counted from its top.
          const std::uint64_t unit = udata(m, DW_AT_byte_size).value_or(mt_size);
          const std::uint64_t from_top = udata(m, DW_AT_bit_offset).value_or(0);
          p.address += static_cast<std::uint32_t>(udata(m, DW_AT_data_member_location).value_or(0));
          p.bit_offset = static_cast<unsigned>(unit * 8 - from_top - *bits);
        }
        p.bit_size = static_cast<unsigned>(*bits);
      } else {
        p.address += static_cast<std::uint32_t>(udata(m, DW_AT_data_member_location).value_or(0));
      }
      p.type = *mt;
      continue;
    }
    // An index.
    if (p.dims.empty()) {
      Dwarf_Die a = peel(p.type);
      if (dwarf_tag(&a) != DW_TAG_array_type) {
        return Error{"'" + expression + "': [" + std::to_string(st.index) + "] applied to a " + type_name(p.type) +
                     ", which is not an array"};
      }
      ArrayDims d = array_dims(a);
      for (const auto& c : d.counts) {
        if (!c) return Error{"'" + expression + "': the array has no bound in the debug information"};
        p.dims.push_back(*c);
      }
      p.element = d.element;
    }
    const std::uint64_t n = p.dims.front();
    if (st.index >= n) {
      return Error{"'" + expression + "': index " + std::to_string(st.index) + " is outside 0.." + std::to_string(n - 1)};
    }
    std::uint64_t inner = size_of(peel(*p.element)).value_or(0);
    for (std::size_t k = 1; k < p.dims.size(); ++k) inner *= p.dims[k];
    p.address += static_cast<std::uint32_t>(st.index * inner);
    p.dims.erase(p.dims.begin());
    if (p.dims.empty()) {
      p.type = *p.element;
      p.element.reset();
    }
  }

  Variable v;
  v.name = expression;
  v.address = p.address;
  // A whole array (or what an index left of one): a snapshot of scalars.
  if (p.dims.empty()) {
    Dwarf_Die a = peel(p.type);
    if (dwarf_tag(&a) == DW_TAG_array_type) {
      ArrayDims d = array_dims(a);
      for (const auto& c : d.counts) {
        if (!c) return Error{"'" + expression + "': the array has no bound in the debug information"};
        p.dims.push_back(*c);
      }
      p.element = d.element;
    }
  }
  if (!p.dims.empty()) {
    if (p.dims.size() > 1) {
      return Error{"'" + expression + "' is an array of arrays; index it down to one dimension (" + expression + "[0])"};
    }
    Result<Scalar> s = scalar(*p.element, expression + "[0]");
    if (!s) return Error{s.error()};
    v.type = *s;
    v.array = true;
    v.count = static_cast<std::uint32_t>(p.dims[0]);
    v.stride = static_cast<std::uint32_t>(size_of(peel(*p.element)).value_or(s->size));
    return v;
  }
  Result<Scalar> s = scalar(p.type, expression);
  if (!s) return Error{s.error()};
  v.type = *s;
  if (p.bit_size) {
    if (v.type.kind == Scalar::Kind::Float) return Error{"'" + expression + "': a floating bit field cannot be sampled"};
    v.type.bit_offset = p.bit_offset;
    v.type.bit_size = p.bit_size;
    v.type.c_type += " : " + std::to_string(p.bit_size);
  }
  v.stride = v.type.size;
  return v;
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

std::string format(const Scalar& t, std::uint64_t bits) {
  char buf[40];
  if (t.kind == Scalar::Kind::Float) {
    double d = 0;
    std::memcpy(&d, &bits, 8);
    std::snprintf(buf, sizeof buf, t.size == 4 ? "%.9g" : "%.17g", d);
  } else if (t.kind == Scalar::Kind::Signed) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(bits));
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bits));
  }
  return buf;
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
