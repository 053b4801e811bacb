// The live trace on the board image: rows against the program's own rules,
// names and types from the debug information, the bounded ring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "cli/trace_run.h"
#include "trace/ring.h"
#include "trace/trace.h"
#include "trace/variables.h"

namespace {

const std::string kImage = std::string(SIEVE_IMAGE_DIR) + "/sieve.elf";

struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<long long>> rows;
  int column(const std::string& name) const {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i].rfind(name + " (", 0) == 0) return static_cast<int>(i);
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string cell;
  while (std::getline(s, cell, ',')) out.push_back(cell);
  return out;
}

class TraceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sieve-trace-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    csv_path_ = name;
    options_.image = kImage;
    options_.csv = csv_path_;
  }
  void TearDown() override { std::remove(csv_path_.c_str()); }

  Csv run() {
    std::FILE* out = std::tmpfile();
    sim::cli::TraceOutcome r = sim::cli::run_trace(options_, out);
    std::fclose(out);
    EXPECT_TRUE(r.status.ok()) << r.status.error();
    Csv csv;
    std::ifstream in(csv_path_);
    std::string line;
    std::getline(in, line);
    csv.header = split(line);
    while (std::getline(in, line)) {
      std::vector<long long> row;
      for (const std::string& c : split(line)) row.push_back(std::stoll(c));
      EXPECT_EQ(row.size(), csv.header.size()) << line;
      csv.rows.push_back(row);
    }
    return csv;
  }

  std::string csv_path_;
  sim::cli::Options options_;
};

short wrap16(long v) { return static_cast<short>(static_cast<unsigned short>(v)); }

// The waves as main computes them, pass by pass, with the period that held
// in each pass: one row per pass, every row on the rule.
TEST_F(TraceRun, WavesFollowTheRuleAcrossAPeriodChange) {
  options_.trace = {"plot1", "plot2", "period"};
  options_.set = {"period=250"};
  options_.set_at_pass = {{500, "period=100"}};
  options_.passes = 800;
  Csv csv = run();
  ASSERT_EQ(csv.rows.size(), 801u);  // mcount 0 (the first pass's start) to 800
  const int m = csv.column("mcount"), p1 = csv.column("plot1"), p2 = csv.column("plot2"), per = csv.column("period");
  EXPECT_EQ(csv.header[p1], "plot1 (short int)");
  short plot1 = -15000, plot2 = 0;
  std::uint64_t last_count = 0;
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    const std::vector<long long>& row = csv.rows[i];
    const long mcount = static_cast<long>(i);
    ASSERT_EQ(row[m], mcount) << "one row per pass";
    ASSERT_EQ(row[0], 0) << "core";
    ASSERT_GT(static_cast<std::uint64_t>(row[1]), last_count) << "instructions grow";
    last_count = static_cast<std::uint64_t>(row[1]);
    if (mcount > 0) {
      const long period = mcount <= 500 ? 250 : 100;  // written after pass 500
      const short inc = static_cast<short>(60000 / period);
      const short sign = mcount % period < period / 2 ? 1 : -1;
      plot1 = wrap16(plot1 + sign * inc);
      plot2 = static_cast<short>(sign * 25000);
    }
    ASSERT_EQ(row[per], mcount <= 500 ? 250 : 100) << "period at pass " << mcount;
    ASSERT_EQ(row[p1], plot1) << "plot1 after pass " << mcount;
    ASSERT_EQ(row[p2], plot2) << "plot2 after pass " << mcount;
  }
}

// The damped sine table as func_sin leaves it, read whole at the first pass.
TEST_F(TraceRun, SinewaveSnapshotHasTheTablesSum) {
  options_.trace = {"sinewave"};
  options_.passes = 1;
  Csv csv = run();
  ASSERT_FALSE(csv.rows.empty());
  const int first = csv.column("sinewave[0]");
  ASSERT_EQ(csv.header.size(), static_cast<std::size_t>(first) + 630);
  EXPECT_EQ(csv.header[first + 629], "sinewave[629] (short int)");
  long long sum = 0;
  int largest = 0, smallest = 0;
  for (int i = 0; i < 630; ++i) {
    const long long v = csv.rows[0][first + i];
    sum += v;
    if (v > csv.rows[0][first + largest]) largest = i;
    if (v < csv.rows[0][first + smallest]) smallest = i;
  }
  EXPECT_EQ(sum, 330723);
  EXPECT_EQ(largest, 16);
  EXPECT_EQ(smallest, 48);
}

// Core 1's count-downs, shortened by steering, sampled every 5,000 of its
// instructions: bcnt1 falls within a count-down, bcnt2 steps by one between.
TEST_F(TraceRun, CoreOneCountersFallAndStep) {
  options_.trace = {"background::bcnt1", "bcnt2"};
  options_.secondary = true;
  options_.trace_every = 5000;
  options_.trace_core = 1;
  options_.set_at = {{"sieve.cpp:766", "background::bcnt1=20000"}};
  options_.passes = 300;
  Csv csv = run();
  ASSERT_GT(csv.rows.size(), 100u);
  const int c1 = csv.column("background::bcnt1"), c2 = csv.column("bcnt2");
  int countdowns = 0;
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    const std::vector<long long>& row = csv.rows[i];
    ASSERT_EQ(row[0], 1) << "core";
    ASSERT_LE(row[c1], 20000) << "steered count-down";
    // A tick at the first block boundary at or after each multiple.
    ASSERT_EQ(static_cast<std::uint64_t>(row[1]) / 5000, i + 1) << "row " << i << " at " << row[1];
    if (i == 0) continue;
    const std::vector<long long>& prev = csv.rows[i - 1];
    if (row[c2] == prev[c2]) {
      ASSERT_LT(row[c1], prev[c1]) << "bcnt1 falls within a count-down, row " << i;
    } else {
      ASSERT_EQ(row[c2], prev[c2] + 1) << "bcnt2 steps by one, row " << i;
      ASSERT_GT(row[c1], prev[c1]) << "a new count-down starts high, row " << i;
      ++countdowns;
    }
  }
  EXPECT_GE(countdowns, 3);
}

// A ring of 10 rows over 31 samples keeps the newest 10 and says so.
TEST_F(TraceRun, RingKeepsTheNewestAndCountsTheDropped) {
  options_.trace = {"plot1"};
  options_.passes = 30;
  options_.trace_rows = 10;
  Csv csv = run();
  ASSERT_EQ(csv.rows.size(), 10u);
  const int m = csv.column("mcount");
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(csv.rows[i][m], static_cast<long long>(21 + i));

  sim::trace::Ring ring(3, 2);
  for (std::uint64_t n = 0; n < 5; ++n) {
    std::uint64_t* v = ring.push({0, n, static_cast<std::int64_t>(n)});
    v[0] = n;
    v[1] = 10 * n;
  }
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.dropped(), 2u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ring.head(i).instructions, i + 2);
    EXPECT_EQ(ring.values(i)[1], 10 * (i + 2));
  }
}

// Names as a person writes them, against the image's layout (the demo's
// comments give the ABI's bit positions).
TEST(TraceNames, VariablesAndTypesFromTheDebugInformation) {
  auto board = sim::Board::create();
  ASSERT_TRUE(board);
  sim::Board& b = **board;
  ASSERT_TRUE(b.load(kImage).ok());
  auto info = sim::trace::DebugInfo::open(kImage, [&b](const std::string& n) -> std::optional<std::uint32_t> {
    auto a = b.address_of(n);
    return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
  });
  ASSERT_TRUE(info) << info.error();
  using K = sim::trace::Scalar::Kind;
  struct Case {
    const char* expr;
    const char* base;   // the symbol the address is relative to
    std::uint32_t offset;
    K kind;
    unsigned size, bit_offset, bit_size, count;
    const char* c_type;
  };
  const Case cases[] = {
      {"plot1", "plot1", 0, K::Signed, 2, 0, 0, 1, "short int"},
      {"mcount", "mcount", 0, K::Signed, 4, 0, 0, 1, "int"},
      {"sinewave[3]", "sinewave", 6, K::Signed, 2, 0, 0, 1, "short int"},
      {"sinewave", "sinewave", 0, K::Signed, 2, 0, 0, 630, "short int"},
      {"background::bcnt1", "bcnt1", 0, K::Signed, 4, 0, 0, 1, "long int"},
      {"str2.count", "str2", 4, K::Signed, 4, 0, 0, 1, "int"},
      {"str2.name[2]", "str2", 10, K::Unsigned, 1, 0, 0, 1, "char"},
      {"vbfield.e", "vbfield", 0, K::Signed, 4, 13, 8, 1, "int : 8"},
      {"vbfield.h", "vbfield", 4, K::Signed, 4, 16, 15, 1, "int : 15"},
      {"vbfield.m", "vbfield", 12, K::Unsigned, 4, 0, 16, 1, "unsigned int : 16"},
      {"vtriplearray[1][0]", "vtriplearray", 12, K::Unsigned, 1, 0, 0, 4, "char"},
      {"vfloat", "vfloat", 0, K::Float, 4, 0, 0, 1, "float"},
      {"vdouble", "vdouble", 0, K::Float, 8, 0, 0, 1, "double"},
      {"enumvar", "enumvar", 0, K::Signed, 1, 0, 0, 1, "enum enumtyp"},
      {"datas.w[1]", "datas", 2, K::Unsigned, 2, 0, 0, 1, "short unsigned int"},
      {"watchdogTrigger", "watchdogTrigger", 0, K::Unsigned, 4, 0, 0, 1, "function *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto v = (*info)->variable(c.expr);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->address, *b.address_of(c.base) + c.offset);
    EXPECT_EQ(v->type.kind, c.kind);
    EXPECT_EQ(v->type.size, c.size);
    EXPECT_EQ(v->type.bit_offset, c.bit_offset);
    EXPECT_EQ(v->type.bit_size, c.bit_size);
    EXPECT_EQ(v->count, c.count);
    EXPECT_EQ(v->type.c_type, c.c_type);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"nosuch", "no variable 'nosuch'"},
      {"str2.nope", "has no member 'nope' (it has word, count, name)"},
      {"flags[19]", "index 19 is outside 0..18"},
      {"vbfield", "cannot be sampled whole; name a member"},
      {"vtriplearray", "an array of arrays"},
      {"nosuch::bcnt1", "no routine or namespace 'nosuch'"},
      {"plot1.x", "has no members"},
      {"plot1[0]", "which is not an array"},
      {"ast.left->word", "pointers are not followed"},
      {"sinewave[-1]", "an index is a number"},
  };
  for (const auto& [expr, message] : refused) {
    auto v = (*info)->variable(expr);
    ASSERT_FALSE(v) << expr;
    EXPECT_NE(v.error().find(message), std::string::npos) << v.error();
    EXPECT_NE(v.error().find(std::string(expr).substr(0, 4)), std::string::npos) << "names " << expr << ": " << v.error();
  }
  // Values written with --set must fit their type.
  const std::tuple<const char*, bool> sets[] = {
      {"period=250", true}, {"period=-2147483648", true}, {"period=2147483648", false},
      {"plot1=32767", true}, {"plot1=32768", false}, {"vbfield.e=-128", true}, {"vbfield.e=128", false},
      {"vbfield.m=65535", true}, {"vbfield.m=-1", false}, {"vfloat=2.5", true}, {"period=ten", false},
      {"sinewave=1", false},
  };
  for (const auto& [text, ok] : sets) {
    auto a = sim::trace::assignment(**info, text);
    EXPECT_EQ(a.ok(), ok) << text << (a ? "" : ": " + a.error());
  }
  auto e = sim::trace::assignment(**info, "vbfield.e=-3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mask, 0xFFull << 13);
  EXPECT_EQ(e->bits, 0xFDull << 13);
}

}  // namespace

// Going back replays what the cores ran, and running forward again runs
// it once more; a live trace holds each sample once all the same: the
// rows after going back (in every way) and forward to the same count are a
// straight run's, at a code point and every N instructions alike.
TEST(TraceGoingBack, RowsAreAStraightRunsAfterGoingBackAndForward) {
  static constexpr std::uint64_t kSpan = 2'500'000;
  struct Sampled {
    std::vector<sim::trace::RowHead> heads;
    std::vector<std::uint64_t> values;
  };
  auto sampled = [](bool go_back, bool every) {
    Sampled out;
    auto created = sim::Board::create();
    EXPECT_TRUE(created) << created.error();
    if (!created) return out;
    sim::Board& b = **created;
    EXPECT_TRUE(b.load(kImage).ok());
    EXPECT_TRUE(b.reset().ok());
    auto info = sim::trace::DebugInfo::open(kImage, [&b](const std::string& n) -> std::optional<std::uint32_t> {
      auto a = b.address_of(n);
      return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
    });
    EXPECT_TRUE(info) << info.error();
    if (!info) return out;
    auto trace = sim::trace::Trace::create(b, std::shared_ptr<const sim::trace::DebugInfo>(std::move(info).value()));
    EXPECT_TRUE(trace) << trace.error();
    if (!trace) return out;
    EXPECT_TRUE((*trace)->set_variables({"plot1", "mcount"}).ok());
    EXPECT_TRUE((every ? (*trace)->sample_every(0, 50'000) : (*trace)->sample_at(*b.address_of("sieve"))).ok());
    sim::RunLimits l;
    l.max_instructions = kSpan;
    EXPECT_TRUE(b.run(l).ok());
    if (go_back) {
      EXPECT_TRUE(b.go_back(0, kSpan / 2).ok());
      EXPECT_TRUE(b.continue_back().ok());
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(b.step_back(0).ok());
      l.max_instructions = kSpan - b.instructions(0);
      EXPECT_TRUE(b.run(l).ok());
      EXPECT_EQ(b.instructions(0), kSpan);
    }
    const sim::trace::Ring& rows = (*trace)->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out.heads.push_back(rows.head(i));
      out.values.insert(out.values.end(), rows.values(i), rows.values(i) + rows.width());
    }
    return out;
  };
  for (const bool every : {false, true}) {
    const Sampled straight = sampled(false, every), again = sampled(true, every);
    ASSERT_FALSE(straight.heads.empty()) << (every ? "every N" : "at sieve");
    ASSERT_EQ(again.heads.size(), straight.heads.size()) << (every ? "every N" : "at sieve");
    for (std::size_t i = 0; i < straight.heads.size(); ++i) {
      EXPECT_EQ(again.heads[i].instructions, straight.heads[i].instructions) << "row " << i;
      EXPECT_EQ(again.heads[i].pass, straight.heads[i].pass) << "row " << i;
    }
    EXPECT_EQ(again.values, straight.values) << (every ? "every N" : "at sieve");
  }
}
