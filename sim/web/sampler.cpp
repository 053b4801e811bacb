#include "web/sampler.h"

#include <cmath>

namespace sim::web {

namespace {
// How often the page gets the cores' state and the values as they are now.
constexpr std::chrono::milliseconds kPublishRunning{100};
constexpr std::chrono::milliseconds kPublishHalted{500};
// How long the pass rate is measured before the stride follows it.
constexpr std::chrono::milliseconds kRateWindow{1000 / Sampler::kWindowsPerSecond};
constexpr std::size_t kWritesShown = 8;
}  // namespace

Result<std::unique_ptr<Sampler>> Sampler::attach(Board& board, Feed& feed, std::uint32_t pass_point,
                                                 std::optional<trace::Variable> pass, unsigned max_rows_per_second) {
  std::unique_ptr<Sampler> s(new Sampler(board, feed, std::move(pass), max_rows_per_second));
  Sampler* self = s.get();
  Result<Board::ProbeId> id = board.add_probe(pass_point, [self](Board&, int core) { self->on_pass(core); });
  if (!id) return Error{"live view: " + id.error()};
  s->probe_ = *id;
  return s;
}

Sampler::~Sampler() {
  if (probe_) (void)board_.remove_probe(*probe_);
}

std::uint64_t Sampler::stride_for(double passes_per_second, unsigned max_rows_per_second) {
  const double need = passes_per_second / (max_rows_per_second ? max_rows_per_second : 1);
  std::uint64_t step = 1;
  for (;;) {
    for (std::uint64_t m : {1, 2, 5}) {
      if (static_cast<double>(step * m) >= need) return step * m;
    }
    if (step > (std::uint64_t{1} << 60)) return step;
    step *= 10;
  }
}

std::int64_t Sampler::read_pass() const {
  if (!pass_) return -1;
  Result<std::vector<std::uint8_t>> b = board_.read_memory(pass_->address, pass_->type.size);
  return b ? static_cast<std::int64_t>(trace::decode(pass_->type, b->data())) : -1;
}

void Sampler::read_values(bool scalars_only, std::vector<std::uint64_t>* out) const {
  out->clear();
  for (const trace::Variable& v : columns_) {
    if (scalars_only && v.array) continue;
    const std::size_t bytes = static_cast<std::size_t>(v.count - 1) * v.stride + v.type.size;
    Result<std::vector<std::uint8_t>> b = board_.read_memory(v.address, bytes);
    for (std::uint32_t k = 0; k < v.count; ++k) {
      out->push_back(b ? trace::decode(v.type, b->data() + static_cast<std::size_t>(k) * v.stride) : 0);
    }
  }
}

void Sampler::on_pass(int core) {
  // The pass point is in main, which only the primary core runs.
  if (core != 0) return;
  ++passes_;
  if (++since_row_ < stride_) return;
  since_row_ = 0;
  if (rows_this_window_ >= window_budget_) {
    ++held_back_;
    return;
  }
  ++rows_this_window_;
  ++rows_;
  Row row;
  row.selection = selection_;
  row.pass = read_pass();
  for (int c = 0; c < kCoreCount; ++c) row.instructions[static_cast<std::size_t>(c)] = board_.instructions(c);
  read_values(true, &row.values);
  feed_.push_row(std::move(row));
}

void Sampler::publish(bool running) {
  State s;
  s.selection = selection_;
  s.running = running;
  s.pass = read_pass();
  for (int c = 0; c < kCoreCount; ++c) {
    CoreView& view = s.cores[static_cast<std::size_t>(c)];
    view.started = board_.started(c);
    view.instructions = board_.instructions(c);
    view.running = running && view.started && view.instructions != last_counts_[static_cast<std::size_t>(c)];
    last_counts_[static_cast<std::size_t>(c)] = view.instructions;
    if (Result<std::uint32_t> pc = board_.read_register(c, Reg::PC)) {
      view.pc = *pc;
      if (std::optional<Symbol> sym = board_.symbol_at(*pc)) view.routine = sym->name;
    }
  }
  read_values(false, &s.values);
  s.stride = stride_;
  s.passes_per_second = running ? passes_per_second_ : 0;
  s.rows_per_second = running ? rows_per_second_ : 0;
  s.rows_held_back = held_back_;
  s.writes = writes_;
  feed_.publish(std::move(s));
}

void Sampler::between_slices(bool running) {
  const Clock::time_point now = Clock::now();
  bool changed = running != was_running_;
  if (std::uint64_t selection = 0; feed_.take_selection(selection_, &columns_, &selection)) {
    selection_ = selection;
    changed = true;
  }
  for (const trace::Assignment& w : feed_.take_writes()) {
    Status done = trace::apply(board_, w);
    const std::int64_t pass = read_pass();
    std::string what = done ? w.variable.name + " written" : "not written: " + done.error();
    if (pass >= 0) what += " (after pass " + std::to_string(pass) + ")";
    writes_.push_back(what);
    if (writes_.size() > kWritesShown) writes_.erase(writes_.begin());
    changed = true;
  }
  const auto window = now - window_start_;
  if (window >= kRateWindow) {
    rows_this_window_ = 0;
    const double seconds = std::chrono::duration<double>(window).count();
    if (running && was_running_) {
      passes_per_second_ = static_cast<double>(passes_ - window_passes_) / seconds;
      rows_per_second_ = static_cast<double>(rows_ - window_rows_) / seconds;
      stride_ = stride_for(passes_per_second_, max_rows_);
    }
    window_start_ = now;
    window_passes_ = passes_;
    window_rows_ = rows_;
  }
  const auto every = running ? kPublishRunning : kPublishHalted;
  if (changed || now - last_publish_ >= every) {
    publish(running);
    last_publish_ = now;
  }
  was_running_ = running;
}

}  // namespace sim::web
