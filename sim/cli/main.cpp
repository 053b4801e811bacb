// sieve-sim: runs a board image on the simulated board and prints one page
// of what the firmware does there.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/report.h"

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
  sim::Status done = sim::cli::run_report(*options, stdout);
  if (!done) {
    std::fprintf(stderr, "sieve-sim: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
