// The debugger server over the fake target, for a real gdb to talk to
// without a board: `gdb_fake_server` prints the port it listens on.
#include <iostream>

#include "fake_target.h"
#include "server.h"

int main() {
  gdb::testing::FakeTarget target;
  // Something recognisable to read back: a word at the start of RAM.
  target.ram[0] = 0x78;
  target.ram[1] = 0x56;
  target.ram[2] = 0x34;
  target.ram[3] = 0x12;
  target.monitor_replies["help"] = {"monitor commands of the fake target: help\n", std::nullopt};
  gdb::Server server(target, std::cerr);
  if (sim::Status listening = server.listen({"127.0.0.1", 0}); !listening) {
    std::cerr << "gdb_fake_server: " << listening.error() << "\n";
    return 1;
  }
  server.serve();
  return 0;
}
