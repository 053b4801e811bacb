// Framing and parsing of the remote protocol, table by table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "framing.h"
#include "hex.h"

namespace gdb {
namespace {

std::string checksum_of(std::string_view payload) {
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return hex_byte(sum);
}

std::string with_checksum(std::string_view payload) { return "$" + std::string(payload) + "#" + checksum_of(payload); }

TEST(Hex, Numbers) {
  struct Case { const char* text; std::optional<std::uint32_t> value; };
  const Case cases[] = {
      {"0", 0u}, {"a", 10u}, {"A00020", 0xA00020u}, {"ffffffff", 0xFFFFFFFFu},
      {"00000000ffffffff", 0xFFFFFFFFu},  // leading zeros do not count against the width
      {"100000000", std::nullopt},        // 33 bits
      {"", std::nullopt}, {"12g4", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex32(c.text), c.value) << "'" << c.text << "'";
}

TEST(Hex, ByteStringsAndRegisterValues) {
  EXPECT_EQ(parse_hex_bytes("00ff7A"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(parse_hex_bytes(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(parse_hex_bytes("abc"));  // odd
  EXPECT_FALSE(parse_hex_bytes("zz"));
  EXPECT_EQ(parse_hex_le32("78563412"), 0x12345678u);
  EXPECT_FALSE(parse_hex_le32("785634"));
  EXPECT_FALSE(parse_hex_le32("7856341200"));
  EXPECT_EQ(hex_le32(0x12345678), "78563412");
  EXPECT_EQ(hex_number(0), "0");
  EXPECT_EQ(hex_number(0xA00020), "a00020");
}

std::vector<PacketReader::Event> feed_all(PacketReader& reader, std::string_view bytes) {
  std::vector<PacketReader::Event> events;
  for (char c : bytes)
    if (auto e = reader.feed(static_cast<std::uint8_t>(c))) events.push_back(*e);
  return events;
}

TEST(Framing, ReaderEvents) {
  using K = PacketReader::Kind;
  struct Case {
    std::string name, bytes;
    std::vector<std::pair<K, std::string>> events;
  };
  const std::vector<Case> cases = {
      {"plain packet", "$g#67", {{K::Packet, "g"}}},
      {"upper-case checksum", "$qC#B4", {{K::Packet, "qC"}}},
      {"acks and interrupt", "+-\x03", {{K::Ack, ""}, {K::Nak, ""}, {K::Interrupt, ""}}},
      {"noise between packets is dropped", "xyz\n" + with_checksum("?"), {{K::Packet, "?"}}},
      {"wrong checksum", "$g#00", {{K::BadChecksum, ""}}},
      {"checksum not hex", "$g#6z", {{K::BadChecksum, ""}}},
      {"escaped bytes", with_checksum("X0,2:}\x03}\x5d"), {{K::Packet, "X0,2:#}"}}},
      {"a new $ restarts a broken packet", "$m0,4$" + with_checksum("g").substr(1),
       {{K::Packet, "g"}}},
      {"0x03 inside a packet is data", with_checksum("a\x03" "b"), {{K::Packet, "a\x03" "b"}}},
      {"two packets in one read", with_checksum("?") + with_checksum("g"),
       {{K::Packet, "?"}, {K::Packet, "g"}}},
  };
  for (const auto& c : cases) {
    PacketReader reader;
    auto events = feed_all(reader, c.bytes);
    ASSERT_EQ(events.size(), c.events.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.events[i].first) << c.name;
      EXPECT_EQ(events[i].payload, c.events[i].second) << c.name;
    }
  }
}

TEST(Framing, OversizedPacketIsReportedAndReaderRecovers) {
  PacketReader reader(16);
  auto events = feed_all(reader, with_checksum(std::string(17, 'a')) + with_checksum("g"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, PacketReader::Kind::Oversized);
  EXPECT_EQ(events[1].kind, PacketReader::Kind::Packet);
  EXPECT_EQ(events[1].payload, "g");
  // Exactly at the limit is fine.
  events = feed_all(reader, with_checksum(std::string(16, 'b')));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, std::string(16, 'b'));
}

TEST(Framing, EncodeEscapesFrameBytesAndRoundTripsEveryByte) {
  EXPECT_EQ(encode_packet("OK"), "$OK#9a");
  std::string encoded = encode_packet("a*b#c$d}e");
  // No bare run-length marker or frame byte inside the frame.
  std::string inner = encoded.substr(1, encoded.size() - 4);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    EXPECT_TRUE(c != '*' && c != '#' && c != '$') << encoded;
    if (c == '}') ++i;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  PacketReader reader;
  auto events = feed_all(reader, encode_packet(all));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PacketReader::Kind::Packet);
  EXPECT_EQ(events[0].payload, all);
}

// What the debugger's reader does with a frame: checksum over the bytes as
// sent, `}` escapes, `x*c` repeats x c - 29 more times. Written apart from
// the reader under test so that both sides are checked against the rule.
std::optional<std::string> decode_like_debugger(std::string_view frame) {
  if (frame.size() < 4 || frame[0] != '$' || frame[frame.size() - 3] != '#') return std::nullopt;
  std::string_view inner = frame.substr(1, frame.size() - 4);
  std::uint8_t sum = 0;
  for (char c : inner) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  if (hex_byte(sum) != frame.substr(frame.size() - 2)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '}') {
      out.push_back(static_cast<char>(inner.at(++i) ^ 0x20));
    } else if (inner[i] == '*') {
      if (out.empty() || i + 1 >= inner.size()) return std::nullopt;
      out.append(static_cast<std::size_t>(inner[++i] - 29), out.back());
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

TEST(Framing, RunsAreSentShorterAndReadBackWhole) {
  // Runs around the edges: three repeats is the shortest sent as a run, a
  // count of 6 or 7 would be `#` or `$`, 97 is the longest count.
  struct Case { std::string payload; std::size_t frame_size; };
  const Case cases[] = {
      {"000", 7}, {"0000", 7}, {"00000", 7}, {"000000", 7},
      {"0000000", 8},    // six repeats go as five and one more byte
      {"00000000", 9},   // seven go as five and two more bytes
      {"000000000", 7}, {std::string(98, '0'), 7}, {std::string(99, '0'), 8},
      {std::string(0x4000, '0'), 168 * 3 + 4},
      {"12" + std::string(40, 'f') + "34" + std::string(7, '$'), 25},
      {"}}}}****####$$$$", 36},  // bytes that need escaping are sent one by one
      {"e8030000" "00000000" "00000000" "0c00a000", 18},
  };
  for (const auto& c : cases) {
    const std::string frame = encode_packet(c.payload);
    EXPECT_EQ(frame.size(), c.frame_size) << c.payload.substr(0, 40) << " as " << frame.substr(0, 60);
    const std::string_view inner = std::string_view(frame).substr(1, frame.size() - 4);
    // No count byte, nor anything else inside, is a frame byte.
    EXPECT_EQ(inner.find_first_of("#$"), std::string_view::npos) << frame.substr(0, 60);
    EXPECT_EQ(decode_like_debugger(frame), c.payload) << frame.substr(0, 60);
    PacketReader reader;
    auto events = feed_all(reader, frame);
    ASSERT_EQ(events.size(), 1u) << frame.substr(0, 60);
    EXPECT_EQ(events[0].kind, PacketReader::Kind::Packet);
    EXPECT_EQ(events[0].payload, c.payload) << frame.substr(0, 60);
  }
}

TEST(Framing, ReaderRunsThatCannotBeReadOrGrowTooLong) {
  using K = PacketReader::Kind;
  struct Case { const char* name; std::size_t limit; std::string bytes; K kind; std::string payload; };
  const Case cases[] = {
      {"runs as gdbserver sends them", 64, with_checksum("0* 1*!"), K::Packet, "000011111"},
      {"an escaped byte repeated", 64, with_checksum("}]*\\"), K::Packet, std::string(64, '}')},
      {"a star with nothing before it", 64, with_checksum("*0"), K::BadChecksum, ""},
      {"a count below a space", 64, with_checksum("0*\x1f"), K::BadChecksum, ""},
      {"a count above ~", 64, with_checksum("0*\x7f"), K::BadChecksum, ""},
      {"the end of the frame as the count", 64, "$0*#" + hex_byte(static_cast<std::uint8_t>('0' + '*')),
       K::BadChecksum, ""},
      {"an escape at the end of the packet", 64, "$X100,1:}#" + checksum_of("X100,1:}"), K::BadChecksum, ""},
      // 15 bytes as sent, 490 expanded.
      {"a short packet that expands past the limit", 64, with_checksum("a*~a*~a*~a*~a*~"), K::Oversized, ""},
      {"expanded to exactly the limit", 98, with_checksum("b*~"), K::Packet, std::string(98, 'b')},
      {"expanded to one past the limit", 97, with_checksum("b*~"), K::Oversized, ""},
  };
  for (const auto& c : cases) {
    PacketReader reader(c.limit);
    auto events = feed_all(reader, c.bytes + with_checksum("g"));
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].kind, c.kind) << c.name;
    EXPECT_EQ(events[0].payload, c.payload) << c.name;
    // The reader is whole again for the next packet.
    EXPECT_EQ(events[1].kind, K::Packet) << c.name;
    EXPECT_EQ(events[1].payload, "g") << c.name;
  }
}

struct RecordingSink : ByteSink {
  std::string written;
  bool open = true;
  bool write(std::string_view bytes) override {
    if (!open) return false;
    written += bytes;
    return true;
  }
};

TEST(Framing, ConnectionAcksNaksAndResends) {
  RecordingSink sink;
  Connection c(sink);
  auto in = c.receive(with_checksum("g"));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(sink.written, "+");
  c.send("OK");
  sink.written.clear();
  // A NAK resends the last reply; several do not end the session.
  c.receive("---");
  EXPECT_EQ(sink.written, encode_packet("OK") + encode_packet("OK") + encode_packet("OK"));
  EXPECT_EQ(c.resends(), 3u);
  sink.written.clear();
  c.receive("$g#00");
  EXPECT_EQ(sink.written, "-");
  // An escape with nothing after it: malformed, NAKed as a bad checksum is.
  sink.written.clear();
  EXPECT_TRUE(c.receive("$X100,1:}#" + checksum_of("X100,1:}")).empty());
  EXPECT_EQ(sink.written, "-");
  // A peer that NAKs for ever gets a bounded number of resends.
  sink.written.clear();
  c.receive(std::string(100, '-'));
  EXPECT_LE(sink.written.size(), 8 * encode_packet("OK").size());
  EXPECT_TRUE(c.alive());
}

TEST(Framing, NoAckModeIsPerConnection) {
  RecordingSink sink;
  {
    Connection c(sink);
    c.receive(with_checksum("QStartNoAckMode"));
    c.send("OK");
    c.set_no_ack();
    sink.written.clear();
    c.receive(with_checksum("g") + "$g#00" + "-");
    EXPECT_EQ(sink.written, "");  // no acks, no NAKs, no resends
  }
  Connection next(sink);
  next.receive(with_checksum("g"));
  EXPECT_EQ(sink.written, "+");
}

TEST(Framing, DeadPeerIsNoticed) {
  RecordingSink sink;
  Connection c(sink);
  sink.open = false;
  EXPECT_FALSE(c.send("OK"));
  EXPECT_FALSE(c.alive());
}

// --- command parsing --------------------------------------------------------

template <class T>
bool is(const Command& c) {
  return std::holds_alternative<T>(c);
}

TEST(Parse, ErrorsAndUnknowns) {
  struct Case { std::string payload; std::optional<ParseError> error; };  // nullopt: Unknown
  const std::vector<Case> cases = {
      {"m", ParseError::Syntax},
      {"m10", ParseError::Syntax},
      {"m,4", ParseError::Syntax},
      {"mzz,4", ParseError::BadHex},
      {"m100000000,4", ParseError::BadHex},
      {"mfffffffc,5", ParseError::Wraps},
      {"m0,2001", ParseError::TooLong},
      {"M0,2:abc", ParseError::BadHex},
      {"M0,2:ab", ParseError::BadLength},
      {"M0,1", ParseError::Syntax},
      {"Mffffffff,2:0000", ParseError::Wraps},
      {"X0,3:ab", ParseError::BadLength},
      {"p", ParseError::Syntax},
      {"pxx", ParseError::BadHex},
      {"P1=1234", ParseError::BadHex},
      {"P1", ParseError::Syntax},
      {"G123", ParseError::BadLength},
      {"g1", ParseError::Syntax},
      {"cxyz", ParseError::BadHex},
      {"vCont;x", ParseError::Syntax},
      {"vCont;c:zz", ParseError::BadHex},
      {"vCont", ParseError::Syntax},
      {"Z0,fffffffe,4", ParseError::Wraps},
      {"Z0,a00000", ParseError::Syntax},
      {"Hx1", ParseError::Syntax},
      {"qRcmd,6", ParseError::BadHex},
      {"qXfer:features:read:target.xml", ParseError::Syntax},
      {"Z9,0,4", std::nullopt},
      {"vMustReplyEmpty", std::nullopt},
      {"b", std::nullopt},
      {"bsx", std::nullopt},
      {"bc0", std::nullopt},
      {"b9600", std::nullopt},
      {"qTStatus", std::nullopt},
      {"", std::nullopt},
      {"!", std::nullopt},
  };
  for (const auto& c : cases) {
    Command parsed = parse_command(c.payload);
    if (!c.error) {
      EXPECT_TRUE(is<cmd::Unknown>(parsed)) << c.payload;
      continue;
    }
    auto* m = std::get_if<cmd::Malformed>(&parsed);
    ASSERT_NE(m, nullptr) << c.payload;
    EXPECT_EQ(m->error, *c.error) << c.payload;
  }
}

TEST(Parse, WellFormedCommands) {
  auto m = std::get<cmd::ReadMemory>(parse_command("mfffffffc,4"));
  EXPECT_EQ(m.address, 0xFFFFFFFCu);  // ends exactly at the top: allowed
  EXPECT_EQ(m.length, 4u);
  auto x = std::get<cmd::WriteMemory>(parse_command(std::string("X20,3:a\0#", 9)));
  EXPECT_EQ(x.data, (std::vector<std::uint8_t>{'a', 0, '#'}));
  auto w = std::get<cmd::WriteMemory>(parse_command("M4,2:beef"));
  EXPECT_EQ(w.address, 4u);
  EXPECT_EQ(w.data, (std::vector<std::uint8_t>{0xbe, 0xef}));
  auto p = std::get<cmd::WriteRegister>(parse_command("Pf=2000a000"));
  EXPECT_EQ(p.regno, 15);
  EXPECT_EQ(p.value, 0x00A00020u);
  auto z = std::get<cmd::Breakpoint>(parse_command("Z2,1000,4"));
  EXPECT_TRUE(z.insert);
  EXPECT_EQ(z.kind, BreakKind::Write);
  EXPECT_EQ(z.address, 0x1000u);
  auto zc = std::get<cmd::Breakpoint>(parse_command("z0,a00100,4;X1,0"));
  EXPECT_FALSE(zc.insert);
  EXPECT_EQ(zc.length, 4u);
  auto h = std::get<cmd::SetThread>(parse_command("Hg-1"));
  EXPECT_EQ(h.thread.kind, ThreadId::Kind::All);
  auto hc = std::get<cmd::SetThread>(parse_command("Hc2"));
  EXPECT_EQ(hc.op, 'c');
  EXPECT_EQ(hc.thread.id, 2);
  auto v = std::get<cmd::VCont>(parse_command("vCont;s:2;c"));
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].action, 's');
  EXPECT_EQ(v.items[0].thread.id, 2);
  EXPECT_FALSE(v.items[1].has_thread);
  auto sig = std::get<cmd::VCont>(parse_command("vCont;C05:1"));
  EXPECT_EQ(sig.items[0].action, 'c');
  EXPECT_EQ(sig.items[0].thread.id, 1);
  auto mon = std::get<cmd::Monitor>(parse_command("qRcmd," + to_hex("reset halt")));
  EXPECT_EQ(mon.text, "reset halt");
  auto xfer = std::get<cmd::XferRead>(parse_command("qXfer:features:read:target.xml:0,ffb"));
  EXPECT_EQ(xfer.object, "features");
  EXPECT_EQ(xfer.annex, "target.xml");
  EXPECT_EQ(xfer.length, 0xffbu);
  auto threads = std::get<cmd::XferRead>(parse_command("qXfer:threads:read::10,200"));
  EXPECT_EQ(threads.object, "threads");
  EXPECT_EQ(threads.annex, "");
  EXPECT_EQ(threads.offset, 0x10u);
  EXPECT_TRUE(is<cmd::Unknown>(parse_command("qXfer:exec-file:read::0,100")));
  EXPECT_TRUE(is<cmd::Unknown>(parse_command("qXfer:memory-map:write::0,100")));
  EXPECT_EQ(std::get<cmd::MemoryRegionInfo>(parse_command("qMemoryRegionInfo:3ff0")).address, 0x3ff0u);
  EXPECT_TRUE(is<cmd::Malformed>(parse_command("qMemoryRegionInfo:zz")));
  auto sup = std::get<cmd::Supported>(parse_command("qSupported:multiprocess+;swbreak+;xmlRegisters=i386"));
  EXPECT_EQ(sup.features.size(), 3u);
  EXPECT_TRUE(is<cmd::Continue>(parse_command("c")));
  EXPECT_EQ(std::get<cmd::Step>(parse_command("sa00020")).address, 0xA00020u);
  EXPECT_TRUE(is<cmd::VContQuery>(parse_command("vCont?")));
  EXPECT_TRUE(is<cmd::StartNoAck>(parse_command("QStartNoAckMode")));
  EXPECT_TRUE(is<cmd::Detach>(parse_command("D")));
  EXPECT_TRUE(is<cmd::Kill>(parse_command("k")));
  EXPECT_TRUE(is<cmd::ReverseStep>(parse_command("bs")));
  EXPECT_TRUE(is<cmd::ReverseContinue>(parse_command("bc")));
}

}  // namespace
}  // namespace gdb
