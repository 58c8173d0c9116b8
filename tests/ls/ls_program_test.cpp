// vorn_ls as a user runs it, against the emulated phone: what it prints,
// its exit status, and the requests the phone received.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_INTERRUPTED = 99;

const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8";

// A phone serving a small folder tree.
class LsProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    plant(root_, {{"notes.txt", "hello"},
                  {"Pictures/a.jpg", std::string(1234, 'j')},
                  {"Pictures/trip/b.jpg", "bb"},
                  {"telecom/pb/x.vcf", "x"}});
  }
  RunResult ls(const std::string& path, const RunOptions& opt = RunOptions()) {
    return run(VORN_LS_PATH, {phone_->device(), path}, opt);
  }
};

TEST(LsCommandLine, WrongArgumentCountSaysWhatIsWrongThenPrintsTheUsage) {
  const RunResult help = run_program(VORN_LS_PATH, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: vorn_ls [OPTIONS] DEVICE FOLDER\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\nvorn_ls " VORN_VERSION "\n"), std::string::npos) << help.out;
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "ERR: A DEVICE is needed.\n"},
      {{"/dev/nonexistent"}, "ERR: A FOLDER is needed ('/' for the top folder).\n"},
      {{"a", "b", "c"}, "ERR: Too many operands.\n"},
      {{"a", "b", "-q"}, "ERR: Options come before DEVICE: -q.\n"},
      {{"a", "b", "--bit-rate=9600"}, "ERR: Options come before DEVICE: --bit-rate=9600.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_program(VORN_LS_PATH, c.args);
    EXPECT_EQ(r.status, STATUS_FAILED) << c.args.size();
    EXPECT_EQ(r.out, help.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(LsCommandLine, DeviceThatCannotBeOpened) {
  RunResult r = run_program(VORN_LS_PATH, {"/dev/vorn-no-such-port", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Could not open port /dev/vorn-no-such-port. No such device.\n");
}

TEST_F(LsProgram, ListsAFolderWithOneGet) {
  start();
  RunResult r = ls("Pictures");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ".. directory\ntrip\tdirectory\na.jpg\t1234\n");
  EXPECT_EQ(r.err, "");
  // CONNECT, SETPATH Pictures, one GET answered with SUCCESS, DISCONNECT.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "83", "81"}));
  std::vector<std::string> reqs = requests(phone_->transcript());
  EXPECT_NE(reqs[1].find(name_units_hex("Pictures") + " 00 00"), std::string::npos) << reqs[1];
  EXPECT_EQ(reqs[1].substr(9, 5), "02 00") << "SETPATH flags 2: do not create";
  EXPECT_NE(reqs[2].find(to_hex("x-obex/folder-listing") + " 00"), std::string::npos);
  EXPECT_EQ(phone_->transcript().back(), "say OK") << "the phone is in command mode again";
}

TEST_F(LsProgram, AListingThatCannotBeWrittenIsAFailure) {
  start();
  RunResult r = run_program(
      "/bin/sh", {"-c", "exec \"$0\" \"$1\" Pictures >/dev/full", VORN_LS_PATH, phone_->device()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERR: Could not write the listing.\n");
  EXPECT_EQ(phone_->transcript().back(), "say OK") << "disconnected as usual";
}

// A reader that stops reading (`| head -1`) ends the listing at the next
// packet: the GET is aborted, the phone back in command mode, no message,
// and the status a shell shows for a program that SIGPIPE ended.
TEST_F(LsProgram, AClosedPipeEndsTheListingQuietly) {
  constexpr int ENTRIES = 5000;  // far more than a pipe holds
  for (int i = 0; i < ENTRIES; ++i)
    ASSERT_TRUE(write_file(root_ + "/many/f" + std::to_string(i) + ".txt", "x"));
  start({"--max-packet", "300"});
  RunResult r =
      run_program("/bin/bash", {"-c", "\"$0\" \"$1\" many | head -1; exit ${PIPESTATUS[0]}",
                                VORN_LS_PATH, phone_->device()});
  EXPECT_EQ(r.status, 141);
  EXPECT_EQ(r.out, ".. directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req ff"), 1u) << "the GET aborted";
  EXPECT_LT(count_lines_starting(phone_->transcript(), "req 83"), 100u) << "not fetched to the end";
  EXPECT_EQ(phone_->transcript().back(), "say OK") << "the phone is in command mode again";
}

// No folder, or a folder with a slash before or after it: the paths of
// one case give the same listing, with one SETPATH a run or none.
TEST_F(LsProgram, SlashesAroundAFolderAndNoFolder) {
  struct {
    std::vector<std::string> paths;
    const char* out;
    size_t setpaths;  // a run
  } const cases[] = {
      {{"", "/"}, "Pictures\tdirectory\ntelecom\tdirectory\nnotes.txt\t5\n", 0},
      {{"/Pictures", "/Pictures/", "Pictures/"}, ".. directory\ntrip\tdirectory\na.jpg\t1234\n", 1},
  };
  for (const auto& c : cases) {
    start();
    for (const std::string& path : c.paths) {
      RunResult r = ls(path);
      EXPECT_EQ(r.status, 0) << path << r.err;
      EXPECT_EQ(r.out, c.out) << path;
    }
    EXPECT_EQ(count_lines_starting(transcript(), "req 85"), c.setpaths * c.paths.size()) << c.out;
  }
}

TEST_F(LsProgram, PathsThatCouldNameAnotherFolderAreRefused) {
  start();
  struct {
    const char* path;
    const char* err;
  } const cases[] = {
      {"//", "ERR: Empty folder name in path //.\n"},
      {"Pictures//trip", "ERR: Empty folder name in path Pictures//trip.\n"},
      {"Pictures/../..", "ERR: Path Pictures/../.. has a . or .. component.\n"},
      {"./Pictures", "ERR: Path ./Pictures has a . or .. component.\n"},
      {"/..", "ERR: Path /.. has a . or .. component.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = ls(c.path);
    EXPECT_EQ(r.status, STATUS_FAILED) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
}

TEST_F(LsProgram, DeeperPathsAndTelecomSubfolders) {
  start();
  RunResult r = ls("Pictures/trip");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ".. directory\nb.jpg\t2\n");
  r = ls("telecom/pb");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ".. directory\nx.vcf\t1\n");
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 85"), 4u);
}

TEST_F(LsProgram, TelecomGetsTheFixedListing) {
  start();
  const std::string fixed =
      "..\tdirectory\ncal\tdirectory\ncal.vcs\t0\ndevinfo.txt\t0\npb\tdirectory\npb.vcf\t0\n"
      "rtc.txt\t0\n";
  for (const std::string path : {"telecom", "telecom/", "/telecom"}) {
    RunResult r = ls(path);
    EXPECT_EQ(r.status, 0) << path;
    EXPECT_EQ(r.out, fixed) << path;
  }
  // No run opens the port: the phone hears not even an AT command.
  EXPECT_TRUE(transcript().empty());
  // A folder that only begins with the word is listed from the phone.
  ASSERT_TRUE(write_file(root_ + "/telecoms/x.txt", "x"));
  RunResult r = ls("telecoms");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ".. directory\nx.txt\t1\n");
}

TEST_F(LsProgram, MissingFolderIsReportedWithoutAGet) {
  start();
  RunResult r = ls("Pictures/nope/deeper");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : no folder nope in Pictures/\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "85", "81"}));
  r = ls("Nothing");
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : no folder Nothing in /\n");
}

TEST_F(LsProgram, FiveHundredEntriesOverManyPackets) {
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%03d.txt", i);
    ASSERT_TRUE(write_file(root_ + "/many/" + name, std::string(static_cast<size_t>(i), 'x')));
    expected += std::string(name) + "\t" + std::to_string(i) + "\n";
  }
  start({"--max-packet", "255"});
  RunResult r = ls("many");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ".. directory\n" + expected);
  std::vector<std::string> t = phone_->transcript();
  size_t continues = count_lines_starting(t, "rsp 90");
  EXPECT_GT(continues, 50u) << "the listing came in many packets";
  // One GET for the listing, one more per CONTINUE, none after SUCCESS.
  EXPECT_EQ(count_lines_starting(t, "req 83"), continues + 1);
}

TEST_F(LsProgram, ALostLineIsReportedAsASentence) {
  // CONNECT and the SETPATH are answered, then the line is cut.
  start({"--hangup-after", "2"});
  RunResult r = ls("Pictures");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERR: The line to the phone was lost.\n");
  EXPECT_LT(r.elapsed_ms, 15000) << "seen at once, not after a time-out";
  // Lost in the walk: the sentence, then the folder.
  start({"--hangup-after", "1"});
  r = ls("Pictures");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: The line to the phone was lost: folder Pictures in /\n");
}

// Names in the local code set: the folder named on the command line goes
// out as 16-bit units, the names of the listing come back converted.
class LsNames : public LsProgram {
 protected:
  void SetUp() override {
    LsProgram::SetUp();
    const std::string folder = root_ + "/Fotos-\xc3\xa9";  // "Fotos-é" on the phone
    ASSERT_TRUE(write_file(folder + "/caf\xc3\xa9.txt", "abc"));
    ASSERT_TRUE(write_file(folder + "/\xe6\x97\xa5\xe6\x9c\xac.txt", "jp"));  // two CJK characters
    ASSERT_TRUE(write_file(folder + "/\xc3\x84rger/x", "x"));                 // "Ärger"
  }
};

TEST_F(LsNames, Utf8Locale) {
  start();
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = ls("Fotos-\xc3\xa9", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            ".. directory\n\xc3\x84rger\tdirectory\ncaf\xc3\xa9.txt\t3\n"
            "\xe6\x97\xa5\xe6\x9c\xac.txt\t2\n");
}

TEST_F(LsNames, Latin1Locale) {
  if (!locale_exists(LATIN1_LOCALE)) GTEST_SKIP() << LATIN1_LOCALE << " is not installed";
  start();
  RunOptions opt;
  opt.env = {std::string("LC_ALL=") + LATIN1_LOCALE};
  RunResult r = ls("Fotos-\xe9", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  // Characters ISO-8859-1 lacks print as '?'.
  EXPECT_EQ(r.out, ".. directory\n\xc4rger\tdirectory\ncaf\xe9.txt\t3\n??.txt\t2\n");
  std::vector<std::string> reqs = requests(phone_->transcript());
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_NE(reqs[1].find(name_units_hex("Fotos-\xc3\xa9")), std::string::npos) << reqs[1];
}

TEST_F(LsNames, PathInvalidInTheLocalCodeSetSendsNothing) {
  start();
  RunOptions opt;
  opt.env = {UTF8_LOCALE};
  RunResult r = ls("Fotos-\xe9", opt);  // a Latin-1 byte is no UTF-8
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(
      r.err,
      "ERR: Could not convert name Fotos-\xe9. The locale's character set UTF-8 cannot hold it.\n");
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
}

TEST_F(LsNames, TheCLocaleSaysHowToKeepSuchNames) {
  start();
  RunOptions opt;
  opt.env = {"LC_ALL=C"};
  RunResult r = ls("Fotos-\xc3\xa9", opt);
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Could not convert name Fotos-\xc3\xa9. The locale's character set ANSI_X3.4-1968 "
            "cannot hold it. Set LANG=C.UTF-8 to keep such names.\n");
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
}

// Listings the phone answers badly, from a script of response packets.
using LsScripted = LsProgram;

const std::string XML_HEAD = "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n";

TEST_F(LsScripted, ListingInThreePackets) {
  start_script({
      "auto",
      to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD + "<folder name=\"one\"/>\n"}})),
      to_hex(response(RSP_CONTINUE, {{HI_BODY, "<file name=\"two\" size=\"2\"/>\n"}})),
      to_hex(response(RSP_SUCCESS,
                      {{HI_EOB, "<file name=\"three\" size=\"3\"/>\n</folder-listing>\n"}})),
  });
  RunResult r = ls("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\tdirectory\ntwo\t2\nthree\t3\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "83", "83", "81"}));
  // The continuation GETs carry the Connection Id the CONNECT handed out, and
  // nothing else.
  std::vector<std::string> reqs = requests(phone_->transcript());
  EXPECT_EQ(reqs[2], "83 00 08 cb 00 00 00 01");
  EXPECT_EQ(reqs[3], "83 00 08 cb 00 00 00 01");
}

TEST_F(LsScripted, FailedListingsAreReported) {
  struct {
    const char* what;
    std::vector<std::string> answers;  // to the GETs of the listing
    const char* out;
    const char* err;
  } const cases[] = {
      {"an error answer",
       {to_hex(response(0xC3))},
       "",
       "ERR: 403 - Forbidden - operation is understood but refused \n"},
      {"an error answer after a first piece",
       {to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD + "<file name=\"a\" size=\"1\"/>\n"}})),
        to_hex(response(0xD0))},
       "a\t1\n",
       "ERR: 500 - Internal server error \n"},
      {"a head whose length is below 3", {"a0 00 02"}, "", "ERR: ??? - Unknown error \n"},
      {"XML the parser rejects",
       {to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD + "<file name=\"a\" size=\"1\"/>\n"}})),
        to_hex(response(RSP_SUCCESS,
                        {{HI_EOB, "<file name=\"b\" size=\"2\"/>\n<<\n</folder-listing>\n"}}))},
       "a\t1\nb\t2\n",
       "ERR: not well-formed (invalid token) at line 5 \n"},
      {"a listing that ends before its document does",
       {to_hex(response(RSP_SUCCESS, {{HI_BODY, XML_HEAD + "<file name=\"a\" size=\"1\"/>\n"}}))},
       "a\t1\n",
       "ERR: no element found at line 4 \n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"auto"};
    lines.insert(lines.end(), c.answers.begin(), c.answers.end());
    start_script(lines);
    RunResult r = ls("");
    EXPECT_EQ(r.status, STATUS_FAILED) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    std::vector<std::string> o = ops();
    EXPECT_EQ(o.size(), c.answers.size() + 2) << c.what << ": no GET beyond the failure";
    EXPECT_EQ(o.back(), "81") << c.what << ": disconnected as usual";
    phone_.reset();
  }
}

// A phone's listing as it comes: a DOCTYPE without the blank before the
// DTD's name, cut by the end of the first packet; an entry without a name
// (the memory card), entries without size or time, a character reference.
TEST_F(LsScripted, AListingWithARealPhonesQuirksIsListed) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM\"obex-folder-listing.dtd\">\n"
      "<folder-listing version=\"1.0\">\n<folder name=\"\"/>\n<folder name=\"DCIM\"/>\n"
      "<file name=\"b&#228;r.txt\"/>\n</folder-listing>\n";
  const size_t cut = xml.find("SYSTEM") + 3;
  start_script({
      "auto",
      to_hex(response(RSP_CONTINUE, {{HI_BODY, xml.substr(0, cut)}})),
      to_hex(response(RSP_SUCCESS, {{HI_EOB, xml.substr(cut)}})),
  });
  RunOptions opt;
  opt.env = {"LC_ALL=C.UTF-8"};
  RunResult r = run(VORN_LS_PATH, {phone_->device(), "/"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "DCIM\tdirectory\nb\xc3\xa4r.txt\t\n");
}

TEST_F(LsScripted, RefusedConnectionIsReported) {
  start_script({to_hex(response(0xD3))});
  RunResult r = ls("");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: The phone refused the OBEX connection: 503 - Service Unavailable.\n"
            "ERR: It has no file transfer; this phone takes files by --push (vorn_put --push "
            "DEVICE FILE...).\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "81"}));
}

// A CONNECT answer whose largest packet is below the OBEX minimum of 255
// is no session to work in: reported as invalid, then DISCONNECT.
TEST_F(LsScripted, AConnectAnswerWithTooSmallAPacketIsInvalid) {
  for (unsigned max : {0u, 3u, 7u, 254u}) {
    SCOPED_TRACE(max);
    start_script({"a0 00 07 10 00 " + to_hex(wire::be16(max)), "auto"});
    RunResult r = ls("");
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, "ERR: The phone's answer to CONNECT is invalid: its largest packet is " +
                         std::to_string(max) + " bytes, below the 255 every OBEX peer takes.\n");
    EXPECT_EQ(ops(), (std::vector<std::string>{"80", "81"}));
    phone_.reset();
  }
}

TEST_F(LsScripted, AListingOfEmptyContinuesForEverIsBounded) {
  std::vector<std::string> script{"auto", to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD}}))};
  for (int i = 0; i < 20; ++i) script.push_back("90 00 03");
  start_script(script);
  RunResult r = ls("");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: The phone sent more than 16 answers in a row that brought nothing.\n");
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 83"), 1u + 17u);
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req ff"), 1u) << "the GET aborted";
}

// Ctrl-C against a phone that answers nothing any more: the clean-up's
// ABORT and DISCONNECT wait under a second each, not 20 s and 10 s.
TEST_F(LsScripted, AnInterruptAgainstASilentPhoneEndsSoon) {
  start_script({"auto", "silent-on"});
  RunResult run = ls("", interrupt_at("req 83"));
  ASSERT_GE(run.interrupted_ms, 0) << "the GET never came";
  EXPECT_EQ(run.status, STATUS_INTERRUPTED);
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "ff", "81"})) << "ABORT, DISCONNECT";
  // Generous, for a loaded machine: the waits of old took 30 s.
  EXPECT_LT(run.elapsed_ms - run.interrupted_ms, 10000);
}

TEST_F(LsScripted, InterruptInObexModeLeavesThePhoneInCommandMode) {
  start_script({"auto", "silent"});  // the listing GET never gets an answer
  // Interrupted once the phone has the GET, whatever the machine's speed.
  RunResult run = ls("", interrupt_at("req 83"));
  ASSERT_GE(run.interrupted_ms, 0) << "the GET never came";
  EXPECT_EQ(run.status, STATUS_INTERRUPTED);
  EXPECT_LT(run.elapsed_ms - run.interrupted_ms, 15000)
      << "it did not wait for the GET's time limit";
  // The clean-up sent ABORT and DISCONNECT after the GET, and the phone said OK.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "ff", "81"}));
  EXPECT_EQ(phone_->transcript().back(), "say OK");
  // The port was closed and the phone takes a new session.
  RunResult r = ls("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pictures\tdirectory\ntelecom\tdirectory\nnotes.txt\t5\n");
}

TEST_F(LsProgram, TraceLogOnlyWhenAsked) {
  start();
  struct {
    std::vector<std::string> env;
    bool log;
  } const cases[] = {{{}, false}, {{"VORN_TRACE="}, false}, {{"VORN_TRACE=1"}, true}};
  for (const auto& c : cases) {
    RunOptions opt;
    opt.cwd = temp_.make("ls-trace");
    opt.env = c.env;
    RunResult r = ls("Pictures", opt);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> logs;
    for (const auto& n : folder_names(opt.cwd))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".log") logs.push_back(n);
    ASSERT_EQ(logs.size(), c.log ? 1u : 0u);
    if (!c.log) continue;
    std::string log = read_file(opt.cwd + "/" + logs[0]);
    for (const char* name : {"Log started", " setupExpat\n\r", " vtools_commonInit\n\r",
                             " ls_getFileByType\n\r", " startElement\n\r", " teardownExpat\n\r"}) {
      EXPECT_NE(log.find(name), std::string::npos) << name;
    }
  }
}

}  // namespace
