// vorn_put and times, several files and whole folders: the Time header of
// each file, several LOCALs into one FOLDER over one connection, -r making
// the folders of a local tree, and -u sending only what the phone's
// listing does not already have (counted in the phone's transcript).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;
constexpr int64_t A_TIME = 1614834367;  // 2021-03-04 05:06:07 UTC
constexpr char A_TIME_TEXT[] = "20210304T050607Z";

// The files the PUT requests of a transcript sent: the first request of
// each carries the Name (the deletes are no part of these runs).
size_t files_sent(const std::vector<std::string>& transcript) {
  size_t n = 0;
  for (const auto& req : puts_of(transcript))
    if (wire::find(wire::walk(req), wire::HI_NAME) != nullptr) ++n;
  return n;
}

class PutTree : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"Pictures/old.jpg", "old"}});
    ASSERT_EQ(mkdir((root_ + "/Backup").c_str(), 0755), 0);
    plant(cwd_, {{"a.txt", "alpha\n"},
                 {"b.txt", "bravo\n"},
                 {"D/x.txt", "x\n"},
                 {"D/sub/y.txt", "yy\n"},
                 {"D/sub/deeper/z.txt", "zzz\n"}});
    ASSERT_EQ(mkdir((cwd_ + "/D/empty").c_str(), 0755), 0);
    for (const char* f : {"a.txt", "b.txt", "D/x.txt", "D/sub/y.txt", "D/sub/deeper/z.txt"})
      ASSERT_TRUE(set_modified_time(cwd_ + "/" + f, A_TIME));
  }
  RunResult put(const std::vector<std::string>& options, const std::vector<std::string>& operands) {
    std::vector<std::string> args = options;
    args.push_back(phone_->device());
    args.insert(args.end(), operands.begin(), operands.end());
    return run(VORN_PUT_PATH, args);
  }
};

// Each file goes with its modification time in UTC; the phone keeps it. A
// time the header cannot say (before 1970) is left out, and the file still
// goes.
TEST_F(PutTree, EachFileCarriesItsTime) {
  start();
  RunResult r = put({}, {"a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> packets = request_packets(transcript());
  ASSERT_EQ(files_sent(transcript()), 1u);
  const wire::Header* time = nullptr;
  for (const auto& p : packets) {
    wire::Walk w = wire::walk(p);
    if (static_cast<uint8_t>(p[0]) == wire::OP_PUT_FINAL) {
      ASSERT_NE(wire::find(w, wire::HI_TIME), nullptr);
      EXPECT_EQ(wire::find(w, wire::HI_TIME)->value, A_TIME_TEXT);
      time = wire::find(w, wire::HI_TIME);
    }
  }
  EXPECT_NE(time, nullptr);
  EXPECT_EQ(modified_time_of(root_ + "/a.txt"), A_TIME);

  ASSERT_TRUE(set_modified_time(cwd_ + "/b.txt", -86400));
  r = put({}, {"b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/b.txt"), "bravo\n");
  for (const auto& p : request_packets(transcript())) {
    wire::Walk w = wire::walk(p);
    const wire::Header* name = wire::find(w, wire::HI_NAME);
    if (static_cast<uint8_t>(p[0]) == wire::OP_PUT_FINAL && name != nullptr &&
        name->value == name_value("b.txt")) {
      EXPECT_EQ(wire::find(w, wire::HI_TIME), nullptr);
    }
  }
}

// With two or more LOCALs the last word is FOLDER; with one, FOLDER stays
// optional. All go over one connection; a LOCAL that cannot be read stops
// the run before the port is opened.
TEST_F(PutTree, SeveralFilesIntoOneFolder) {
  start();
  RunResult r = put({}, {"a.txt", "b.txt", "D/x.txt", "Pictures"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(folder_names(root_ + "/Pictures"),
            (std::vector<std::string>{"a.txt", "b.txt", "old.jpg", "x.txt"}));
  EXPECT_EQ(count_lines_starting(transcript(), "at AT*EOBEX"), 1u);

  r = put({}, {"a.txt", "Backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(folder_names(root_ + "/Backup"), std::vector<std::string>{"a.txt"});

  r = put({}, {"a.txt", "nothere.txt", "Backup"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not read local file nothere.txt. No such file or directory.\n");
  EXPECT_EQ(count_lines_starting(transcript(), "at AT*EOBEX"), 2u) << "the port was not used";
}

// -r sends a local folder whole into FOLDER, making its folders (an empty
// one too), the files with their times; then -u sends nothing, and after
// a local change only what changed.
TEST_F(PutTree, TreeIntoAnEmptyFolderThenUpdateSendsNothing) {
  start();
  RunResult r = put({"-r"}, {"D", "Backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(root_ + "/Backup/D/x.txt"), "x\n");
  EXPECT_EQ(read_file(root_ + "/Backup/D/sub/y.txt"), "yy\n");
  EXPECT_EQ(read_file(root_ + "/Backup/D/sub/deeper/z.txt"), "zzz\n");
  EXPECT_EQ(folder_names(root_ + "/Backup/D"), (std::vector<std::string>{"empty", "sub", "x.txt"}));
  EXPECT_EQ(modified_time_of(root_ + "/Backup/D/sub/deeper/z.txt"), A_TIME);
  EXPECT_EQ(files_sent(transcript()), 3u);
  phone_.reset();

  start();
  r = put({"-r", "-u"}, {"D", "Backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sent 0, skipped 3\n");
  EXPECT_EQ(files_sent(transcript()), 0u);
  phone_.reset();

  // A changed file, a file whose phone copy is newer (kept), one whose
  // phone copy is older (sent).
  ASSERT_TRUE(write_file(cwd_ + "/D/x.txt", "x changed\n"));
  ASSERT_TRUE(set_modified_time(root_ + "/Backup/D/sub/y.txt", A_TIME + 60));
  ASSERT_TRUE(set_modified_time(root_ + "/Backup/D/sub/deeper/z.txt", A_TIME - 60));
  start();
  r = put({"-r", "-u"}, {"D", "Backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  // x.txt and z.txt, every byte counted though no progress line was drawn.
  EXPECT_EQ(r.err.rfind("sent 2 files, 14 B in ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; sent 2, skipped 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(files_sent(transcript()), 2u);
  EXPECT_EQ(read_file(root_ + "/Backup/D/x.txt"), "x changed\n");
  EXPECT_EQ(modified_time_of(root_ + "/Backup/D/sub/y.txt"), A_TIME + 60);
  EXPECT_EQ(modified_time_of(root_ + "/Backup/D/sub/deeper/z.txt"), A_TIME);
}

// A local folder without -r is refused; a link to a folder inside a tree
// is not followed, the rest of the tree still goes.
TEST_F(PutTree, FoldersNeedRAndLinksToFoldersAreNotFollowed) {
  start();
  RunResult r = put({}, {"D", "Backup"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not read local file D. Is a directory (vorn_put -r sends a folder).\n");

  ASSERT_EQ(symlink("sub", (cwd_ + "/D/loop").c_str()), 0);
  r = put({"-r"}, {"D"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Skipped D/loop: a symbolic link is not followed.\n");
  EXPECT_EQ(read_file(root_ + "/D/sub/deeper/z.txt"), "zzz\n");
  EXPECT_FALSE(file_exists(root_ + "/D/loop"));
}

// A link to a file is no file of the tree either: it may point anywhere.
TEST_F(PutTree, LinksToFilesInATreeAreNotFollowed) {
  TempDirs outside;
  const std::string secret = outside.make("outside") + "/secret.txt";
  ASSERT_TRUE(write_file(secret, "outside\n"));
  ASSERT_EQ(symlink(secret.c_str(), (cwd_ + "/D/sub/secret.txt").c_str()), 0);
  start();
  RunResult r = put({"-r"}, {"D"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Skipped D/sub/secret.txt: a symbolic link is not followed.\n");
  EXPECT_EQ(read_file(root_ + "/D/sub/y.txt"), "yy\n");
  EXPECT_FALSE(file_exists(root_ + "/D/sub/secret.txt"));
}

// A local name that no phone folder could hold the same (a control
// character in it) is never sent, by the rule every walk keeps: one line
// for it, the rest of the tree still goes.
TEST_F(PutTree, ALocalNameWithAControlCharacterIsNotSent) {
  plant(cwd_, {{"D/bad\x01name.txt", "b"}});
  start();
  RunResult r = put({"-r"}, {"D"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Name bad?name.txt cannot name a file on the phone.\n");
  for (const std::string& name : request_names(transcript()))
    EXPECT_EQ(name.find('\x01'), std::string::npos) << "sent: " << name;
  EXPECT_EQ(read_file(root_ + "/D/sub/deeper/z.txt"), "zzz\n");
  EXPECT_FALSE(file_exists(root_ + "/D/bad\x01name.txt"));
}

}  // namespace
