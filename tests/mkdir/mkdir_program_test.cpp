// vorn_mkdir as a user runs it, against the emulated phone (strict framing,
// Connection Id and packet limit checked): the folders it makes, the
// SETPATH flags it sends, what it refuses, messages and statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

// A wrong command line ends with 1. A path the program refuses ends with 255, even when the
// refusal comes before the port is opened.
constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_INTERRUPTED = 99;
// A SETPATH request starts with one byte of opcode and two of length, so its flags are the fourth
// byte.
constexpr size_t SETPATH_FLAGS_AT = 3;

// The SETPATH requests of a transcript as "name:flags", "name" the UTF-8 of
// a basic-plane Name ("create" for flags without the don't-create bit).
std::vector<std::string> setpaths(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& req : request_packets(transcript)) {
    if (wire::code_of(req) != wire::OP_SETPATH) continue;
    std::string name;
    for (const auto& h : request_headers(req)) {
      if (h.hi != wire::HI_NAME) continue;
      // The name is in big-endian 16-bit units closed by a zero unit. Starting at 1 in steps of 2
      // takes the low bytes, and the i + 2 bound leaves out the terminator: "ab" is 00 61 00 62 00
      // 00, so i is 1 and 3, and 5 is already out. An empty value adds nothing.
      for (size_t i = 1; i + 2 < h.value.size(); i += 2) name += h.value[i];  // ASCII names
    }
    bool creates = (static_cast<uint8_t>(req[SETPATH_FLAGS_AT]) & wire::SETPATH_DONT_CREATE) == 0;
    // A SETPATH without a name comes out as ":enter", the step back to the top folder that the
    // cases with several paths expect.
    out.push_back(name + (creates ? ":create" : ":enter"));
  }
  return out;
}

// The planted tree gives a folder that exists already (Notes) and a file that occupies a name a
// folder could want (file.txt). It is planted once per test, so folders made by one case are still
// there for the next.
class MkdirProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"Notes/list.txt", "milk"}, {"file.txt", "a file, not a folder"}});
  }
  RunResult mkdir_run(std::vector<std::string> args, const RunOptions& opt = RunOptions()) {
    // DEVICE goes before the last argument: {"-p", "a/b/c"} runs as -p DEVICE a/b/c. args must not
    // be empty, and only one PATH fits this form.
    args.insert(args.end() - 1, phone_->device());
    return run(VORN_MKDIR_PATH, args, opt);
  }
  std::vector<std::string> steps() const { return setpaths(transcript()); }
};

// The last two cases show that -p counts as an option after DEVICE too, so it is not taken for the
// missing PATH.
TEST(MkdirCommandLine, HelpVersionAndWrongLines) {
  const std::string TRY = "Try 'vorn_mkdir --help'.\n";
  expect_command_lines(
      VORN_MKDIR_PATH,
      {
          {{"-h"}, 0, "Usage: vorn_mkdir [OPTIONS] DEVICE PATH...\n", ""},
          {{"-V"}, 0, "vorn_mkdir ", ""},
          {{"-x", "/dev/null", "a"},
           STATUS_USAGE,
           "",
           "ERR: Unknown option -x.\n" + TRY},
          {{"--parents=yes", "/dev/null", "a"},
           STATUS_USAGE,
           "",
           "ERR: Unknown option --parents=yes.\n" + TRY},
          {{"-p", "/dev/null"}, STATUS_USAGE, "", "ERR: A PATH is needed.\n" + TRY},
          {{"/dev/null", "-p"}, STATUS_USAGE, "", "ERR: A PATH is needed.\n" + TRY},
      });
}

// Each folder is first entered without creating, and created only when that fails. Below a folder
// just created nothing can exist, so a/b/c tries to enter a alone and then creates a, b and c
// directly.
TEST_F(MkdirProgram, MakesTheLastFolder) {
  struct {
    std::vector<std::string> args;  // DEVICE goes before the last
    const char* made;
    std::vector<std::string> steps;
  } const cases[] = {
      {{"Photos"}, "Photos", {"Photos:enter", "Photos:create"}},
      {{"/Notes/old/"}, "Notes/old", {"Notes:enter", "old:enter", "old:create"}},
      {{"-p", "a/b/c"}, "a/b/c", {"a:enter", "a:create", "b:create", "c:create"}},
      {{"--parents", "Notes/x/y"}, "Notes/x/y", {"Notes:enter", "x:enter", "x:create", "y:create"}},
      {{"-p", "Notes"}, "Notes", {"Notes:enter"}},  // there already: no error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    // A new phone for each case keeps the transcript, and so steps() and ops(), to one run.
    start();
    RunResult r = mkdir_run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_dir(root_ + "/" + c.made));
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(ops().back(), "81");
    phone_.reset();
  }
  // Sums up the cases: old and x were added by two of them, and list.txt survived -p on the
  // existing Notes.
  EXPECT_EQ(folder_names(root_ + "/Notes"), (std::vector<std::string>{"list.txt", "old", "x"}));
}

// Several PATHs, each from the top folder, -p for each; one that fails
// does not stop the next, and the status is its.
TEST_F(MkdirProgram, SeveralPathsInOneRun) {
  // The nameless ":enter" between two paths returns to the top. Without it D in the last case
  // would be made inside Notes, which was entered to find out that it exists.
  struct {
    std::vector<std::string> args;  // DEVICE first
    int status;
    std::string err;
    std::vector<std::string> steps;
  } const cases[] = {
      {{"A", "Notes/B"}, 0, "", {"A:enter", "A:create", ":enter", "Notes:enter", "B:enter", "B:create"}},
      {{"Notes", "C", "-p"}, 0, "", {"Notes:enter", ":enter", "C:enter", "C:create"}},
      {{"Notes", "D"},
       STATUS_FAILED,
       "ERR: Folder Notes exists.\n",
       {"Notes:enter", ":enter", "D:enter", "D:create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    start();
    std::vector<std::string> args = c.args;
    // mkdir_run would put DEVICE between the two paths, so it is inserted in front here.
    args.insert(args.begin(), phone_->device());
    RunResult r = run(VORN_MKDIR_PATH, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(steps(), c.steps);
    phone_.reset();
  }
  for (const char* made : {"A", "Notes/B", "C", "D"}) EXPECT_TRUE(is_dir(root_ + "/" + made)) << made;
}

TEST_F(MkdirProgram, RefusalsMakeNothing) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"Notes"}, "ERR: Folder Notes exists.\n"},  // as mkdir(1) has it
      {{"/Notes/"}, "ERR: Folder Notes exists.\n"},
      {{"Nope/sub"}, "ERR: 404 - Not Found : no folder Nope in /\n"},
      {{"Notes/nope/sub"}, "ERR: 404 - Not Found : no folder nope in Notes/\n"},
      {{"file.txt"},
       "ERR: 403 - Forbidden - operation is understood but refused : could not create folder "
       "file.txt in /\n"},
      {{"-p", "file.txt/sub"},
       "ERR: 403 - Forbidden - operation is understood but refused : could not create folder "
       "file.txt in /\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    start();
    RunResult r = mkdir_run(c.args);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ops().back(), "81");
    for (const auto& op : ops()) EXPECT_NE(op, "ff") << "no ABORT after a final answer";
    phone_.reset();
  }
  // The tree is shared by all the cases, so a folder left behind by any of them would show up
  // here.
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Notes", "file.txt"}));
  EXPECT_EQ(folder_names(root_ + "/Notes"), std::vector<std::string>{"list.txt"});
}

TEST_F(MkdirProgram, PathsRefusedBeforeThePortIsOpened) {
  struct {
    const char* path;
    std::string err;
  } const cases[] = {
      {"/", "ERR: Path / names the top folder.\n"},
      {"a//b", "ERR: Empty folder name in path a//b.\n"},
      {"a/../b", "ERR: Path a/../b has a . or .. component.\n"},
      {".", "ERR: Path . has a . or .. component.\n"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = mkdir_run({"-p", c.path});
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, as one phone serves all four runs.
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
}

TEST_F(MkdirProgram, InterruptWhileWaitingForTheAnswer) {
  // The creating SETPATH gets no answer; the program waits until SIGINT.
  start_script({"auto", "auto", "silent"});
  RunResult r = mkdir_run({"Photos"}, interrupt_at("req 85", 2));
  EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
  std::vector<std::string> o = ops();
  // Guards the begin() + 3 below. What is sent between the third request and the final DISCONNECT
  // is left open.
  ASSERT_GE(o.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(o.begin(), o.begin() + 3),
            (std::vector<std::string>{"80", "85", "85"}));
  EXPECT_EQ(o.back(), "81");
  EXPECT_TRUE(back_in_command_mode(phone_->transcript()));

  // Without -p an existing Photos would be refused, so status 0 also shows that the unanswered
  // request made no folder.
  r = mkdir_run({"Photos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_dir(root_ + "/Photos"));
}

}  // namespace
