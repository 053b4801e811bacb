// The whole debugger session over the real board with the image loaded:
// the bytes of a connection framed, parsed and handled by the session, the
// cores run in slices as the server runs them. Nothing may crash, hang or
// trip a sanitizer, and afterwards the board still answers `g` and `m`.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "board/board.h"
#include "board_target.h"
#include "framing.h"
#include "fuzz_support.h"
#include "hex.h"
#include "session.h"

namespace {

sim::Board& board() {
  static std::unique_ptr<sim::Board> b = [] {
    // Short turns, so that a slice of the server's running is short too and
    // the fuzzer gets through more sessions; the run loop is the same.
    sim::BoardOptions options;
    options.quanta = {2000, 2000};
    auto created = sim::Board::create(options);
    if (!created) fuzz::fail("board: " + created.error());
    return std::move(created).value();
  }();
  return *b;
}

// The trace's save writes a file wherever it is told: not from fuzz input.
bool writes_host_files(const std::string& payload) {
  if (payload.rfind("qRcmd,", 0) != 0) return false;
  auto text = gdb::parse_hex_bytes(std::string_view(payload).substr(6));
  return !text || std::string(text->begin(), text->end()).find("save") != std::string::npos;
}

bool all_hex(const std::string& s) {
  for (char c : s)
    if (gdb::hex_digit(c) < 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Board& b = board();
  if (sim::Status s = b.load(fuzz::image_path()); !s) fuzz::fail("image: " + s.error());
  if (sim::Status s = b.reset(); !s) fuzz::fail("reset: " + s.error());
  b.set_vector_catch(false);
  std::ostream quiet(nullptr);
  gdb::BoardTarget target(b, quiet);
  gdb::Session session(target);
  session.begin_connection();
  fuzz::Recorder sink;
  gdb::Connection connection(sink);
  // A few slices per resume, then the debugger's interrupt: every run ends.
  constexpr int kSlices = 3;
  auto run_some = [&] {
    for (int n = 0; n < kSlices && session.state() != gdb::Session::RunState::Halted; ++n) {
      if (auto stop = session.run_quantum()) connection.send(*stop);
    }
    if (session.state() == gdb::Session::RunState::Running) connection.send(session.interrupt());
  };
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  for (auto& in : connection.receive(stream)) {
    if (in.kind == gdb::Connection::Kind::Interrupt) {
      if (session.state() == gdb::Session::RunState::Running) connection.send(session.interrupt());
      continue;
    }
    if (in.kind == gdb::Connection::Kind::Oversized) {
      connection.send(gdb::Session::oversized_reply());
      continue;
    }
    if (writes_host_files(in.payload)) continue;
    auto outcome = session.handle(in.payload);
    switch (outcome.next) {
      case gdb::Session::Next::Reply:
        connection.send(outcome.reply);
        if (outcome.then_no_ack) connection.set_no_ack();
        break;
      case gdb::Session::Next::Running:
        run_some();
        break;
      case gdb::Session::Next::Detach:
      case gdb::Session::Next::Kill:
        session.end_connection();
        session.begin_connection();  // the next debugger finds the cores halted
        break;
    }
    // Cores left running free (a plain reset) run a little between packets.
    if (session.state() == gdb::Session::RunState::FreeRunning) run_some();
  }
  // The next debugger attaches and reads registers and memory.
  session.end_connection();
  session.begin_connection();
  const auto g = session.handle("g");
  fuzz::expect(g.next == gdb::Session::Next::Reply && g.reply.size() >= 17 * 8 && all_hex(g.reply),
               "g after the session: " + g.reply.substr(0, 40));
  const auto m = session.handle("ma00000,10");
  fuzz::expect(m.next == gdb::Session::Next::Reply && m.reply.size() == 32 && all_hex(m.reply),
               "m after the session: " + m.reply);
  return 0;
}
