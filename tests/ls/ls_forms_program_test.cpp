// vorn_ls -l, --json and -R as a user runs them, against the emulated
// phone: the sample tree over one connection, dates from UTC, local and
// missing times, the bound on depth, and the fixed telecom listing.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
#define UNICODE_NAME "\xc3\xbcn\xc3\xaf" "code.txt"  // the sample's name of four non-ASCII letters
constexpr int64_t SAMPLE_TIME = 1614834367;  // 2021-03-04 05:06:07 UTC

// The computer's zone for the programs; the phone keeps its own.
const RunOptions IN_BERLIN = [] {
  RunOptions o;
  o.env = {"TZ=Europe/Berlin", "LC_ALL=C.UTF-8"};
  return o;
}();

void set_mtimes(const std::string& root, int64_t seconds) {
  namespace fs = std::filesystem;
  const timespec at[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), at, 0), 0) << e.path();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

class LsForms : public ProgramTest {
 protected:
  RunResult ls(const std::vector<std::string>& options, const std::string& path,
               const RunOptions& opt = IN_BERLIN) {
    std::vector<std::string> args = options;
    args.push_back(phone_->device());
    args.push_back(path);
    return run(VORN_LS_PATH, args, opt);
  }
  void plant_sample() {
    std::error_code ec;
    std::filesystem::copy(VORN_SOURCE_DIR "/emu/sample", root_,
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    set_mtimes(root_, SAMPLE_TIME);
  }
};

// The whole sample tree, a folder before its contents, each entry by its
// path; one connection, one SETPATH down and one up per folder.
TEST_F(LsForms, TheSampleTreeInEveryForm) {
  plant_sample();
  start();
  RunResult r = ls({"-R"}, "/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Documents\tdirectory\n"
            "Documents/letter.txt\t48\n"
            "Notes\tdirectory\n"
            "Notes/shopping list.txt\t18\n"
            "Notes/" UNICODE_NAME "\t98\n"
            "telecom\tdirectory\n"
            "telecom/cal\tdirectory\n"
            "telecom/cal/luid\tdirectory\n"
            "telecom/cal/luid/cc.log\t1\n"
            "telecom/cal/info.log\t98\n"
            "telecom/nt\tdirectory\n"
            "telecom/nt/luid\tdirectory\n"
            "telecom/nt/luid/cc.log\t1\n"
            "telecom/nt/info.log\t98\n"
            "telecom/pb\tdirectory\n"
            "telecom/pb/luid\tdirectory\n"
            "telecom/pb/luid/cc.log\t2\n"
            "telecom/pb/info.log\t98\n"
            "telecom/cal.vcs\t483\n"
            "telecom/devinfo.txt\t215\n"
            "telecom/nt.vnt\t223\n"
            "telecom/pb.vcf\t564\n"
            "readme.txt\t94\n");
  std::vector<std::string> ops = this->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "80"), 1) << "one connection";
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "85"), 18) << "down and up nine folders";
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "83"), 10) << "ten listings";

  r = ls({"-lR"}, "/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "d            2021-03-04 06:06 Documents\n"
            "-         48 2021-03-04 06:06 Documents/letter.txt\n"
            "d            2021-03-04 06:06 Notes\n"
            "-         18 2021-03-04 06:06 Notes/shopping list.txt\n"
            "-         98 2021-03-04 06:06 Notes/" UNICODE_NAME "\n"
            "d            2021-03-04 06:06 telecom\n"
            "d            2021-03-04 06:06 telecom/cal\n"
            "d            2021-03-04 06:06 telecom/cal/luid\n"
            "-          1 2021-03-04 06:06 telecom/cal/luid/cc.log\n"
            "-         98 2021-03-04 06:06 telecom/cal/info.log\n"
            "d            2021-03-04 06:06 telecom/nt\n"
            "d            2021-03-04 06:06 telecom/nt/luid\n"
            "-          1 2021-03-04 06:06 telecom/nt/luid/cc.log\n"
            "-         98 2021-03-04 06:06 telecom/nt/info.log\n"
            "d            2021-03-04 06:06 telecom/pb\n"
            "d            2021-03-04 06:06 telecom/pb/luid\n"
            "-          2 2021-03-04 06:06 telecom/pb/luid/cc.log\n"
            "-         98 2021-03-04 06:06 telecom/pb/info.log\n"
            "-        483 2021-03-04 06:06 telecom/cal.vcs\n"
            "-        215 2021-03-04 06:06 telecom/devinfo.txt\n"
            "-        223 2021-03-04 06:06 telecom/nt.vnt\n"
            "-        564 2021-03-04 06:06 telecom/pb.vcf\n"
            "-         94 2021-03-04 06:06 readme.txt\n");

  r = ls({"--json", "-R"}, "Notes");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"name":"shopping list.txt","path":"shopping list.txt","type":"file","size":18,)"
            R"("modified":"2021-03-04T05:06:07Z"})"
            "\n"
            "{\"name\":\"" UNICODE_NAME "\",\"path\":\"" UNICODE_NAME "\","
            R"("type":"file","size":98,"modified":"2021-03-04T05:06:07Z"})"
            "\n");
  for (const std::string& line : lines_of(ls({"--json", "-R"}, "/").out))
    EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
}

// Without the new options the lines are what they always were, with the
// phone's times in the listing or without.
TEST_F(LsForms, PlainLinesStayAsTheyWere) {
  plant_sample();
  for (const char* times : {"z", "none"}) {
    start({"--times", times});
    RunResult r = ls({}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Documents\tdirectory\nNotes\tdirectory\ntelecom\tdirectory\nreadme.txt\t94\n")
        << times;
    r = ls({}, "Notes");
    EXPECT_EQ(r.out,
              ".. directory\nshopping list.txt\t18\n" UNICODE_NAME "\t98\n")
        << times;
  }
}

// The date column: a UTC time in the computer's zone, a phone-local time
// as the phone's clock showed it, blank when the phone gives none.
TEST_F(LsForms, DatesFromEveryKindOfTime) {
  plant(root_, {{"a.txt", "abc"}});
  set_mtimes(root_, SAMPLE_TIME);
  struct {
    std::vector<std::string> phone;
    const char* line;
  } const cases[] = {
      {{"--times", "z"}, "-          3 2021-03-04 06:06 a.txt\n"},
      {{"--times", "none"}, "-          3                  a.txt\n"},
  };
  for (const auto& c : cases) {
    start(c.phone);
    RunResult r = ls({"-l"}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line) << c.phone[1];
  }
  // A phone in New York writes its own clock's time, 00:06 there; without a
  // zone for the phone that is the time shown, and JSON says it without Z.
  phone_.reset();
  PhoneOptions in_new_york;
  in_new_york.env = {"TZ=America/New_York"};
  phone_ = std::make_unique<ScopedPhone>(
      std::vector<std::string>{"--root", root_, "--times", "local"}, in_new_york);
  ASSERT_TRUE(phone_->ok);
  RunResult r = ls({"-l"}, "/");
  EXPECT_EQ(r.out, "-          3 2021-03-04 00:06 a.txt\n");
  r = ls({"--json"}, "/");
  EXPECT_EQ(r.out, R"({"name":"a.txt","type":"file","size":3,"modified":"2021-03-04T00:06:07"})"
                   "\n");
}

// A tree deeper than any real phone's: what lies beyond the bound is not
// listed, the rest is, and the run fails.
TEST_F(LsForms, TooDeepATreeIsCutAtTheBound) {
  std::string deep;
  for (int i = 0; i < 66; ++i) deep += "d/";
  plant(root_, {{deep + "bottom.txt", "x"}, {"top.txt", "t"}});
  start();
  RunResult r = ls({"-R"}, "/");
  EXPECT_EQ(r.status, STATUS_FAILED);
  std::string at65;
  for (int i = 0; i < 65; ++i) at65 += "d/";
  EXPECT_EQ(r.err, "ERR: Folders nested too deep at /" + at65 + ".\n");
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 66u);
  EXPECT_EQ(lines[64], at65.substr(0, at65.size() - 1) + "\tdirectory");
  EXPECT_EQ(lines.back(), "top.txt\t1") << "listed after the cut";
  EXPECT_EQ(transcript().back(), "say OK") << "back in command mode";
}

TEST_F(LsForms, TelecomInTheFormsAsked) {
  RunOptions opt = IN_BERLIN;
  RunResult r = run_program(VORN_LS_PATH, {"-l", "/dev/null", "telecom"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 7u) << r.out;
  EXPECT_EQ(lines_of(r.out)[2], "-          0                  cal.vcs");
  r = run_program(VORN_LS_PATH, {"--json", "/dev/null", "telecom/"}, opt);
  EXPECT_EQ(lines_of(r.out).size(), 6u) << r.out;
  EXPECT_EQ(lines_of(r.out)[0], R"({"name":"cal","type":"folder","size":null,"modified":null})");
}

// Options anywhere before "--"; after it a word is a path even when it
// begins with '-'.
TEST(LsFormsCommandLine, OptionsAnywhereBeforeTheEndOfOptions) {
  RunOptions opt = IN_BERLIN;
  struct {
    std::vector<std::string> args;
    int status;
    size_t lines;  // on stdout
    const char* err;
  } const cases[] = {
      {{"/dev/null", "telecom", "-l"}, 0, 7, ""},
      {{"/dev/null", "--json", "telecom"}, 0, 6, ""},
      // A path: the port is opened for it ("Error opening" on stdout).
      {{"/dev/null", "--", "-l"}, 1, 1, "ERROR: Could not open port /dev/null. Not a serial device.\n"},
      {{"--json=yes", "dev", "/"}, 1, 0, "ERR: Unknown option --json=yes.\nTry 'vorn_ls --help'.\n"},
      {{"dev", "/", "-j"}, 1, 0, "ERR: Unknown option -j.\nTry 'vorn_ls --help'.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_program(VORN_LS_PATH, c.args, opt);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(lines_of(r.out).size(), c.lines) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace

namespace {

// A folder the phone will not let us into is said and passed over; the
// walk goes on with the next, and the run fails.
TEST_F(LsForms, ARefusedFolderIsPassedOver) {
  plant(root_, {{"A/a.txt", "a"}, {"B/b.txt", "bb"}, {"f.txt", "f"}});
  // CONNECT, the top listing, then the SETPATH into A refused.
  start_script({"auto", "auto", "c3 00 03"});
  RunResult r = ls({"-R"}, "/");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.out, "A\tdirectory\nB\tdirectory\nB/b.txt\t2\nf.txt\t1\n");
  EXPECT_EQ(r.err, "ERR: 403 - Forbidden - operation is understood but refused : folder A in /\n");
  EXPECT_EQ(transcript().back(), "say OK");
}

}  // namespace

namespace {

// A reader that stops reading ends the walk at the next line: no message,
// the status of a closed pipe, the phone back in command mode.
TEST_F(LsForms, AClosedPipeEndsTheWalkQuietly) {
  // Far more lines than a pipe holds: the walk cannot end before the
  // reader has gone.
  constexpr int FOLDERS = 600;
  const std::string long_name(200, 'n');
  for (int i = 0; i < FOLDERS; ++i)
    ASSERT_TRUE(write_file(root_ + "/f" + std::to_string(i) + "/" + long_name, "x"));
  start();
  RunResult r =
      run_program("/bin/bash", {"-c", "\"$0\" -R \"$1\" / | head -1; exit ${PIPESTATUS[0]}",
                                VORN_LS_PATH, phone_->device()});
  EXPECT_EQ(r.status, 141);
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(count_lines_starting(transcript(), "req 85"), 2u * FOLDERS) << "not walked to the end";
  EXPECT_EQ(transcript().back(), "say OK");
}

}  // namespace

namespace {

// Names a phone may list but that name no folder are never shown or
// entered: the way up, the folder itself, or a path. The walk says so and
// goes on.
TEST_F(LsForms, NamesThatAreNoFolderAreNotEntered) {
  plant(root_, {{"ok/in.txt", "i"}});
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n"
      "<folder name=\"..\"/>\n<folder name=\".\"/>\n<folder name=\"a/b\"/>\n"
      "<folder name=\"ok\"/>\n</folder-listing>\n";
  // CONNECT, then the top listing from the script; the rest as the phone has it.
  start_script({"auto", to_hex(wire::response(wire::RSP_SUCCESS, {{wire::HI_END_OF_BODY, xml}}))});
  RunResult r = ls({"-R"}, "/");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.out, "ok\tdirectory\nok/in.txt\t1\n");
  EXPECT_EQ(r.err,
            "ERR: Skipped the name \"..\" in /: it cannot be a local name.\n"
            "ERR: Skipped the name \".\" in /: it cannot be a local name.\n"
            "ERR: Skipped the name \"a/b\" in /: it cannot be a local name.\n");
  EXPECT_EQ(count_lines_starting(transcript(), "req 85"), 2u) << "into ok and back";
}

}  // namespace

namespace {

// Whatever name a lying listing gives, -R shows and enters only plain
// names: the hostile one gets its line naming it and the folder, the rest
// of the tree is still listed, and no request names anything outside.
TEST_F(LsForms, AHostileNameIsNeverShownOrEnteredAndTheRestIsListed) {
  plant(root_, {{"Folder/sub/in.txt", "in"}, {"Folder/ok.txt", "ok"}, {"keep/precious.txt", "p"}});
  for (const HostileName& h : hostile_names()) {
    SCOPED_TRACE(h.label);
    // CONNECT, SETPATH Folder, then its listing from the script.
    start_script({"auto", "auto", hostile_listing(h)});
    RunResult r = ls({"-R"}, "Folder");
    EXPECT_EQ(r.status, h.shown.empty() ? 0 : STATUS_FAILED);
    EXPECT_EQ(r.err, hostile_lines(h, "Folder/"));
    EXPECT_EQ(r.out, "sub\tdirectory\nsub/in.txt\t2\nok.txt\t2\n");
    EXPECT_EQ(request_names(transcript()), (std::vector<std::string>{"Folder", "sub"}));
    phone_.reset();
  }
}

}  // namespace
