#include "framing.h"

#include "hex.h"

namespace gdb {

void PacketReader::start() {
  state_ = State::Payload;
  payload_.clear();
  raw_length_ = 0;
  sum_ = 0;
  bad_digit_ = false;
}

std::optional<PacketReader::Event> PacketReader::feed(std::uint8_t byte) {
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
    case State::Escape: {
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      ++raw_length_;
      bool escaped = state_ == State::Escape;
      state_ = State::Payload;
      if (!escaped && byte == '}') {
        state_ = State::Escape;
        return std::nullopt;
      }
      if (raw_length_ <= max_payload_)
        payload_.push_back(static_cast<char>(escaped ? byte ^ 0x20 : byte));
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
      if (bad_digit_ || d < 0 || (checksum_high_ << 4 | d) != sum_)
        return Event{Kind::BadChecksum, {}};
      if (raw_length_ > max_payload_) return Event{Kind::Oversized, {}};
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
  for (char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out.push_back('}');
      sum = static_cast<std::uint8_t>(sum + '}');
      c = static_cast<char>(c ^ 0x20);
    }
    out.push_back(c);
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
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
