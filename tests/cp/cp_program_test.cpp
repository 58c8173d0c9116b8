// vorn_cp as a user runs it, against the emulated phone with ACTION
// (--action) and without: copies of files and trees, the time kept, -n,
// the size a PUT left confirmed by the listing (a phone that stores less
// is caught), and what a failed copy leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr uint8_t OP_ACTION = 0x86;
constexpr time_t OLD_TIME = 1000000000;
const std::string THROUGH = "The phone copies nothing itself: the bytes cross the line twice.\n";

class CpProgram : public ProgramFixture<testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    phone_options_ = {"--strict-framing"};
    if (action()) phone_options_.push_back("--action");
    plant(root_, {{"notes.txt", "hello"},
                  {"Pictures/a.jpg", pattern(5000)},
                  {"Pictures/trip/b.jpg", "bb"},
                  {"Pictures/trip/deep/c.txt", "c"}});
    ASSERT_EQ(mkdir((root_ + "/Pictures/empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/Music").c_str(), 0755), 0);
    const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    for (const char* f : {"notes.txt", "Pictures/a.jpg", "Pictures/trip/b.jpg"})
      ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + f).c_str(), times, 0), 0);
  }
  bool action() const { return GetParam(); }
  RunResult cp(std::vector<std::string> args) {
    size_t at = 0;
    while (at < args.size() && args[at][0] == '-') ++at;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), phone_->device());
    return run(VORN_CP_PATH, args);
  }
  bool exists(const std::string& path) const {
    struct stat st{};
    return lstat((root_ + "/" + path).c_str(), &st) == 0;
  }
  time_t mtime(const std::string& path) const {
    struct stat st{};
    return stat((root_ + "/" + path).c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  size_t actions() const {
    size_t n = 0;
    for (const auto& req : request_packets(transcript()))
      if (static_cast<uint8_t>(req[0]) == OP_ACTION) ++n;
    return n;
  }
};

// A file copied keeps its bytes and its time; the source stays.
TEST_P(CpProgram, CopiesFilesWithTheirTime) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> copies;  // copy, source
  } cases[] = {
      {{"notes.txt", "copy.txt"}, {{"copy.txt", "notes.txt"}}},
      {{"Pictures/a.jpg", "Music"}, {{"Music/a.jpg", "Pictures/a.jpg"}}},
      {{"notes.txt", "Pictures/a.jpg", "Music/"},
       {{"Music/notes.txt", "notes.txt"}, {"Music/a.jpg", "Pictures/a.jpg"}}},
      {{"notes.txt", "Pictures/a.jpg"}, {{"Pictures/a.jpg", "notes.txt"}}},  // replaces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    SetUp();
    start();
    std::vector<std::string> bytes;
    for (const auto& [copy, source] : c.copies) bytes.push_back(read_file(root_ + "/" + source));
    RunResult r = cp(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, action() ? "" : THROUGH);
    for (size_t i = 0; i < c.copies.size(); ++i) {
      const auto& [copy, source] = c.copies[i];
      EXPECT_EQ(read_file(root_ + "/" + copy), bytes[i]) << copy;
      EXPECT_EQ(mtime(copy), OLD_TIME) << copy;
      if (source != copy) {
        EXPECT_TRUE(exists(source)) << source;
      }
    }
    EXPECT_EQ(file_gets(transcript()), action() ? 0u : c.copies.size());
  }
}

// -r copies a tree, empty folders too; without -r a folder is refused.
TEST_P(CpProgram, FoldersNeedR) {
  start();
  RunResult r = cp({"Pictures", "Copy"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Pictures is a folder; vorn_cp -r copies it.\n");
  EXPECT_FALSE(exists("Copy"));

  r = cp({"-r", "Pictures", "Copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/Copy/a.jpg"), pattern(5000));
  EXPECT_EQ(read_file(root_ + "/Copy/trip/b.jpg"), "bb");
  EXPECT_EQ(read_file(root_ + "/Copy/trip/deep/c.txt"), "c");
  EXPECT_TRUE(exists("Copy/empty"));
  EXPECT_EQ(mtime("Copy/trip/b.jpg"), OLD_TIME);
  EXPECT_EQ(read_file(root_ + "/Pictures/trip/b.jpg"), "bb") << "the source stays";
  EXPECT_EQ(actions(), action() ? 3u : 1u);

  r = cp({"-r", "Pictures", "Music"});  // into an existing folder
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/Music/Pictures/trip/deep/c.txt"), "c");
}

// -n passes an existing file over quietly; a folder in the way is refused.
TEST_P(CpProgram, NoClobberAndFoldersInTheWay) {
  start();
  RunResult r = cp({"-n", "notes.txt", "Pictures/a.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(root_ + "/Pictures/a.jpg"), pattern(5000));
  r = cp({"notes.txt", "Pictures/trip"});
  EXPECT_EQ(r.status, 0) << "a folder takes it under its own name: " << r.err;
  EXPECT_EQ(read_file(root_ + "/Pictures/trip/notes.txt"), "hello");
  r = cp({"-r", "Pictures/trip", "notes.txt"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: File notes.txt exists.\n");
  EXPECT_TRUE(puts_of(transcript()).size() == (action() ? 0u : 1u));
}

INSTANTIATE_TEST_SUITE_P(Phones, CpProgram, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("WithAction") : std::string("WithoutAction");
                         });

class CpThrough : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"a.bin", pattern(3000)}, {"old.bin", "old"}});
  }
  RunResult cp(const std::vector<std::string>& args) {
    std::vector<std::string> all = {phone_->device()};
    all.insert(all.end(), args.begin(), args.end());
    return run(VORN_CP_PATH, all);
  }
};

// A phone that answers SUCCESS but keeps less is caught by the listing:
// the short file is named and deleted (a new one), and the status says so.
TEST_F(CpThrough, AShortStoreIsAnError) {
  start({"--short-store"});
  RunResult r = cp({"a.bin", "b.bin"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, THROUGH + "ERR: The phone stored 2999 of 3000 bytes of b.bin.\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/b.bin")) << "the short copy is deleted";
  // One that replaced a file is left, and said so: the old one is gone
  // with the phone's own PUT.
  r = cp({"a.bin", "old.bin"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, THROUGH +
                       "ERR: The phone stored 2999 of 3000 bytes of old.bin.\n"
                       "ERR: old.bin may be left in part.\n");
}

// A PUT the phone refuses leaves no half file and the source as it was.
TEST_F(CpThrough, ARefusedPutLeavesNoHalfFile) {
  // CONNECT; back to the top and the listing, for DEST, the SOURCE and
  // the target (6); the top and ACTION (501); the top, the GET of three
  // packets; the top; then the PUT's first packet refused.
  std::vector<std::string> script(14, "auto");
  script.push_back("c3 00 03");
  start_script(script, {"--max-packet", "1024"});
  RunResult r = cp({"a.bin", "b.bin"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_NE(r.err.find("ERR: 403 - Forbidden - operation is understood but refused : could not "
                       "store b.bin in /\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ + "/a.bin"), pattern(3000));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/b.bin"));
}

}  // namespace
