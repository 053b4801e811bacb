// The live view's parts apart from the network and the browser: who the
// request checks let in, the endpoint option, the feed's bounds, the stride.
#include <gtest/gtest.h>

#include <chrono>

#include "web/access.h"
#include "web/feed.h"
#include "web/sampler.h"
#include "web/live.h"
#include "web/server.h"

namespace {

using sim::web::Access;
using V = Access::Verdict;

// Each refused row spoils one input and keeps the other two good, so the verdict can only come
// from that input; which check wins when two fail is not pinned here. An empty origin passes,
// since browsers send no Origin header on a plain page load, but the text "null" is refused.
TEST(Access, RequestChecks) {
  // The endpoint asks for port 0 while 8333 is passed separately. The accepted hosts and the URL
  // below carry 8333, so the checks must use the second argument and not the endpoint's port.
  const Access access(sim::web::Endpoint{"127.0.0.1", 0}, 8333, "00112233445566778899aabbccddeeff");
  const std::string t = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string host, origin, token;
    V want;
  } cases[] = {
      {"page", "127.0.0.1:8333", "", t, V::Ok},
      {"page's own fetch", "127.0.0.1:8333", "http://127.0.0.1:8333", t, V::Ok},
      {"localhost", "localhost:8333", "http://localhost:8333", t, V::Ok},
      {"host in capitals", "LOCALHOST:8333", "", t, V::Ok},
      {"no token", "127.0.0.1:8333", "", "", V::BadToken},
      {"token one digit off", "127.0.0.1:8333", "", "00112233445566778899aabbccddeef0", V::BadToken},
      {"token prefix", "127.0.0.1:8333", "", t.substr(0, 31), V::BadToken},
      {"token longer", "127.0.0.1:8333", "", t + "0", V::BadToken},
      {"rebound name", "evil.example:8333", "", t, V::BadHost},
      {"no port", "127.0.0.1", "", t, V::BadHost},
      {"other port", "127.0.0.1:8334", "", t, V::BadHost},
      {"no host", "", "", t, V::BadHost},
      {"other site", "127.0.0.1:8333", "http://evil.example", t, V::BadOrigin},
      {"other scheme", "127.0.0.1:8333", "https://127.0.0.1:8333", t, V::BadOrigin},
      {"file page", "127.0.0.1:8333", "null", t, V::BadOrigin},
      {"origin with path", "127.0.0.1:8333", "http://127.0.0.1:8333/x", t, V::BadOrigin},
  };
  for (const Case& c : cases) EXPECT_EQ(access.check(c.host, c.origin, c.token), c.want) << c.name;
  EXPECT_EQ(access.url(), "http://127.0.0.1:8333/?token=" + t);
}

TEST(Access, NamedHostIsTheOnlyOne) {
  const Access access(sim::web::Endpoint{"192.168.7.2", 9000}, 9000, "ab");
  EXPECT_EQ(access.check("192.168.7.2:9000", "", "ab"), V::Ok);
  EXPECT_EQ(access.check("localhost:9000", "", "ab"), V::BadHost);
}

// The colon decides which message a bad text gets: ":80" has an empty host, while "" and "x" have
// no colon and are judged as a port. 65536 is one past the largest port.
TEST(Access, Endpoints) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: refused, `host` is part of the message
  } cases[] = {
      {"8333", "127.0.0.1", 8333}, {"localhost:0", "localhost", 0}, {"10.0.0.5:80", "10.0.0.5", 80},
      {"65536", "0 to 65535", -1}, {"x", "0 to 65535", -1}, {":80", "no host", -1}, {"", "0 to 65535", -1},
      {"0.0.0.0:80", "name the one address", -1}, {"a/b:80", "not a host", -1},
  };
  for (const Case& c : cases) {
    auto e = sim::web::parse_endpoint(c.text);
    if (c.port < 0) {
      ASSERT_FALSE(e) << c.text;
      // On refusal the host column holds a fragment to look for, so the rest of the message may
      // change freely.
      EXPECT_NE(e.error().find(c.host), std::string::npos) << e.error();
    } else {
      ASSERT_TRUE(e) << c.text << ": " << e.error();
      EXPECT_EQ(e->host, c.host);
      EXPECT_EQ(e->port, c.port);
    }
  }
}

TEST(Access, TokensDiffer) {
  auto a = sim::web::make_token(), b = sim::web::make_token();
  ASSERT_TRUE(a && b);
  // 32 hex digits carry 128 bits.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Sequence numbers start at 1, so a reader that passes 0 asks for everything still kept. The loss
// is the gap between the reader's last row and the oldest kept one: 10 - 3 - 1 = 6.
TEST(Feed, KeepsTheLastRowsAndCountsWhatAReaderLost) {
  sim::web::Feed feed(4);
  for (int i = 0; i < 3; ++i) feed.push_row({});
  std::uint64_t lost = 0;
  auto first = feed.rows_after(0, std::chrono::milliseconds(0), &lost);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.back().seq, 3u);
  for (int i = 0; i < 10; ++i) feed.push_row({});  // seq 4..13; 10..13 kept
  auto next = feed.rows_after(3, std::chrono::milliseconds(0), &lost);
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next.front().seq, 10u);
  EXPECT_EQ(lost, 6u);  // 4..9
  EXPECT_TRUE(feed.rows_after(13, std::chrono::milliseconds(0), &lost).empty());
}

TEST(Feed, WritesAreBounded) {
  sim::web::Feed feed;
  for (std::size_t i = 0; i < sim::web::Feed::kMaxWrites; ++i) EXPECT_TRUE(feed.post({}));
  EXPECT_FALSE(feed.post({}));
  // Taking the writes empties the queue, which is why the next post is accepted again.
  EXPECT_EQ(feed.take_writes().size(), sim::web::Feed::kMaxWrites);
  EXPECT_TRUE(feed.post({}));
}

TEST(Feed, SelectionReachesTheRunLoopOnce) {
  sim::web::Feed feed;
  sim::trace::Variable v;
  v.name = "plot1";
  feed.select({v});
  std::vector<sim::trace::Variable> columns;
  std::uint64_t selection = 0;
  // A reader starts from 0 and gets back the number of the selection it took. Handing that number
  // in again reports nothing new until another select().
  ASSERT_TRUE(feed.take_selection(0, &columns, &selection));
  EXPECT_EQ(columns.at(0).name, "plot1");
  EXPECT_FALSE(feed.take_selection(selection, &columns, &selection));
}

TEST(Feed, CloseWakesAWaitingReader) {
  sim::web::Feed feed;
  feed.close();
  const auto start = std::chrono::steady_clock::now();
  // The feed is closed before the read, so the 30 second wait must not run its course; the 5
  // second bound leaves room for a slow machine. The loss pointer may be null.
  EXPECT_TRUE(feed.rows_after(0, std::chrono::seconds(30), nullptr).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Strides are rounded up to 1, 2 or 5 times a power of ten: 4000 passes at a limit of 1000 need at
// least 4 and get 5, which gives 800 rows. Zero passes still give 1, so the division below is
// defined.
TEST(Sampler, StrideKeepsTheRateWithinTheLimit) {
  struct Case {
    double passes;
    unsigned limit;
    std::uint64_t want;
  } cases[] = {{0, 1000, 1}, {900, 1000, 1}, {1000, 1000, 1}, {1001, 1000, 2}, {4000, 1000, 5},
               {40000, 1000, 50}, {65000, 1000, 100}, {65000, 100000, 1}, {1e9, 1, 1000000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(sim::web::Sampler::stride_for(c.passes, c.limit), c.want) << c.passes << " at " << c.limit;
    EXPECT_LE(c.passes / static_cast<double>(sim::web::Sampler::stride_for(c.passes, c.limit)), c.limit);
  }
}

// A server stopped right after it started ends (its loop may not have
// begun when stop() is called), again and again.
TEST(WebServer, StopsRightAfterStarting) {
  for (int i = 0; i < 20; ++i) {
    auto info = sim::trace::DebugInfo::open(SIEVE_IMAGE_DIR "/sieve.elf", nullptr);
    ASSERT_TRUE(info) << info.error();
    // Declared before the server, so it is destroyed after it.
    sim::web::Feed feed;
    sim::web::WebOptions o;
    // Port 0 lets the system pick a free port, so rounds cannot collide with a port in use; port()
    // must then report the real one.
    o.endpoint.port = 0;
    o.page_dir = sim::web::default_page_dir();
    auto server = sim::web::WebServer::start(o, feed, std::move(info).value());
    ASSERT_TRUE(server) << server.error();
    EXPECT_NE((*server)->port(), 0);
    (*server)->stop();
  }
}

// The debug info has to open first, so that the failure comes from the page directory alone.
TEST(WebServer, MissingPageFilesAreNamed) {
  auto info = sim::trace::DebugInfo::open(SIEVE_IMAGE_DIR "/sieve.elf", nullptr);
  ASSERT_TRUE(info);
  sim::web::Feed feed;
  sim::web::WebOptions o;
  o.endpoint.port = 0;
  o.page_dir = "/nonexistent-page-dir";
  auto server = sim::web::WebServer::start(o, feed, std::move(info).value());
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("/nonexistent-page-dir/index.html is missing"), std::string::npos) << server.error();
}

}  // namespace
