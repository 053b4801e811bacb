#include "command.h"

#include "hex.h"

namespace gdb {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Splits at the first `sep`; nothing when it is absent.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view s, char sep) {
  auto pos = s.find(sep);
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, pos), s.substr(pos + 1)};
}

cmd::Malformed bad(ParseError e) { return {e}; }

// A field that must be hex: an empty field is a syntax error, anything else
// that fails is bad hex.
ParseError hex_field_error(std::string_view field) {
  return field.empty() ? ParseError::Syntax : ParseError::BadHex;
}

// `addr,length` with the checks shared by m, M and X.
std::variant<std::pair<std::uint32_t, std::uint32_t>, ParseError> address_range(
    std::string_view text) {
  auto parts = split(text, ',');
  if (!parts) return ParseError::Syntax;
  auto address = parse_hex32(parts->first);
  if (!address) return hex_field_error(parts->first);
  auto length = parse_hex32(parts->second);
  if (!length) return hex_field_error(parts->second);
  if (std::uint64_t{*address} + *length > 0x100000000ull) return ParseError::Wraps;
  return std::pair{*address, *length};
}

Command parse_memory_write(std::string_view body, bool binary) {
  auto parts = split(body, ':');
  if (!parts) return bad(ParseError::Syntax);
  auto range = address_range(parts->first);
  if (auto* e = std::get_if<ParseError>(&range)) return bad(*e);
  auto [address, length] = std::get<0>(range);
  std::vector<std::uint8_t> data;
  if (binary) {
    data.assign(parts->second.begin(), parts->second.end());
  } else {
    auto bytes = parse_hex_bytes(parts->second);
    if (!bytes) return bad(ParseError::BadHex);
    data = std::move(*bytes);
  }
  if (data.size() != length) return bad(ParseError::BadLength);
  return cmd::WriteMemory{address, std::move(data)};
}

std::optional<std::uint32_t> optional_address(std::string_view text, bool& ok) {
  ok = true;
  if (text.empty()) return std::nullopt;
  auto address = parse_hex32(text);
  ok = address.has_value();
  return address;
}

Command parse_vcont(std::string_view body) {
  if (body == "?") return cmd::VContQuery{};
  if (body.empty() || body[0] != ';') return bad(ParseError::Syntax);
  cmd::VCont vcont;
  body.remove_prefix(1);
  while (true) {
    auto end = body.find(';');
    std::string_view item = body.substr(0, end);
    if (item.empty()) return bad(ParseError::Syntax);
    char action = item[0];
    // A signal to deliver (C, S) has no meaning on a bare core: the board
    // takes exceptions, not signals, so they resume like c and s.
    if (action == 'C' || action == 'S') {
      if (item.size() < 3 || hex_digit(item[1]) < 0 || hex_digit(item[2]) < 0)
        return bad(ParseError::BadHex);
      action = static_cast<char>(action == 'C' ? 'c' : 's');
      item.remove_prefix(2);
    }
    if (action != 'c' && action != 's' && action != 't') return bad(ParseError::Syntax);
    cmd::VCont::Item parsed{action, {}, false};
    std::string_view rest = item.substr(1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad(ParseError::Syntax);
      auto thread = parse_thread_id(rest.substr(1));
      if (!thread) return bad(ParseError::BadHex);
      parsed.thread = *thread;
      parsed.has_thread = true;
    }
    vcont.items.push_back(parsed);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return vcont;
}

Command parse_query(std::string_view p) {
  if (p == "qAttached" || starts_with(p, "qAttached:")) return cmd::Attached{};
  if (p == "qC") return cmd::CurrentThread{};
  if (p == "qfThreadInfo") return cmd::ThreadInfoFirst{};
  if (p == "qsThreadInfo") return cmd::ThreadInfoNext{};
  if (starts_with(p, "qSupported")) {
    cmd::Supported s;
    std::string_view rest = p.substr(10);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad(ParseError::Syntax);
      rest.remove_prefix(1);
      while (!rest.empty()) {
        auto end = rest.find(';');
        s.features.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    return s;
  }
  if (starts_with(p, "qThreadExtraInfo,")) {
    auto thread = parse_thread_id(p.substr(17));
    if (!thread) return bad(ParseError::BadHex);
    return cmd::ThreadExtraInfo{*thread};
  }
  if (starts_with(p, "qRcmd,")) {
    auto bytes = parse_hex_bytes(p.substr(6));
    if (!bytes) return bad(ParseError::BadHex);
    return cmd::Monitor{std::string(bytes->begin(), bytes->end())};
  }
  if (starts_with(p, "qMemoryRegionInfo:")) {
    auto address = parse_hex32(p.substr(18));
    if (!address) return bad(hex_field_error(p.substr(18)));
    return cmd::MemoryRegionInfo{*address};
  }
  if (starts_with(p, "qXfer:")) {
    auto object = split(p.substr(6), ':');
    if (!object) return bad(ParseError::Syntax);
    if (object->first != "features" && object->first != "threads" && object->first != "memory-map")
      return cmd::Unknown{};  // an object we do not serve
    auto op = split(object->second, ':');
    if (!op) return bad(ParseError::Syntax);
    if (op->first != "read") return cmd::Unknown{};
    std::string_view rest = op->second;
    auto annex = split(rest, ':');
    if (!annex) return bad(ParseError::Syntax);
    auto range = split(annex->second, ',');
    if (!range) return bad(ParseError::Syntax);
    auto offset = parse_hex32(range->first);
    auto length = parse_hex32(range->second);
    if (!offset || !length) return bad(ParseError::BadHex);
    return cmd::XferRead{std::string(object->first), std::string(annex->first), *offset, *length};
  }
  return cmd::Unknown{};
}

// G: every register, as little-endian words in the target description's order.
Command parse_write_registers(std::string_view body) {
  if (body.size() % 8 != 0) return bad(ParseError::BadLength);
  cmd::WriteRegisters w;
  for (std::size_t i = 0; i < body.size(); i += 8) {
    auto v = parse_hex_le32(body.substr(i, 8));
    if (!v) return bad(ParseError::BadHex);
    w.values.push_back(*v);
  }
  return w;
}

// P<n>=<value>
Command parse_write_register(std::string_view body) {
  auto parts = split(body, '=');
  if (!parts) return bad(ParseError::Syntax);
  auto n = parse_hex32(parts->first);
  if (!n || *n > 0xFFFF) return bad(hex_field_error(parts->first));
  auto v = parse_hex_le32(parts->second);
  if (!v) return bad(ParseError::BadHex);
  return cmd::WriteRegister{static_cast<int>(*n), *v};
}

// Z<type>,<address>,<kind>[;...] to insert, z to remove.
Command parse_breakpoint(bool insert, std::string_view body) {
  auto parts = split(body, ',');
  if (!parts || parts->first.size() != 1) return bad(ParseError::Syntax);
  int type = hex_digit(parts->first[0]);
  if (type < 0 || type > 4) return cmd::Unknown{};  // a kind we do not offer
  auto rest = split(parts->second, ',');
  if (!rest) return bad(ParseError::Syntax);
  auto address = parse_hex32(rest->first);
  if (!address) return bad(hex_field_error(rest->first));
  // Conditions and commands after `;` are for agents we do not run.
  std::string_view kind_text = rest->second.substr(0, rest->second.find(';'));
  auto length = parse_hex32(kind_text);
  if (!length) return bad(hex_field_error(kind_text));
  if (std::uint64_t{*address} + *length > 0x100000000ull) return bad(ParseError::Wraps);
  return cmd::Breakpoint{insert, static_cast<BreakKind>(type), *address, *length};
}

// LLDB's _M<size>,<permissions> and _m<address>.
Command parse_debugger_memory(std::string_view p) {
  if (starts_with(p, "_M")) {
    auto parts = split(p.substr(2), ',');
    if (!parts) return bad(ParseError::Syntax);
    auto size = parse_hex32(parts->first);
    if (!size) return bad(hex_field_error(parts->first));
    return cmd::Allocate{*size, std::string(parts->second)};
  }
  if (starts_with(p, "_m")) {
    auto address = parse_hex32(p.substr(2));
    if (!address) return bad(hex_field_error(p.substr(2)));
    return cmd::Deallocate{*address};
  }
  return cmd::Unknown{};
}

}  // namespace

std::optional<ThreadId> parse_thread_id(std::string_view text) {
  if (text == "-1") return ThreadId{ThreadId::Kind::All, -1};
  auto id = parse_hex32(text);
  if (!id) return std::nullopt;
  if (*id == 0) return ThreadId{ThreadId::Kind::Any, 0};
  if (*id > 0x7FFFFFFF) return std::nullopt;
  return ThreadId{ThreadId::Kind::One, static_cast<int>(*id)};
}

Command parse_command(std::string_view p) {
  if (p.empty()) return cmd::Unknown{};
  std::string_view body = p.substr(1);
  switch (p[0]) {
    case '?':
      return body.empty() ? Command{cmd::QueryHalt{}} : Command{bad(ParseError::Syntax)};
    case 'g':
      return body.empty() ? Command{cmd::ReadRegisters{}} : Command{bad(ParseError::Syntax)};
    case 'G':
      return parse_write_registers(body);
    case 'p': {
      auto n = parse_hex32(body);
      if (!n) return bad(hex_field_error(body));
      if (*n > 0xFFFF) return bad(ParseError::BadHex);
      return cmd::ReadRegister{static_cast<int>(*n)};
    }
    case 'P':
      return parse_write_register(body);
    case 'm': {
      auto range = address_range(body);
      if (auto* e = std::get_if<ParseError>(&range)) return bad(*e);
      auto [address, length] = std::get<0>(range);
      if (length > kMaxReadLength) return bad(ParseError::TooLong);
      return cmd::ReadMemory{address, length};
    }
    case 'M':
      return parse_memory_write(body, false);
    case 'X':
      return parse_memory_write(body, true);
    case 'c':
    case 's': {
      bool ok = true;
      auto address = optional_address(body, ok);
      if (!ok) return bad(ParseError::BadHex);
      if (p[0] == 'c') return cmd::Continue{address};
      return cmd::Step{address};
    }
    case 'b':
      if (p == "bs") return cmd::ReverseStep{};
      if (p == "bc") return cmd::ReverseContinue{};
      return cmd::Unknown{};
    case 'v':
      if (starts_with(p, "vCont")) return parse_vcont(p.substr(5));
      return cmd::Unknown{};
    case 'Z':
    case 'z':
      return parse_breakpoint(p[0] == 'Z', body);
    case 'H': {
      if (body.empty() || (body[0] != 'g' && body[0] != 'c')) return bad(ParseError::Syntax);
      auto thread = parse_thread_id(body.substr(1));
      if (!thread) return bad(ParseError::BadHex);
      return cmd::SetThread{body[0], *thread};
    }
    case 'T': {
      auto thread = parse_thread_id(body);
      if (!thread) return bad(ParseError::BadHex);
      return cmd::ThreadAlive{*thread};
    }
    case 'q':
      return parse_query(p);
    case 'Q':
      if (p == "QStartNoAckMode") return cmd::StartNoAck{};
      if (p == "QEnableErrorStrings") return cmd::EnableErrorStrings{};
      return cmd::Unknown{};
    case 'D':
      // `D;pid` comes only with the multiprocess extension, which we do not offer.
      return cmd::Detach{};
    case 'k':
      return cmd::Kill{};
    case '_':
      return parse_debugger_memory(p);
    default:
      return cmd::Unknown{};
  }
}

}  // namespace gdb
