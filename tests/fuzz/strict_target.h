// The fake target of the server tests, strict: every call the session makes
// is checked against what target.h promises a target (live threads,
// described registers, memory ranges that fit a reply and do not wrap, one
// action per started thread), and a breach ends the fuzz run.
#pragma once

#include <algorithm>
#include <set>
#include <string>

#include "command.h"
#include "fake_target.h"
#include "fuzz_support.h"

namespace fuzz {

class StrictTarget : public gdb::testing::FakeTarget {
 public:
  gdb::Result<std::uint32_t> read_register(int thread, int regno) override {
    check_thread(thread, "read_register");
    check_regno(regno, "read_register");
    return FakeTarget::read_register(thread, regno);
  }
  gdb::Status write_register(int thread, int regno, std::uint32_t value) override {
    check_thread(thread, "write_register");
    check_regno(regno, "write_register");
    return FakeTarget::write_register(thread, regno, value);
  }
  gdb::Result<std::size_t> read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    expect(!out.empty(), "read_memory of no bytes");
    expect(out.size() <= gdb::kMaxReadLength, "read_memory longer than a reply can carry");
    expect(std::uint64_t{address} + out.size() <= (std::uint64_t{1} << 32), "read_memory range wraps");
    return FakeTarget::read_memory(address, out);
  }
  gdb::Status write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    expect(data.size() <= gdb::kMaxPayload, "write_memory longer than a packet");
    expect(std::uint64_t{address} + data.size() <= (std::uint64_t{1} << 32), "write_memory range wraps");
    return FakeTarget::write_memory(address, data);
  }
  gdb::Status insert_breakpoint(gdb::BreakKind kind, std::uint32_t address, std::uint32_t length) override {
    expect(static_cast<int>(kind) <= static_cast<int>(gdb::BreakKind::Access), "breakpoint kind out of range");
    return FakeTarget::insert_breakpoint(kind, address, length);
  }
  gdb::Status remove_breakpoint(gdb::BreakKind kind, std::uint32_t address, std::uint32_t length) override {
    expect(static_cast<int>(kind) <= static_cast<int>(gdb::BreakKind::Access), "breakpoint kind out of range");
    return FakeTarget::remove_breakpoint(kind, address, length);
  }
  gdb::Status resume(std::span<const gdb::ThreadAction> actions) override {
    const auto live = threads();
    expect(actions.size() == live.size(), "resume without one action per started thread");
    std::set<int> seen;
    for (const auto& a : actions) {
      check_thread(a.thread, "resume");
      expect(seen.insert(a.thread).second, "resume names a thread twice");
    }
    return FakeTarget::resume(actions);
  }

 private:
  void check_thread(int thread, const char* call) {
    const auto live = threads();
    expect(std::find(live.begin(), live.end(), thread) != live.end(),
           std::string(call) + " of thread " + std::to_string(thread) + ", which is not started");
  }
  static void check_regno(int regno, const char* call) {
    expect(regno >= 0 && static_cast<std::size_t>(regno) < gdb::testing::fake_registers().size(),
           std::string(call) + " of register " + std::to_string(regno) + ", beyond the description");
  }
};

}  // namespace fuzz
