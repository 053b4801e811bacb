// A target with a little memory and scripted stops, for testing the server
// without a board. It records what the server asked of it.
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

class FakeTarget : public Target {
 public:
  static constexpr std::uint32_t kRamBase = 0x0;
  static constexpr std::uint32_t kRamSize = 0x4000;
  static constexpr std::uint32_t kCodeBase = 0x00A00000;
  static constexpr std::uint32_t kCodeSize = 0x1000;

  // Every register of the description; cpsr starts in User mode (0x1010),
  // so spsr has no value until a test changes the mode.
  FakeTarget() : ram(kRamSize), code(kCodeSize) {
    for (int t = 0; t < 2; ++t) {
      registers[t].resize(register_table().size());
      for (std::size_t r = 0; r < registers[t].size(); ++r)
        registers[t][r] = static_cast<std::uint32_t>(0x1000 * (t + 1) + r);
    }
  }

  std::vector<int> threads() const override {
    return secondary_started ? std::vector<int>{1, 2} : std::vector<int>{1};
  }
  Status read_register(int thread, int regno, std::uint32_t& value) override {
    if (!alive(thread) || !described(regno)) return Status::BadArgument;
    const auto& regs = registers[thread - 1];
    if (regno == kSpsrRegister && !has_spsr(regs[kCpsrRegister])) return Status::Unavailable;
    value = regs[regno];
    return Status::Ok;
  }
  // The identification registers refuse writes, as the board's do.
  Status write_register(int thread, int regno, std::uint32_t value, std::string& why) override {
    if (!alive(thread) || !described(regno)) return Status::BadArgument;
    auto& regs = registers[thread - 1];
    const std::string& name = register_table()[static_cast<std::size_t>(regno)].name;
    if (name == "MIDR" || name == "MPIDR" || name == "MPUIR") {
      why = name + " is read-only";
      return Status::Refused;
    }
    if (regno == kSpsrRegister && !has_spsr(regs[kCpsrRegister])) {
      why = "no spsr in this mode";
      return Status::Refused;
    }
    regs[regno] = value;
    return Status::Ok;
  }
  Status read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    auto* p = locate(address, out.size());
    if (!p) return Status::NoMemory;
    std::copy(p, p + out.size(), out.begin());
    return Status::Ok;
  }
  Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    auto* p = locate(address, data.size());
    if (!p) return Status::NoMemory;
    std::copy(data.begin(), data.end(), p);
    return Status::Ok;
  }
  Status insert_breakpoint(BreakKind kind, std::uint32_t address, std::uint32_t) override {
    breakpoints[address] = kind;
    return Status::Ok;
  }
  Status remove_breakpoint(BreakKind, std::uint32_t address, std::uint32_t) override {
    return breakpoints.erase(address) ? Status::Ok : Status::BadArgument;
  }
  void remove_all_breakpoints() override { breakpoints.clear(); }
  void resume(std::span<const ThreadAction> actions) override {
    last_resume.assign(actions.begin(), actions.end());
    running = true;
  }
  std::optional<StopEvent> run_quantum() override {
    ++quanta;
    if (!running || scripted_stops.empty()) return std::nullopt;
    running = false;
    auto event = scripted_stops.front();
    scripted_stops.pop_front();
    return event;
  }
  void halt() override { running = false; ++halts; }
  void reset() override {
    ++resets;
    running = false;
    secondary_started = false;
    registers[0][kPcRegister] = kCodeBase;
  }
  Status start_secondary(std::string& message) override {
    if (secondary_started) {
      message = "already started";
      return Status::Busy;
    }
    secondary_started = true;
    message = "started";
    return Status::Ok;
  }
  std::string watchdog_log() override { return "no stores\n"; }
  void set_vector_catch(bool on) override { catching = on; }
  bool vector_catch() const override { return catching; }
  std::string trace_start(const std::vector<std::string>& variables) override {
    std::string call = "start";
    for (const std::string& v : variables) call += " " + v;
    return note(call);
  }
  std::string trace_at(const std::string& where) override { return note("at " + where); }
  std::string trace_every(std::uint64_t n, int thread) override {
    return note("every " + std::to_string(n) + " thread " + std::to_string(thread));
  }
  std::string trace_status() override { return note("status"); }
  std::string trace_save(const std::string& path) override { return note("save " + path); }
  std::string trace_off() override { return note("off"); }

  std::array<std::vector<std::uint32_t>, 2> registers{};
  std::vector<std::uint8_t> ram, code;
  std::map<std::uint32_t, BreakKind> breakpoints;
  std::vector<ThreadAction> last_resume;
  std::deque<StopEvent> scripted_stops;
  bool running = false;
  bool secondary_started = false;
  bool catching = false;
  int halts = 0, resets = 0, quanta = 0;
  std::vector<std::string> trace_calls;  // "start plot1 plot2", "at main", ...

 private:
  std::string note(const std::string& call) {
    trace_calls.push_back(call);
    return "trace " + call + "\n";
  }
  bool alive(int thread) const { return thread == 1 || (thread == 2 && secondary_started); }
  static bool described(int regno) {
    return regno >= 0 && static_cast<std::size_t>(regno) < register_table().size();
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
           hex_le32(target.registers[static_cast<std::size_t>(thread - 1)][static_cast<std::size_t>(r)]) + ";";
  return out;
}

}  // namespace gdb::testing
