// Command handling against a fake target: what the debugger sees in replies.
#include <gtest/gtest.h>

#include <map>

#include "fake_target.h"
#include "hex.h"
#include "session.h"

namespace gdb {
namespace {

using testing::FakeTarget;

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : session(target) {
    session.begin_connection();
    session.handle("qSupported:multiprocess+;swbreak+;hwbreak+;vContSupported+");
  }
  std::string ask(std::string_view payload) {
    auto outcome = session.handle(payload);
    EXPECT_EQ(outcome.next, Session::Next::Reply) << payload;
    return outcome.reply;
  }
  // Resumes, runs until the scripted stop and gives its reply.
  std::string run_to_stop(std::string_view payload, StopEvent stop) {
    target.scripted_stops.push_back(stop);
    auto outcome = session.handle(payload);
    EXPECT_EQ(outcome.next, Session::Next::Running) << payload;
    for (int i = 0; i < 3; ++i)
      if (auto reply = session.run_quantum()) return *reply;
    ADD_FAILURE() << "no stop after " << payload;
    return {};
  }
  FakeTarget target;
  Session session;
};

TEST_F(SessionTest, SupportedAnnouncesWhatIsImplemented) {
  std::string reply = ask("qSupported:swbreak+");
  for (const char* feature : {"PacketSize=4000", "QStartNoAckMode+", "swbreak+", "hwbreak+",
                              "qXfer:features:read+", "vContSupported+"})
    EXPECT_NE(reply.find(feature), std::string::npos) << feature << " in " << reply;
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;t");
}

TEST_F(SessionTest, TargetDescriptionReadsBackInChunks) {
  std::string xml;
  for (std::uint32_t offset = 0;;) {
    std::string reply = ask("qXfer:features:read:target.xml:" + hex_number(offset) + ",40");
    ASSERT_FALSE(reply.empty());
    xml += reply.substr(1);
    offset += static_cast<std::uint32_t>(reply.size() - 1);
    if (reply[0] == 'l') break;
    ASSERT_EQ(reply[0], 'm');
  }
  EXPECT_EQ(xml, describe_registers(target.registers()));
  for (const char* reg : {"\"r0\"", "\"r12\"", "\"sp\"", "\"lr\"", "\"pc\"", "\"cpsr\""})
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
  EXPECT_NE(xml.find("org.gnu.gdb.arm.core"), std::string::npos);
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,40")[0], 'E');
}

TEST_F(SessionTest, RegistersOfTheSelectedThread) {
  std::string all = ask("g");
  ASSERT_EQ(all.size(), 17u * 8);
  EXPECT_EQ(all.substr(15 * 8, 8), hex_le32(0x1000 + 15));
  EXPECT_EQ(ask("P10=d3010000"), "OK");
  EXPECT_EQ(target.values[0][16], 0x1D3u);
  EXPECT_EQ(ask("p10"), "d3010000");
  EXPECT_EQ(ask("p" + hex_number(static_cast<std::uint32_t>(target.registers().size()))),
            "E16");  // beyond the description
  EXPECT_EQ(ask("Hg2"), "E16");  // core 1 not started yet
  target.secondary_started = true;
  EXPECT_EQ(ask("Hg2"), "OK");
  EXPECT_EQ(ask("pf"), hex_le32(0x2000 + 15));
  std::string g(17 * 8, '0');
  EXPECT_EQ(ask("G" + g), "OK");
  EXPECT_EQ(target.values[1][0], 0u);
  EXPECT_EQ(ask("G" + g.substr(8)), "E05");
}

TEST_F(SessionTest, DescriptionGroupsEveryRegisterInTableOrder) {
  const std::string xml = describe_registers(target.registers());
  const auto table = target.registers();
  std::size_t at = 0;
  for (std::size_t n = 0; n < table.size(); ++n) {
    const std::string reg = "<reg name=\"" + table[n].name + "\"";
    at = xml.find(reg, at);
    ASSERT_NE(at, std::string::npos) << table[n].name << " missing or out of order";
    const std::string line = xml.substr(at, xml.find('\n', at) - at);
    EXPECT_NE(line.find("regnum=\"" + std::to_string(n) + "\""), std::string::npos) << line;
    if (!table[n].group.empty()) {
      EXPECT_NE(line.find("group=\"" + table[n].group + "\""), std::string::npos) << line;
      EXPECT_NE(line.find("save-restore=\"no\""), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find("group="), std::string::npos) << line;
      EXPECT_LT(n, static_cast<std::size_t>(kRegisterCount)) << "only the g packet's registers are core";
    }
  }
  for (const char* name : {"spsr", "SCTLR", "MPIDR", "DFSR", "DFAR", "DRACR15", "sp_irq", "r8_fiq",
                           "spsr_und", "lr_usr"})
    EXPECT_NE(xml.find("\"" + std::string(name) + "\""), std::string::npos) << name;
}

TEST_F(SessionTest, RegistersOutsideTheGPacket) {
  EXPECT_EQ(ask("g").size(), 17u * 8);  // stops read the core feature alone
  const std::string spsr = "p" + hex_number(FakeTarget::kSpsrRegister);
  EXPECT_EQ(ask(spsr), "xxxxxxxx");      // User mode: no SPSR
  EXPECT_EQ(ask("P" + hex_number(FakeTarget::kSpsrRegister) + "=10000000").substr(0, 2), "E.");
  EXPECT_EQ(ask("P10=d3010000"), "OK");  // Supervisor mode
  EXPECT_EQ(ask(spsr), hex_le32(0x1000 + FakeTarget::kSpsrRegister));
  const auto table = target.registers();
  auto number = [&](const std::string& name) {
    for (std::size_t n = 0; n < table.size(); ++n)
      if (table[n].name == name) return static_cast<std::uint32_t>(n);
    ADD_FAILURE() << name;
    return 0u;
  };
  EXPECT_EQ(ask("P" + hex_number(number("sp_irq")) + "=00300000"), "OK");
  EXPECT_EQ(ask("p" + hex_number(number("sp_irq"))), "00300000");
  EXPECT_EQ(target.values[0][number("sp_irq")], 0x3000u);
}

TEST_F(SessionTest, RefusedWritesSayWhy) {
  const std::string midr = "P" + hex_number(18u) + "=01000000";
  std::uint32_t before = target.values[0][18];
  ASSERT_EQ(target.registers()[18].name, "MIDR");
  // gdb prints an E.text reply as it stands.
  EXPECT_EQ(ask(midr), "E.MIDR is read-only");
  // LLDB asks for error texts and then reads them as hex after Exx;.
  EXPECT_EQ(ask("QEnableErrorStrings"), "OK");
  EXPECT_EQ(ask(midr), "E01;" + to_hex(std::string_view("MIDR is read-only")));
  EXPECT_EQ(target.values[0][18], before);
  // No x digits for LLDB: it would read them as bytes of a value.
  EXPECT_EQ(ask("p" + hex_number(FakeTarget::kSpsrRegister)).substr(0, 4), "E05;");
  // A new connection starts without texts again.
  session.begin_connection();
  EXPECT_EQ(ask(midr), "E.MIDR is read-only");
}

TEST_F(SessionTest, MemoryErrorsAreReplies) {
  EXPECT_EQ(ask("M100,4:11223344"), "OK");
  EXPECT_EQ(ask("m100,4"), "11223344");
  EXPECT_EQ(ask("X104,2:}#"), "OK");  // binary, already unescaped by the framing
  EXPECT_EQ(ask("m104,2"), "7d23");
  EXPECT_EQ(ask("m3ffe,4"), "0000");    // runs off the end of RAM: the part there is
  EXPECT_EQ(ask("m4000,4"), "E0e");     // none of it there
  EXPECT_EQ(ask("mb060c010,4"), "E0e"); // no memory there
  EXPECT_EQ(ask("mfffffffe,4"), "E04"); // wraps
  EXPECT_EQ(ask("m100,"), "E01");
  EXPECT_EQ(ask("M100,2:1"), "E02");
  EXPECT_EQ(target.ram[0x3ffe], 0);     // a failed write writes nothing
}

TEST_F(SessionTest, StopRepliesNameThreadAndReason) {
  target.secondary_started = true;
  struct Case { StopEvent stop; std::string reply; };
  const Case cases[] = {
      {{StopKind::Breakpoint, 1, BreakKind::Software}, "T05thread:1;swbreak:;"},
      {{StopKind::Breakpoint, 2, BreakKind::Hardware}, "T05thread:2;hwbreak:;"},
      {{StopKind::Watchpoint, 1, BreakKind::Write, 0x1234}, "T05thread:1;watch:1234;"},
      {{StopKind::Watchpoint, 1, BreakKind::Read, 0x10}, "T05thread:1;rwatch:10;"},
      {{StopKind::Watchpoint, 2, BreakKind::Access, 0x3ffc}, "T05thread:2;awatch:3ffc;"},
      {{StopKind::Step, 1}, "T05thread:1;"},
      {{StopKind::Exception, 1, {}, 0, Vector::Undefined}, "T04thread:1;"},
      {{StopKind::Exception, 2, {}, 0, Vector::DataAbort}, "T0bthread:2;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_to_stop("c", c.stop), c.reply + testing::expedited(target, c.stop.thread));
    EXPECT_EQ(ask("?"), c.reply + testing::expedited(target, c.stop.thread));
    // The stop's thread becomes the selected one, as the debugger assumes.
    EXPECT_EQ(ask("qC"), "QC" + std::to_string(c.stop.thread));
  }
}

// The debugger takes the registers of a stop reply as the stopped thread's
// and asks for no `g` then: they must be what `g` would have brought, for
// the thread of the stop, also after a register was written.
TEST_F(SessionTest, ExpeditedRegistersAreWhatGReads) {
  target.secondary_started = true;
  EXPECT_EQ(ask("Hg2"), "OK");
  EXPECT_EQ(ask("Pd=f03f0000"), "OK");        // sp of core 1
  EXPECT_EQ(ask("Hg1"), "OK");
  EXPECT_EQ(ask("P10=d3010000"), "OK");       // cpsr of core 0
  for (int thread : {1, 2, 1}) {
    const std::string reply = run_to_stop("c", {StopKind::Step, thread});
    // `n:value;` pairs after the thread; collect those whose key is a number.
    std::map<std::uint32_t, std::string> expedited;
    std::size_t at = reply.find(';') + 1;
    while (at < reply.size()) {
      const std::size_t colon = reply.find(':', at), end = reply.find(';', at);
      ASSERT_NE(colon, std::string::npos) << reply;
      ASSERT_NE(end, std::string::npos) << reply;
      if (auto regno = parse_hex32(reply.substr(at, colon - at))) {
        EXPECT_TRUE(expedited.emplace(*regno, reply.substr(colon + 1, end - colon - 1)).second) << reply;
      }
      at = end + 1;
    }
    ASSERT_EQ(expedited.size(), static_cast<std::size_t>(kRegisterCount)) << reply;
    EXPECT_EQ(ask("Hg" + std::to_string(thread)), "OK");
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), static_cast<std::size_t>(kRegisterCount) * 8);
    for (std::uint32_t r = 0; r < static_cast<std::uint32_t>(kRegisterCount); ++r)
      EXPECT_EQ(expedited[r], g.substr(r * 8, 8)) << "register " << r << " of thread " << thread << " in " << reply;
  }
  EXPECT_EQ(ask("?").find(";d:f03f0000;"), std::string::npos) << "the last stop was core 0's, not core 1's";
}

TEST_F(SessionTest, BreakpointReasonOnlyForDebuggersThatKnowIt) {
  session.begin_connection();
  session.handle("qSupported:multiprocess+");
  EXPECT_EQ(run_to_stop("c", {StopKind::Breakpoint, 1, BreakKind::Software}),
            "T05thread:1;" + testing::expedited(target, 1));
}

TEST_F(SessionTest, VContGivesEachThreadItsLeftmostAction) {
  target.secondary_started = true;
  struct Case { std::string packet; Action one, two; };
  const Case cases[] = {
      {"vCont;c", Action::Continue, Action::Continue},
      {"vCont;s:2;c", Action::Continue, Action::Step},
      {"vCont;s:1", Action::Step, Action::Stop},
      {"vCont;c:2;s:2;s", Action::Step, Action::Continue},
      {"c", Action::Continue, Action::Continue},
  };
  for (const auto& c : cases) {
    run_to_stop(c.packet, {StopKind::Step, 1});
    ASSERT_EQ(target.last_resume.size(), 2u) << c.packet;
    EXPECT_EQ(target.last_resume[0].action, c.one) << c.packet;
    EXPECT_EQ(target.last_resume[1].action, c.two) << c.packet;
  }
  EXPECT_EQ(ask("vCont;t"), "E16");  // nothing would run
}

TEST_F(SessionTest, StepAndContinueFromAnAddress) {
  run_to_stop("sa00100", {StopKind::Step, 1});
  EXPECT_EQ(target.values[0][kPcRegister], 0xA00100u);
  ASSERT_EQ(target.last_resume.size(), 1u);
  EXPECT_EQ(target.last_resume[0].action, Action::Step);
}

TEST_F(SessionTest, InterruptNamesTheThreadBeingRun) {
  target.secondary_started = true;
  EXPECT_EQ(session.handle("vCont;s:2;c").next, Session::Next::Running);
  EXPECT_FALSE(session.run_quantum());
  EXPECT_EQ(session.interrupt(), "T02thread:2;" + testing::expedited(target, 2));
  EXPECT_EQ(target.halts, 1);
  EXPECT_EQ(session.state(), Session::RunState::Halted);
  // A late interrupt byte finds us halted and changes nothing.
  EXPECT_EQ(session.interrupt(), "");
}

TEST_F(SessionTest, BreakpointsAndWatchpointsReachTheTarget) {
  EXPECT_EQ(ask("Z0,a00100,4"), "OK");
  EXPECT_EQ(ask("Z1,a00104,4"), "OK");
  EXPECT_EQ(ask("Z2,200,4"), "OK");
  EXPECT_EQ(target.breakpoints.size(), 3u);
  EXPECT_EQ(target.breakpoints[0x200], BreakKind::Write);
  EXPECT_EQ(ask("z0,a00100,4"), "OK");
  EXPECT_EQ(ask("z0,a00100,4"), "E16");
  EXPECT_EQ(ask("Z5,0,4"), "");  // not offered
}

TEST_F(SessionTest, ThreadsAreTheStartedCores) {
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
  EXPECT_EQ(ask("T2"), "E16");
  target.secondary_started = true;
  EXPECT_EQ(ask("qfThreadInfo"), "m1,2");
  EXPECT_EQ(ask("T2"), "OK");
  EXPECT_EQ(ask("qThreadExtraInfo,2"), to_hex("core 1"));
  EXPECT_EQ(ask("qAttached"), "1");
}

std::string monitor_text(const std::string& reply) {
  auto bytes = parse_hex_bytes(reply);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not hex: " + reply + ">";
}

// Monitor commands are the target's: the session passes each line with
// the cores' state, shows the text of what it did or why it failed, and
// follows a change of the run state it reports.
TEST_F(SessionTest, MonitorCommandsAreTheTargets) {
  target.monitor_replies["reset halt"] = {"reset: cores halted\n", RunState::Halted};
  target.monitor_replies["reset"] = {"reset: running\n", RunState::FreeRunning};
  target.monitor_replies["halt"] = {"halted\n", RunState::Halted};
  target.monitor_replies["quiet"] = {"", std::nullopt};
  EXPECT_EQ(monitor_text(ask("qRcmd," + to_hex("reset halt"))), "reset: cores halted\n");
  EXPECT_EQ(session.state(), Session::RunState::Halted);
  EXPECT_EQ(ask("?"), "T05thread:1;" + testing::expedited(target, 1));
  // A plain reset leaves the cores running with nobody waiting.
  target.running = true;
  EXPECT_EQ(monitor_text(ask("qRcmd," + to_hex("reset"))), "reset: running\n");
  EXPECT_EQ(session.state(), Session::RunState::FreeRunning);
  EXPECT_FALSE(session.run_quantum());  // nobody waits for a stop reply
  EXPECT_EQ(monitor_text(ask("qRcmd," + to_hex("halt"))), "halted\n");
  EXPECT_EQ(session.state(), Session::RunState::Halted);
  const std::vector<std::pair<std::string, RunState>> calls = {
      {"reset halt", RunState::Halted}, {"reset", RunState::Halted}, {"halt", RunState::FreeRunning}};
  EXPECT_EQ(target.monitor_calls, calls);
  // A command that did its work silently is OK; one refused says why, on
  // the console as any text, and changes nothing.
  EXPECT_EQ(ask("qRcmd," + to_hex("quiet")), "OK");
  EXPECT_EQ(monitor_text(ask("qRcmd," + to_hex("frobnicate"))), "unknown monitor command 'frobnicate'\n");
  EXPECT_EQ(session.state(), Session::RunState::Halted);
  // The line as the debugger sent it, a running continue's state with it.
  target.monitor_calls.clear();
  ASSERT_EQ(session.handle("c").next, Session::Next::Running);
  ask("qRcmd," + to_hex("  reset halt now "));
  ASSERT_EQ(target.monitor_calls.size(), 1u);
  EXPECT_EQ(target.monitor_calls[0], (std::pair<std::string, RunState>{"  reset halt now ", RunState::Running}));
  EXPECT_EQ(session.state(), Session::RunState::Running);
}

// gdb's thread list with names and cores, and what each thread is.
TEST_F(SessionTest, ThreadListWithNames) {
  EXPECT_NE(ask("qSupported:swbreak+").find(";qXfer:threads:read+"), std::string::npos);
  target.secondary_started = true;
  const std::string want =
      "<?xml version=\"1.0\"?>\n<threads>\n"
      "  <thread id=\"1\" core=\"0\" name=\"core 0\"/>\n"
      "  <thread id=\"2\" core=\"1\" name=\"core 1\"/>\n"
      "</threads>\n";
  EXPECT_EQ(ask("qXfer:threads:read::0,fff"), "l" + want);
  EXPECT_EQ(ask("qXfer:threads:read::0,10"), "m" + want.substr(0, 16));
  EXPECT_EQ(ask("qXfer:threads:read::" + hex_number(static_cast<std::uint32_t>(want.size())) + ",10"), "l");
  EXPECT_EQ(ask("qXfer:threads:read:x:0,10"), "E16");
  EXPECT_EQ(ask("qThreadExtraInfo,2"), to_hex(std::string_view("core 1")));
}

// gdb's memory map and LLDB's regions, from the target's one list.
TEST_F(SessionTest, MemoryMapForGdbAndLldb) {
  EXPECT_NE(ask("qSupported:swbreak+").find(";qXfer:memory-map:read+"), std::string::npos);
  EXPECT_EQ(ask("qXfer:memory-map:read::0,fff"),
            "l<?xml version=\"1.0\"?>\n<memory-map>\n"
            "  <memory type=\"ram\" start=\"0x0\" length=\"0x4000\"/>\n"
            "  <memory type=\"ram\" start=\"0xa00000\" length=\"0x1000\"/>\n"
            "</memory-map>\n");
  struct Case { const char* address; std::string reply; };
  const Case cases[] = {
      {"0", "start:0;size:4000;permissions:rwx;name:" + to_hex(std::string_view("RAM")) + ";"},
      {"3fff", "start:0;size:4000;permissions:rwx;name:" + to_hex(std::string_view("RAM")) + ";"},
      {"a00800", "start:a00000;size:1000;permissions:rx;name:" + to_hex(std::string_view("code")) + ";"},
      {"4000", "start:4000;size:9fc000;"},            // the gap up to the code region
      {"ffffff00", "start:ffffff00;size:100;"},       // the last gap, to the end of the address space
      {"a01000", "start:a01000;size:ff5ff000;"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(std::string("qMemoryRegionInfo:") + c.address), c.reply) << c.address;
  target.offers_memory_map = false;
  EXPECT_EQ(ask("qMemoryRegionInfo:0"), "");
  EXPECT_EQ(ask("qXfer:memory-map:read::0,fff"), "");
  EXPECT_EQ(ask("qSupported:swbreak+").find("memory-map"), std::string::npos);
}

// bs and bc, only where the target can go back: gdb then offers its
// reverse commands, and refuses them with a plain message where not.
TEST_F(SessionTest, GoingBackOnlyWhereTheTargetOffersIt) {
  const std::string features = ";ReverseStep+;ReverseContinue+";
  EXPECT_EQ(ask("qSupported:swbreak+").find("Reverse"), std::string::npos);
  EXPECT_EQ(ask("bs"), "");
  EXPECT_EQ(ask("bc"), "");
  EXPECT_TRUE(target.back_calls.empty());
  target.offers_reverse = true;
  EXPECT_NE(ask("qSupported:swbreak+").find(features), std::string::npos);
  target.back_stops.push_back({StopKind::Step, 1});
  EXPECT_EQ(ask("bs"), "T05thread:1;" + testing::expedited(target, 1));
  EXPECT_EQ(target.back_calls, std::vector<std::string>{"s1"});
}

// The stop a step or continue back ends with is told as a forward one is
// (the watch kinds with their address), the start of the history as
// replaylog:begin; bs steps the thread gdb set with Hc (or the selected one
// when Hc names all); the stop's thread becomes the selected one.
TEST_F(SessionTest, GoingBackStopsAsTheDebuggerExpects) {
  target.offers_reverse = true;
  target.secondary_started = true;
  struct Case { std::vector<std::string> before; std::string packet; StopEvent stop; std::string call, reply; };
  const Case cases[] = {
      {{}, "bs", {StopKind::Step, 1}, "s1", "T05thread:1;"},
      {{"Hc2"}, "bs", {StopKind::Step, 2}, "s2", "T05thread:2;"},
      {{"Hc-1", "Hg2"}, "bs", {StopKind::Step, 2}, "s2", "T05thread:2;"},
      {{"Hc1"}, "bs", {StopKind::HistoryStart, 1}, "s1", "T05thread:1;replaylog:begin;"},
      {{}, "bc", {StopKind::Breakpoint, 1, BreakKind::Software}, "c", "T05thread:1;swbreak:;"},
      {{}, "bc", {StopKind::Breakpoint, 2, BreakKind::Hardware}, "c", "T05thread:2;hwbreak:;"},
      {{}, "bc", {StopKind::Watchpoint, 1, BreakKind::Write, 0x10c}, "c", "T05thread:1;watch:10c;"},
      {{}, "bc", {StopKind::Watchpoint, 2, BreakKind::Read, 0x68}, "c", "T05thread:2;rwatch:68;"},
      {{}, "bc", {StopKind::Watchpoint, 1, BreakKind::Access, 0x3ffc}, "c", "T05thread:1;awatch:3ffc;"},
      {{}, "bc", {StopKind::HistoryStart, 1}, "c", "T05thread:1;replaylog:begin;"},
  };
  for (const auto& c : cases) {
    for (const auto& packet : c.before) EXPECT_EQ(ask(packet), "OK") << packet;
    target.back_calls.clear();
    target.back_stops.push_back(c.stop);
    const std::string want = c.reply + testing::expedited(target, c.stop.thread);
    EXPECT_EQ(ask(c.packet), want) << c.packet << " after " << ::testing::PrintToString(c.before);
    EXPECT_EQ(target.back_calls, std::vector<std::string>{c.call}) << c.reply;
    EXPECT_EQ(ask("?"), want) << c.reply;
    EXPECT_EQ(ask("qC"), "QC" + std::to_string(c.stop.thread)) << c.reply;
    EXPECT_EQ(session.state(), Session::RunState::Halted) << c.reply;
    EXPECT_FALSE(target.running) << c.reply;
  }
}

// The start of the history is where every core is: the reply names the
// thread that went back (Hc's for bs, the selected one for bc), whichever
// core the target names, or the debugger would switch threads there.
TEST_F(SessionTest, TheStartOfTheHistoryStaysOnTheThreadThatWentBack) {
  target.offers_reverse = true;
  target.secondary_started = true;
  EXPECT_EQ(ask("Hc2"), "OK");
  target.back_stops.push_back({StopKind::HistoryStart, 1});
  EXPECT_EQ(ask("bs"), "T05thread:2;replaylog:begin;" + testing::expedited(target, 2));
  EXPECT_EQ(ask("qC"), "QC2");
  EXPECT_EQ(ask("Hg1"), "OK");
  target.back_stops.push_back({StopKind::HistoryStart, 2});
  EXPECT_EQ(ask("bc"), "T05thread:1;replaylog:begin;" + testing::expedited(target, 1));
  EXPECT_EQ(ask("qC"), "QC1");
}

// Going back that fails leaves the cores where they are: a stop there
// (SIGABRT), the reason on the debugger's console.
TEST_F(SessionTest, GoingBackThatFailsIsAStopWithItsReason) {
  target.offers_reverse = true;
  EXPECT_EQ(ask("bc"), "T06thread:1;" + testing::expedited(target, 1));
  EXPECT_EQ(session.take_console_output(), "O" + to_hex(std::string_view("nothing recorded to go back to\n")));
  EXPECT_EQ(session.state(), Session::RunState::Halted);
}

// A resume the target refuses (a core that cannot run) says why and runs nothing.
TEST_F(SessionTest, ARefusedResumeSaysWhy) {
  target.resume_refusal = "core 1 is held in reset";
  EXPECT_EQ(ask("vCont;s:1"), "E.core 1 is held in reset");
  EXPECT_EQ(session.state(), Session::RunState::Halted);
  EXPECT_FALSE(target.running);
}

TEST_F(SessionTest, WhatATargetDoesNotOfferIsNotSupported) {
  target.offers_monitor = false;
  EXPECT_EQ(ask("qRcmd," + to_hex("help")), "");
  EXPECT_TRUE(target.monitor_calls.empty());
}

// A run that fails stops the cores: the debugger waiting for the continue
// gets a stop (SIGABRT) and, before it, the reason on its console.
TEST_F(SessionTest, AFailedRunIsAStopWithItsReason) {
  target.run_failure = "the engine refused to run";
  ASSERT_EQ(session.handle("c").next, Session::Next::Running);
  auto reply = session.run_quantum();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "T06thread:1;" + testing::expedited(target, 1));
  EXPECT_EQ(session.take_console_output(), "O" + to_hex(std::string_view("the engine refused to run\n")));
  EXPECT_EQ(session.state(), Session::RunState::Halted);
}

TEST_F(SessionTest, DetachLeavesTheCoresRunningWithoutBreakpoints) {
  ask("Z0,a00100,4");
  auto outcome = session.handle("D");
  EXPECT_EQ(outcome.next, Session::Next::Detach);
  EXPECT_EQ(outcome.reply, "OK");
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_EQ(session.state(), Session::RunState::FreeRunning);
  // The next debugger finds them halted.
  session.begin_connection();
  EXPECT_EQ(session.state(), Session::RunState::Halted);
  EXPECT_FALSE(target.running);
}

TEST_F(SessionTest, DroppedConnectionWhileRunningKeepsRunning) {
  ask("Z0,a00100,4");
  session.handle("c");
  session.end_connection();
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_EQ(session.state(), Session::RunState::FreeRunning);
}

TEST_F(SessionTest, NoAckIsAskedOfTheConnection) {
  auto outcome = session.handle("QStartNoAckMode");
  EXPECT_EQ(outcome.reply, "OK");
  EXPECT_TRUE(outcome.then_no_ack);
}

}  // namespace
}  // namespace gdb
