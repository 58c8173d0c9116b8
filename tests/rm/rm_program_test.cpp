// vorn_rm as a user runs it, against the emulated phone (strict framing,
// Connection Id and packet limit checked): what goes from the phone's
// folder and what stays, the delete request itself, messages and statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

// The names the deletes of a transcript asked for, in order.
std::vector<std::string> deleted_names(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& req : request_packets(transcript)) {
    if (static_cast<uint8_t>(req[0]) != wire::OP_PUT_FINAL) continue;
    for (const auto& h : request_headers(req))
      if (h.hi == wire::HI_NAME)
        out.push_back(wire::utf8_of_utf16be(h.value.substr(0, h.value.size() - 2)));
  }
  return out;
}

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_INTERRUPTED = 99;

class RmProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"old.txt", "old"}, {"Notes/list.txt", "milk"}, {"Notes/deep/x.txt", "x"}});
    ASSERT_EQ(mkdir((root_ + "/Empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/Notes/bare").c_str(), 0755), 0);
  }
  RunResult rm(const std::string& path, const RunOptions& opt = RunOptions()) {
    return run(VORN_RM_PATH, {phone_->device(), path}, opt);
  }
};

TEST(RmCommandLine, HelpVersionAndWrongLines) {
  const std::string TRY = "Try 'vorn_rm --help'.\n";
  expect_command_lines(
      VORN_RM_PATH,
      {
          {{"-h"}, 0, "Usage: vorn_rm [OPTIONS] DEVICE PATH...\n", ""},
          {{"-V"}, 0, "vorn_rm ", ""},
          {{"-x", "/dev/null", "x"}, STATUS_USAGE, "", "ERR: Unknown option -x.\n" + TRY},
          {{"/dev/null"}, STATUS_USAGE, "", "ERR: A PATH is needed.\n" + TRY},
          {{"/dev/null", "-r"}, STATUS_USAGE, "", "ERR: A PATH is needed.\n" + TRY},
      });
}

TEST_F(RmProgram, DeletesFilesAndEmptyFolders) {
  struct {
    const char* path;
    const char* gone;  // below the root
    std::vector<std::string> ops;
  } const cases[] = {
      {"old.txt", "old.txt", {"80", "82", "81"}},
      {"/Notes/list.txt", "Notes/list.txt", {"80", "85", "82", "81"}},
      {"Empty", "Empty", {"80", "82", "81"}},
      // A trailing '/' names a folder: it is entered (and left) first.
      {"Notes/bare/", "Notes/bare", {"80", "85", "85", "85", "82", "81"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    start();
    RunResult r = rm(c.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(root_ + "/" + c.gone));
    EXPECT_EQ(ops(), c.ops);
    phone_.reset();
  }
  EXPECT_TRUE(file_exists(root_ + "/Notes/deep/x.txt")) << "nothing else went";
}

// The delete is a final PUT with the Connection Id and the Name alone: a
// Length (even 0) or a Body would ask the phone for an empty file instead.
TEST_F(RmProgram, TheDeleteCarriesNoLengthAndNoBody) {
  start();
  RunResult r = rm("old.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> packets = request_packets(phone_->transcript());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(static_cast<uint8_t>(packets[1][0]), wire::OP_PUT_FINAL);
  std::vector<wire::Header> hs = request_headers(packets[1]);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].hi, wire::HI_CONNECTION_ID);
  EXPECT_EQ(hs[1].hi, wire::HI_NAME);
  EXPECT_EQ(hs[1].value, name_value("old.txt"));
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Empty", "Notes"}));
}

TEST_F(RmProgram, RefusalsNameWhatAndWhere) {
  struct {
    const char* path;
    std::string err;
    std::vector<std::string> ops;
  } const cases[] = {
      {"nothere.txt", "ERR: 404 - Not Found : no nothere.txt in /\n", {"80", "82", "81"}},
      {"Notes/nothere.txt",
       "ERR: 404 - Not Found : no nothere.txt in Notes/\n",
       {"80", "85", "82", "81"}},
      // A folder that holds something: its listing tells, and -r is named.
      {"Notes/deep",
       "ERR: 403 - Forbidden - operation is understood but refused : could not delete deep in "
       "Notes/: the folder is not empty (vorn_rm -r deletes it with its contents)\n",
       {"80", "85", "82", "85", "83", "85", "81"}},
      // The walk stops at the missing folder: no delete below the wrong one.
      {"Nope/list.txt", "ERR: 404 - Not Found : no folder Nope in /\n", {"80", "85", "81"}},
      // A file named as a folder is no folder, and is not deleted.
      {"Notes/list.txt/",
       "ERR: 404 - Not Found : no folder list.txt in Notes/\n",
       {"80", "85", "85", "81"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    start();
    RunResult r = rm(c.path);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ops(), c.ops) << "no ABORT after a final answer";
    phone_.reset();
  }
  EXPECT_EQ(folder_names(root_ + "/Notes"), (std::vector<std::string>{"bare", "deep", "list.txt"}));
}

// -f: a path the phone answers Not Found for (its last name or a folder
// above it) is gone already, said by nothing; any other refusal stays one.
TEST_F(RmProgram, ForceTakesAMissingPathAsGone) {
  struct {
    std::vector<std::string> args;  // DEVICE first
    int status;
    std::string err;
    std::vector<std::string> ops;
  } const cases[] = {
      {{"-f", "nothere.txt"}, 0, "", {"80", "82", "81"}},
      {{"Nope/list.txt", "--force"}, 0, "", {"80", "85", "81"}},
      {{"-rf", "Nope"}, 0, "", {"80", "85", "82", "81"}},
      {{"-f", "Nope/"}, 0, "", {"80", "85", "81"}},
      {{"-fr", "Notes/nothere/"}, 0, "", {"80", "85", "85", "81"}},
      // The rest goes on as without -f.
      {{"-f", "nothere.txt", "old.txt"}, 0, "", {"80", "82", "85", "82", "81"}},
      {{"-f", "Notes/deep"},
       STATUS_FAILED,
       "ERR: 403 - Forbidden - operation is understood but refused : could not delete deep in "
       "Notes/: the folder is not empty (vorn_rm -r deletes it with its contents)\n",
       {"80", "85", "82", "85", "83", "85", "81"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    start();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), phone_->device());
    RunResult r = run(VORN_RM_PATH, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ops(), c.ops);
    phone_.reset();
  }
  EXPECT_FALSE(file_exists(root_ + "/old.txt"));
  EXPECT_EQ(folder_names(root_ + "/Notes"), (std::vector<std::string>{"bare", "deep", "list.txt"}));
}

// -r deletes a folder with everything in it, from one listing per folder:
// its entries in the listing's order, each folder once its contents are
// gone (bottom-up), then the folder itself; nothing beside it.
TEST_F(RmProgram, RecursiveDeletesAFolderWithItsContents) {
  ASSERT_TRUE(write_file(root_ + "/Notes/deep/deeper/y.txt", "y"));
  start();
  RunResult r = run(VORN_RM_PATH, {"-r", phone_->device(), "Notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(root_ + "/Notes"));
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Empty", "old.txt"}));
  EXPECT_EQ(
      deleted_names(phone_->transcript()),
      (std::vector<std::string>{"bare", "y.txt", "deeper", "x.txt", "deep", "list.txt", "Notes"}));
  std::vector<std::string> o = ops();
  ASSERT_GE(o.size(), 3u);
  EXPECT_EQ(o[2], "83") << "the folder is entered and listed before anything is deleted";
  EXPECT_EQ(phone_->transcript().back(), "say OK");
  // A file needs no -r, and -r deletes it as it is.
  r = run(VORN_RM_PATH, {"-r", phone_->device(), "old.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(file_exists(root_ + "/old.txt"));
}

// The first refusal ends -r with its message: what it has not come to stays.
TEST_F(RmProgram, RecursiveStopsAtTheFirstRefusal) {
  // CONNECT, SETPATH Notes, its listing, SETPATH bare, its listing, up;
  // then the delete of bare is refused.
  start_script({"auto", "auto", "auto", "auto", "auto", "auto", "c3 00 03"});
  RunResult r = run(VORN_RM_PATH, {"-r", phone_->device(), "Notes"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: 403 - Forbidden - operation is understood but refused : could not delete bare "
            "in Notes/\n");
  EXPECT_EQ(deleted_names(phone_->transcript()), (std::vector<std::string>{"bare"}));
  EXPECT_TRUE(file_exists(root_ + "/Notes/list.txt"));
  EXPECT_TRUE(file_exists(root_ + "/Notes/deep/x.txt"));
  EXPECT_EQ(ops().back(), "81") << "no ABORT after a final answer";
}

// Several PATHs over one connection, each from the top folder; one that
// fails is reported and the others still go.
TEST_F(RmProgram, SeveralPathsOverOneConnection) {
  start();
  RunResult r = run(VORN_RM_PATH,
                    {phone_->device(), "Notes/list.txt", "nothere.txt", "old.txt", "Notes/bare/"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : no nothere.txt in /\n");
  EXPECT_FALSE(file_exists(root_ + "/Notes/list.txt"));
  EXPECT_FALSE(file_exists(root_ + "/old.txt"));
  EXPECT_FALSE(file_exists(root_ + "/Notes/bare"));
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "82", "85", "82", "85", "82", "85", "85",
                                             "85", "85", "82", "81"}));
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "at AT*EOBEX"), 1u);
}

TEST_F(RmProgram, PathsRefusedBeforeThePortIsOpened) {
  struct {
    const char* path;
    std::string err;
  } const cases[] = {
      {"/", "ERR: Path / names the top folder.\n"},
      {"", "ERR: Path  names the top folder.\n"},
      {"Notes//list.txt", "ERR: Empty folder name in path Notes//list.txt.\n"},
      {"Notes/..", "ERR: Path Notes/.. has a . or .. component.\n"},
      {"./old.txt", "ERR: Path ./old.txt has a . or .. component.\n"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = rm(c.path);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
}

TEST_F(RmProgram, InterruptWhileWaitingForTheAnswer) {
  // The delete gets no answer; the program waits until SIGINT.
  start_script({"auto", "silent"});
  RunResult r = rm("old.txt", interrupt_at("req 82"));
  EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "82", "ff", "81"}));
  EXPECT_TRUE(back_in_command_mode(phone_->transcript()));
  EXPECT_TRUE(file_exists(root_ + "/old.txt")) << "the silent answer deleted nothing";

  r = rm("old.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(file_exists(root_ + "/old.txt"));
}

}  // namespace

namespace {

// Whatever name a lying listing gives, -r deletes only plain names: the
// hostile one is never entered or deleted (a listed ".." once took the
// parent's files, "../keep/precious.txt" went with status 0), its line names
// it and the folder, the rest of the tree still goes, and the folder that
// holds it stays.
TEST_F(RmProgram, AHostileNameIsNeverEnteredOrDeletedAndTheRestGoes) {
  for (const HostileName& h : hostile_names()) {
    SCOPED_TRACE(h.label);
    plant(root_,
          {{"Folder/sub/in.txt", "in"}, {"Folder/ok.txt", "ok"}, {"keep/precious.txt", "p"}});
    // CONNECT, SETPATH Folder, then its listing from the script.
    start_script({"auto", "auto", hostile_listing(h)});
    RunOptions opt;
    opt.env = {"LC_ALL=C.UTF-8"};
    RunResult r = run(VORN_RM_PATH, {"-r", phone_->device(), "Folder"}, opt);
    bool plain = h.shown.empty();  // the name was nothing to act on
    EXPECT_EQ(r.status, plain ? 0 : STATUS_FAILED);
    EXPECT_EQ(r.err, hostile_lines(h, "Folder/"));
    std::vector<std::string> deleted = {"in.txt", "sub", "ok.txt"};
    if (plain) deleted.push_back("Folder");
    EXPECT_EQ(deleted_names(transcript()), deleted);
    std::vector<std::string> named = {"Folder", "sub"};
    named.insert(named.end(), deleted.begin(), deleted.end());
    EXPECT_EQ(request_names(transcript()), named) << "nothing else named";
    EXPECT_EQ(read_file(root_ + "/keep/precious.txt"), "p");
    EXPECT_EQ(file_exists(root_ + "/Folder"), !plain);
    phone_.reset();
  }
}

}  // namespace
