#include "board/elf_image.h"

#include <cxxabi.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sim {

namespace {

constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kPfX = 1;
constexpr std::uint32_t kPfW = 2;

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& f) : f_(f) {}
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= f_.size() && size <= f_.size() - offset;
  }
  std::uint32_t u32(std::uint64_t o) const {
    return f_[o] | (f_[o + 1] << 8) | (f_[o + 2] << 16) | (static_cast<std::uint32_t>(f_[o + 3]) << 24);
  }
  std::uint16_t u16(std::uint64_t o) const { return static_cast<std::uint16_t>(f_[o] | (f_[o + 1] << 8)); }
  std::uint8_t u8(std::uint64_t o) const { return f_[o]; }
  const std::uint8_t* at(std::uint64_t o) const { return f_.data() + o; }
  std::size_t size() const { return f_.size(); }

 private:
  const std::vector<std::uint8_t>& f_;
};

Error fault(const std::string& name, const std::string& what) {
  return Error{name + ": " + what};
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string demangle(const std::string& raw) {
  if (raw.rfind("_Z", 0) != 0) return raw;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status),
                                             std::free);
  if (status != 0 || !out) return raw;
  return out.get();
}

namespace {

// Scope-free name of a demangled symbol: parameter lists dropped.
std::string without_parameters(std::string_view name) {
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

SymbolTable::SymbolTable(const SymbolTable& other)
    : names_(other.names_),
      raw_bytes_(other.raw_bytes_),
      derived_bytes_(other.derived_bytes_),
      entries_(other.entries_),
      by_name_(other.by_name_) {
  for (std::uint32_t id = 0; id < names_.size(); ++id) ids_.emplace(names_[id], id);
  derived_ = other.derived_;
}

SymbolTable& SymbolTable::operator=(const SymbolTable& other) {
  if (this != &other) *this = SymbolTable(other);
  return *this;
}

std::uint32_t SymbolTable::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(names_.back(), id);
  return id;
}

void SymbolTable::derive(std::uint32_t raw, std::array<std::uint32_t, 4>& names) {
  names = {raw, raw, raw, kNone};
  const std::string& raw_name = names_[raw];
  raw_bytes_ += raw_name.size();
  std::string demangled = raw_name.size() <= kMaxDemangledInput ? demangle(raw_name) : raw_name;
  std::string base = without_parameters(demangled);
  const std::size_t scope = base.rfind("::");
  std::string last = scope == std::string::npos ? std::string() : base.substr(scope + 2);
  // Each new name costs its text and about 64 bytes of string, slot and
  // hash entry: counted, so that short names cannot grow the table either.
  constexpr std::size_t kPerName = 64;
  const std::size_t extra = (demangled == raw_name ? 0 : demangled.size() + kPerName) +
                            (base == demangled ? 0 : base.size() + kPerName) + (last.empty() ? 0 : last.size() + kPerName);
  if (demangled.size() > kMaxSymbolName || derived_bytes_ + extra > 4 * raw_bytes_ + (1u << 20)) return;
  derived_bytes_ += extra;
  names[1] = intern(demangled);
  names[2] = intern(base);
  if (!last.empty()) names[3] = intern(last);
}

void SymbolTable::add(std::string_view raw_name, std::uint32_t address, std::uint32_t size, bool function, bool object,
                      bool global) {
  const std::uint32_t raw = intern(raw_name);
  auto [it, fresh] = derived_.try_emplace(raw);
  if (fresh) derive(raw, it->second);
  entries_.push_back({it->second, address, size, function, object, global});
}

void SymbolTable::index() {
  derived_ = {};
  for (int level = 0; level < 4; ++level) {
    auto& list = by_name_[level];
    list.clear();
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].names[level] != kNone) list.emplace_back(entries_[i].names[level], i);
    }
    std::sort(list.begin(), list.end());
  }
}

Symbol SymbolTable::at(std::size_t i) const {
  const Entry& e = entries_[i];
  Symbol s;
  s.raw_name = names_[e.names[0]];
  s.name = names_[e.names[1]];
  s.address = e.address;
  s.size = e.size;
  s.function = e.function;
  s.object = e.object;
  s.global = e.global;
  return s;
}

std::optional<Symbol> SymbolTable::find(std::string_view name) const {
  auto id = ids_.find(name);
  if (id == ids_.end()) return std::nullopt;
  for (const auto& list : by_name_) {
    auto first = std::lower_bound(list.begin(), list.end(), std::make_pair(id->second, std::uint32_t{0}));
    const Entry* best = nullptr;
    std::uint32_t best_index = 0;
    for (auto it = first; it != list.end() && it->first == id->second; ++it) {
      const Entry& e = entries_[it->second];
      if (!best || (best->size == 0 && e.size != 0)) {
        best = &e;
        best_index = it->second;
      }
    }
    if (best) return at(best_index);
  }
  return std::nullopt;
}

std::optional<Symbol> SymbolTable::at_address(std::uint32_t address) const {
  const Entry* best = nullptr;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const std::uint32_t start = e.address & ~1u;
    const bool hit = (e.size > 0) ? (address >= start && address - start < e.size) : address == start;
    if (hit && (!best || (best->size == 0 && e.size != 0))) {
      best = &e;
      best_index = i;
    }
  }
  if (!best) return std::nullopt;
  return at(best_index);
}

std::size_t SymbolTable::memory() const {
  // Each string's heap block (none for a short one) and the deque's slot;
  // a hash node of a view and an id, and a bucket, per name.
  std::size_t bytes = names_.size() * (sizeof(std::string) + sizeof(std::string_view) + sizeof(std::uint32_t) +
                                       2 * sizeof(void*) + sizeof(void*));
  for (const std::string& n : names_) {
    if (n.capacity() > 15) bytes += n.capacity() + 1;
  }
  bytes += entries_.capacity() * sizeof(Entry);
  for (const auto& list : by_name_) bytes += list.capacity() * sizeof(list[0]);
  return bytes;
}

namespace {

// A 32-bit little-endian ARM file with its header whole.
Status check_header(const std::string& name, const Reader& r, std::size_t file_size) {
  if (!r.has(0, 16) || std::memcmp(r.at(0), "\x7f" "ELF", 4) != 0) {
    return fault(name, "not an ELF file (no ELF magic at the start)");
  }
  if (r.u8(4) != 1) {
    return fault(name, r.u8(4) == 2 ? "a 64-bit ELF file; the board needs a 32-bit ARM image"
                                    : "unknown ELF class " + std::to_string(r.u8(4)));
  }
  if (r.u8(5) != 1) {
    return fault(name, r.u8(5) == 2 ? "a big-endian ELF file; the board is little-endian"
                                    : "unknown ELF data encoding " + std::to_string(r.u8(5)));
  }
  if (!r.has(0, 52)) return fault(name, "truncated: the ELF header needs 52 bytes, the file has " +
                                            std::to_string(file_size));
  if (r.u16(18) != kMachineArm) {
    return fault(name, "not an ARM image (ELF machine " + std::to_string(r.u16(18)) + ")");
  }
  return {};
}

// The loadable segments, each whole in the file; at least one.
Status read_segments(const std::string& name, const Reader& r, std::vector<Segment>& segments) {
  const std::uint32_t phoff = r.u32(28);
  const std::uint16_t phentsize = r.u16(42);
  const std::uint16_t phnum = r.u16(44);
  if (phnum > 0) {
    if (phentsize < 32) return fault(name, "program header entries of " + std::to_string(phentsize) +
                                               " bytes; 32 needed");
    if (!r.has(phoff, std::uint64_t{phentsize} * phnum)) {
      return fault(name, "truncated: the program headers at offset " + hex(phoff) + " run past the end of the file");
    }
  }
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    Segment s;
    const std::uint32_t offset = r.u32(ph + 4);
    s.vaddr = r.u32(ph + 8);
    s.paddr = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16);
    s.memsz = r.u32(ph + 20);
    const std::uint32_t flags = r.u32(ph + 24);
    s.executable = (flags & kPfX) != 0;
    s.writable = (flags & kPfW) != 0;
    if (filesz > s.memsz) {
      return fault(name, "segment " + std::to_string(i) + " has more bytes in the file (" + hex(filesz) +
                             ") than in memory (" + hex(s.memsz) + ")");
    }
    if (!r.has(offset, filesz)) {
      return fault(name, "truncated: segment " + std::to_string(i) + " needs file bytes " + hex(offset) +
                             " to " + hex(std::uint64_t{offset} + filesz) + ", the file has " +
                             hex(r.size()));
    }
    s.bytes.assign(r.at(offset), r.at(offset) + filesz);
    segments.push_back(std::move(s));
  }
  if (segments.empty()) return fault(name, "no loadable segment");
  return {};
}

struct SectionHeaders {
  std::uint32_t offset;
  std::uint16_t entry_size;
  std::uint16_t count;
  std::uint64_t at(std::uint32_t index) const { return offset + std::uint64_t{index} * entry_size; }
};

// The symbol table whose section header is at `sh`, and its strings.
Status read_symbol_table(const std::string& name, const Reader& r, const SectionHeaders& sections,
                         std::uint64_t sh, SymbolTable& symbols) {
  const std::uint32_t sym_off = r.u32(sh + 16);
  const std::uint32_t sym_size = r.u32(sh + 20);
  const std::uint32_t link = r.u32(sh + 24);
  const std::uint32_t entsize = r.u32(sh + 36);
  if (entsize < 16) return fault(name, "symbol entries of " + std::to_string(entsize) + " bytes; 16 needed");
  if (link >= sections.count) return fault(name, "the symbol table names a string table that does not exist");
  const std::uint64_t strsh = sections.at(link);
  const std::uint32_t str_off = r.u32(strsh + 16);
  const std::uint32_t str_size = r.u32(strsh + 20);
  if (!r.has(sym_off, sym_size) || !r.has(str_off, str_size)) {
    return fault(name, "truncated: the symbol table or its strings run past the end of the file");
  }
  if (sym_size / entsize > kMaxSymbols) {
    return fault(name, "a symbol table of " + std::to_string(sym_size / entsize) + " entries; at most " +
                           std::to_string(kMaxSymbols) + " are read");
  }
  for (std::uint64_t e = sym_off; e + entsize <= std::uint64_t{sym_off} + sym_size; e += entsize) {
    const std::uint32_t name_index = r.u32(e);
    const std::uint8_t info = r.u8(e + 12);
    const std::uint8_t type = info & 0xF;
    if (name_index == 0 || name_index >= str_size) continue;
    if (type == 3 || type == 4) continue;  // section and file names
    const char* p = reinterpret_cast<const char*>(r.at(str_off + name_index));
    const std::size_t max = str_size - name_index;
    const std::size_t len = strnlen(p, std::min(max, kMaxSymbolName + 1));
    if (len > kMaxSymbolName) {
      return fault(name, "symbol " + std::to_string((e - sym_off) / entsize) + " has a name of more than " +
                             std::to_string(kMaxSymbolName) + " bytes");
    }
    if (len == max) return fault(name, "a symbol name runs past the end of its string table");
    const std::string_view raw_name(p, len);
    if (!raw_name.empty() && raw_name[0] == '$') continue;  // mapping symbols $a, $d, $t
    symbols.add(raw_name, r.u32(e + 4), r.u32(e + 8), type == 2, type == 1, (info >> 4) != 0);
  }
  return {};
}

// Symbols are optional (a stripped image still runs), but a symbol table
// that is there must be whole.
Status read_symbols(const std::string& name, const Reader& r, SymbolTable& symbols) {
  const SectionHeaders sections{r.u32(32), r.u16(46), r.u16(48)};
  if (sections.count == 0 || sections.offset == 0) return {};
  if (sections.entry_size < 40) return fault(name, "section header entries of " +
                                                       std::to_string(sections.entry_size) + " bytes; 40 needed");
  if (!r.has(sections.offset, std::uint64_t{sections.entry_size} * sections.count)) {
    return fault(name, "truncated: the section headers at offset " + hex(sections.offset) +
                           " run past the end of the file");
  }
  for (std::uint16_t i = 0; i < sections.count; ++i) {
    const std::uint64_t sh = sections.at(i);
    if (r.u32(sh + 4) != kShtSymtab) continue;
    if (Status s = read_symbol_table(name, r, sections, sh, symbols); !s) return s;
  }
  return {};
}

}  // namespace

Result<ElfImage> parse_elf(const std::string& name, const std::vector<std::uint8_t>& file) {
  Reader r(file);
  if (Status s = check_header(name, r, file.size()); !s) return Error{s.error()};
  ElfImage image;
  image.path = name;
  image.entry = r.u32(24);
  if (Status s = read_segments(name, r, image.segments); !s) return Error{s.error()};
  if (Status s = read_symbols(name, r, image.symbols); !s) return Error{s.error()};
  image.symbols.index();
  return image;
}

Result<ElfImage> read_elf_file(const std::string& path) {
  // Opened without blocking, so that a FIFO with no writer cannot hang us;
  // only a regular file is read, and only up to kMaxImageFile bytes, so that
  // a device (/dev/zero) or a huge file is refused before reading anything.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error{path + ": cannot open the file (" + std::strerror(errno) + ")"};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{path + ": cannot look at the file (" + std::strerror(errno) + ")"};
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    return Error{path + ": " + what + ", not a board image (an image is a regular file)"};
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFile) {
    return Error{path + ": " + std::to_string(st.st_size) + " bytes; a board image is at most " +
                 std::to_string(kMaxImageFile) + " bytes (" + std::to_string(kMaxImageFile >> 20) + " MiB)"};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{path + ": read error after " + std::to_string(got) + " bytes (" + std::strerror(errno) + ")"};
    if (n == 0) break;  // shrank while we read: parse what there is
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return parse_elf(path, bytes);
}

}  // namespace sim
