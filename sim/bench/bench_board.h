// What the benchmark programs share: a fresh board with the image at main,
// and the best of interleaved rounds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::bench {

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

}  // namespace sim::bench
