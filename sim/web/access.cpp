#include "web/access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/host_port.h"

namespace sim::web {

Result<Endpoint> parse_endpoint(std::string_view text) {
  Result<HostPort> parsed = parse_host_port(text);
  if (!parsed) return Error{"--web " + std::string(text) + ": " + parsed.error()};
  const std::string& host = parsed->host;
  // The Host of every request is checked against the address served on, so
  // it must be one address that a browser names, not "any".
  if (host == "0.0.0.0" || host == "::" || host == "*") {
    return Error{"--web " + std::string(text) + ": name the one address to serve on (requests must name it as their Host)"};
  }
  if (host.find_first_of("/?#@ ") != std::string::npos) {
    return Error{"--web " + std::string(text) + ": '" + host + "' is not a host"};
  }
  return Endpoint{host, parsed->port};
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

Result<std::string> make_token() {
  unsigned char bytes[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::string("live view: no random source for the token: ") + std::strerror(errno)};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != sizeof bytes) return Error{"live view: the random source gave too few bytes for the token"};
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

Access::Access(const Endpoint& endpoint, std::uint16_t port, std::string token) : token_(std::move(token)) {
  const std::string p = ":" + std::to_string(port);
  hosts_.push_back(endpoint.host + p);
  if (is_loopback(endpoint.host)) {
    for (const char* other : {"127.0.0.1", "localhost"}) {
      if (endpoint.host != other) hosts_.push_back(other + p);
    }
  }
}

namespace {
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;  // every byte compared: no early exit to time
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

Access::Verdict Access::check(std::string_view host, std::string_view origin, std::string_view token) const {
  bool host_ok = false;
  for (const std::string& h : hosts_) host_ok = host_ok || same_host(host, h);
  if (!host_ok) return Verdict::BadHost;
  if (!origin.empty()) {
    bool origin_ok = false;
    for (const std::string& h : hosts_) origin_ok = origin_ok || same_host(origin, "http://" + h);
    if (!origin_ok) return Verdict::BadOrigin;
  }
  if (!same_text(token, token_)) return Verdict::BadToken;
  return Verdict::Ok;
}

const char* Access::why(Verdict v) {
  switch (v) {
    case Verdict::Ok: return "ok";
    case Verdict::BadHost: return "the request's Host is not this server's address";
    case Verdict::BadOrigin: return "the request comes from another site's page";
    case Verdict::BadToken: return "the request does not carry this server's token (open the address it printed)";
  }
  return "refused";
}

std::string Access::url() const { return "http://" + hosts_.front() + "/?token=" + token_; }

}  // namespace sim::web
