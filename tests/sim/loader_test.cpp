// The ELF loader: a file that is not a board image is refused with a message
// naming the file and what is wrong with it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace sim {
namespace {

using test::kImage;

// A file that cannot be opened gives an empty vector, not an error, so callers must check the
// size.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LoaderTest, MalformedImagesAreRejectedWithTheirFault) {
  const std::vector<std::uint8_t> good = file_bytes(kImage);
  // Catches an unreadable image too, and keeps the header reads at bytes 28 to 31 below in bounds.
  ASSERT_GT(good.size(), 0x100u);
  struct Case { const char* name; std::function<void(std::vector<std::uint8_t>&)> edit; const char* error; };
  // The ELF32 header holds the program header table's file offset here, little-endian.
  const std::uint32_t phoff = good[28] | (good[29] << 8) | (good[30] << 16) | (good[31] << 24);
  // Byte 4 is the ELF class and byte 5 the byte order. In the first program header, offset 12 is
  // the physical address, so +3 is its top byte: the segment moves to 0x20xxxxxx.
  const Case cases[] = {
      {"text", [](auto& f) { f.assign({'h', 'e', 'l', 'l', 'o'}); }, "not an ELF file"},
      {"64bit", [](auto& f) { f[4] = 2; }, "64-bit"},
      {"bigendian", [](auto& f) { f[5] = 2; }, "big-endian"},
      {"truncated", [](auto& f) { f.resize(0x200); }, "truncated"},
      {"outside", [phoff](auto& f) { f[phoff + 12 + 3] = 0x20; }, "outside the board's memory"},
  };
  for (const Case& c : cases) {
    // A fresh copy, so each case carries its own fault alone.
    std::vector<std::uint8_t> bytes = good;
    c.edit(bytes);
    const std::string path = ::testing::TempDir() + "/bad-" + c.name + ".elf";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before load() reads them.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::unique_ptr<Board> board = test::new_board();
    ASSERT_TRUE(board);
    Status s = board->load(path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().find(path), std::string::npos) << s.error();
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace sim
