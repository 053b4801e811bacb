// A target with a little memory, scripted stops and scripted monitor
// commands, for testing the server without a board. It records what the
// server asked of it.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "target.h"

namespace gdb::testing {

// A register list of the fake's own (not the board's): the core feature,
// spsr, a few system registers and a few banked ones.
inline const std::vector<RegisterInfo>& fake_registers() {
  static const std::vector<RegisterInfo> list = [] {
    std::vector<RegisterInfo> t;
    auto add = [&t](std::string name, const char* group) {
      const int number = static_cast<int>(t.size());
      t.push_back({std::move(name), 32, group, number});
    };
    for (int r = 0; r <= 12; ++r) add("r" + std::to_string(r), "");
    for (const char* name : {"sp", "lr", "pc", "cpsr"}) add(name, "");
    for (const char* name : {"spsr", "MIDR", "MPIDR", "MPUIR", "SCTLR", "DFSR", "DFAR", "DRACR15"}) add(name, "system");
    for (const char* name : {"sp_usr", "lr_usr", "r8_fiq", "sp_irq", "spsr_und"}) add(name, "banked");
    return t;
  }();
  return list;
}

class FakeTarget : public Target, public MonitorCommands, public ThreadDescriptions, public MemoryLayout,
                   public ReverseExecution {
 public:
  static constexpr int kSpsrRegister = 17;
  static constexpr std::uint32_t kRamBase = 0x0;
  static constexpr std::uint32_t kRamSize = 0x4000;
  static constexpr std::uint32_t kCodeBase = 0x00A00000;
  static constexpr std::uint32_t kCodeSize = 0x1000;

  // Every register of the description; cpsr starts in User mode (0x1010),
  // so spsr has no value until a test changes the mode.
  FakeTarget() : ram(kRamSize), code(kCodeSize) {
    for (int t = 0; t < 2; ++t) {
      values[t].resize(fake_registers().size());
      for (std::size_t r = 0; r < values[t].size(); ++r)
        values[t][r] = static_cast<std::uint32_t>(0x1000 * (t + 1) + r);
    }
  }

  std::span<const RegisterInfo> registers() const override { return fake_registers(); }
  std::vector<int> threads() const override {
    return secondary_started ? std::vector<int>{1, 2} : std::vector<int>{1};
  }
  Result<std::uint32_t> read_register(int thread, int regno) override {
    if (!alive(thread) || !described(regno)) return Error{ErrorCode::BadArgument, "no such thread or register"};
    const auto& regs = values[static_cast<std::size_t>(thread - 1)];
    if (regno == kSpsrRegister && !has_spsr(regs[kCpsrRegister]))
      return Error{ErrorCode::Unavailable, "no spsr in User mode"};
    return regs[static_cast<std::size_t>(regno)];
  }
  // The identification registers refuse writes, as the board's do.
  Status write_register(int thread, int regno, std::uint32_t value) override {
    if (!alive(thread) || !described(regno)) return Error{ErrorCode::BadArgument, "no such thread or register"};
    auto& regs = values[static_cast<std::size_t>(thread - 1)];
    const std::string& name = fake_registers()[static_cast<std::size_t>(regno)].name;
    if (name == "MIDR" || name == "MPIDR" || name == "MPUIR") return Error{ErrorCode::Refused, name + " is read-only"};
    if (regno == kSpsrRegister && !has_spsr(regs[kCpsrRegister])) return Error{ErrorCode::Refused, "no spsr in this mode"};
    regs[static_cast<std::size_t>(regno)] = value;
    return {};
  }
  // Up to the end of the region the range starts in.
  Result<std::size_t> read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    std::size_t n = out.size();
    if (address < kRamBase + kRamSize) n = std::min<std::size_t>(n, kRamBase + kRamSize - address);
    else if (address >= kCodeBase && address < kCodeBase + kCodeSize) n = std::min<std::size_t>(n, kCodeBase + kCodeSize - address);
    else n = 0;
    auto* p = n ? locate(address, n) : nullptr;
    if (!p) return Error{ErrorCode::NoMemory, "no memory at 0x" + hex_number(address)};
    std::copy(p, p + n, out.begin());
    return n;
  }
  Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    auto* p = locate(address, data.size());
    if (!p) return Error{ErrorCode::NoMemory, "no memory at 0x" + hex_number(address)};
    std::copy(data.begin(), data.end(), p);
    return {};
  }
  Status insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t) override {
    breakpoints[address] = kind;
    return {};
  }
  Status remove_breakpoint(BreakKind, std::uint32_t address, std::uint32_t) override {
    if (!breakpoints.erase(address)) return Error{ErrorCode::BadArgument, "no breakpoint there"};
    return {};
  }
  void remove_all_breakpoints() override { breakpoints.clear(); }
  Status resume(std::span<const ThreadAction> actions) override {
    if (!resume_refusal.empty()) return Error{ErrorCode::Refused, resume_refusal};
    last_resume.assign(actions.begin(), actions.end());
    running = true;
    return {};
  }
  Result<std::optional<StopEvent>> run_quantum() override {
    ++quanta;
    if (!running) return std::optional<StopEvent>();
    if (!run_failure.empty()) {
      running = false;
      return Error{ErrorCode::Busy, run_failure};
    }
    if (scripted_stops.empty()) return std::optional<StopEvent>();
    running = false;
    auto event = scripted_stops.front();
    scripted_stops.pop_front();
    return std::optional<StopEvent>(event);
  }
  void halt() override { running = false; ++halts; }

  MonitorCommands* monitor_commands() override { return offers_monitor ? this : nullptr; }
  // A command line not scripted is refused, as unknown.
  Result<Reply> run(std::string_view line, RunState state) override {
    monitor_calls.emplace_back(std::string(line), state);
    auto it = monitor_replies.find(std::string(line));
    if (it == monitor_replies.end()) return Error{ErrorCode::BadArgument, "unknown monitor command '" + std::string(line) + "'"};
    if (it->second.state == RunState::Halted) running = false;
    return it->second;
  }
  // Going back gives the next scripted stop (a failure when none is left),
  // and notes which thread stepped back ('s' and the thread, or 'c').
  ReverseExecution* reverse_execution() override { return offers_reverse ? this : nullptr; }
  Result<StopEvent> step_back(int thread) override {
    back_calls.push_back("s" + std::to_string(thread));
    return back_stop();
  }
  // A continue back that stops at once (the board's runs in slices).
  Result<std::optional<StopEvent>> continue_back() override {
    back_calls.push_back("c");
    Result<StopEvent> stop = back_stop();
    if (!stop) return Error{stop.failure()};
    return std::optional<StopEvent>(*stop);
  }
  const ThreadDescriptions* thread_descriptions() const override { return this; }
  Description describe(int thread) const override { return {"core " + std::to_string(thread - 1), thread - 1}; }
  const MemoryLayout* memory_layout() const override { return offers_memory_map ? this : nullptr; }
  std::vector<MemoryRegion> regions() const override {
    return {{"RAM", kRamBase, kRamSize, true, true, true, true}, {"code", kCodeBase, kCodeSize, true, false, true, true}};
  }

  std::array<std::vector<std::uint32_t>, 2> values{};  // by thread - 1, then register number
  std::vector<std::uint8_t> ram, code;
  std::map<std::uint32_t, BreakKind> breakpoints;
  std::vector<ThreadAction> last_resume;
  std::deque<StopEvent> scripted_stops;
  std::string run_failure;     // not empty: the next run fails with it
  std::string resume_refusal;  // not empty: resume refuses with it
  bool running = false;
  bool secondary_started = false;
  int halts = 0, quanta = 0;
  bool offers_monitor = true;
  bool offers_memory_map = true;
  std::map<std::string, Reply> monitor_replies;
  bool offers_reverse = false;
  std::deque<StopEvent> back_stops;
  std::vector<std::string> back_calls;
  std::vector<std::pair<std::string, RunState>> monitor_calls;

 private:
  Result<StopEvent> back_stop() {
    if (back_stops.empty()) return Error{ErrorCode::Busy, "nothing recorded to go back to"};
    StopEvent event = back_stops.front();
    back_stops.pop_front();
    return event;
  }
  bool alive(int thread) const { return thread == 1 || (thread == 2 && secondary_started); }
  static bool described(int regno) {
    return regno >= 0 && static_cast<std::size_t>(regno) < fake_registers().size();
  }
  static bool has_spsr(std::uint32_t cpsr) { return (cpsr & 0x1F) != 0x10 && (cpsr & 0x1F) != 0x1F; }
  std::uint8_t* locate(std::uint32_t address, std::size_t length) {
    std::uint64_t end = std::uint64_t{address} + length;
    if (end <= kRamBase + kRamSize) return ram.data() + address;
    if (address >= kCodeBase && end <= std::uint64_t{kCodeBase} + kCodeSize)
      return code.data() + (address - kCodeBase);
    return nullptr;
  }
};

// The core registers of a thread as its stop reply carries them, from the
// fake's own values: `n:value;` for r0 to cpsr.
inline std::string expedited(const FakeTarget& target, int thread) {
  std::string out;
  for (int r = 0; r < kRegisterCount; ++r)
    out += hex_number(static_cast<std::uint32_t>(r)) + ":" +
           hex_le32(target.values[static_cast<std::size_t>(thread - 1)][static_cast<std::size_t>(r)]) + ";";
  return out;
}

}  // namespace gdb::testing
