// Command-line options of sieve-sim, parsed apart from running anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/result.h"

namespace sim::cli {

struct Options {
  std::string image = "build/sieve.elf";
  int passes = 1000;                 // a full period of the waves
  std::vector<std::string> show;     // extra variables to print at the end
  bool secondary = false;
  int threads = 2;                   // --threads N: host threads the cores run on (1 or 2)
  std::array<std::uint64_t, kCoreCount> quanta = kDefaultQuanta;  // --quanta Q0,Q1: each core's in a round
  bool exact_alignment = false;      // --exact-alignment: multi-word alignment faults in free runs
  bool history = true;               // --history on|off: record the board's history for going back
  bool help = false;
  // `--gdb [HOST:]PORT`: serve a debugger instead of printing the page.
  std::optional<std::string> gdb;
  // --trace-dir DIR: the one directory where `monitor trace save` writes.
  std::string trace_dir = ".";
  // --no-comparator-limit: hardware breakpoints and watchpoints beyond the
  // Cortex-R5's 8 comparators of each.
  bool comparator_limit = true;

  // Live trace instead of the page: variables, where to sample (a code
  // point, or every N instructions of one core), what to write.
  std::vector<std::string> trace;
  std::optional<std::string> trace_at;
  std::uint64_t trace_every = 0;
  int trace_core = 0;
  std::size_t trace_rows = 0;       // 0: the trace's default
  std::vector<std::string> set;     // VAR=VALUE when main is entered
  std::vector<std::pair<long, std::string>> set_at_pass;          // once, when pass N is done
  std::vector<std::pair<std::string, std::string>> set_at;        // each time a core reaches WHERE
  std::optional<std::string> csv;
  std::optional<std::string> plot;
  bool passes_given = false;

  // `--web [HOST:]PORT`: the live view in a browser, beside --gdb or --trace.
  std::optional<std::string> web;
  bool web_read_only = false;
  unsigned web_rate = 1000;         // rows a second to the page, at most
};

Result<Options> parse_options(const std::vector<std::string>& args);
// The board the options ask for (host threads, quanta).
BoardOptions board_options(const Options& o);
std::string usage();

}  // namespace sim::cli
