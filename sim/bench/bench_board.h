// What the benchmark programs share: their arguments and failure messages,
// a fresh board with the image at main, and the best of interleaved rounds.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::bench {

// Says on stderr what went wrong, after the program's name; the exit
// status of a failed benchmark.
inline int fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  return 1;
}

// Argument `n` as a whole number (digits only), or `fallback` where there
// are fewer arguments.
inline Result<std::uint64_t> count_argument(int argc, char** argv, int n, std::uint64_t fallback) {
  if (argc <= n) return fallback;
  const char* text = argv[n];
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE) {
    return Error{std::string("argument ") + std::to_string(n) + " \"" + text + "\" is not a whole number"};
  }
  return static_cast<std::uint64_t>(value);
}

// A fresh board with `image` loaded, reset and run to main on core 0.
inline Result<std::unique_ptr<Board>> board_at_main(const std::string& image, BoardOptions options = {}) {
  auto created = Board::create(options);
  if (!created) return Error{created.error()};
  std::unique_ptr<Board> b = std::move(created).value();
  if (Status s = b->load(image); !s) return Error{s.error()};
  Result<std::uint32_t> main_at = b->address_of("main");
  if (!main_at) return Error{main_at.error()};
  if (Status s = b->reset(); !s) return Error{s.error()};
  RunLimits to_main;
  to_main.until = *main_at;
  if (auto r = b->run(to_main); !r) return Error{r.error()};
  return b;
}

// `measure(mode)` for each of `modes` modes, `rounds` times over. The rounds
// interleave the modes, so that a change of the machine's load falls on all
// of them; each mode keeps its fastest round (the least `seconds`).
template <class Figures, class Measure>
Result<std::vector<Figures>> best_of_rounds(int rounds, int modes, Measure measure) {
  std::vector<Figures> best(static_cast<std::size_t>(modes));
  for (int round = 0; round < rounds; ++round) {
    for (int m = 0; m < modes; ++m) {
      Result<Figures> f = measure(m);
      if (!f) return Error{f.error()};
      Figures& kept = best[static_cast<std::size_t>(m)];
      if (round == 0 || f->seconds < kept.seconds) kept = *f;
    }
  }
  return best;
}

// The median of some figures, with the least and the greatest: one figure
// measured again and again on a shared host.
struct Spread {
  double median = 0, low = 0, high = 0;
  std::size_t n = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back(), n};
}

}  // namespace sim::bench
