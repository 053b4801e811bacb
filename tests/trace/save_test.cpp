// Saves of trace rows on a debugger's behalf: links in the trace directory
// replaced, never written through; one save's size and the directory's
// total bounded; nothing left behind by a refused save.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "trace/save.h"
#include "trace/trace.h"

namespace {

const std::string kImage = std::string(SIEVE_IMAGE_DIR) + "/sieve.elf";

std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class Saves : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = sim::Board::create();
    ASSERT_TRUE(created);
    board_ = std::move(created).value();
    ASSERT_TRUE(board_->load(kImage).ok());
    ASSERT_TRUE(board_->reset().ok());
    auto info = sim::trace::DebugInfo::open(kImage, [this](const std::string& n) -> std::optional<std::uint32_t> {
      auto a = board_->address_of(n);
      return a ? std::optional<std::uint32_t>(*a) : std::nullopt;
    });
    ASSERT_TRUE(info) << info.error();
    auto t = sim::trace::Trace::create(*board_, std::shared_ptr<const sim::trace::DebugInfo>(std::move(info).value()));
    ASSERT_TRUE(t);
    trace_ = std::move(t).value();
    char dir[] = "/tmp/sieve-saves-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    char outside[] = "/tmp/sieve-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    outside_ = outside;
  }
  void TearDown() override {
    for (const std::string& d : {dir_, outside_}) {
      for (const std::string& e : entries(d)) ::unlink((d + "/" + e).c_str());
      ::rmdir(d.c_str());
    }
  }
  // `rows` samples of `names`, every 1,000 instructions of core 0.
  void record(const std::vector<std::string>& names, std::size_t rows) {
    ASSERT_TRUE(trace_->set_variables(names, rows).ok());
    ASSERT_TRUE(trace_->sample_every(0, 1000).ok());
    sim::RunLimits limits;
    limits.max_instructions = 1000 * rows + 1000;
    ASSERT_TRUE(board_->run(limits));
    trace_->off();
    ASSERT_EQ(trace_->rows().size(), rows);
  }
  // The outcome: the reply, or once done the status of a save that went on.
  std::string save(sim::trace::TraceSaves& saves, const std::string& name) {
    const std::string reply = saves.save(*trace_, name);
    if (reply.find("in the background") == std::string::npos) return reply;
    saves.wait();
    return saves.status();
  }

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::trace::Trace> trace_;
  std::string dir_, outside_;
};

TEST_F(Saves, LinksInTheDirectoryAreReplacedNeverWrittenThrough) {
  record({"plot1"}, 5);
  const std::string hard_target = outside_ + "/hard.csv", soft_target = outside_ + "/soft.csv";
  write(hard_target, "outside\n");
  write(soft_target, "outside\n");
  ASSERT_EQ(::link(hard_target.c_str(), (dir_ + "/hard.csv").c_str()), 0);
  ASSERT_EQ(::symlink(soft_target.c_str(), (dir_ + "/soft.csv").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/none.csv").c_str(), (dir_ + "/dangling.csv").c_str()), 0);
  sim::trace::TraceSaves saves(dir_);
  for (const char* name : {"hard.csv", "soft.csv", "dangling.csv"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(save(saves, name).find("5 rows written to " + dir_ + "/" + name), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a file of its own";
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read(dir_ + "/" + name).rfind("core (int),instructions", 0), 0u);
  }
  EXPECT_EQ(read(hard_target), "outside\n");
  EXPECT_EQ(read(soft_target), "outside\n");
  EXPECT_EQ(entries(outside_), (std::vector<std::string>{"hard.csv", "soft.csv"}));
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"dangling.csv", "hard.csv", "soft.csv"}));
  const std::string path = save(saves, "../escape.csv") + save(saves, ".hidden") + save(saves, "a/b.csv");
  EXPECT_EQ(path.find("written"), std::string::npos) << path;
}

TEST_F(Saves, OneSaveAndTheDirectoryAreBounded) {
  record({"plot1"}, 100);  // about 2 KB of CSV
  sim::trace::TraceSaves saves(dir_, 1000, 10'000);
  const std::string big = save(saves, "big.csv");
  EXPECT_NE(big.find("not saved, it would be more than 1000 bytes, the most one save writes"), std::string::npos) << big;
  EXPECT_TRUE(entries(dir_).empty()) << "nothing is left of a refused save";

  sim::trace::TraceSaves bounded(dir_, 1'000'000, 10'000);
  std::vector<std::string> saved;
  std::string reply;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "t" + std::to_string(i) + ".csv";
    reply = save(bounded, name);
    if (reply.find("rows written") == std::string::npos) break;
    saved.push_back(name);
  }
  ASSERT_GE(saved.size(), 3u);
  ASSERT_LT(saved.size(), 20u);
  EXPECT_TRUE(reply.find("the most it writes there (10000 bytes)") != std::string::npos ||
              reply.find("left of the 10000 bytes this server writes into") != std::string::npos)
      << reply;
  std::uint64_t total = 0;
  for (const std::string& n : saved) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/" + n).c_str(), &st), 0);
    total += static_cast<std::uint64_t>(st.st_size);
  }
  EXPECT_LE(total, 10'000u);
  // A save over an earlier one takes that one's room; a file removed frees its own.
  EXPECT_NE(save(bounded, saved.front()).find("rows written"), std::string::npos);
  ::unlink((dir_ + "/" + saved.back()).c_str());
  EXPECT_NE(save(bounded, "again.csv").find("rows written"), std::string::npos);
}

}  // namespace
