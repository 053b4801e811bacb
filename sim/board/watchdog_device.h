// The board's watchdog device, in the memory map's watchdog page.
//
//   offset  register     access      on a store
//   0x10    REG0         write-only  logged
//   0x18    REG1         write-only  logged
//   other   (none)       -           logged, marked as no register
//
// Loads anywhere in the page read 0. What a store means to the watchdog the
// firmware does not say (it writes 0 to both, in that order), so the model
// keeps them: the last entries of a bounded log, and totals of all of them
// per core and per address since the last reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/bounded_log.h"
#include "board/cores.h"
#include "board/memory_map.h"

namespace sim {

// The device's registers, declared once: the device tells a register's
// store from another by this table, and the board's peripheral description
// for debuggers (tools/sieve-board.svd) is written from it.
enum class DeviceAccess { ReadOnly, WriteOnly, ReadWrite };

// Bits of a register that hold one value.
struct DeviceField {
  const char* name;
  unsigned bit_offset;
  unsigned bit_width;
  const char* description;
};

struct DeviceRegister {
  const char* name;         // a C identifier, as a debugger's peripheral view shows it
  std::uint32_t offset;     // from the device page's base
  unsigned size_bits;
  DeviceAccess access;      // what a core's load and store do
  std::uint32_t reset_value;  // what a load reads after power-on
  const char* description;
  DeviceField field;        // the whole register: the device gives no bit a meaning of its own
};

inline constexpr const char* kWatchdogDescription =
    "The watchdog device. A core's store anywhere in its page is logged with the core and its instruction count "
    "(monitor watchdog), one at another offset than REG0's and REG1's as to no register. A load reads 0.";

inline constexpr DeviceRegister kWatchdogRegisters[] = {
    {"REG0", 0x10, 32, DeviceAccess::WriteOnly, 0,
     "The first of the two service registers: the firmware stores 0 here, then to REG1, at start-up and once a "
     "pass. Each store is logged (monitor watchdog); a load reads 0.",
     {"VALUE", 0, 32, "The value stored: logged, kept nowhere else."}},
    {"REG1", 0x18, 32, DeviceAccess::WriteOnly, 0,
     "The second of the two service registers: stored to after REG0. Each store is logged (monitor watchdog); a "
     "load reads 0.",
     {"VALUE", 0, 32, "The value stored: logged, kept nowhere else."}},
};

inline constexpr std::uint32_t kWatchdogReg0Offset = kWatchdogRegisters[0].offset;
inline constexpr std::uint32_t kWatchdogReg1Offset = kWatchdogRegisters[1].offset;
inline constexpr std::uint32_t kWatchdogReg0 = kDevicePage + kWatchdogReg0Offset;
inline constexpr std::uint32_t kWatchdogReg1 = kDevicePage + kWatchdogReg1Offset;

struct DeviceStore {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  unsigned width = 0;              // bytes
  int core = 0;
  std::uint64_t instructions = 0;  // that core's count including this store
  std::uint64_t sequence = 0;
  bool known_register = true;      // false: another offset of the device page
};

class WatchdogDevice {
 public:
  // Keeps the last `log_entries` stores (at least 1).
  explicit WatchdogDevice(std::size_t log_entries = 4096) { log_.set_capacity(log_entries); }
  void set_log_entries(std::size_t n) { log_.set_capacity(n); }

  static bool is_register(std::uint32_t offset) {
    for (const DeviceRegister& r : kWatchdogRegisters) {
      if (r.offset == offset) return true;
    }
    return false;
  }
  std::uint32_t read(std::uint32_t /*offset*/, unsigned /*size*/) const { return 0; }
  // A core's store at `offset` in the page; the board says which core, its
  // instruction count and the board-wide sequence number.
  void store(int core, std::uint32_t offset, unsigned width, std::uint32_t value,
             std::uint64_t instructions, std::uint64_t sequence);
  // Power-on: no stores seen.
  void reset();
  // The device as it was (going back): the last stores kept, oldest first,
  // of `total`, and the totals.
  void put_back(std::vector<DeviceStore> stores, std::uint64_t total, const LogTotals& totals) {
    log_.put_back(std::move(stores), total);
    totals_ = totals;
  }

  const BoundedLog<DeviceStore>& log() const { return log_; }
  const LogTotals& totals() const { return totals_; }
  // What a person reads for `monitor watchdog`: totals per core and
  // register, then the last stores, numbered from the first since reset.
  std::string report() const;

 private:
  BoundedLog<DeviceStore> log_;
  LogTotals totals_;
};

}  // namespace sim
