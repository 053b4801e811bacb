// bench-live: the free run of main's passes on core 0 without the live view
// and with a page attached (plot1, plot2, period and mcount sampled at the
// pass point, a client reading the event stream as a page does), over the
// same number of instructions; and what reaches the page. Prints figures;
// it asserts nothing.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_board.h"
#include "board/board.h"
#include "web/live.h"

namespace {

constexpr std::uint64_t kInstructions = 1'000'000'000;  // about 200,000 passes, a few seconds
constexpr int kRounds = 3;
constexpr int kSliceQuanta = 4;  // as the command line and the debugger server slice

struct Figures {
  double seconds = 0;
  std::int64_t passes = 0;
  std::uint64_t rows = 0;      // rows the client received
  std::uint64_t messages = 0;  // row events (batches) it received
};

// The command line runs the board free and stops it every 20 ms for the
// view (SliceTicker); the debugger server runs it in slices of 4 quanta
// whether a view is attached or not.
enum class Mode { Alone, Page, PageEveryPass, Sliced, SlicedPage };
constexpr int kModeCount = 5;
const char* const kModes[] = {"command line, without the view",
                              "command line, page (1000 rows/s at most)",
                              "command line, page (a row every pass)",
                              "debugger server's slices, without the view",
                              "debugger server's slices, page (1000 rows/s)"};
bool with_page(Mode m) { return m == Mode::Page || m == Mode::PageEveryPass || m == Mode::SlicedPage; }

// A page's stream: counts row events and rows until told to stop.
struct Client {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> rows{0}, messages{0};
  std::thread thread;

  void start(std::uint16_t port, const std::string& token) {
    thread = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(5, 0);
      std::string pending;
      c.Get(("/api/events?token=" + token).c_str(), [&](const char* data, std::size_t n) {
        pending.append(data, n);
        for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
          const std::string event = pending.substr(0, end);
          pending.erase(0, end + 2);
          if (event.rfind("event: rows", 0) != 0) continue;
          ++messages;
          std::uint64_t k = 0;
          for (std::size_t at = event.find("\"rows\":["); at != std::string::npos && (at = event.find("[", at + 1)) != std::string::npos;) ++k;
          rows += k;
        }
        return !stop.load();
      });
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

sim::Result<Figures> measure(const std::string& image, Mode mode) {
  auto at_main = sim::bench::board_at_main(image);
  if (!at_main) return sim::Error{at_main.error()};
  sim::Board& b = **at_main;

  std::unique_ptr<sim::web::LiveView> view;
  Client client;
  if (with_page(mode)) {
    sim::web::WebOptions o;
    o.endpoint.port = 0;
    o.page_dir = sim::web::default_page_dir();
    o.initial = {"plot1", "plot2", "period", "mcount"};
    o.max_rows_per_second = mode == Mode::PageEveryPass ? 100000 : 1000;
    auto v = sim::web::LiveView::attach(b, image, o);
    if (!v) return sim::Error{v.error()};
    view = std::move(v).value();
    const std::string url = view->url();
    client.start(view->port(), url.substr(url.find("token=") + 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connected before the run
  }

  sim::RunLimits run;
  run.max_instructions = kInstructions;
  int quanta = 0;
  const bool sliced = mode == Mode::Sliced || mode == Mode::SlicedPage;
  if (sliced) run.condition = [&quanta](const sim::Board&) { return ++quanta % kSliceQuanta == 0; };
  std::unique_ptr<sim::web::SliceTicker> ticker;
  if (view && !sliced) ticker = std::make_unique<sim::web::SliceTicker>(b);
  const auto start = std::chrono::steady_clock::now();
  sim::Result<sim::StopReason> r = sim::Error{"no run"};
  for (;;) {
    const std::uint64_t done = b.instructions(0);
    if (done >= kInstructions) break;
    run.max_instructions = kInstructions - done;
    r = b.run(run);
    if (!r) return sim::Error{r.error()};
    if (r->kind != sim::StopKind::Condition && r->kind != sim::StopKind::StopRequested) break;
    if (view) view->between_slices(true);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ticker.reset();
  if (b.instructions(0) < kInstructions) return sim::Error{std::string("run ended early: ") + sim::to_string(r->kind)};
  Figures f;
  f.seconds = seconds;
  f.passes = static_cast<std::int32_t>(*b.read_u32(*b.address_of("mcount")));
  if (view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the last batch
    client.finish();
    f.rows = client.rows;
    f.messages = client.messages;
    view.reset();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : "build/sieve.elf";
  auto best = sim::bench::best_of_rounds<Figures>(kRounds, kModeCount,
                                                 [&image](int m) { return measure(image, static_cast<Mode>(m)); });
  if (!best) {
    std::fprintf(stderr, "bench-live: %s\n", best.error().c_str());
    return 1;
  }
  const std::vector<Figures>& runs = *best;
  std::printf("bench-live: %s, core 0 alone, %llu instructions, best of %d; 4 variables (plot1, plot2, period, mcount)\n",
              image.c_str(), static_cast<unsigned long long>(kInstructions), kRounds);
  std::printf("  %-46s %8s %9s %14s %9s %9s\n", "run", "seconds", "passes/s", "vs no view", "rows/s", "events/s");
  for (int m = 0; m < kModeCount; ++m) {
    const Figures& f = runs[static_cast<std::size_t>(m)];
    const Figures& base = runs[m >= static_cast<int>(Mode::Sliced) ? static_cast<std::size_t>(Mode::Sliced) : 0];
    std::printf("  %-46s %8.3f %9.0f %14.3f", kModes[m], f.seconds, f.passes / f.seconds, base.seconds / f.seconds);
    if (with_page(static_cast<Mode>(m))) std::printf(" %9.0f %9.1f", f.rows / f.seconds, f.messages / f.seconds);
    std::printf("\n");
  }
  std::printf("  target: a page attached within 10%% of the same run without it (vs no view >= 0.90)\n");
  return 0;
}
