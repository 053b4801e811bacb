// The live view attached to a board: the web server on its own threads and
// the sampler on the board's, joined by a Feed. The run loop calls
// between_slices() between slices of the cores and now and then while they
// are halted; that is all it does for the view.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// For a run loop that lets the board run free (the command line): asks the
// board to stop every `period`, from a thread of its own, so that the loop
// can call between_slices() and run on. Slicing by quanta instead would
// leave the engine at every quantum, which costs a third of the speed.
// Board::request_stop() is the one call the board takes from any thread.
class SliceTicker {
 public:
  explicit SliceTicker(Board& board, std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~SliceTicker();
  SliceTicker(const SliceTicker&) = delete;
  SliceTicker& operator=(const SliceTicker&) = delete;

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace sim::web
