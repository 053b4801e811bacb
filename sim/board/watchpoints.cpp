// Watchpoints: a core stops before the instruction that makes a watched
// access, with the access not yet done, as a debugger on ARM expects (it
// steps over the instruction itself and then compares old and new values).
//
// The engine tells of a memory access only while it happens (a stop from a
// memory hook lands after the instruction) and with the pc of the block, and
// any memory hook slows every access. So the board looks ahead instead:
// while watching, each instruction is decoded before it runs, with the
// registers it uses read at that moment (exact in a code or block hook),
// and checked against the watched ranges. The block hook looks at a
// block's first instruction; a stop from there leaves before the block.
// A code hook on every instruction looks at the others, but the engine may
// honour a stop from a code hook only at the end of the block, the rest of
// the block run (2.1.1 does once it has translated Thumb code inside an IT
// block: sim/engine/README.md). So there the board keeps the core's state
// before the instruction and the old bytes of each store from there to the
// block's end, and puts them back when the engine returns (watch_undo). Nothing is stepped and no exit address changes, so a
// watched run translates its code once, however long it runs.
#include "board/watchpoints.h"

#include <algorithm>

#include "board/board_internal.h"
#include "board/fault_decode.h"

namespace sim {

using namespace detail;
using engine::Core;

namespace {

bool kind_matches(WatchKind kind, const MemoryAccess& a) {
  switch (kind) {
    case WatchKind::Write: return a.store;
    case WatchKind::Read: return a.load;
    case WatchKind::Access: return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- the ranges

Status Watchpoints::add(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) return Error{"watchpoint at " + hex(address) + ": length 0"};
  if (std::uint64_t{address} + length > 0x100000000ull) {
    return Error{"watchpoint at " + hex(address) + ": range wraps past the end of the address space"};
  }
  watches_.add({address, length, kind});
  return {};
}

Status Watchpoints::remove(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (!watches_.remove({address, length, kind})) {
    return Error{"no watchpoint at " + hex(address) + " of " + std::to_string(length) + " bytes"};
  }
  return {};
}

std::optional<std::pair<std::uint32_t, WatchKind>> Watchpoints::hit(const MemoryAccess& a) const {
  const std::uint64_t begin = a.first;
  const std::uint64_t end = begin + a.length;
  if (!near(begin, end)) return std::nullopt;
  for (const Watch& w : watches_) {
    if (!kind_matches(w.kind, a)) continue;
    if (begin >= std::uint64_t{w.address} + w.length || end <= w.address) continue;
    return std::make_pair(std::max<std::uint32_t>(a.first, w.address), w.kind);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the board's side

Status Board::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (Status s = watch_->add(address, length, kind); !s) return s;
  set_watching(true);
  if (Status failed = engine_failure("watchpoint at " + hex(address)); !failed) {
    (void)watch_->remove(address, length, kind);
    set_watching(false);
    (void)engine_failure("");
    return failed;
  }
  return {};
}

Status Board::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  // The hooks stay until a run starts without watchpoints (Watchpoints::active).
  return watch_->remove(address, length, kind);
}

void Board::watch_code_entry(void* core_state, std::uint32_t pc) {
  // This runs before every instruction, so it does the least it can: a
  // block's first instruction was the block hook's, and most instructions
  // are no loads or stores, which a look at the encoding tells without
  // reading any register.
  const CoreState& s = *static_cast<const CoreState*>(core_state);
  const CoreWatch& w = s.board->watch_->core(s.index);
  if (pc == w.block) return;
  if (pc - kCodeBase <= kCodeSize - 4) {
    const std::uint8_t* p = s.board->code_bytes_ + (pc - kCodeBase);
    if (w.thumb ? !thumb_may_access(load_le16(p)) : !arm_may_access(load_le32(p))) return;
  }
  s.board->watch_code(s.index, pc);
}

void Board::set_watching(bool on) {
  if (on == watch_->active()) return;
  for (int i = 0; i < kCoreCount; ++i) {
    CoreState& s = *cores_[i];
    CoreWatch& w = watch_->core(i);
    if (on) {
      w.code_hook = s.core->add_code_hook(1, 0, &Board::watch_code_entry, &s);
    } else {
      s.core->remove_hook(w.code_hook);
      w.code_hook = 0;
    }
    // Code hooks are compiled into translated code: code translated before
    // would run on unseen, code translated with the hook would keep calling it.
    s.core->drop_all_cache();
    w.passed.reset();
  }
  watch_->set_active(on);
}

bool Board::watching() const { return watch_->active(); }

bool Board::watch_block(int i, std::uint32_t address, bool thumb) {
  CoreState& s = *cores_[i];
  CoreWatch& w = watch_->core(i);
  w.block = address;
  w.thumb = thumb;
  if (watch_->empty()) return false;
  w.it = thumb ? it_state(s.core->reg(engine::Reg::CPSR)) : 0;
  // The stop just reported is passed: the core is back at that
  // instruction with the same count (maybe more than once, as a step cuts a
  // block short and runs it again). Counts only grow, so once the core has
  // run anything the pair never matches again.
  if (w.passed && w.passed->first == address && w.passed->second == s.icount) return false;
  if (!watch_predict(i, address)) return false;
  w.passed = std::make_pair(address, s.icount);
  return true;
}

void Board::watch_code(int i, std::uint32_t pc) {
  CoreState& s = *cores_[i];
  CoreWatch& w = watch_->core(i);
  if (w.undoing()) {  // the rest of a block after a watched access
    watch_journal(i, pc);
    return;
  }
  if (watch_->empty() || s.watch_hit) return;
  // Most loads and stores are LDR or STR with an immediate offset: one
  // register tells whether they come near a watched range.
  if (!w.thumb && pc - kCodeBase <= kCodeSize - 4) {
    const std::uint32_t insn = load_le32(code_bytes_ + (pc - kCodeBase));
    if ((insn & 0x0E000000u) == 0x04000000u) {
      const unsigned rn = (insn >> 16) & 0xF;
      const std::uint32_t base = rn == 15 ? pc + 8 : s.core->reg(static_cast<int>(rn));
      const std::uint32_t offset = insn & 0xFFF;
      const bool pre = insn & (1u << 24);
      const std::uint64_t first = !pre ? base : ((insn & (1u << 23)) ? base + offset : base - offset);
      const std::uint64_t end = (first & 0xFFFFFFFFu) + ((insn & (1u << 22)) ? 1 : 4);
      if (!watch_->near(first & 0xFFFFFFFFu, end)) return;
    }
  }
  if (!watch_predict(i, pc)) return;
  const bool counted = s.blk_valid && pc >= s.blk_start && pc < s.blk_start + s.blk_size;
  const std::uint64_t count =
      counted ? s.blk_before + instructions_between(s.blk_start, pc, w.thumb) : s.icount;
  w.passed = std::make_pair(pc, count);
  // The engine runs on to the block's end: keep what it changes.
  Result<std::shared_ptr<Core::Snapshot>> before = s.core->save();
  if (!before) {
    s.hook_failure = "watchpoint at " + hex(pc) + ": " + before.error();
    s.core->stop();
    return;
  }
  w.before = std::move(before).value();
  w.before_pc = pc;
  w.before_count = count;
  w.before_it = w.thumb ? watch_it_at(i, pc) : 0;
  watch_journal(i, pc);
  s.core->stop();
}

std::uint8_t Board::watch_it_at(int i, std::uint32_t pc) const {
  // The IT state in the middle of a block is the translator's, not the
  // engine's; follow it from the block's start, where the engine's is exact.
  const CoreWatch& w = watch_->core(i);
  std::uint8_t itstate = w.it;
  for (std::uint32_t a = w.block; a < pc;) {
    const std::uint8_t* p = host_pointer(a, 2);
    if (!p) break;
    const std::uint16_t half = load_le16(p);
    const std::optional<std::uint8_t> begins = it_begins(half);
    itstate = begins ? *begins : it_advance(itstate);
    a += thumb_width(half);
  }
  return itstate;
}

std::optional<MemoryAccess> Board::watch_decode(int i, std::uint32_t pc) const {
  return decode_access(i, pc, watch_->core(i).thumb);
}

bool Board::watch_predict(int i, std::uint32_t pc) {
  CoreState& s = *cores_[i];
  const CoreWatch& w = watch_->core(i);
  const std::optional<MemoryAccess> a = watch_decode(i, pc);
  if (!a) return false;
  const auto hit = watch_->hit(*a);
  if (!hit) return false;
  // A condition that fails makes no access. The flags (and a Thumb block's
  // IT state) are looked at only for an access that is watched.
  const unsigned cond = w.thumb ? it_condition(pc == w.block ? w.it : watch_it_at(i, pc)) : a->cond;
  if (cond != 0xE && !condition_passed(cond, s.core->reg(engine::Reg::CPSR))) return false;
  s.watch_hit = hit;
  return true;
}

void Board::watch_journal(int i, std::uint32_t pc) {
  // Registers come back with the snapshot; memory is what stores change.
  // A store whose condition fails changes nothing, and keeping its bytes
  // anyway puts back what was there.
  const std::optional<MemoryAccess> a = watch_decode(i, pc);
  if (!a || !a->store) return;
  const std::uint8_t* old = host_pointer(a->first, a->length);
  if (!old) return;  // not RAM: the device keeps no state but its log, which skips these stores
  watch_->core(i).journal.push_back({a->first, std::vector<std::uint8_t>(old, old + a->length)});
}

bool Board::undoing(int i) const { return watch_->core(i).undoing(); }

engine::Exit Board::watch_undo(int i, engine::Exit exit) {
  CoreState& s = *cores_[i];
  CoreWatch& w = watch_->core(i);
  if (!w.undoing()) return exit;
  // Whatever ended the run after the watched access (the block's end, a
  // fault, an SVC) is undone with it and happens again when the core runs on.
  for (auto it = w.journal.rbegin(); it != w.journal.rend(); ++it) {
    std::copy(it->bytes.begin(), it->bytes.end(), host_pointer(it->address, it->bytes.size()));
  }
  Core& c = *s.core;
  c.restore(*w.before);
  if (w.thumb) {
    const std::uint32_t it = w.before_it;
    const std::uint32_t cpsr = c.reg(engine::Reg::CPSR);
    c.set_reg(engine::Reg::CPSR, (cpsr & ~kCpsrIt) | ((it & 3u) << 25) | ((it >> 2) << 10));
  }
  c.set_reg(engine::Reg::PC, w.before_pc);
  s.icount = w.before_count;
  s.blk_valid = false;
  w.drop_undo();
  const auto hit = s.watch_hit;
  s.clear_events();
  s.watch_hit = hit;
  s.hook_stopped = false;
  return engine::Exit::Stopped;
}

}  // namespace sim
