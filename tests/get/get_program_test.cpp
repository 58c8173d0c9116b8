// vorn_get as a user runs it, against the emulated phone: the local file it
// leaves (and the one it must leave alone), its messages and exit status,
// and the requests the phone received.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_INTERRUPTED = 99;

const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8";
const std::string IRMC_TARGET_HEX = to_hex("IRMC-SYNC");
const std::string FOLDER_BROWSING_HEX = "f9 ec 7b c4 95 3c 11 d2 98 4e 52 54 00 dc 9e 09";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// A phone serving a small folder tree, and a fresh current folder.
class GetProgram : public testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.make("get-root");
    cwd_ = temp_.make("get-cwd");
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(cwd_.empty());
    ASSERT_TRUE(write_file(root_ + "/notes.txt", "hello, phone\n"));
    ASSERT_TRUE(write_file(root_ + "/big.bin", pattern(100000)));
    ASSERT_TRUE(write_file(root_ + "/Pictures/trip/a.jpg", pattern(3000)));
    ASSERT_TRUE(write_file(root_ + "/Pictures/a.jpg", "the wrong a.jpg"));
    ASSERT_TRUE(write_file(root_ + "/a.jpg", "the wrong a.jpg"));
    ASSERT_TRUE(write_file(root_ + "/telecom/pb.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n"));
  }
  void start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--root", root_});
    phone_ = std::make_unique<ScopedPhone>(extra);
    ASSERT_TRUE(phone_->ok);
  }
  void start_script(const std::vector<std::string>& lines) {
    start({"--script", write_script(temp_.make("get-script"), lines)});
  }
  RunResult get(const std::string& path, RunOptions opt = RunOptions()) {
    if (opt.cwd.empty()) opt.cwd = cwd_;
    return run_program(VORN_GET_PATH, {phone_->device(), path}, opt);
  }
  std::vector<std::string> ops() const { return opcodes(phone_->transcript()); }
  std::string local(const std::string& name) const { return read_file(cwd_ + "/" + name); }

  TempDirs temp_;  // declared first: removed after the phone stopped
  std::string root_, cwd_;
  std::unique_ptr<ScopedPhone> phone_;
};

TEST(GetCommandLine, WrongArgumentCountPrintsTheUsage) {
  const RunResult help = run_program(VORN_GET_PATH, {"-h"});
  EXPECT_EQ(help.status, 0);
  const std::string usage = help.out;
  EXPECT_NE(usage.find("Usage: vorn_get <device> <filename>"), std::string::npos) << usage;
  const std::vector<std::vector<std::string>> cases = {{}, {"/dev/nonexistent"}, {"-q", "dev"}};
  for (const auto& args : cases) {
    RunResult r = run_program(VORN_GET_PATH, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERR: Wrong argc : " + std::to_string(args.size() + 1) + ".\n" + usage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(GetCommandLine, DeviceThatCannotBeOpened) {
  TempDirs temp;
  std::string cwd = temp.make("get-cwd");
  RunOptions opt;
  opt.cwd = cwd;
  RunResult r = run_program(VORN_GET_PATH, {"/dev/vorn-no-such-port", "notes.txt"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Could not open port /dev/vorn-no-such-port.\n");
  EXPECT_TRUE(folder_names(cwd).empty());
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
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "85", "83", "83", "81"}));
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

TEST_F(GetProgram, MissingFileLeavesTheLocalOneAlone) {
  start();
  ASSERT_TRUE(write_file(cwd_ + "/gone.txt", "precious"));
  RunResult r = get("gone.txt");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : no file gone.txt in /\n");
  EXPECT_EQ(local("gone.txt"), "precious");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "ff", "81"})) << "ABORT after the failure";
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
      {"an error after a first piece", {first, to_hex(response(0xD0))},
       "ERR: 500 - Internal server error : file f.txt in /\n"},
      // End-of-Body claims 16 value bytes, the packet holds 2 of them.
      {"a body header cut short", {first, "a0 00 08 49 00 13 46 47"},
       "ERR: ??? - Unknown error : file f.txt in /\n"},
      {"a head whose length is below 3", {first, "a0 00 01"},
       "ERR: ??? - Unknown error : file f.txt in /\n"},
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
  RunOptions opt;
  opt.interrupt_after_ms = 3000;
  RunResult r = get("notes.txt", opt);
  EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "ff", "81"}));
  EXPECT_EQ(phone_->transcript().back(), "say OK");
  EXPECT_EQ(local("notes.txt"), "precious");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"notes.txt"}) << "temporary file removed";
  r = get("notes.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("notes.txt"), "hello, phone\n");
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
