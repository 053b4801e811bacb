#include "web/live.h"

namespace sim::web {

std::string default_page_dir() { return SIEVE_WEB_PAGE_DIR; }

Result<std::unique_ptr<LiveView>> LiveView::attach(Board& board, const std::string& image, const WebOptions& options) {
  auto symbols = [&board](const std::string& name) -> std::optional<std::uint32_t> {
    Result<std::uint32_t> a = board.address_of(name);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  };
  // Two readers of the debug information: libdw's are not shared between
  // threads, and the server's requests run on its own.
  Result<std::unique_ptr<trace::DebugInfo>> mine = trace::DebugInfo::open(image, symbols);
  if (!mine) return Error{"live view: " + mine.error()};
  Result<std::unique_ptr<trace::DebugInfo>> theirs = trace::DebugInfo::open(image, symbols);
  if (!theirs) return Error{"live view: " + theirs.error()};
  Result<std::uint32_t> point = trace::default_point(board);
  if (!point) return Error{"live view: " + point.error()};
  std::optional<trace::Variable> pass;
  if (Result<trace::Variable> m = (*mine)->variable("mcount"); m && !m->array) pass = *m;

  std::unique_ptr<LiveView> view(new LiveView());
  Result<std::unique_ptr<Sampler>> sampler =
      Sampler::attach(board, view->feed_, *point, pass, options.max_rows_per_second);
  if (!sampler) return Error{sampler.error()};
  view->sampler_ = std::move(sampler).value();
  Result<std::unique_ptr<WebServer>> server = WebServer::start(options, view->feed_, std::move(theirs).value());
  if (!server) return Error{server.error()};
  view->server_ = std::move(server).value();
  view->sampler_->between_slices(false);
  return view;
}

LiveView::~LiveView() {
  // The server first: its threads read the feed that goes with the view.
  if (server_) server_->stop();
}

SliceTicker::SliceTicker(Board& board, std::chrono::milliseconds period)
    : thread_([this, &board, period] {
        while (!quit_.load()) {
          std::this_thread::sleep_for(period);
          if (!quit_.load()) board.request_stop();
        }
      }) {}

SliceTicker::~SliceTicker() {
  quit_.store(true);
  thread_.join();
}

}  // namespace sim::web
