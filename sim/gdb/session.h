// Command handling: the protocol's meaning on top of a Target. One Session
// serves the debuggers of one server, one at a time; what belongs to a
// connection (features the debugger announced, selected threads) is set
// afresh by begin_connection().
#pragma once

#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "command.h"
#include "target.h"

namespace gdb {

// The target description of these registers (a target's registers()),
// numbered as p/P number them; g/G carry the core feature.
std::string describe_registers(std::span<const RegisterInfo> registers);

class Session {
 public:
  using RunState = gdb::RunState;
  enum class Next {
    Reply,    // send `reply`
    Running,  // nothing to send until the target stops
    Detach,   // send `reply`, then close the connection
    Kill,     // close the connection, send nothing
  };
  struct Outcome {
    Next next = Next::Reply;
    std::string reply;
    bool then_no_ack = false;  // after sending, acknowledgements end
  };

  explicit Session(Target& target);

  // A debugger attached: it finds the cores halted.
  void begin_connection();
  // The connection went away without D or k: breakpoints go with it; the
  // cores keep the state they had.
  void end_connection();

  Outcome handle(std::string_view payload);
  Outcome handle(const Command& command);
  // The answer to a packet too long to read.
  static std::string oversized_reply();

  RunState state() const { return state_; }
  // While running: one slice. Returns the stop reply to send when a debugger
  // was waiting for it.
  std::optional<std::string> run_quantum();
  // The debugger's interrupt byte while Running; gives the stop reply.
  std::string interrupt();
  // A console output packet (`O` and hex) to send before the stop reply
  // that run_quantum just gave, or empty; taken once.
  std::string take_console_output();

 private:
  Outcome reply(std::string text) { return {Next::Reply, std::move(text), false}; }
  static Outcome error(std::uint8_t code);
  static Outcome error(ErrorCode code) { return error(static_cast<std::uint8_t>(code)); }
  // A target's error as the debugger should see it: a refusal with its
  // reason, a number otherwise.
  Outcome error(const Error& e) const;
  // A request the target refused, with its reason for the debugger to show.
  Outcome refusal(const std::string& why) const;
  bool described(int regno) const;

  bool thread_alive(int thread) const;
  // The thread that g/G/p/P/m act on.
  int register_thread() const;
  Outcome resume(std::span<const ThreadAction> actions, int focus);
  std::string stop_reply(const StopEvent& event);
  // `n:value;` for each core register of the thread, as in a stop reply.
  std::string expedited_registers(int thread);
  void note_stop(const StopEvent& event);

  Outcome on(const cmd::QueryHalt&);
  Outcome on(const cmd::ReverseStep&);
  Outcome on(const cmd::ReverseContinue&);
  Outcome went_back(const Result<StopEvent>& stop, int focus);
  Outcome on(const cmd::ReadRegisters&);
  Outcome on(const cmd::WriteRegisters&);
  Outcome on(const cmd::ReadRegister&);
  Outcome on(const cmd::WriteRegister&);
  Outcome on(const cmd::ReadMemory&);
  Outcome on(const cmd::WriteMemory&);
  Outcome on(const cmd::Continue&);
  Outcome on(const cmd::Step&);
  Outcome on(const cmd::VContQuery&);
  Outcome on(const cmd::VCont&);
  Outcome on(const cmd::Breakpoint&);
  Outcome on(const cmd::SetThread&);
  Outcome on(const cmd::ThreadAlive&);
  Outcome on(const cmd::Supported&);
  Outcome on(const cmd::StartNoAck&);
  Outcome on(const cmd::EnableErrorStrings&);
  Outcome on(const cmd::Attached&);
  Outcome on(const cmd::CurrentThread&);
  Outcome on(const cmd::ThreadInfoFirst&);
  Outcome on(const cmd::ThreadInfoNext&);
  Outcome on(const cmd::ThreadExtraInfo&);
  Outcome on(const cmd::XferRead&);
  Outcome on(const cmd::MemoryRegionInfo&);
  std::string threads_xml() const;
  std::string memory_map_xml() const;
  Outcome on(const cmd::Monitor&);
  Outcome on(const cmd::Allocate&);
  Outcome on(const cmd::Deallocate&);
  Outcome on(const cmd::Detach&);
  Outcome on(const cmd::Kill&);
  Outcome on(const cmd::Unknown&);
  Outcome on(const cmd::Malformed&);

  Target& target_;
  const std::string description_;     // the target's registers, as target.xml
  std::vector<bool> described_;       // by register number
  RunState state_ = RunState::Halted;
  StopEvent last_stop_{};
  bool have_stop_ = false;
  // Per connection.
  bool peer_swbreak_ = false;
  bool peer_hwbreak_ = false;
  bool error_strings_ = false;  // QEnableErrorStrings: errors may carry text
  int general_thread_ = 0;  // 0: the thread of the last stop
  int resume_thread_ = 0;   // Hc; 0: the thread of the last stop
  int focus_thread_ = 1;    // named in the stop reply after an interrupt
  std::string console_;     // the last stop's note, until the server sends it
};

}  // namespace gdb
