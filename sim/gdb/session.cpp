#include "session.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/xml.h"
#include "hex.h"

namespace gdb {

namespace {

// Signals as the debugger names them.
constexpr std::uint8_t kSigInt = 0x02;
constexpr std::uint8_t kSigIll = 0x04;
constexpr std::uint8_t kSigTrap = 0x05;
constexpr std::uint8_t kSigAbrt = 0x06;
constexpr std::uint8_t kSigSegv = 0x0b;

std::uint8_t signal_for(Vector vector) {
  switch (vector) {
    case Vector::Undefined: return kSigIll;
    case Vector::PrefetchAbort:
    case Vector::DataAbort: return kSigSegv;
    default: return kSigTrap;
  }
}

}  // namespace

// The description: the core feature that gdb's ARM support requires, then
// a feature for each group of registers, in the order the groups first
// appear, with the group names that gdb makes into register groups and LLDB
// into register sets.
std::string describe_registers(std::span<const RegisterInfo> registers) {
  std::vector<std::string> groups{""};
  for (const RegisterInfo& r : registers)
    if (std::find(groups.begin(), groups.end(), r.group) == groups.end()) groups.push_back(r.group);
  std::vector<const RegisterInfo*> by_number;
  for (const RegisterInfo& r : registers) by_number.push_back(&r);
  std::sort(by_number.begin(), by_number.end(),
            [](const RegisterInfo* a, const RegisterInfo* b) { return a->number < b->number; });
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n";
  for (const std::string& group : groups) {
    xml += "  <feature name=\"" + (group.empty() ? std::string("org.gnu.gdb.arm.core") : "org.sieve.arm." + group) + "\">\n";
    for (const RegisterInfo* r : by_number) {
      if (r->group != group) continue;
      const char* type = r->name == "sp" ? "data_ptr" : r->name == "pc" ? "code_ptr"
                         : r->name == "lr" || r->name == "cpsr" ? "int" : "uint32";
      xml += "    <reg name=\"" + r->name + "\" bitsize=\"" + std::to_string(r->bits) + "\" type=\"" + type +
             "\" regnum=\"" + std::to_string(r->number) + "\"";
      // Not saved and put back around a call from the debugger: a call
      // changes none of them, some are read-only, and reading them all
      // would cost a round trip each.
      if (!group.empty()) xml += " group=\"" + group + "\" save-restore=\"no\"";
      xml += "/>\n";
    }
    xml += "  </feature>\n";
  }
  xml += "</target>\n";
  return xml;
}

Session::Session(Target& target) : target_(target), description_(describe_registers(target.registers())) {
  for (const RegisterInfo& r : target.registers()) {
    if (r.number < 0) continue;
    if (described_.size() <= static_cast<std::size_t>(r.number)) described_.resize(static_cast<std::size_t>(r.number) + 1);
    described_[static_cast<std::size_t>(r.number)] = true;
  }
}

bool Session::described(int regno) const {
  return regno >= 0 && static_cast<std::size_t>(regno) < described_.size() && described_[static_cast<std::size_t>(regno)];
}

Session::Outcome Session::error(std::uint8_t code) {
  return {Next::Reply, "E" + hex_byte(code), false};
}

Session::Outcome Session::refusal(const std::string& why) const {
  // gdb prints an `E.text` reply as it stands. LLDB takes only `Exx` as an
  // error, with the text in hex after `;` once it has asked for texts.
  if (error_strings_) return {Next::Reply, "E" + hex_byte(static_cast<std::uint8_t>(ErrorCode::Refused)) + ";" + to_hex(why), false};
  return {Next::Reply, "E." + why, false};
}

Session::Outcome Session::error(const Error& e) const {
  if (e.code == ErrorCode::Refused || e.code == ErrorCode::Full) return refusal(e.message);
  return error(e.code);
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
  if (DebuggerMemory* memory = target_.debugger_memory()) memory->release_all();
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

namespace {

// The start of the history is no one core's stop: the debugger stays on
// the thread it went back on.
StopEvent on_thread(StopEvent event, int focus) {
  if (event.kind == StopKind::HistoryStart) event.thread = focus;
  return event;
}

}  // namespace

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
    case StopKind::Failed:
      signal = kSigAbrt;
      break;
    case StopKind::HistoryStart:
      reason = "replaylog:begin;";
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
    auto value = target_.read_register(thread, r);
    if (!value) continue;
    out += hex_number(static_cast<std::uint32_t>(r)) + ":" + hex_le32(*value) + ";";
  }
  return out;
}

Session::Outcome Session::handle(std::string_view payload) { return handle(parse_command(payload)); }

Session::Outcome Session::handle(const Command& command) {
  return std::visit([this](const auto& c) { return on(c); }, command);
}

std::optional<std::string> Session::run_quantum() {
  if (state_ == RunState::Halted) return std::nullopt;
  auto ran = target_.run_quantum();
  if (ran && !*ran) return std::nullopt;
  bool waited = state_ == RunState::Running;
  state_ = RunState::Halted;
  // A run that failed has stopped the cores: the debugger hears of it as a
  // stop of the thread it ran, with the reason on its console.
  const int focus = thread_alive(focus_thread_) ? focus_thread_ : target_.threads().front();
  const StopEvent event = ran ? on_thread(**ran, focus) : StopEvent{StopKind::Failed, focus};
  note_stop(event);
  if (!waited) return std::nullopt;
  console_ = ran ? target_.stop_note() : ran.error() + "\n";
  return stop_reply(event);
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
  StopEvent event{StopKind::Interrupt, thread_alive(focus_thread_) ? focus_thread_ : target_.threads().front()};
  note_stop(event);
  return stop_reply(event);
}

Session::Outcome Session::resume(std::span<const ThreadAction> actions, int focus) {
  bool any = std::any_of(actions.begin(), actions.end(),
                         [](const ThreadAction& a) { return a.action != Action::Stop; });
  if (!any) return error(ErrorCode::BadArgument);
  if (Status s = target_.resume(actions); !s) return error(s.failure());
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
    auto value = target_.read_register(thread, r);
    if (!value) return error(value.failure());
    out += hex_le32(*value);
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
    if (Status s = target_.write_register(thread, r, c.values[static_cast<std::size_t>(r)]); !s)
      return error(s.failure());
  }
  return reply("OK");
}

Session::Outcome Session::on(const cmd::ReadRegister& c) {
  if (!described(c.regno)) return error(ErrorCode::BadArgument);
  auto value = target_.read_register(register_thread(), c.regno);
  if (!value && value.failure().code == ErrorCode::Unavailable) {
    // gdb shows x digits as <unavailable>. LLDB (the client that asks for
    // error texts) decodes them as bytes 0xcc and would show a value that
    // is not there: it gets an error saying why instead.
    if (error_strings_)
      return reply("E" + hex_byte(static_cast<std::uint8_t>(ErrorCode::Unavailable)) + ";" + to_hex(value.error()));
    return reply("xxxxxxxx");
  }
  if (!value) return error(value.failure());
  return reply(hex_le32(*value));
}

Session::Outcome Session::on(const cmd::WriteRegister& c) {
  if (!described(c.regno)) return error(ErrorCode::BadArgument);
  if (Status s = target_.write_register(register_thread(), c.regno, c.value); !s) return error(s.failure());
  return reply("OK");
}

Session::Outcome Session::on(const cmd::ReadMemory& c) {
  // No bytes would be the empty reply, which means "not supported": an
  // error says what is wrong instead.
  if (c.length == 0) return error(ErrorCode::BadArgument);
  std::vector<std::uint8_t> bytes(c.length);
  // A range that runs past the end of memory gets its readable part, as
  // the protocol allows (the debugger asks again for the rest).
  auto read = target_.read_memory(c.address, bytes);
  if (!read) return error(read.failure());
  bytes.resize(*read);
  return reply(to_hex(bytes));
}

Session::Outcome Session::on(const cmd::WriteMemory& c) {
  if (Status s = target_.write_memory(c.address, c.data); !s) return error(s.failure());
  return reply("OK");
}

Session::Outcome Session::on(const cmd::Continue& c) {
  int focus = resume_thread_ > 0 && thread_alive(resume_thread_) ? resume_thread_ : register_thread();
  if (c.address) {
    if (Status s = target_.write_register(focus, kPcRegister, *c.address); !s) return error(s.failure());
  }
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, Action::Continue});
  return resume(actions, focus);
}

Session::Outcome Session::on(const cmd::Step& c) {
  int focus = resume_thread_ > 0 && thread_alive(resume_thread_) ? resume_thread_ : register_thread();
  if (c.address) {
    if (Status s = target_.write_register(focus, kPcRegister, *c.address); !s) return error(s.failure());
  }
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, t == focus ? Action::Step : Action::Stop});
  return resume(actions, focus);
}

// Going back is done before the reply: it replays from the snapshot
// before the point, at most the bounded history's length.
Session::Outcome Session::on(const cmd::ReverseStep&) {
  ReverseExecution* reverse = target_.reverse_execution();
  if (!reverse) return reply("");
  const int focus = resume_thread_ > 0 && thread_alive(resume_thread_) ? resume_thread_ : register_thread();
  return went_back(reverse->step_back(focus), focus);
}

// A continue back can go through the whole history: it runs as a continue
// does, a slice at a time, so that an interrupt stops it.
Session::Outcome Session::on(const cmd::ReverseContinue&) {
  ReverseExecution* reverse = target_.reverse_execution();
  if (!reverse) return reply("");
  const int focus = register_thread();
  Result<std::optional<StopEvent>> began = reverse->continue_back();
  if (!began) return went_back(Result<StopEvent>(began.failure()), focus);
  if (*began) return went_back(**began, focus);
  focus_thread_ = focus;
  state_ = RunState::Running;
  return {Next::Running, {}, false};
}

Session::Outcome Session::went_back(const Result<StopEvent>& stop, int focus) {
  // A history that cannot be gone through refuses, with the reason for the
  // debugger's console. Any other failure leaves the cores where they are:
  // the debugger hears of it as a stop there, with the reason on its console.
  if (!stop && stop.failure().code == ErrorCode::Refused) return refusal(stop.error());
  const StopEvent event = stop ? on_thread(*stop, focus) : StopEvent{StopKind::Failed, register_thread()};
  console_ = stop ? target_.stop_note() : stop.error() + "\n";
  note_stop(event);
  return reply(stop_reply(event));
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
  if (!s && s.failure().code == ErrorCode::Unsupported) return reply("");
  if (!s) return error(s.failure());
  return reply("OK");
}

Session::Outcome Session::on(const cmd::SetThread& c) {
  int id = 0;
  if (c.thread.kind == ThreadId::Kind::One) {
    if (!thread_alive(c.thread.id)) return error(ErrorCode::BadArgument);
    id = c.thread.id;
  }
  (c.op == 'g' ? general_thread_ : resume_thread_) = id;
  return reply("OK");
}

Session::Outcome Session::on(const cmd::ThreadAlive& c) {
  if (c.thread.kind == ThreadId::Kind::One && thread_alive(c.thread.id)) return reply("OK");
  return error(ErrorCode::BadArgument);
}

Session::Outcome Session::on(const cmd::Supported& c) {
  for (const auto& f : c.features) {
    if (f == "swbreak+") peer_swbreak_ = true;
    if (f == "hwbreak+") peer_hwbreak_ = true;
  }
  // What the session serves whatever the target, then what this target offers.
  std::string features = "PacketSize=" + hex_number(static_cast<std::uint32_t>(kMaxPayload)) +
                         ";QStartNoAckMode+;swbreak+;hwbreak+;qXfer:features:read+;vContSupported+";
  if (target_.thread_descriptions()) features += ";qXfer:threads:read+";
  if (target_.memory_layout()) features += ";qXfer:memory-map:read+";
  if (target_.reverse_execution()) features += ";ReverseStep+;ReverseContinue+";
  return reply(features);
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
  const ThreadDescriptions* descriptions = target_.thread_descriptions();
  if (!descriptions) return reply("");
  if (c.thread.kind != ThreadId::Kind::One || !thread_alive(c.thread.id))
    return error(ErrorCode::BadArgument);
  return reply(to_hex(descriptions->describe(c.thread.id).name));
}

namespace {

// A part of an object read with qXfer: `m` while more follows, `l` for the last.
std::string xfer_part(std::string_view object, std::uint32_t offset, std::uint32_t length) {
  if (offset >= object.size()) return "l";
  std::string_view part = object.substr(offset, length);
  bool last = offset + part.size() >= object.size();
  return (last ? "l" : "m") + std::string(part);
}

}  // namespace

std::string Session::threads_xml() const {
  const ThreadDescriptions* descriptions = target_.thread_descriptions();
  std::string xml = "<?xml version=\"1.0\"?>\n<threads>\n";
  for (int t : target_.threads()) {
    const ThreadDescriptions::Description d = descriptions->describe(t);
    xml += "  <thread id=\"" + hex_number(static_cast<std::uint32_t>(t)) + "\" core=\"" + std::to_string(d.core) +
           "\" name=\"" + sim::xml_escape(d.name) + "\"/>\n";
  }
  return xml + "</threads>\n";
}

std::string Session::memory_map_xml() const {
  // gdb's memory types are what the debugger may do: "ram" it writes (the
  // loader writes code there too), "rom" it only reads.
  std::string xml = "<?xml version=\"1.0\"?>\n<memory-map>\n";
  for (const MemoryRegion& r : target_.memory_layout()->regions())
    xml += std::string("  <memory type=\"") + (r.debugger_writes ? "ram" : "rom") + "\" start=\"0x" + hex_number(r.start) +
           "\" length=\"0x" + hex_number(r.size) + "\"/>\n";
  return xml + "</memory-map>\n";
}

Session::Outcome Session::on(const cmd::XferRead& c) {
  if (c.object == "features") {
    if (c.annex != "target.xml") return error(ErrorCode::BadArgument);
    return reply(xfer_part(description_, c.offset, c.length));
  }
  if (c.object == "threads" && target_.thread_descriptions()) {
    if (!c.annex.empty()) return error(ErrorCode::BadArgument);
    return reply(xfer_part(threads_xml(), c.offset, c.length));
  }
  if (c.object == "memory-map" && target_.memory_layout()) {
    if (!c.annex.empty()) return error(ErrorCode::BadArgument);
    return reply(xfer_part(memory_map_xml(), c.offset, c.length));
  }
  return reply("");
}

Session::Outcome Session::on(const cmd::MemoryRegionInfo& c) {
  const MemoryLayout* layout = target_.memory_layout();
  if (!layout) return reply("");
  // LLDB wants the region that holds the address, or the gap up to the next
  // one (no permissions: nothing there).
  std::uint64_t gap_end = std::uint64_t{1} << 32;
  for (const MemoryRegion& r : layout->regions()) {
    const std::uint64_t end = std::uint64_t{r.start} + r.size;
    if (c.address >= r.start && c.address < end) {
      std::string permissions = std::string(r.read ? "r" : "") + (r.write ? "w" : "") + (r.execute ? "x" : "");
      return reply("start:" + hex_number(r.start) + ";size:" + hex_number(r.size) + ";permissions:" + permissions +
                   ";name:" + to_hex(r.name) + ";");
    }
    if (r.start > c.address && r.start < gap_end) gap_end = r.start;
  }
  const std::uint64_t size = gap_end - c.address;
  // The last gap reaches the end of the address space; its size is written in 64 bits.
  char text[64];
  std::snprintf(text, sizeof text, "start:%x;size:%llx;", c.address, static_cast<unsigned long long>(size));
  return reply(text);
}

Session::Outcome Session::on(const cmd::Monitor& c) {
  MonitorCommands* commands = target_.monitor_commands();
  if (!commands) return reply("");
  auto done = commands->run(c.text, state_);
  // Both go to the console as text: gdb prints an error reply to a monitor
  // command as a bare "Protocol error", without the reason.
  if (!done) return reply(to_hex(done.error() + "\n"));
  if (done->state) {
    state_ = *done->state;
    if (state_ == RunState::Halted) note_stop({StopKind::Halted, target_.threads().front()});
  }
  return reply(done->text.empty() ? "OK" : to_hex(done->text));
}

// The empty reply where the target has no memory for the debugger: LLDB
// then evaluates what it can without running code on the core.
Session::Outcome Session::on(const cmd::Allocate& c) {
  DebuggerMemory* memory = target_.debugger_memory();
  if (!memory) return reply("");
  Result<std::uint32_t> address = memory->allocate(c.size, c.permissions);
  if (!address) return refusal(address.error());
  return reply(hex_number(*address));
}

Session::Outcome Session::on(const cmd::Deallocate& c) {
  DebuggerMemory* memory = target_.debugger_memory();
  if (!memory) return reply("");
  if (Status s = memory->deallocate(c.address); !s) return refusal(s.error());
  return reply("OK");
}

Session::Outcome Session::on(const cmd::Detach&) {
  // The debugger leaves the board as a board debugger does: its breakpoints
  // gone, the cores running.
  target_.remove_all_breakpoints();
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, Action::Continue});
  // Nothing may be able to run (every core held): then nothing does.
  state_ = target_.resume(actions) ? RunState::FreeRunning : RunState::Halted;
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
