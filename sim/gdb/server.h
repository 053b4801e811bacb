// The socket side: one debugger at a time over TCP, the target run in slices
// between looks at the connection so that the interrupt byte gets through.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "session.h"
#include "target.h"

namespace gdb {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3333;
};

// `[HOST:]PORT`; HOST defaults to loopback. The error says what was wrong.
std::variant<Endpoint, std::string> parse_endpoint(std::string_view text);

class Server {
 public:
  Server(Target& target, std::ostream& log) : session_(target), log_(log) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; an error message on failure, empty on success.
  std::string listen(const Endpoint& endpoint);
  // The port bound (useful when asked for port 0).
  std::uint16_t port() const { return port_; }
  // Serves debuggers until request_stop().
  void serve();
  // From any thread or a signal handler.
  void request_stop() { stop_.store(true); }

 private:
  void accept_debugger();
  void refuse_extra();
  void drop_connection(const char* why);
  // False when the connection has ended.
  bool read_connection();
  bool connection_readable() const;
  bool send(std::string_view payload);

  Session session_;
  std::ostream& log_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  struct Sink;
  struct Link;
  Link* link_ = nullptr;
};

}  // namespace gdb
