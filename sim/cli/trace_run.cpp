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


// One --trace run, in the order it happens: everything named is checked,
// the board is brought to main and steered as asked, the probes that
// sample, steer and count passes are put in, the run goes on to the passes
// asked for (in slices when a live view is attached), and what was asked
// for is written. Each step's failure ends the run with its outcome.
class TraceRun {
 public:
  TraceRun(const Options& o, std::FILE* out) : o_(o), out_(out) {}
  TraceOutcome run(const AttachHook& attach);

 private:
  TraceOutcome prepare();
  TraceOutcome read_steering();
  TraceOutcome to_main(const AttachHook& attach);
  TraceOutcome add_probes();
  Result<StopReason> run_passes();
  TraceOutcome finish(const Result<StopReason>& r);
  TraceOutcome write_results();
  void steer(Board& board, const trace::Assignment& a) {
    if (Status s = trace::apply(board, a); !s && failed_.empty()) failed_ = s.error();
  }

  const Options& o_;
  std::FILE* out_;
  SignalScope signals_;
  std::string not_written_;
  std::unique_ptr<Board> board_;
  std::shared_ptr<const trace::DebugInfo> info_;
  std::unique_ptr<trace::Trace> trace_;
  std::uint32_t pass_point_ = 0;
  std::uint32_t sample_point_ = 0;
  std::uint32_t mcount_at_ = 0;
  std::vector<trace::Assignment> at_main_;
  std::vector<std::pair<long, trace::Assignment>> at_pass_;
  std::vector<std::pair<std::uint32_t, trace::Assignment>> at_code_;
  std::vector<Board::ProbeId> probes_;
  std::string failed_;  // the first steering write that failed
  std::int64_t passes_seen_ = 0;
  bool endless_ = false;
  SliceHook hook_;  // released before the board
};

TraceOutcome TraceRun::run(const AttachHook& attach) {
  if (TraceOutcome step = prepare(); !step.status) return step;
  if (TraceOutcome step = read_steering(); !step.status) return step;
  if (TraceOutcome step = to_main(attach); !step.status) return step;
  if (TraceOutcome step = add_probes(); !step.status) return step;
  Result<StopReason> r = run_passes();
  return finish(r);
}

TraceOutcome TraceRun::prepare() {
  // Where the results go is checked first, without opening anything, so
  // that a FIFO or a directory is refused at once rather than after the run.
  if (o_.csv) {
    Result<std::string> csv = trace::output_path(*o_.csv);
    if (!csv) return usage_error("--csv: " + csv.error());
  }
  if (o_.plot) {
    Result<std::string> picture = trace::output_path(*o_.plot);
    if (!picture) return usage_error("--plot: " + picture.error());
  }
  not_written_ = o_.csv ? *o_.csv + " not written (left as it was)" : "nothing written";
  Result<std::unique_ptr<Board>> created = Board::create(board_options(o_));
  if (!created) return failure(created.error());
  board_ = std::move(created).value();
  Board& b = *board_;
  signals_.stops(b);
  if (Status s = b.load(o_.image); !s) return failure(s.error());
  if (Status s = b.reset(); !s) return failure(s.error());
  auto symbols = [&b](const std::string& name) -> std::optional<std::uint32_t> {
    Result<std::uint32_t> a = b.address_of(name);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  };
  Result<std::unique_ptr<trace::DebugInfo>> opened = trace::DebugInfo::open(o_.image, symbols);
  if (!opened) return failure(opened.error());
  info_ = std::move(opened).value();

  // Everything named is checked before the board runs.
  Result<std::unique_ptr<trace::Trace>> made = trace::Trace::create(b, info_);
  if (!made) return failure(made.error());
  trace_ = std::move(made).value();
  if (Status s = trace_->set_variables(o_.trace, o_.trace_rows ? o_.trace_rows : trace::kDefaultRows); !s) {
    return usage_error("--trace: " + s.error());
  }
  Result<std::uint32_t> pass_point = trace::default_point(b);
  if (!pass_point) return failure(pass_point.error());
  pass_point_ = sample_point_ = *pass_point;
  if (o_.trace_at) {
    Result<std::uint32_t> p = trace::code_point(b, *info_, *o_.trace_at);
    if (!p) return usage_error("--trace-at: " + p.error());
    sample_point_ = *p;
  }
  Result<trace::Variable> mcount = info_->variable("mcount");
  if (!mcount) return failure("the image has no 'mcount' to count passes by: " + mcount.error());
  mcount_at_ = mcount->address;
  return {};
}

TraceOutcome TraceRun::read_steering() {
  for (const std::string& s : o_.set) {
    Result<trace::Assignment> a = trace::assignment(*info_, s);
    if (!a) return usage_error("--set: " + a.error());
    at_main_.push_back(*a);
  }
  for (const auto& [pass, s] : o_.set_at_pass) {
    Result<trace::Assignment> a = trace::assignment(*info_, s);
    if (!a) return usage_error("--set-at-pass: " + a.error());
    at_pass_.emplace_back(pass, *a);
  }
  for (const auto& [where, s] : o_.set_at) {
    Result<std::uint32_t> p = trace::code_point(*board_, *info_, where);
    if (!p) return usage_error("--set-at: " + p.error());
    Result<trace::Assignment> a = trace::assignment(*info_, s);
    if (!a) return usage_error("--set-at: " + a.error());
    at_code_.emplace_back(*p, *a);
  }
  return {};
}

// Reset to main, as a person stopped at a breakpoint there, then the
// --set writes, the second core and the live view.
TraceOutcome TraceRun::to_main(const AttachHook& attach) {
  Board& b = *board_;
  Result<std::uint32_t> main = b.address_of("main");
  if (!main) return failure(main.error());
  RunLimits to_main;
  to_main.until = *main;
  to_main.max_instructions = 10'000'000;
  Result<StopReason> r = b.run(to_main);
  if (g_signal) return interrupted(not_written_);
  if (!r) return failure(r.error());
  if (r->kind != StopKind::AddressReached) return failure(std::string("main not reached: ") + to_string(r->kind));
  for (const trace::Assignment& a : at_main_) {
    if (Status s = trace::apply(b, a); !s) return failure("--set: " + s.error());
  }
  if (o_.secondary) {
    if (Status s = b.start_secondary(); !s) return failure(s.error());
  }
  if (attach) {
    Result<SliceHook> attached = attach(b);
    if (!attached) return failure(attached.error());
    hook_ = std::move(attached).value();
  }
  // A live view without --passes runs until it is told to stop.
  endless_ = hook_.between && !o_.passes_given;
  return {};
}

TraceOutcome TraceRun::add_probes() {
  Board& b = *board_;
  // Sampling first, so that at a shared point the row comes before any write.
  // With a live view and no CSV the rows would go nowhere: no trace.
  if (o_.csv) {
    Status started = o_.trace_every ? trace_->sample_every(o_.trace_core, o_.trace_every) : trace_->sample_at(sample_point_);
    if (!started) return usage_error(started.error());
  }
  for (auto& [where, a] : at_code_) {
    const trace::Assignment& assign = a;
    Result<Board::ProbeId> id = b.add_probe(where, [this, &assign](Board& board, int) { steer(board, assign); });
    if (!id) return usage_error("--set-at: " + id.error());
    probes_.push_back(*id);
  }
  // The pass counter: the run ends once mcount reaches --passes.
  Result<Board::ProbeId> counter = b.add_probe(pass_point_, [this](Board& board, int core) {
    if (core != 0) return;
    Result<std::uint32_t> m = board.read_u32(mcount_at_);
    if (!m) return;
    passes_seen_ = static_cast<std::int32_t>(*m);
    for (auto& [pass, a] : at_pass_) {
      if (pass == passes_seen_) steer(board, a);
    }
    if (!endless_ && passes_seen_ >= o_.passes) board.request_stop();
  });
  if (!counter) return failure(counter.error());
  probes_.push_back(*counter);
  return {};
}

Result<StopReason> TraceRun::run_passes() {
  Board& b = *board_;
  RunLimits run;
  // A pass takes about 10,000 instructions of core 0; a run that has not
  // counted them long after that has gone wrong (main returned, say).
  run.max_instructions = endless_ ? 0 : (static_cast<std::uint64_t>(o_.passes) + 10) * 100'000 * (o_.secondary ? 2 : 1);
  if (!hook_.between) return b.run(run);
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
    Result<StopReason> r = b.run(run);
    if (!r || g_signal || r->kind != StopKind::StopRequested || (!endless_ && passes_seen_ >= o_.passes)) return r;
    hook_.between(true);
  }
}

TraceOutcome TraceRun::finish(const Result<StopReason>& r) {
  // A live view's run without --passes ends with Ctrl-C: that is its end,
  // not an interruption, and what was asked for is written.
  const bool ended_by_signal = endless_ && g_signal;
  if (ended_by_signal) {
    std::fprintf(out_, "trace: %s at pass %lld ended the live view's run\n", g_signal == SIGINT ? "SIGINT" : "SIGTERM",
                 static_cast<long long>(passes_seen_));
    g_signal = 0;
  }
  trace_->off();
  for (Board::ProbeId id : probes_) (void)board_->remove_probe(id);
  if (g_signal) return interrupted(not_written_);
  if (!r) return failure(r.error());
  if (!failed_.empty()) return failure("steering: " + failed_);
  if (r->kind != StopKind::StopRequested) {
    std::fprintf(out_, "trace: the run stopped (%s) after %lld of %d passes\n", to_string(r->kind),
                 static_cast<long long>(passes_seen_), o_.passes);
  }
  if (hook_.between && !ended_by_signal) {
    // The page shows the board halted with its last values until Ctrl-C,
    // which then ends sieve-sim as the end of the run would have.
    std::fprintf(out_, "trace: the run is over at pass %lld; the live view stays until Ctrl-C\n",
                 static_cast<long long>(passes_seen_));
    std::fflush(out_);
    while (!g_signal) {
      hook_.between(false);
      struct timespec pause = {0, 100'000'000};
      nanosleep(&pause, nullptr);
    }
    g_signal = 0;
  }
  return write_results();
}

TraceOutcome TraceRun::write_results() {
  if (!o_.csv) return {};
  if (Status s = trace_->save_csv(*o_.csv, [] { return g_signal != 0; }); !s) {
    if (g_signal) return interrupted(not_written_);
    return failure(s.error());
  }
  const trace::Ring& rows = trace_->rows();
  std::string names;
  for (const trace::Variable& v : trace_->variables()) {
    names += (names.empty() ? "" : ", ") + v.name + " (" + v.type.c_type + (v.array ? "[" + std::to_string(v.count) + "]" : "") + ")";
  }
  std::fprintf(out_, "trace: %s sampled %s over %lld pass%s: %zu rows in %s, %llu oldest dropped (ring of %zu)\n",
               names.c_str(), trace_->point().c_str(), static_cast<long long>(passes_seen_), passes_seen_ == 1 ? "" : "es",
               rows.size(), o_.csv->c_str(),
               static_cast<unsigned long long>(rows.dropped()), rows.capacity());
  if (o_.plot) {
    if (Status s = plot(*o_.csv, *o_.plot); !s) {
      if (g_signal) return interrupted(*o_.csv + " written, " + *o_.plot + " left as it was");
      return failure(s.error());
    }
    std::fprintf(out_, "trace: picture in %s\n", o_.plot->c_str());
  }
  return {};
}

}  // namespace

TraceOutcome run_trace(const Options& o, std::FILE* out, const AttachHook& attach) {
  TraceRun run(o, out);
  return run.run(attach);
}

}  // namespace sim::cli
