// The start most board tests share: a board, the firmware image loaded, run
// to one of its symbols. A failure here is reported at the test that asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::test {

inline const std::string kImage = std::string(SIEVE_IMAGE_DIR) + "/sieve.elf";
inline const std::string kNoWdg = std::string(SIEVE_IMAGE_DIR) + "/sieve-nowdg.elf";
inline constexpr std::uint32_t kSpare = 0x1000;  // spare RAM, written only by the RAM clear

// A board as power-on leaves it, no image; null (and a failure) if it cannot be made.
inline std::unique_ptr<Board> new_board(BoardOptions options = {}) {
  auto created = Board::create(options);
  EXPECT_TRUE(created.ok()) << created.error();
  if (!created) return nullptr;
  return std::move(created).value();
}

// A board with `image` loaded; null (and a failure) if it cannot be made or loaded.
inline std::unique_ptr<Board> open_board(const std::string& image = kImage, BoardOptions options = {}) {
  std::unique_ptr<Board> board = new_board(options);
  if (!board) return nullptr;
  Status s = board->load(image);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? std::move(board) : nullptr;
}

inline std::uint32_t symbol(const Board& board, const std::string& name) {
  auto a = board.address_of(name);
  EXPECT_TRUE(a.ok()) << a.error();
  return a.ok() ? *a : 0;
}

// Runs the board until `core` (-1: any core) reaches `name`, within `limit`
// instructions; anything else that stops it first is a failure.
inline StopReason run_to(Board& board, const std::string& name, std::uint64_t limit = 50'000'000, int core = -1) {
  RunLimits l;
  l.until = symbol(board, name);
  l.until_core = core;
  l.max_instructions = limit;
  auto r = board.run(l);
  EXPECT_TRUE(r.ok()) << "running to " << name << ": " << r.error();
  if (!r) return StopReason{};
  EXPECT_EQ(r->kind, StopKind::AddressReached) << "running to " << name << ": " << to_string(r->kind);
  if (core >= 0) {
    EXPECT_EQ(r->core, core) << "running to " << name;
  }
  return *r;
}

// Words as the board's memory holds them (little-endian bytes), for code put in RAM.
inline std::vector<std::uint8_t> le_words(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return bytes;
}

// A bare core: a board after reset with no image, for cases that put the few
// instructions they need in RAM and run core 0 from there.
class BareCoreTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kCode = 0x1000;  // RAM, where the cases put their instructions
  static constexpr std::uint32_t kSvc = 0x1D3;    // Supervisor, A I F masked, ARM

  void SetUp() override {
    board = new_board();
    ASSERT_TRUE(board);
    ASSERT_TRUE(board->reset().ok());
  }
  std::uint32_t reg(Reg r, int core = 0) {
    auto v = board->read_register(core, r);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : 0;
  }
  std::uint32_t sys(SysReg r, int core = 0) {
    auto v = board->read_system(core, r);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : 0;
  }
  std::unique_ptr<Board> board;
};

// The firmware image on a board, with the shorthand its tests read it by.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { open(kImage); }
  void open(const std::string& image) {
    board = open_board(image);
    ASSERT_TRUE(board) << image;
  }
  std::uint32_t addr(const std::string& name) { return symbol(*board, name); }
  std::uint32_t word(const std::string& name, std::uint32_t off = 0) { return *board->read_u32(addr(name) + off); }
  std::int16_t half(const std::string& name, std::uint32_t off = 0) {
    return static_cast<std::int16_t>(*board->read_u16(addr(name) + off));
  }
  std::uint32_t reg(Reg r, int core = 0) { return *board->read_register(core, r); }
  StopReason run_to(const std::string& name, std::uint64_t limit = 50'000'000) {
    return test::run_to(*board, name, limit);
  }
  // Runs to the start of the next pass's sieve call (after its waves).
  void pass() { run_to("sieve"); }
  std::unique_ptr<Board> board;
};

}  // namespace sim::test
