// vorn_put as a user runs it, against the emulated phone (strict framing,
// Connection Id and packet limit checked): what lands in the phone's folder
// (and what must not), the requests it got, the messages and exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

// Runs the built vorn_put program as a separate process and judges it from outside: exit status,
// stdout and stderr, the files under the phone's root and the requests in the phone's transcript.
// The fixture plants both folders. A test then starts a phone, plain or with scripted answers,
// calls put() and inspects what is left. The phone has to be started before put(), which asks it
// for its device name. Where a loop starts a phone for each case it also drops it at the end, so
// that each transcript belongs to one run.
constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_INTERRUPTED = 99;
using wire::HI_CONNECTION_ID;
using wire::HI_LENGTH;
using wire::HI_NAME;
using wire::OP_PUT;
using wire::OP_PUT_FINAL;
using wire::RSP_FORBIDDEN;
constexpr uint8_t RSP_INTERNAL = wire::RSP_INTERNAL_ERROR;

// LC_ALL outranks LANG and the other LC_ variables, so this one entry settles the character set
// whatever the test machine has set.
const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8";

// A phone serving a small tree, and a local folder with the files to send
// (the current folder of every run).
class PutProgram : public ProgramTest {
 protected:
  // The sizes matter: big.bin needs many packets at the limits used below, the 13 bytes of x.txt
  // fit in one, and "empty" has no body at all.
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"old.txt", "kept"}, {"Pictures/trip/a.jpg", "a picture"}});
    plant(local_, {{"big.bin", pattern(100000)}, {"x.txt", "a small file\n"}, {"empty", ""}});
  }
  // Lets a test write only options and operands. The loop steps over leading words that begin with
  // "-", two at a time for -n and its value: {"-n", "y.txt", "x.txt", "/Pictures/"} stops at index
  // 2, so DEVICE lands before x.txt. No other option is known to take a value here (after "-b"
  // DEVICE would land before the rate), and -n must come with its value or the index passes the
  // end. The list is taken by value, so the caller's table stays unchanged.
  RunResult put(std::vector<std::string> args, const RunOptions& opt = RunOptions()) {
    // The last options, then DEVICE, then the operands.
    size_t at = 0;
    while (at < args.size() && args[at].rfind("-", 0) == 0) at += args[at] == "-n" ? 2 : 1;
    args.insert(args.begin() + static_cast<long>(at), phone_->device());
    return run(VORN_PUT_PATH, args, opt);
  }
  std::string phone_file(const std::string& name) const { return read_file(root_ + "/" + name); }

  // A reference, not a copy: members are initialised before SetUp runs, so a copy would miss a
  // value given to cwd_ there.
  const std::string& local_ = cwd_;
};

// No phone is needed, because each row ends before the port matters; /dev/null just fills the
// DEVICE place. With several operands the last is the folder, so "a b F" after -n counts as two
// local files. The row with a known rate gets past the command line and fails on the file instead,
// hence 255 and not 1; it relies on no file named f in the current folder.
TEST(PutCommandLine, HelpVersionAndWrongLines) {
  const std::string TRY = "Try 'vorn_put --help'.\n";
  expect_command_lines(
      VORN_PUT_PATH,
      {
          {{"-h"}, 0, "Usage: vorn_put [OPTIONS] DEVICE LOCALFILE [FOLDER]\n", ""},
          {{"--help"}, 0, "Usage: vorn_put", ""},
          {{"-V"}, 0, "vorn_put ", ""},
          {{"-x", "/dev/null", "f"}, STATUS_USAGE, "", "ERR: Unknown option -x.\n" + TRY},
          {{"/dev/null", "f", "-x"}, STATUS_USAGE, "", "ERR: Unknown option -x.\n" + TRY},
          {{"-n", "g", "/dev/null", "a", "b", "F"},
           STATUS_USAGE,
           "",
           "ERR: -n takes one LOCALFILE, not 2.\n"},
          {{"--phone-tz", "Mars/Olympus", "/dev/null", "f"},
           STATUS_USAGE,
           "",
           "ERR: Unknown time zone Mars/Olympus.\n"},
          {{"-n"}, STATUS_USAGE, "", "ERR: Option -n needs a value.\n" + TRY},
          {{}, STATUS_USAGE, "", "ERR: A DEVICE is needed.\n" + TRY},
          {{"/dev/null"}, STATUS_USAGE, "", "ERR: A LOCALFILE is needed.\n" + TRY},
          {{"/dev/null", "-q"}, STATUS_USAGE, "", "ERR: A LOCALFILE is needed.\n" + TRY},
          {{"-b", "12345", "/dev/null", "f"}, STATUS_USAGE, "", unknown_rate_line("12345")},
          // A known rate is taken; the local file is still checked before the port.
          {{"-b", "115200", "/dev/null", "f"},
           STATUS_FAILED,
           "",
           "ERR: Could not read local file f. No such file or directory.\n"},
      });
}

TEST_F(PutProgram, SendsIntoTheTopFolderInFullPackets) {
  // Small enough that 100000 bytes need more than a hundred PUT packets, since headers take part
  // of each.
  constexpr uint32_t MAX_PACKET = 1000;
  start({"--max-packet", std::to_string(MAX_PACKET)});
  RunResult r = put({"big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "stderr is no terminal: nothing on success";
  // Compared inside EXPECT_TRUE so that a failure does not print both 100000-byte strings.
  EXPECT_TRUE(phone_file("big.bin") == pattern(100000)) << "the copy differs";
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Pictures", "big.bin", "old.txt"}))
      << "no temporary file left";

  // In OBEX 80 is CONNECT, 02 a PUT with more to come, 82 the final PUT and 81 DISCONNECT.
  std::vector<std::string> o = ops();
  ASSERT_GE(o.size(), 4u);
  EXPECT_EQ(o.front(), "80");
  EXPECT_EQ(o.back(), "81");
  EXPECT_EQ(o[o.size() - 2], "82") << "the final bit on the last packet";
  // Written as i + 2 < size because the sizes are unsigned. It covers what lies between CONNECT
  // and the closing pair 82, 81.
  for (size_t i = 1; i + 2 < o.size(); ++i) EXPECT_EQ(o[i], "02") << "request " << i;

  std::vector<std::string> packets = puts_of(phone_->transcript());
  ASSERT_GE(packets.size(), 2u);
  std::vector<wire::Header> first = request_headers(packets[0]);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0].hi, HI_CONNECTION_ID);
  EXPECT_EQ(first[1].hi, HI_NAME);
  EXPECT_EQ(first[1].value, name_value("big.bin"));
  EXPECT_EQ(first[2].hi, HI_LENGTH);
  // Length is four bytes, high byte first: 100000 is 00 01 86 a0.
  EXPECT_EQ(first[2].value, wire::be32(100000));
  // Adds up the Body and End-of-Body bytes of all packets, so that a lost or repeated piece shows
  // as a wrong total.
  uint64_t body = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("PUT " + std::to_string(i));
    // The last packet carries the remainder and may be shorter, so only those before it must be
    // full.
    if (i + 1 < packets.size()) {
      EXPECT_EQ(packets[i].size(), MAX_PACKET) << "not filled";
    }
    std::vector<wire::Header> hs = request_headers(packets[i]);
    EXPECT_EQ(hs.front().hi, HI_CONNECTION_ID);
    for (const auto& h : hs) {
      if (h.hi == HI_BODY || h.hi == HI_EOB) body += h.value.size();
      if (h.hi == HI_EOB) {
        EXPECT_EQ(i + 1, packets.size()) << "End-of-Body before the last";
      }
    }
  }
  EXPECT_EQ(body, 100000u);
  EXPECT_EQ(header_ids(packets.back()).back(), HI_EOB);
}

TEST_F(PutProgram, IntoAFolderUnderItsNameOrAnother) {
  ASSERT_TRUE(write_file(local_ + "/caf\xc3\xa9.txt", "accent"));
  struct {
    std::vector<std::string> args;  // options and operands, DEVICE put in
    const char* lands;              // below the phone's root
    const char* content;
    size_t setpaths;
  } const cases[] = {
      {{"x.txt", "Pictures/trip"}, "Pictures/trip/x.txt", "a small file\n", 2},
      {{"-n", "y.txt", "x.txt", "/Pictures/"}, "Pictures/y.txt", "a small file\n", 1},
      {{"x.txt", "/"}, "x.txt", "a small file\n", 0},
      {{local_ + "/x.txt"}, "x.txt", "a small file\n", 0},  // the last part of the path
      {{"x.txt", "-"}, "-/x.txt", "a small file\n", 1},     // a folder named "-"
      {{"caf\xc3\xa9.txt", "Pictures"}, "Pictures/caf\xc3\xa9.txt", "accent", 1},
      {{"-n", "old.txt", "x.txt"}, "old.txt", "a small file\n", 0},  // replaces it
  };
  // A plain put does not make a missing folder, so the one named "-" has to exist beforehand.
  ASSERT_EQ(mkdir((root_ + "/-").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lands);
    start();
    RunOptions opt;
    // The locale makes the two bytes c3 a9 in the file name read as one accented letter.
    opt.env = {UTF8_LOCALE};
    RunResult r = put(c.args, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(phone_file(c.lands), c.content);
    // One SETPATH (85) for each folder level: Pictures/trip takes two, /Pictures/ one, and "/"
    // none, as leading and trailing slashes add no level.
    EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 85"), c.setpaths);
    // Several cases land on the same x.txt; a copy left behind would let the next one pass without
    // sending anything.
    std::remove((root_ + "/" + c.lands).c_str());
    phone_.reset();
  }
}

// An empty file is a PUT with Length 0, its Time and an empty End-of-Body,
// which makes an empty file on the phone: not a delete.
TEST_F(PutProgram, AnEmptyFileIsAFileNotADelete) {
  start();
  // The old content makes both wrong outcomes visible: a delete would remove the file, and a put
  // that did nothing would leave this text.
  ASSERT_TRUE(write_file(root_ + "/empty", "to be replaced"));
  RunResult r = put({"empty"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool ok = false;
  // The flag is checked beside the content, since an empty string alone does not prove that the
  // file exists.
  EXPECT_EQ(read_file(root_ + "/empty", &ok), "");
  EXPECT_TRUE(ok) << "the file is there";
  std::vector<std::string> packets = puts_of(phone_->transcript());
  ASSERT_EQ(packets.size(), 1u);
  // The cast is needed because char may be signed, and 0x82 would then compare as a negative
  // number.
  EXPECT_EQ(static_cast<uint8_t>(packets[0][0]), OP_PUT_FINAL);
  EXPECT_EQ(header_ids(packets[0]),
            (std::vector<uint8_t>{HI_CONNECTION_ID, HI_NAME, HI_LENGTH, wire::HI_TIME, HI_EOB}));
}

TEST_F(PutProgram, LocalAndPathProblemsStopBeforeThePortIsOpened) {
  ASSERT_EQ(mkdir((local_ + "/folder").c_str(), 0755), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so this case also shows that
  // the program does not wait on it.
  ASSERT_EQ(mkfifo((local_ + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(write_file(local_ + "/secret", "no"));
  ASSERT_EQ(chmod((local_ + "/secret").c_str(), 0), 0);
  // Mode 0 does not stop root, so whether the "secret" case can be tested is found out here by
  // trying.
  bool root_reads_all = access((local_ + "/secret").c_str(), R_OK) == 0;
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"nothere.txt"}, "ERR: Could not read local file nothere.txt. No such file or directory.\n"},
      {{"folder"}, "ERR: Could not read local file folder. Is a directory (vorn_put -r sends a folder).\n"},
      {{"folder/"}, "ERR: Could not read local file folder/. Is a directory (vorn_put -r sends a folder).\n"},
      {{"fifo"}, "ERR: Could not read local file fifo. Not a regular file.\n"},
      {{"secret"}, "ERR: Could not read local file secret. Permission denied.\n"},
      {{"-n", "a/b", "x.txt"}, "ERR: Name a/b cannot name a file on the phone.\n"},
      {{"-n", "..", "x.txt"}, "ERR: Name .. cannot name a file on the phone.\n"},
      {{"-n", "", "x.txt"}, "ERR: Name  cannot name a file on the phone.\n"},
      {{"x.txt", "Pictures//trip"}, "ERR: Empty folder name in path Pictures//trip.\n"},
      {{"x.txt", "Pictures/../.."}, "ERR: Path Pictures/../.. has a . or .. component.\n"},
      {{"x.txt", "./Pictures"}, "ERR: Path ./Pictures has a . or .. component.\n"},
  };
  // One phone serves all the cases, so the empty transcript after the loop speaks for every run.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    if (c.args[0] == "secret" && root_reads_all) continue;  // root reads any file
    RunResult r = put(c.args);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(phone_->transcript().empty()) << "the port was never used";
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Pictures", "old.txt"}));
}

TEST_F(PutProgram, ARefusedFolderSendsNoPut) {
  start();
  RunResult r = put({"x.txt", "Pictures/nope/deeper"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 404 - Not Found : no folder nope in Pictures/\n");
  // Pictures is entered, nope is refused, and deeper is not tried: two SETPATHs, then DISCONNECT
  // with no PUT between.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "85", "85", "81"}));
  EXPECT_FALSE(file_exists(root_ + "/x.txt"));
}

TEST_F(PutProgram, ThePhonesRefusals) {
  // A script gives one entry per request: "auto" leaves the answer to the folder server, and hex
  // text is sent as it stands. {"auto", forbidden} therefore accepts CONNECT and refuses the first
  // PUT.
  const std::string forbidden = to_hex(response(RSP_FORBIDDEN));
  const std::string internal = to_hex(response(RSP_INTERNAL));
  const std::string success = to_hex(response(RSP_SUCCESS));
  struct {
    const char* what;
    std::vector<std::string> script;  // empty: the folder server alone
    std::vector<std::string> args;
    std::string err;  // empty: any one "ERR: " line
    std::vector<std::string> ops;
  } const cases[] = {
      {"the name is a folder on the phone",
       {},
       {"-n", "Pictures", "x.txt"},
       "ERR: 403 - Forbidden - operation is understood but refused : could not store Pictures "
       "in /\n",
       {"80", "82", "81"}},
      {"refused at the first packet",
       {"auto", forbidden},
       {"big.bin"},
       "ERR: 403 - Forbidden - operation is understood but refused : could not store big.bin in "
       "/\n",
       {"80", "02", "81"}},
      {"failed after a CONTINUE",
       {"auto", "auto", internal},
       {"big.bin"},
       "ERR: 500 - Internal server error : could not store big.bin in /\n",
       {"80", "02", "02", "81"}},
      // SUCCESS before the last packet: the phone did not take the whole file.
      {"SUCCESS too early", {"auto", success}, {"big.bin"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.script.empty()) {
      start({"--max-packet", "2000"});
    } else {
      start_script(c.script, {"--max-packet", "2000"});
    }
    RunResult r = put(c.args);
    EXPECT_EQ(r.status, STATUS_FAILED);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.rfind("ERR: ", 0), 0u) << r.err;
      EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    }
    // An empty list leaves the exact requests open; DISCONNECT as the last one is still required
    // below.
    if (!c.ops.empty()) {
      EXPECT_EQ(ops(), c.ops) << "no ABORT after a final answer";
    }
    EXPECT_EQ(ops().back(), "81");
    EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Pictures", "old.txt"}));
    phone_.reset();
  }
}

TEST_F(PutProgram, ACutTransferLeavesThePhonesFolderAsItWas) {
  // CONNECT and two CONTINUEs are answered, then the line is cut.
  start({"--max-packet", "2000", "--hangup-after", "3"});
  RunResult r = put({"big.bin"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: The line to the phone was lost: could not store big.bin in /\n");
  EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
  EXPECT_LT(r.elapsed_ms, 15000) << "the lost line is seen at once, not after a time-out";
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Pictures", "old.txt"}));
  EXPECT_EQ(folder_names(root_ + "/Pictures"), std::vector<std::string>{"trip"});
}

TEST_F(PutProgram, InterruptDuringThePut) {
  // The second PUT packet gets no answer; the program waits until SIGINT.
  start_script({"auto", "auto", "silent"}, {"--max-packet", "2000"});
  // The signal is tied to the second "req 02" line in the transcript, not to a delay, so it comes
  // while that packet's answer is due.
  RunResult r = put({"big.bin"}, interrupt_at("req 02", 2));  // once the second is sent
  EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
  EXPECT_EQ(r.err,
            "interrupted: big.bin not sent whole\nbringing the phone back to command mode\n");
  std::vector<std::string> o = ops();
  // The unanswered PUT is followed by ABORT (ff) and then an orderly DISCONNECT.
  EXPECT_EQ(o, (std::vector<std::string>{"80", "02", "02", "ff", "81"}));
  EXPECT_TRUE(back_in_command_mode(phone_->transcript()));
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"Pictures", "old.txt"}));

  r = put({"big.bin"});  // the script is used up: the phone answers as a folder server
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(phone_file("big.bin") == pattern(100000));
}

// The whole body went (the final PUT packet) and the phone's answer had
// not come when the interrupt did: the phone may have stored the file, and
// the line says so instead of "not sent whole".
TEST_F(PutProgram, InterruptWhileTheLastPacketsAnswerIsDue) {
  start_script({"auto", "silent"});  // CONNECT, then the final PUT gets no answer
  RunResult r = put({"x.txt"}, interrupt_at("req 82"));
  // Without an interrupt the checks below would mean nothing, so the test stops here.
  ASSERT_GE(r.interrupted_ms, 0) << "the PUT never came";
  EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
  EXPECT_EQ(r.err, "interrupted: x.txt may be stored\nbringing the phone back to command mode\n");
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "82", "ff", "81"}));
  EXPECT_TRUE(back_in_command_mode(phone_->transcript()));
}

TEST_F(PutProgram, ProgressLineOnATerminal) {
  // Paced, in packets of a third of a second each: the line moves between.
  start({"--rate", "230400", "--max-packet", "8000"});
  ASSERT_TRUE(write_file(local_ + "/paced.bin", pattern(40000)));
  RunOptions on_terminal;
  on_terminal.stderr_on_terminal = true;
  RunResult r = put({local_ + "/paced.bin"}, on_terminal);
  // This is a reference into r, so after r is assigned again below it reads the second run's
  // output.
  const std::string& terminal = r.err;
  EXPECT_EQ(r.status, 0) << terminal;
  std::vector<std::string> lines = redraws(terminal);
  ASSERT_FALSE(lines.empty()) << terminal;
  // 40000 / 1024 is 39.06, shown as 39.1. The line has only the last part of the path, though the
  // full path was given.
  EXPECT_EQ(lines[0], "paced.bin  0 B of 39.1 KiB") << "at once, with the file's size";
  EXPECT_NE(terminal.find(" of 39.1 KiB  "), std::string::npos) << "packets taken: " << terminal;
  // The carriage return and erase-to-end-of-line code make the summary replace the progress line
  // instead of following it.
  EXPECT_NE(terminal.find("\r\x1b[Ksent paced.bin, 39.1 KiB in "), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("saved"), std::string::npos) << terminal;
  EXPECT_EQ(phone_file("paced.bin"), pattern(40000));

  r = put({"-q", local_ + "/x.txt"}, on_terminal);
  EXPECT_EQ(r.status, 0) << terminal;
  EXPECT_EQ(terminal, "") << "-q: nothing";
}

}  // namespace
