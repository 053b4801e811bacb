#include "framing.h"

#include "hex.h"

namespace gdb {

namespace {

// A run's count travels as a printable byte, count + 29, from a space (3)
// to `~` (97).
constexpr int kRunBias = 29;
constexpr std::size_t kMinRun = 3;
constexpr std::size_t kMaxRun = 97;

bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

void PacketReader::start() {
  state_ = State::Payload;
  payload_.clear();
  raw_length_ = 0;
  too_long_ = false;
  bad_run_ = false;
  sum_ = 0;
  bad_digit_ = false;
}

void PacketReader::append(char c, std::size_t count) {
  if (too_long_) return;
  if (payload_.size() + count > max_payload_) {
    too_long_ = true;
    payload_.clear();
    return;
  }
  payload_.append(count, c);
}

std::optional<PacketReader::Event> PacketReader::feed(std::uint8_t byte) {
  // A frame byte is never a run's count nor an escaped byte: the packet
  // ends or starts again as ever, unreadable if it ends (an escape at the
  // end of a packet is answered as a bad checksum is, with a NAK).
  if ((state_ == State::RunCount || state_ == State::Escape) && (byte == '#' || byte == '$')) {
    bad_run_ = true;
    state_ = State::Payload;
  }
  switch (state_) {
    case State::Idle:
      switch (byte) {
        case '$': start(); return std::nullopt;
        case '+': return Event{Kind::Ack, {}};
        case '-': return Event{Kind::Nak, {}};
        case 0x03: return Event{Kind::Interrupt, {}};
        default: return std::nullopt;  // noise between packets
      }
    case State::Payload:
      if (byte == '#') {
        state_ = State::Checksum1;
        return std::nullopt;
      }
      if (byte == '$') {  // the rest of the last packet was lost: start again
        start();
        return std::nullopt;
      }
      [[fallthrough]];
    case State::Escape:
    case State::RunCount: {
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      if (++raw_length_ > max_payload_) {
        too_long_ = true;
        payload_.clear();
      }
      const State was = state_;
      state_ = State::Payload;
      if (was == State::RunCount) {
        // Whether the packet was too long, the run is still checked: a bad
        // one makes the whole packet unreadable.
        if (byte < kRunBias + kMinRun || byte > kRunBias + kMaxRun || (payload_.empty() && !too_long_)) {
          bad_run_ = true;
          return std::nullopt;
        }
        if (!payload_.empty()) append(payload_.back(), byte - kRunBias);
        return std::nullopt;
      }
      if (was == State::Payload && byte == '}') {
        state_ = State::Escape;
        return std::nullopt;
      }
      if (was == State::Payload && byte == '*') {
        state_ = State::RunCount;
        return std::nullopt;
      }
      append(static_cast<char>(was == State::Escape ? byte ^ 0x20 : byte), 1);
      return std::nullopt;
    }
    case State::Checksum1: {
      int d = hex_digit(static_cast<char>(byte));
      bad_digit_ = d < 0;
      checksum_high_ = d;
      state_ = State::Checksum2;
      return std::nullopt;
    }
    case State::Checksum2: {
      int d = hex_digit(static_cast<char>(byte));
      state_ = State::Idle;
      if (bad_digit_ || d < 0 || (checksum_high_ << 4 | d) != sum_ || bad_run_)
        return Event{Kind::BadChecksum, {}};
      if (too_long_) return Event{Kind::Oversized, {}};
      return Event{Kind::Packet, std::move(payload_)};
    }
  }
  return std::nullopt;
}

std::string encode_packet(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  std::uint8_t sum = 0;
  auto put = [&](char c) {
    out.push_back(c);
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (std::size_t i = 0; i < payload.size();) {
    const char c = payload[i];
    if (needs_escape(c)) {
      put('}');
      put(static_cast<char>(c ^ 0x20));
      ++i;
      continue;
    }
    put(c);
    std::size_t repeats = 0;
    while (repeats < kMaxRun && i + 1 + repeats < payload.size() && payload[i + 1 + repeats] == c) ++repeats;
    // The count byte must not be a frame byte: a shorter run does.
    while (repeats + kRunBias == '#' || repeats + kRunBias == '$') --repeats;
    if (repeats >= kMinRun) {
      put('*');
      put(static_cast<char>(repeats + kRunBias));
      i += 1 + repeats;
    } else {
      ++i;
    }
  }
  out.push_back('#');
  out += hex_byte(sum);
  return out;
}

bool Connection::put(std::string_view bytes) {
  if (alive_ && !sink_.write(bytes)) alive_ = false;
  return alive_;
}

std::vector<Connection::Incoming> Connection::receive(std::string_view bytes) {
  // A peer that answers every resend with another NAK is broken; past this
  // many we stop resending but keep serving, so a noisy line cannot make us
  // spin and a single NAK never ends the session.
  constexpr unsigned kMaxResends = 8;
  std::vector<Incoming> out;
  for (char c : bytes) {
    auto ev = reader_.feed(static_cast<std::uint8_t>(c));
    if (!ev) continue;
    switch (ev->kind) {
      case PacketReader::Kind::Ack:
        naks_in_a_row_ = 0;
        break;
      case PacketReader::Kind::Nak:
        if (!no_ack_ && !last_sent_.empty() && naks_in_a_row_ < kMaxResends) {
          ++naks_in_a_row_;
          ++resends_;
          put(last_sent_);
        }
        break;
      case PacketReader::Kind::Interrupt:
        out.push_back({Kind::Interrupt, {}});
        break;
      case PacketReader::Kind::BadChecksum:
        if (!no_ack_) put("-");
        break;
      case PacketReader::Kind::Oversized:
        if (!no_ack_) put("+");
        out.push_back({Kind::Oversized, {}});
        break;
      case PacketReader::Kind::Packet:
        if (!no_ack_) put("+");
        out.push_back({Kind::Packet, std::move(ev->payload)});
        break;
    }
  }
  return out;
}

bool Connection::send(std::string_view payload) {
  std::string frame = encode_packet(payload);
  naks_in_a_row_ = 0;
  if (!no_ack_) last_sent_ = frame;
  return put(frame);
}

}  // namespace gdb
