// Speed of the simulated board on the image: passes of main per second and
// the time of one background count-down. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <string>

#include "board/board.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-sim IMAGE\n");
    return 2;
  }
  auto created = sim::Board::create();
  if (!created) {
    std::fprintf(stderr, "bench-sim: %s\n", created.error().c_str());
    return 1;
  }
  sim::Board& b = **created;
  if (sim::Status s = b.load(argv[1]); !s) {
    std::fprintf(stderr, "bench-sim: %s\n", s.error().c_str());
    return 1;
  }
  (void)b.reset();
  sim::RunLimits to_main;
  to_main.until = *b.address_of("main");
  (void)b.run(to_main);

  // Passes: free run of core 0 for a fixed time, counted by mcount.
  const std::uint32_t mcount = *b.address_of("mcount");
  sim::RunLimits slice;
  slice.max_instructions = 1'000'000;
  const auto t0 = Clock::now();
  double seconds = 0;
  while (seconds < 3.0) {
    (void)b.run(slice);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double passes = *b.read_u32(mcount);
  std::printf("sim passes_per_second %.0f (%.0f passes in %.2f s, %.1f M instructions/s)\n", passes / seconds, passes,
              seconds, b.instructions(0) / seconds / 1e6);

  // Count-down on core 1 alone: 1,000,000 decrements timed, scaled to 10,000,000.
  (void)b.start_secondary();
  sim::RunLimits to_bg;
  to_bg.until = *b.address_of("background");
  to_bg.only_core = 1;
  (void)b.run(to_bg);
  const std::uint32_t bcnt1 = *b.address_of("bcnt1");
  sim::RunLimits core1;
  core1.only_core = 1;
  core1.condition = [bcnt1](const sim::Board& board) {
    auto v = board.read_u32(bcnt1);
    return v && *v != 0 && *v <= 9'000'000;
  };
  const auto t1 = Clock::now();
  (void)b.run(core1);
  const double part = std::chrono::duration<double>(Clock::now() - t1).count();
  const double done = 10'000'000.0 - *b.read_u32(bcnt1);
  std::printf("sim countdown_seconds %.2f (%.0f decrements in %.2f s, scaled to 10,000,000)\n", part * 1e7 / done, done,
              part);
  return 0;
}
