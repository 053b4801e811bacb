// Text put into XML that the simulator writes (the debugger server's thread
// list, the board's SVD file): the five characters with a meaning of their
// own in XML become entities, so the text is character data or an attribute
// value whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace sim {

inline std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sim
