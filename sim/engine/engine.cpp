#include "engine/engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

// Unicorn 2.1.1 leaves two small allocations of each engine behind at
// uc_close (32 bytes each, inside the library); the leak checker of the
// sanitized builds would otherwise fail every program that closes a core.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so.2\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace sim::engine {

namespace {

// What the translation buffer loses, at most, to one run (its exits'
// blocks, translated again next time) and to dropping everything (the
// image's whole working set translated again). Measured: about 1 KB a
// step and 220 KB a reset; twice that here, to be safe.
constexpr std::uint64_t kRetranslateRun = 2u << 10;
constexpr std::uint64_t kRetranslateAll = 512u << 10;

// Inlined into every register access (the watchpoints read registers
// before most loads and stores). Every Reg has an engine number; -1 for a
// number that names none.
inline int uc_reg_id(Reg r) {
  const int n = static_cast<int>(r);
  if (n >= 0 && n <= 12) return UC_ARM_REG_R0 + n;
  switch (r) {
    case Reg::SP: return UC_ARM_REG_SP;
    case Reg::LR: return UC_ARM_REG_LR;
    case Reg::PC: return UC_ARM_REG_PC;
    case Reg::CPSR: return UC_ARM_REG_CPSR;
    case Reg::SPSR: return UC_ARM_REG_SPSR;
    default: return -1;
  }
}

uc_arm_cp_reg cp15_id(Core::Cp15 id) {
  // The security state is left 0: the Cortex-R5 has no Security Extensions,
  // and the engine keeps one copy of each register for both states.
  uc_arm_cp_reg cp{};
  cp.cp = 15;
  cp.crn = id.crn;
  cp.crm = id.crm;
  cp.opc1 = id.opc1;
  cp.opc2 = id.opc2;
  return cp;
}

uc_arm_cp_reg sctlr_id() { return cp15_id({1, 0, 0, 0}); }

std::string cp15_text(Core::Cp15 id) {
  return "CP15 c" + std::to_string(id.crn) + ", " + std::to_string(id.opc1) + ", c" +
         std::to_string(id.crm) + ", " + std::to_string(id.opc2);
}

}  // namespace

// One registered hook: the std::function lives here, the engine gets a
// static trampoline and a pointer to this record as its user data.
struct HookRecord {
  uc_hook handle = 0;
  Core::CodeHook code;
  Core::MemHook mem;
  Core::IntrHook intr;
  Core::RawCodeHook raw_code = nullptr;
  void* raw_context = nullptr;
};

struct DeviceRecord {
  Core::DeviceRead read;
  Core::DeviceWrite write;
};

struct Core::Impl {
  uc_engine* uc = nullptr;
  std::map<HookId, std::unique_ptr<HookRecord>> hooks;
  std::vector<std::unique_ptr<DeviceRecord>> devices;
  std::vector<std::pair<std::uint32_t, std::size_t>> host_maps;  // where code can be translated from
  std::vector<std::uint32_t> exits;      // ascending
  std::vector<std::uint64_t> exit_list;  // the same for the engine, its storage kept
  uc_hook counter_handle = 0;
  HookId next_id = 1;
  std::uint64_t last_invalid_address = 0;
  std::uint64_t translated = 0;  // estimated bytes of the buffer used since its last flush

  static void on_code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<HookRecord*>(user)->code(static_cast<std::uint32_t>(address));
  }
  static void on_raw_code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* record = static_cast<HookRecord*>(user);
    record->raw_code(record->raw_context, static_cast<std::uint32_t>(address));
  }
  static void on_mem(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                     std::int64_t value, void* user) {
    const Access access = (type == UC_MEM_WRITE) ? Access::Write : Access::Read;
    static_cast<HookRecord*>(user)->mem(access, static_cast<std::uint32_t>(address),
                                        static_cast<unsigned>(size),
                                        static_cast<std::uint32_t>(value));
  }
  static void on_intr(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<HookRecord*>(user)->intr(intno);
  }
  static bool on_invalid(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
    static_cast<Impl*>(user)->last_invalid_address = address;
    return false;  // let the engine stop; the board delivers the abort
  }
  static std::uint64_t on_device_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    return static_cast<DeviceRecord*>(user)->read(offset, size);
  }
  static void on_device_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                              void* user) {
    static_cast<DeviceRecord*>(user)->write(offset, size, value);
  }

  bool backed(std::uint32_t address) const {
    for (const auto& [base, size] : host_maps) {
      if (address - base < size) return true;
    }
    return false;
  }

  HookId keep(std::unique_ptr<HookRecord> record) {
    const HookId id = next_id++;
    hooks.emplace(id, std::move(record));
    return id;
  }

  // The context save_context() and restore_context() go through, made once.
  uc_context* scratch = nullptr;
  uc_context* scratch_context();
};

Core::Core() : impl_(std::make_unique<Impl>()) {}

Core::~Core() {
  if (impl_ && impl_->scratch) uc_context_free(impl_->scratch);
  if (impl_ && impl_->uc) uc_close(impl_->uc);
}

bool Core::check(int err, const char* what) const {
  if (err == UC_ERR_OK) return true;
  if (!failure_) failure_ = std::string(what) + ": " + uc_strerror(static_cast<uc_err>(err));
  return false;
}

Status Core::take_failure() const {
  if (!failure_) return {};
  Error e{std::move(*failure_)};
  failure_.reset();
  return e;
}

Result<std::unique_ptr<Core>> Core::create() {
  // The library is found through the build's RUNPATH; were the project's
  // prefix gone, the loader would quietly take the system's older engine
  // (same soname), whose behaviour the board does not expect.
  unsigned major = 0;
  unsigned minor = 0;
  uc_version(&major, &minor);
  if (major != 2 || minor < 1) {
    return Error{"the CPU engine loaded is Unicorn " + std::to_string(major) + "." + std::to_string(minor) +
                 ", the board needs 2.1: its prefix (.deps/unicorn-2.1.1) is missing; run make deps"};
  }
  std::unique_ptr<Core> core(new Core());
  Impl& impl = *core->impl_;
  if (uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &impl.uc); err != UC_ERR_OK) {
    impl.uc = nullptr;
    return Error{std::string("uc_open(ARM): ") + uc_strerror(err)};
  }
  // The translation buffer is 1 GiB by default, and code dropped from it
  // (resets, breakpoints, steps) is not reused until it is full: a long
  // session's resident size crept up by about 220 KB a reset and 1 KB a
  // step. A fixed small buffer is flushed and reused when full; the image's
  // code needs a small part of it. Set before anything starts the engine.
  core->check(uc_ctl_set_tcg_buffer_size(impl.uc, kTranslationBufferBytes), "set translation buffer size");
  core->check(uc_ctl_set_cpu_model(impl.uc, UC_CPU_ARM_CORTEX_R5), "set CPU model Cortex-R5");
  // Breakpoints and run-to addresses are exits: the only stop that is exact
  // in the middle of a translated block.
  core->check(uc_ctl_exits_enable(impl.uc), "enable exits");
  uc_hook h = 0;
  core->check(uc_hook_add(impl.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::on_invalid), &impl, 1, 0),
              "add invalid-memory hook");
  if (Status ok = core->take_failure(); !ok) return Error{ok.error()};
  return core;
}

void Core::map_host(std::uint32_t address, std::size_t size, void* host, bool writable) {
  const std::uint32_t prot = writable ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
  check(uc_mem_map_ptr(impl_->uc, address, size, prot, host), "uc_mem_map_ptr");
  impl_->host_maps.emplace_back(address, size);
}

void Core::map_device(std::uint32_t address, std::size_t size, DeviceRead read, DeviceWrite write) {
  auto record = std::make_unique<DeviceRecord>(DeviceRecord{std::move(read), std::move(write)});
  check(uc_mmio_map(impl_->uc, address, size, &Impl::on_device_read, record.get(),
                    &Impl::on_device_write, record.get()),
        "uc_mmio_map");
  impl_->devices.push_back(std::move(record));
}

std::uint32_t Core::reg(Reg r) const {
  std::uint32_t value = 0;
  const int id = uc_reg_id(r);
  if (id < 0) {
    no_such_register(r);
  } else if (!check(uc_reg_read(impl_->uc, id, &value), "uc_reg_read")) {
    value = 0;
  }
  return value;
}

void Core::no_such_register(Reg r) const {
  if (!failure_) failure_ = "no such register number " + std::to_string(static_cast<int>(r));
}

void Core::set_reg(Reg r, std::uint32_t value) {
  if (r == Reg::PC) {
    // The engine takes bit 0 of a written pc as the Thumb state; the state
    // is CPSR.T's business.
    value = (value & ~1u) | ((reg(Reg::CPSR) >> 5) & 1u);
  }
  const int id = uc_reg_id(r);
  if (id < 0) {
    no_such_register(r);
    return;
  }
  check(uc_reg_write(impl_->uc, id, &value), "uc_reg_write");
}

std::uint32_t Core::sctlr() const {
  uc_arm_cp_reg cp = sctlr_id();
  if (!check(uc_reg_read(impl_->uc, UC_ARM_REG_CP_REG, &cp), "read SCTLR")) return 0;
  return static_cast<std::uint32_t>(cp.val);
}

void Core::set_sctlr(std::uint32_t value) {
  uc_arm_cp_reg cp = sctlr_id();
  cp.val = value;
  check(uc_reg_write(impl_->uc, UC_ARM_REG_CP_REG, &cp), "write SCTLR");
}

std::uint32_t Core::cp15(Cp15 id) const {
  uc_arm_cp_reg cp = cp15_id(id);
  if (uc_err err = uc_reg_read(impl_->uc, UC_ARM_REG_CP_REG, &cp); err != UC_ERR_OK) {
    check(err, "read " + cp15_text(id));
    return 0;
  }
  return static_cast<std::uint32_t>(cp.val);
}

void Core::set_cp15(Cp15 id, std::uint32_t value) {
  uc_arm_cp_reg cp = cp15_id(id);
  cp.val = value;
  if (uc_err err = uc_reg_write(impl_->uc, UC_ARM_REG_CP_REG, &cp); err != UC_ERR_OK) check(err, "write " + cp15_text(id));
}

Exit Core::run() {
  // With exits enabled the engine ignores the until address; the exit set
  // (set_exits) takes its place. Bit 0 of the start address sets the Thumb
  // state, so it must say what CPSR.T says.
  constexpr std::uint64_t kNoUntil = 0xFFFFFFFFu;
  const std::uint32_t begin = pc();
  const std::uint32_t cpsr = reg(Reg::CPSR);
  const std::uint64_t start = (cpsr & (1u << 5)) ? (begin | 1u) : begin;
  reuse_translation_buffer();
  error_text_.clear();
  if (failure_) return failed();  // what the run would do rests on a call that failed
  // Each run retranslates the blocks before its exits (the engine drops
  // them on the way out).
  impl_->translated += kRetranslateRun;
  const uc_err err = uc_emu_start(impl_->uc, start, kNoUntil, 0, 0);
  if (failure_) return failed();  // a call from a hook
  switch (err) {
    case UC_ERR_OK:
      return Exit::Stopped;
    case UC_ERR_INSN_INVALID:
      return Exit::UndefinedInsn;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_READ_UNALIGNED:
      fault_address_ = static_cast<std::uint32_t>(impl_->last_invalid_address);
      fault_write_ = false;
      return Exit::ReadFault;
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_WRITE_UNALIGNED:
      fault_address_ = static_cast<std::uint32_t>(impl_->last_invalid_address);
      fault_write_ = true;
      return Exit::WriteFault;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
    case UC_ERR_FETCH_UNALIGNED:
    case UC_ERR_EXCEPTION:  // fetch from a device page
      fault_address_ = pc();
      return Exit::FetchFault;
    default:
      error_text_ = std::string("uc_emu_start: ") + uc_strerror(err);
      return Exit::OtherError;
  }
}

Exit Core::failed() {
  error_text_ = std::move(*failure_);
  failure_.reset();
  return Exit::OtherError;
}

void Core::stop() { uc_emu_stop(impl_->uc); }

void Core::drop_cache(std::uint32_t begin, std::uint32_t end) {
  if (end <= begin) return;
  check(uc_ctl_remove_cache(impl_->uc, begin, end), "uc_ctl_remove_cache");
  impl_->translated += kRetranslateRun;
}

void Core::set_exits(const std::vector<std::uint32_t>& addresses) {
  if (addresses == impl_->exits) return;
  std::vector<std::uint64_t>& list = impl_->exit_list;
  list.assign(addresses.begin(), addresses.end());
  check(uc_ctl_set_exits(impl_->uc, list.data(), list.size()), "set exits");
  // Code translated with an exit halts there; code translated without one
  // runs through: drop both kinds at the addresses that changed (a block
  // that an exit now cuts is dropped through any address inside it).
  std::vector<std::uint32_t> changed;
  std::set_symmetric_difference(addresses.begin(), addresses.end(), impl_->exits.begin(),
                                impl_->exits.end(), std::back_inserter(changed));
  impl_->exits = addresses;
  // The engine makes a block of its own for an exit, before it fetches
  // there, and drops cached code by the memory behind it: an exit's block
  // where there is no memory cannot be dropped by address, and would end
  // every run from there at once. Only a flush of everything drops it.
  bool flush = false;
  for (std::uint32_t a : changed) {
    if (impl_->backed(a)) {
      drop_cache(a, a + 1);
    } else {
      flush = true;
    }
  }
  if (flush) flush_translations();
}

void Core::set_block_counter(BlockCounter counter, void* user) {
  if (impl_->counter_handle) {
    check(uc_hook_del(impl_->uc, impl_->counter_handle), "remove block counter");
    impl_->counter_handle = 0;
  }
  if (!counter) return;
  // The engine calls it as its uc_cb_hookcode_t, whose first parameter is a
  // pointer to its opaque engine type: the same in the calling convention.
  check(uc_hook_add(impl_->uc, &impl_->counter_handle, UC_HOOK_BLOCK, reinterpret_cast<void*>(counter),
                    user, 1, 0),
        "add block counter");
}

void Core::drop_all_cache() {
  // Not the engine's full flush, which also forgets every block of the
  // image (and once cost 26 ms, or 1.2 s of page clearing the first time, in
  // the engine's default 1 GiB buffer). Code only comes from host-backed
  // memory, so dropping those ranges drops everything (about 0.1 ms).
  for (const auto& [address, size] : impl_->host_maps) {
    check(uc_ctl_remove_cache(impl_->uc, address, std::uint64_t{address} + size), "uc_ctl_remove_cache");
  }
  impl_->translated += kRetranslateAll;
}

void Core::reuse_translation_buffer() {
  // Dropped code keeps its room in the buffer until a flush. Left to the
  // engine, the flush comes when a translation finds the buffer full, in
  // the middle of a run, and 2.1.1 then crashes on its way out of that run
  // (it drops the code at the exits from tables the flush emptied). So the
  // flush is done here, between runs, long before the buffer can be full:
  // by an estimate of what the drops since the last one cost.
  if (impl_->translated < kTranslationBufferBytes / 2) return;
  flush_translations();
}

void Core::flush_translations() {
  check(uc_ctl_flush_tb(impl_->uc), "flush translations");
  impl_->translated = 0;
}

Core::HookId Core::add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook hook) {
  auto record = std::make_unique<HookRecord>();
  record->code = std::move(hook);
  const uc_err err = uc_hook_add(impl_->uc, &record->handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_code),
                                 record.get(), begin, end);
  if (!check(err, "add code hook")) return 0;  // no hook: removing 0 removes nothing
  return impl_->keep(std::move(record));
}

Core::HookId Core::add_code_hook(std::uint32_t begin, std::uint32_t end, RawCodeHook hook, void* context) {
  auto record = std::make_unique<HookRecord>();
  record->raw_code = hook;
  record->raw_context = context;
  const uc_err err = uc_hook_add(impl_->uc, &record->handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_raw_code),
                                 record.get(), begin, end);
  if (!check(err, "add code hook")) return 0;  // no hook: removing 0 removes nothing
  return impl_->keep(std::move(record));
}

Core::HookId Core::add_mem_hook(bool reads, bool writes, std::uint32_t begin, std::uint32_t end,
                                MemHook hook) {
  auto record = std::make_unique<HookRecord>();
  record->mem = std::move(hook);
  int type = 0;
  if (reads) type |= UC_HOOK_MEM_READ;
  if (writes) type |= UC_HOOK_MEM_WRITE;
  const uc_err err = uc_hook_add(impl_->uc, &record->handle, type, reinterpret_cast<void*>(&Impl::on_mem),
                                 record.get(), begin, end);
  if (!check(err, "add memory hook")) return 0;  // no hook: removing 0 removes nothing
  return impl_->keep(std::move(record));
}

Core::HookId Core::add_intr_hook(IntrHook hook) {
  auto record = std::make_unique<HookRecord>();
  record->intr = std::move(hook);
  const uc_err err = uc_hook_add(impl_->uc, &record->handle, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_intr),
                                 record.get(), 1, 0);
  if (!check(err, "add interrupt hook")) return 0;  // no hook: removing 0 removes nothing
  return impl_->keep(std::move(record));
}

void Core::remove_hook(HookId id) {
  auto it = impl_->hooks.find(id);
  if (it == impl_->hooks.end()) return;
  check(uc_hook_del(impl_->uc, it->second->handle), "uc_hook_del");
  impl_->hooks.erase(it);
}

class Core::Snapshot {
 public:
  explicit Snapshot(uc_context* c) : context(c) {}
  ~Snapshot() { uc_context_free(context); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  uc_context* context;
};

Result<std::shared_ptr<Core::Snapshot>> Core::save() const {
  uc_context* context = nullptr;
  if (uc_err err = uc_context_alloc(impl_->uc, &context); err != UC_ERR_OK) {
    return Error{std::string("uc_context_alloc: ") + uc_strerror(err)};
  }
  auto snapshot = std::make_shared<Snapshot>(context);
  if (uc_err err = uc_context_save(impl_->uc, context); err != UC_ERR_OK) {
    return Error{std::string("uc_context_save: ") + uc_strerror(err)};
  }
  return snapshot;
}

std::size_t Core::snapshot_bytes() const { return uc_context_size(impl_->uc); }

void Core::restore(const Snapshot& snapshot) {
  check(uc_context_restore(impl_->uc, snapshot.context), "uc_context_restore");
}

uc_context* Core::Impl::scratch_context() {
  if (!scratch && uc_context_alloc(uc, &scratch) != UC_ERR_OK) scratch = nullptr;
  return scratch;
}

Status Core::save_context(std::uint8_t* out, std::size_t size) const {
  // The engine's context is one block of snapshot_bytes() (a header, then
  // the CPU's state as the engine holds it), so its bytes are the state.
  if (size != snapshot_bytes()) {
    return Error{"save context: " + std::to_string(size) + " bytes given, " + std::to_string(snapshot_bytes()) + " needed"};
  }
  uc_context* context = impl_->scratch_context();
  if (!context) return Error{"uc_context_alloc: out of memory"};
  if (uc_err err = uc_context_save(impl_->uc, context); err != UC_ERR_OK) {
    return Error{std::string("uc_context_save: ") + uc_strerror(err)};
  }
  std::memcpy(out, context, size);
  return {};
}

Status Core::restore_context(const std::uint8_t* in, std::size_t size) {
  if (size != snapshot_bytes()) {
    return Error{"restore context: " + std::to_string(size) + " bytes given, " + std::to_string(snapshot_bytes()) + " needed"};
  }
  uc_context* context = impl_->scratch_context();
  if (!context) return Error{"uc_context_alloc: out of memory"};
  std::memcpy(context, in, size);
  if (uc_err err = uc_context_restore(impl_->uc, context); err != UC_ERR_OK) {
    return Error{std::string("uc_context_restore: ") + uc_strerror(err)};
  }
  return {};
}

}  // namespace sim::engine
