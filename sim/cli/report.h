// The one-page summary of a run of the image on the board.
#pragma once

#include <cstdio>

#include "common/result.h"
#include "cli/options.h"

namespace sim::cli {

// The exit status of sieve-sim when the board locked up (a core faulting
// at its vectors without progress); 1 is any other failure, 2 a usage error.
inline constexpr int kExitLockup = 3;

// `locked_up`, when given, says whether the failure was a lockup.
Status run_report(const Options& options, std::FILE* out, bool* locked_up = nullptr);

}  // namespace sim::cli
