// The board's monitor commands, through the session as a debugger sends
// them, on the board with the image loaded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "board_session.h"

namespace gdb {
namespace {

using BoardMonitorTest = testing::BoardSessionTest;

TEST_F(BoardMonitorTest, ResetHaltVectorCatchAndTheWatchdog) {
  EXPECT_NE(monitor("help").find("vector-catch on|off"), std::string::npos);
  EXPECT_EQ(monitor("reset halt"), "reset: cores halted, primary core at 0xa00000\n");
  EXPECT_EQ(session->state(), Session::RunState::Halted);
  EXPECT_EQ(ask("?").substr(0, 12), "T05thread:1;");
  EXPECT_EQ(monitor("watchdog"), "watchdog: no stores since reset\n");
  // A plain reset leaves the core running; halt stops it.
  EXPECT_EQ(monitor("reset"), "reset: primary core running; `monitor halt` stops it\n");
  EXPECT_EQ(session->state(), Session::RunState::FreeRunning);
  EXPECT_FALSE(session->run_quantum());  // nobody waits for a stop reply
  EXPECT_GT(board->instructions(0), 0u);
  EXPECT_NE(monitor("halt").find("halted, primary core at 0x"), std::string::npos);
  EXPECT_EQ(session->state(), Session::RunState::Halted);
  EXPECT_NE(monitor("halt").find("already halted"), std::string::npos);
  // The reset ran the start-up, which stores to the watchdog device.
  EXPECT_NE(monitor("watchdog").find("0xb060c010"), std::string::npos);
  EXPECT_EQ(monitor("vector-catch on"), "vector catch is on\n");
  EXPECT_TRUE(board->vector_catch());
  EXPECT_EQ(monitor("vector-catch"), "vector catch is on\n");
  EXPECT_NE(monitor("vector-catch maybe").find("'maybe'"), std::string::npos);
  EXPECT_TRUE(board->vector_catch());
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command"), std::string::npos);
  EXPECT_NE(monitor("reset halt now").find("unknown"), std::string::npos);
}

// Thread 2 is core 1 before and after: the start changes what it is, not its number.
TEST_F(BoardMonitorTest, StartSecondaryStartsThreadTwo) {
  EXPECT_EQ(ask("qfThreadInfo"), "m1,2");
  EXPECT_EQ(ask("qThreadExtraInfo,2"), to_hex(std::string_view("core 1 (held in reset)")));
  EXPECT_NE(monitor("start-secondary").find("second core (core 1) started"), std::string::npos);
  EXPECT_EQ(ask("qfThreadInfo"), "m1,2");
  EXPECT_EQ(ask("T2"), "OK");
  EXPECT_EQ(ask("qThreadExtraInfo,2"), to_hex(std::string_view("core 1")));
  EXPECT_NE(monitor("start-secondary").find("already running"), std::string::npos);
}

TEST_F(BoardMonitorTest, ResetOrHaltWhileAContinueWaitsIsRefusedUntilTheInterrupt) {
  ASSERT_EQ(session->handle("c").next, Session::Next::Running);
  for (const char* command : {"reset", "reset halt", "halt"}) {
    const std::string text = monitor(command);
    EXPECT_NE(text.find("interrupt it (Ctrl-C) first"), std::string::npos) << command << ": " << text;
    EXPECT_EQ(session->state(), Session::RunState::Running) << command;
  }
  EXPECT_FALSE(session->run_quantum());
  // The continue still ends as a continue does: the interrupt gives its stop reply.
  EXPECT_EQ(session->interrupt().substr(0, 12), "T02thread:1;");
  EXPECT_GT(board->instructions(0), 0u);
  EXPECT_EQ(monitor("reset halt"), "reset: cores halted, primary core at 0xa00000\n");
  EXPECT_EQ(board->instructions(0), 0u);
}

// `monitor trace ...`: each form reaches the trace; malformed ones are
// answered without starting anything.
TEST_F(BoardMonitorTest, TraceCommands) {
  char dir_template[] = "/tmp/board-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  target->set_trace_dir(dir);
  EXPECT_NE(monitor("trace").find("trace off: no variables"), std::string::npos);
  const std::pair<const char*, const char*> refused[] = {
      {"trace every lots", "'lots' is not a number of instructions"},
      {"trace every", "'' is not a number"},
      {"trace every 10 thread x", "trace every N thread T"},
      {"trace at", "name one routine"},
      {"trace at main func8", "name one routine"},
      {"trace save", "name one file"},
      {"trace off now", "takes nothing more"},
      {"trace save t.csv", "nothing to save"},
      {"trace every 10 thread 3", "no thread 3"},
  };
  for (const auto& [command, message] : refused)
    EXPECT_NE(monitor(command).find(message), std::string::npos) << command;
  EXPECT_NE(monitor("trace").find("trace off: no variables"), std::string::npos) << "nothing started";
  const std::pair<const char*, const char*> reached[] = {
      {"trace plot1 plot2", "plot1"},
      {"trace plot1,sinewave[3], background::bcnt1", "background::bcnt1"},
      {"trace at main", ""},
      {"trace every 5000", "5000"},
      {"trace every 20000 thread 2", "20000"},
      {"trace status", "sinewave[3]"},
      {"trace", "sinewave[3]"},
      {"trace save ../t.csv", "not a plain file name"},
      {"trace save t.csv", "rows written to " },
      {"trace off", "trace off;"},
  };
  for (const auto& [command, shown] : reached)
    EXPECT_NE(monitor(command).find(shown), std::string::npos) << command << ": " << monitor("trace status");
  struct stat st {};
  EXPECT_EQ(::stat((dir + "/t.csv").c_str(), &st), 0);
  std::remove((dir + "/t.csv").c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(session->state(), Session::RunState::Halted);  // none of it runs or stops anything
}

}  // namespace
}  // namespace gdb
