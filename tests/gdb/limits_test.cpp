// What no debugger can do to the server: freeze it by not reading, keep a
// second debugger from hearing why it was refused, leave a continue without
// its stop reply, or get an answer that reads as "not supported".
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fake_target.h"
#include "loopback_client.h"
#include "framing.h"
#include "hex.h"
#include "server.h"
#include "session.h"

namespace gdb {
namespace {

using testing::FakeTarget;

// A target whose stops come with a note, as the board's lockups do.
class NotingTarget : public FakeTarget {
 public:
  std::string stop_note() override { return note; }
  std::string note;
};

class LimitsSessionTest : public ::testing::Test {
 protected:
  LimitsSessionTest() : session(target) { session.begin_connection(); }
  std::string ask(std::string_view payload) {
    auto outcome = session.handle(payload);
    EXPECT_EQ(outcome.next, Session::Next::Reply) << payload;
    return outcome.reply;
  }
  NotingTarget target;
  Session session;
};

TEST_F(LimitsSessionTest, ZeroLengthReadIsAnErrorNotTheEmptyReply) {
  EXPECT_EQ(ask("m100,0"), "E16");
  EXPECT_EQ(ask("mb0000000,0"), "E16");
  EXPECT_EQ(ask("m100,4"), "00000000");  // and the next read is served as ever
}

TEST_F(LimitsSessionTest, AStopsNoteGoesToTheConsoleBeforeItsReply) {
  target.note = "core 0 locked up: undefined instruction at 0x00A00004\n";
  target.scripted_stops.push_back({StopKind::Exception, 1, BreakKind::Software, 0, Vector::Undefined});
  ASSERT_EQ(session.handle("c").next, Session::Next::Running);
  auto reply = session.run_quantum();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "T04thread:1;" + testing::expedited(target, 1));
  EXPECT_EQ(session.take_console_output(), "O" + to_hex(target.note));
  EXPECT_EQ(session.take_console_output(), "") << "said once";
}

using Client = testing::LoopbackClient;

class LimitsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLimits limits;
    // Long enough that a loaded machine connects the second client while
    // the stalled one is still attached, short enough for a quick test.
    limits.write_timeout = std::chrono::milliseconds(2000);
    server = std::make_unique<Server>(target, log, limits);
    ASSERT_TRUE(server->listen({"127.0.0.1", 0}));
    thread = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (thread.joinable()) {
      server->request_stop();
      thread.join();
    }
  }
  FakeTarget target;
  std::ostringstream log;
  std::unique_ptr<Server> server;
  std::thread thread;
};

TEST_F(LimitsServerTest, ARefusedDebuggerGetsTheReasonAsTheReplyToItsFirstPacket) {
  Client first(server->port());
  ASSERT_TRUE(first.connected());
  first.send(encode_packet("?"));
  first.read_to_close(1);  // attached: its reply came
  Client second(server->port());
  ASSERT_TRUE(second.connected());
  second.send("+" + encode_packet("qSupported:multiprocess+;swbreak+"));
  const std::string got = second.read_to_close(3);
  EXPECT_TRUE(second.closed());
  // A line for people reading the socket, then an error reply with text,
  // which gdb prints; both say who holds the board.
  EXPECT_NE(got.find("already attached (from 127.0.0.1:"), std::string::npos) << got;
  const auto packet = got.find("+$E.sieve-sim: a debugger is already attached (from 127.0.0.1:");
  ASSERT_NE(packet, std::string::npos) << got;
  PacketReader reader;
  std::optional<PacketReader::Event> event;
  for (std::size_t i = packet + 1; i < got.size() && !event; ++i) event = reader.feed(static_cast<std::uint8_t>(got[i]));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, PacketReader::Kind::Packet) << "a well-framed packet with a good checksum";
}

TEST_F(LimitsServerTest, RequestsInOneSegmentAreAnsweredInTurn) {
  // Each request is answered before the next is framed: a no-ack switch
  // applies to the packet right after it, also when both came at once.
  Client c(server->port());
  ASSERT_TRUE(c.connected());
  c.send("+" + encode_packet("QStartNoAckMode") + encode_packet("qC") + encode_packet("m0,2"));
  const std::string want = "+" + encode_packet("OK") + encode_packet("QC1") + encode_packet("0000");
  EXPECT_EQ(c.read(want.size(), 2), want);
}

TEST_F(LimitsServerTest, ADebuggerThatStopsReadingIsDroppedAndNobodyElseWaits) {
  Client stalled(server->port(), 4096);
  ASSERT_TRUE(stalled.connected());
  // Requests for 8 KiB each, their replies never read: far more than the
  // sockets hold. The server must neither block in a write nor buffer
  // without end.
  const std::string request = encode_packet("m0,2000");
  int sent = 0;
  while (sent < 4000 && stalled.try_send(request)) ++sent;
  EXPECT_GT(sent, 10);
  // A second debugger is refused at once all the same.
  Client second(server->port());
  ASSERT_TRUE(second.connected());
  const std::string refusal = second.read_to_close(3);
  EXPECT_NE(refusal.find("already attached"), std::string::npos) << refusal;
  EXPECT_TRUE(second.closed());
  // The stalled one is dropped after the write timeout, and the next
  // debugger is served.
  std::string seen;
  for (int wait = 0; wait < 200 && log.str().find("listening again") == std::string::npos; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  seen = log.str();
  EXPECT_TRUE(seen.find("took none of its replies for 2000 ms") != std::string::npos ||
              seen.find("pile up unread") != std::string::npos)
      << seen;
  {
    Client next(server->port());
    ASSERT_TRUE(next.connected());
    next.send(encode_packet("qC"));
    EXPECT_NE(next.read_to_close(1).find(encode_packet("QC1")), std::string::npos);
  }
  // And a stop request ends the server while a client still stalls.
  Client stalled_again(server->port(), 4096);
  while (stalled_again.try_send(request)) {
  }
  server->request_stop();
  thread.join();
  EXPECT_NE(log.str().find("refused a second debugger connection"), std::string::npos);
}

}  // namespace
}  // namespace gdb
