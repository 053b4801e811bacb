// The board as the server's target, through the session as a debugger sends
// its requests: stable threads, the memory map, the board's limits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "board_session.h"
#include "framing.h"
#include "loopback_client.h"
#include "server.h"

namespace gdb {
namespace {

using BoardTargetTest = testing::BoardSessionTest;

// Both cores are threads whatever happened before: 1 is core 0, 2 is core 1,
// listed while held in reset, which cannot run until started.
TEST_F(BoardTargetTest, ThreadsAreBothCoresAlways) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ask("qfThreadInfo"), "m1,2");
    EXPECT_EQ(ask("T2"), "OK");
    EXPECT_EQ(ask("qThreadExtraInfo,2"), to_hex(std::string_view("core 1 (held in reset)")));
    EXPECT_NE(ask("qXfer:threads:read::0,fff").find("<thread id=\"2\" core=\"1\" name=\"core 1 (held in reset)\"/>"),
              std::string::npos);
    const std::string held = "core 1 is held in reset until `monitor start-secondary` starts it";
    EXPECT_EQ(ask("vCont;s:2"), "E.cannot step: " + held);
    EXPECT_EQ(ask("vCont;c:2"), "E.cannot run: " + held);
    EXPECT_EQ(ask("Hg2"), "OK");
    EXPECT_EQ(ask("s"), "E.cannot step: " + held);
    EXPECT_EQ(ask("Hg1"), "OK");
    EXPECT_EQ(session->state(), Session::RunState::Halted);
    // All of them: core 0 runs, the held core stays.
    ASSERT_EQ(session->handle("vCont;c").next, Session::Next::Running);
    EXPECT_FALSE(session->run_quantum());
    EXPECT_EQ(session->interrupt().substr(0, 12), "T02thread:1;");
    EXPECT_EQ(board->instructions(1), 0u);

    EXPECT_NE(monitor("start-secondary").find("started"), std::string::npos);
    EXPECT_EQ(ask("qThreadExtraInfo,2"), to_hex(std::string_view("core 1")));
    EXPECT_EQ(ask("qfThreadInfo"), "m1,2");
    ASSERT_EQ(session->handle("vCont;s:2").next, Session::Next::Running);
    auto stop = session->run_quantum();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->substr(0, 12), "T05thread:2;");
    EXPECT_EQ(board->instructions(1), 1u);
    // A reset holds core 1 again; it keeps its number.
    EXPECT_NE(monitor("reset halt").find("cores halted"), std::string::npos);
  }
}

TEST_F(BoardTargetTest, MemoryMapReadsAcrossAnEndAndRefusedWrites) {
  const std::string map = ask("qXfer:memory-map:read::0,fff");
  for (const char* region : {"<memory type=\"ram\" start=\"0x0\" length=\"0x4000\"/>",
                             "<memory type=\"ram\" start=\"0xa00000\" length=\"0x100000\"/>",
                             "<memory type=\"rom\" start=\"0xb060c000\" length=\"0x400\"/>"})
    EXPECT_NE(map.find(region), std::string::npos) << region << " in " << map;
  EXPECT_EQ(ask("qMemoryRegionInfo:10"), "start:0;size:4000;permissions:rwx;name:" + to_hex(std::string_view("RAM")) + ";");
  EXPECT_EQ(ask("qMemoryRegionInfo:a00020"),
            "start:a00000;size:100000;permissions:rx;name:" + to_hex(std::string_view("code")) + ";");
  EXPECT_EQ(ask("qMemoryRegionInfo:b060c010"),
            "start:b060c000;size:400;permissions:rw;name:" + to_hex(std::string_view("watchdog")) + ";");
  EXPECT_EQ(ask("qMemoryRegionInfo:4000"), "start:4000;size:9fc000;");

  // A read that runs past the end of RAM gets the part in RAM.
  ASSERT_TRUE(board->write_u32(0x3ffc, 0x11223344));
  EXPECT_EQ(ask("m3ff0,20"), ask("m3ff0,10"));
  EXPECT_EQ(ask("m3ffc,8"), "44332211");
  EXPECT_EQ(ask("m4000,4"), "E0e");
  // A write that does not fit is refused whole, with the reason.
  const std::string refused = ask("M3ffe,4:aabbccdd");
  EXPECT_EQ(refused.substr(0, 2), "E.") << refused;
  EXPECT_GT(refused.size(), 2u);
  EXPECT_EQ(*board->read_u32(0x3ffc), 0x11223344u) << "nothing of it written";
  EXPECT_EQ(ask("Mb060c010,4:00000000").substr(0, 2), "E.");
  EXPECT_TRUE(board->watchdog_log().empty()) << "the debugger does not store to the device";
}

// A continue back goes through the whole history when nothing stops it on
// the way: the server reads its connection meanwhile, as during a continue,
// and the interrupt stops it at a snapshot it has gone back to. The cores
// are consistent there: going back goes on from it.
TEST_F(BoardTargetTest, AnInterruptStopsAContinueBackPartWay) {
  sim::RunLimits far;
  far.max_instructions = 60'000'000;
  ASSERT_TRUE(board->run(far));
  const std::uint64_t before = board->instructions(0);
  const std::uint64_t oldest = board->history().from[0];
  Server server(*target, log);
  ASSERT_TRUE(server.listen({"127.0.0.1", 0}));
  std::thread serving([&server] { server.serve(); });
  std::string reply;
  {
    testing::LoopbackClient c(server.port());
    ASSERT_TRUE(c.connected());
    c.send(encode_packet("bc"));
    EXPECT_EQ(c.read(1, 5), "+");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send("\x03");
    while (reply.size() < 3 || reply[reply.size() - 3] != '#') {
      const std::string more = c.read(1, 10);
      if (more.empty()) break;
      reply += more;
    }
    c.send("+");
  }
  server.request_stop();
  serving.join();
  EXPECT_EQ(reply.substr(0, 13), "$T02thread:1;") << reply;
  const std::uint64_t reached = board->instructions(0);
  EXPECT_LT(reached, before) << "it went back";
  EXPECT_GT(reached, oldest) << "and stopped before the start of the history";
  ASSERT_EQ(session->handle("bc").next, Session::Next::Running);
  std::optional<std::string> stop;
  while (!(stop = session->run_quantum())) {
  }
  EXPECT_NE(stop->find("replaylog:begin;"), std::string::npos) << *stop;
  EXPECT_EQ(board->instructions(0), oldest);
}

// A history whose snapshot failed refuses going back with the reason,
// which gdb prints, and leaves the core where it is.
TEST_F(BoardTargetTest, AFailedHistoryRefusesGoingBackSayingWhy) {
  sim::RunLimits some;
  some.max_instructions = 3'000'000;
  ASSERT_TRUE(board->run(some));
  board->fail_next_snapshot("uc_context_save: out of memory");
  ASSERT_TRUE(board->run(some));
  const std::uint64_t now = board->instructions(0);
  for (const char* request : {"bs", "bc"}) {
    const std::string reply = ask(request);
    EXPECT_EQ(reply.substr(0, 2), "E.") << request << ": " << reply;
    EXPECT_NE(reply.find("stopped recording"), std::string::npos) << reply;
    EXPECT_NE(reply.find("uc_context_save: out of memory"), std::string::npos) << reply;
    EXPECT_EQ(board->instructions(0), now) << request;
  }
  EXPECT_NE(monitor("history").find("recording stopped"), std::string::npos) << monitor("history");
}

}  // namespace
}  // namespace gdb
