// Command-line options of sieve-sim, parsed apart from running anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/result.h"

namespace sim::cli {

struct Options {
  std::string image = "build/sieve.elf";
  int passes = 1000;                 // a full period of the waves
  std::vector<std::string> show;     // extra variables to print at the end
  bool secondary = false;
  bool help = false;
  // `--gdb [HOST:]PORT`: serve a debugger instead of printing the page.
  std::optional<std::string> gdb;
};

Result<Options> parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace sim::cli
