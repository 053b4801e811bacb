/*
 * Loads an ELF file completely in the constructor, then answers lookups from what it stored. The
 * raw bytes go into file_, while libelf reads the same path through its own descriptor to supply
 * headers, sections and symbols. The first failing step sets error_ and returns, so the vectors
 * may be partly filled and callers need to test ok() first. Name lookups scan the stored vectors,
 * and word() builds on bytes(), which maps an address to a file offset through the program
 * headers.
 */
#include "elf_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Code -1 asks libelf for its most recent error, so this must run before another libelf call can
// replace it.
std::string elf_error(const std::string &what)
{
    return what + ": " + elf_errmsg(-1);
}

}  // namespace

ElfImage::ElfImage(const std::string &path) : path_(path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error_ = "cannot open " + path + ": " + std::strerror(errno) +
                 " (the firmware tree writes it: make firmware)";
        return;
    }
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    // libelf requires this version handshake before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error_ = elf_error("libelf initialisation");
        return;
    }
    fd_ = open(path.c_str(), O_RDONLY);
    if (fd_ < 0) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
        error_ = path + " is not an ELF file";
        return;
    }
    if (gelf_getehdr(elf_, &ehdr_) == nullptr) {
        error_ = elf_error(path + ": ELF header");
        return;
    }

    size_t count = 0;
    if (elf_getphdrnum(elf_, &count) != 0) {
        error_ = elf_error(path + ": program headers");
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf_, static_cast<int>(i), &ph) == nullptr) {
            error_ = elf_error(path + ": program header " + std::to_string(i));
            return;
        }
        phdrs_.push_back(ph);
    }

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf_, &shstrndx) != 0) {
        error_ = elf_error(path + ": section name table");
        return;
    }
    // Section index to name. It is filled completely before the symbol pass, because a symbol may
    // name a section at any index.
    std::map<size_t, std::string> names;
    // Starting from nullptr, elf_nextscn skips the reserved section 0, so sections_[0] is ELF
    // section 1.
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
        ElfSection s;
        if (gelf_getshdr(scn, &s.header) == nullptr) {
            error_ = elf_error(path + ": section header");
            return;
        }
        const char *n = elf_strptr(elf_, shstrndx, s.header.sh_name);
        s.name = n ? n : "";
        names[elf_ndxscn(scn)] = s.name;
        sections_.push_back(s);
    }

    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (data == nullptr || sh.sh_entsize == 0) {
            error_ = elf_error(path + ": symbol table");
            return;
        }
        const size_t n = sh.sh_size / sh.sh_entsize;
        // Entry 0 of a symbol table is the reserved null symbol. With 16-byte entries, a
        // 0x100-byte table has n = 16 and yields 15 symbols.
        for (size_t i = 1; i < n; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr)
                continue;
            ElfSymbol s;
            // For a symbol table, sh_link is the index of the string table that holds its names.
            const char *nm = elf_strptr(elf_, sh.sh_link, sym.st_name);
            s.name = nm ? nm : "";
            s.value = static_cast<uint32_t>(sym.st_value);
            s.size = static_cast<uint32_t>(sym.st_size);
            s.type = GELF_ST_TYPE(sym.st_info);
            s.bind = GELF_ST_BIND(sym.st_info);
            s.shndx = sym.st_shndx;
            // Undefined and absolute symbols normally find no entry here, so their section name
            // stays empty.
            auto it = names.find(sym.st_shndx);
            if (it != names.end())
                s.section = it->second;
            symbols_.push_back(s);
        }
    }
    if (symbols_.empty())
        error_ = path + " has no symbol table";
}

ElfImage::~ElfImage()
{
    // An early return from the constructor still leads here, hence the two tests. The descriptor
    // closes last because libelf may use it until elf_end.
    if (elf_ != nullptr)
        elf_end(elf_);
    if (fd_ >= 0)
        close(fd_);
}

const ElfSection *ElfImage::section(const std::string &name) const
{
    for (const ElfSection &s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

const ElfSymbol *ElfImage::symbol(const std::string &name) const
{
    // Remembers an undefined match while the scan goes on, since a definition later in the table
    // takes precedence.
    const ElfSymbol *undefined = nullptr;
    for (const ElfSymbol &s : symbols_) {
        if (s.name != name)
            continue;
        if (s.shndx != SHN_UNDEF)
            return &s;
        undefined = &s;
    }
    return undefined;
}

std::optional<uint32_t> ElfImage::value(const std::string &name) const
{
    const ElfSymbol *s = symbol(name);
    if (s == nullptr || s->shndx == SHN_UNDEF)
        return std::nullopt;
    return s->value;
}

std::vector<uint8_t> ElfImage::bytes(uint32_t address, uint32_t size, bool physical) const
{
    for (const GElf_Phdr &ph : phdrs_) {
        if (ph.p_type != PT_LOAD)
            continue;
        const uint64_t base = physical ? ph.p_paddr : ph.p_vaddr;
        // The sums are done in 64 bits, so address + size cannot wrap at 4 GiB.
        const uint64_t begin = address;
        const uint64_t end = begin + size;
        // The whole range must lie in one segment's file part; zero-filled memory beyond p_filesz
        // does not count.
        if (begin < base || end > base + ph.p_filesz)
            continue;
        // With base 0x00A00000 and p_offset 0x1000, address 0x00A00020 gives offset 0x1020.
        const uint64_t offset = ph.p_offset + (begin - base);
        if (offset + size > file_.size())
            return {};
        return std::vector<uint8_t>(file_.begin() + static_cast<long>(offset),
                                    file_.begin() + static_cast<long>(offset + size));
    }
    return {};
}

std::optional<uint32_t> ElfImage::word(uint32_t address, bool physical) const
{
    std::vector<uint8_t> b = bytes(address, 4, physical);
    if (b.size() != 4)
        return std::nullopt;
    // Little-endian assembly: bytes 68 C5 00 00 give 0x0000C568.
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
