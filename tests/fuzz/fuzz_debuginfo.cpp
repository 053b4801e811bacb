// The trace's variable lookup on hostile debug information: the board
// image with its .debug_info, .debug_abbrev and .debug_str swapped for the
// input's three parts. Every lookup gives a variable within the bounds the
// reader promises, or a refusal with text; nothing crashes, recurses
// without end, or allocates by a number from the file.
#include <memory>

#include "board/board.h"
#include "image_sections.h"
#include "trace/trace.h"
#include "trace/variables.h"


namespace {

const std::vector<std::uint8_t>& image() {
  static const std::vector<std::uint8_t> bytes = fuzz::read_file(fuzz::image_path());
  return bytes;
}

sim::Board& board() {
  static std::unique_ptr<sim::Board> b = [] {
    auto created = sim::Board::create();
    if (!created) fuzz::fail("board: " + created.error());
    if (sim::Status s = (*created)->load(fuzz::image_path()); !s) fuzz::fail("load: " + s.error());
    return std::move(created).value();
  }();
  return *b;
}

// Names of every form the reader takes: globals, statics of a routine,
// members, bit fields, indexes, whole arrays, and ones that are not there.
const char* const kExpressions[] = {
    "plot1", "mcount", "sinewave", "sinewave[3]", "background::bcnt1", "str2.count", "str2.name[2]",
    "vbfield.e", "vbfield.m", "vtriplearray", "vtriplearray[1]", "vtriplearray[1][0]", "vtriplearray[1][2][3]",
    "vfloat", "vdouble", "enumvar", "datas.w[1]", "datas.l", "watchdogTrigger", "ast.left", "vppppulong",
    "stra1[1].count", "func5::stat1", "nosuch", "nosuch::x", "str2.nope", "flags[4294967295]", "vstruct1_s",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto p = fuzz::parts(data, size, 3);
  const fuzz::MemoryFile file(fuzz::with_sections(image(), {{".debug_info", p[0]}, {".debug_abbrev", p[1]},
                                                            {".debug_str", p[2]}}));
  sim::Board& b = board();
  auto info = sim::trace::DebugInfo::open(file.path, [&b](const std::string& n) -> std::optional<std::uint32_t> {
    auto a = b.address_of(n);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  });
  if (!info) {
    fuzz::expect(!info.error().empty(), "a refusal without text");
    return 0;
  }
  std::vector<std::string> found;
  for (const char* e : kExpressions) {
    auto v = (*info)->variable(e);
    if (!v) {
      fuzz::expect(!v.error().empty(), std::string("a refusal without text for ") + e);
      continue;
    }
    const unsigned size_read = v->type.size;
    fuzz::expect(size_read == 1 || size_read == 2 || size_read == 4 || size_read == 8, std::string("a size of ") +
                 std::to_string(size_read) + " for " + e);
    fuzz::expect(v->count >= 1 && std::uint64_t{v->count} * v->stride <= (1u << 20) + 8, std::string("an array past the bound: ") + e);
    fuzz::expect(std::uint64_t{v->address} + std::uint64_t{v->count - 1} * v->stride + size_read <= 0x100000000ull,
                 std::string("past the end of the address space: ") + e);
    fuzz::expect(v->type.bit_offset + v->type.bit_size <= 8 * size_read, std::string("a bit field outside its unit: ") + e);
    found.push_back(e);
  }
  (void)(*info)->line_address("sieve.cpp", 100);
  // What a trace of them allocates and reads is bounded too.
  if (!found.empty()) {
    std::shared_ptr<const sim::trace::DebugInfo> shared(std::move(info).value());
    auto t = sim::trace::Trace::create(b, shared);
    if (!t) return 0;
    if ((*t)->set_variables(found, 4)) {
      for (int i = 0; i < 6; ++i) (*t)->sample(0);
      std::size_t bytes = 0;
      fuzz::expect((*t)->write_csv([&bytes](std::string_view s) -> sim::Status {
                     bytes += s.size();
                     return {};
                   }).ok(),
                   "a CSV that cannot be written to memory");
    }
  }
  return 0;
}
