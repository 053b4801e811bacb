#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "framing.h"

namespace gdb {

namespace {

constexpr std::string_view kRefusal =
    "sieve-sim: a debugger is already attached; this server takes one at a time\n";

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::variant<Endpoint, std::string> parse_endpoint(std::string_view text) {
  Endpoint e;
  std::string_view port_text = text;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    e.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (e.host.empty()) return "no host before ':' in '" + std::string(text) + "'";
  }
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return "port must be a number from 0 to 65535, not '" + std::string(port_text) + "'";
  unsigned long port = std::stoul(std::string(port_text));
  if (port > 65535) return "port must be a number from 0 to 65535, not '" + std::string(port_text) + "'";
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

struct Server::Sink : ByteSink {
  int fd;
  explicit Sink(int f) : fd(f) {}
  bool write(std::string_view bytes) override { return write_all(fd, bytes); }
};

struct Server::Link {
  Sink sink;
  Connection connection;
  explicit Link(int fd) : sink(fd), connection(sink) {}
};

Server::~Server() {
  delete link_;
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Server::listen(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(endpoint.port);
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return "cannot resolve host '" + endpoint.host + "': " + ::gai_strerror(rc);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot open a socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return "cannot listen on " + endpoint.host + ":" + port_text + ": " + why;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  listen_fd_ = fd;
  log_ << "sieve-sim: debugger server listening on " << endpoint.host << ":" << port_ << std::endl;
  return {};
}

void Server::accept_debugger() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  // Replies are small and each waits for the next request: no coalescing.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn_fd_ = fd;
  link_ = new Link(fd);
  session_.begin_connection();
  log_ << "sieve-sim: debugger attached" << std::endl;
}

void Server::refuse_extra() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  write_all(fd, kRefusal);
  ::close(fd);
  log_ << "sieve-sim: refused a second debugger connection" << std::endl;
}

void Server::drop_connection(const char* why) {
  delete link_;
  link_ = nullptr;
  ::close(conn_fd_);
  conn_fd_ = -1;
  log_ << "sieve-sim: debugger " << why << "; listening again" << std::endl;
}

bool Server::connection_readable() const {
  pollfd p{conn_fd_, POLLIN, 0};
  // A close that has not reached us yet cannot be waited for without
  // delaying every refusal; a short look covers the usual close-then-connect.
  return ::poll(&p, 1, 20) > 0;
}

bool Server::send(std::string_view payload) { return link_->connection.send(payload); }

bool Server::read_connection() {
  char buffer[4096];
  ssize_t n = ::recv(conn_fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    session_.end_connection();
    drop_connection("went away");
    return false;
  }
  Connection& connection = link_->connection;
  for (auto& in : connection.receive(std::string_view(buffer, static_cast<std::size_t>(n)))) {
    switch (in.kind) {
      case Connection::Kind::Interrupt:
        if (session_.state() == Session::RunState::Running) send(session_.interrupt());
        break;
      case Connection::Kind::Oversized:
        send(Session::oversized_reply());
        break;
      case Connection::Kind::Packet: {
        auto outcome = session_.handle(in.payload);
        switch (outcome.next) {
          case Session::Next::Reply:
            send(outcome.reply);
            if (outcome.then_no_ack) connection.set_no_ack();
            break;
          case Session::Next::Running:
            break;
          case Session::Next::Detach:
            send(outcome.reply);
            drop_connection("detached");
            return false;
          case Session::Next::Kill:
            drop_connection("killed the session");
            return false;
        }
        break;
      }
    }
  }
  if (!connection.alive()) {
    session_.end_connection();
    drop_connection("went away");
    return false;
  }
  return true;
}

void Server::serve() {
  constexpr int kIdlePollMs = 100;
  while (!stop_.load()) {
    bool running = session_.state() != Session::RunState::Halted;
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
    int count = conn_fd_ >= 0 ? 2 : 1;
    int rc = ::poll(fds, static_cast<nfds_t>(count), running ? 0 : kIdlePollMs);
    if (rc < 0 && errno != EINTR) {
      log_ << "sieve-sim: poll failed: " << std::strerror(errno) << std::endl;
      return;
    }
    // The connection first: a debugger that went away just before the next
    // one knocks must not get the next one refused.
    if (rc > 0 && count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_connection();
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      if (conn_fd_ >= 0 && connection_readable()) read_connection();
      if (conn_fd_ < 0) accept_debugger();
      else refuse_extra();
    }
    if (session_.state() != Session::RunState::Halted) {
      auto stop = session_.run_quantum();
      if (stop && link_) send(*stop);
    }
  }
}

}  // namespace gdb
