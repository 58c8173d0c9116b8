// vorn_mv as a user runs it, against the emulated phone with ACTION
// (--action) and without (501 Not Implemented, as most phones answer): the
// phone's folder afterwards, the requests that did it (one ACTION, or the
// copy through the computer and the delete), cp/mv conventions, messages
// and statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr uint8_t OP_ACTION = 0x86;
constexpr time_t OLD_TIME = 1000000000;  // 2001-09-09
const std::string THROUGH = "The phone moves nothing itself: the bytes cross the line twice.\n";

class MvProgram : public ProgramFixture<testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    phone_options_ = {"--strict-framing"};
    if (action()) phone_options_.push_back("--action");
    plant(root_, {{"notes.txt", "hello"},
                  {"other.txt", "other"},
                  {"Pictures/a.jpg", std::string(3000, 'j')},
                  {"Pictures/trip/b.jpg", "bb"}});
    ASSERT_EQ(mkdir((root_ + "/Music").c_str(), 0755), 0);
    const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    for (const char* f : {"notes.txt", "Pictures/a.jpg"})
      ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + f).c_str(), times, 0), 0);
  }
  bool action() const { return GetParam(); }
  RunResult mv(std::vector<std::string> args) {
    size_t at = 0;
    while (at < args.size() && args[at][0] == '-') ++at;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), phone_->device());
    return run(VORN_MV_PATH, args);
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

// Files move by ACTION where the phone has one (one request a file, no
// byte of them on the line), else through the computer: the GET, the PUT
// with the old Time, the delete; the note comes once a run. Either way the
// file keeps its bytes and its time.
TEST_P(MvProgram, MovesFilesByActionOrThroughTheComputer) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> after;  // path, bytes
    std::vector<std::string> gone;
    size_t files;  // moved
  } cases[] = {
      {{"notes.txt", "renamed.txt"}, {{"renamed.txt", "hello"}}, {"notes.txt"}, 1},
      {{"notes.txt", "Music"}, {{"Music/notes.txt", "hello"}}, {"notes.txt"}, 1},
      {{"/notes.txt", "Music/"}, {{"Music/notes.txt", "hello"}}, {"notes.txt"}, 1},
      {{"Pictures/a.jpg", "Pictures/trip/c.jpg"},
       {{"Pictures/trip/c.jpg", std::string(3000, 'j')}},
       {"Pictures/a.jpg"},
       1},
      {{"notes.txt", "Pictures/a.jpg", "Music"},
       {{"Music/notes.txt", "hello"}, {"Music/a.jpg", std::string(3000, 'j')}},
       {"notes.txt", "Pictures/a.jpg"},
       2},
      {{"notes.txt", "other.txt"}, {{"other.txt", "hello"}}, {"notes.txt"}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    SetUp();  // the phone's files as they were
    start();
    RunResult r = mv(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [path, bytes] : c.after) {
      EXPECT_EQ(read_file(root_ + "/" + path), bytes) << path;
      EXPECT_EQ(mtime(path), OLD_TIME) << path << ": the time goes along";
    }
    for (const auto& path : c.gone) EXPECT_FALSE(exists(path)) << path;
    size_t first_action = action() ? c.files : 1;  // a phone without says so once
    // Replacing: the new copy beside the old one, the old deleted, the new renamed.
    EXPECT_EQ(actions(), c.args.back() == "other.txt" && action() ? 2u : first_action);
    EXPECT_EQ(file_gets(transcript()), action() ? 0u : c.files);
    EXPECT_EQ(r.err, action() ? "" : THROUGH);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(back_in_command_mode(transcript()));
  }
}

// A folder moves by ACTION only: without it the run says what to do
// instead, and nothing changes.
TEST_P(MvProgram, FoldersMoveByActionOnly) {
  start();
  RunResult r = mv({"Pictures", "Music/P"});
  if (action()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(root_ + "/Music/P/trip/b.jpg"), "bb");
    EXPECT_FALSE(exists("Pictures"));
    EXPECT_EQ(actions(), 1u);
    return;
  }
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: The phone cannot move folders; copy with vorn_cp -r and delete with vorn_rm "
            "-r.\n");
  EXPECT_TRUE(exists("Pictures/trip/b.jpg"));
  EXPECT_FALSE(exists("Music/P"));
  EXPECT_TRUE(puts_of(transcript()).empty());
}

// -n never replaces; a target that is no folder for several SOURCEs, a
// missing SOURCE and a folder in the way are refused, leaving everything as
// it was.
TEST_P(MvProgram, RefusalsAndNoClobberLeaveThePhoneAsItWas) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-n", "notes.txt", "other.txt"}, 0, ""},
      {{"notes.txt", "other.txt", "Pictures/a.jpg"},
       STATUS_FAILED,
       "ERR: Target Pictures/a.jpg is not a folder.\n"},
      {{"nope.txt", "x.txt"}, STATUS_FAILED, "ERR: There is no nope.txt in /.\n"},
      {{"Pictures/none", "x.txt"}, STATUS_FAILED, "ERR: There is no none in Pictures/.\n"},
      {{"notes.txt", "Nowhere/"}, STATUS_FAILED, "ERR: There is no folder Nowhere/.\n"},
      {{"notes.txt", "Nowhere/x"},
       STATUS_FAILED,
       "ERR: 404 - Not Found : no folder Nowhere in /\n"},
      {{"other.txt", "/other.txt"},
       STATUS_FAILED,
       "ERR: other.txt and /other.txt are the same file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    SetUp();
    start();
    RunResult r = mv(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(root_ + "/notes.txt"), "hello");
    EXPECT_EQ(read_file(root_ + "/other.txt"), "other");
    EXPECT_EQ(actions(), 0u);
    EXPECT_TRUE(puts_of(transcript()).empty());
  }
}

// Paths the rule refuses end the run before the port is opened.
TEST_P(MvProgram, BadPathsAreRefusedBeforeThePortIsOpened) {
  start();
  RunResult r = mv({"a//b", "c"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Empty folder name in path a//b.\n");
  r = mv({"/", "c"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Path / names the top folder.\n");
  EXPECT_TRUE(ops().empty());
}

INSTANTIATE_TEST_SUITE_P(Phones, MvProgram, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("WithAction") : std::string("WithoutAction");
                         });

TEST(MvCommandLine, HelpVersionAndWrongLines) {
  expect_command_lines(
      VORN_MV_PATH,
      {
          {{"-h"}, 0, "Usage: vorn_mv [OPTIONS] DEVICE SOURCE DEST\n", ""},
          {{"-V"}, 0, "vorn_mv ", ""},
          {{"-r", "/dev/null", "a", "b"}, STATUS_USAGE, "Usage: vorn_mv",
           "ERR: Unknown option -r.\n"},
          {{"/dev/null", "a"}, STATUS_USAGE, "Usage: vorn_mv",
           "ERR: A SOURCE and a DEST are needed.\n"},
      });
}

}  // namespace
