#include "svd/board_svd.h"

#include <cstdint>
#include <cstdio>

#include "board/memory_map.h"
#include "board/watchdog_device.h"
#include "common/xml.h"

namespace sim {

namespace {

std::string hex(std::uint32_t v, int digits = 8) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
  return buf;
}

std::string upper(const char* name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string size_text(std::uint32_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

const char* access_token(DeviceAccess access) {
  switch (access) {
    case DeviceAccess::ReadOnly: return "read-only";
    case DeviceAccess::WriteOnly: return "write-only";
    case DeviceAccess::ReadWrite: return "read-write";
  }
  return "read-write";
}

// What a core's loads and stores do in the region.
DeviceAccess core_access(const RegionLayout& region) {
  return region.writers == Writers::Debugger ? DeviceAccess::ReadOnly : DeviceAccess::ReadWrite;
}

std::string writers_text(const RegionLayout& region) {
  switch (region.writers) {
    case Writers::CoresAndDebugger: return "The cores and the debugger read and write it.";
    case Writers::Debugger:
      return "The cores read it and run from it; a core's store aborts. The debugger writes it (load).";
    case Writers::Cores: return "The debugger reads it and may not write it: its writes are refused.";
  }
  return "";
}

std::string region_description(const RegionLayout& region) {
  std::string what;
  if (region.backing == Backing::Device) {
    what = kWatchdogDescription;
  } else if (region.owner == Owner::Debugger) {
    what = "Memory outside the program's, " + size_text(region.size) +
           ": the debugger server gives it out to a debugger for code and data of its own (LLDB's expressions).";
  } else {
    what = "Memory, " + size_text(region.size) + ".";
  }
  return what + " " + writers_text(region);
}

class Writer {
 public:
  void open(const std::string& tag, const std::string& attributes = "") {
    line("<" + tag + (attributes.empty() ? "" : " " + attributes) + ">");
    depth_ += 1;
  }
  void close(const std::string& tag) {
    depth_ -= 1;
    line("</" + tag + ">");
  }
  void element(const std::string& tag, const std::string& text) {
    line("<" + tag + ">" + xml_escape(text) + "</" + tag + ">");
  }
  void line(const std::string& text) { out_ += std::string(2 * static_cast<std::size_t>(depth_), ' ') + text + "\n"; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  int depth_ = 0;
};

std::uint32_t mask_of(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

void write_register(Writer& w, const DeviceRegister& reg) {
  w.open("register");
  w.element("name", reg.name);
  w.element("description", reg.description);
  w.element("addressOffset", hex(reg.offset, 2));
  w.element("size", std::to_string(reg.size_bits));
  w.element("access", access_token(reg.access));
  w.element("resetValue", hex(reg.reset_value));
  w.element("resetMask", hex(mask_of(reg.size_bits)));
  w.open("fields");
  w.open("field");
  w.element("name", reg.field.name);
  w.element("description", reg.field.description);
  w.element("bitOffset", std::to_string(reg.field.bit_offset));
  w.element("bitWidth", std::to_string(reg.field.bit_width));
  w.element("access", access_token(reg.access));
  w.close("field");
  w.close("fields");
  w.close("register");
}

void write_peripheral(Writer& w, const RegionLayout& region) {
  w.open("peripheral");
  w.element("name", upper(region.name));
  w.element("description", region_description(region));
  w.element("baseAddress", hex(region.base));
  w.element("access", access_token(core_access(region)));
  w.open("addressBlock");
  w.element("offset", "0x0");
  w.element("size", hex(region.size));
  w.element("usage", region.backing == Backing::Device ? "registers" : "buffer");
  w.close("addressBlock");
  if (&region == &layout(RegionId::Watchdog)) {
    w.open("registers");
    for (const DeviceRegister& reg : kWatchdogRegisters) write_register(w, reg);
    w.close("registers");
  }
  w.close("peripheral");
}

}  // namespace

std::string board_svd() {
  Writer w;
  w.line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  w.line("<!-- Written by sieve-svd from the simulator's memory map (sim/board/memory_map.h) and the watchdog");
  w.line("     device's registers (sim/board/watchdog_device.h) at every build; do not edit it by hand. -->");
  w.open("device",
         "schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\"");
  w.element("name", "SIEVE_BOARD");
  w.element("version", "1.0");
  w.element("description",
            "The sieve demonstration board as sieve-sim models it: two Cortex-R5 cores sharing its memory, and the "
            "watchdog device.");
  w.element("addressUnitBits", "8");
  w.element("width", "32");
  w.element("size", "32");
  w.element("access", "read-write");
  w.element("resetValue", hex(0));
  w.element("resetMask", hex(0xFFFFFFFF));
  w.open("peripherals");
  for (const RegionLayout& region : kBoardMemory) write_peripheral(w, region);
  w.close("peripherals");
  w.close("device");
  return w.take();
}

}  // namespace sim
