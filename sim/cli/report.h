// The one-page summary of a run of the image on the board.
#pragma once

#include <cstdio>

#include "board/result.h"
#include "cli/options.h"

namespace sim::cli {

Status run_report(const Options& options, std::FILE* out);

}  // namespace sim::cli
