#include "serve_board.h"

#include <sys/stat.h>

#include <csignal>

#include "board_target.h"
#include "server.h"

namespace gdb {

namespace {
Server* g_server = nullptr;

extern "C" void on_signal(int) {
  if (g_server) g_server->request_stop();
}
}  // namespace

int serve_board(sim::Board& board, std::string_view endpoint, std::ostream& log, const BoardServerOptions& options,
                std::function<void(bool running)> between_slices) {
  struct stat st {};
  if (::stat(options.trace_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log << "sieve-sim: --trace-dir " << options.trace_dir << ": not a directory" << std::endl;
    return 2;
  }
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) {
    log << "sieve-sim: --gdb " << endpoint << ": " << parsed.error() << std::endl;
    return 2;
  }
  BoardTarget target(board, log);
  target.set_trace_dir(options.trace_dir);
  target.set_comparator_limit(options.comparator_limit);
  Server server(target, log);
  server.set_between_slices(std::move(between_slices));
  if (sim::Status listening = server.listen(*parsed); !listening) {
    log << "sieve-sim: " << listening.error() << std::endl;
    return 2;
  }
  g_server = &server;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  server.serve();
  g_server = nullptr;
  log << "sieve-sim: debugger server stopped" << std::endl;
  return 0;
}

}  // namespace gdb
