// bench-trace: the free run of main's passes on core 0, untraced and with a
// trace of plot1, plot2 and period sampled once per pass (and every 10,000
// instructions), over the same number of instructions. Prints figures; it
// asserts nothing.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "board/board.h"
#include "trace/trace.h"

namespace {

constexpr std::uint64_t kInstructions = 200'000'000;  // about 40,000 passes
constexpr int kRounds = 5;

struct Figures {
  double seconds = 0;
  std::int64_t passes = 0;
  std::size_t rows = 0;
};

enum class Mode { Untraced, PerPass, Every10k };

// A fresh board at main, then the run.
sim::Result<Figures> measure(const std::string& image, Mode mode) {
  Figures best;
  {
    auto at_main = sim::bench::board_at_main(image);
    if (!at_main) return sim::Error{at_main.error()};
    sim::Board& b = **at_main;
    auto info = sim::trace::DebugInfo::open(image, [&b](const std::string& n) -> std::optional<std::uint32_t> {
      auto a = b.address_of(n);
      return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
    });
    if (!info) return sim::Error{info.error()};
    std::shared_ptr<const sim::trace::DebugInfo> shared(std::move(info).value());
    auto made = sim::trace::Trace::create(b, shared);
    if (!made) return sim::Error{made.error()};
    sim::trace::Trace& t = **made;
    if (sim::Status s = t.set_variables({"plot1", "plot2", "period"}); !s) return sim::Error{s.error()};
    if (mode == Mode::PerPass) {
      auto point = sim::trace::default_point(b);
      if (!point) return sim::Error{point.error()};
      if (sim::Status s = t.sample_at(*point); !s) return sim::Error{s.error()};
    } else if (mode == Mode::Every10k) {
      if (sim::Status s = t.sample_every(0, 10'000); !s) return sim::Error{s.error()};
    }
    sim::RunLimits run;
    run.max_instructions = kInstructions;
    const auto start = std::chrono::steady_clock::now();
    auto r = b.run(run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) return sim::Error{r.error()};
    if (r->kind != sim::StopKind::InstructionLimit) return sim::Error{std::string("run ended early: ") + sim::to_string(r->kind)};
    best.seconds = seconds;
    best.passes = static_cast<std::int32_t>(*b.read_u32(*b.address_of("mcount")));
    best.rows = t.rows().size();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : "build/sieve.elf";
  auto best = sim::bench::best_of_rounds<Figures>(kRounds, 3, [&image](int m) { return measure(image, static_cast<Mode>(m)); });
  if (!best) {
    std::fprintf(stderr, "bench-trace: %s\n", best.error().c_str());
    return 1;
  }
  const std::vector<Figures>& runs = *best;
  const Figures& untraced = runs[0];
  std::printf("bench-trace: %s, core 0 alone, %llu instructions, best of %d\n", image.c_str(),
              static_cast<unsigned long long>(kInstructions), kRounds);
  std::printf("  %-44s %10s %10s %8s %s\n", "run", "seconds", "passes/s", "rows", "speed vs untraced");
  auto line = [&](const char* what, const Figures& f) {
    std::printf("  %-44s %10.3f %10.0f %8zu %.3f\n", what, f.seconds, f.passes / f.seconds, f.rows,
                untraced.seconds / f.seconds);
  };
  line("untraced", runs[0]);
  line("trace plot1,plot2,period once per pass", runs[1]);
  line("trace plot1,plot2,period every 10,000", runs[2]);
  return 0;
}
