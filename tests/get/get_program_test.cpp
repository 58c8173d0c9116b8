// vorn_get as a user runs it, against the emulated phone: the local file it
// leaves (and the one it must leave alone), its messages and exit status,
// and the requests the phone received.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_INTERRUPTED = 99;

const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8";
const std::string IRMC_TARGET_HEX = to_hex(wire::IRMC_SYNC);
const std::string FOLDER_BROWSING_HEX = to_hex(wire::FOLDER_BROWSING);

// A phone serving a small folder tree, and a fresh current folder.
class GetProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    plant(root_, {{"notes.txt", "hello, phone\n"},
                  {"big.bin", pattern(100000)},
                  {"Pictures/trip/a.jpg", pattern(3000)},
                  {"Pictures/a.jpg", "the wrong a.jpg"},
                  {"a.jpg", "the wrong a.jpg"},
                  {"telecom/pb.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n"}});
  }
  RunResult get(const std::string& path, const RunOptions& opt = RunOptions()) {
    return run(VORN_GET_PATH, {phone_->device(), path}, opt);
  }
  // `words` with "DEV" where the device goes.
  RunResult get_args(const std::vector<std::string>& words, const RunOptions& opt = RunOptions()) {
    std::vector<std::string> args;
    size_t i = 0;
    for (; i < words.size() && words[i] != "DEV"; ++i) args.push_back(words[i]);
    args.push_back(phone_->device());
    for (++i; i < words.size(); ++i) args.push_back(words[i]);
    return run(VORN_GET_PATH, args, opt);
  }
};

TEST(GetCommandLine, WrongArgumentCountSaysWhatIsWrongThenPrintsTheUsage) {
  const RunResult help = run_program(VORN_GET_PATH, {"-h"});
  EXPECT_EQ(help.status, 0);
  const std::string usage = help.out;
  EXPECT_EQ(usage.rfind("Usage: vorn_get [OPTIONS] DEVICE PATH...\n"
                        "       vorn_get [OPTIONS] -r DEVICE FOLDER\n",
                        0),
            0u)
      << usage;
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "ERR: A DEVICE is needed.\n"},
      {{"/dev/nonexistent"}, "ERR: A PATH is needed.\n"},
      {{"-q", "dev"}, "ERR: A PATH is needed.\n"},
      {{"dev", "-q"}, "ERR: A PATH is needed.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_program(VORN_GET_PATH, c.args);
    EXPECT_EQ(r.status, 1);
    // The line on stdout stays as it always was: scripts match it.
    EXPECT_EQ(r.out, "ERR: Wrong argc : " + std::to_string(c.args.size() + 1) + ".\n" + usage);
    EXPECT_EQ(r.err, c.err);
  }
}

// Where standard output is data (-o -, --json) it gets nothing but data:
// the "Error opening" line goes to stderr there, and stays on stdout
// elsewhere for the scripts that read it.
TEST(GetCommandLine, DeviceThatCannotBeOpened) {
  TempDirs temp;
  std::string cwd = temp.make("get-cwd");
  RunOptions opt;
  opt.cwd = cwd;
  const std::string device = "/dev/vorn-no-such-port";
  const std::string opening = "Error opening " + device + "\n\r";
  const std::string reason = "ERROR: Could not open port " + device + ". No such file or directory.\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {VORN_GET_PATH, {device, "notes.txt"}, opening, reason},
      {VORN_GET_PATH, {"-o", "-", device, "notes.txt"}, "", opening + reason},
      {VORN_GET_PATH, {device, "notes.txt", "-o", "-"}, "", opening + reason},
      {VORN_GET_PATH, {"-o", "copy.txt", device, "notes.txt"}, opening, reason},
      {VORN_LS_PATH, {device, "/"}, opening, reason},
      {VORN_LS_PATH, {"--json", device, "/"}, "", opening + reason},
      {VORN_LS_PATH, {"-R", "--json", device, "/"}, "", opening + reason},
  };
  for (const auto& c : cases) {
    RunResult r = run_program(c.program, c.args, opt);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_TRUE(folder_names(cwd).empty());
  }
}

TEST_F(GetProgram, FetchesAFileOfTheStartFolder) {
  start();
  RunResult r = get("notes.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"notes.txt"}) << "no temporary file left";
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "81"}));
  std::vector<std::string> reqs = requests(phone_->transcript());
  EXPECT_NE(reqs[0].find("46 00 13 " + FOLDER_BROWSING_HEX), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find(name_units_hex("notes.txt") + " 00 00"), std::string::npos);
}

TEST_F(GetProgram, WalksIntoTheFoldersOfThePath) {
  start();
  RunResult r = get("Pictures/trip/a.jpg");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("a.jpg"), pattern(3000));
  // 3000 bytes fit one of the phone's 65535-byte packets: one GET.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "85", "83", "81"}));
  std::vector<std::string> reqs = requests(phone_->transcript());
  EXPECT_NE(reqs[1].find(name_units_hex("Pictures")), std::string::npos);
  EXPECT_NE(reqs[2].find(name_units_hex("trip")), std::string::npos);
  EXPECT_NE(reqs[3].find(name_units_hex("a.jpg")), std::string::npos);
}

TEST_F(GetProgram, FileOverManyResponses) {
  start({"--max-packet", "300"});
  RunResult r = get("big.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("big.bin"), pattern(100000));
  EXPECT_GT(count_lines_starting(phone_->transcript(), "rsp 90"), 300u);
}

TEST_F(GetProgram, TelecomPathInAFreshFolder) {
  start();
  RunResult r = get("telecom/pb.vcf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("telecom/pb.vcf"), "BEGIN:VCARD\r\nEND:VCARD\r\n");
  EXPECT_EQ(folder_names(cwd_ + "/telecom"), std::vector<std::string>{"pb.vcf"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "81"})) << "no SETPATH";
  std::vector<std::string> reqs = requests(phone_->transcript());
  EXPECT_NE(reqs[0].find("46 00 0c " + IRMC_TARGET_HEX), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find(name_units_hex("telecom/pb.vcf")), std::string::npos);
}

TEST_F(GetProgram, ReplacesAnExistingFileWhenComplete) {
  start();
  ASSERT_TRUE(write_file(cwd_ + "/notes.txt", std::string(50000, 'o')));
  RunResult r = get("notes.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
}

// A folder named without -r is not fetched, and says what would fetch it;
// the next path is asked for from the top folder again.
TEST_F(GetProgram, AFolderNamedWithoutTreeSaysWhatFetchesIt) {
  start();
  RunResult r = get_args({"DEV", "Pictures/trip", "notes.txt"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : Pictures/trip is a folder: vorn_get -r fetches it.\n");
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "83", "85", "85", "83", "81"}));
}

// A file not there, or a line lost in the middle of it: the local file of
// that name stays as it was, and no other is left.
TEST_F(GetProgram, FailuresLeaveTheLocalFileAsItWas) {
  struct {
    const char* what;
    std::vector<std::string> phone;
    const char* name;
    const char* err;
    std::vector<std::string> ops;  // the requests; empty: not looked at
  } const cases[] = {
      {"not on the phone",
       {},
       "gone.txt",
       "ERR: 404 - Not Found : no file gone.txt in /\n",
       // No ABORT after a final answer; a SETPATH tells a file from a folder.
       {"80", "83", "85", "81"}},
      // CONNECT and the first piece of big.bin are answered, then the line is cut.
      {"the line lost",
       {"--max-packet", "300", "--hangup-after", "2"},
       "big.bin",
       "ERR: The line to the phone was lost: file big.bin in /\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.phone);
    ASSERT_TRUE(write_file(cwd_ + "/" + c.name, "precious"));
    RunResult r = get(c.name);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    EXPECT_LT(r.elapsed_ms, 15000) << "seen at once, not after a time-out";
    EXPECT_EQ(local(c.name), "precious");
    EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{c.name});
    if (!c.ops.empty()) {
      EXPECT_EQ(ops(), c.ops);
    }
    ASSERT_TRUE(std::filesystem::remove(cwd_ + "/" + c.name));
  }
}

TEST_F(GetProgram, MissingFolderSendsNoGet) {
  start();
  RunResult r = get("Pictures/nope/a.jpg");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : no folder nope in Pictures/\n");
  EXPECT_TRUE(folder_names(cwd_).empty());
  // The walk stops at the refused folder; no GET fetches some other a.jpg.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "85", "81"}));
}

TEST_F(GetProgram, PathsThatCouldNameAnotherFileAreRefused) {
  start();
  // An empty name would end the walk early and fetch a namesake of the
  // folder reached; "." and ".." would write outside the current folder.
  struct {
    std::string path;
    std::string err;
  } const cases[] = {
      {"//Pictures/a.jpg", "ERR: Empty folder name in path //Pictures/a.jpg.\n"},
      {"Pictures//trip/a.jpg", "ERR: Empty folder name in path Pictures//trip/a.jpg.\n"},
      {"Pictures/trip//a.jpg", "ERR: Empty folder name in path Pictures/trip//a.jpg.\n"},
      {"telecom/../../x", "ERR: Path telecom/../../x has a . or .. component.\n"},
      {"Pictures/./a.jpg", "ERR: Path Pictures/./a.jpg has a . or .. component.\n"},
      {"..", "ERR: Path .. has a . or .. component.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = get(c.path);
    EXPECT_EQ(r.status, STATUS_FAILED) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(folder_names(cwd_).empty()) << c.path;
  }
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
}

TEST_F(GetProgram, ALeadingSlashIsTheTopFolder) {
  start();
  RunResult r = get("/Pictures/trip/a.jpg");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("a.jpg"), pattern(3000));
  r = get("/telecom/pb.vcf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("telecom/pb.vcf"), "BEGIN:VCARD\r\nEND:VCARD\r\n");
}

TEST_F(GetProgram, FullDiskLeavesNoBrokenFile) {
  start();
  ASSERT_TRUE(write_file(cwd_ + "/big.bin", "precious"));
  RunOptions opt;
  opt.file_size_limit = 20000;  // the body is 100000 bytes
  RunResult r = get("big.bin", opt);
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not write local file big.bin. File too large.\n");
  EXPECT_EQ(local("big.bin"), "precious");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"big.bin"});
  std::vector<std::string> o = ops();
  ASSERT_GE(o.size(), 3u);
  EXPECT_EQ(o[o.size() - 2], "ff") << "the transfer was aborted";
  EXPECT_EQ(o.back(), "81");
}

TEST_F(GetProgram, BrokenTransfersLeaveTheLocalFileAlone) {
  const std::string first = to_hex(response(RSP_CONTINUE, {{HI_BODY, "ABCDE"}}));
  struct {
    const char* what;
    std::vector<std::string> answers;  // to the GETs
    const char* err;
  } const cases[] = {
      {"an error after a first piece",
       {first, to_hex(response(0xD0))},
       "ERR: 500 - Internal server error : file f.txt in /\n"},
      // End-of-Body claims 16 value bytes, the packet holds 2 of them.
      {"a body header cut short",
       {first, "a0 00 08 49 00 13 46 47"},
       "ERR: ??? - Unknown error : file f.txt in /\n"},
      {"a head whose length is below 3",
       {first, "a0 00 01"},
       "ERR: ??? - Unknown error : file f.txt in /\n"},
      // A SUCCESS whose last header runs past the packet is malformed, not
      // an empty file: a one-byte header, a Length, each cut short.
      {"a SUCCESS with a one-byte header cut short",
       {"a0 00 04 93"},
       "ERR: ??? - Unknown error : file f.txt in /\n"},
      {"a SUCCESS with a Length header cut short",
       {"a0 00 05 c3 00"},
       "ERR: ??? - Unknown error : file f.txt in /\n"},
      // More body than the Length announced ends the transfer at once.
      {"bytes past the announced Length",
       {to_hex(response(RSP_CONTINUE,
                        {{wire::HI_LENGTH, std::string("\0\0\0\x0a", 4)}, {HI_BODY, "ABCDEFGH"}})),
        to_hex(response(RSP_CONTINUE, {{HI_BODY, "IJKLMNOP"}})), "silent"},
       "ERR: The phone announced 10 bytes but sent 16: file f.txt in /\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"auto"};
    lines.insert(lines.end(), c.answers.begin(), c.answers.end());
    start_script(lines);
    ASSERT_TRUE(write_file(cwd_ + "/f.txt", "precious"));
    RunResult r = get("f.txt");
    EXPECT_EQ(r.status, STATUS_FAILED) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(local("f.txt"), "precious") << c.what;
    EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"f.txt"}) << c.what;
    phone_.reset();
  }
}

// OBEX answers carry no request number: once an answer may belong to
// another request, the session ends before a later file can get another
// one's bytes. The paths not tried are not fetched, and the phone is
// brought back to command mode.
TEST_F(GetProgram, AnAnswerToNoRequestEndsTheSession) {
  const std::string a = to_hex(response(RSP_SUCCESS, {{wire::HI_END_OF_BODY, "aaaa"}}));
  const std::string b = to_hex(response(RSP_SUCCESS, {{wire::HI_END_OF_BODY, "bbbb"}}));
  struct {
    const char* what;
    std::vector<std::string> script;  // after the CONNECT's
    std::string err;
    std::vector<std::string> saved;
  } const cases[] = {
      {"a.txt answered twice",
       {a + " " + a, b, b, "auto"},
       "ERR: The phone sent an answer to no request; its answers cannot be trusted any more: "
       "file b.txt in /\n",
       {"a.txt"}},
      // The answer comes after the 20 s the GET waits for it.
      {"a.txt answered late",
       {"delay=21000 " + a, b, b, "auto"},
       "ERR: The phone stopped answering: file a.txt in /\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> script{"auto"};
    script.insert(script.end(), c.script.begin(), c.script.end());
    start_script(script);
    RunResult r = get_args({"DEV", "a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(folder_names(cwd_), c.saved) << "no later file got another one's bytes";
    if (!c.saved.empty()) {
      EXPECT_EQ(local("a.txt"), "aaaa");
    }
    EXPECT_EQ(count_lines_starting(transcript(), "req 83"),
              c.saved.size() + (c.saved.empty() ? 1 : 0))
        << "nothing asked for after the doubt";
    EXPECT_EQ(transcript().back(), "say OK") << "the phone is back in command mode";
    phone_.reset();
    for (const auto& f : c.saved) ASSERT_EQ(unlink((cwd_ + "/" + f).c_str()), 0);
  }
}

// CONTINUE answers that bring nothing end a GET after 16 in a row, with an
// ABORT; a listing of -r the same. The local file stays as it was.
TEST_F(GetProgram, EmptyContinuesForEverAreBounded) {
  const std::vector<std::string> empty(20, "90 00 03");
  std::vector<std::string> script{"auto", to_hex(response(RSP_CONTINUE, {{wire::HI_BODY, "ab"}}))};
  script.insert(script.end(), empty.begin(), empty.end());
  start_script(script);
  ASSERT_TRUE(write_file(cwd_ + "/f.txt", "precious"));
  RunResult r = get("f.txt");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: The phone sent more than 16 answers in a row that brought nothing: file f.txt "
            "in /\n");
  EXPECT_EQ(local("f.txt"), "precious");
  EXPECT_EQ(count_lines_starting(transcript(), "req 83"), 1u + 17u) << "then no more";
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u) << "the GET aborted";
}

// A phone that keeps answering, a byte every 600 ms, is no slow line but a
// stuck one: at 115200 bit/s a 35-byte answer has 20 s and twice its line
// time, not the 21 s it would take. The silence limit alone never ends it.
TEST_F(GetProgram, AnAnswerSlowerThanItsDeadlineIsGivenUp) {
  const std::string answer =
      to_hex(response(RSP_SUCCESS, {{wire::HI_END_OF_BODY, std::string(29, 'x')}}));
  start_script({"auto", "chunk=1 delay=600 " + answer});
  ASSERT_TRUE(write_file(cwd_ + "/f.txt", "precious"));
  RunResult r = get_args({"-q", "-b", "115200", "DEV", "f.txt"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: The phone answers too slowly: file f.txt in /\n");
  EXPECT_EQ(local("f.txt"), "precious");
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u)
      << "given up while the answer still came: aborted";
}

// A SUCCESS without any body header is an empty file, as phones answer one.
TEST_F(GetProgram, ASuccessWithoutABodyIsAnEmptyFile) {
  start_script({"auto", "a0 00 03"});
  ASSERT_TRUE(write_file(cwd_ + "/f.txt", "precious"));
  RunResult r = get("f.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("f.txt"), "");
}

TEST_F(GetProgram, LocalFileThatCannotBeCreated) {
  start();
  // A file where the folder "telecom" should be.
  ASSERT_TRUE(write_file(cwd_ + "/telecom", "in the way"));
  RunResult r = get("telecom/pb.vcf");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local file telecom/pb.vcf. Not a directory.\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "81"})) << "nothing fetched";
  EXPECT_EQ(local("telecom"), "in the way");

  r = get("Pictures/");  // no file name at all
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local file Pictures/. The path names no file.\n");
}

TEST_F(GetProgram, LocalNameTakenByAFolder) {
  start();
  ASSERT_EQ(mkdir((cwd_ + "/notes.txt").c_str(), 0755), 0);
  RunResult r = get("notes.txt");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local file notes.txt. Is a directory.\n");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"notes.txt"}) << "temporary file removed";
}

TEST_F(GetProgram, NamesInTheLocalCodeSet) {
  ASSERT_TRUE(write_file(root_ + "/caf\xc3\xa9/cr\xc3\xa8me.txt", "sweet"));
  start();
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = get("caf\xc3\xa9/cr\xc3\xa8me.txt", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("cr\xc3\xa8me.txt"), "sweet");

  if (!locale_exists(LATIN1_LOCALE)) GTEST_SKIP() << LATIN1_LOCALE << " is not installed";
  opt.env = {std::string("LC_ALL=") + LATIN1_LOCALE};
  r = get("caf\xe9/cr\xe8me.txt", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("cr\xe8me.txt"), "sweet") << "the local name in ISO-8859-1";
}

TEST_F(GetProgram, PathInvalidInTheLocalCodeSetSendsNothing) {
  start();
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = get("caf\xe9.txt", opt);
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Could not convert name caf\xe9.txt. The locale's character set UTF-8 cannot "
            "hold it.\n");
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
  EXPECT_TRUE(folder_names(cwd_).empty());
}

TEST_F(GetProgram, InterruptInObexModeLeavesThePhoneInCommandMode) {
  start_script({"auto", "silent"});  // the GET never gets an answer
  ASSERT_TRUE(write_file(cwd_ + "/notes.txt", "precious"));
  // Interrupted once the phone has the GET, whatever the machine's speed.
  RunResult run = get("notes.txt", interrupt_at("req 83"));
  ASSERT_GE(run.interrupted_ms, 0) << "the GET never came";
  EXPECT_EQ(run.status, STATUS_INTERRUPTED) << run.err;
  EXPECT_EQ(run.err,
            "interrupted: nothing saved; the existing notes.txt is unchanged\n"
            "bringing the phone back to command mode\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "ff", "81"}));
  EXPECT_EQ(phone_->transcript().back(), "say OK");
  EXPECT_EQ(local("notes.txt"), "precious");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"notes.txt"}) << "temporary file removed";
  RunResult r = get("notes.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
}

// The bytes the child of this process that runs `program` has read so far
// (its rchar in /proc); -1 while there is none.
int64_t bytes_read_by_child(const std::string& program) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int64_t found = -1;
  while (dirent* t = readdir(tasks)) {
    std::ifstream children(std::string("/proc/self/task/") + t->d_name + "/children");
    for (long pid = 0; found < 0 && children >> pid;) {
      std::string base = "/proc/" + std::to_string(pid);
      std::string comm;
      if (!(std::ifstream(base + "/comm") >> comm) || comm != program) continue;
      std::ifstream io(base + "/io");
      std::string key;
      for (int64_t value = 0; io >> key >> value;)
        if (key == "rchar:") found = value;
    }
  }
  closedir(tasks);
  return found;
}

// Ctrl-C inside a 64 KiB packet at 115200 bit/s, told by the bytes
// vorn_get has read since it sent the GET (within one of the phone's
// bursts): at its first bytes, in its middle, near its last byte. The rest
// of the packet is read, the GET aborted, the phone taken back to command
// mode (status 99), and the next run finds it there at once.
struct PacketCut {
  const char* where;
  int64_t after;  // bytes of the answer read before the signal
};
void PrintTo(const PacketCut& c, std::ostream* os) { *os << c.where; }

class GetInterruptInAPacket : public GetProgram, public testing::WithParamInterface<PacketCut> {};

TEST_P(GetInterruptInAPacket, LeavesThePhoneInCommandMode) {
  start({"--strict-framing", "--rate", "115200"});
  auto get_sent = transcript_has(&phone_->ph, "req 83");
  int64_t from = -1;
  RunOptions opt;
  opt.interrupt_when = [&] {
    if (from < 0 && get_sent()) from = bytes_read_by_child("vorn_get");
    return from >= 0 && bytes_read_by_child("vorn_get") - from >= GetParam().after;
  };
  RunResult run = get("big.bin", opt);
  ASSERT_GE(run.interrupted_ms, 0) << "the packet never came";
  EXPECT_EQ(run.status, STATUS_INTERRUPTED) << run.err;
  EXPECT_EQ(run.err, "interrupted: nothing saved\nbringing the phone back to command mode\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "ff", "81"})) << "inside the first packet";
  EXPECT_TRUE(back_in_command_mode(phone_->transcript()));
  EXPECT_TRUE(folder_names(cwd_).empty()) << "no file, no temporary file";

  size_t before = phone_->transcript().size();
  RunResult r = get("notes.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
  std::vector<std::string> all = phone_->transcript();
  std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(count_lines_starting(second, "drop"), 0u) << "nothing of the first run was left";
  EXPECT_EQ(opcodes(second).front(), "80") << "no DISCONNECT first: the phone was in command mode";
}

constexpr int64_t LARGEST_PACKET = 65535;
INSTANTIATE_TEST_SUITE_P(Bytes, GetInterruptInAPacket,
                         testing::Values(PacketCut{"first", 1},
                                         PacketCut{"middle", LARGEST_PACKET / 2},
                                         PacketCut{"last", LARGEST_PACKET - 512}),
                         [](const testing::TestParamInfo<PacketCut>& i) { return i.param.where; });

TEST_F(GetProgram, InterruptAfterSomeFilesSaysWhatWasSaved) {
  // The second file's GET is never answered.
  start_script({"auto", "auto", "silent"});
  RunResult run = get_args({"DEV", "notes.txt", "big.bin"}, interrupt_at("req 83", 2));
  ASSERT_GE(run.interrupted_ms, 0) << "the second GET never came";
  EXPECT_EQ(run.status, STATUS_INTERRUPTED) << run.err;
  EXPECT_EQ(run.err,
            "interrupted: 1 saved, big.bin not saved\nbringing the phone back to command mode\n");
}

TEST_F(GetProgram, ProgressLineAndSummaryOnATerminal) {
  start({"--max-packet", "300", "--rate", "400000"});
  RunOptions on_terminal;
  on_terminal.stderr_on_terminal = true;
  RunResult run = get("big.bin", on_terminal);
  EXPECT_EQ(run.status, 0) << run.err;
  int64_t ms = run.elapsed_ms;
  EXPECT_EQ(local("big.bin"), pattern(100000));
  EXPECT_EQ(run.out, "") << "stdout gets nothing";
  // Redraws start with "\r", the summary replaces the line.
  size_t redraws = 0;
  for (size_t at = run.err.find("\rbig.bin  "); at != std::string::npos;
       at = run.err.find("\rbig.bin  ", at + 1))
    ++redraws;
  EXPECT_GE(redraws, 1u) << run.err;
  EXPECT_LE(redraws, static_cast<size_t>(ms / 100 + 1)) << "at most 10 a second";
  EXPECT_NE(run.err.find(" of 97.7 KiB  "), std::string::npos) << run.err;
  size_t summary = run.err.rfind("\r\x1b[Ksaved big.bin, 97.7 KiB in ");
  ASSERT_NE(summary, std::string::npos) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - 3), "/s\n") << "one summary line at the end";

  // -q: nothing, as when stderr is no terminal.
  RunResult quiet = get_args({"-q", "DEV", "notes.txt"}, on_terminal);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(GetProgram, SeveralPathsOverOneConnection) {
  start();
  RunResult r = get_args(
      {"DEV", "notes.txt", "Pictures/trip/a.jpg", "nothere.txt", "Pictures/nope/x", "Nothing/x"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
  EXPECT_EQ(local("a.jpg"), pattern(3000));
  EXPECT_EQ(r.err,
            "ERR: 404 - Not Found : no file nothere.txt in /\n"
            "ERR: 404 - Not Found : no folder nope in Pictures/\n"
            "ERR: 404 - Not Found : no folder Nothing in /\n");
  // One CONNECT, back to the top (SETPATH without a Name) after each walk.
  std::vector<std::string> reqs = requests(phone_->transcript());
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 80"), 1u);
  // One GET a file; after a walk, even a failed one, back to the top; no
  // ABORT after the 404 of nothere.txt.
  // nothere.txt is asked for as a folder too (a SETPATH refused) before
  // the next path.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "85", "85", "83", "85", "83", "85", "85",
                                             "85", "85", "85", "81"}));
  EXPECT_EQ(reqs[5], "85 00 0a 02 00 cb 00 00 00 01") << "to the top, without a Name";
  r = get_args({"DEV", "notes.txt", "telecom/pb.vcf"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Paths below telecom/ need a run of their own.\n");
}

TEST_F(GetProgram, OutputToAFileOrToStandardOutput) {
  start();
  RunResult r = get_args({"-o", "renamed.bin", "DEV", "Pictures/trip/a.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"renamed.bin"});
  EXPECT_EQ(local("renamed.bin"), pattern(3000));
  r = get_args({"--output", "-", "DEV", "big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pattern(100000)) << "stdout gets the file and nothing else";
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"renamed.bin"});
  r = get_args({"-o", "x", "DEV", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERR: -o takes one path, or a folder that exists, not 2 paths.\n");
}

// `-o - | head -c 10`: the reader has all it wanted; the GET is aborted,
// the phone back in command mode, no message, status 141 (as SIGPIPE's).
TEST_F(GetProgram, AClosedPipeOnStandardOutputEndsTheFetchQuietly) {
  start({"--max-packet", "300"});  // big.bin is more than a pipe holds
  RunResult r = run_program("/bin/bash",
                            {"-c", "\"$0\" -o - \"$1\" big.bin | head -c 10; exit ${PIPESTATUS[0]}",
                             VORN_GET_PATH, phone_->device()});
  EXPECT_EQ(r.status, 141);
  EXPECT_EQ(r.out, pattern(100000).substr(0, 10));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req ff"), 1u) << "the GET aborted";
  EXPECT_EQ(phone_->transcript().back(), "say OK") << "the phone is in command mode again";
}

// A closed standard stream is no free descriptor for the port to take:
// output meant for it fails as a write error does, and none of it reaches
// the phone's line.
TEST_F(GetProgram, AClosedStandardStreamNeverBecomesThePort) {
  struct {
    const char* what;
    std::string command;
    std::string err;
  } const cases[] = {
      {"stdout closed under -o -", "\"$0\" -q -o - \"$1\" notes.txt >&-",
       "ERR: Could not write local file standard output. Bad file descriptor.\n"},
      {"stderr closed", "\"$0\" \"$1\" nothere.txt 2>&-", ""},
      {"stdout closed for a listing", "\"$2\" \"$1\" '' >&-",
       "ERR: Could not write the listing.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    RunResult r =
        run_program("/bin/sh", {"-c", c.command, VORN_GET_PATH, phone_->device(), VORN_LS_PATH});
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> t = phone_->transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "say OK") << "DISCONNECT answered: the phone is in command mode";
    EXPECT_EQ(count_lines_starting(t, "drop"), 0u) << "no stray bytes on the line";
  }
}

// -o naming a device or a FIFO writes into it: it is never replaced by a
// regular file. A symbolic link is written through to its target, which is
// replaced whole, as cp does; the link stays.
TEST_F(GetProgram, OutputIntoADeviceAFifoOrThroughALink) {
  start();
  RunResult r = get_args({"-q", "-o", "/dev/null", "DEV", "notes.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is still a device";

  const std::string fifo = cwd_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string came;
  std::thread reader([&] { came = read_file(fifo); });
  r = get_args({"-q", "-o", fifo, "DEV", "notes.txt"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(came, "hello, phone\n");
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still a FIFO";

  ASSERT_TRUE(write_file(cwd_ + "/target.txt", "old"));
  ASSERT_EQ(symlink("target.txt", (cwd_ + "/link").c_str()), 0);
  r = get_args({"-q", "-o", "link", "DEV", "notes.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("target.txt"), "hello, phone\n");
  ASSERT_EQ(lstat((cwd_ + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is still a link";
  EXPECT_EQ(folder_names(cwd_), (std::vector<std::string>{"link", "pipe", "target.txt"}));
}

// A file that is replaced keeps its permission bits; a new one gets the
// umask's.
TEST_F(GetProgram, AReplacedFileKeepsItsMode) {
  start();
  const std::string file = cwd_ + "/notes.txt";
  ASSERT_TRUE(write_file(file, "old"));
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  RunResult r = get("notes.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(GetProgram, APathBeginningWithADashIsAPath) {
  ASSERT_TRUE(write_file(root_ + "/-v.txt", "dash"));
  start();
  RunResult r = get_args({"-q", "DEV", "--", "-v.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("-v.txt"), "dash");
  // Before "--" it is an option, as GNU tools take it.
  r = get_args({"DEV", "-v.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERR: Unknown option -v.\nTry 'vorn_get --help'.\n");
}

// Options anywhere before "--": each line fetches notes.txt as asked.
TEST_F(GetProgram, OptionsAfterDeviceAndPaths) {
  start();
  const struct {
    std::vector<std::string> words;
    const char* saved;  // the local name
  } cases[] = {
      {{"DEV", "-q", "notes.txt"}, "notes.txt"},
      {{"DEV", "notes.txt", "-o", "copy.txt"}, "copy.txt"},
      {{"DEV", "notes.txt", "--output=other.txt", "-q"}, "other.txt"},
  };
  for (const auto& c : cases) {
    RunResult r = get_args(c.words);
    EXPECT_EQ(r.status, 0) << c.saved << r.err;
    EXPECT_EQ(local(c.saved), "hello, phone\n") << c.saved;
    EXPECT_EQ(folder_names(cwd_).size(), 1u) << c.saved << ": no file called -q or -o";
    ASSERT_EQ(std::remove((cwd_ + "/" + c.saved).c_str()), 0);
  }
}

TEST_F(GetProgram, LongLocalNames) {
  std::string longest(255, 'l');  // the file system's name limit
  ASSERT_TRUE(write_file(root_ + "/" + longest, "long"));
  start();
  RunResult r = get(longest);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local(longest), "long");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{longest}) << "short temporary name gone";
  r = get(longest + "x");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local file " + longest + "x. File name too long.\n");
}

TEST_F(GetProgram, AWholeFolderTree) {
  ASSERT_TRUE(write_file(root_ + "/Pictures/trip/deeper/c.txt", "c"));
  ASSERT_TRUE(write_file(root_ + "/Pictures/caf\xc3\xa9.txt", "accent"));
  ASSERT_EQ(mkdir((root_ + "/Pictures/empty").c_str(), 0755), 0);
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(write_file(root_ + "/Pictures/many/f" + std::to_string(i), std::to_string(i)));
  start();
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = get_args({"-r", "DEV", "/Pictures/"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"Pictures"});
  EXPECT_EQ(local("Pictures/a.jpg"), "the wrong a.jpg");
  EXPECT_EQ(local("Pictures/trip/a.jpg"), pattern(3000));
  EXPECT_EQ(local("Pictures/trip/deeper/c.txt"), "c");
  EXPECT_EQ(local("Pictures/caf\xc3\xa9.txt"), "accent");
  EXPECT_TRUE(folder_names(cwd_ + "/Pictures/empty").empty());
  EXPECT_EQ(folder_names(cwd_ + "/Pictures/many").size(), 500u);
  EXPECT_EQ(local("Pictures/many/f499"), "499");
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 80"), 1u) << "one connection";

  // A file that fails does not stop the rest; -o names the local folder.
  ASSERT_EQ(mkdir((cwd_ + "/t2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cwd_ + "/t2/trip").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cwd_ + "/t2/trip/a.jpg").c_str(), 0755), 0);  // in the way
  r = get_args({"-r", "-o", "t2", "DEV", "Pictures"}, opt);
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local file t2/trip/a.jpg. Is a directory.\n");
  EXPECT_EQ(local("t2/trip/deeper/c.txt"), "c");
  EXPECT_EQ(local("t2/many/f0"), "0");
}

// -r never goes through a symbolic link that stands in the tree's place:
// the phone's files would land outside the folder it fills.
TEST_F(GetProgram, ATreeNeverDescendsThroughASymbolicLink) {
  start();
  ASSERT_EQ(mkdir((cwd_ + "/outside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cwd_ + "/out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../outside", (cwd_ + "/out/trip").c_str()), 0);
  RunResult r = get_args({"-q", "-r", "-o", "out", "DEV", "Pictures"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local folder out/trip. It is a symbolic link.\n");
  EXPECT_TRUE(folder_names(cwd_ + "/outside").empty()) << "nothing written through the link";
  EXPECT_EQ(local("out/a.jpg"), "the wrong a.jpg") << "the rest of the tree still comes";

  // Nor through one that -o names: the top folder is never a link either.
  ASSERT_EQ(symlink("outside", (cwd_ + "/top").c_str()), 0);
  r = get_args({"-q", "-r", "-o", "top", "DEV", "Pictures"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local folder top. It is a symbolic link.\n");
  EXPECT_TRUE(folder_names(cwd_ + "/outside").empty()) << "nothing written through the link";
}

TEST_F(GetProgram, TreeNamesThatCannotBeLocalNamesAreSkipped) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<folder-listing>\n"
      "<file name=\"..\" size=\"1\"/><file name=\"../escape\" size=\"1\"/>"
      "<folder name=\"/\"/><file name=\"\" size=\"1\"/><file name=\"ok.txt\" size=\"2\"/>"
      "<file name=\"a&#x85;b\" size=\"3\"/>"
      "</folder-listing>\n";
  ASSERT_EQ(mkdir((root_ + "/Folder").c_str(), 0755), 0);
  start_script({"auto", "auto", to_hex(response(RSP_SUCCESS, {{HI_EOB, xml}})),
                to_hex(response(RSP_SUCCESS, {{HI_EOB, "ok"}})),
                to_hex(response(RSP_SUCCESS, {{HI_EOB, "esc"}}))});
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = get_args({"-r", "DEV", "Folder"}, opt);
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Skipped the name \"..\" in Folder/: it cannot be a local name.\n"
            "ERR: Skipped the name \"../escape\" in Folder/: it cannot be a local name.\n"
            "ERR: Skipped the name \"/\" in Folder/: it cannot be a local name.\n"
            "ERR: Skipped the name \"a?b\" in Folder/: it cannot be a local name.\n");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"Folder"}) << "nothing outside it";
  EXPECT_EQ(folder_names(cwd_ + "/Folder"), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(local("Folder/ok.txt"), "ok");
}

// Whatever name a lying listing gives, -r fetches and makes only plain
// names: the hostile one is never asked for, its line names it and the
// folder, the rest of the tree still comes, and nothing is written outside
// the local folder.
TEST_F(GetProgram, AHostileNameIsNeverFetchedOrMadeLocalAndTheRestComes) {
  plant(root_, {{"Folder/sub/in.txt", "in"}, {"Folder/ok.txt", "ok"}});
  for (const HostileName& h : hostile_names()) {
    SCOPED_TRACE(h.label);
    std::filesystem::remove_all(cwd_ + "/Folder");
    // CONNECT, SETPATH Folder, then its listing from the script.
    start_script({"auto", "auto", hostile_listing(h)});
    RunOptions opt;
    opt.env = {UTF8_LOCALE};
    RunResult r = get_args({"-q", "-r", "DEV", "Folder"}, opt);
    EXPECT_EQ(r.status, h.shown.empty() ? 0 : STATUS_FAILED);
    EXPECT_EQ(r.err, hostile_lines(h, "Folder/"));
    EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"Folder"}) << "nothing outside it";
    EXPECT_EQ(folder_names(cwd_ + "/Folder"), (std::vector<std::string>{"ok.txt", "sub"}));
    EXPECT_EQ(local("Folder/ok.txt"), "ok");
    EXPECT_EQ(local("Folder/sub/in.txt"), "in");
    EXPECT_EQ(request_names(transcript()),
              (std::vector<std::string>{"Folder", "sub", "in.txt", "ok.txt"}));
    phone_.reset();
  }
}

// A tree as a real phone lists it: a DOCTYPE without the blank before the
// DTD's name (cut by the end of the first packet), the memory card as a
// folder without a name (passed over: no message, no failure), files
// without size or time, a character reference in a name.
TEST_F(GetProgram, ATreeWithARealPhonesListingQuirksComesWhole) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM\"obex-folder-listing.dtd\">\n"
      "<folder-listing version=\"1.0\">\n<folder name=\"\"/>\n<file name=\"b&#228;r.txt\"/>\n"
      "<file name=\"c.txt\"/>\n</folder-listing>\n";
  const size_t cut = xml.find("SYSTEM") + 3;
  ASSERT_EQ(mkdir((root_ + "/Folder").c_str(), 0755), 0);
  start_script({"auto", "auto", to_hex(response(RSP_CONTINUE, {{HI_BODY, xml.substr(0, cut)}})),
                to_hex(response(RSP_SUCCESS, {{HI_EOB, xml.substr(cut)}})),
                to_hex(response(RSP_SUCCESS, {{HI_EOB, "one"}})),
                to_hex(response(RSP_SUCCESS, {{HI_EOB, "two"}}))});
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = get_args({"-q", "-r", "DEV", "Folder"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_names(cwd_ + "/Folder"), (std::vector<std::string>{"b\xc3\xa4r.txt", "c.txt"}));
  EXPECT_EQ(local("Folder/b\xc3\xa4r.txt"), "one");
  EXPECT_EQ(local("Folder/c.txt"), "two");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "83", "83", "83", "83", "81"}));
}

// A listing as the script's answers to its GET and continuation GETs:
// CONTINUE packets of up to 60000 body bytes, the last one SUCCESS.
std::vector<std::string> listing_answers(const std::string& xml) {
  constexpr size_t PIECE = 60000;
  std::vector<std::string> lines;
  for (size_t at = 0; at < xml.size(); at += PIECE) {
    bool last = at + PIECE >= xml.size();
    lines.push_back(to_hex(response(last ? RSP_SUCCESS : RSP_CONTINUE,
                                    {{last ? HI_EOB : HI_BODY, xml.substr(at, PIECE)}})));
  }
  return lines;
}

std::string many_files(size_t n) {
  std::string entries;
  entries.reserve(n * 16);
  for (size_t i = 0; i < n; ++i) entries += "<file name=\"f\"/>";
  return entries;
}

// A tree of more than 1000000 entries: the folder lists its subfolder
// first and 599999 files, the subfolder 400001 more. Once the listings name
// more than the cap, the walk stops with its message, before a single file
// is asked for.
TEST_F(GetProgram, ATreeOfMoreThanAMillionEntriesStopsAtTheCap) {
  const std::string head = "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n";
  const std::string tail = "\n</folder-listing>\n";
  std::vector<std::string> top =
      listing_answers(head + "<folder name=\"sub\"/>" + many_files(599999) + tail);
  std::vector<std::string> sub = listing_answers(head + many_files(400001) + tail);
  ASSERT_EQ(mkdir((root_ + "/Folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/Folder/sub").c_str(), 0755), 0);
  std::vector<std::string> script = {"auto", "auto"};  // CONNECT, into Folder
  script.insert(script.end(), top.begin(), top.end());
  script.push_back("auto");  // into sub
  script.insert(script.end(), sub.begin(), sub.end());
  start_script(script);
  RunResult r = get_args({"-q", "-r", "DEV", "Folder"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: The tree has more than 1000000 entries: the rest is not fetched.\n");
  std::vector<std::string> want = {"80", "85"};
  want.insert(want.end(), top.size(), "83");
  want.push_back("85");
  want.insert(want.end(), sub.size(), "83");
  want.push_back("81");
  EXPECT_EQ(ops(), want) << "the listings' GETs alone, then DISCONNECT";
  EXPECT_TRUE(folder_names(cwd_ + "/Folder").empty()) << "nothing made for a listing past the cap";
}

// -r into a folder where a killed run left the temporary files of two of
// the tree's files: both go as their files are saved (the folder read once
// for all of them), a live run's stays.
TEST_F(GetProgram, ATreeRemovesTheTemporaryFilesKilledRunsLeft) {
  plant(root_, {{"Tree/a.txt", "a"}, {"Tree/b.txt", "b"}, {"Tree/c.txt", "c"}});
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  waitpid(pid, nullptr, 0);
  const std::string dead = std::to_string(pid);
  const std::string live = std::to_string(getpid());
  plant(cwd_, {{"Tree/.a.txt." + dead + ".part", "stale a"},
               {"Tree/.c.txt." + dead + ".part", "stale c"},
               {"Tree/.b.txt." + live + ".part", "a live run's"}});
  start();
  RunResult r = get_args({"-q", "-r", "DEV", "Tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(folder_names(cwd_ + "/Tree"),
            (std::vector<std::string>{".b.txt." + live + ".part", "a.txt", "b.txt", "c.txt"}));
}

TEST(GetCommandLine, VersionHelpAndWrongOptions) {
  RunResult get_v = run_program(VORN_GET_PATH, {"-V"});
  RunResult ls_v = run_program(VORN_LS_PATH, {"--version"});
  EXPECT_EQ(get_v.status, 0);
  EXPECT_EQ(get_v.out, std::string("vorn_get ") + VORN_VERSION + "\n");
  EXPECT_EQ(ls_v.status, 0);
  EXPECT_EQ(ls_v.out, std::string("vorn_ls ") + VORN_VERSION + "\n");
  struct {
    std::vector<std::string> args;
    std::string out, err;
  } const cases[] = {
      {{"-x", "dev", "a"}, "", "ERR: Unknown option -x.\nTry 'vorn_get --help'.\n"},
      {{"-b", "1234", "/dev/vorn-no-such-port", "a"}, "", unknown_rate_line("1234")},
      {{"-r", "dev", "a", "b"}, "", "ERR: -r takes one folder, not 2 paths.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_program(VORN_GET_PATH, c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  RunResult ls_x = run_program(VORN_LS_PATH, {"--nope", "dev", "a"});
  EXPECT_EQ(ls_x.status, 1);
  EXPECT_EQ(ls_x.err, "ERR: Unknown option --nope.\nTry 'vorn_ls --help'.\n");
}

TEST_F(GetProgram, TraceLogWhenAsked) {
  start();
  RunOptions opt;
  opt.env = {"VORN_TRACE=yes"};
  RunResult r = get("notes.txt", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names = folder_names(cwd_);
  ASSERT_EQ(names.size(), 2u);
  const std::string& log = names[0] == "notes.txt" ? names[1] : names[0];
  EXPECT_EQ(log.substr(log.size() - 4), ".log");
  std::string text = read_file(cwd_ + "/" + log);
  EXPECT_NE(text.find(" vtools_getFileByName\n\r"), std::string::npos);
}

}  // namespace
