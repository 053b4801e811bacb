// The live view's web server: one page (HTML, a small script and the chart
// library, read from the build tree at start and kept in memory: no request
// names a file), a list of the image's variables, the choice of variables,
// writes from the page, and a stream of rows and state (server-sent
// events). It runs on threads of its own (cpp-httplib's pool) and meets the
// run loop only through the Feed. Every request is checked by Access.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace/variables.h"
#include "web/access.h"
#include "web/feed.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace sim::web {

struct WebOptions {
  Endpoint endpoint;
  bool read_only = false;          // --web-read-only: no writes from the page
  std::string page_dir;            // where the build put the page's files
  unsigned max_rows_per_second = 1000;
  // Variables chosen when the page opens (--trace, or a default).
  std::vector<std::string> initial;
};

class WebServer {
 public:
  // Binds and starts serving. `info` is the server's own reader of the
  // image's debug information (the run loop keeps its own).
  static Result<std::unique_ptr<WebServer>> start(const WebOptions& options, Feed& feed,
                                                  std::unique_ptr<const trace::DebugInfo> info);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::string url() const { return access_->url(); }
  std::uint16_t port() const { return port_; }
  void stop();

  // At most this many pages stream at once; more get 503.
  static constexpr int kMaxStreams = 4;

 private:
  struct Page;
  WebServer(const WebOptions& options, Feed& feed, std::unique_ptr<const trace::DebugInfo> info);
  Status load_page();
  void routes();
  void guard_requests();
  void route_files();
  void route_api();
  void post_write(const httplib::Request& req, httplib::Response& res);
  void open_stream(httplib::Response& res);
  struct StreamCursor;
  // The events a page's stream has not had yet ("" when nothing changed);
  // waits a little for rows.
  std::string news(StreamCursor& cursor);
  // The columns for `names` (comma-separated), or why not.
  Result<std::vector<trace::Variable>> resolve(const std::string& names);
  static std::string rows_json(const std::vector<Row>& rows, std::uint64_t selection,
                               const std::vector<trace::Variable>& columns, std::uint64_t lost);
  static std::string state_json(const State& state, std::uint64_t selection,
                                const std::vector<trace::Variable>& columns);

  WebOptions options_;
  Feed& feed_;
  std::mutex info_mutex_;  // libdw's reader is used by one request at a time
  std::unique_ptr<const trace::DebugInfo> info_;
  std::string catalogue_;  // the variables as JSON, made once
  std::unique_ptr<Access> access_;
  std::unique_ptr<httplib::Server> http_;
  std::vector<std::unique_ptr<Page>> files_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<int> streams_{0};
  bool stopped_ = false;
};

}  // namespace sim::web
