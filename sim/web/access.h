// Who may use the live view. The server answers only requests that carry
// its token (printed at start, in the page's address), whose Host names the
// server's own address (so that a name rebound to loopback by another site
// gets nothing), and whose Origin, when a browser sends one, is the page's
// own (so that another site open in the same browser cannot drive it).
// Pure functions of the request's fields, apart from the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace sim::web {

// `[HOST:]PORT` of --web; HOST defaults to 127.0.0.1.
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8333;
};
Result<Endpoint> parse_endpoint(std::string_view text);
bool is_loopback(const std::string& host);

// A fresh random token: 32 hex digits from the kernel's random source.
Result<std::string> make_token();

class Access {
 public:
  // `port`: the port bound (it may differ from the one asked for, 0).
  Access(const Endpoint& endpoint, std::uint16_t port, std::string token);

  enum class Verdict { Ok, BadHost, BadOrigin, BadToken };
  // `origin` is empty when the request has none (not a browser's fetch).
  Verdict check(std::string_view host, std::string_view origin, std::string_view token) const;
  static const char* why(Verdict v);

  const std::string& token() const { return token_; }
  // The address a person opens: http://HOST:PORT/?token=...
  std::string url() const;

 private:
  std::vector<std::string> hosts_;  // HOST:PORT forms the Host header may take
  std::string token_;
};

}  // namespace sim::web
