#include "board_monitor.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "board_target.h"
#include "hex.h"

namespace gdb {

namespace {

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
    "  history [on|off]      what is recorded for going back (reverse-stepi, reverse-continue);\n"
    "                        on or off (off forgets it)\n"
    "  help                  this list\n";

std::string trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

Error bad_command(std::string message) { return Error{ErrorCode::BadArgument, std::move(message)}; }

}  // namespace

Result<MonitorCommands::Reply> BoardMonitor::run(std::string_view text, RunState state) {
  const std::string line = trim(text);
  std::istringstream words(line);
  std::string verb, arg, extra;
  words >> verb >> arg >> extra;
  auto text_of = [](sim::Result<std::string> r) -> Result<Reply> {
    if (!r) return Error{ErrorCode::Refused, r.error()};
    return Reply{*r, std::nullopt};
  };
  if (verb == "trace") return text_of(trace_command(line.substr(5)));
  if (!extra.empty()) verb = "?";
  if (verb == "help" && arg.empty()) return Reply{std::string(kMonitorHelp), std::nullopt};
  // A debugger waits for the stop reply of a continue: a reset or halt now
  // would leave it waiting for ever. It stops the cores first, as always.
  if (state == RunState::Running && (verb == "reset" || verb == "halt") && (arg.empty() || arg == "halt"))
    return Error{ErrorCode::Busy, verb + ": the cores are running for a continue that has not stopped yet; "
                                         "interrupt it (Ctrl-C) first, then `monitor " + line + "`"};
  if (verb == "reset" && (arg.empty() || arg == "halt")) {
    if (sim::Status s = target_.reset(); !s) return Error{ErrorCode::Busy, "reset: " + s.error()};
    if (arg == "halt") return Reply{"reset: cores halted, primary core at " + primary_pc() + "\n", RunState::Halted};
    if (Status s = resume_all(); !s) return s.failure();
    return Reply{"reset: primary core running; `monitor halt` stops it\n", RunState::FreeRunning};
  }
  if (verb == "halt" && arg.empty()) {
    if (state == RunState::Halted) return Reply{"already halted, primary core at " + primary_pc() + "\n", std::nullopt};
    target_.halt();
    return Reply{"halted, primary core at " + primary_pc() + "\n", RunState::Halted};
  }
  if (verb == "start-secondary" && arg.empty()) {
    if (board_.started(1)) return Error{ErrorCode::Busy, "the second core (core 1) is already running"};
    if (sim::Status s = board_.start_secondary(); !s)
      return Error{ErrorCode::Busy, "cannot start the second core: " + s.error()};
    // Joins the cores that run, as a started core does.
    if (state != RunState::Halted) {
      if (Status s = resume_all(); !s) return s.failure();
    }
    return Reply{"second core (core 1) started at _start_secondary; `info threads` shows it running\n", std::nullopt};
  }
  if (verb == "history" && extra.empty()) {
    if (arg == "on" || arg == "off") {
      const sim::HistoryInfo now = board_.history();
      if (sim::Status s = board_.set_history(arg == "on", now.interval, now.max_bytes); !s) {
        return Error{ErrorCode::Refused, s.error()};
      }
    } else if (!arg.empty()) {
      return bad_command("history: say on or off, not '" + arg + "'");
    }
    return Reply{history_text(), std::nullopt};
  }
  if (verb == "watchdog" && arg.empty()) return Reply{board_.watchdog().report(), std::nullopt};
  if (verb == "vector-catch") {
    if (arg == "on" || arg == "off") board_.set_vector_catch(arg == "on");
    else if (!arg.empty()) return bad_command("vector-catch: say on or off, not '" + arg + "'");
    return Reply{std::string("vector catch is ") + (board_.vector_catch() ? "on" : "off") + "\n", std::nullopt};
  }
  return bad_command("unknown monitor command '" + line + "'; `monitor help` lists them");
}

std::string BoardMonitor::history_text() const {
  const sim::HistoryInfo h = board_.history();
  if (!h.on) return "history off: nothing recorded; `monitor history on` records from the next run\n";
  if (!h.failed.empty()) {
    return "history on, but recording stopped: " + h.failed +
           "; going back is refused until a reset, a write or `monitor history on` starts a new history\n";
  }
  std::ostringstream out;
  out << "history on: a snapshot every " << h.interval << " instructions, " << h.snapshots << " kept in "
      << h.bytes / 1024 << " KiB (at most " << h.max_bytes / (1024 * 1024) << " MiB)";
  if (h.snapshots == 0) {
    out << "; nothing recorded since the last change (from the next run on)\n";
    return out.str();
  }
  out << "; going back reaches";
  for (int core = 0; core < sim::kCoreCount; ++core) {
    if (board_.started(core)) {
      out << " core " << core << " instruction " << h.from[core] << " (" << board_.instructions(core) - h.from[core]
          << " back)";
    }
  }
  out << "\n";
  return out.str();
}

std::string BoardMonitor::primary_pc() const {
  auto pc = board_.read_register(0, sim::Reg::PC);
  return pc ? "0x" + hex_number(*pc) : "an unknown address (" + pc.error() + ")";
}

Status BoardMonitor::resume_all() {
  std::vector<ThreadAction> actions;
  for (int t : target_.threads()) actions.push_back({t, Action::Continue});
  return target_.resume(actions);
}

sim::Result<std::string> BoardMonitor::trace_command(const std::string& rest) {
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
  if (verb == "status" && n <= 1) return trace_.status();
  if (verb == "off" && n == 1) return trace_.off();
  if (verb == "at") {
    if (n != 2) return sim::Error{"trace at: name one routine, address or FILE:LINE"};
    return trace_.at(words[1]);
  }
  if (verb == "save") {
    if (n != 2) return sim::Error{"trace save: name one file (monitor trace save FILE.csv)"};
    return trace_.save(words[1]);
  }
  if (verb == "every") {
    std::uint64_t count = 0, thread = 1;
    if (n < 2 || !number(words[1], count)) {
      return sim::Error{"trace every: '" + (n < 2 ? std::string() : words[1]) + "' is not a number of instructions (1 to " +
                        std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")"};
    }
    if (n == 4 && words[2] == "thread" && number(words[3], thread)) {
      if (thread > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return sim::Error{"trace every: no thread " + words[3]};
      return trace_.every(count, static_cast<int>(thread));
    }
    if (n != 2) return sim::Error{"trace every: say `trace every N` or `trace every N thread T`"};
    return trace_.every(count, 1);
  }
  if (verb == "status" || verb == "off") return sim::Error{"trace " + verb + ": takes nothing more"};
  return trace_.start(words);
}

// --- the live trace ----------------------------------------------------------

sim::Result<sim::trace::Trace*> BoardTrace::trace() {
  if (trace_) return trace_.get();
  const sim::ElfImage* image = board_.image();
  if (!image) return sim::Error{"trace: the server has no image file to read variables from; start it with one (sieve-sim --gdb PORT IMAGE)"};
  auto symbols = [this](const std::string& name) -> std::optional<std::uint32_t> {
    sim::Result<std::uint32_t> a = board_.address_of(name);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  };
  auto info = sim::trace::DebugInfo::open(image->path, symbols);
  if (!info) return sim::Error{"trace: " + info.error()};
  auto made = sim::trace::Trace::create(board_, std::shared_ptr<const sim::trace::DebugInfo>(std::move(info).value()));
  if (!made) return sim::Error{"trace: " + made.error()};
  trace_ = std::move(made).value();
  return trace_.get();
}

sim::Result<std::string> BoardTrace::start_sampling() {
  sim::Status s;
  if (every_) {
    s = trace_->sample_every(core_, every_);
  } else {
    sim::Result<std::uint32_t> point = point_ ? sim::Result<std::uint32_t>(*point_) : sim::trace::default_point(board_);
    if (!point) return sim::Error{"trace: " + point.error()};
    s = trace_->sample_at(*point);
  }
  if (!s) return sim::Error{"trace: " + s.error()};
  return trace_->status();
}

sim::Result<std::string> BoardTrace::start(const std::vector<std::string>& variables) {
  auto t = trace();
  if (!t) return sim::Error{t.error()};
  if (sim::Status s = (*t)->set_variables(variables); !s) return sim::Error{s.error()};
  return start_sampling();
}

sim::Result<std::string> BoardTrace::at(const std::string& where) {
  auto t = trace();
  if (!t) return sim::Error{t.error()};
  sim::Result<std::uint32_t> point = where == "pass" ? sim::trace::default_point(board_)
                                                     : sim::trace::code_point(board_, (*t)->debug_info(), where);
  if (!point) return sim::Error{"trace at: " + point.error()};
  point_ = *point;
  every_ = 0;
  if ((*t)->variables().empty()) return "trace: will sample at 0x" + hex_number(*point) + "; name the variables (monitor trace VAR...)\n";
  return start_sampling();
}

sim::Result<std::string> BoardTrace::every(std::uint64_t instructions, int thread) {
  if (thread < 1 || thread > sim::kCoreCount) return sim::Error{"trace every: no thread " + std::to_string(thread) + " (1 or 2)"};
  if (instructions == 0) return sim::Error{"trace every: 0 instructions is no interval"};
  auto t = trace();
  if (!t) return sim::Error{t.error()};
  every_ = instructions;
  core_ = thread - 1;
  if ((*t)->variables().empty()) return "trace: will sample every " + std::to_string(instructions) + " instructions; name the variables (monitor trace VAR...)\n";
  return start_sampling();
}

std::string BoardTrace::status() {
  if (!trace_) return "trace off: no variables (monitor trace VAR... starts one)\n";
  const std::string saved = saves_ ? saves_->status() : std::string();
  return trace_->status() + (saved.empty() ? "" : "last save: " + saved + "\n");
}

sim::Result<std::string> BoardTrace::save(const std::string& name) {
  if (!trace_ || trace_->variables().empty()) return sim::Error{"trace: nothing to save (monitor trace VAR... starts one)"};
  if (!saves_) saves_ = std::make_unique<sim::trace::TraceSaves>(dir_);
  // The saver's text says how the save went, or why it was refused.
  return saves_->save(*trace_, name);
}

std::string BoardTrace::off() {
  if (!trace_) return "trace off\n";
  trace_->off();
  return "trace off; " + std::to_string(trace_->rows().size()) + " rows kept (monitor trace save FILE writes them)\n";
}

}  // namespace gdb
