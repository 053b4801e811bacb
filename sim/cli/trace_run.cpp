#include "cli/trace_run.h"

#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "trace/files.h"
#include "trace/trace.h"
#include "web/live.h"

extern char** environ;

namespace sim::cli {

namespace {

TraceOutcome usage_error(const std::string& message) { return {Error{message}, true}; }
TraceOutcome failure(const std::string& message) { return {Error{message}, false}; }

// SIGINT and SIGTERM during a run: the board stops before its next block
// and nothing more is written; what was asked to be written is left as it
// was before the run. The handlers are the run's only while it lasts.
volatile std::sig_atomic_t g_signal = 0;
Board* g_board = nullptr;

extern "C" void on_trace_run_signal(int signal) {
  g_signal = signal;
  if (g_board) g_board->request_stop();  // two atomic stores: safe in a handler
}

class SignalScope {
 public:
  SignalScope() {
    g_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_trace_run_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~SignalScope() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_board = nullptr;
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  // From here a signal stops `board`'s run; one that came before stops it
  // at once.
  void stops(Board& board) {
    g_board = &board;
    if (g_signal) board.request_stop();
  }

 private:
  struct sigaction old_int_ {}, old_term_ {};
};

TraceOutcome interrupted(const std::string& what) {
  const int signal = g_signal;
  TraceOutcome out{Error{std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + ": the run was ended; " + what}, false};
  out.signal = signal;
  return out;
}

// The plotting script next to the sources; its errors are its own. It
// draws into a new file beside the picture, which replaces the picture once
// the script has drawn it whole.
Status plot(const std::string& csv, const std::string& picture) {
  const std::size_t dot = picture.rfind('.');
  const std::string suffix = dot == std::string::npos ? "" : picture.substr(dot);
  Result<std::string> target = trace::output_path(picture);
  if (!target) return Error{"--plot: " + target.error()};
  Result<trace::AtomicFile> created = trace::AtomicFile::create(*target, suffix);
  if (!created) return Error{"--plot: " + created.error()};
  trace::AtomicFile drawn = std::move(created).value();
  const std::string script = SIEVE_PLOT_SCRIPT;
  const std::string python = SIEVE_PYTHON;
  std::vector<std::string> args = {python, script, csv, "-o", drawn.temporary()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int e = posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ); e != 0) {
    return Error{"--plot: cannot start " + python + ": " + std::string(std::strerror(e))};
  }
  int status = 0;
  pid_t waited = 0;
  do waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (g_signal) return Error{"--plot: " + picture + " not drawn"};
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{"--plot: " + script + " failed for " + csv};
  }
  if (Status s = drawn.commit(); !s) return Error{"--plot: " + s.error()};
  return {};
}

}  // namespace

TraceOutcome run_trace(const Options& o, std::FILE* out, const AttachHook& attach) {
  // Where the results go is checked first, without opening anything, so
  // that a FIFO or a directory is refused at once rather than after the run.
  if (o.csv) {
    Result<std::string> csv = trace::output_path(*o.csv);
    if (!csv) return usage_error("--csv: " + csv.error());
  }
  if (o.plot) {
    Result<std::string> picture = trace::output_path(*o.plot);
    if (!picture) return usage_error("--plot: " + picture.error());
  }
  SignalScope signals;
  const std::string not_written = o.csv ? *o.csv + " not written (left as it was)" : "nothing written";
  Result<std::unique_ptr<Board>> created = Board::create();
  if (!created) return failure(created.error());
  Board& b = **created;
  signals.stops(b);
  if (Status s = b.load(o.image); !s) return failure(s.error());
  if (Status s = b.reset(); !s) return failure(s.error());
  auto symbols = [&b](const std::string& name) -> std::optional<std::uint32_t> {
    Result<std::uint32_t> a = b.address_of(name);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  };
  Result<std::unique_ptr<trace::DebugInfo>> opened = trace::DebugInfo::open(o.image, symbols);
  if (!opened) return failure(opened.error());
  std::shared_ptr<const trace::DebugInfo> info(std::move(opened).value());

  // Everything named is checked before the board runs.
  Result<std::unique_ptr<trace::Trace>> made = trace::Trace::create(b, info);
  if (!made) return failure(made.error());
  trace::Trace& t = **made;
  if (Status s = t.set_variables(o.trace, o.trace_rows ? o.trace_rows : trace::kDefaultRows); !s) {
    return usage_error("--trace: " + s.error());
  }
  Result<std::uint32_t> pass_point = trace::default_point(b);
  if (!pass_point) return failure(pass_point.error());
  std::uint32_t point = *pass_point;
  if (o.trace_at) {
    Result<std::uint32_t> p = trace::code_point(b, *info, *o.trace_at);
    if (!p) return usage_error("--trace-at: " + p.error());
    point = *p;
  }
  std::vector<trace::Assignment> at_main;
  for (const std::string& s : o.set) {
    Result<trace::Assignment> a = trace::assignment(*info, s);
    if (!a) return usage_error("--set: " + a.error());
    at_main.push_back(*a);
  }
  std::vector<std::pair<long, trace::Assignment>> at_pass;
  for (const auto& [pass, s] : o.set_at_pass) {
    Result<trace::Assignment> a = trace::assignment(*info, s);
    if (!a) return usage_error("--set-at-pass: " + a.error());
    at_pass.emplace_back(pass, *a);
  }
  std::vector<std::pair<std::uint32_t, trace::Assignment>> at_code;
  for (const auto& [where, s] : o.set_at) {
    Result<std::uint32_t> p = trace::code_point(b, *info, where);
    if (!p) return usage_error("--set-at: " + p.error());
    Result<trace::Assignment> a = trace::assignment(*info, s);
    if (!a) return usage_error("--set-at: " + a.error());
    at_code.emplace_back(*p, *a);
  }
  Result<trace::Variable> mcount = info->variable("mcount");
  if (!mcount) return failure("the image has no 'mcount' to count passes by: " + mcount.error());

  // Reset to main, as a person stopped at a breakpoint there.
  Result<std::uint32_t> main = b.address_of("main");
  if (!main) return failure(main.error());
  RunLimits to_main;
  to_main.until = *main;
  to_main.max_instructions = 10'000'000;
  Result<StopReason> r = b.run(to_main);
  if (g_signal) return interrupted(not_written);
  if (!r) return failure(r.error());
  if (r->kind != StopKind::AddressReached) return failure(std::string("main not reached: ") + to_string(r->kind));
  for (const trace::Assignment& a : at_main) {
    if (Status s = trace::apply(b, a); !s) return failure("--set: " + s.error());
  }
  if (o.secondary) {
    if (Status s = b.start_secondary(); !s) return failure(s.error());
  }

  SliceHook hook;
  if (attach) {
    Result<SliceHook> attached = attach(b);
    if (!attached) return failure(attached.error());
    hook = std::move(attached).value();
  }
  // A live view without --passes runs until it is told to stop.
  const bool endless = hook.between && !o.passes_given;
  // Sampling first, so that at a shared point the row comes before any write.
  // With a live view and no CSV the rows would go nowhere: no trace.
  if (o.csv) {
    Status started = o.trace_every ? t.sample_every(o.trace_core, o.trace_every) : t.sample_at(point);
    if (!started) return usage_error(started.error());
  }
  std::vector<Board::ProbeId> probes;
  std::string failed;
  for (auto& [where, a] : at_code) {
    const trace::Assignment& assign = a;
    Result<Board::ProbeId> id = b.add_probe(where, [&assign, &failed](Board& board, int) {
      if (Status s = trace::apply(board, assign); !s && failed.empty()) failed = s.error();
    });
    if (!id) return usage_error("--set-at: " + id.error());
    probes.push_back(*id);
  }
  // The pass counter: the run ends once mcount reaches --passes.
  std::int64_t passes_seen = 0;
  const std::uint32_t mcount_at = mcount->address;
  Result<Board::ProbeId> counter = b.add_probe(*pass_point, [&](Board& board, int core) {
    if (core != 0) return;
    Result<std::uint32_t> m = board.read_u32(mcount_at);
    if (!m) return;
    passes_seen = static_cast<std::int32_t>(*m);
    for (auto& [pass, a] : at_pass) {
      if (pass == passes_seen) {
        if (Status s = trace::apply(board, a); !s && failed.empty()) failed = s.error();
      }
    }
    if (!endless && passes_seen >= o.passes) board.request_stop();
  });
  if (!counter) return failure(counter.error());
  probes.push_back(*counter);

  RunLimits run;
  // A pass takes about 10,000 instructions of core 0; a run that has not
  // counted them long after that has gone wrong (main returned, say).
  run.max_instructions = endless ? 0 : (static_cast<std::uint64_t>(o.passes) + 10) * 100'000 * (o.secondary ? 2 : 1);
  if (!hook.between) {
    r = b.run(run);
  } else {
    // Stopped every few milliseconds for the live view's work, then on.
    const std::uint64_t limit = run.max_instructions;
    const auto total = [&b] { return b.instructions(0) + b.instructions(1); };
    const std::uint64_t before = total();
    web::SliceTicker ticker(b);
    for (;;) {
      if (limit) {
        const std::uint64_t used = total() - before;
        run.max_instructions = used < limit ? limit - used : 1;
      }
      r = b.run(run);
      if (!r || g_signal || r->kind != StopKind::StopRequested || (!endless && passes_seen >= o.passes)) break;
      hook.between(true);
    }
  }
  // A live view's run without --passes ends with Ctrl-C: that is its end,
  // not an interruption, and what was asked for is written.
  const bool ended_by_signal = endless && g_signal;
  if (ended_by_signal) {
    std::fprintf(out, "trace: %s at pass %lld ended the live view's run\n", g_signal == SIGINT ? "SIGINT" : "SIGTERM",
                 static_cast<long long>(passes_seen));
    g_signal = 0;
  }
  t.off();
  for (Board::ProbeId id : probes) (void)b.remove_probe(id);
  if (g_signal) return interrupted(not_written);
  if (!r) return failure(r.error());
  if (!failed.empty()) return failure("steering: " + failed);
  if (r->kind != StopKind::StopRequested) {
    std::fprintf(out, "trace: the run stopped (%s) after %lld of %d passes\n", to_string(r->kind),
                 static_cast<long long>(passes_seen), o.passes);
  }
  if (hook.between && !ended_by_signal) {
    // The page shows the board halted with its last values until Ctrl-C,
    // which then ends sieve-sim as the end of the run would have.
    std::fprintf(out, "trace: the run is over at pass %lld; the live view stays until Ctrl-C\n",
                 static_cast<long long>(passes_seen));
    std::fflush(out);
    while (!g_signal) {
      hook.between(false);
      struct timespec pause = {0, 100'000'000};
      nanosleep(&pause, nullptr);
    }
    g_signal = 0;
  }
  if (!o.csv) return {};
  if (Status s = t.save_csv(*o.csv, [] { return g_signal != 0; }); !s) {
    if (g_signal) return interrupted(not_written);
    return failure(s.error());
  }
  const trace::Ring& rows = t.rows();
  std::string names;
  for (const trace::Variable& v : t.variables()) {
    names += (names.empty() ? "" : ", ") + v.name + " (" + v.type.c_type + (v.array ? "[" + std::to_string(v.count) + "]" : "") + ")";
  }
  std::fprintf(out, "trace: %s sampled %s over %lld pass%s: %zu rows in %s, %llu oldest dropped (ring of %zu)\n",
               names.c_str(), t.point().c_str(), static_cast<long long>(passes_seen), passes_seen == 1 ? "" : "es",
               rows.size(), o.csv->c_str(),
               static_cast<unsigned long long>(rows.dropped()), rows.capacity());
  if (o.plot) {
    if (Status s = plot(*o.csv, *o.plot); !s) {
      if (g_signal) return interrupted(*o.csv + " written, " + *o.plot + " left as it was");
      return failure(s.error());
    }
    std::fprintf(out, "trace: picture in %s\n", o.plot->c_str());
  }
  return {};
}

}  // namespace sim::cli
