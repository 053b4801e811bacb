// A fixture for the board as the server's target: the board with the image
// loaded and reset, the adapter, and a session a test talks to as a
// debugger does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "board/board.h"
#include "board_target.h"
#include "hex.h"
#include "session.h"

namespace gdb::testing {

class BoardSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = sim::Board::create();
    ASSERT_TRUE(created) << created.error();
    board = std::move(created).value();
    ASSERT_TRUE(board->load(std::string(SIEVE_IMAGE_DIR) + "/sieve.elf"));
    ASSERT_TRUE(board->reset());
    target = std::make_unique<BoardTarget>(*board, log);
    session = std::make_unique<Session>(*target);
    session->begin_connection();
  }
  std::string ask(std::string_view payload) {
    auto outcome = session->handle(payload);
    EXPECT_EQ(outcome.next, Session::Next::Reply) << payload;
    return outcome.reply;
  }
  std::string monitor(const std::string& command) {
    const std::string reply = ask("qRcmd," + to_hex(command));
    if (reply == "OK") return reply;
    auto bytes = parse_hex_bytes(reply);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not hex: " + reply + ">";
  }
  std::unique_ptr<sim::Board> board;
  std::ostringstream log;
  std::unique_ptr<BoardTarget> target;
  std::unique_ptr<Session> session;
};

}  // namespace gdb::testing
