// A debugger's end of a loopback TCP connection, for the server's tests: it
// sends raw bytes, reads with a deadline, and can stop reading altogether
// (a small receive buffer and no reads) to play a stalled client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framing.h"

namespace gdb::testing {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server went away: what it said is all there is
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // False once the socket would block: the peer is not reading.
  bool try_send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `want` bytes have come, the peer closes or `seconds` pass.
  std::string read(std::size_t want, int seconds = 1) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads until the peer closes or `seconds` pass.
  std::string read_to_close(int seconds) { return read(~std::size_t{0}, seconds); }
  bool closed() const { return closed_; }
  // One exchange in ack mode: our ack of the reply is sent back.
  std::string request(std::string_view payload, std::string_view expect_reply) {
    send(encode_packet(payload));
    std::string wire = "+" + encode_packet(expect_reply);
    std::string got = read(wire.size());
    send("+");
    return got == wire ? std::string(expect_reply) : "<" + got + ">";
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace gdb::testing
