// The socket side: one debugger at a time over TCP, the target run in slices
// between looks at the connection so that the interrupt byte gets through.
//
// What no client can do to it: every socket is non-blocking, so a debugger
// that stops reading its replies never blocks the board or the listener.
// Replies wait in a bounded buffer; while it is more than a little full the
// server stops reading that debugger's requests, and a debugger that takes
// none of its replies for write_timeout (or lets them pile up past
// max_pending) is dropped with a log line. A second debugger is refused at
// once, in every state, with a message gdb prints. request_stop() ends
// serve() within one poll interval or one target slice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framing.h"
#include "session.h"
#include "target.h"

namespace gdb {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3333;
};

// `[HOST:]PORT`; HOST defaults to loopback. The error says what was wrong.
sim::Result<Endpoint> parse_endpoint(std::string_view text);

// Frames `bytes` as the server does: one byte at a time into the
// connection, each packet, interrupt or oversized packet handed to
// `on_incoming` before the next byte is framed. So a reply goes out, and a
// switch to no-ack mode takes effect, before anything after its request is
// read, however the stream was cut on its way. Stops when `on_incoming`
// returns false or `more()` after a byte does; returns the bytes used.
std::size_t feed_connection(Connection& connection, std::string_view bytes,
                            const std::function<bool(Connection::Incoming&)>& on_incoming,
                            const std::function<bool()>& more);

struct ServerLimits {
  // A debugger whose replies have waited this long without a byte taken is dropped.
  std::chrono::milliseconds write_timeout{10000};
  // Unsent reply bytes beyond which a debugger is dropped at once.
  std::size_t max_pending = 4u << 20;
  // Unsent reply bytes beyond which its requests are no longer read.
  std::size_t high_water = 64u << 10;
  // How long a refused connection may take to send its first packet, to
  // which the refusal is the reply.
  std::chrono::milliseconds refusal_wait{500};
};

class Server {
 public:
  Server(Target& target, std::ostream& log, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens.
  sim::Status listen(const Endpoint& endpoint);
  // The port bound (useful when asked for port 0).
  std::uint16_t port() const { return port_; }
  // Serves debuggers until request_stop().
  void serve();
  // From any thread or a signal handler.
  void request_stop() { stop_.store(true); }
  // Called on the serving thread once a loop, after the target's slice when
  // it runs (`running`), or after each look at the sockets while halted.
  void set_between_slices(std::function<void(bool running)> hook) { between_slices_ = std::move(hook); }

 private:
  struct Link;
  struct Refusal;
  void accept_debugger();
  void refuse_extra();
  void serve_refusals(const std::vector<short>& revents);
  void drop_connection(const std::string& why);
  // False when the connection has ended.
  bool read_connection();
  bool process_inbox();
  void drop_broken();
  bool connection_readable() const;
  void send(std::string_view payload);
  // Writes what is waiting; drops a debugger that stopped reading.
  void flush_connection();

  Session session_;
  std::ostream& log_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::unique_ptr<Link> link_;
  std::vector<std::unique_ptr<Refusal>> refusals_;
  std::function<void(bool)> between_slices_;
};

}  // namespace gdb
