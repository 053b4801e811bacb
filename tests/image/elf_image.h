// Read-only view of a board image through libelf: the ELF header, the
// program headers, the section headers, the symbol table, and the bytes that
// the image puts at an address (run address for the code region, load
// address for the load image of the initialised data).
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ElfSymbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    unsigned type = 0;     // STT_*
    unsigned bind = 0;     // STB_*
    unsigned shndx = 0;    // section index, or SHN_ABS / SHN_UNDEF
    std::string section;   // name of the section it is defined in, if any
};

struct ElfSection {
    std::string name;
    GElf_Shdr header{};
};

class ElfImage {
public:
    // Opens and reads the whole file; on failure error() says what went
    // wrong with which file and ok() is false.
    explicit ElfImage(const std::string &path);
    ~ElfImage();
    ElfImage(const ElfImage &) = delete;
    ElfImage &operator=(const ElfImage &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }

    const GElf_Ehdr &header() const { return ehdr_; }
    const std::vector<GElf_Phdr> &segments() const { return phdrs_; }
    const std::vector<ElfSection> &sections() const { return sections_; }

    const ElfSection *section(const std::string &name) const;
    // First defined (or undefined, if that is all there is) symbol of the
    // name; local symbols included.
    const ElfSymbol *symbol(const std::string &name) const;
    // Value of a symbol that must exist; records an error otherwise.
    std::optional<uint32_t> value(const std::string &name) const;

    // Bytes of the file that a loader puts at [address, address + size):
    // by virtual address (physical = false) or by load address.
    // Empty if any byte of the range is not backed by file bytes.
    std::vector<uint8_t> bytes(uint32_t address, uint32_t size, bool physical = false) const;
    std::optional<uint32_t> word(uint32_t address, bool physical = false) const;

private:
    std::string path_;
    std::string error_;
    int fd_ = -1;
    Elf *elf_ = nullptr;
    GElf_Ehdr ehdr_{};
    std::vector<GElf_Phdr> phdrs_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
    std::vector<uint8_t> file_;
};
