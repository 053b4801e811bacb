#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "common/host_port.h"
#include "framing.h"

namespace gdb {

namespace {

using Clock = std::chrono::steady_clock;

std::string refusal_text(const std::string& holder) {
  return "sieve-sim: a debugger is already attached (from " + holder +
         "); this server takes one at a time";
}

std::string peer_of(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "an unknown address";
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Sends what the socket takes now; the rest stays in `bytes`. False when
// the peer is gone.
bool send_some(int fd, std::string& bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    bytes.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

int milliseconds_until(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace

sim::Result<Endpoint> parse_endpoint(std::string_view text) {
  sim::Result<sim::HostPort> parsed = sim::parse_host_port(text);
  if (!parsed) return sim::Error{parsed.error()};
  return Endpoint{parsed->host, parsed->port};
}

// The debugger's connection. Replies go out as far as the socket takes
// them; the rest waits here, never blocking the server.
struct Server::Link : ByteSink {
  int fd;
  std::string peer;
  std::size_t max_pending;
  std::string pending;
  std::string inbox;                  // bytes received, not yet handled
  Clock::time_point waiting_since{};  // when the oldest unsent byte was queued, or its last progress
  std::string broken;                 // why the connection cannot go on
  Connection connection;

  Link(int f, std::size_t max) : fd(f), peer(peer_of(f)), max_pending(max), connection(*this) {}
  ~Link() override { ::close(fd); }

  bool write(std::string_view bytes) override {
    if (!broken.empty()) return false;
    const bool was_empty = pending.empty();
    pending.append(bytes);
    if (was_empty) waiting_since = Clock::now();
    return flush();
  }
  bool flush() {
    const std::size_t before = pending.size();
    if (!send_some(fd, pending)) {
      broken = "went away";
      return false;
    }
    if (pending.size() != before) waiting_since = Clock::now();
    if (pending.size() > max_pending) {
      broken = "let " + std::to_string(pending.size()) + " bytes of replies pile up unread";
      return false;
    }
    return true;
  }
};

// A second debugger, told why it cannot attach. The reply goes to its first
// packet (gdb discards what arrives before it has sent one) as an error with
// text, which gdb prints; a plain line comes first for clients that read
// text. Then we stop writing and wait briefly for the peer to close.
struct Server::Refusal {
  int fd;
  std::string text;
  PacketReader reader;
  std::string out;
  bool answered = false;
  Clock::time_point deadline;
  Refusal(int f, std::string t, Clock::time_point d) : fd(f), text(std::move(t)), deadline(d) {}
  ~Refusal() { ::close(fd); }
};

Server::Server(Target& target, std::ostream& log, ServerLimits limits)
    : session_(target), log_(log), limits_(limits) {}

Server::~Server() {
  link_.reset();
  refusals_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

sim::Status Server::listen(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(endpoint.port);
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return sim::Error{"cannot resolve host '" + endpoint.host + "': " + ::gai_strerror(rc)};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sim::Error{std::string("cannot open a socket: ") + std::strerror(errno)};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return sim::Error{"cannot listen on " + endpoint.host + ":" + port_text + ": " + why};
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  listen_fd_ = fd;
  log_ << "sieve-sim: debugger server listening on " << endpoint.host << ":" << port_ << std::endl;
  return sim::Status();
}

void Server::accept_debugger() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  int one = 1;
  // Replies are small and each waits for the next request: no coalescing.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The kernel's own buffer for replies, bounded too: the longest exchange
  // is 16 KiB, and a debugger that stops reading is noticed after this much
  // rather than after the several MiB the kernel would otherwise take.
  int send_buffer = 256 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  link_ = std::make_unique<Link>(fd, limits_.max_pending);
  session_.begin_connection();
  log_ << "sieve-sim: debugger attached from " << link_->peer << std::endl;
}

void Server::refuse_extra() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  const std::string who = peer_of(fd);
  std::string text = refusal_text(link_ ? link_->peer : "another client");
  log_ << "sieve-sim: refused a second debugger connection from " << who << std::endl;
  // A client that connects over and over gets its line and no wait.
  constexpr std::size_t kMaxWaiting = 8;
  std::string line = text + "\n";
  send_some(fd, line);
  if (refusals_.size() >= kMaxWaiting) {
    ::close(fd);
    return;
  }
  refusals_.push_back(std::make_unique<Refusal>(fd, std::move(text), Clock::now() + limits_.refusal_wait));
}

void Server::serve_refusals(const std::vector<short>& revents) {
  const auto now = Clock::now();
  std::vector<std::unique_ptr<Refusal>> kept;
  for (std::size_t n = 0; n < refusals_.size(); ++n) {
    Refusal& r = *refusals_[n];
    bool done = now >= r.deadline;
    if (n < revents.size() && (revents[n] & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[1024];
      ssize_t got = ::recv(r.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) done = true;
      for (ssize_t i = 0; i < got && !r.answered; ++i) {
        auto event = r.reader.feed(static_cast<std::uint8_t>(buffer[i]));
        if (!event || event->kind == PacketReader::Kind::Ack || event->kind == PacketReader::Kind::Nak ||
            event->kind == PacketReader::Kind::Interrupt)
          continue;
        r.out = "+" + encode_packet("E." + r.text);
        r.answered = true;
      }
      if (r.answered && !r.out.empty()) {
        send_some(r.fd, r.out);
        r.out.clear();
        ::shutdown(r.fd, SHUT_WR);
      }
    }
    if (!done) kept.push_back(std::move(refusals_[n]));
  }
  refusals_ = std::move(kept);
}

void Server::drop_connection(const std::string& why) {
  log_ << "sieve-sim: debugger " << (link_ ? "at " + link_->peer + " " : "") << why << "; listening again"
       << std::endl;
  link_.reset();
}

bool Server::connection_readable() const {
  pollfd p{link_->fd, POLLIN, 0};
  // A close that has not reached us yet cannot be waited for without
  // delaying every refusal; a short look covers the usual close-then-connect.
  return ::poll(&p, 1, 20) > 0;
}

void Server::send(std::string_view payload) { link_->connection.send(payload); }

void Server::flush_connection() {
  if (!link_) return;
  if (!link_->pending.empty()) link_->flush();
  if (!link_->broken.empty()) {
    session_.end_connection();
    drop_connection(link_->broken);
    return;
  }
  if (!link_->pending.empty() && Clock::now() - link_->waiting_since >= limits_.write_timeout) {
    session_.end_connection();
    drop_connection("took none of its replies for " + std::to_string(limits_.write_timeout.count()) +
                    " ms (" + std::to_string(link_->pending.size()) + " bytes waiting); dropped");
  }
}

bool Server::read_connection() {
  // Requests wait in the inbox while replies wait to go out: a debugger
  // that sends faster than it reads gets served as fast as it reads.
  constexpr std::size_t kInbox = 4096;
  if (link_->inbox.size() < kInbox) {
    char buffer[kInbox];
    ssize_t n = ::recv(link_->fd, buffer, kInbox - link_->inbox.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return process_inbox();
    if (n <= 0) {
      session_.end_connection();
      drop_connection("went away");
      return false;
    }
    link_->inbox.append(buffer, static_cast<std::size_t>(n));
  }
  return process_inbox();
}

std::size_t feed_connection(Connection& connection, std::string_view bytes,
                            const std::function<bool(Connection::Incoming&)>& on_incoming,
                            const std::function<bool()>& more) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    std::vector<Connection::Incoming> incoming = connection.receive(bytes.substr(used, 1));
    ++used;
    for (auto& in : incoming)
      if (!on_incoming(in)) return used;
    if (!more()) break;
  }
  return used;
}

bool Server::process_inbox() {
  Connection& connection = link_->connection;
  enum class End { No, Dropped } end = End::No;
  auto on_incoming = [&](Connection::Incoming& in) {
    switch (in.kind) {
      case Connection::Kind::Interrupt:
        if (session_.state() == Session::RunState::Running) send(session_.interrupt());
        return true;
      case Connection::Kind::Oversized:
        send(Session::oversized_reply());
        return true;
      case Connection::Kind::Packet:
        break;
    }
    auto outcome = session_.handle(in.payload);
    switch (outcome.next) {
      case Session::Next::Reply:
        send(outcome.reply);
        if (outcome.then_no_ack) connection.set_no_ack();
        return true;
      case Session::Next::Running:
        return true;
      case Session::Next::Detach:
        send(outcome.reply);
        drop_connection("detached");
        end = End::Dropped;
        return false;
      case Session::Next::Kill:
        drop_connection("killed the session");
        end = End::Dropped;
        return false;
    }
    return true;
  };
  // Stops while replies wait beyond the high-water mark: the rest of the
  // requests stay in the inbox until the debugger reads. Stops after a
  // burst too, so that a debugger sending requests without end (which the
  // kernel's buffers can absorb for a long time) cannot keep the loop from
  // the listener and from refusing a second debugger; the loop comes back
  // at once for the rest.
  constexpr int kBurst = 16;
  int handled = 0;
  auto counted = [&](Connection::Incoming& in) {
    ++handled;
    return on_incoming(in);
  };
  auto more = [&] {
    return connection.alive() && link_->pending.size() <= limits_.high_water && handled < kBurst;
  };
  if (!connection.alive()) {
    drop_broken();
    return false;
  }
  if (!more()) return true;
  const std::size_t used = feed_connection(connection, link_->inbox, counted, more);
  if (end == End::Dropped) return false;
  link_->inbox.erase(0, used);
  if (!connection.alive()) {
    drop_broken();
    return false;
  }
  return true;
}

void Server::drop_broken() {
  session_.end_connection();
  drop_connection(link_->broken.empty() ? "went away" : link_->broken + "; dropped");
}

void Server::serve() {
  constexpr int kIdlePollMs = 100;
  // A debugger asks in bursts (a stepi is some forty requests, each sent
  // when the last reply is in): for this long after a request, with every
  // reply out, the loop looks without sleeping, so the next request finds
  // it awake. A wake-up from poll costs as much as the rest of a round trip
  // on a busy machine; the look costs a core for at most this long.
  constexpr auto kAwake = std::chrono::milliseconds(2);
  Clock::time_point awake_until{};
  std::vector<pollfd> fds;
  std::vector<short> refusal_events;
  while (!stop_.load()) {
    const bool running = session_.state() != Session::RunState::Halted;
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    const bool awake = link_ && link_->pending.empty() && Clock::now() < awake_until;
    int timeout = running || awake ? 0 : kIdlePollMs;
    if (link_) {
      short events = 0;
      if (link_->pending.size() <= limits_.high_water && link_->inbox.size() < 4096) events |= POLLIN;
      // Requests left over from a burst are served without a sleep.
      if (!link_->inbox.empty() && link_->pending.size() <= limits_.high_water) timeout = 0;
      if (!link_->pending.empty()) {
        events |= POLLOUT;
        timeout = std::min(timeout, milliseconds_until(link_->waiting_since + limits_.write_timeout));
      }
      fds.push_back({link_->fd, events, 0});
    }
    const std::size_t first_refusal = fds.size();
    for (const auto& r : refusals_) {
      fds.push_back({r->fd, POLLIN, 0});
      timeout = std::min(timeout, milliseconds_until(r->deadline));
    }
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (rc < 0 && errno != EINTR) {
      log_ << "sieve-sim: poll failed: " << std::strerror(errno) << std::endl;
      return;
    }
    if (rc < 0) continue;  // a signal: look at stop_ again
    // The connection first: a debugger that went away just before the next
    // one knocks must not get the next one refused.
    if (link_ && fds.size() > 1 && fds[1].fd == link_->fd) {
      const short ev = fds[1].revents;
      if (ev & POLLIN) awake_until = Clock::now() + kAwake;
      if (ev & POLLOUT) flush_connection();
      if (link_ && (ev & (POLLIN | POLLHUP | POLLERR))) read_connection();
      else if (link_ && !link_->inbox.empty()) process_inbox();
    }
    refusal_events.assign(refusals_.size(), 0);
    for (std::size_t n = 0; n < refusals_.size(); ++n) refusal_events[n] = fds[first_refusal + n].revents;
    serve_refusals(refusal_events);
    if (fds[0].revents & POLLIN) {
      if (link_ && link_->pending.size() <= limits_.high_water && connection_readable()) read_connection();
      if (!link_) accept_debugger();
      else refuse_extra();
    }
    flush_connection();
    if (session_.state() != Session::RunState::Halted) {
      auto stop = session_.run_quantum();
      if (stop && link_) {
        if (std::string console = session_.take_console_output(); !console.empty()) send(console);
        send(*stop);
        flush_connection();
      }
    }
    if (between_slices_) between_slices_(session_.state() != Session::RunState::Halted);
  }
}

}  // namespace gdb
