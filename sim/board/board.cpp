#include "board/board.h"

#include <algorithm>
#include <cstdio>

#include "board/fault_decode.h"
#include "engine/engine.h"

namespace sim {

using engine::Access;
using engine::Core;
using engine::Exit;

namespace {

constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
constexpr std::uint32_t kCpsrT = 1u << 5;
constexpr std::uint32_t kCpsrF = 1u << 6;
constexpr std::uint32_t kCpsrI = 1u << 7;
constexpr std::uint32_t kCpsrA = 1u << 8;
constexpr std::uint32_t kCpsrE = 1u << 9;
constexpr std::uint32_t kCpsrJ = 1u << 24;
constexpr std::uint32_t kCpsrIt = 0x0600FC00u;
constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kResetCpsr = 0x1D3;        // Supervisor, A I F masked, ARM
constexpr std::uint32_t kResetSctlr = 0x00C50078;  // Cortex-R5 with its configuration pins low
constexpr std::uint32_t kSctlrV = 1u << 13;
constexpr std::uint32_t kSctlrEe = 1u << 25;
constexpr std::uint32_t kSctlrTe = 1u << 30;

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

bool inside(std::uint64_t a, std::uint64_t n, std::uint64_t base, std::uint64_t size) {
  return a >= base && a + n <= base + size;
}

// Scope-free name of a demangled symbol: parameter lists dropped.
std::string without_parameters(const std::string& name) {
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '(') ++depth;
    if (depth == 0) out += c;
    if (c == ')' && depth > 0) --depth;
  }
  return out;
}

}  // namespace

const char* to_string(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::Undefined: return "undefined instruction";
    case ExceptionKind::Svc: return "supervisor call";
    case ExceptionKind::PrefetchAbort: return "prefetch abort";
    case ExceptionKind::DataAbort: return "data abort";
    case ExceptionKind::Irq: return "IRQ";
  }
  return "?";
}

const char* to_string(StopKind kind) {
  switch (kind) {
    case StopKind::Breakpoint: return "breakpoint";
    case StopKind::Watchpoint: return "watchpoint";
    case StopKind::Step: return "step";
    case StopKind::InstructionLimit: return "instruction limit";
    case StopKind::AddressReached: return "address reached";
    case StopKind::Condition: return "condition";
    case StopKind::WatchdogStore: return "watchdog store";
    case StopKind::VectorCatch: return "vector catch";
    case StopKind::StopRequested: return "stop requested";
    case StopKind::CallReturned: return "call returned";
    case StopKind::Lockup: return "lockup";
  }
  return "?";
}

struct Board::CoreState {
  std::unique_ptr<Core> core;
  bool started = false;
  std::uint64_t icount = 0;

  // Instruction accounting by blocks. The block hook runs before a block's
  // first instruction; a stop requested there leaves the engine before the
  // block runs, with the pc at its start. So the hook decides first: past
  // the budget, stop and do not count; otherwise add the whole block and
  // let it run. A stop inside the block is corrected from its address.
  std::uint64_t slice_start = 0;
  std::uint64_t slice_end = 0;      // the turn may end at the first block boundary at or after this
  bool exact = false;               // ...or must not pass it (the rest is run counted)
  bool counting = true;
  bool stepping = false;
  bool budget_stop = false;         // the block hook ended the turn
  bool requested_stop = false;      // the block hook saw request_stop()
  bool blk_valid = false;
  bool blk_thumb = false;
  std::uint32_t blk_start = 0;
  std::uint32_t blk_size = 0;
  std::uint64_t blk_before = 0;
  std::uint32_t device_scan_from = 0;  // where the block's next device store is looked for

  // What the hooks saw during a run.
  std::optional<std::uint32_t> svc_return;
  std::optional<std::uint32_t> bkpt_pc;
  std::optional<std::uint32_t> other_intr;
  std::optional<std::uint32_t> fetch_fault;
  std::optional<std::pair<std::uint32_t, WatchKind>> watch_hit;
  bool device_stop = false;
  std::optional<std::uint32_t> held_at;    // the last run reported this core stopped here
  std::optional<std::uint32_t> stopped_before;  // the block hook stopped the engine before this block
  bool hook_stopped = false;               // the last engine run was ended by the block hook

  // Exits of this core's engine beyond the breakpoints and the until
  // address: one taken out while a step runs the instruction at it, one put
  // where a counted rest of a turn ends.
  std::optional<std::uint32_t> exit_passed;
  std::optional<std::uint32_t> exit_budget;

  bool irq = false;
  bool fresh_vector = false;  // entered an exception, nothing run since
  std::uint32_t last_vector = 0;

  std::vector<Core::HookId> watch_hooks;  // parallel to Board::watches_
  std::vector<Core::HookId> trace_hooks;

  void clear_events() {
    svc_return.reset();
    bkpt_pc.reset();
    other_intr.reset();
    fetch_fault.reset();
    watch_hit.reset();
    device_stop = false;
    budget_stop = false;
    requested_stop = false;
  }
  // Something in this block asked for a stop that the block hook has to
  // honour before the next block.
  bool event_pending() const { return watch_hit || device_stop; }
};

// Instruction counts of translated blocks by address and size, so that the
// block hook decodes a block once, not every time it runs. Cleared whenever
// code may have changed.
struct Board::BlockSizes {
  struct Entry {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    bool thumb = false;
    bool valid = false;
  };
  std::array<Entry, 4096> entries{};
  Entry* find(std::uint32_t address, std::uint32_t size) {
    Entry& e = entries[(address >> 1) % entries.size()];
    return (e.valid && e.address == address && e.size == size) ? &e : nullptr;
  }
  void put(std::uint32_t address, std::uint32_t size, std::uint32_t count, bool thumb) {
    entries[(address >> 1) % entries.size()] = Entry{address, size, count, thumb, true};
  }
  void clear() {
    for (Entry& e : entries) e.valid = false;
  }
};

Board::Board() = default;
Board::~Board() = default;

Result<std::unique_ptr<Board>> Board::create(BoardOptions options) {
  std::unique_ptr<Board> board(new Board());
  Status s = board->init(options);
  if (!s) return Error{s.error()};
  return board;
}

Status Board::init(BoardOptions options) {
  if (options.quantum == 0) return Error{"board: the quantum must be at least one instruction"};
  options_ = options;
  ram_.assign(kRamSize, 0);
  code_.assign(kCodeSize, 0);
  block_sizes_ = std::make_unique<BlockSizes>();
  try {
    for (int i = 0; i < kCoreCount; ++i) {
      auto state = std::make_unique<CoreState>();
      state->core = std::make_unique<Core>();
      Core& c = *state->core;
      c.map_host(kRamBase, kRamSize, ram_.data(), true);
      c.map_host(kCodeBase, kCodeSize, code_.data(), false);
      CoreState* s = state.get();
      c.map_device(
          kDevicePage, kDevicePageSize, [](std::uint64_t, unsigned) -> std::uint64_t { return 0; },
          [this, i, s](std::uint64_t offset, unsigned size, std::uint64_t value) {
            DeviceStore d;
            d.address = kDevicePage + static_cast<std::uint32_t>(offset);
            d.value = static_cast<std::uint32_t>(value);
            d.width = size;
            d.core = i;
            // The engine reports device accesses with the block's address,
            // not the instruction's: find the storing instruction in the
            // block (after the last one found) and count up to it, itself
            // included. Where it cannot be found, count to the block's end.
            d.instructions = s->icount;
            if (auto at = find_access(i, d.address, s->device_scan_from)) {
              d.instructions = s->blk_before + instructions_between(s->blk_start, *at, false) + 1;
              s->device_scan_from = *at + 4;
            }
            d.sequence = ++sequence_;
            d.known_register = d.address == kWatchdogReg0 || d.address == kWatchdogReg1;
            device_log_.push_back(d);
            // The block finishes; the block hook stops before the next one.
            if (stop_at_device_) s->device_stop = true;
          });
      c.add_block_hook(1, 0, [this, i](std::uint32_t address, std::uint32_t size) { on_block(i, address, size); });
      c.add_intr_hook([s](std::uint32_t intno) {
        constexpr std::uint32_t kSvc = 2;
        constexpr std::uint32_t kBkpt = 7;
        const std::uint32_t pc = s->core->pc();
        constexpr std::uint32_t kPrefetchAbort = 3;
        if (intno == kSvc) {
          s->svc_return = pc;
        } else if (intno == kPrefetchAbort) {
          s->fetch_fault = pc;
        } else if (intno == kBkpt) {
          s->bkpt_pc = pc;
        } else {
          s->other_intr = intno;
        }
        s->core->stop();
      });
      cores_[i] = std::move(state);
    }
  } catch (const engine::EngineError& e) {
    return Error{"board: " + e.message};
  }
  return reset();
}

// ---------------------------------------------------------------- loading

Status Board::load(const std::string& path) {
  Result<ElfImage> parsed = read_elf_file(path);
  if (!parsed) return Error{parsed.error()};
  ElfImage image = std::move(parsed).value();
  auto in_memory = [](std::uint64_t a, std::uint64_t n) {
    return n == 0 || inside(a, n, kRamBase, kRamSize) || inside(a, n, kCodeBase, kCodeSize);
  };
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const Segment& s = image.segments[i];
    if (!in_memory(s.paddr, s.bytes.size())) {
      return Error{path + ": segment " + std::to_string(i) + " loads " + hex(s.bytes.size()) +
                   " bytes at " + hex(s.paddr) +
                   ", outside the board's memory (RAM 0x00000000-0x00003FFF, code 0x00A00000-0x00AFFFFF)"};
    }
    if (!in_memory(s.vaddr, s.memsz)) {
      return Error{path + ": segment " + std::to_string(i) + " runs at " + hex(s.vaddr) + " with " +
                   hex(s.memsz) +
                   " bytes, outside the board's memory (RAM 0x00000000-0x00003FFF, code 0x00A00000-0x00AFFFFF)"};
    }
  }
  for (const Segment& s : image.segments) {
    if (s.bytes.empty()) continue;
    std::copy(s.bytes.begin(), s.bytes.end(), host_pointer(s.paddr, s.bytes.size()));
    flush_code(s.paddr, s.paddr + static_cast<std::uint32_t>(s.bytes.size()));
  }
  symbol_index_.clear();
  for (std::size_t i = 0; i < image.symbols.size(); ++i) {
    const Symbol& sym = image.symbols[i];
    const std::string base = without_parameters(sym.name);
    const std::size_t scope = base.rfind("::");
    symbol_index_.emplace("0" + sym.raw_name, i);
    symbol_index_.emplace("1" + sym.name, i);
    symbol_index_.emplace("2" + base, i);
    if (scope != std::string::npos) symbol_index_.emplace("3" + base.substr(scope + 2), i);
  }
  thumb_from_ = image.thumb_from;
  image_ = std::move(image);
  return {};
}

std::uint64_t Board::thumb_instructions(const std::uint8_t* p, std::uint32_t size) {
  std::uint64_t n = 0;
  for (std::uint32_t off = 0; off + 1 < size; ++n) {
    const unsigned top = p[off + 1] >> 3;  // a 32-bit Thumb instruction starts 0b11101, 0b11110 or 0b11111
    off += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
  }
  return n;
}

std::uint64_t Board::instructions_between(std::uint32_t begin, std::uint32_t end, bool thumb) const {
  if (end <= begin) return 0;
  if (!thumb) return (end - begin) / 4;
  const std::uint8_t* p = host_pointer(begin, end - begin);
  return p ? thumb_instructions(p, end - begin) : (end - begin) / 2;
}

std::uint64_t Board::block_instructions(int core, std::uint32_t address, std::uint32_t size, bool* is_thumb) {
  // Only blocks of the code region are kept: the cores cannot write there,
  // while code in RAM may be rewritten by the cores themselves.
  const bool keep = inside(address, size, kCodeBase, kCodeSize);
  BlockSizes::Entry* e = keep ? block_sizes_->find(address, size) : nullptr;
  if (e) {
    *is_thumb = e->thumb;
    return e->count;
  }
  // The state the block was translated in is the core's state now: a block
  // never changes it before its last instruction.
  const bool thumb = (cores_[core]->core->reg(engine::Reg::CPSR) & kCpsrT) != 0;
  *is_thumb = thumb;
  const std::uint64_t n = std::max<std::uint64_t>(1, instructions_between(address, address + size, thumb));
  if (keep) block_sizes_->put(address, size, static_cast<std::uint32_t>(n), thumb);
  return n;
}

void Board::on_block(int i, std::uint32_t address, std::uint32_t size) {
  CoreState& s = *cores_[i];
  if (!s.counting) return;
  // Every stop of a free run is decided here, before a block: the engine
  // then leaves before the block runs. Its pc is not reliable after such a
  // stop (with any code hook present it still names the previous block),
  // so the board puts the pc to this block itself (see resume_point).
  auto stop_before = [&] {
    s.stopped_before = address;
    s.core->stop();
  };
  // Polled here rather than stopping the engine from the requesting thread.
  if (!s.stepping && stop_requested_.load(std::memory_order_relaxed)) {
    s.requested_stop = true;
    stop_before();
    return;
  }
  if (s.event_pending()) {
    stop_before();
    return;
  }
  bool thumb = false;
  const std::uint64_t n = block_instructions(i, address, size, &thumb);
  if (s.icount >= s.slice_end || (s.exact && s.icount + n > s.slice_end)) {
    s.budget_stop = true;
    stop_before();
    return;
  }
  s.blk_before = s.icount;
  s.blk_start = address;
  s.device_scan_from = address;
  s.blk_size = size;
  s.blk_thumb = thumb;
  s.blk_valid = true;
  s.icount += n;
}

engine::Exit Board::resume_point(int i, engine::Exit exit) {
  CoreState& s = *cores_[i];
  s.hook_stopped = exit == Exit::Stopped && s.stopped_before.has_value();
  if (s.hook_stopped) s.core->set_reg(engine::Reg::PC, *s.stopped_before);
  s.stopped_before.reset();
  return exit;
}

void Board::count_to(int i, std::uint32_t address) {
  CoreState& s = *cores_[i];
  if (s.blk_valid && address >= s.blk_start && address < s.blk_start + s.blk_size) {
    s.icount = s.blk_before + instructions_between(s.blk_start, address, s.blk_thumb);
  }
}

Result<Symbol> Board::symbol(const std::string& name) const {
  if (!image_) return Error{"no image loaded: cannot look up '" + name + "'"};
  for (char level : {'0', '1', '2', '3'}) {
    auto [first, last] = symbol_index_.equal_range(level + name);
    const Symbol* best = nullptr;
    for (auto it = first; it != last; ++it) {
      const Symbol& s = image_->symbols[it->second];
      // Prefer a routine or variable with a size over a bare label.
      if (!best || (best->size == 0 && s.size != 0)) best = &s;
    }
    if (best) return *best;
  }
  return Error{"no symbol '" + name + "' in " + image_->path};
}

Result<std::uint32_t> Board::address_of(const std::string& name) const {
  Result<Symbol> s = symbol(name);
  if (!s) return Error{s.error()};
  return s->address;
}

std::optional<Symbol> Board::symbol_at(std::uint32_t address) const {
  if (!image_) return std::nullopt;
  const Symbol* best = nullptr;
  for (const Symbol& s : image_->symbols) {
    const std::uint32_t start = s.address & ~1u;
    const bool hit = (s.size > 0) ? (address >= start && address - start < s.size) : address == start;
    if (hit && (!best || (best->size == 0 && s.size != 0))) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}

// ---------------------------------------------------------------- reset

void Board::reset_core(int i, std::uint32_t pc) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  // Registers are unknown at reset; a recognisable pattern shows which ones
  // the start-up sets.
  const Mode modes[] = {Mode::Fiq, Mode::Irq, Mode::Abort, Mode::Undefined, Mode::System, Mode::Svc};
  for (Mode m : modes) {
    const std::uint32_t mode = static_cast<std::uint32_t>(m);
    c.set_reg(engine::Reg::CPSR, mode | kCpsrA | kCpsrI | kCpsrF);
    c.set_reg(engine::Reg::SP, 0x5EED0000u | (mode << 8) | 0x0D);
    c.set_reg(engine::Reg::LR, 0x5EED0000u | (mode << 8) | 0x0E);
    if (m != Mode::System) c.set_reg(engine::Reg::SPSR, 0);
    if (m == Mode::Fiq) {
      for (int r = 8; r <= 12; ++r) c.set_reg(r, 0x5EED1100u | static_cast<std::uint32_t>(r));
    }
  }
  c.set_reg(engine::Reg::CPSR, kResetCpsr);
  for (int r = 0; r <= 12; ++r) c.set_reg(r, 0x5EED0000u | static_cast<std::uint32_t>(r));
  c.set_sctlr(kResetSctlr);
  c.set_reg(engine::Reg::PC, pc);
  c.drop_all_cache();
  block_sizes_->clear();
  s.icount = 0;
  s.irq = false;
  s.fresh_vector = false;
  s.blk_valid = false;
  s.held_at.reset();
  s.exit_passed.reset();
  s.exit_budget.reset();
  sync_exits(i);
}

Status Board::reset() {
  for (std::size_t a = 0; a < kRamSize; a += 4) {
    for (int b = 0; b < 4; ++b) ram_[a + b] = static_cast<std::uint8_t>(kRamPowerOnWord >> (8 * b));
  }
  try {
    for (int i = 0; i < kCoreCount; ++i) {
      reset_core(i, kCodeBase);  // the reset vector, routed to the table
      cores_[i]->started = (i == 0);
    }
  } catch (const engine::EngineError& e) {
    return Error{"reset: " + e.message};
  }
  clear_logs();
  sequence_ = 0;
  next_turn_ = 0;
  return {};
}

Status Board::start_secondary() {
  Result<std::uint32_t> entry = address_of("_start_secondary");
  if (!entry) return Error{"cannot start the second core: " + entry.error()};
  try {
    reset_core(1, *entry);
  } catch (const engine::EngineError& e) {
    return Error{"start second core: " + e.message};
  }
  cores_[1]->started = true;
  return {};
}

bool Board::started(int core) const {
  return core >= 0 && core < kCoreCount && cores_[core]->started;
}

std::uint64_t Board::instructions(int core) const {
  return (core >= 0 && core < kCoreCount) ? cores_[core]->icount : 0;
}

void Board::clear_logs() {
  device_log_.clear();
  exception_log_.clear();
  ram_trace_.clear();
}

Status Board::check_core(int core) const {
  if (core < 0 || core >= kCoreCount) {
    return Error{"no core " + std::to_string(core) + " (the board has cores 0 and 1)"};
  }
  return {};
}

// ---------------------------------------------------------------- exceptions

std::optional<StopReason> Board::take_exception(int i, ExceptionKind kind, std::uint32_t pc,
                                                std::uint32_t link, std::uint32_t data_address) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  struct Entry { Mode mode; std::uint32_t offset; bool mask_a; };
  Entry e{};
  switch (kind) {
    case ExceptionKind::Undefined: e = {Mode::Undefined, 0x04, false}; break;
    case ExceptionKind::Svc: e = {Mode::Svc, 0x08, false}; break;
    case ExceptionKind::PrefetchAbort: e = {Mode::Abort, 0x0C, true}; break;
    case ExceptionKind::DataAbort: e = {Mode::Abort, 0x10, true}; break;
    case ExceptionKind::Irq: e = {Mode::Irq, 0x18, true}; break;
  }
  const std::uint32_t old = c.reg(engine::Reg::CPSR);
  const std::uint32_t sctlr = c.sctlr();
  std::uint32_t cpsr = old & ~(kModeMask | kCpsrT | kCpsrJ | kCpsrIt | kCpsrE);
  cpsr |= static_cast<std::uint32_t>(e.mode) | kCpsrI;
  if (e.mask_a) cpsr |= kCpsrA;
  if (sctlr & kSctlrEe) cpsr |= kCpsrE;
  if (sctlr & kSctlrTe) cpsr |= kCpsrT;
  // Low vectors (base 0x0, RAM on this board) are routed to the table at
  // the start of the code region; high vectors have no memory behind them.
  const std::uint32_t base = (sctlr & kSctlrV) ? 0xFFFF0000u : kCodeBase;
  const std::uint32_t vector = base + e.offset;
  c.set_reg(engine::Reg::CPSR, cpsr);  // first: it selects the banked SPSR and LR
  c.set_reg(engine::Reg::SPSR, old);
  c.set_reg(engine::Reg::LR, link);
  c.set_reg(engine::Reg::PC, vector);
  ExceptionRecord r;
  r.core = i;
  r.kind = kind;
  r.pc = pc;
  r.vector = vector;
  r.link = link;
  r.spsr = old;
  r.data_address = data_address;
  r.instructions = s.icount;
  r.sequence = ++sequence_;
  exception_log_.push_back(r);
  s.fresh_vector = true;
  s.last_vector = vector;
  if (vector_catch_) {
    StopReason stop;
    stop.kind = StopKind::VectorCatch;
    stop.core = i;
    stop.pc = vector;
    stop.data_address = data_address;
    stop.exception = kind;
    return stop;
  }
  return std::nullopt;
}

std::uint32_t Board::resolve_fault_pc(int i, std::uint32_t data_address) const {
  const CoreState& s = *cores_[i];
  // The engine reports a data fault with the pc of the block, not of the
  // instruction: find the instruction in the block that accesses the address.
  if (!s.blk_valid) return s.core->pc();
  return find_access(i, data_address, s.blk_start).value_or(s.blk_start);
}

std::optional<std::uint32_t> Board::find_access(int i, std::uint32_t data_address,
                                                std::uint32_t from) const {
  const CoreState& s = *cores_[i];
  // The registers are the engine's at the access (it saves them before a
  // slow memory path); only the pc is left at the block. ARM code only: the
  // Thumb-2 runtime routines never touch a device or fault.
  if (!s.blk_valid || (s.core->reg(engine::Reg::CPSR) & kCpsrT)) return std::nullopt;
  std::array<std::uint32_t, 16> regs{};
  for (int r = 0; r < 15; ++r) regs[r] = s.core->reg(r);
  for (std::uint32_t a = from; a < s.blk_start + s.blk_size; a += 4) {
    const std::uint8_t* p = host_pointer(a, 4);
    if (!p) break;
    const std::uint32_t insn = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    regs[15] = a + 8;
    const std::optional<AccessRange> range = arm_access_range(insn, regs);
    if (range && data_address - range->first < range->length) return a;
  }
  return std::nullopt;
}

Status Board::set_irq(int core, bool asserted) {
  Status ok = check_core(core);
  if (!ok) return ok;
  cores_[core]->irq = asserted;
  return {};
}

// ---------------------------------------------------------------- running

void Board::sync_exits(int i) {
  CoreState& s = *cores_[i];
  std::vector<std::uint32_t> exits;
  exits.reserve(breakpoints_.size() + 2);
  for (const auto& [address, count] : breakpoints_) exits.push_back(address & ~1u);
  if (until_ && (until_core_ < 0 || until_core_ == i)) exits.push_back(*until_ & ~1u);
  if (s.exit_budget) exits.push_back(*s.exit_budget);
  if (s.exit_passed) {
    exits.erase(std::remove(exits.begin(), exits.end(), *s.exit_passed), exits.end());
  }
  s.core->set_exits(exits);
}

void Board::sync_all_exits() {
  for (int i = 0; i < kCoreCount; ++i) sync_exits(i);
}

std::optional<StopKind> Board::stop_at(int i, std::uint32_t pc) const {
  if (breakpoints_.count(pc) || breakpoints_.count(pc | 1u)) return StopKind::Breakpoint;
  if (until_ && (*until_ & ~1u) == pc && (until_core_ < 0 || until_core_ == i)) return StopKind::AddressReached;
  return std::nullopt;
}

void Board::request_stop() {
  // Seen by the running core's block hook before its next block, and
  // between turns; a request made while nothing runs waits for the next run.
  stop_requested_.store(true);
}

void Board::clear_stop_request() { stop_requested_.store(false); }

Result<std::optional<StopReason>> Board::step_one(int i) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const std::uint32_t pc = c.pc();
  s.clear_events();
  s.held_at.reset();
  s.stepping = true;  // stop requests do not apply
  s.slice_start = s.icount;
  s.slice_end = s.icount + 1;
  s.exact = true;
  s.blk_valid = false;
  // A step runs the instruction under a breakpoint: its exit is taken out
  // for the one step and put back after it.
  if (c.is_exit(pc)) {
    s.exit_passed = pc;
    sync_exits(i);
  }
  auto done = [&] {
    s.stepping = false;
    s.exit_passed.reset();
    s.exit_budget.reset();
    sync_exits(i);
  };
  Exit exit = Exit::Stopped;
  try {
    s.stopped_before.reset();
    exit = resume_point(i, c.run(0));
    if (exit == Exit::Stopped && s.budget_stop && s.icount < s.slice_end) exit = run_rest(i);
  } catch (...) {
    done();
    throw;
  }
  done();
  std::uint32_t fetch_at = c.fault_address();
  if (exit == Exit::Stopped && s.fetch_fault) {  // some fetch faults come as an engine interrupt
    exit = Exit::FetchFault;
    fetch_at = *s.fetch_fault;
  }
  if (exit != Exit::Stopped) count_to(i, pc);  // it did not complete
  s.blk_valid = false;
  const std::uint32_t size = (c.reg(engine::Reg::CPSR) & kCpsrT) ? 2 : 4;
  switch (exit) {
    case Exit::Stopped:
      s.fresh_vector = false;
      if (s.svc_return) return take_exception(i, ExceptionKind::Svc, pc, *s.svc_return, 0);
      if (s.bkpt_pc) return take_exception(i, ExceptionKind::PrefetchAbort, pc, pc + 4, 0);
      if (s.other_intr) return Error{"core " + std::to_string(i) + ": engine interrupt " +
                                     std::to_string(*s.other_intr) + " at " + hex(pc)};
      if (s.watch_hit) {
        StopReason r;
        r.kind = StopKind::Watchpoint;
        r.core = i;
        r.pc = c.pc();
        r.data_address = s.watch_hit->first;
        r.watch = s.watch_hit->second;
        return std::optional<StopReason>(r);
      }
      return std::optional<StopReason>();
    case Exit::UndefinedInsn:
      return take_exception(i, ExceptionKind::Undefined, pc, pc + size, 0);
    case Exit::ReadFault:
    case Exit::WriteFault:
      return take_exception(i, ExceptionKind::DataAbort, pc, pc + 8, c.fault_address());
    case Exit::FetchFault: {
      const std::uint32_t at = fetch_at;
      if (call_core_ == i && (at & ~1u) == kCallTrap) {
        StopReason r;
        r.kind = StopKind::CallReturned;
        r.core = i;
        r.pc = at;
        return std::optional<StopReason>(r);
      }
      if (s.fresh_vector && at == s.last_vector) {
        StopReason r;
        r.kind = StopKind::Lockup;
        r.core = i;
        r.pc = at;
        return std::optional<StopReason>(r);
      }
      return take_exception(i, ExceptionKind::PrefetchAbort, at, at + 4, at);
    }
    case Exit::OtherError:
      break;
  }
  return Error{"core " + std::to_string(i) + " at " + hex(pc) + ": " + c.error_text()};
}

Exit Board::run_rest(int i) {
  // The block at the pc has more instructions than the budget has left.
  // An engine count would do, but in 2.0.1 the first free run after a
  // counted one flushes the whole translation cache (about 100 ms). So an
  // exit on the one address where the budget ends stops the block there
  // (a code hook's stop is not honoured at once everywhere). The block hook
  // then counts the shortened block exactly.
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  const std::uint32_t pc = c.pc();
  const bool thumb = (c.reg(engine::Reg::CPSR) & kCpsrT) != 0;
  // The engine cannot stop inside a Thumb IT block (a stop there takes
  // effect after it), so a budget that ends inside one ends after it.
  std::uint32_t end = pc;
  unsigned in_it = 0;  // instructions still covered by the last IT
  for (std::uint64_t n = s.slice_end - s.icount; n > 0 || in_it > 0; n = n ? n - 1 : 0) {
    if (!thumb) {
      end += 4;
      continue;
    }
    const std::uint8_t* p = host_pointer(end, 2);
    if (!p) break;
    const unsigned half = p[0] | (p[1] << 8);
    const unsigned top = half >> 11;
    end += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
    if (in_it > 0) {
      --in_it;
    } else if ((half & 0xFF00) == 0xBF00 && (half & 0xF) != 0) {
      unsigned mask = half & 0xF;
      in_it = 4;
      while (!(mask & 1)) {
        mask >>= 1;
        --in_it;
      }
    }
  }
  s.budget_stop = false;
  s.exact = false;
  s.blk_valid = false;
  s.exit_budget = end;
  sync_exits(i);
  Exit exit = Exit::Stopped;
  try {
    exit = resume_point(i, c.run(0));
  } catch (...) {
    s.exit_budget.reset();
    sync_exits(i);
    throw;
  }
  s.exit_budget.reset();
  sync_exits(i);
  return exit;
}

Result<std::optional<StopReason>> Board::run_slice(int i, std::uint64_t budget, bool exact,
                                                   const RunLimits&) {
  CoreState& s = *cores_[i];
  Core& c = *s.core;
  s.clear_events();
  s.slice_start = s.icount;
  s.slice_end = budget == kUnlimited ? kUnlimited : s.icount + budget;
  s.exact = exact;
  s.blk_valid = false;
  // The engine runs free: no count (a count puts a hook on every
  // instruction), the block hook ends the turn between blocks.
  s.stopped_before.reset();
  Exit exit = resume_point(i, c.run(0));
  if (exit == Exit::Stopped && s.budget_stop && exact && s.icount < s.slice_end) exit = run_rest(i);
  std::uint32_t fetch_at = c.fault_address();
  if (exit == Exit::Stopped && s.fetch_fault) {  // some fetch faults come as an engine interrupt
    exit = Exit::FetchFault;
    fetch_at = *s.fetch_fault;
  }
  const bool thumb = (c.reg(engine::Reg::CPSR) & kCpsrT) != 0;
  const std::uint32_t insn_size = thumb ? 2 : 4;
  auto make = [&](StopKind kind, std::uint32_t pc) {
    StopReason r;
    r.kind = kind;
    r.core = i;
    r.pc = pc;
    return std::optional<StopReason>(r);
  };
  switch (exit) {
    case Exit::Stopped: {
      // Nothing else ended the run: the engine stopped at an exit, before
      // its instruction, with the pc on it. The block hook has already
      // counted exactly the instructions before it (a block that an exit
      // starts does not run, and its hook is not called).
      if (!s.hook_stopped && !s.svc_return && !s.bkpt_pc && !s.other_intr && !s.event_pending()) {
        if (std::optional<StopKind> kind = stop_at(i, c.pc())) return make(*kind, c.pc());
      }
      if (s.icount != s.slice_start) s.fresh_vector = false;
      if (s.svc_return) {
        const std::uint32_t ret = *s.svc_return;
        return take_exception(i, ExceptionKind::Svc, ret - insn_size, ret, 0);
      }
      if (s.bkpt_pc) {
        count_to(i, *s.bkpt_pc);
        return take_exception(i, ExceptionKind::PrefetchAbort, *s.bkpt_pc, *s.bkpt_pc + 4, 0);
      }
      if (s.other_intr) {
        return Error{"core " + std::to_string(i) + ": engine interrupt " + std::to_string(*s.other_intr) +
                     " at " + hex(c.pc())};
      }
      if (s.watch_hit) {
        auto r = make(StopKind::Watchpoint, c.pc());
        r->data_address = s.watch_hit->first;
        r->watch = s.watch_hit->second;
        return r;
      }
      if (s.device_stop) return make(StopKind::WatchdogStore, c.pc());
      if (s.requested_stop && stop_requested_.exchange(false)) return make(StopKind::StopRequested, c.pc());
      return std::optional<StopReason>();
    }
    case Exit::UndefinedInsn: {
      const std::uint32_t pc = c.pc();
      count_to(i, pc);
      return take_exception(i, ExceptionKind::Undefined, pc, pc + insn_size, 0);
    }
    case Exit::ReadFault:
    case Exit::WriteFault: {
      const std::uint32_t pc = resolve_fault_pc(i, c.fault_address());
      count_to(i, pc);
      return take_exception(i, ExceptionKind::DataAbort, pc, pc + 8, c.fault_address());
    }
    case Exit::FetchFault: {
      const std::uint32_t at = fetch_at;
      if (s.icount != s.slice_start) s.fresh_vector = false;
      if (call_core_ == i && (at & ~1u) == kCallTrap) return make(StopKind::CallReturned, at);
      if (s.fresh_vector && at == s.last_vector) return make(StopKind::Lockup, at);
      return take_exception(i, ExceptionKind::PrefetchAbort, at, at + 4, at);
    }
    case Exit::OtherError:
      break;
  }
  return Error{"core " + std::to_string(i) + " at " + hex(c.pc()) + ": " + c.error_text()};
}

Result<StopReason> Board::run(const RunLimits& limits) {
  bool any = false;
  int running = 0;
  for (int i = 0; i < kCoreCount; ++i) {
    if (started(i) && (limits.only_core < 0 || limits.only_core == i)) {
      any = true;
      ++running;
    }
  }
  if (!any) return Error{"run: no core to run (reset the board, or start the second core)"};
  try {
    if (limits.until) {
      until_ = limits.until;
      until_core_ = limits.until_core;
      sync_all_exits();
    }
    stop_at_device_ = limits.stop_at_watchdog_store;
    auto finish = [&](Result<StopReason> r) {
      stop_at_device_ = false;
      if (until_) {
        until_.reset();
        sync_all_exits();
      }
      if (r && (r->kind == StopKind::Breakpoint || r->kind == StopKind::AddressReached)) {
        cores_[r->core]->held_at = r->pc;
      }
      return r;
    };
    std::uint64_t done = 0;
    // The instruction limit, checked after each step or slice of core i.
    auto limit_reached = [&](int i) -> std::optional<StopReason> {
      if (!limits.max_instructions || done < limits.max_instructions) return std::nullopt;
      StopReason stop;
      stop.kind = StopKind::InstructionLimit;
      stop.core = i;
      stop.pc = cores_[i]->core->pc();
      return stop;
    };
    int last = 0;
    // A core that the last run left at a breakpoint (or its until address)
    // runs that instruction this time, by one step with that exit taken out.
    // A core that merely paused there, at the end of its turn, stops at
    // once: nobody has been told yet.
    for (int i = 0; i < kCoreCount; ++i) {
      CoreState& s = *cores_[i];
      const std::uint32_t pc = s.core->pc();
      const bool held = s.held_at == pc && s.core->is_exit(pc);
      s.held_at.reset();
      if (!held || !started(i) || (limits.only_core >= 0 && limits.only_core != i)) continue;
      const std::uint64_t before = s.icount;
      Result<std::optional<StopReason>> r = step_one(i);
      done += s.icount - before;
      if (!r) return finish(Error{r.error()});
      if (*r) return finish(**r);
      if (auto stop = limit_reached(i)) return finish(*stop);
    }
    for (;;) {
      // Turns go on from run to run: a run that ended in one core's turn
      // (at a breakpoint, say) starts the next with the other core, or a
      // core that stops often would keep the other from ever running.
      for (int k = 0; k < kCoreCount; ++k) {
        const int i = (next_turn_ + k) % kCoreCount;
        if (!started(i) || (limits.only_core >= 0 && limits.only_core != i)) continue;
        if (stop_requested_.exchange(false)) {
          StopReason r;
          r.kind = StopKind::StopRequested;
          r.core = last;
          r.pc = cores_[last]->core->pc();
          return finish(r);
        }
        last = i;
        next_turn_ = (i + 1) % kCoreCount;
        CoreState& s = *cores_[i];
        if (s.irq && !(s.core->reg(engine::Reg::CPSR) & kCpsrI)) {
          const std::uint32_t pc = s.core->pc();
          if (auto stop = take_exception(i, ExceptionKind::Irq, pc, pc + 4, 0)) return finish(*stop);
        }
        // Turns take turns only when something needs the board between
        // them: another core, a condition, or an interrupt line waiting for
        // the core to unmask it. A lone core runs until a stop.
        const bool alone = running == 1 && !limits.condition && !s.irq;
        std::uint64_t budget = alone ? kUnlimited : options_.quantum;
        bool exact = false;
        if (limits.max_instructions) {
          const std::uint64_t left = limits.max_instructions - done;
          if (left <= budget) {
            budget = left;
            exact = true;
          }
        }
        const std::uint64_t before = s.icount;
        Result<std::optional<StopReason>> r = run_slice(i, budget, exact, limits);
        done += s.icount - before;
        if (!r) return finish(Error{r.error()});
        if (*r) return finish(**r);
        if (auto stop = limit_reached(i)) return finish(*stop);
        if (limits.condition && limits.condition(*this)) {
          StopReason stop;
          stop.kind = StopKind::Condition;
          stop.core = i;
          stop.pc = s.core->pc();
          return finish(stop);
        }
      }
    }
  } catch (const engine::EngineError& e) {
    stop_at_device_ = false;
    until_.reset();
    try {
      sync_all_exits();
    } catch (const engine::EngineError&) {
      // The run's error below says what went wrong first.
    }
    return Error{"run: " + e.message};
  }
}

Result<StopReason> Board::step(int core) {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  if (!started(core)) return Error{"step: core " + std::to_string(core) + " is not running"};
  try {
    Result<std::optional<StopReason>> r = step_one(core);
    if (!r) return Error{r.error()};
    if (*r) return **r;
    StopReason stop;
    stop.kind = StopKind::Step;
    stop.core = core;
    stop.pc = cores_[core]->core->pc();
    return stop;
  } catch (const engine::EngineError& e) {
    return Error{"step: " + e.message};
  }
}

Result<CallResult> Board::call(const std::string& routine, const std::vector<std::uint32_t>& args,
                               int core, std::uint64_t max_instructions) {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  if (args.size() > 4) return Error{"call " + routine + ": at most four arguments, not " + std::to_string(args.size())};
  Result<std::uint32_t> entry = address_of(routine);
  if (!entry) return Error{"call: " + entry.error()};
  CoreState& s = *cores_[core];
  Core& c = *s.core;
  try {
    auto snapshot = c.save();
    const bool was_started = s.started;
    // The routine starts fresh even at a breakpoint the core was held at;
    // the hold belongs to the interrupted place, which comes back after.
    const std::optional<std::uint32_t> held = s.held_at;
    s.held_at.reset();
    for (std::size_t n = 0; n < args.size(); ++n) c.set_reg(static_cast<int>(n), args[n]);
    std::uint32_t sp = c.reg(engine::Reg::SP);
    if (!inside(sp - 64, 64, kRamBase, kRamSize)) {
      Result<std::uint32_t> top = address_of("__stack_end");
      sp = top ? *top : kRamBase + kRamSize;
    } else {
      sp -= 64;  // leave the interrupted frame alone
    }
    c.set_reg(engine::Reg::SP, sp & ~7u);
    c.set_reg(engine::Reg::LR, kCallTrap);
    std::uint32_t cpsr = c.reg(engine::Reg::CPSR);
    cpsr = (*entry & 1) ? (cpsr | kCpsrT) : (cpsr & ~kCpsrT);
    c.set_reg(engine::Reg::CPSR, cpsr);
    c.set_reg(engine::Reg::PC, *entry & ~1u);
    s.started = true;
    call_core_ = core;
    RunLimits limits;
    limits.only_core = core;
    limits.max_instructions = max_instructions;
    const std::uint64_t before = s.icount;
    Result<StopReason> r = run(limits);
    call_core_ = -1;
    CallResult out;
    out.r0 = c.reg(0);
    out.r1 = c.reg(1);
    out.instructions = s.icount - before;
    const std::uint32_t stopped_at = c.pc();
    c.restore(*snapshot);
    c.drop_all_cache();
    s.started = was_started;
    s.held_at = held;
    if (!r) return Error{"call " + routine + ": " + r.error()};
    if (r->kind != StopKind::CallReturned) {
      return Error{"call " + routine + ": did not return (" + to_string(r->kind) + " at " + hex(stopped_at) + ")"};
    }
    return out;
  } catch (const engine::EngineError& e) {
    call_core_ = -1;
    return Error{"call " + routine + ": " + e.message};
  }
}

// ---------------------------------------------------------------- breakpoints

Status Board::add_breakpoint(std::uint32_t address) {
  try {
    breakpoints_[address]++;
    sync_all_exits();
  } catch (const engine::EngineError& e) {
    return Error{"breakpoint at " + hex(address) + ": " + e.message};
  }
  return {};
}

Status Board::remove_breakpoint(std::uint32_t address) {
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return Error{"no breakpoint at " + hex(address)};
  try {
    if (--it->second == 0) {
      breakpoints_.erase(it);
      sync_all_exits();
    }
  } catch (const engine::EngineError& e) {
    return Error{"breakpoint at " + hex(address) + ": " + e.message};
  }
  return {};
}

Status Board::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return Error{"watchpoint at " + hex(address) + ": length 0"};
  if (std::uint64_t{address} + length > 0x100000000ull) {
    return Error{"watchpoint at " + hex(address) + ": range wraps past the end of the address space"};
  }
  try {
    for (int i = 0; i < kCoreCount; ++i) {
      CoreState* s = cores_[i].get();
      const bool reads = kind != WatchKind::Write;
      const bool writes = kind != WatchKind::Read;
      s->watch_hooks.push_back(s->core->add_mem_hook(
          reads, writes, address, address + length - 1,
          [s, kind](Access a, std::uint32_t at, unsigned, std::uint32_t) {
            if (s->watch_hit) return;  // the first access is the one reported
            s->watch_hit = std::make_pair(at, kind == WatchKind::Access
                                                  ? WatchKind::Access
                                                  : (a == Access::Write ? WatchKind::Write : WatchKind::Read));
            // The block finishes; the block hook stops before the next one.
          }));
    }
  } catch (const engine::EngineError& e) {
    return Error{"watchpoint at " + hex(address) + ": " + e.message};
  }
  watches_.push_back({address, length, kind});
  return {};
}

Status Board::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  for (std::size_t n = 0; n < watches_.size(); ++n) {
    const Watch& w = watches_[n];
    if (w.address != address || w.length != length || w.kind != kind) continue;
    try {
      for (auto& sp : cores_) {
        sp->core->remove_hook(sp->watch_hooks[n]);
        sp->watch_hooks.erase(sp->watch_hooks.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } catch (const engine::EngineError& e) {
      return Error{"watchpoint at " + hex(address) + ": " + e.message};
    }
    watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  }
  return Error{"no watchpoint at " + hex(address) + " of " + std::to_string(length) + " bytes"};
}

Status Board::set_ram_trace(bool writes, bool reads) {
  try {
    for (int i = 0; i < kCoreCount; ++i) {
      CoreState& s = *cores_[i];
      for (Core::HookId h : s.trace_hooks) s.core->remove_hook(h);
      s.trace_hooks.clear();
      if (!writes && !reads) continue;
      s.trace_hooks.push_back(s.core->add_mem_hook(
          reads, writes, kRamBase, kRamBase + kRamSize - 1,
          [this, i](Access a, std::uint32_t at, unsigned size, std::uint32_t value) {
            ram_trace_.push_back({i, a == Access::Write, at, size, value, ++sequence_});
          }));
      s.core->drop_all_cache();
    }
  } catch (const engine::EngineError& e) {
    return Error{"RAM trace: " + e.message};
  }
  trace_writes_ = writes;
  trace_reads_ = reads;
  return {};
}

// ---------------------------------------------------------------- memory

std::uint8_t* Board::host_pointer(std::uint32_t address, std::size_t length) {
  if (inside(address, length, kRamBase, kRamSize)) return ram_.data() + (address - kRamBase);
  if (inside(address, length, kCodeBase, kCodeSize)) return code_.data() + (address - kCodeBase);
  return nullptr;
}

const std::uint8_t* Board::host_pointer(std::uint32_t address, std::size_t length) const {
  return const_cast<Board*>(this)->host_pointer(address, length);
}

void Board::flush_code(std::uint32_t begin, std::uint32_t end) {
  if (block_sizes_) block_sizes_->clear();
  for (auto& sp : cores_) {
    if (sp && sp->core) sp->core->drop_cache(begin, end);
  }
}

Result<std::vector<std::uint8_t>> Board::read_memory(std::uint32_t address, std::size_t length) const {
  if (std::uint64_t{address} + length > 0x100000000ull) {
    return Error{"read of " + std::to_string(length) + " bytes at " + hex(address) + ": the range wraps past 0xFFFFFFFF"};
  }
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::uint64_t a = address;
  const std::uint64_t end = std::uint64_t{address} + length;
  while (a < end) {
    const auto at = static_cast<std::uint32_t>(a);
    std::uint64_t region_end = 0;
    const std::uint8_t* src = nullptr;
    if (inside(a, 1, kRamBase, kRamSize)) {
      region_end = kRamBase + kRamSize;
      src = ram_.data() + (at - kRamBase);
    } else if (inside(a, 1, kCodeBase, kCodeSize)) {
      region_end = std::uint64_t{kCodeBase} + kCodeSize;
      src = code_.data() + (at - kCodeBase);
    } else if (inside(a, 1, kDevicePage, kDevicePageSize)) {
      region_end = std::uint64_t{kDevicePage} + kDevicePageSize;  // reads as 0, like a core's load
    } else {
      return Error{"no memory at " + hex(at) + " (reading " + std::to_string(length) + " bytes at " + hex(address) + ")"};
    }
    const std::uint64_t n = std::min(end, region_end) - a;
    if (src) {
      out.insert(out.end(), src, src + n);
    } else {
      out.insert(out.end(), n, 0);
    }
    a += n;
  }
  return out;
}

Status Board::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  if (std::uint64_t{address} + bytes.size() > 0x100000000ull) {
    return Error{"write of " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ": the range wraps past 0xFFFFFFFF"};
  }
  // Check the whole range first: a write either happens whole or not at all.
  std::uint64_t a = address;
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  while (a < end) {
    std::uint64_t region_end = 0;
    if (inside(a, 1, kRamBase, kRamSize)) {
      region_end = kRamBase + kRamSize;
    } else if (inside(a, 1, kCodeBase, kCodeSize)) {
      region_end = std::uint64_t{kCodeBase} + kCodeSize;
    } else if (inside(a, 1, kDevicePage, kDevicePageSize)) {
      return Error{"no writable memory at " + hex(a) + ": the watchdog device takes stores only from a core"};
    } else {
      return Error{"no memory at " + hex(a) + " (writing " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ")"};
    }
    a = std::min(end, region_end);
  }
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    *host_pointer(static_cast<std::uint32_t>(address + n), 1) = bytes[n];
  }
  try {
    flush_code(address, static_cast<std::uint32_t>(end > 0xFFFFFFFFull ? 0xFFFFFFFFull : end));
  } catch (const engine::EngineError& e) {
    return Error{"write at " + hex(address) + ": " + e.message};
  }
  return {};
}

Result<std::uint32_t> Board::read_u32(std::uint32_t address) const {
  auto r = read_memory(address, 4);
  if (!r) return Error{r.error()};
  const auto& b = *r;
  return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}
Result<std::uint16_t> Board::read_u16(std::uint32_t address) const {
  auto r = read_memory(address, 2);
  if (!r) return Error{r.error()};
  return static_cast<std::uint16_t>((*r)[0] | ((*r)[1] << 8));
}
Result<std::uint8_t> Board::read_u8(std::uint32_t address) const {
  auto r = read_memory(address, 1);
  if (!r) return Error{r.error()};
  return (*r)[0];
}
Status Board::write_u32(std::uint32_t address, std::uint32_t v) {
  return write_memory(address, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}
Status Board::write_u16(std::uint32_t address, std::uint16_t v) {
  return write_memory(address, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
Status Board::write_u8(std::uint32_t address, std::uint8_t v) { return write_memory(address, {v}); }

// ---------------------------------------------------------------- registers

Result<std::uint32_t> Board::read_register(int core, Reg reg) const {
  Status ok = check_core(core);
  if (!ok) return Error{ok.error()};
  const Core& c = *cores_[core]->core;
  try {
    if (reg == Reg::SCTLR) return c.sctlr();
    if (reg == Reg::SPSR) {
      const std::uint32_t mode = c.reg(engine::Reg::CPSR) & kModeMask;
      if (mode == static_cast<std::uint32_t>(Mode::User) || mode == static_cast<std::uint32_t>(Mode::System)) {
        return Error{"core " + std::to_string(core) + ": no SPSR in User or System mode"};
      }
    }
    return c.reg(static_cast<int>(reg));
  } catch (const engine::EngineError& e) {
    return Error{"read register: " + e.message};
  }
}

Status Board::write_register(int core, Reg reg, std::uint32_t value) {
  Status ok = check_core(core);
  if (!ok) return ok;
  Core& c = *cores_[core]->core;
  try {
    if (reg == Reg::SCTLR) {
      c.set_sctlr(value);
      c.drop_all_cache();  // translated code depends on the system configuration
      return {};
    }
    if (reg == Reg::SPSR) {
      const std::uint32_t mode = c.reg(engine::Reg::CPSR) & kModeMask;
      if (mode == static_cast<std::uint32_t>(Mode::User) || mode == static_cast<std::uint32_t>(Mode::System)) {
        return Error{"core " + std::to_string(core) + ": no SPSR in User or System mode"};
      }
    }
    c.set_reg(static_cast<int>(reg), value);
    if (reg == Reg::PC) cores_[core]->held_at.reset();
  } catch (const engine::EngineError& e) {
    return Error{"write register: " + e.message};
  }
  return {};
}

// The engine has no names for other modes' registers: visit the mode, do the
// access there, and come back. User and System share one bank.
template <typename Access>
static auto in_mode(engine::Core& c, Mode mode, Banked which, Access access) {
  if (mode == Mode::User) mode = Mode::System;
  const std::uint32_t old = c.reg(engine::Reg::CPSR);
  c.set_reg(engine::Reg::CPSR, (old & ~kModeMask) | static_cast<std::uint32_t>(mode));
  const engine::Reg r = which == Banked::SP ? engine::Reg::SP
                        : which == Banked::LR ? engine::Reg::LR : engine::Reg::SPSR;
  struct Restore {
    engine::Core& c;
    std::uint32_t cpsr;
    ~Restore() { c.set_reg(engine::Reg::CPSR, cpsr); }
  } restore{c, old};
  return access(r);
}

static Status check_banked(Mode mode, Banked which) {
  if (which == Banked::SPSR && (mode == Mode::User || mode == Mode::System)) {
    return Error{"no SPSR in User or System mode"};
  }
  return {};
}

Result<std::uint32_t> Board::read_banked(int core, Mode mode, Banked which) const {
  Status ok = check_core(core);
  if (ok) ok = check_banked(mode, which);
  if (!ok) return Error{ok.error()};
  Core& c = *cores_[core]->core;
  try {
    return in_mode(c, mode, which, [&](engine::Reg r) { return c.reg(r); });
  } catch (const engine::EngineError& e) {
    return Error{"read banked register: " + e.message};
  }
}

Status Board::write_banked(int core, Mode mode, Banked which, std::uint32_t value) {
  Status ok = check_core(core);
  if (ok) ok = check_banked(mode, which);
  if (!ok) return ok;
  Core& c = *cores_[core]->core;
  try {
    in_mode(c, mode, which, [&](engine::Reg r) { c.set_reg(r, value); });
  } catch (const engine::EngineError& e) {
    return Error{"write banked register: " + e.message};
  }
  return {};
}

}  // namespace sim
