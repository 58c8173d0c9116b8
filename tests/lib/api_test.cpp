// The C API of libvorn (include/vorn/vorn.h), linked as the shared library,
// against the emulated phone (strict framing, Connection Id and packet
// limit checked): each operation's main path and what went over the line,
// the phone's refusals in the programs' words, paths refused before
// anything is sent, devices that cannot be opened, a cancel from another
// thread, callbacks that stop, a lost line, and sessions one after another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

// Response codes as they stand in a packet, with the final bit 0x80 set: Not Found is 0x44, so
// 0xC4 on the line.
constexpr int RSP_NOT_FOUND = 0xC4;
constexpr int RSP_FORBIDDEN = 0xC3;
// A header id, not a response code, although Not Found without its final bit has the same value.
constexpr uint8_t HI_TIME = 0x44;
constexpr int WAIT_MS = 30000;  // the bound on what a test waits for another thread

// Lists of entries are compared in order, so the order of a listing is part of what the tests
// expect.
struct Entry {
  std::string name;
  bool folder;
  bool operator==(const Entry& o) const { return name == o.name && folder == o.folder; }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Entry.
// A folder prints with a slash, as in Pictures/.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.name << (e.folder ? "/" : ""); }

// vorn_list's callback: every entry into a vector<Entry>, the sizes given
// into `sizes` beside it; stops after `stop_after` entries (0: never).
struct Listing {
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, uint64_t>> sizes;
  size_t stop_after = 0;
};

// The entry is stored before the limit is checked, so stop_after = 1 leaves exactly one entry. A
// nonzero return asks the library to stop.
int collect(void* context, const vorn_entry* e) {
  auto* l = static_cast<Listing*>(context);
  l->entries.push_back({e->name, e->is_folder != 0});
  // Entries without a size are left out, so `sizes` can be shorter than `entries`; each size
  // carries its name for that reason.
  if (e->has_size) l->sizes.emplace_back(e->name, e->size);
  return l->stop_after != 0 && l->entries.size() >= l->stop_after ? 1 : 0;
}

// vorn_get's callback: the bytes appended, the calls counted; stops at the
// first call when asked.
struct Received {
  std::string bytes;
  int calls = 0;
  bool stop = false;
  std::function<void()> on_first;  // run in the first call
};

// on_first runs before the bytes are appended, and the bytes of a call that stops are still kept.
int receive(void* context, const unsigned char* data, size_t n) {
  auto* r = static_cast<Received*>(context);
  if (r->calls++ == 0 && r->on_first) r->on_first();
  r->bytes.append(reinterpret_cast<const char*>(data), n);
  return r->stop ? 1 : 0;
}

// vorn_put's callback: `data` in pieces of at most `piece` bytes; stops
// once `stop_at` bytes were given.
struct Source {
  std::string data;
  size_t piece = 100;
  size_t at = 0;
  size_t stop_at = SIZE_MAX;
};

// The stop is checked before anything is copied, so the call that reaches stop_at still succeeds
// and the next one returns 1. With stop_at 300 and three full pieces of 100, the fourth call
// stops.
int give(void* context, unsigned char* buffer, size_t want, size_t* got) {
  auto* s = static_cast<Source*>(context);
  if (s->at >= s->stop_at) return 1;
  // `at` never passes data.size(), so the subtraction cannot wrap. At the end of the data n is 0,
  // and the call succeeds with nothing given.
  size_t n = std::min({want, s->piece, s->data.size() - s->at});
  std::memcpy(buffer, s->data.data() + s->at, n);
  s->at += n;
  *got = n;
  return 0;
}

// The program's "ERR: " line for a text of the library.
std::string as_line(const char* text) { return std::string("ERR: ") + text + "\n"; }

// The value of the first header `hi` of the first request with opcode
// `op`; "" when there is none.
std::string header_of(const std::vector<std::string>& transcript, uint8_t op, uint8_t hi) {
  for (const auto& req : request_packets(transcript)) {
    // The cast matters where char is signed: a byte 0x83 would otherwise compare as -125 and never
    // match.
    if (static_cast<uint8_t>(req[0]) != op) continue;
    for (const auto& h : request_headers(req))
      if (h.hi == hi) return h.value;
    // Ends at the first request with this opcode, so a header that only a later packet carries is
    // not found.
    return "";
  }
  return "";
}

// SetUp only prepares the files and options. Each test starts the phone itself, with options of
// its own, and then opens session_; what went over the line is read back from the phone's
// transcript.
class Api : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"notes.txt", "hello"},
                  {"Pictures/a.jpg", std::string(1234, 'j')},
                  {"Pictures/trip/b.jpg", "bb"}});
  }
  // Closes what a test left open. After close() the pointer is null, which vorn_close accepts.
  void TearDown() override { vorn_close(session_); }
  // A session on the phone; fails the test when it does not open.
  void open() {
    ASSERT_EQ(vorn_open(phone_->device().c_str(), nullptr, &session_), VORN_OK)
        << vorn_status_text(session_);
  }
  // Tests call this before they look for the DISCONNECT in the transcript. Clearing the pointer
  // keeps TearDown from closing the same session twice.
  void close() {
    vorn_close(session_);
    session_ = nullptr;
  }
  // Gives back the entries gathered even when the call failed, since EXPECT_EQ records the failure
  // and goes on.
  std::vector<Entry> list(const char* folder) {
    Listing l;
    EXPECT_EQ(vorn_list(session_, folder, collect, &l), VORN_OK) << vorn_status_text(session_);
    return l.entries;
  }
  std::string served(const std::string& path) const { return read_file(root_ + "/" + path); }

  vorn_session* session_ = nullptr;
};

TEST_F(Api, OpensListsAndCloses) {
  start();
  open();
  EXPECT_EQ(list("/"), (std::vector<Entry>{{"Pictures", true}, {"notes.txt", false}}));
  Listing l;
  ASSERT_EQ(vorn_list(session_, "Pictures/trip/", collect, &l), VORN_OK);
  EXPECT_EQ(l.entries, (std::vector<Entry>{{"b.jpg", false}}));
  for (const auto& [name, size] : l.sizes) EXPECT_EQ(size, 2u) << name;
  // After a success there is no text, and -1 stands for no refusal by the phone.
  EXPECT_STREQ(vorn_status_text(session_), "");
  EXPECT_EQ(vorn_last_response(session_), -1);
  close();
  // CONNECT, the top folder's listing, back to the top (the last listing
  // left the phone there already: no SETPATH), Pictures, trip, its
  // listing, DISCONNECT.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "83", "85", "85", "83", "81"}));
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

// Every field the phone gives reaches the caller, and only those.
TEST_F(Api, AnEntryCarriesWhatTheListingGives) {
  // Each entry tests another gap: a.jpg has every field, b.txt a size with a unit and a time
  // without Z, and F a date that lacks its time part.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<folder-listing>\n<parent-folder/>\n"
      "<file name=\"a.jpg\" size=\"12\" modified=\"20210304T050607Z\" user-perm=\"RW\"/>"
      "<file name=\"b.txt\" size=\" 3 kB\" modified=\"20211231T235960\"/>"
      "<folder name=\"F\" modified=\"2021-03-04\"/></folder-listing>\n";
  // The listing is a prepared packet, as the planted files could not give these attributes. It is
  // sent whole in an End of Body header, so one answer ends the GET.
  start_script({"auto", to_hex(response(RSP_SUCCESS, {{wire::HI_END_OF_BODY, xml}}))});
  open();
  // Names and permissions are copied as strings within the callback. The copied vorn_entry still
  // holds the library's pointers, so only its plain values are read after the call.
  struct Seen {
    std::vector<vorn_entry> entries;
    std::vector<std::string> names, permissions;
  } seen;
  ASSERT_EQ(vorn_list(
                session_, "/",
                [](void* context, const vorn_entry* e) {
                  auto* s = static_cast<Seen*>(context);
                  s->entries.push_back(*e);
                  s->names.push_back(e->name);
                  // A null pointer means the phone gave no permissions; "-" marks that in the
                  // comparison below.
                  s->permissions.push_back(e->permissions ? e->permissions : "-");
                  return 0;
                },
                &seen),
            VORN_OK);
  ASSERT_EQ(seen.names, (std::vector<std::string>{"a.jpg", "b.txt", "F"})) << "no parent";
  const vorn_entry& a = seen.entries[0];
  EXPECT_EQ(a.is_folder, 0);
  EXPECT_EQ(a.has_size, 1);
  EXPECT_EQ(a.size, 12u);
  EXPECT_EQ(a.has_modified, 1);
  EXPECT_EQ(a.modified.utc, 1);
  // 20210304T050607Z splits into 2021, 3, 4 and 5, 6, 7: months count from 1 and years are written
  // in full, unlike in struct tm.
  EXPECT_EQ((std::vector<int>{a.modified.year, a.modified.month, a.modified.day, a.modified.hour,
                              a.modified.minute, a.modified.second}),
            (std::vector<int>{2021, 3, 4, 5, 6, 7}));
  EXPECT_EQ(seen.permissions, (std::vector<std::string>{"RW", "-", "-"}));
  const vorn_entry& b = seen.entries[1];
  EXPECT_EQ(b.has_size, 0) << "a size that is no plain number is not given";
  EXPECT_EQ(b.has_modified, 1);
  EXPECT_EQ(b.modified.utc, 0) << "the phone's local time";
  // 235960 is a leap second, handed on as 60 and not carried over into the next minute.
  EXPECT_EQ(b.modified.second, 60);
  EXPECT_EQ(seen.entries[2].is_folder, 1);
  EXPECT_EQ(seen.entries[2].has_modified, 0) << "a malformed time is not given";
  close();
}

TEST_F(Api, EveryOperationWalksFromTheTopFolder) {
  start();
  open();
  // Folders stand before files here: trip comes ahead of a.jpg, which the alphabet alone would put
  // first.
  EXPECT_EQ(list("Pictures"), (std::vector<Entry>{{"trip", true}, {"a.jpg", false}}));
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  EXPECT_EQ(list(""), (std::vector<Entry>{{"Pictures", true}, {"notes.txt", false}}));
  close();
  // CONNECT; Pictures and its listing; top, Pictures, trip and the listing; top and the listing;
  // DISCONNECT. The first walk needs no way back, as a new connection starts at the top.
  EXPECT_EQ(ops(),
            (std::vector<std::string>{"80", "85", "83", "85", "85", "85", "83", "85", "83", "81"}));
  // The way back is a SETPATH without a Name (the Connection Id alone).
  std::vector<std::string> reqs = request_packets(transcript());
  // Request 3, counted from 0, is the first way back to the top, after the CONNECT, the SETPATH to
  // Pictures and its GET.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(header_ids(reqs[3]), (std::vector<uint8_t>{0xCB}));
  // A SETPATH has its opcode in byte 0 and its length in bytes 1 and 2, so the flags and the
  // constants byte are bytes 3 and 4.
  EXPECT_EQ(to_hex(reqs[3].substr(3, 2)), "02 00") << "flags 2: do not create";
}

TEST_F(Api, FetchesIntoACallbackAndIntoALocalFile) {
  // 5000 bytes need at least ten packets of 512, so the callback has to be called more than once.
  const std::string big = pattern(5000);
  plant(root_, {{"Pictures/big.bin", big}});
  start({"--max-packet", "512"});
  open();
  Received r;
  // The leading slash makes no difference: the same file is fetched below without it.
  ASSERT_EQ(vorn_get(session_, "/Pictures/big.bin", receive, &r), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(r.bytes, big);
  EXPECT_GT(r.calls, 1) << "one call a packet's body";
  // Into a local file, replacing what was there, no temporary file left.
  ASSERT_TRUE(write_file(cwd_ + "/big.bin", "old"));
  ASSERT_EQ(vorn_get_file(session_, "Pictures/big.bin", (cwd_ + "/big.bin").c_str()), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(local("big.bin"), big);
  ASSERT_EQ(vorn_get_file(session_, "notes.txt", (cwd_ + "/n.txt").c_str()), VORN_OK);
  EXPECT_EQ(local("n.txt"), "hello");
  // The whole folder is compared, so a temporary file left under any name would show.
  EXPECT_EQ(folder_names(cwd_), (std::vector<std::string>{"big.bin", "n.txt"}));
}

TEST_F(Api, FetchesAnObjectByItsTypeFromTheTopFolder) {
  const std::string cap =
      "<Capability><General><Memory><Free>5</Free></Memory></General></Capability>";
  std::string file = temp_.make("cap") + "/cap.xml";
  ASSERT_TRUE(write_file(file, cap));
  start({"--max-packet", "256", "--capability", file});
  open();
  EXPECT_EQ(list("Pictures").size(), 2u);  // the phone left below the top
  Received r;
  ASSERT_EQ(vorn_get_object(session_, "x-obex/capability", receive, &r), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(r.bytes, cap);
  // A type the phone does not serve is its refusal.
  EXPECT_EQ(vorn_get_object(session_, "x-obex/nothing", nullptr, nullptr), VORN_ERR_REFUSED);
  EXPECT_EQ(vorn_last_response(session_), 0xC4);
  EXPECT_EQ(vorn_get_object(session_, "", nullptr, nullptr), VORN_ERR_INVALID);
  close();
  // Back to the top first, then the GET by Type alone.
  std::vector<std::string> reqs = request_packets(transcript());
  std::vector<uint8_t> get_ids;
  for (size_t i = 0; i < reqs.size(); ++i)
    if (static_cast<uint8_t>(reqs[i][0]) == 0x83 && header_ids(reqs[i]).size() == 2 &&
        header_ids(reqs[i])[1] == 0x42 && reqs[i].find("capability") != std::string::npos) {
      EXPECT_EQ(static_cast<uint8_t>(reqs[i - 1][0]), 0x85) << "a SETPATH to the top before it";
      get_ids = header_ids(reqs[i]);
    }
  EXPECT_EQ(get_ids, (std::vector<uint8_t>{0xCB, 0x42}));
}

TEST_F(Api, AFetchThatFailsLeavesTheLocalFileAsItWas) {
  start();
  open();
  // The old content shows whether a failed fetch touched the file: it must be neither emptied nor
  // replaced.
  ASSERT_TRUE(write_file(cwd_ + "/a.jpg", "old"));
  EXPECT_EQ(vorn_get_file(session_, "Pictures/none.jpg", (cwd_ + "/a.jpg").c_str()),
            VORN_ERR_REFUSED);
  EXPECT_EQ(vorn_last_response(session_), RSP_NOT_FOUND);
  EXPECT_EQ(local("a.jpg"), "old");
  EXPECT_EQ(folder_names(cwd_), (std::vector<std::string>{"a.jpg"}));
  // A local folder that is not there: nothing asked of the phone.
  size_t before = ops().size();
  EXPECT_EQ(vorn_get_file(session_, "notes.txt", (cwd_ + "/none/n.txt").c_str()), VORN_ERR_LOCAL);
  EXPECT_EQ(std::string(vorn_status_text(session_)),
            "Could not create local file " + cwd_ + "/none/n.txt. No such file or directory.");
  EXPECT_EQ(ops().size(), before);
}

TEST_F(Api, SendsFromACallbackWithTheTimeWhenGiven) {
  // 1704067200 is the start of 2024 in UTC; one day (86400) and 3 h 4 min 5 s (11045) more give
  // 1704164645.
  constexpr time_t JAN_2_2024_030405 = 1704164645;
  start({"--max-packet", "1024"});
  open();
  Source s;
  s.data = pattern(3000);
  ASSERT_EQ(vorn_put(session_, "Pictures", "new.bin", s.data.size(), JAN_2_2024_030405, give, &s),
            VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(served("Pictures/new.bin"), s.data);
  // Looked up under the PUT that is not final: the Time has to go in the first packet, ahead of
  // the rest of the file.
  EXPECT_EQ(header_of(transcript(), wire::OP_PUT, HI_TIME), "20240102T030405Z");
  EXPECT_GT(count_lines_starting(transcript(), "req 02"), 1u) << "over several packets";
  // No time: no Time header. A name in UTF-8 whatever the locale.
  Source u;
  u.data = "u";
  // The name is split in two literals because a hex escape takes every hex digit that follows:
  // \xAF with "code" right behind it would take in the c as well.
  ASSERT_EQ(vorn_put(session_, "/",
                     "\xC3\xBCn\xC3\xAF"
                     "code.txt",
                     1, -1, give, &u),
            VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(served("\xC3\xBCn\xC3\xAF"
                   "code.txt"),
            "u");
  std::vector<std::string> reqs = request_packets(transcript());
  ASSERT_FALSE(reqs.empty());
  // The session is still open, so no DISCONNECT follows and the last request is this one-byte
  // file, sent whole in a final PUT.
  EXPECT_EQ(static_cast<uint8_t>(reqs.back()[0]), wire::OP_PUT_FINAL);
  for (uint8_t hi : header_ids(reqs.back())) EXPECT_NE(hi, HI_TIME);
}

TEST_F(Api, SendsALocalFileUnderItsNameAndTime) {
  // 978307200 is the start of 2001 in UTC; 33 days (2851200) and 4 h 5 min 6 s (14706) more give
  // 981173106.
  constexpr time_t FEB_3_2001_040506 = 981173106;
  const std::string path = cwd_ + "/report.txt";
  ASSERT_TRUE(write_file(path, "the report"));
  // The access time comes first and the modification time second; a fixed value makes the Time
  // header predictable.
  const timespec times[2] = {{FEB_3_2001_040506, 0}, {FEB_3_2001_040506, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  start();
  open();
  // With a null name the last component of the local path is used, report.txt here.
  ASSERT_EQ(vorn_put_file(session_, "Pictures/trip", path.c_str(), nullptr), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(served("Pictures/trip/report.txt"), "the report");
  // Ten bytes fit in one packet, so the Time is in a final PUT and there is no other PUT to look
  // in.
  EXPECT_EQ(header_of(transcript(), wire::OP_PUT_FINAL, HI_TIME), "20010203T040506Z");
  ASSERT_EQ(vorn_put_file(session_, "", path.c_str(), "other.txt"), VORN_OK);
  EXPECT_EQ(served("other.txt"), "the report");
  EXPECT_EQ(vorn_put_file(session_, "", (cwd_ + "/none").c_str(), nullptr), VORN_ERR_LOCAL);
  EXPECT_EQ(std::string(vorn_status_text(session_)),
            "Could not read local file " + cwd_ + "/none. No such file or directory.");
}

TEST_F(Api, DeletesAndMakesFolders) {
  start();
  open();
  ASSERT_EQ(vorn_mkdir(session_, "Pictures/new"), VORN_OK) << vorn_status_text(session_);
  EXPECT_TRUE(is_dir(root_ + "/Pictures/new"));
  // The slash at the end is dropped: the text below names Pictures/new without it.
  EXPECT_EQ(vorn_mkdir(session_, "Pictures/new/"), VORN_ERR_EXISTS);
  EXPECT_STREQ(vorn_status_text(session_), "Folder Pictures/new exists.");
  ASSERT_EQ(vorn_delete(session_, "Pictures/new"), VORN_OK) << vorn_status_text(session_);
  EXPECT_FALSE(file_exists(root_ + "/Pictures/new"));
  ASSERT_EQ(vorn_delete(session_, "/notes.txt"), VORN_OK) << vorn_status_text(session_);
  EXPECT_FALSE(file_exists(root_ + "/notes.txt"));
}

// Each failure through the library and through the program of the same
// operation, on the same phone: the same words, the library's without
// "ERR: " and the line feed.
TEST_F(Api, FailuresInTheProgramsWords) {
  const std::string local = cwd_ + "/trip";
  ASSERT_TRUE(write_file(local, "t"));
  struct Case {
    std::string program;
    std::vector<std::string> operands;  // after DEVICE
    std::function<int(vorn_session*)> call;
    int result;
    int response;
  };
  const std::vector<Case> cases = {
      {VORN_GET_PATH,
       {"Pictures/none.jpg"},
       [](vorn_session* s) { return vorn_get(s, "Pictures/none.jpg", nullptr, nullptr); },
       VORN_ERR_REFUSED,
       RSP_NOT_FOUND},
      {VORN_GET_PATH,
       {"Nope/a.jpg"},
       [](vorn_session* s) { return vorn_get(s, "Nope/a.jpg", nullptr, nullptr); },
       VORN_ERR_REFUSED,
       RSP_NOT_FOUND},
      // The library lists folders alone; the program, told it is a folder.
      {VORN_LS_PATH,
       {"Pictures/nope/"},
       [](vorn_session* s) { return vorn_list(s, "Pictures/nope", nullptr, nullptr); },
       VORN_ERR_REFUSED,
       RSP_NOT_FOUND},
      {VORN_RM_PATH,
       {"Pictures/none"},
       [](vorn_session* s) { return vorn_delete(s, "Pictures/none"); },
       VORN_ERR_REFUSED,
       RSP_NOT_FOUND},
      {VORN_MKDIR_PATH,
       {"Nope/x"},
       [](vorn_session* s) { return vorn_mkdir(s, "Nope/x"); },
       VORN_ERR_REFUSED,
       RSP_NOT_FOUND},
      {VORN_MKDIR_PATH,
       {"Pictures/trip"},
       [](vorn_session* s) { return vorn_mkdir(s, "Pictures/trip"); },
       VORN_ERR_EXISTS,
       -1},
      {VORN_PUT_PATH,
       {local, "Nope"},
       [&](vorn_session* s) { return vorn_put_file(s, "Nope", local.c_str(), nullptr); },
       VORN_ERR_REFUSED,
       RSP_NOT_FOUND},
      // A file where the phone has a folder of that name.
      {VORN_PUT_PATH,
       {local, "Pictures"},
       [&](vorn_session* s) { return vorn_put_file(s, "Pictures", local.c_str(), nullptr); },
       VORN_ERR_REFUSED,
       RSP_FORBIDDEN},
  };
  start();
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    std::vector<std::string> args = {phone_->device()};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    RunResult r = run(c.program, args);
    EXPECT_NE(r.status, 0) << c.operands[0];
    lines.push_back(r.err);
  }
  open();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(cases[i].call(session_), cases[i].result);
    EXPECT_EQ(as_line(vorn_status_text(session_)), lines[i]);
    EXPECT_EQ(vorn_last_response(session_), cases[i].response);
  }
  EXPECT_EQ(list("/"), (std::vector<Entry>{{"Pictures", true}, {"notes.txt", false}}))
      << "the session goes on";
}

TEST_F(Api, PathsAndNamesRefusedBeforeAnythingIsSent) {
  start();
  open();
  // The callbacks are null, or `give` with a null context that it would dereference, so these
  // calls work only because the arguments are refused before any callback runs. Of the negative
  // times only -1 has a meaning, no time; -5 is an error.
  struct {
    std::function<int(vorn_session*)> call;
    const char* text;
  } const cases[] = {
      {[](vorn_session* s) { return vorn_list(s, "Pictures//trip", nullptr, nullptr); },
       "Empty folder name in path Pictures//trip."},
      {[](vorn_session* s) { return vorn_list(s, "//", nullptr, nullptr); },
       "Empty folder name in path //."},
      {[](vorn_session* s) { return vorn_get(s, "Pictures/../notes.txt", nullptr, nullptr); },
       "Path Pictures/../notes.txt has a . or .. component."},
      {[](vorn_session* s) { return vorn_delete(s, "./notes.txt"); },
       "Path ./notes.txt has a . or .. component."},
      {[](vorn_session* s) { return vorn_get(s, "/", nullptr, nullptr); },
       "Path / names the top folder."},
      {[](vorn_session* s) { return vorn_mkdir(s, ""); }, "Path  names the top folder."},
      {[](vorn_session* s) { return vorn_get(s, "caf\xE9.txt", nullptr, nullptr); },
       "Could not convert name caf\xE9.txt. It is not UTF-8."},
      {[](vorn_session* s) { return vorn_get(s, nullptr, nullptr, nullptr); }, "No path given."},
      {[](vorn_session* s) { return vorn_put(s, "/", "a/b", 0, -1, give, nullptr); },
       "Name a/b cannot name a file on the phone."},
      {[](vorn_session* s) { return vorn_put(s, "/", "..", 0, -1, give, nullptr); },
       "Name .. cannot name a file on the phone."},
      {[](vorn_session* s) { return vorn_put(s, "/", "early.txt", 0, -5, give, nullptr); },
       "The time -5 cannot be sent."},
      {[](vorn_session* s) { return vorn_put_file(s, "/", "/tmp/..", nullptr); },
       "Name .. cannot name a file on the phone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.call(session_), VORN_ERR_INVALID);
    EXPECT_STREQ(vorn_status_text(session_), c.text);
  }
  // Not even a SETPATH may go out: a path is checked whole before the walk to its folder begins.
  EXPECT_EQ(ops(), (std::vector<std::string>{"80"})) << "nothing but the CONNECT";
  EXPECT_EQ(vorn_list(nullptr, "/", nullptr, nullptr), VORN_ERR_INVALID);
}

TEST(ApiOpen, DevicesThatCannotBeOpened) {
  const char* device = "/dev/vorn-no-such-port";
  // The program is given the same device, so the library's text is compared with what it prints
  // and not with a copy kept here. Failures to open have the prefix "ERROR: " and not "ERR: ".
  RunResult program = run_program(VORN_LS_PATH, {device, ""});
  vorn_session* s = nullptr;
  EXPECT_EQ(vorn_open(device, nullptr, &s), VORN_ERR_DEVICE);
  ASSERT_NE(s, nullptr) << "a session for the text";
  EXPECT_EQ(std::string("ERROR: ") + vorn_status_text(s) + "\n", program.err);
  // A session that never connected answers with VORN_ERR_CLOSED, and it still has to be closed by
  // the caller.
  EXPECT_EQ(vorn_list(s, "/", nullptr, nullptr), VORN_ERR_CLOSED);
  vorn_close(s);

  // Without a place to put the session there is nowhere to leave a text, so the result is all the
  // caller gets.
  EXPECT_EQ(vorn_open(device, nullptr, nullptr), VORN_ERR_INVALID);
  // s still holds the pointer closed above and is closed again next, so vorn_open has to set it
  // even when the device is null.
  EXPECT_EQ(vorn_open(nullptr, nullptr, &s), VORN_ERR_INVALID);
  vorn_close(s);
  vorn_close(nullptr);
  // A null session holds no text of its own, so the fixed one for VORN_ERR_NOMEM is given.
  EXPECT_STREQ(vorn_status_text(nullptr), vorn_result_text(VORN_ERR_NOMEM));
}

TEST_F(Api, OptionsRefusedBeforeThePortIsUsed) {
  start();
  struct {
    vorn_options options;
    int result;
    const char* text;
  } const cases[] = {
      {{sizeof(vorn_options), 0, "nokia", 0, 0, nullptr},
       VORN_ERR_MODE,
       "The mode nokia is not supported."},
      {{sizeof(vorn_options), 12345, nullptr, 0, 0, nullptr},
       VORN_ERR_BITRATE,
       "Unknown bit rate 12345."},
      {{sizeof(vorn_options), 0, nullptr, 0, 600001, nullptr},
       VORN_ERR_INVALID,
       "The answer wait 600001 ms is above 600000 ms."},
  };
  for (const auto& c : cases) {
    vorn_session* s = nullptr;
    EXPECT_EQ(vorn_open(phone_->device().c_str(), &c.options, &s), c.result);
    EXPECT_STREQ(vorn_status_text(s), c.text);
    vorn_close(s);
  }
  EXPECT_TRUE(transcript().empty()) << "the line was never used";
  vorn_options ericsson = {sizeof(vorn_options), 0, "ericsson", 0, 0, nullptr};
  ASSERT_EQ(vorn_open(phone_->device().c_str(), &ericsson, &session_), VORN_OK);
}

// The options read as far as their size says (vorn.h, "Growth"): a size
// of 0 reads 1.0's fields, a struct of a later header with its new bytes
// zero is taken, one that sets a field this library does not know, or a
// size too small to hold 1.0's fields, is refused before the line is used.
TEST_F(Api, OptionsAreReadAsFarAsTheirSize) {
  start();
  struct later_options {
    vorn_options options;
    uint64_t later;  // a field of a later version
  };
  struct {
    const char* what;
    size_t size;
    uint64_t later;
    int result;
    const char* text;
  } const cases[] = {
      {"size 0: 1.0's fields", 0, 0, VORN_ERR_MODE, "The mode nokia is not supported."},
      {"its own size", sizeof(vorn_options), 0, VORN_ERR_MODE, "The mode nokia is not supported."},
      {"a later struct, zero beyond", sizeof(later_options), 0, VORN_ERR_MODE,
       "The mode nokia is not supported."},
      {"a later field set", sizeof(later_options), 1, VORN_ERR_INVALID,
       "The options set a field this library (" VORN_VERSION ") does not know."},
      {"too small", sizeof(size_t), 0, VORN_ERR_INVALID,
       "The options' size 8 is below the first version's."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    later_options o{};
    o.options.size = c.size;
    o.options.mode = "nokia";
    o.later = c.later;
    vorn_session* s = nullptr;
    EXPECT_EQ(vorn_open(phone_->device().c_str(), &o.options, &s), c.result);
    EXPECT_STREQ(vorn_status_text(s), c.text);
    vorn_close(s);
  }
  EXPECT_TRUE(transcript().empty()) << "the line was never used";
  vorn_options defaults = vorn_options_init();
  ASSERT_EQ(vorn_open(phone_->device().c_str(), &defaults, &session_), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
}

// Every mode by its name; a refused switch and a socket link as the
// programs say them.
TEST_F(Api, OpensInEachModeAndOverTcp) {
  for (const char* family : {"ericsson", "cprot", "motorola", "siemens"}) {
    SCOPED_TRACE(family);
    ASSERT_TRUE(start_phone({"--family", family}));
    for (const char* mode : {family, "auto"}) {
      vorn_options o = {sizeof(vorn_options), 0, mode, 0, 0, nullptr};
      ASSERT_EQ(vorn_open(phone_->device().c_str(), &o, &session_), VORN_OK)
          << vorn_status_text(session_);
      EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
      close();
    }
  }
  vorn_options ericsson = {sizeof(vorn_options), 0, "ericsson", 0, 0, nullptr};
  EXPECT_EQ(vorn_open(phone_->device().c_str(), &ericsson, &session_), VORN_ERR_SETUP);
  EXPECT_STREQ(vorn_status_text(session_),
               "The phone answered ERROR to AT*EOBEX. Try --mode auto (or cprot, motorola, "
               "siemens).");
  close();
  ASSERT_TRUE(start_phone({"--tcp", "0"}));
  open();  // mode none, the default of a socket
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  close();
  vorn_options rate = {sizeof(vorn_options), 115200, nullptr, 0, 0, nullptr};
  EXPECT_EQ(vorn_open(phone_->device().c_str(), &rate, &session_), VORN_ERR_BITRATE);
  close();
}

TEST_F(Api, ADeviceInUseIsRefusedAndTheFirstSessionGoesOn) {
  start();
  open();
  vorn_session* second = nullptr;
  EXPECT_EQ(vorn_open(phone_->device().c_str(), nullptr, &second), VORN_ERR_BUSY);
  EXPECT_EQ(std::string(vorn_status_text(second)),
            phone_->device() + " is in use by another program.");
  // Closing the refused session must not release the device or end the first session, which the
  // listing below proves.
  vorn_close(second);
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
}

// The callback blocks in its first call until the other thread has
// cancelled: the cancel comes while the fetch is under way, however fast
// or slow the machine.
TEST_F(Api, ACancelFromAnotherThreadEndsAFetchAndTheSessionGoesOn) {
  // 64 KiB takes at least 64 packets of 1024, so the first call to the callback comes long before
  // the end.
  plant(root_, {{"big.bin", pattern(64 * 1024)}});
  start({"--rate", "9600", "--max-packet", "1024"});
  open();
  // The mutex guards both flags. The fetch waits for `cancelled` and the other thread for
  // `started`, which fixes the order whichever thread runs first.
  std::mutex m;
  std::condition_variable cv;
  bool started = false, cancelled = false;
  Received r;
  r.on_first = [&] {
    std::unique_lock<std::mutex> lock(m);
    started = true;
    cv.notify_all();
    // The wait gives up the mutex, so the other thread can go on. It is bounded, so a cancel that
    // never comes fails the test and does not hang it.
    cv.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return cancelled; });
  };
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(m);
    // The condition is tested before sleeping, so a notification sent before this thread got here
    // is not lost.
    cv.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return started; });
    vorn_cancel(session_);
    cancelled = true;
    cv.notify_all();
  });
  int result = vorn_get(session_, "big.bin", receive, &r);
  // Joined before `cancelled` is read, which then needs no lock.
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(result, VORN_ERR_CANCELLED);
  EXPECT_STREQ(vorn_status_text(session_), "Cancelled.");
  EXPECT_LT(r.bytes.size(), 64u * 1024);
  // The answer that was on its way is awaited, then the GET aborted.
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u);
  EXPECT_EQ(list(""),
            (std::vector<Entry>{{"Pictures", true}, {"big.bin", false}, {"notes.txt", false}}));
  close();
  EXPECT_EQ(ops().back(), "81");
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

TEST_F(Api, ACancelDuringAFetchIntoAFileLeavesNoFile) {
  plant(root_, {{"big.bin", pattern(64 * 1024)}});
  start({"--rate", "9600", "--max-packet", "1024"});
  open();
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    auto third_get = transcript_has(&phone_->ph, "req 83", 3);
    for (int64_t end = harness::now_ms() + WAIT_MS; !done && harness::now_ms() < end;) {
      if (third_get()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    vorn_cancel(session_);
  });
  int result = vorn_get_file(session_, "big.bin", (cwd_ + "/big.bin").c_str());
  done = true;
  canceller.join();
  EXPECT_EQ(result, VORN_ERR_CANCELLED);
  EXPECT_TRUE(folder_names(cwd_).empty()) << "neither the file nor its temporary file";
  close();
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u);
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

// A cancel lasts no longer than the operation it ends: one made while the
// session is idle ends neither the next operation nor the goodbye, and
// NULL names no session.
TEST_F(Api, ACancelWhileIdleEndsNothing) {
  start();
  open();
  vorn_cancel(session_);
  vorn_cancel(nullptr);
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  vorn_cancel(session_);
  close();
  EXPECT_EQ(ops().back(), "81");
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

TEST_F(Api, CallbacksThatStopEndTheTransferWithAnAbort) {
  std::vector<std::pair<std::string, std::string>> many;
  // The names alone come to 290 bytes, more than a packet of 256, so the listing is still
  // incomplete when the callback stops it.
  for (int i = 0; i < 30; ++i) many.push_back({"Many/file" + std::to_string(i) + ".txt", "x"});
  plant(root_, many);
  plant(root_, {{"big.bin", pattern(4000)}});
  start({"--max-packet", "256"});
  open();
  Listing l;
  l.stop_after = 1;
  EXPECT_EQ(vorn_list(session_, "Many", collect, &l), VORN_ERR_STOPPED);
  EXPECT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u);
  EXPECT_EQ(list("Many").size(), 30u) << "the session goes on";

  Received r;
  r.stop = true;
  EXPECT_EQ(vorn_get(session_, "big.bin", receive, &r), VORN_ERR_STOPPED);
  // After a nonzero return the callback is not called again.
  EXPECT_EQ(r.calls, 1);
  // The transcript covers the whole session, so the number of aborts grows with each part: 1, 2,
  // then 3.
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 2u);

  // A source that stops after the first packet went.
  Source s;
  s.data = pattern(4000);
  // More than one packet of 256 holds and less than two, so the stop comes while the second packet
  // is being filled and exactly one PUT has gone.
  s.stop_at = 300;
  EXPECT_EQ(vorn_put(session_, "/", "part.bin", s.data.size(), -1, give, &s), VORN_ERR_STOPPED);
  EXPECT_EQ(count_lines_starting(transcript(), "req 02"), 1u);
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 3u);
  EXPECT_FALSE(file_exists(root_ + "/part.bin"));
  EXPECT_STREQ(vorn_status_text(session_), "Stopped by the caller: could not store part.bin in /");
}

TEST_F(Api, ALostLineClosesTheSession) {
  start({"--hangup-after", "1"});
  RunResult program = run(VORN_GET_PATH, {phone_->device(), "notes.txt"});
  // Started again, since the program's run used up the line of the first phone; the library meets
  // the same loss from the same start.
  start({"--hangup-after", "1"});
  open();
  EXPECT_EQ(vorn_get(session_, "notes.txt", nullptr, nullptr), VORN_ERR_HANGUP);
  EXPECT_EQ(as_line(vorn_status_text(session_)), program.err);
  // No new attempt is made on the lost line: the session counts as closed, though TearDown still
  // has to release it.
  EXPECT_EQ(vorn_list(session_, "/", nullptr, nullptr), VORN_ERR_CLOSED);
  EXPECT_STREQ(vorn_status_text(session_), "The session is not connected.");
}

TEST_F(Api, SessionsOneAfterTheOther) {
  start();
  for (int i = 0; i < 2; ++i) {
    // The same phone serves both rounds, so the second works only if the first close left the line
    // ready for a new CONNECT.
    open();
    Received r;
    ASSERT_EQ(vorn_get(session_, "Pictures/trip/b.jpg", receive, &r), VORN_OK);
    EXPECT_EQ(r.bytes, "bb");
    close();
  }
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 2u);
  EXPECT_EQ(count_lines_starting(transcript(), "req 81"), 2u);
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

// In a child of its own, as tracing stays on for the process: the trace
// log of the programs, in the current folder, and nothing printed.
TEST_F(Api, TracingWritesTheProgramsLog) {
  start();
  const std::string dir = temp_.make("trace");
  RunResult r = run_in_child([&] {
    if (chdir(dir.c_str()) != 0) return;
    vorn_options traced = {sizeof(vorn_options), 0, nullptr, 1, 0, nullptr};
    vorn_session* s = nullptr;
    int rc = vorn_open(phone_->device().c_str(), &traced, &s);
    if (rc == VORN_OK) rc = vorn_list(s, "Pictures", nullptr, nullptr);
    std::string name = vorn_trace_file();
    vorn_close(s);
    // Told through the exit status: the child's output is what it printed.
    _exit(rc == VORN_OK && !name.empty() && file_exists(dir + "/" + name) ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> logs = folder_names(dir);
  ASSERT_EQ(logs.size(), 1u);
  std::string log = read_file(dir + "/" + logs[0]);
  for (const char* line :
       {"Log started", "vtools_commonInit", "AT*EOBEX\\r", "vtools_setPath", "vtools_disconnect"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(ApiTexts, EveryResultHasAText) {
  EXPECT_STREQ(vorn_result_text(VORN_OK), "not an error");
  EXPECT_STREQ(vorn_result_text(VORN_ERR_REFUSED), "the phone refused");
  EXPECT_STREQ(vorn_result_text(VORN_ERR_CANCELLED), "cancelled");
  EXPECT_STREQ(vorn_result_text(1), "unknown result");
  // VORN_ERR_CLOSED is the lowest result, so one below it is unknown, as is the positive 1.
  EXPECT_STREQ(vorn_result_text(VORN_ERR_CLOSED - 1), "unknown result");
  // Counts down, as errors are negative and without gaps. A result added below VORN_ERR_CLOSED has
  // to move this bound and the check above.
  for (int r = VORN_OK; r >= VORN_ERR_CLOSED; --r)
    EXPECT_STRNE(vorn_result_text(r), "unknown result") << r;
  // The shared library and the header the test was built with have to agree on the version.
  EXPECT_STREQ(vorn_version(), VORN_VERSION);
}

// The numbers are the ABI: each keeps its name for good, as an int too.
TEST(ApiTexts, EveryResultKeepsItsNumberAndName) {
  static_assert(sizeof(enum vorn_result) == sizeof(int), "an enum an int holds");
  struct {
    int code;
    int number;
    const char* name;
  } const cases[] = {
      {VORN_OK, 0, "VORN_OK"},
      {VORN_ERR_INVALID, -1, "VORN_ERR_INVALID"},
      {VORN_ERR_REFUSED, -8, "VORN_ERR_REFUSED"},
      {VORN_ERR_NO_ANSWER, -9, "VORN_ERR_NO_ANSWER"},
      {VORN_ERR_STOPPED, -16, "VORN_ERR_STOPPED"},
      {VORN_ERR_CLOSED, -18, "VORN_ERR_CLOSED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.number) << c.name;
    EXPECT_STREQ(vorn_result_name(c.code), c.name);
  }
  std::set<std::string> names;
  for (int r = VORN_OK; r >= VORN_ERR_CLOSED; --r) {
    ASSERT_NE(vorn_result_name(r), nullptr) << r;
    names.insert(vorn_result_name(r));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(1 - VORN_ERR_CLOSED)) << "a name given twice";
  EXPECT_EQ(vorn_result_name(1), nullptr);
  EXPECT_EQ(vorn_result_name(VORN_ERR_CLOSED - 1), nullptr);
}

// The header's version is the library's as it was built with it.
TEST(ApiTexts, TheHeadersVersionIsTheLibrarys) {
  std::string built = std::to_string(VORN_VERSION_MAJOR) + "." + std::to_string(VORN_VERSION_MINOR);
  if (VORN_VERSION_PATCH != 0) built += "." + std::to_string(VORN_VERSION_PATCH);
  EXPECT_EQ(vorn_version(), built);
  EXPECT_EQ(VORN_VERSION_NUMBER,
            VORN_VERSION_MAJOR * 10000 + VORN_VERSION_MINOR * 100 + VORN_VERSION_PATCH);
#if VORN_VERSION_NUMBER < 700
#error "VORN_VERSION_NUMBER cannot be tested by #if"
#endif
}

}  // namespace

namespace {

// The GET requests of a transcript (a listing's first and its continuations).
size_t gets_in(const std::vector<std::string>& transcript) {
  return count_lines_starting(transcript, "req 83");
}

// One entry from its folder's listing, and no more of the listing than it
// takes: the listing ends (an ABORT) once the entry came.
TEST_F(Api, StatGivesAnEntryFromOneListingAtMost) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 40; ++i) many.push_back({"Many/file" + std::to_string(i) + ".txt", "xyz"});
  plant(root_, many);
  start({"--max-packet", "256"});
  open();
  size_t before = gets_in(transcript());
  ASSERT_EQ(list("Many").size(), 40u);
  size_t whole = gets_in(transcript()) - before;
  ASSERT_GT(whole, 2u) << "the listing takes several packets";

  const vorn_entry* e = nullptr;
  before = gets_in(transcript());
  ASSERT_EQ(vorn_stat(session_, "Many/file1.txt", &e), VORN_OK) << vorn_status_text(session_);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "file1.txt");
  EXPECT_EQ(e->is_folder, 0);
  EXPECT_EQ(e->has_size, 1);
  EXPECT_EQ(e->size, 3u);
  EXPECT_LT(gets_in(transcript()) - before, whole) << "the listing was cut once it came";
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u);

  before = gets_in(transcript());
  ASSERT_EQ(vorn_stat(session_, "/Many/file39.txt/", &e), VORN_OK);
  EXPECT_STREQ(e->name, "file39.txt");
  EXPECT_LE(gets_in(transcript()) - before, whole) << "one listing at most";
  ASSERT_EQ(vorn_stat(session_, "Pictures/trip", &e), VORN_OK);
  EXPECT_EQ(e->is_folder, 1);

  // Not listed: refused as a fetch would be, the session goes on.
  EXPECT_EQ(vorn_stat(session_, "Many/nope.txt", &e), VORN_ERR_REFUSED);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(vorn_last_response(session_), RSP_NOT_FOUND);
  EXPECT_STREQ(vorn_status_text(session_), "No entry nope.txt in Many/");
  EXPECT_EQ(vorn_stat(session_, "Nowhere/x", &e), VORN_ERR_REFUSED);
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
}

// The new calls refuse a null or malformed argument before anything is
// sent.
TEST_F(Api, AdditionsRefuseBadArgumentsBeforeAnythingIsSent) {
  start();
  open();
  size_t sent = request_packets(transcript()).size();
  const vorn_entry* e = reinterpret_cast<const vorn_entry*>(&sent);  // must become NULL
  const vorn_entry* const* entries = nullptr;
  size_t count = 7;
  struct {
    const char* what;
    int result;
  } const cases[] = {
      {"stat: no path", vorn_stat(session_, nullptr, &e)},
      {"stat: the top folder", vorn_stat(session_, "/", &e)},
      {"stat: a .. name", vorn_stat(session_, "Pictures/../notes.txt", &e)},
      {"stat: no entry", vorn_stat(session_, "notes.txt", nullptr)},
      {"stat: no session", vorn_stat(nullptr, "notes.txt", &e)},
      {"list_alloc: no folder", vorn_list_alloc(session_, nullptr, &entries, &count)},
      {"list_alloc: no count", vorn_list_alloc(session_, "/", &entries, nullptr)},
      {"list_alloc: no entries", vorn_list_alloc(session_, "/", nullptr, &count)},
      {"list_alloc: not UTF-8", vorn_list_alloc(session_, "\xff", &entries, &count)},
      {"set_progress: no session", vorn_set_progress(nullptr, nullptr, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, VORN_ERR_INVALID) << c.what;
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(request_packets(transcript()).size(), sent);
  vorn_entries_free(nullptr);
}

// vorn_set_progress's callback: what it saw, and when it says stop.
struct Progress {
  std::vector<std::pair<uint64_t, int64_t>> calls;
  uint64_t stop_at = UINT64_MAX;
};

int on_progress(void* context, uint64_t done, int64_t total) {
  auto* p = static_cast<Progress*>(context);
  p->calls.emplace_back(done, total);
  return done >= p->stop_at ? 1 : 0;
}

TEST_F(Api, ProgressComesDuringEachTransferAndCanStopIt) {
  const std::string big = pattern(6000);
  plant(root_, {{"big.bin", big}});
  start({"--max-packet", "512"});
  open();
  Progress p;
  ASSERT_EQ(vorn_set_progress(session_, on_progress, &p), VORN_OK);
  Received r;
  ASSERT_EQ(vorn_get(session_, "big.bin", receive, &r), VORN_OK) << vorn_status_text(session_);
  ASSERT_GT(p.calls.size(), 2u);
  for (size_t i = 1; i < p.calls.size(); ++i) EXPECT_GE(p.calls[i].first, p.calls[i - 1].first);
  EXPECT_EQ(p.calls.back().first, big.size());
  EXPECT_EQ(p.calls.back().second, static_cast<int64_t>(big.size()));

  p.calls.clear();
  Source s;
  s.data = pattern(3000);
  ASSERT_EQ(vorn_put(session_, "/", "up.bin", s.data.size(), -1, give, &s), VORN_OK)
      << vorn_status_text(session_);
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.back().first, s.data.size());
  EXPECT_EQ(served("up.bin"), s.data);

  // A stop cuts the fetch (ABORT), leaves no local file, and the session
  // goes on.
  p = Progress{};
  p.stop_at = 1000;
  size_t aborts = count_lines_starting(transcript(), "req ff");
  std::string local_path = cwd_ + "/big.bin";
  EXPECT_EQ(vorn_get_file(session_, "big.bin", local_path.c_str()), VORN_ERR_STOPPED);
  EXPECT_STREQ(vorn_status_text(session_), "Stopped by the caller's progress callback.");
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), aborts + 1);
  EXPECT_LT(p.calls.back().first, big.size());
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{});
  ASSERT_EQ(vorn_set_progress(session_, nullptr, nullptr), VORN_OK);
  EXPECT_EQ(vorn_get_file(session_, "big.bin", local_path.c_str()), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(local("big.bin"), big);
}

TEST_F(Api, ListAllocHandsOutTheListingInMemory) {
  start();
  open();
  const vorn_entry* const* entries = nullptr;
  size_t count = 0;
  ASSERT_EQ(vorn_list_alloc(session_, "Pictures", &entries, &count), VORN_OK)
      << vorn_status_text(session_);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(entries[0]->name, "trip");
  EXPECT_EQ(entries[0]->is_folder, 1);
  EXPECT_STREQ(entries[1]->name, "a.jpg");
  EXPECT_EQ(entries[1]->size, 1234u);
  EXPECT_EQ(entries[2], nullptr);
  // The entries outlive the session's next calls.
  EXPECT_EQ(list("/").size(), 2u);
  EXPECT_STREQ(entries[1]->name, "a.jpg");
  vorn_entries_free(entries);

  entries = reinterpret_cast<const vorn_entry* const*>(&count);
  count = 5;
  EXPECT_EQ(vorn_list_alloc(session_, "Nowhere", &entries, &count), VORN_ERR_REFUSED);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

// vorn_walk's callback: "path depth" per entry ('/' after a folder);
// SKIP for the paths in `skip`, a stop at `stop`.
struct Walked {
  std::vector<std::string> seen;
  std::vector<std::string> skip;
  std::string stop;
};

int walked(void* context, const char* path, const vorn_entry* e, int depth) {
  auto* w = static_cast<Walked*>(context);
  w->seen.push_back(std::string(path) + (e->is_folder ? "/ " : " ") + std::to_string(depth));
  if (path == w->stop) return 2;
  return std::find(w->skip.begin(), w->skip.end(), path) != w->skip.end() ? VORN_WALK_SKIP : 0;
}

TEST_F(Api, WalkHandsOnTheTreeAFolderBeforeItsContents) {
  start();
  open();
  Walked w;
  ASSERT_EQ(vorn_walk(session_, "/", walked, &w), VORN_OK) << vorn_status_text(session_);
  EXPECT_EQ(w.seen,
            (std::vector<std::string>{"Pictures/ 0", "Pictures/trip/ 1", "Pictures/trip/b.jpg 2",
                                      "Pictures/a.jpg 1", "notes.txt 0"}));
  // From a folder down, paths from there; a folder skipped is not entered.
  w = Walked{};
  w.skip = {"trip"};
  ASSERT_EQ(vorn_walk(session_, "Pictures", walked, &w), VORN_OK) << vorn_status_text(session_);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"trip/ 0", "a.jpg 0"}));
  // A stop ends the walk; the session goes on.
  w = Walked{};
  w.stop = "Pictures/trip";
  EXPECT_EQ(vorn_walk(session_, "", walked, &w), VORN_ERR_STOPPED);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"Pictures/ 0", "Pictures/trip/ 1"}));
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  EXPECT_EQ(vorn_walk(session_, "/", nullptr, nullptr), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_walk(session_, "a/../b", walked, &w), VORN_ERR_INVALID);
  Walked none;
  EXPECT_EQ(vorn_walk(session_, "Nowhere", walked, &none), VORN_ERR_REFUSED);
  EXPECT_TRUE(none.seen.empty());
}

// A name the phone lists that cannot name a file is never handed on nor
// named in a request; the rest of the tree is walked, and the walk says so.
TEST_F(Api, WalkPassesOverAHostileNameAndSaysSo) {
  plant(root_, {{"sub/in.txt", "x"}});
  for (const HostileName& h : hostile_names()) {
    if (h.shown.empty()) continue;  // an empty name is passed over without a word
    SCOPED_TRACE(h.label);
    start_script({"auto", hostile_listing(h)});
    open();
    Walked w;
    EXPECT_EQ(vorn_walk(session_, "/", walked, &w), VORN_ERR_LISTING);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"sub/ 0", "sub/in.txt 1", "ok.txt 0"}));
    EXPECT_NE(std::string(vorn_status_text(session_)).find(h.shown), std::string::npos)
        << vorn_status_text(session_);
    close();
    EXPECT_EQ(request_names(transcript()), (std::vector<std::string>{"sub"}));
  }
}

}  // namespace

namespace {

// Below telecom/ the IrMC service: the session changes its connection to
// it (DISCONNECT, CONNECT with its target) and back for the next
// operation elsewhere; the object's name is its whole path.
TEST_F(Api, TelecomPathsAreFetchedThroughIrmcAndTheSessionGoesBack) {
  const std::string card = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  plant(root_, {{"telecom/pb.vcf", card}, {"telecom/cal.vcs", "cal"}});
  start();
  open();
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  Received r;
  ASSERT_EQ(vorn_get(session_, "telecom/pb.vcf", receive, &r), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(r.bytes, card);
  ASSERT_EQ(vorn_get_file(session_, "/telecom/cal.vcs", (cwd_ + "/cal.vcs").c_str()), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(local("cal.vcs"), "cal");
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}})) << "browsing again";
  close();
  std::vector<bool> irmc_connects;  // each CONNECT: to IrMC or not
  for (const auto& req : request_packets(transcript()))
    if (static_cast<uint8_t>(req[0]) == 0x80)
      irmc_connects.push_back(req.find("IRMC-SYNC") != std::string::npos);
  EXPECT_EQ(irmc_connects, (std::vector<bool>{false, true, false}))
      << "browsing, IrMC for both, browsing";
  EXPECT_EQ(request_names(transcript()),
            (std::vector<std::string>{"Pictures", "trip", "telecom/pb.vcf", "telecom/cal.vcs",
                                      "Pictures", "trip"}));
}

// A PUT from a callback that the phone refuses is the phone's refusal: the
// look past the last byte (did the source grow?) is no stop of the caller.
TEST_F(Api, ARefusedSendFromACallbackIsThePhones) {
  start_script({"auto", to_hex(response(RSP_FORBIDDEN, {}))});
  open();
  Source s;
  s.data = "tiny";
  EXPECT_EQ(vorn_put(session_, "/", "t.txt", s.data.size(), -1, give, &s), VORN_ERR_REFUSED)
      << vorn_status_text(session_);
  EXPECT_EQ(vorn_last_response(session_), RSP_FORBIDDEN);
}

}  // namespace

namespace {

// A listing's time in seconds since 1970: UTC as it is, a local time in
// the zone named (or the host's), and a time or zone that cannot be one
// refused.
TEST(ApiTimes, ToUtcReadsALocalTimeInItsZone) {
  struct {
    const char* what;
    vorn_time time;
    const char* zone;
    int result;
    time_t seconds;
  } const cases[] = {
      {"UTC", {2021, 3, 4, 5, 6, 7, 1}, nullptr, VORN_OK, 1614834367},
      {"UTC, a zone beside", {2021, 3, 4, 5, 6, 7, 1}, "Asia/Tokyo", VORN_OK, 1614834367},
      {"Berlin in winter", {2021, 1, 1, 1, 0, 0, 0}, "Europe/Berlin", VORN_OK, 1609459200},
      {"Berlin in summer", {2021, 7, 1, 2, 0, 0, 0}, "Europe/Berlin", VORN_OK, 1625097600},
      {"Tokyo", {2021, 1, 1, 9, 0, 0, 0}, "Asia/Tokyo", VORN_OK, 1609459200},
      {"no such zone", {2021, 1, 1, 0, 0, 0, 0}, "Nowhere/Else", VORN_ERR_INVALID, 0},
      {"a zone out of the database",
       {2021, 1, 1, 0, 0, 0, 0},
       "../../etc/passwd",
       VORN_ERR_INVALID,
       0},
      {"February 30th", {2021, 2, 30, 0, 0, 0, 1}, nullptr, VORN_ERR_INVALID, 0},
      {"February 29th, not a leap year", {2021, 2, 29, 0, 0, 0, 1}, nullptr, VORN_ERR_INVALID, 0},
      {"month 13", {2021, 13, 1, 0, 0, 0, 1}, nullptr, VORN_ERR_INVALID, 0},
      {"hour 24", {2021, 1, 1, 24, 0, 0, 1}, nullptr, VORN_ERR_INVALID, 0},
  };
  for (const auto& c : cases) {
    time_t out = 0;
    EXPECT_EQ(vorn_time_to_utc(&c.time, c.zone, &out), c.result) << c.what;
    if (c.result == VORN_OK) {
      EXPECT_EQ(out, c.seconds) << c.what;
    }
  }
  vorn_time t = {2021, 1, 1, 0, 0, 0, 1};
  time_t out = 0;
  EXPECT_EQ(vorn_time_to_utc(nullptr, nullptr, &out), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_time_to_utc(&t, nullptr, nullptr), VORN_ERR_INVALID);
  // The host's zone: as mktime reads it.
  vorn_time local = {2021, 6, 15, 12, 30, 0, 0};
  tm expected{};
  expected.tm_year = 121;
  expected.tm_mon = 5;
  expected.tm_mday = 15;
  expected.tm_hour = 12;
  expected.tm_min = 30;
  expected.tm_isdst = -1;
  ASSERT_EQ(vorn_time_to_utc(&local, nullptr, &out), VORN_OK);
  EXPECT_EQ(out, mktime(&expected));
}

}  // namespace

namespace {

// The wait bound as an option: a phone that leaves a request unanswered
// ends the operation after the host's bound, not the library's 20 s (the
// test's own bound is half of that), and the session is usable for what
// comes after.
TEST_F(Api, TheAnswerWaitIsTheHosts) {
  constexpr int BOUND_MS = 10000;  // below the library's own wait
  start_script({"auto", "silent"});
  vorn_options o = vorn_options_init();
  o.answer_wait_ms = 250;
  ASSERT_EQ(vorn_open(phone_->device().c_str(), &o, &session_), VORN_OK)
      << vorn_status_text(session_);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int result = VORN_OK;
  std::thread t([&] {
    Listing l;
    int r = vorn_list(session_, "/", collect, &l);
    std::lock_guard<std::mutex> lock(m);
    result = r;
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(BOUND_MS), [&] { return done; }))
        << "the listing still waits";
  }
  t.join();
  EXPECT_EQ(result, VORN_ERR_NO_ANSWER) << vorn_status_text(session_);
}

}  // namespace

namespace {

// vorn_set_log's callback: the lines by level.
struct Logged {
  std::vector<std::pair<int, std::string>> lines;
  size_t at(int level) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.first == level ? 1 : 0;
    return n;
  }
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.second.find(text) != std::string::npos) return true;
    return false;
  }
};

void logged(void* context, int level, const char* line) {
  static_cast<Logged*>(context)->lines.emplace_back(level, line);
}

// The log goes to the session's callback, the levels up to the one set,
// and no trace file is made for it.
TEST_F(Api, TheLogGoesToTheSessionsCallback) {
  start();
  Logged opening;
  ASSERT_EQ(vorn_set_log(nullptr, logged, &opening, VORN_LOG_DIALOGUE), VORN_OK);
  open();
  ASSERT_EQ(vorn_set_log(nullptr, nullptr, nullptr, 0), VORN_OK);
  EXPECT_GT(opening.at(VORN_LOG_CALLS), 0u);
  EXPECT_TRUE(opening.has("AT")) << "the dialogue, quoted";
  EXPECT_EQ(opening.at(VORN_LOG_BYTES), 0u) << "above the level set";

  Logged calls;
  ASSERT_EQ(vorn_set_log(session_, logged, &calls, VORN_LOG_BYTES), VORN_OK);
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  EXPECT_GT(calls.at(VORN_LOG_CALLS), 0u);
  EXPECT_GT(calls.at(VORN_LOG_BYTES), 2u) << "each packet's head and dump";
  EXPECT_TRUE(calls.has("b.jpg")) << "the listing's bytes in the dump";
  size_t before = opening.lines.size();
  ASSERT_EQ(vorn_set_log(session_, nullptr, nullptr, 0), VORN_OK);
  size_t after = calls.lines.size();
  EXPECT_EQ(list("Pictures/trip").size(), 1u);
  EXPECT_EQ(calls.lines.size(), after) << "off";
  EXPECT_EQ(opening.lines.size(), before) << "the default is for sessions opened later";
  EXPECT_STREQ(vorn_trace_file(), "");
  EXPECT_EQ(vorn_set_log(session_, logged, &calls, 4), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_set_log(session_, logged, &calls, -1), VORN_ERR_INVALID);
}

}  // namespace

namespace {

// A TCP connection of the test's own to `device` ("tcp:127.0.0.1:PORT");
// -1 when it cannot be made.
int connect_to(const std::string& device) {
  size_t colon = device.rfind(':');
  if (device.rfind("tcp:127.0.0.1:", 0) != 0 || colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(device.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket the host connected: the session works on a copy of it, and
// the host's descriptor is still open after vorn_close.
TEST_F(Api, OpensOnASocketTheHostConnected) {
  ASSERT_TRUE(start_phone({"--tcp", "0"}));
  int fd = connect_to(phone_->device());
  ASSERT_GE(fd, 0) << phone_->device();
  ASSERT_EQ(vorn_open_fd(fd, nullptr, &session_), VORN_OK) << vorn_status_text(session_);
  EXPECT_EQ(list("Pictures/trip"), (std::vector<Entry>{{"b.jpg", false}}));
  close();
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the host's descriptor is the host's";
  ::close(fd);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(vorn_open_fd(pipe_fds[0], nullptr, &session_), VORN_ERR_DEVICE);
  EXPECT_NE(std::string(vorn_status_text(session_)).find("fd:"), std::string::npos)
      << vorn_status_text(session_);
  close();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(vorn_open_fd(-1, nullptr, &session_), VORN_ERR_INVALID);
}

}  // namespace
