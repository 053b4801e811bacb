// The symbol table and the demangler on hostile names: the board image with
// its .strtab swapped for the input and a .symtab of one routine per name
// in it. The loader keeps the table or refuses it with text; every name
// kept is found again; what the table holds stays within a bound of the
// input's size.
#include <memory>

#include "board/elf_image.h"
#include "image_sections.h"

namespace {

const std::vector<std::uint8_t>& image() {
  static const std::vector<std::uint8_t> bytes = fuzz::read_file(fuzz::image_path());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The names: the input with a terminating NUL; a symbol for each name.
  std::vector<std::uint8_t> strtab(data, data + size);
  strtab.push_back(0);
  std::vector<std::uint8_t> symtab(16, 0);
  std::vector<std::string> names;
  for (std::size_t at = 1; at < strtab.size(); ++at) {
    if (strtab[at - 1] != 0 || strtab[at] == 0) continue;
    std::vector<std::uint8_t> e(16, 0);
    fuzz::put32(e, 0, static_cast<std::uint32_t>(at));
    fuzz::put32(e, 4, 0x00A00000 + 4 * static_cast<std::uint32_t>(names.size()));
    fuzz::put32(e, 8, 4);
    e[12] = 0x12;  // a global routine
    e[14] = 2;
    symtab.insert(symtab.end(), e.begin(), e.end());
    names.emplace_back(reinterpret_cast<const char*>(strtab.data()) + at);
  }
  const auto elf = fuzz::with_sections(image(), {{".symtab", symtab}, {".strtab", strtab}});
  sim::Result<sim::ElfImage> parsed = sim::parse_elf("input", elf);
  if (!parsed) {
    fuzz::expect(parsed.error().rfind("input: ", 0) == 0, "a refusal that does not name the file: " + parsed.error());
    return 0;
  }
  const sim::SymbolTable& table = parsed->symbols;
  for (const std::string& n : names) {
    if (n[0] == '$') continue;  // mapping symbols are not kept
    std::optional<sim::Symbol> s = table.find(n);
    fuzz::expect(s.has_value(), "a name not found again: " + n.substr(0, 80));
    fuzz::expect(s->raw_name == n || s->name == n, "found as another: " + n.substr(0, 80));
    fuzz::expect(s->name.size() <= sim::kMaxSymbolName, "a demangled name past the limit");
  }
  (void)table.at_address(0x00A00000);
  // The table's promise: about 8 bytes for each byte of the symbol table
  // and its strings, plus 1 MiB (with room for the image's other bytes).
  const std::size_t image_bytes = elf.size();
  fuzz::expect(table.memory() <= 8 * image_bytes + (2u << 20),
               "the symbol table holds " + std::to_string(table.memory()) + " bytes for an image of " +
                   std::to_string(image_bytes));
  return 0;
}
