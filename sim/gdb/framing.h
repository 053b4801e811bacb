// Byte framing of the remote protocol: `$payload#cs` packets, `+`/`-`
// acknowledgements, the interrupt byte, the `}` escape and `*` runs. This
// layer knows nothing of what a payload means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// Largest payload we accept and announce in qSupported, in raw (escaped)
// bytes. Big enough for `g` of the 17 core registers and for `load` to move
// 8 KiB per X packet.
inline constexpr std::size_t kMaxPayload = 0x4000;

// A small state machine fed one byte at a time. Bytes outside a packet other
// than `+`, `-` and 0x03 are line noise and are dropped. A run (`x*c`: the
// byte before the star c - 29 more times) is expanded; the limit applies to
// the packet as sent and to it expanded, so a short packet cannot grow past
// it. A star with no byte before it, or a count byte below a space or above
// `~`, makes the packet unreadable (as a bad checksum: the sender resends).
class PacketReader {
 public:
  enum class Kind {
    Packet,       // a whole packet with a good checksum; payload unescaped
    BadChecksum,  // the checksum did not match or was not two hex digits, a bad run, or an escape at the end
    Oversized,    // a packet longer than the limit (as sent or expanded), checksum good; payload dropped
    Ack,
    Nak,
    Interrupt,    // 0x03 outside a packet
  };
  struct Event {
    Kind kind;
    std::string payload;
  };

  explicit PacketReader(std::size_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

  std::optional<Event> feed(std::uint8_t byte);

 private:
  enum class State { Idle, Payload, Escape, RunCount, Checksum1, Checksum2 };
  void start();
  void append(char c, std::size_t count);

  std::size_t max_payload_;
  State state_ = State::Idle;
  std::string payload_;
  std::size_t raw_length_ = 0;
  bool too_long_ = false;   // as sent or expanded
  bool bad_run_ = false;
  std::uint8_t sum_ = 0;
  int checksum_high_ = 0;
  bool bad_digit_ = false;
};

// `$payload#cs`, with `$`, `#`, `}` and `*` escaped so that nothing we send
// can be taken for a frame boundary or a run-length marker, and runs of four
// or more of the same byte sent as runs: memory and register replies are
// mostly runs of `0`, and the debugger's cost grows with every byte it reads.
std::string encode_packet(std::string_view payload);

// Where a connection's bytes go. write() returns false once the peer is gone.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// One debugger's connection: acknowledges what arrives, resends on NAK and
// hands whole packets and interrupts up. No-ack mode belongs to this object,
// so it ends with the connection.
class Connection {
 public:
  enum class Kind { Packet, Interrupt, Oversized };
  struct Incoming {
    Kind kind;
    std::string payload;
  };

  explicit Connection(ByteSink& sink, std::size_t max_payload = kMaxPayload)
      : sink_(sink), reader_(max_payload) {}

  // Bytes from the peer; what the upper layers must act on, in order.
  std::vector<Incoming> receive(std::string_view bytes);
  // Sends a reply packet, kept for resending until the next one in ack mode.
  bool send(std::string_view payload);
  // Sent in ack mode (the ack of QStartNoAckMode itself is still sent), then off.
  void set_no_ack() { no_ack_ = true; }
  bool alive() const { return alive_; }
  // NAKs answered by resending, for tests and diagnostics.
  unsigned resends() const { return resends_; }

 private:
  bool put(std::string_view bytes);

  ByteSink& sink_;
  PacketReader reader_;
  bool no_ack_ = false;
  bool alive_ = true;
  std::string last_sent_;
  unsigned resends_ = 0;
  unsigned naks_in_a_row_ = 0;
};

}  // namespace gdb
