// sieve-sim --trace: runs the image with a live trace and writes its rows.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "board/board.h"
#include "common/result.h"
#include "cli/options.h"

namespace sim::cli {

struct TraceOutcome {
  Status status;
  bool usage = false;  // the failure is in what was asked for (exit status 2)
  int signal = 0;      // ended by SIGINT or SIGTERM (exit status 128 + the signal, as shells expect)
};

// Work between slices of the run (the live view): `between` is called with
// the cores running, and after the run, halted, until SIGINT or SIGTERM;
// `keep` holds what it needs, released before the board.
struct SliceHook {
  std::function<void(bool running)> between;
  std::shared_ptr<void> keep;
};
// Called once the board is at main, everything named checked.
using AttachHook = std::function<Result<SliceHook>(Board& board)>;

TraceOutcome run_trace(const Options& options, std::FILE* out, const AttachHook& attach = {});

}  // namespace sim::cli
