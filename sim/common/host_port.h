// `[HOST:]PORT`, the address form of every server the simulator opens (the
// debugger's and the live view's). Each server's own endpoint type adds its
// default port and whatever it refuses beyond the form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sim {

struct HostPort {
  std::string host;  // "127.0.0.1" when the text names none
  std::uint16_t port = 0;
};

// The error says what was wrong, not where the text came from: the caller
// names its option.
inline Result<HostPort> parse_host_port(std::string_view text) {
  HostPort e{"127.0.0.1", 0};
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    e.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (e.host.empty()) return Error{"no host before ':'"};
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return Error{"the port must be a number from 0 to 65535, not '" + std::string(port) + "'"};
  }
  e.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
  return e;
}

}  // namespace sim
