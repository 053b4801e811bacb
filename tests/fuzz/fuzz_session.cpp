// The packet parser and command handling over a strict fake target: the
// bytes of a debugger's connection, framed, parsed and handled as the
// server does. Every reply is framed; nothing the session asks of the
// target breaks the target's contract (see strict_target.h); a continue
// always ends with a stop reply when interrupted.
#include <cstdint>
#include <string>

#include "framing.h"
#include "fuzz_support.h"
#include "session.h"
#include "strict_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StrictTarget target;
  // A scripted stop now and then, so that stop replies are taken too.
  target.scripted_stops.push_back({gdb::StopKind::Breakpoint, 1, gdb::BreakKind::Software, 0, gdb::Vector::Undefined});
  gdb::Session session(target);
  session.begin_connection();
  fuzz::Recorder sink;
  gdb::Connection connection(sink);
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  for (auto& in : connection.receive(stream)) {
    switch (in.kind) {
      case gdb::Connection::Kind::Interrupt:
        if (session.state() == gdb::Session::RunState::Running) {
          const std::string reply = session.interrupt();
          fuzz::expect(!reply.empty() && reply[0] == 'T', "an interrupt while running gave no stop reply");
          connection.send(reply);
        }
        break;
      case gdb::Connection::Kind::Oversized:
        connection.send(gdb::Session::oversized_reply());
        break;
      case gdb::Connection::Kind::Packet: {
        auto outcome = session.handle(in.payload);
        if (outcome.next == gdb::Session::Next::Reply) {
          connection.send(outcome.reply);
          if (outcome.then_no_ack) connection.set_no_ack();
        } else if (outcome.next == gdb::Session::Next::Running) {
          fuzz::expect(session.state() == gdb::Session::RunState::Running, "a resume that is not running");
          if (auto stop = session.run_quantum()) connection.send(*stop);
        } else if (outcome.next == gdb::Session::Next::Detach) {
          session.begin_connection();  // the next debugger
        } else {
          session.begin_connection();
        }
        break;
      }
    }
  }
  // Whatever came before, the session still answers.
  if (session.state() == gdb::Session::RunState::Running) {
    fuzz::expect(!session.interrupt().empty(), "no stop reply for a pending continue");
  }
  const auto g = session.handle("g");
  fuzz::expect(g.next == gdb::Session::Next::Reply && !g.reply.empty(), "no answer to g at the end");
  const auto m = session.handle("m0,4");
  fuzz::expect(m.next == gdb::Session::Next::Reply && m.reply.size() == 8, "no answer to m at the end");
  return 0;
}
