#include "session.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "hex.h"

namespace gdb {

namespace {

// The description, from the register table: the core feature that gdb's ARM
// support requires, then our own features with group names that gdb makes
// into register groups and LLDB into register sets.
std::string make_target_xml() {
  struct Feature {
    RegisterGroup group;
    const char* name;
    const char* group_name;
  };
  const Feature features[] = {{RegisterGroup::Core, "org.gnu.gdb.arm.core", nullptr},
                              {RegisterGroup::System, "org.sieve.arm.system", "system"},
                              {RegisterGroup::Banked, "org.sieve.arm.banked", "banked"}};
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n";
  const auto& table = register_table();
  for (const Feature& f : features) {
    xml += "  <feature name=\"" + std::string(f.name) + "\">\n";
    for (std::size_t n = 0; n < table.size(); ++n) {
      const RegisterInfo& r = table[n];
      if (r.group != f.group) continue;
      const char* type = r.name == "sp" ? "data_ptr" : r.name == "pc" ? "code_ptr"
                         : r.name == "lr" || r.name == "cpsr" ? "int" : "uint32";
      xml += "    <reg name=\"" + r.name + "\" bitsize=\"32\" type=\"" + type + "\" regnum=\"" +
             std::to_string(n) + "\"";
      // Not saved and put back around a call from the debugger: a call
      // changes none of them, some are read-only, and reading them all
      // would cost a round trip each.
      if (f.group_name) xml += " group=\"" + std::string(f.group_name) + "\" save-restore=\"no\"";
      xml += "/>\n";
    }
    xml += "  </feature>\n";
  }
  xml += "</target>\n";
  return xml;
}

constexpr std::string_view kMonitorHelp =
    "monitor commands:\n"
    "  reset                 reset both cores; the primary core runs\n"
    "  reset halt            reset both cores; halted at the reset vector\n"
    "  halt                  stop cores left running by `monitor reset`\n"
    "  start-secondary       start the second core (core 1) at _start_secondary\n"
    "  watchdog              the watchdog device's log of stores\n"
    "  vector-catch on|off   stop when a core takes an exception\n"
    "  trace VAR [VAR...]    record variables while the cores run (plot1, sinewave[3],\n"
    "                        background::bcnt1, str2.count); never a stop\n"
    "  trace at WHERE        sample at a routine, address or FILE:LINE (`at pass`: once\n"
    "                        per pass of main, the default)\n"
    "  trace every N [thread T]  sample every N instructions of a thread's core\n"
    "  trace status          rows kept and dropped\n"
    "  trace save NAME.csv   write the rows into the server's trace directory\n"
    "  trace off             stop sampling; the rows stay\n"
    "  help                  this list\n";

// Signals as the debugger names them.
constexpr std::uint8_t kSigInt = 0x02;
constexpr std::uint8_t kSigIll = 0x04;
constexpr std::uint8_t kSigTrap = 0x05;
constexpr std::uint8_t kSigSegv = 0x0b;

// `monitor trace ...`: the words after "trace".
std::string trace_monitor(Target& target, const std::string& rest) {
  std::vector<std::string> words;
  std::string word;
  for (char c : rest + " ") {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // Digits only, and within 64 bits: a longer number is refused, never wrapped.
  auto number = [](const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
  };
  const std::string verb = words.empty() ? "status" : words[0];
  const std::size_t n = words.size();
  if (verb == "status" && n <= 1) return target.trace_status();
  if (verb == "off" && n == 1) return target.trace_off();
  if (verb == "at") {
    if (n != 2) return "trace at: name one routine, address or FILE:LINE\n";
    return target.trace_at(words[1]);
  }
  if (verb == "save") {
    if (n != 2) return "trace save: name one file (monitor trace save FILE.csv)\n";
    return target.trace_save(words[1]);
  }
  if (verb == "every") {
    std::uint64_t count = 0, thread = 1;
    if (n < 2 || !number(words[1], count)) {
      return "trace every: '" + (n < 2 ? std::string() : words[1]) + "' is not a number of instructions (1 to " +
             std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")\n";
    }
    if (n == 4 && words[2] == "thread" && number(words[3], thread)) {
      if (thread > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return "trace every: no thread " + words[3] + "\n";
      }
      return target.trace_every(count, static_cast<int>(thread));
    }
    if (n != 2) return "trace every: say `trace every N` or `trace every N thread T`\n";
    return target.trace_every(count, 1);
  }
  if (verb == "status" || verb == "off") return "trace " + verb + ": takes nothing more\n";
  return target.trace_start(words);
}

std::uint8_t signal_for(Vector vector) {
  switch (vector) {
    case Vector::Undefined: return kSigIll;
    case Vector::PrefetchAbort:
    case Vector::DataAbort: return kSigSegv;
    default: return kSigTrap;
  }
}

std::string trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

std::string_view target_xml() {
  static const std::string xml = make_target_xml();
  return xml;
}

Session::Outcome Session::error(std::uint8_t code) {
  return {Next::Reply, "E" + hex_byte(code), false};
}

Session::Outcome Session::refusal(const std::string& why) const {
  // gdb prints an `E.text` reply as it stands. LLDB takes only `Exx` as an
  // error, with the text in hex after `;` once it has asked for texts.
  if (error_strings_) return {Next::Reply, "E" + hex_byte(static_cast<std::uint8_t>(Status::Refused)) + ";" + to_hex(why), false};
  return {Next::Reply, "E." + why, false};
}

std::string Session::oversized_reply() {
  return "E" + hex_byte(static_cast<std::uint8_t>(ParseError::TooLong));
}

void Session::begin_connection() {
  peer_swbreak_ = false;
  peer_hwbreak_ = false;
  error_strings_ = false;
  general_thread_ = 0;
  resume_thread_ = 0;
  if (state_ != RunState::Halted) {
    target_.halt();
    state_ = RunState::Halted;
    note_stop({StopKind::Halted, focus_thread_});
  }
}

void Session::end_connection() {
  target_.remove_all_breakpoints();
  if (state_ == RunState::Running) state_ = RunState::FreeRunning;
}

bool Session::thread_alive(int thread) const {
  auto threads = target_.threads();
  return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

int Session::register_thread() const {
  if (general_thread_ > 0 && thread_alive(general_thread_)) return general_thread_;
  return have_stop_ && thread_alive(last_stop_.thread) ? last_stop_.thread : target_.threads().front();
}

void Session::note_stop(const StopEvent& event) {
  last_stop_ = event;
  have_stop_ = true;
  // The debugger takes the thread of a stop reply as its selected thread
  // without saying so: follow it.
  general_thread_ = event.thread;
  focus_thread_ = event.thread;
}

std::string Session::stop_reply(const StopEvent& event) {
  std::uint8_t signal = kSigTrap;
  std::string reason;
  switch (event.kind) {
    case StopKind::Breakpoint:
      if (event.breakpoint == BreakKind::Hardware && peer_hwbreak_) reason = "hwbreak:;";
      if (event.breakpoint == BreakKind::Software && peer_swbreak_) reason = "swbreak:;";
      break;
    case StopKind::Watchpoint: {
      const char* name = event.breakpoint == BreakKind::Read     ? "rwatch"
                         : event.breakpoint == BreakKind::Access ? "awatch"
                                                                 : "watch";
      reason = std::string(name) + ":" + hex_number(event.data_address) + ";";
      break;
    }
    case StopKind::Step:
    case StopKind::Halted:
      break;
    case StopKind::Interrupt:
      signal = kSigInt;
      break;
    case StopKind::Exception:
      signal = signal_for(event.vector);
      break;
  }
  return "T" + hex_byte(signal) + "thread:" + hex_number(static_cast<std::uint32_t>(event.thread)) +
         ";" + reason + expedited_registers(event.thread);
}

std::string Session::expedited_registers(int thread) {
  // The core registers of the stopped thread go with its stop reply: what
  // the debugger reads first at every stop (pc, sp, fp, lr, cpsr to find
  // the frame, and the rest as `g` would bring them), without a round trip
  // of its own. One that cannot be read now is left for the debugger to ask.
  std::string out;
  for (int r = 0; r < kRegisterCount; ++r) {
    std::uint32_t value = 0;
    if (target_.read_register(thread, r, value) != Status::Ok) continue;
    out += hex_number(static_cast<std::uint32_t>(r)) + ":" + hex_le32(value) + ";";
  }
  return out;
}

Session::Outcome Session::handle(std::string_view payload) { return handle(parse_command(payload)); }

Session::Outcome Session::handle(const Command& command) {
  return std::visit([this](const auto& c) { return on(c); }, command);
}

std::optional<std::string> Session::run_quantum() {
  if (state_ == RunState::Halted) return std::nullopt;
  auto event = target_.run_quantum();
  if (!event) return std::nullopt;
  bool waited = state_ == RunState::Running;
  state_ = RunState::Halted;
  note_stop(*event);
  if (!waited) return std::nullopt;
  console_ = target_.stop_note();
  return stop_reply(*event);
}

std::string Session::take_console_output() {
  if (console_.empty()) return {};
  std::string packet = "O" + to_hex(console_);
  console_.clear();
  return packet;
}

std::string Session::interrupt() {
  // Interrupt bytes that cross a stop reply on the wire find us halted; the
  // debugger has its stop already.
  if (state_ != RunState::Running) return {};
  target_.halt();
  state_ = RunState::Halted;
  StopEvent event{StopKind::Interrupt, thread_alive(focus_thread_) ? focus_thread_ : 1};
  note_stop(event);
  return stop_reply(event);
}

Session::Outcome Session::resume(std::span<const ThreadAction> actions, int focus) {
  bool any = std::any_of(actions.begin(), actions.end(),
                         [](const ThreadAction& a) { return a.action != Action::Stop; });
  if (!any) return error(Status::BadArgument);
  target_.resume(actions);
  focus_thread_ = focus;
  state_ = RunState::Running;
  return {Next::Running, {}, false};
}

// --- commands ---------------------------------------------------------------

Session::Outcome Session::on(const cmd::QueryHalt&) {
  if (!have_stop_) note_stop({StopKind::Halted, target_.threads().front()});
  return reply(stop_reply(last_stop_));
}

Session::Outcome Session::on(const cmd::ReadRegisters&) {
  int thread = register_thread();
  std::string out;
  for (int r = 0; r < kRegisterCount; ++r) {
    std::uint32_t value = 0;
    if (Status s = target_.read_register(thread, r, value); s != Status::Ok) return error(s);
    out += hex_le32(value);
  }
  return reply(out);
}

Session::Outcome Session::on(const cmd::WriteRegisters& c) {
  if (c.values.size() != kRegisterCount)
    return error(static_cast<std::uint8_t>(ParseError::BadLength));
  int thread = register_thread();
  // CPSR first: it decides the bank that sp and lr go to, and the state that
  // the pc must fit.
  std::array<int, kRegisterCount> order{};
  order[0] = kCpsrRegister;
  for (int r = 0; r < kCpsrRegister; ++r) order[static_cast<std::size_t>(r) + 1] = r;
  for (int r : order) {
    std::string why;
    Status s = target_.write_register(thread, r, c.values[static_cast<std::size_t>(r)], why);
    if (s == Status::Refused) return refusal(why);
    if (s != Status::Ok) return error(s);
  }
  return reply("OK");
}

Session::Outcome Session::on(const cmd::ReadRegister& c) {
  std::uint32_t value = 0;
  if (c.regno >= static_cast<int>(register_table().size())) return error(Status::BadArgument);
  Status s = target_.read_register(register_thread(), c.regno, value);
  if (s == Status::Unavailable) {
    // gdb shows x digits as <unavailable>. LLDB (the client that asks for
    // error texts) decodes them as bytes 0xcc and would show a value that
    // is not there: it gets an error saying why instead.
    if (error_strings_)
      return reply("E" + hex_byte(static_cast<std::uint8_t>(Status::Unavailable)) + ";" +
                   to_hex(std::string_view("no value in the core's current mode")));
    return reply("xxxxxxxx");
  }
  if (s != Status::Ok) return error(s);
  return reply(hex_le32(value));
}

Session::Outcome Session::on(const cmd::WriteRegister& c) {
  if (c.regno >= static_cast<int>(register_table().size())) return error(Status::BadArgument);
  std::string why;
  Status s = target_.write_register(register_thread(), c.regno, c.value, why);
  if (s == Status::Refused) return refusal(why);
  if (s != Status::Ok) return error(s);
  return reply("OK");
}

Session::Outcome Session::on(const cmd::ReadMemory& c) {
  // No bytes would be the empty reply, which means "not supported": an
  // error says what is wrong instead.
  if (c.length == 0) return error(Status::BadArgument);
  std::vector<std::uint8_t> bytes(c.length);
  if (Status s = target_.read_memory(c.address, bytes); s != Status::Ok) return error(s);
  return reply(to_hex(bytes));
}

Session::Outcome Session::on(const cmd::WriteMemory& c) {
  if (Status s = target_.write_memory(c.address, c.data); s != Status::Ok) return error(s);
  return reply("OK");
}

Session::Outcome Session::on(const cmd::Continue& c) {
  int focus = resume_thread_ > 0 && thread_alive(resume_thread_) ? resume_thread_ : register_thread();
  if (c.address) {
    std::string why;
    Status s = target_.write_register(focus, kPcRegister, *c.address, why);
    if (s == Status::Refused) return refusal(why);
    if (s != Status::Ok) return error(s);
  }
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, Action::Continue});
  return resume(actions, focus);
}

Session::Outcome Session::on(const cmd::Step& c) {
  int focus = resume_thread_ > 0 && thread_alive(resume_thread_) ? resume_thread_ : register_thread();
  if (c.address) {
    std::string why;
    Status s = target_.write_register(focus, kPcRegister, *c.address, why);
    if (s == Status::Refused) return refusal(why);
    if (s != Status::Ok) return error(s);
  }
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, t == focus ? Action::Step : Action::Stop});
  return resume(actions, focus);
}

Session::Outcome Session::on(const cmd::VContQuery&) { return reply("vCont;c;C;s;S;t"); }

Session::Outcome Session::on(const cmd::VCont& c) {
  std::vector<ThreadAction> actions;
  int focus = 0;
  for (int t : target_.threads()) {
    Action action = Action::Stop;
    // The leftmost item that names the thread, or names none, applies.
    for (const auto& item : c.items) {
      bool matches = !item.has_thread || item.thread.kind != ThreadId::Kind::One ||
                     item.thread.id == t;
      if (!matches) continue;
      action = item.action == 's' ? Action::Step : item.action == 'c' ? Action::Continue : Action::Stop;
      break;
    }
    if (action == Action::Step && focus == 0) focus = t;
    actions.push_back({t, action});
  }
  if (focus == 0) {
    // Nobody steps: the thread that was explicitly resumed, else the current one.
    for (const auto& item : c.items)
      if (item.has_thread && item.thread.kind == ThreadId::Kind::One && thread_alive(item.thread.id)) {
        focus = item.thread.id;
        break;
      }
    if (focus == 0) focus = register_thread();
  }
  return resume(actions, focus);
}

Session::Outcome Session::on(const cmd::Breakpoint& c) {
  Status s = c.insert ? target_.insert_breakpoint(c.kind, c.address, c.length)
                      : target_.remove_breakpoint(c.kind, c.address, c.length);
  if (s == Status::Unsupported) return reply("");
  if (s == Status::Full) {
    const bool watch = c.kind != BreakKind::Software && c.kind != BreakKind::Hardware;
    return refusal(watch ? "the board keeps at most " + std::to_string(kMaxWatchpoints) + " watchpoints"
                         : "the board keeps at most " + std::to_string(kMaxBreakpoints) + " breakpoints");
  }
  if (s != Status::Ok) return error(s);
  return reply("OK");
}

Session::Outcome Session::on(const cmd::SetThread& c) {
  int id = 0;
  if (c.thread.kind == ThreadId::Kind::One) {
    if (!thread_alive(c.thread.id)) return error(Status::BadArgument);
    id = c.thread.id;
  }
  (c.op == 'g' ? general_thread_ : resume_thread_) = id;
  return reply("OK");
}

Session::Outcome Session::on(const cmd::ThreadAlive& c) {
  if (c.thread.kind == ThreadId::Kind::One && thread_alive(c.thread.id)) return reply("OK");
  return error(Status::BadArgument);
}

Session::Outcome Session::on(const cmd::Supported& c) {
  for (const auto& f : c.features) {
    if (f == "swbreak+") peer_swbreak_ = true;
    if (f == "hwbreak+") peer_hwbreak_ = true;
  }
  return reply("PacketSize=" + hex_number(static_cast<std::uint32_t>(kMaxPayload)) +
               ";QStartNoAckMode+;swbreak+;hwbreak+;qXfer:features:read+;vContSupported+");
}

Session::Outcome Session::on(const cmd::StartNoAck&) { return {Next::Reply, "OK", true}; }

Session::Outcome Session::on(const cmd::EnableErrorStrings&) {
  error_strings_ = true;
  return reply("OK");
}

// The cores exist whether or not a debugger is attached: quitting detaches.
Session::Outcome Session::on(const cmd::Attached&) { return reply("1"); }

Session::Outcome Session::on(const cmd::CurrentThread&) {
  return reply("QC" + hex_number(static_cast<std::uint32_t>(register_thread())));
}

Session::Outcome Session::on(const cmd::ThreadInfoFirst&) {
  std::string out = "m";
  for (int t : target_.threads()) {
    if (out.size() > 1) out += ",";
    out += hex_number(static_cast<std::uint32_t>(t));
  }
  return reply(out);
}

Session::Outcome Session::on(const cmd::ThreadInfoNext&) { return reply("l"); }

Session::Outcome Session::on(const cmd::ThreadExtraInfo& c) {
  if (c.thread.kind != ThreadId::Kind::One || !thread_alive(c.thread.id))
    return error(Status::BadArgument);
  std::string text = c.thread.id == 1 ? "core 0, primary" : "core " + std::to_string(c.thread.id - 1);
  return reply(to_hex(text));
}

Session::Outcome Session::on(const cmd::ReadFeatures& c) {
  if (c.annex != "target.xml") return error(Status::BadArgument);
  std::string_view xml = target_xml();
  if (c.offset >= xml.size()) return reply("l");
  std::string_view part = xml.substr(c.offset, c.length);
  bool last = c.offset + part.size() >= xml.size();
  return reply((last ? "l" : "m") + std::string(part));
}

Session::Outcome Session::on(const cmd::Monitor& c) {
  std::string out = monitor(c.text);
  return reply(out.empty() ? "OK" : to_hex(out));
}

std::string Session::monitor(std::string_view text) {
  std::string line = trim(text);
  std::istringstream words(line);
  std::string verb, arg, extra;
  words >> verb >> arg >> extra;
  auto pc_text = [this](int thread) {
    std::uint32_t pc = 0;
    target_.read_register(thread, kPcRegister, pc);
    return "0x" + hex_number(pc);
  };
  if (verb == "trace") return trace_monitor(target_, line.substr(5));
  if (!extra.empty()) verb = "?";
  if (verb == "help" && arg.empty()) return std::string(kMonitorHelp);
  // A debugger waits for the stop reply of a continue: a reset or halt now
  // would leave it waiting for ever. It stops the cores first, as always.
  if (state_ == RunState::Running && (verb == "reset" || verb == "halt") && (arg.empty() || arg == "halt"))
    return verb + ": the cores are running for a continue that has not stopped yet; interrupt it "
                  "(Ctrl-C) first, then `monitor " + line + "`\n";
  if (verb == "reset" && (arg.empty() || arg == "halt")) {
    target_.reset();
    if (arg == "halt") {
      state_ = RunState::Halted;
      note_stop({StopKind::Halted, 1});
      return "reset: cores halted, primary core at " + pc_text(1) + "\n";
    }
    std::vector<ThreadAction> actions;
    for (int t : target_.threads()) actions.push_back({t, Action::Continue});
    target_.resume(actions);
    state_ = RunState::FreeRunning;
    return "reset: primary core running; `monitor halt` stops it\n";
  }
  if (verb == "halt" && arg.empty()) {
    if (state_ == RunState::Halted) return "already halted, primary core at " + pc_text(1) + "\n";
    target_.halt();
    state_ = RunState::Halted;
    note_stop({StopKind::Halted, 1});
    return "halted, primary core at " + pc_text(1) + "\n";
  }
  if (verb == "start-secondary" && arg.empty()) {
    std::string message;
    Status s = target_.start_secondary(message);
    if (s == Status::Ok && state_ != RunState::Halted) {
      // Joins the cores that run, as a started core does.
      std::vector<ThreadAction> actions;
      for (int t : target_.threads()) actions.push_back({t, Action::Continue});
      target_.resume(actions);
    }
    return message + "\n";
  }
  if (verb == "watchdog" && arg.empty()) return target_.watchdog_log();
  if (verb == "vector-catch") {
    if (arg == "on" || arg == "off") target_.set_vector_catch(arg == "on");
    else if (!arg.empty()) return "vector-catch: say on or off, not '" + arg + "'\n";
    return std::string("vector catch is ") + (target_.vector_catch() ? "on" : "off") + "\n";
  }
  return "unknown monitor command '" + line + "'; `monitor help` lists them\n";
}

Session::Outcome Session::on(const cmd::Detach&) {
  // The debugger leaves the board as a board debugger does: its breakpoints
  // gone, the cores running.
  target_.remove_all_breakpoints();
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, Action::Continue});
  target_.resume(actions);
  state_ = RunState::FreeRunning;
  return {Next::Detach, "OK", false};
}

Session::Outcome Session::on(const cmd::Kill&) {
  target_.remove_all_breakpoints();
  return {Next::Kill, {}, false};
}

Session::Outcome Session::on(const cmd::Unknown&) { return reply(""); }

Session::Outcome Session::on(const cmd::Malformed& c) {
  return error(static_cast<std::uint8_t>(c.error));
}

}  // namespace gdb
