// vorn_get and the phone's times: the modification times it gives fetched
// files (-r from the listings, a named path from its answer's Time header
// or with -p from its folder's listing), -u fetching only what changed
// (counted in the phone's transcript), --skip-existing, the summary line
// that counts them, and -o DIR taking several paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;

constexpr int64_t A_TIME = 1614834367;  // 2021-03-04 05:06:07 UTC
constexpr int64_t B_TIME = 1577934245;  // 2020-01-02 03:04:05 UTC
constexpr int64_t SUB_TIME = 1262401445;  // 2010-01-02 03:04:05 UTC
constexpr int64_t TOKYO_OFFSET = 9 * 3600;

// The phone's tree with known times, a fresh current folder.
class GetDates : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"P/a.txt", "alpha\n"}, {"P/sub/b.txt", "bravo\n"}, {"P/c.txt", "charlie\n"}});
    ASSERT_TRUE(set_modified_time(root_ + "/P/a.txt", A_TIME));
    ASSERT_TRUE(set_modified_time(root_ + "/P/sub/b.txt", B_TIME));
    ASSERT_TRUE(set_modified_time(root_ + "/P/c.txt", B_TIME));
    ASSERT_TRUE(set_modified_time(root_ + "/P/sub", SUB_TIME));
  }
  RunResult get(const std::vector<std::string>& options, const std::vector<std::string>& operands,
                const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = options;
    args.push_back(phone_->device());
    args.insert(args.end(), operands.begin(), operands.end());
    RunOptions opt;
    opt.env = env;
    return run(VORN_GET_PATH, args, opt);
  }
};

// -r sets every file's and folder's time from the listing: UTC exactly; a phone-local
// time in the computer's zone, or in the one --phone-tz names; no time, or
// none readable, leaves the time of the fetch.
TEST_F(GetDates, TreeKeepsTheListingsTimes) {
  struct {
    const char* what;
    const char* times;  // the phone's --times
    std::vector<std::string> options;
    std::string computer_tz;
    int64_t shift;  // the files' times are the phone's plus this
    bool now;       // the time of the fetch instead
  } const cases[] = {
      {"UTC", "z", {"-r"}, "TZ=Asia/Tokyo", 0, false},
      {"local, the computer in the phone's zone", "local", {"-r"}, "TZ=Asia/Tokyo", 0, false},
      {"local, --phone-tz names it",
       "local",
       {"-r", "--phone-tz", "Asia/Tokyo"},
       "TZ=UTC",
       0,
       false},
      {"local, read in another zone", "local", {"-r"}, "TZ=UTC", TOKYO_OFFSET, false},
      {"no times", "none", {"-r"}, "TZ=UTC", 0, true},
  };
  phone_env_ = {"TZ=Asia/Tokyo"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_phone({"--times", c.times}));
    int64_t before = static_cast<int64_t>(::time(nullptr));
    RunResult r = get(c.options, {"P"}, {c.computer_tz});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(local("P/a.txt"), "alpha\n");
    if (c.now) {
      EXPECT_GE(modified_time_of(cwd_ + "/P/a.txt"), before);
      EXPECT_GE(modified_time_of(cwd_ + "/P/sub/b.txt"), before);
      EXPECT_GE(modified_time_of(cwd_ + "/P/sub"), before);
    } else {
      EXPECT_EQ(modified_time_of(cwd_ + "/P/a.txt"), A_TIME + c.shift);
      EXPECT_EQ(modified_time_of(cwd_ + "/P/sub/b.txt"), B_TIME + c.shift);
      EXPECT_EQ(modified_time_of(cwd_ + "/P/sub"), SUB_TIME + c.shift) << "once its file was in";
    }
    phone_.reset();
    std::filesystem::remove_all(cwd_ + "/P");
  }
}

// -r of a file fetches the file, as cp -r does, with the listing's time;
// a name that is neither, or a file named as a folder, fails as before.
TEST_F(GetDates, TreeOfAFileFetchesTheFile) {
  ASSERT_EQ(mkdir((cwd_ + "/into").c_str(), 0755), 0);
  struct {
    std::vector<std::string> args;  // after DEVICE
    int status;
    const char* local;  // below cwd_; nullptr for none
    const char* content;
    int64_t time;
    std::string err;
  } const cases[] = {
      {{"-r", "P/a.txt"}, 0, "a.txt", "alpha\n", A_TIME, ""},
      {{"P/sub/b.txt", "-r", "-o", "copy.txt"}, 0, "copy.txt", "bravo\n", B_TIME, ""},
      {{"-r", "P/c.txt", "-o", "into"}, 0, "into/c.txt", "charlie\n", B_TIME, ""},
      {{"-r", "nothere"}, STATUS_FAILED, nullptr, "", 0,
       "ERR: 404 - Not Found : no file nothere in /\n"},
      {{"-r", "P/a.txt/"}, STATUS_FAILED, nullptr, "", 0,
       "ERR: 404 - Not Found : no folder a.txt in P/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    start();
    RunResult r = get({}, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.local != nullptr) {
      EXPECT_EQ(read_file(cwd_ + "/" + c.local), c.content);
      EXPECT_EQ(modified_time_of(cwd_ + "/" + c.local), c.time);
    }
    phone_.reset();
  }
  EXPECT_EQ(folder_names(cwd_), (std::vector<std::string>{"a.txt", "copy.txt", "into"}));
}

// A named path takes the Time header of its answer; a malformed one is
// passed over (the file keeps the time of the fetch), never an error.
TEST_F(GetDates, NamedPathTakesTheAnswersTimeHeader) {
  struct {
    const char* what;
    std::string time;
    int64_t expected;  // -1: the time of the fetch
  } const cases[] = {
      {"UTC", "20210304T050607Z", A_TIME},
      {"a day its month lacks", "20210231T050607Z", -1},
      {"not a time", "yesterday", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_script({"auto", to_hex(response(RSP_SUCCESS, {{wire::HI_TIME, c.time},
                                                        {HI_EOB, "from the script\n"}}))});
    int64_t before = static_cast<int64_t>(::time(nullptr));
    RunResult r = get({}, {"f.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(local("f.txt"), "from the script\n");
    if (c.expected >= 0) {
      EXPECT_EQ(modified_time_of(cwd_ + "/f.txt"), c.expected);
    } else {
      EXPECT_GE(modified_time_of(cwd_ + "/f.txt"), before);
    }
    phone_.reset();
  }
}

// The GETs of each listing a run asked for, in order: a listing's first
// GET (its Type) and the continuations after it, until a file's GET.
std::vector<size_t> listing_gets(const std::vector<std::string>& transcript) {
  std::vector<size_t> listings;
  bool in_listing = false;
  for (const auto& req : request_packets(transcript)) {
    auto op = static_cast<uint8_t>(req[0]);
    if (op != wire::OP_GET && op != wire::OP_GET_FINAL) {
      in_listing = false;
      continue;
    }
    bool typed = false;
    for (const auto& h : request_headers(req))
      if (h.hi == wire::HI_TYPE && h.value.rfind("x-obex/folder-listing", 0) == 0) typed = true;
    if (typed) listings.push_back(0);
    in_listing = typed || (in_listing && !wire::names_a_file(req));
    if (in_listing) ++listings.back();
  }
  return listings;
}

// -p reads the folder's listing of each path (until its entry came) and
// gives each file the listing's time; without it no listing is asked for.
TEST_F(GetDates, PreserveListsTheParentFolder) {
  start();
  RunResult r = get({"-p"}, {"P/a.txt", "P/c.txt", "P/sub/b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modified_time_of(cwd_ + "/a.txt"), A_TIME);
  EXPECT_EQ(modified_time_of(cwd_ + "/c.txt"), B_TIME);
  EXPECT_EQ(modified_time_of(cwd_ + "/b.txt"), B_TIME);
  std::vector<std::string> t = transcript();
  EXPECT_EQ(listing_gets(t), (std::vector<size_t>{1, 1, 1})) << "one listing a path";
  EXPECT_EQ(file_gets(t), 3u);

  phone_.reset();
  start();
  int64_t before = static_cast<int64_t>(::time(nullptr));
  r = get({}, {"P/a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(modified_time_of(cwd_ + "/a.txt"), before);
  EXPECT_EQ(count_lines_starting(transcript(), "req 83"), 1u);
}

// In a folder of 400 files whose listing takes many packets, each path
// costs one listing at most, read only until its entry came: the first
// file's ends after its first packets with an ABORT, the last file's is
// the whole listing.
TEST_F(GetDates, PreserveReadsAListingOnlyUntilItsEntryCame) {
  constexpr int FILES = 400;
  for (int i = 0; i < FILES; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Big/f%03d", i);
    plant(root_, {{name, "x"}});
  }
  ASSERT_TRUE(set_modified_time(root_ + "/Big/f000", A_TIME));
  ASSERT_TRUE(set_modified_time(root_ + "/Big/f399", B_TIME));
  start({"--max-packet", "1024"});
  RunResult r = get({"-p"}, {"Big/f000", "Big/f399"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modified_time_of(cwd_ + "/f000"), A_TIME);
  EXPECT_EQ(modified_time_of(cwd_ + "/f399"), B_TIME);
  std::vector<std::string> t = transcript();
  std::vector<size_t> listings = listing_gets(t);
  ASSERT_EQ(listings.size(), 2u) << "one listing a path";
  EXPECT_LE(listings[0], 2u) << "the first entry comes in the first packets";
  EXPECT_GT(listings[1], 10u) << "the last entry ends the listing";
  EXPECT_EQ(count_lines_starting(t, "req ff"), 1u) << "the first listing aborted";
  EXPECT_EQ(file_gets(t), 2u);
}

// A listing -p asked for and the phone refused is reported; the file still
// comes (with the time of the fetch), and the run says that not all went.
TEST_F(GetDates, PreserveWithARefusedListing) {
  start_script({"auto", "auto", "c3 00 03"});
  RunResult r = get({"-p"}, {"P/a.txt"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: 403 - Forbidden - operation is understood but refused : the listing of P/\n");
  EXPECT_EQ(local("a.txt"), "alpha\n");
  EXPECT_NE(modified_time_of(cwd_ + "/a.txt"), A_TIME);
}

// -r -u asks for no file whose local copy has the listing's size and time;
// a changed, a new and a retimed one are fetched, a local file the phone
// lacks stays. The last line counts both, also when stderr is no terminal.
TEST_F(GetDates, UpdateFetchesOnlyWhatChanged) {
  start();
  RunResult r = get({"-r"}, {"P"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(file_gets(transcript()), 3u);
  phone_.reset();

  ASSERT_TRUE(write_file(root_ + "/P/a.txt", "ALPHA, longer\n"));  // changed
  ASSERT_TRUE(write_file(root_ + "/P/sub/new.txt", "new\n"));      // new
  ASSERT_TRUE(set_modified_time(cwd_ + "/P/c.txt", B_TIME - 1));   // retimed here
  ASSERT_TRUE(write_file(cwd_ + "/P/mine.txt", "only here\n"));    // not on the phone
  start();
  r = get({"-r", "-u"}, {"P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_gets(transcript()), 3u) << "a.txt, c.txt and new.txt; not b.txt";
  // Every byte that came is counted, though no progress line was drawn.
  EXPECT_EQ(r.err.rfind("saved 3 files, 26 B in ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; fetched 3, skipped 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(local("P/a.txt"), "ALPHA, longer\n");
  EXPECT_EQ(local("P/sub/new.txt"), "new\n");
  EXPECT_EQ(modified_time_of(cwd_ + "/P/c.txt"), B_TIME);
  EXPECT_EQ(local("P/mine.txt"), "only here\n") << "nothing is deleted locally";
  phone_.reset();

  // Unchanged: the listings alone.
  start();
  r = get({"-r", "-u"}, {"P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "fetched 0, skipped 4\n");
  EXPECT_EQ(file_gets(transcript()), 0u);
  EXPECT_EQ(count_lines_starting(transcript(), "req 83"), 2u);
  phone_.reset();

  // A listing without times cannot tell: everything is fetched.
  start({"--times", "none"});
  r = get({"-r", "-u", "-q"}, {"P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "-q leaves the count out too";
  EXPECT_EQ(file_gets(transcript()), 4u);
}

// -u for named paths lists their folder as -p does: an unchanged file is
// not asked for again.
TEST_F(GetDates, UpdateOfNamedPaths) {
  start();
  RunResult r = get({"-u"}, {"P/a.txt", "P/c.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(r.err.find(';')), "; fetched 2, skipped 0\n");
  EXPECT_EQ(modified_time_of(cwd_ + "/a.txt"), A_TIME);
  ASSERT_TRUE(write_file(root_ + "/P/c.txt", "CHARLIE\n"));  // the same size, a new time
  r = get({"-u"}, {"P/a.txt", "P/c.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("; fetched 1, skipped 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(local("c.txt"), "CHARLIE\n");
  EXPECT_EQ(file_gets(transcript()), 3u);
}

// --skip-existing never replaces a local file, whatever its size or time.
TEST_F(GetDates, SkipExistingNeverReplaces) {
  ASSERT_TRUE(write_file(cwd_ + "/P/a.txt", "mine"));
  ASSERT_TRUE(write_file(cwd_ + "/c.txt", "mine too"));
  start();
  RunResult r = get({"-r", "--skip-existing"}, {"P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("; fetched 2, skipped 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(local("P/a.txt"), "mine");
  EXPECT_EQ(local("P/c.txt"), "charlie\n");
  EXPECT_EQ(file_gets(transcript()), 2u);

  r = get({"--skip-existing"}, {"P/c.txt", "P/a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("c.txt"), "mine too");
  EXPECT_EQ(local("a.txt"), "alpha\n");
  EXPECT_NE(r.err.find("; fetched 1, skipped 1\n"), std::string::npos) << r.err;
}

// -o naming an existing folder takes every path into it; several paths
// with -o of anything else are refused before the port is opened.
TEST_F(GetDates, OutputFolderTakesSeveralPaths) {
  ASSERT_EQ(mkdir((cwd_ + "/into").c_str(), 0755), 0);
  start();
  RunResult r = get({"-o", "into"}, {"P/a.txt", "P/sub/b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("into/a.txt"), "alpha\n");
  EXPECT_EQ(local("into/b.txt"), "bravo\n");
  r = get({"-o", "into"}, {"P/c.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("into/c.txt"), "charlie\n");
  EXPECT_EQ(count_lines_starting(transcript(), "at AT*EOBEX"), 2u);

  r = get({"-o", "nothere"}, {"P/a.txt", "P/c.txt"});
  EXPECT_EQ(r.status, STATUS_USAGE);
  EXPECT_EQ(r.err, "ERR: -o takes one path, or a folder that exists, not 2 paths.\n");
  EXPECT_EQ(count_lines_starting(transcript(), "at AT*EOBEX"), 2u) << "the port was not used";
}

TEST_F(GetDates, UnknownZoneIsRefusedBeforeThePort) {
  start();
  RunResult r = get({"-r", "--phone-tz", "Mars/Olympus"}, {"P"});
  EXPECT_EQ(r.status, STATUS_USAGE);
  EXPECT_EQ(r.err, "ERR: Unknown time zone Mars/Olympus.\n");
  EXPECT_TRUE(transcript().empty());
}

}  // namespace
