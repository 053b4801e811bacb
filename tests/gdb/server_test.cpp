// The socket server with a fake target, over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fake_target.h"
#include "loopback_client.h"
#include "framing.h"
#include "server.h"

namespace gdb {
namespace {

TEST(Endpoint, Parsing) {
  struct Case { const char* text; std::string host; int port; };  // port -1: error
  const Case cases[] = {
      {"3333", "127.0.0.1", 3333}, {"localhost:1234", "localhost", 1234},
      {"0.0.0.0:0", "0.0.0.0", 0}, {"65536", "", -1}, {"", "", -1}, {":80", "", -1},
      {"host:", "", -1}, {"12ab", "", -1}, {"99999999999999", "", -1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_endpoint(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(parsed) << c.text;
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty()) << c.text;
      }
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

using Client = testing::LoopbackClient;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen({"127.0.0.1", 0}));
    thread = std::thread([this] { server.serve(); });
  }
  void TearDown() override {
    server.request_stop();
    thread.join();
  }
  testing::FakeTarget target;
  std::ostringstream log;
  Server server{target, log};
  std::thread thread;
};

TEST_F(ServerTest, OneDebuggerAtATimeAndListeningAfterADrop) {
  {
    Client first(server.port());
    ASSERT_TRUE(first.connected());
    const std::string stop = "T05thread:1;" + testing::expedited(target, 1);
    EXPECT_EQ(first.request("?", stop), stop);
    Client second(server.port());
    std::string refusal = second.read(200);
    EXPECT_NE(refusal.find("already attached"), std::string::npos) << refusal;
    EXPECT_TRUE(second.closed());
    // The first is still served.
    EXPECT_EQ(first.request("qfThreadInfo", "m1"), "m1");
  }
  Client again(server.port());
  EXPECT_EQ(again.request("qfThreadInfo", "m1"), "m1");
}

TEST_F(ServerTest, BadInputGetsAnswersNotAWedge) {
  Client c(server.port());
  c.send("$g#00");
  EXPECT_EQ(c.read(1), "-");
  c.send("garbage\r\n");
  std::string big = "m0,4;" + std::string(kMaxPayload, 'a');
  c.send(encode_packet(big));
  std::string expect = "+" + encode_packet("E03");
  EXPECT_EQ(c.read(expect.size()), expect);
  c.send("+");
  EXPECT_EQ(c.request("mfffffffc,8", "E04"), "E04");
  EXPECT_EQ(c.request("m0,4", "00000000"), "00000000");
}

TEST_F(ServerTest, NakResendsAndNoAckEndsWithTheConnection) {
  {
    Client c(server.port());
    c.send(encode_packet("qC"));
    std::string reply = encode_packet("QC1");
    EXPECT_EQ(c.read(1 + reply.size()), "+" + reply);
    c.send("-");
    EXPECT_EQ(c.read(reply.size()), reply);
    c.send("+");
    EXPECT_EQ(c.request("QStartNoAckMode", "OK"), "OK");
    c.send(encode_packet("qC"));
    EXPECT_EQ(c.read(reply.size()), reply);  // no leading ack now
  }
  Client next(server.port());
  EXPECT_EQ(next.request("qC", "QC1"), "QC1");  // acks again
}

TEST_F(ServerTest, InterruptByteStopsARunningTarget) {
  Client c(server.port());
  c.send(encode_packet("c"));
  EXPECT_EQ(c.read(1), "+");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.send("\x03");
  std::string reply = encode_packet("T02thread:1;" + testing::expedited(target, 1));
  EXPECT_EQ(c.read(reply.size()), reply);
  EXPECT_GT(target.quanta, 0);
}

TEST_F(ServerTest, DetachKeepsListening) {
  {
    Client c(server.port());
    EXPECT_EQ(c.request("D", "OK"), "OK");
    c.read(10);
    EXPECT_TRUE(c.closed());
  }
  Client next(server.port());
  const std::string stop = "T05thread:1;" + testing::expedited(target, 1);
  EXPECT_EQ(next.request("?", stop), stop);
}

}  // namespace
}  // namespace gdb
