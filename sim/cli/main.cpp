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

namespace {

// --gdb: the board with the image loaded and reset, halted, for a debugger.
int serve_debugger(const sim::cli::Options& o) {
  sim::Result<std::unique_ptr<sim::Board>> board = sim::Board::create();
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
  return gdb::serve_board(**board, *o.gdb, std::cerr, o.trace_dir);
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
    sim::cli::TraceOutcome traced = sim::cli::run_trace(*options, stdout);
    if (!traced.status) {
      std::fprintf(stderr, "sieve-sim: %s\n", traced.status.error().c_str());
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
