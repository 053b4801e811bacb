// sieve-sim: runs a board image on the simulated board and prints one page
// of what the firmware does there.
#include <cstdio>
#include <string>
#include <vector>

#include <iostream>
#include <memory>

#include "board/board.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/trace_run.h"
#include "serve_board.h"
#include "web/live.h"

namespace {

sim::web::WebOptions web_options(const sim::cli::Options& o) {
  sim::web::WebOptions w;
  w.read_only = o.web_read_only;
  w.page_dir = sim::web::default_page_dir();
  w.max_rows_per_second = o.web_rate;
  w.initial = o.trace;
  if (w.initial.empty()) {
    w.initial = {"plot1", "plot2", "period", "mcount", "sinewave"};
    if (o.secondary || o.gdb) {
      w.initial.push_back("background::bcnt1");
      w.initial.push_back("background::bcnt2");
    }
  }
  return w;
}

// The live view on `board`, its address printed for the person.
sim::Result<std::unique_ptr<sim::web::LiveView>> open_view(sim::Board& board, const sim::cli::Options& o) {
  sim::Result<sim::web::Endpoint> endpoint = sim::web::parse_endpoint(*o.web);
  if (!endpoint) return sim::Error{endpoint.error()};
  sim::web::WebOptions w = web_options(o);
  w.endpoint = *endpoint;
  auto view = sim::web::LiveView::attach(board, o.image, w);
  if (!view) return view;
  if (!sim::web::is_loopback(w.endpoint.host)) {
    std::fprintf(stderr, "sieve-sim: the live view is open to the network at %s (anyone with the token can %s)\n",
                 w.endpoint.host.c_str(), o.web_read_only ? "watch" : "watch and write variables");
  }
  std::fprintf(stderr, "sieve-sim: live view at %s%s\n", (*view)->url().c_str(), o.web_read_only ? " (read-only)" : "");
  return view;
}


// --gdb: the board with the image loaded and reset, halted, for a debugger.
int serve_debugger(const sim::cli::Options& o) {
  sim::Result<std::unique_ptr<sim::Board>> board = sim::Board::create(sim::cli::board_options(o));
  if (!board) {
    std::fprintf(stderr, "sieve-sim: %s\n", board.error().c_str());
    return 1;
  }
  if (sim::Status s = (*board)->load(o.image); !s) {
    std::fprintf(stderr, "sieve-sim: %s\n", s.error().c_str());
    return 1;
  }
  if (sim::Status s = (*board)->reset(); !s) {
    std::fprintf(stderr, "sieve-sim: %s\n", s.error().c_str());
    return 1;
  }
  const gdb::BoardServerOptions server{o.trace_dir, o.comparator_limit};
  if (!o.web) return gdb::serve_board(**board, *o.gdb, std::cerr, server);
  auto view = open_view(**board, o);
  if (!view) {
    std::fprintf(stderr, "sieve-sim: %s\n", view.error().c_str());
    return 2;
  }
  sim::web::LiveView& live = **view;
  return gdb::serve_board(**board, *o.gdb, std::cerr, server,
                          [&live](bool running) { live.between_slices(running); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  sim::Result<sim::cli::Options> options = sim::cli::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "sieve-sim: %s\n%s", options.error().c_str(), sim::cli::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(sim::cli::usage().c_str(), stdout);
    return 0;
  }
  if (options->gdb) return serve_debugger(*options);
  if (!options->trace.empty()) {
    sim::cli::AttachHook attach;
    if (options->web) {
      attach = [&o = *options](sim::Board& board) -> sim::Result<sim::cli::SliceHook> {
        auto view = open_view(board, o);
        if (!view) return sim::Error{view.error()};
        std::shared_ptr<sim::web::LiveView> live(std::move(view).value());
        sim::cli::SliceHook hook;
        hook.between = [v = live.get()](bool running) { v->between_slices(running); };
        hook.keep = live;
        return hook;
      };
    }
    sim::cli::TraceOutcome traced = sim::cli::run_trace(*options, stdout, attach);

    if (!traced.status) {
      std::fprintf(stderr, "sieve-sim: %s\n", traced.status.error().c_str());
      if (traced.signal) return 128 + traced.signal;
      return traced.usage ? 2 : 1;
    }
    return 0;
  }
  bool locked_up = false;
  sim::Status done = sim::cli::run_report(*options, stdout, &locked_up);
  if (!done) {
    std::fflush(stdout);
    std::fprintf(stderr, "sieve-sim: %s\n", done.error().c_str());
    return locked_up ? sim::cli::kExitLockup : 1;
  }
  return 0;
}
