#include "trace/trace.h"

#include "trace/files.h"

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sim::trace {

namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// ARM MOVW / MOVT with their register and 16-bit immediate.
bool movw(std::uint32_t insn, unsigned* rd, std::uint32_t* imm) {
  if ((insn & 0x0FF00000) != 0x03000000) return false;
  *rd = (insn >> 12) & 0xF;
  *imm = ((insn >> 4) & 0xF000) | (insn & 0xFFF);
  return true;
}
bool movt(std::uint32_t insn, unsigned* rd, std::uint32_t* imm) {
  if ((insn & 0x0FF00000) != 0x03400000) return false;
  *rd = (insn >> 12) & 0xF;
  *imm = ((insn >> 4) & 0xF000) | (insn & 0xFFF);
  return true;
}

}  // namespace

Result<std::uint32_t> default_point(const Board& board) {
  Result<Symbol> main = board.symbol("main");
  if (!main || !main->function) return Error{"the image has no routine 'main' for the default trace point"};
  Result<std::uint32_t> hook = board.address_of("watchdogTrigger");
  if (!hook) return Error{"the image has no 'watchdogTrigger' for the default trace point; name one with --trace-at"};
  // main is ARM code built at -O0: the test loads the hook's address with a
  // MOVW/MOVT pair; the statement starts at the MOVW.
  const std::uint32_t begin = main->address & ~1u;
  const std::uint32_t end = begin + (main->size ? main->size : 0x400);
  for (std::uint32_t a = begin; a + 8 <= end; a += 4) {
    Result<std::uint32_t> w0 = board.read_u32(a);
    Result<std::uint32_t> w1 = board.read_u32(a + 4);
    if (!w0 || !w1) break;
    unsigned r0 = 0, r1 = 0;
    std::uint32_t lo = 0, hi = 0;
    if (movw(*w0, &r0, &lo) && movt(*w1, &r1, &hi) && r0 == r1 && ((hi << 16) | lo) == *hook) return a;
  }
  return Error{"main has no test of watchdogTrigger for the default trace point; name one with --trace-at"};
}

Result<std::uint32_t> code_point(const Board& board, const DebugInfo& info, const std::string& where) {
  if (where.empty()) return Error{"no code point given (a routine, an address or FILE:LINE)"};
  const std::size_t colon = where.rfind(':');
  if (colon != std::string::npos && colon + 1 < where.size() && where.find("::") == std::string::npos &&
      where.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    // The digits whole: a line past int's range is refused, not wrapped.
    errno = 0;
    const unsigned long long line = std::strtoull(where.c_str() + colon + 1, nullptr, 10);
    if (errno != 0 || line == 0 || line > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
      return Error{"'" + where + "': there is no line " + where.substr(colon + 1) + " (lines are 1 to " +
                   std::to_string(std::numeric_limits<int>::max()) + ")"};
    }
    return info.line_address(where.substr(0, colon), static_cast<int>(line));
  }
  std::uint32_t address = 0;
  if (std::isdigit(static_cast<unsigned char>(where[0]))) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(where.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return Error{"'" + where + "' is not an address"};
    address = static_cast<std::uint32_t>(v);
  } else {
    Result<Symbol> s = board.symbol(where);
    if (!s) return Error{"no routine '" + where + "' in the image"};
    if (!s->function) return Error{"'" + where + "' is not a routine (it is data at " + hex(s->address) + ")"};
    address = s->address;
  }
  const std::uint32_t at = address & ~1u;
  const bool code = at >= kCodeBase && at - kCodeBase < kCodeSize;
  const bool ram = at < kRamBase + kRamSize;
  if (!code && !ram) return Error{"'" + where + "' (" + hex(address) + ") is not in the board's code or RAM"};
  return address;
}

Result<Assignment> assignment(const DebugInfo& info, const std::string& text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return Error{"'" + text + "' is not VAR=VALUE"};
  Result<Variable> v = info.variable(text.substr(0, eq));
  if (!v) return Error{v.error()};
  if (v->array) return Error{"'" + v->name + "' is an array; set one element (" + v->name + "[0]=...)"};
  auto bits = encode(v->type, text.substr(eq + 1));
  if (!bits) return Error{v->name + ": " + bits.error()};
  return Assignment{*v, bits->first, bits->second};
}

Status apply(Board& board, const Assignment& a) {
  const Scalar& t = a.variable.type;
  Result<std::vector<std::uint8_t>> old = board.read_memory(a.variable.address, t.size);
  if (!old) return Error{a.variable.name + ": " + old.error()};
  std::uint64_t raw = 0;
  for (unsigned i = 0; i < t.size; ++i) raw |= static_cast<std::uint64_t>((*old)[i]) << (8 * i);
  raw = (raw & ~a.mask) | (a.bits & a.mask);
  std::vector<std::uint8_t> bytes(t.size);
  for (unsigned i = 0; i < t.size; ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
  if (Status s = board.write_memory(a.variable.address, bytes); !s) return Error{a.variable.name + ": " + s.error()};
  return {};
}

Result<std::unique_ptr<Trace>> Trace::create(Board& board, std::shared_ptr<const DebugInfo> info) {
  if (!info) return Error{"trace: no debug information"};
  std::unique_ptr<Trace> t(new Trace(board, std::move(info)));
  if (Result<Variable> m = t->info_->variable("mcount"); m && !m->array) t->pass_ = *m;
  return t;
}

Trace::~Trace() { stop_sampling(); }

Status Trace::set_variables(const std::vector<std::string>& names, std::size_t rows) {
  if (names.empty()) return Error{"trace: no variable named"};
  std::vector<Variable> columns;
  std::size_t width = 0;
  for (const std::string& n : names) {
    Result<Variable> v = info_->variable(n);
    if (!v) return Error{v.error()};
    width += v->count;
    columns.push_back(*v);
  }
  if (rows == 0) return Error{"trace: a ring of 0 rows keeps nothing"};
  if (width > kMaxValues) {
    return Error{"trace: the columns hold " + std::to_string(width) + " values a row; a trace keeps at most " +
                 std::to_string(kMaxValues)};
  }
  const std::size_t fit = std::max<std::size_t>(1, kMaxValues / width);
  columns_ = std::move(columns);
  ring_ = std::make_unique<Ring>(std::min(rows, fit), width);
  read_errors_ = 0;
  return {};
}

void Trace::stop_sampling() {
  if (probe_) {
    (void)board_.remove_probe(*probe_);
    probe_.reset();
  }
  if (ticking_) {
    (void)board_.set_tick(tick_core_, 0, {});
    ticking_ = false;
  }
}

Status Trace::sample_at(std::uint32_t address) {
  if (columns_.empty()) return Error{"trace: name the variables first"};
  stop_sampling();
  Result<Board::ProbeId> id = board_.add_probe(address, [this](Board&, int core) { sample(core); });
  if (!id) return Error{id.error()};
  probe_ = *id;
  std::optional<Symbol> s = board_.symbol_at(address & ~1u);
  point_ = "at " + hex(address);
  if (s) point_ += " (" + s->name + (s->address == (address & ~1u) ? "" : "+" + std::to_string((address & ~1u) - s->address)) + ")";
  return {};
}

Status Trace::sample_every(int core, std::uint64_t every) {
  if (columns_.empty()) return Error{"trace: name the variables first"};
  if (every == 0) return Error{"trace: every 0 instructions is no interval"};
  stop_sampling();
  if (Status s = board_.set_tick(core, every, [this](Board&, int c) { sample(c); }); !s) return s;
  ticking_ = true;
  tick_core_ = core;
  point_ = "every " + std::to_string(every) + " instructions of core " + std::to_string(core);
  return {};
}

void Trace::off() { stop_sampling(); }

void Trace::sample(int core) {
  RowHead head;
  head.core = core;
  head.instructions = board_.instructions(core);
  if (pass_) {
    Result<std::vector<std::uint8_t>> b = board_.read_memory(pass_->address, pass_->type.size);
    if (b) head.pass = static_cast<std::int64_t>(decode(pass_->type, b->data()));
  }
  std::uint64_t* out = ring_->push(head);
  for (const Variable& v : columns_) {
    const std::size_t bytes = static_cast<std::size_t>(v.count - 1) * v.stride + v.type.size;
    Result<std::vector<std::uint8_t>> b = board_.read_memory(v.address, bytes);
    for (std::uint32_t k = 0; k < v.count; ++k) {
      if (b) {
        *out++ = decode(v.type, b->data() + static_cast<std::size_t>(k) * v.stride);
      } else {
        *out++ = 0;
        ++read_errors_;
      }
    }
  }
}

std::string Trace::status() const {
  std::string names;
  for (const Variable& v : columns_) names += (names.empty() ? "" : ", ") + v.name;
  std::string s = "trace " + std::string(on() ? "on" : "off") + ": " + (names.empty() ? "no variables" : names) +
                  "; sampling " + (on() ? point_ : "stopped") + "; " + std::to_string(ring_->size()) + " rows kept of " +
                  std::to_string(ring_->capacity()) + ", " + std::to_string(ring_->dropped()) + " oldest dropped";
  if (read_errors_) s += ", " + std::to_string(read_errors_) + " values unreadable (written as 0)";
  return s + "\n";
}

Status write_csv(const std::vector<Variable>& columns, const std::optional<Variable>& pass, const Ring& rows,
                 const CsvSink& out) {
  std::string header = "core (int),instructions (unsigned long long)";
  if (pass) header += ",mcount (" + pass->type.c_type + ")";
  for (const Variable& v : columns) {
    if (!v.array) {
      header += "," + v.name + " (" + v.type.c_type + ")";
      continue;
    }
    for (std::uint32_t k = 0; k < v.count; ++k) header += "," + v.name + "[" + std::to_string(k) + "] (" + v.type.c_type + ")";
  }
  header += "\n";
  if (Status s = out(header); !s) return s;
  std::string line;
  char number[40];
  auto put = [&](auto value) {
    const auto r = std::to_chars(number, number + sizeof number, value);
    line.append(number, r.ptr);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowHead& h = rows.head(i);
    line.clear();
    put(h.core);
    line += ',';
    put(h.instructions);
    if (pass) {
      line += ',';
      put(h.pass);
    }
    const std::uint64_t* v = rows.values(i);
    for (const Variable& c : columns) {
      for (std::uint32_t k = 0; k < c.count; ++k) {
        line += ',';
        append_formatted(line, c.type, *v++);
      }
    }
    line += '\n';
    if (Status s = out(line); !s) return s;
  }
  return {};
}

Status Trace::save_csv(const std::string& path, const std::function<bool()>& cancelled) const {
  Result<std::string> target = output_path(path);
  if (!target) return Error{"trace: " + target.error()};
  Result<AtomicFile> created = AtomicFile::create(*target);
  if (!created) return Error{"trace: " + created.error()};
  AtomicFile file = std::move(created).value();
  Status s = write_csv([&](std::string_view text) -> Status {
    if (cancelled && cancelled()) return Error{"trace: " + path + ": not written, the run was interrupted"};
    return file.write(text);
  });
  if (!s) return s;
  if (Status c = file.commit(); !c) return Error{"trace: " + c.error()};
  return {};
}

}  // namespace sim::trace
