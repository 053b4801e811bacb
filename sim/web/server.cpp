#include "web/server.h"

#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim::web {

namespace {

// Columns a page may choose at once, and values in all of them.
constexpr std::size_t kMaxColumns = 16;
constexpr std::size_t kMaxValues = 4096;
// How often a stream sends what has come (rows in batches).
constexpr std::chrono::milliseconds kStreamTick{50};
constexpr std::chrono::seconds kKeepAlive{5};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A value as a JSON number (null for a float that is not finite).
std::string number(const trace::Scalar& type, std::uint64_t bits) {
  if (type.kind == trace::Scalar::Kind::Float) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) return "null";
  }
  return trace::format(type, bits);
}

std::string columns_json(const std::vector<trace::Variable>& columns) {
  std::string out = "[";
  for (const trace::Variable& v : columns) {
    if (out.size() > 1) out += ",";
    out += "{\"name\":" + quote(v.name) + ",\"type\":" + quote(v.type.c_type) +
           ",\"array\":" + (v.array ? "true" : "false") + ",\"count\":" + std::to_string(v.count) + "}";
  }
  return out + "]";
}

std::string event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

struct Mime {
  const char* suffix;
  const char* type;
};
const char* mime_of(const std::string& name) {
  static const Mime kinds[] = {{".html", "text/html; charset=utf-8"},
                               {".js", "text/javascript; charset=utf-8"},
                               {".css", "text/css; charset=utf-8"}};
  for (const Mime& m : kinds) {
    const std::size_t n = std::strlen(m.suffix);
    if (name.size() > n && name.compare(name.size() - n, n, m.suffix) == 0) return m.type;
  }
  return "application/octet-stream";
}

}  // namespace

struct WebServer::Page {
  std::string name;  // as requested: "/" or "/live.js"
  std::string body;
  const char* type;
};

WebServer::WebServer(const WebOptions& options, Feed& feed, std::unique_ptr<const trace::DebugInfo> info)
    : options_(options), feed_(feed), info_(std::move(info)) {}

WebServer::~WebServer() { stop(); }

void WebServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  feed_.close();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

Status WebServer::load_page() {
  // The page's own files, by fixed names: nothing a request says reaches
  // the file system.
  static const char* const names[] = {"index.html", "live.js", "live.css", "uPlot.iife.min.js", "uPlot.min.css"};
  for (const char* name : names) {
    const std::string path = options_.page_dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Error{"live view: the page's file " + path + " is missing (the build puts it there; the chart library comes from `make deps`)"};
    }
    std::ostringstream body;
    body << in.rdbuf();
    auto page = std::make_unique<Page>();
    page->name = std::string("/") + (std::strcmp(name, "index.html") == 0 ? "" : name);
    page->body = body.str();
    page->type = mime_of(name);
    files_.push_back(std::move(page));
  }
  return {};
}

Result<std::vector<trace::Variable>> WebServer::resolve(const std::string& names) {
  std::vector<trace::Variable> columns;
  std::size_t values = 0;
  std::string item;
  std::lock_guard<std::mutex> lock(info_mutex_);
  for (char c : names + ",") {
    if (c != ',') {
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') item += c;
      continue;
    }
    if (item.empty()) continue;
    Result<trace::Variable> v = info_->variable(item, true);
    if (!v) return Error{v.error()};
    values += v->count;
    columns.push_back(*v);
    item.clear();
    if (columns.size() > kMaxColumns) return Error{"at most " + std::to_string(kMaxColumns) + " variables at once"};
    if (values > kMaxValues) return Error{"at most " + std::to_string(kMaxValues) + " values at once (arrays count each element)"};
  }
  if (columns.empty()) return Error{"no variable named"};
  return columns;
}

Result<std::unique_ptr<WebServer>> WebServer::start(const WebOptions& options, Feed& feed,
                                                    std::unique_ptr<const trace::DebugInfo> info) {
  if (!info) return Error{"live view: no debug information"};
  std::unique_ptr<WebServer> s(new WebServer(options, feed, std::move(info)));
  if (Status loaded = s->load_page(); !loaded) return Error{loaded.error()};
  {
    std::string list = "[";
    for (const std::string& name : s->info_->variable_names()) {
      Result<trace::Variable> v = s->info_->variable(name, true);
      if (!v) continue;  // whole structures: the page names their members
      if (list.size() > 1) list += ",";
      list += columns_json({*v}).substr(1);
      list.pop_back();
    }
    s->catalogue_ = list + "]";
  }
  if (!options.initial.empty()) {
    std::string names;
    for (const std::string& n : options.initial) names += n + ",";
    Result<std::vector<trace::Variable>> columns = s->resolve(names);
    if (!columns) return Error{"--web: " + columns.error()};
    feed.select(*columns);
  }
  Result<std::string> token = make_token();
  if (!token) return Error{token.error()};

  s->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *s->http_;
  // The library's default also sets SO_REUSEPORT, with which a second
  // server binds the same port and takes some of the first one's pages.
  http.set_socket_options([](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  http.set_payload_max_length(16 * 1024);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  const int port = options.endpoint.port == 0 ? http.bind_to_any_port(options.endpoint.host)
                                              : (http.bind_to_port(options.endpoint.host, options.endpoint.port)
                                                     ? options.endpoint.port : -1);
  if (port <= 0) {
    return Error{"live view: cannot listen on " + options.endpoint.host + ":" + std::to_string(options.endpoint.port) +
                 " (in use, or not an address of this machine)"};
  }
  s->port_ = static_cast<std::uint16_t>(port);
  s->access_ = std::make_unique<Access>(options.endpoint, s->port_, *token);
  s->routes();
  s->thread_ = std::thread([&http] { http.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not begun, which would
  // then never end: the loop is running before anyone can stop it.
  for (int i = 0; i < 1000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http.is_running()) return Error{"live view: the server did not start on " + options.endpoint.host};
  return s;
}

void WebServer::routes() {
  guard_requests();
  route_files();
  route_api();
}

// What every answer carries, the access check before any route, and the
// answer when a handler fails.
void WebServer::guard_requests() {
  httplib::Server& http = *http_;
  http.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string token = req.get_param_value("token");
    if (token.empty()) token = req.get_header_value("X-Live-Token");
    const Access::Verdict v = access_->check(req.get_header_value("Host"), req.get_header_value("Origin"), token);
    if (v == Access::Verdict::Ok) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content(std::string("403 ") + Access::why(v) + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("500 the live view failed on this request\n", "text/plain; charset=utf-8");
  });
}

void WebServer::route_files() {
  for (const auto& page : files_) {
    const Page* p = page.get();
    http_->Get(p->name, [this, p](const httplib::Request&, httplib::Response& res) {
      if (p->name != "/") {
        res.set_content(p->body, p->type);
        return;
      }
      // The page's own requests carry the token it was opened with.
      std::string body = p->body;
      for (std::size_t at; (at = body.find("__TOKEN__")) != std::string::npos;) body.replace(at, 9, access_->token());
      res.set_content(body, p->type);
    });
  }
}

void WebServer::route_api() {
  httplib::Server& http = *http_;
  http.Get("/api/variables", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(catalogue_, "application/json");
  });

  http.Post("/api/select", [this](const httplib::Request& req, httplib::Response& res) {
    Result<std::vector<trace::Variable>> columns = resolve(req.body);
    if (!columns) {
      res.status = 400;
      res.set_content(columns.error() + "\n", "text/plain; charset=utf-8");
      return;
    }
    feed_.select(*columns);
    res.set_content(columns_json(*columns), "application/json");
  });

  http.Post("/api/set", [this](const httplib::Request& req, httplib::Response& res) { post_write(req, res); });

  // The state as a page sees it in the stream, for tools and tests.
  http.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    auto [selection, columns] = feed_.selection();
    res.set_content(state_json(feed_.state(), selection, columns), "application/json");
  });

  http.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { open_stream(res); });
}

// A write from the page, VAR=VALUE, handed to the run loop.
void WebServer::post_write(const httplib::Request& req, httplib::Response& res) {
  if (options_.read_only) {
    res.status = 403;
    res.set_content("403 this live view is read-only (--web-read-only)\n", "text/plain; charset=utf-8");
    return;
  }
  std::string text;
  for (char c : req.body) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text += c;
  }
  Result<trace::Assignment> write = [&] {
    std::lock_guard<std::mutex> lock(info_mutex_);
    return trace::assignment(*info_, text);
  }();
  if (!write) {
    res.status = 400;
    res.set_content(write.error() + "\n", "text/plain; charset=utf-8");
    return;
  }
  if (!feed_.post(*write)) {
    res.status = 503;
    res.set_content("too many writes waiting for the cores; try again\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 202;
  res.set_content(write->variable.name + " will be written between slices of the cores\n", "text/plain; charset=utf-8");
}

// What one page's stream has sent so far.
struct WebServer::StreamCursor {
  std::uint64_t seq = 0, selection = ~std::uint64_t{0}, state = ~std::uint64_t{0}, lost = 0;
  std::vector<trace::Variable> columns;
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
};

void WebServer::open_stream(httplib::Response& res) {
  if (streams_.fetch_add(1) >= kMaxStreams) {
    streams_.fetch_sub(1);
    res.status = 503;
    res.set_content("at most " + std::to_string(kMaxStreams) + " pages at once\n", "text/plain; charset=utf-8");
    return;
  }
  auto cursor = std::make_shared<StreamCursor>();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor](std::size_t, httplib::DataSink& sink) {
        if (feed_.closed()) return false;
        std::string out = news(*cursor);
        const auto now = std::chrono::steady_clock::now();
        if (out.empty() && now - cursor->sent >= kKeepAlive) out = ": still here\n\n";
        if (out.empty()) return true;
        cursor->sent = now;
        return sink.write(out.data(), out.size());
      },
      [this](bool) { streams_.fetch_sub(1); });
}

std::string WebServer::news(StreamCursor& cursor) {
  std::string out;
  auto [selection, columns] = feed_.selection();
  if (selection != cursor.selection) {
    cursor.selection = selection;
    cursor.columns = columns;
    out += event("columns", "{\"selection\":" + std::to_string(selection) + ",\"columns\":" + columns_json(columns) +
                                ",\"read_only\":" + (options_.read_only ? "true" : "false") +
                                ",\"max_rows_per_second\":" + std::to_string(options_.max_rows_per_second) + "}");
  }
  std::vector<Row> rows = feed_.rows_after(cursor.seq, kStreamTick, &cursor.lost);
  if (!rows.empty()) {
    cursor.seq = rows.back().seq;
    out += event("rows", rows_json(rows, cursor.selection, cursor.columns, cursor.lost));
  }
  if (const std::uint64_t version = feed_.state_version(); version != cursor.state) {
    cursor.state = version;
    out += event("state", state_json(feed_.state(), cursor.selection, cursor.columns));
  }
  return out;
}

std::string WebServer::rows_json(const std::vector<Row>& rows, std::uint64_t selection,
                                 const std::vector<trace::Variable>& columns, std::uint64_t lost) {
  std::vector<const trace::Scalar*> types;
  for (const trace::Variable& v : columns) {
    if (!v.array) types.push_back(&v.type);
  }
  std::string out = "{\"selection\":" + std::to_string(selection) + ",\"lost\":" + std::to_string(lost) + ",\"rows\":[";
  bool first = true;
  for (const Row& r : rows) {
    if (r.selection != selection || r.values.size() != types.size()) continue;
    out += first ? "[" : ",[";
    first = false;
    out += std::to_string(r.pass);
    for (std::uint64_t n : r.instructions) out += "," + std::to_string(n);
    for (std::size_t i = 0; i < types.size(); ++i) out += "," + number(*types[i], r.values[i]);
    out += "]";
  }
  return out + "]}";
}

std::string WebServer::state_json(const State& s, std::uint64_t selection, const std::vector<trace::Variable>& columns) {
  char rate[96];
  std::snprintf(rate, sizeof rate, "\"passes_per_second\":%.1f,\"rows_per_second\":%.1f", s.passes_per_second,
                s.rows_per_second);
  std::string out = "{\"running\":" + std::string(s.running ? "true" : "false") + ",\"pass\":" + std::to_string(s.pass) +
                    ",\"stride\":" + std::to_string(s.stride) + "," + rate +
                    ",\"held_back\":" + std::to_string(s.rows_held_back) + ",\"cores\":[";
  for (std::size_t c = 0; c < s.cores.size(); ++c) {
    const CoreView& v = s.cores[c];
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", v.pc);
    out += (c ? ",{" : "{") + std::string("\"core\":") + std::to_string(c) + ",\"started\":" + (v.started ? "true" : "false") + ",\"running\":" + (v.running ? "true" : "false") +
           ",\"pc\":" + quote(pc) + ",\"routine\":" + quote(v.routine) + ",\"instructions\":" + std::to_string(v.instructions) + "}";
  }
  out += "],\"writes\":[";
  for (std::size_t i = 0; i < s.writes.size(); ++i) out += (i ? "," : "") + quote(s.writes[i]);
  out += "],\"selection\":" + std::to_string(selection) + ",\"values\":";
  // Values of another selection than the page's are not sent: their types
  // would be read wrong.
  std::size_t total = 0;
  for (const trace::Variable& v : columns) total += v.count;
  if (s.selection != selection || s.values.size() != total) return out + "null}";
  out += "[";
  std::size_t k = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const trace::Variable& v = columns[c];
    out += c ? ",{" : "{";
    out += "\"name\":" + quote(v.name) + ",";
    if (v.array) {
      out += "\"array\":[";
      for (std::uint32_t e = 0; e < v.count; ++e) out += (e ? "," : "") + number(v.type, s.values[k++]);
      out += "]}";
    } else {
      out += "\"value\":" + number(v.type, s.values[k]) + ",\"text\":" + quote(trace::format(v.type, s.values[k])) + "}";
      ++k;
    }
  }
  return out + "]}";
}

}  // namespace sim::web
