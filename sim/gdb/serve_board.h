// Entry for the simulator's command line: serve debuggers for a board until
// SIGINT or SIGTERM. The board is loaded (or empty) and reset, halted.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "board/board.h"

namespace gdb {

// `endpoint` is the --gdb argument, `[HOST:]PORT`. Returns the process exit
// status: 0 after a signal, 2 when the endpoint is wrong or cannot be bound
// (the message says which).
// `between_slices`, when given, is called between the board's slices and
// while it is halted (the live view's steering and state).
struct BoardServerOptions {
  std::string trace_dir = ".";  // where `monitor trace save` writes (it must be a directory)
  bool comparator_limit = true;  // hardware breakpoints and watchpoints as the Cortex-R5 has them
};
int serve_board(sim::Board& board, std::string_view endpoint, std::ostream& log,
                const BoardServerOptions& options = {}, std::function<void(bool running)> between_slices = {});

}  // namespace gdb
