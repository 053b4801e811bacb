// The live view attached to a board: the web server on its own threads and
// the sampler on the board's, joined by a Feed. The run loop calls
// between_slices() between slices of the cores and now and then while they
// are halted; that is all it does for the view.
#pragma once

#include <memory>
#include <string>

#include "board/board.h"
#include "web/feed.h"
#include "web/sampler.h"
#include "web/server.h"

namespace sim::web {

// The page's files in the build tree (the build copies them there).
std::string default_page_dir();

class LiveView {
 public:
  // `image`: the file the board loaded, for the variables' names and types.
  static Result<std::unique_ptr<LiveView>> attach(Board& board, const std::string& image, const WebOptions& options);
  ~LiveView();

  void between_slices(bool running) { sampler_->between_slices(running); }
  std::string url() const { return server_->url(); }
  std::uint16_t port() const { return server_->port(); }

 private:
  LiveView() = default;
  Feed feed_;
  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace sim::web
