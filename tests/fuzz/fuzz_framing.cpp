// Byte framing as the server does it: any chunking of a stream gives the
// same packets, the same acknowledgements, the same replies and resends
// (each packet is answered before the next byte is framed); a packet read
// back from our own encoding is the payload that was encoded.
#include <cstdint>
#include <string>
#include <vector>

#include "framing.h"
#include "fuzz_support.h"
#include "server.h"

namespace {

struct Outcome {
  std::vector<std::string> events;  // kind and payload of each, in order
  std::string wire;                 // every byte the connection wrote
  unsigned resends = 0;
};

// Feeds the stream in the given chunk sizes (cycled), as recv() might hand
// it over, through the server's own framing loop; each packet is answered
// as a server would, so that NAKs have something to resend.
Outcome feed(std::string_view stream, const std::vector<std::size_t>& chunks) {
  fuzz::Recorder sink;
  gdb::Connection connection(sink);
  Outcome out;
  auto on_incoming = [&](gdb::Connection::Incoming& in) {
    fuzz::expect(in.payload.size() <= gdb::kMaxPayload, "a payload beyond the limit came through");
    out.events.push_back(std::to_string(static_cast<int>(in.kind)) + ":" + in.payload);
    if (in.kind == gdb::Connection::Kind::Packet) {
      connection.send("R" + std::to_string(in.payload.size()) + in.payload.substr(0, 16));
      if (in.payload == "QStartNoAckMode") connection.set_no_ack();
    }
    return true;
  };
  std::size_t at = 0;
  for (std::size_t n = 0; at < stream.size(); ++n) {
    const std::size_t take = std::min(chunks[n % chunks.size()], stream.size() - at);
    const std::size_t used = gdb::feed_connection(connection, stream.substr(at, take), on_incoming, [] { return true; });
    fuzz::expect(used == take, "the framing loop stopped before the end of its bytes");
    at += take;
  }
  out.wire = std::move(sink.wire);
  out.resends = connection.resends();
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.events == b.events && a.wire == b.wire && a.resends == b.resends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Outcome whole = feed(stream, {size ? size : 1});
  fuzz::expect(same(whole, feed(stream, {1})), "byte by byte differs from all at once");
  std::vector<std::size_t> chunks;  // sizes from the input, so that the fuzzer explores them too
  for (std::size_t i = 0; i < size && chunks.size() < 16; i += 7) chunks.push_back(1 + data[i] % 97);
  if (!chunks.empty()) fuzz::expect(same(whole, feed(stream, chunks)), "chunked input differs from all at once");

  // Our encoding of each payload reads back as that payload.
  for (const std::string& e : whole.events) {
    const std::string payload = e.substr(e.find(':') + 1);
    const std::string frame = gdb::encode_packet(payload);
    if (frame.size() - 4 > gdb::kMaxPayload) continue;  // escapes made it too long to accept
    gdb::PacketReader reader;
    int packets = 0;
    for (char c : frame) {
      if (auto ev = reader.feed(static_cast<std::uint8_t>(c))) {
        ++packets;
        fuzz::expect(ev->kind == gdb::PacketReader::Kind::Packet && ev->payload == payload,
                     "our own frame did not read back as its payload");
      }
    }
    fuzz::expect(packets == 1, "our own frame read as other than one packet");
  }
  return 0;
}
