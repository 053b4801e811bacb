// sieve-sim --trace: runs the image with a live trace and writes its rows.
#pragma once

#include <cstdio>

#include "board/result.h"
#include "cli/options.h"

namespace sim::cli {

struct TraceOutcome {
  Status status;
  bool usage = false;  // the failure is in what was asked for (exit status 2)
};

TraceOutcome run_trace(const Options& options, std::FILE* out);

}  // namespace sim::cli
