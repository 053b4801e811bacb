#include "cli/report.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"

namespace sim::cli {

namespace {

// Reads named variables; the first failure is kept and reported once.
class Vars {
 public:
  explicit Vars(Board& b) : b_(b) {}
  std::uint32_t word(const std::string& name, std::uint32_t offset = 0) { return u32(addr(name) + offset); }
  std::int16_t half(const std::string& name, std::uint32_t offset = 0) {
    Result<std::uint16_t> v = b_.read_u16(addr(name) + offset);
    if (!v) fail(v.error());
    return v ? static_cast<std::int16_t>(*v) : 0;
  }
  std::uint8_t byte(std::uint32_t a) {
    Result<std::uint8_t> v = b_.read_u8(a);
    if (!v) fail(v.error());
    return v ? *v : 0;
  }
  std::uint32_t u32(std::uint32_t a) {
    Result<std::uint32_t> v = b_.read_u32(a);
    if (!v) fail(v.error());
    return v ? *v : 0;
  }
  std::uint32_t addr(const std::string& name) {
    Result<std::uint32_t> a = b_.address_of(name);
    if (!a) fail(a.error());
    return a ? *a : 0;
  }
  std::string text(std::uint32_t a, std::size_t max = 40) {
    std::string s;
    for (std::size_t n = 0; n < max; ++n) {
      const std::uint8_t c = byte(a + static_cast<std::uint32_t>(n));
      if (c == 0) break;
      s += static_cast<char>(c);
    }
    return s;
  }
  void fail(const std::string& e) {
    if (error.empty()) error = e;
  }
  std::string error;

 private:
  Board& b_;
};

std::string plot(const std::vector<int>& samples, int lo, int hi, int rows) {
  std::string out;
  for (int r = 0; r < rows; ++r) {
    const double top = hi - (hi - lo) * (r / static_cast<double>(rows));
    const double bottom = hi - (hi - lo) * ((r + 1) / static_cast<double>(rows));
    char label[16];
    std::snprintf(label, sizeof label, "%7d |", static_cast<int>(top));
    out += label;
    for (int v : samples) out += (v <= top && (v > bottom || (r == rows - 1 && v >= bottom))) ? '*' : ' ';
    out += '\n';
  }
  return out;
}

// Why a run stopped, for a message: a lockup says where and how.
std::string stop_text(const StopReason& stop) {
  return stop.kind == StopKind::Lockup ? describe_lockup(stop) : to_string(stop.kind);
}

// Every run has a limit: the firmware may loop without end (a jump into
// junk, an exception loop), and the page must come all the same.
constexpr std::uint64_t kRunLimit = 100'000'000;

// The page, one section a step, each step running the board on from where
// the one before left it.
class Page {
 public:
  Page(const Options& o, std::FILE* out, Board& b, bool& locked_up)
      : o_(o), out_(out), b_(b), v_(b), locked_up_(locked_up) {}

  Status reset();
  Status passes();
  Status last_pass();
  Status steer();
  Status secondary();
  void shown_and_totals();
  // A variable that could not be read on the way fails the page at its end.
  Status read_failure() const { return v_.error.empty() ? Status{} : Status{Error{v_.error}}; }

 private:
  Error unexpected(const std::string& what, const StopReason& stop) {
    locked_up_ = stop.kind == StopKind::Lockup;
    return Error{what + ": " + stop_text(stop)};
  }
  // On to the sieve call of the next pass.
  RunLimits to_sieve() {
    RunLimits rest;
    rest.until = v_.addr("sieve");
    rest.max_instructions = kRunLimit;
    return rest;
  }

  const Options& o_;
  std::FILE* out_;
  Board& b_;
  Vars v_;
  bool& locked_up_;
};

// Reset: from the reset vector to main.
Status Page::reset() {
  RunLimits to_main;
  to_main.until = v_.addr("main");
  to_main.max_instructions = 10'000'000;
  if (!v_.error.empty()) return Error{v_.error};
  Result<StopReason> r = b_.run(to_main);
  if (!r) return Error{r.error()};
  if (r->kind != StopKind::AddressReached) return unexpected("main not reached", *r);
  std::size_t pattern_words = 0;
  const Region& ram = b_.memory().region(RegionId::Ram);
  const Region& code = b_.memory().region(RegionId::Code);
  for (std::uint32_t a = ram.base(); a < ram.end(); a += 4) pattern_words += v_.u32(a) == kRamPowerOnWord;
  std::fprintf(out_, "sieve-sim: %s on the simulated board (%d cores, %u KiB RAM at 0x%X, code at 0x%08X)\n",
               o_.image.c_str(), kCoreCount, ram.size() / 1024, ram.base(), code.base());
  std::fprintf(out_, "RESET  %llu instructions to main; RAM initialised (%zu of %u words still hold the power-on pattern)\n",
               static_cast<unsigned long long>(b_.instructions(0)), pattern_words, ram.size() / 4);
  std::fprintf(out_, "       watchdog stores:");
  for (const DeviceStore& d : b_.watchdog_log()) {
    std::fprintf(out_, " [%08X]=%u@%llu", d.address, d.value, static_cast<unsigned long long>(d.instructions));
  }
  std::fprintf(out_, "%s; watchdogTrigger = 0x%08X\n", b_.watchdog_log().empty() ? " none" : "", v_.word("watchdogTrigger"));
  return {};
}

// Passes: counted at the sieve call of each pass (after the waves moved)
// by a probe, which also takes the page's samples there. The board runs
// on through them (a stop per pass would cost the engine its way in and
// out and the block before the stop translated again, every pass), and
// the last pass's probe ends the run before its next block (inside
// sieve, which leaves the waves as they were).
Status Page::passes() {
  const int columns = 100;
  const int per_column = std::max(1, o_.passes / columns);
  const std::uint32_t plot1 = v_.addr("plot1"), plot2 = v_.addr("plot2");
  if (!v_.error.empty()) return Error{v_.error};
  std::vector<int> p1, p2;
  int seen = 0;
  Result<Board::ProbeId> counter = b_.add_probe(v_.addr("sieve"), [&](Board& board, int core) {
    if (core != 0 || seen == o_.passes) return;
    if (seen++ % per_column == 0) {
      for (auto [address, samples] : {std::pair{plot1, &p1}, std::pair{plot2, &p2}}) {
        Result<std::uint16_t> h = board.read_u16(address);
        if (!h) v_.fail(h.error());
        samples->push_back(h ? static_cast<std::int16_t>(*h) : 0);
      }
    }
    if (seen == o_.passes) board.request_stop();
  });
  if (!counter) return Error{counter.error()};
  RunLimits all_passes;
  all_passes.max_instructions = kRunLimit * static_cast<std::uint64_t>(o_.passes);
  Result<StopReason> r = b_.run(all_passes);
  if (Status s = b_.remove_probe(*counter); !s) return s;
  if (!r) return Error{r.error()};
  if (r->kind != StopKind::StopRequested) return unexpected("pass " + std::to_string(seen + 1), *r);
  std::fprintf(out_, "PASSES %d passes; mcount %d, period %d, plot1 %d, plot2 %d (one column per %d passes)\n", o_.passes,
               static_cast<int>(v_.word("mcount")), static_cast<int>(v_.word("period")), v_.half("plot1"),
               v_.half("plot2"), per_column);
  std::fputs(" plot1 triangle\n", out_);
  std::fputs(plot(p1, -15060, 15000, 6).c_str(), out_);
  std::fputs(" plot2 square\n", out_);
  std::fputs(plot(p2, -25000, 25000, 2).c_str(), out_);
  return {};
}

// Let the pass finish the sieve and the datas stores, then show what it left.
Status Page::last_pass() {
  Result<StopReason> r = b_.run(to_sieve());
  if (!r) return Error{r.error()};
  if (r->kind != StopKind::AddressReached) return unexpected("the pass after the last", *r);
  std::string primes;
  const std::uint32_t flags = v_.addr("flags");
  for (std::uint32_t i = 0; i < 19; ++i) {
    if (v_.byte(flags + i)) primes += " " + std::to_string(2 * i + 3);
  }
  std::fprintf(out_, "       primes in flags:%s\n", primes.c_str());
  std::string list;
  std::uint32_t node = v_.word("ast", 8);  // ast.left
  for (int n = 0; node != 0 && n < 10; ++n) {
    list += " " + v_.text(v_.u32(node)) + "(" + std::to_string(static_cast<int>(v_.u32(node + 4))) + ")";
    node = v_.u32(node + 8);
  }
  std::fprintf(out_, "       list from ast:%s\n", list.c_str());
  std::fprintf(out_, "       encoded text \"%s\"; datas.l[0] 0x%08X; vshortrecord x %d y %d\n",
               v_.text(v_.addr("x1")).c_str(), v_.word("datas"), v_.half("vshortrecord"), v_.half("vshortrecord", 2));
  return {};
}

// Steering: a short period for a few passes, then main told to return.
Status Page::steer() {
  const std::uint32_t period = v_.addr("period");
  if (Status s = b_.write_u32(period, 3); !s) return s;
  std::string p3;
  const RunLimits next_pass = to_sieve();
  for (int n = 0; n < 6; ++n) {
    Result<StopReason> r = b_.run(next_pass);
    if (!r) return Error{r.error()};
    if (r->kind != StopKind::AddressReached) return unexpected("steering with period 3", *r);
    p3 += " " + std::to_string(v_.half("plot1"));
  }
  std::fprintf(out_, "STEER  period 3: plot1%s\n", p3.c_str());
  if (Status s = b_.write_u32(period, 1000); !s) return s;
  if (Status s = b_.write_u32(v_.addr("vint"), 0); !s) return s;
  RunLimits to_exit;
  to_exit.until = v_.addr("_exit.crt0");
  to_exit.max_instructions = 10'000'000;
  Result<StopReason> r = b_.run(to_exit);
  if (!r) return Error{r.error()};
  if (r->kind == StopKind::Lockup) return unexpected("vint = 0", *r);
  std::fprintf(out_, "       vint = 0: main returned, core 0 %s _exit.crt0 after mcount %d\n",
               r->kind == StopKind::AddressReached ? "parked at" : "did NOT reach", static_cast<int>(v_.word("mcount")));
  return {};
}

Status Page::secondary() {
  if (!o_.secondary) {
    std::fputs("CORE 1 not started (--secondary starts it)\n", out_);
    return {};
  }
  if (Status s = b_.start_secondary(); !s) return s;
  RunLimits some;
  some.only_core = 1;
  some.max_instructions = 2'000'000;
  Result<StopReason> r = b_.run(some);
  if (!r) return Error{r.error()};
  if (r->kind == StopKind::Lockup) return unexpected("core 1", *r);
  const std::uint32_t bcnt1 = v_.addr("bcnt1");
  std::fprintf(out_, "CORE 1 started at _start_secondary; after %llu instructions bcnt1 %d, bcnt2 %d\n",
               static_cast<unsigned long long>(b_.instructions(1)), static_cast<int>(v_.u32(bcnt1)),
               static_cast<int>(v_.word("bcnt2")));
  return {};
}

// The variables asked for with --show, and the exceptions taken.
void Page::shown_and_totals() {
  for (const std::string& name : o_.show) {
    Result<Symbol> s = b_.symbol(name);
    if (!s) {
      std::fprintf(out_, "SHOW   %s: %s\n", name.c_str(), s.error().c_str());
      continue;
    }
    std::fprintf(out_, "SHOW   %s @0x%08X = 0x%08X\n", name.c_str(), s->address, v_.u32(s->address));
  }
  // The log keeps only the last entries; its total counts them all.
  if (const std::uint64_t taken = b_.exception_totals().all) {
    std::fprintf(out_, "EXCEPTIONS %llu taken\n", static_cast<unsigned long long>(taken));
  }
}

}  // namespace

Status run_report(const Options& o, std::FILE* out, bool* locked_up) {
  bool ignored = false;
  if (!locked_up) locked_up = &ignored;
  *locked_up = false;
  Result<std::unique_ptr<Board>> created = Board::create(board_options(o));
  if (!created) return Error{created.error()};
  Board& b = **created;
  if (Status s = b.load(o.image); !s) return s;
  if (Status s = b.reset(); !s) return s;
  Page page(o, out, b, *locked_up);
  if (Status s = page.reset(); !s) return s;
  if (Status s = page.passes(); !s) return s;
  if (Status s = page.last_pass(); !s) return s;
  if (Status s = page.steer(); !s) return s;
  if (Status s = page.secondary(); !s) return s;
  page.shown_and_totals();
  return page.read_failure();
}

}  // namespace sim::cli
