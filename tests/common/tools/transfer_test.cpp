// Folder navigation and object transfer against a phone played on a
// pseudo-terminal, and the handing of body bytes to the session's sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/dialogue/modem.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"
#include "tests/support/counted_waits.h"

namespace {

const std::string SUCCESS = H("a0 00 03");
const std::string REFUSED = H("c4 00 03");
// The session every test runs in: the phone checks its Connection Id and
// its largest packet in every request.
constexpr uint32_t SESSION_ID = 0x0A0B0C0D;
const std::string CID = "cb 0a 0b 0c 0d";
constexpr uint32_t SHORT_READ_MS = 150;

// Both sides of the session: the phone's checks, and our Connection Id and
// the phone's largest packet.
void strict(PtyPhone* ph, vorn_session* s, uint32_t max = 65535) {
  ph->session(SESSION_ID, max);
  session_in_obex(s, SESSION_ID, max);
}

using wire::body;
using wire::end_of_body;

class ToolsTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utf8_names();
    old_timeout = os_set_port_read_timeout(SHORT_READ_MS);
    ASSERT_TRUE(phone.ok());
    strict(&phone, s);
    ASSERT_TRUE(body_file_open(&file, s));
  }
  void TearDown() override {
    if (v24IsOpen(&s->link)) v24ClosePort(&s->link);
    body_file_close(&file, s);
    os_set_port_read_timeout(old_timeout);
  }

  // Starts the phone's script and opens the port.
  void start() {
    phone.start();
    ASSERT_EQ(v24OpenPort(phone.device().c_str(), &s->link), 0);
  }
  std::string written() { return body_file_close(&file, s); }
  // The phone of one case: strict (largest packet `max`), answering
  // `answers` in turn (in pieces of `chunk` bytes unless 0), started; and a
  // session of its own with the port opened on it (null when it did not
  // open).
  std::unique_ptr<vorn_session> start_case(PtyPhone* ph, const std::vector<std::string>& answers,
                                           uint32_t max = 65535, size_t chunk = 0) {
    EXPECT_TRUE(ph->ok());
    auto t = new_session();
    strict(ph, t.get(), max);
    for (const auto& a : answers) ph->obex(chunk ? answer_in_chunks(a, chunk, 1) : answer(a));
    ph->start();
    EXPECT_EQ(v24OpenPort(ph->device().c_str(), &t->link), 0);
    if (!v24IsOpen(&t->link)) t.reset();
    return t;
  }

  uint32_t old_timeout = 0;
  PtyPhone phone;
  BodyFile file;
  std::unique_ptr<vorn_session> session = new_session();
  vorn_session* s = session.get();
};

// The one trace log that a run left in `dir`.
std::string trace_log_in(const std::string& dir) {
  std::string log;
  for (const auto& n : folder_names(dir))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".log") log = read_file(dir + "/" + n);
  return log;
}

TEST_F(ToolsTransfer, SetPathSendsOneSetpathAndKeepsARefusal) {
  phone.obex(answer(REFUSED));
  start();
  EXPECT_EQ(vtools_setPath(s, "Pictures", SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_NOT_FOUND);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  // Flags 2 (do not create), constants 0, the Name in 16-bit units.
  EXPECT_EQ(
      to_hex(req[0].bytes),
      "85 00 1f 02 00 " + CID + " 01 00 15 00 50 00 69 00 63 00 74 00 75 00 72 00 65 00 73 00 00");
}

// Each response is taken as soon as it is there, not at the next 100 ms
// step: ten answered SETPATHs wait on the line and never sleep.
TEST_F(ToolsTransfer, ResponsesAreTakenBeforeTheNextPollStep) {
  const int folders = 10;
  for (int i = 0; i < folders; ++i) phone.obex(answer(SUCCESS));
  start();
  CountedWaits waits;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})
    EXPECT_EQ(vtools_setPath(s, name, SETPATH_NO_CREATE), 0);
  EXPECT_EQ(waits.sleeps, 0u);
  EXPECT_EQ(phone.stop().size(), static_cast<size_t>(folders));
}

struct GetCase {
  const char* what;
  size_t chunk;  // 0: each response in one write
};

// CONTINUE, CONTINUE, CONTINUE, SUCCESS: four GETs, the first with the
// Name and the others without headers, every body byte written in order.
TEST_F(ToolsTransfer, GetFileByNameFollowsContinueToTheEnd) {
  const std::vector<std::string> responses = {
      wire::packet(0x90, H("c3 00 00 00 1d") + body("0123456789")),
      wire::packet(0x90, body("abcdefghij")),
      wire::packet(0x90, body("") + body("KLMNOP")),
      wire::packet(0xA0, end_of_body("xyz")),
  };
  const GetCase cases[] = {{"whole responses", 0}, {"responses in 1-byte chunks", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, responses, 65535, c.chunk);
    ASSERT_TRUE(t);
    BodyFile f;
    ASSERT_TRUE(body_file_open(&f, t.get()));
    EXPECT_EQ(vtools_getFileByName(t.get(), "a.txt"), 0);
    EXPECT_EQ(vorn_response_code(&t->packet), OBEX_RSP_SUCCESS);
    v24ClosePort(&t->link);
    EXPECT_EQ(body_file_close(&f, t.get()), "0123456789abcdefghijKLMNOPxyz");
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(to_hex(req[0].bytes),
              "83 00 17 " + CID + " 01 00 0f 00 61 00 2e 00 74 00 78 00 74 00 00");
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(to_hex(req[i].bytes), "83 00 08 " + CID);
    EXPECT_EQ(ph.rest(), "");
  }
}

TEST_F(ToolsTransfer, GetFileByNameStopsAfterAFinalResponse) {
  phone.obex(answer(wire::packet(0xA0, end_of_body("only this"))));
  start();
  EXPECT_EQ(vtools_getFileByName(s, "a.txt"), 0);
  EXPECT_EQ(written(), "only this");
  EXPECT_EQ(phone.stop().size(), 1u);
  EXPECT_EQ(phone.rest(), "");
}

// An error response carries no body and is left for the caller to judge.
TEST_F(ToolsTransfer, GetFileByNameLeavesAnErrorResponseToTheCaller) {
  phone.obex(answer(REFUSED));
  start();
  EXPECT_EQ(vtools_getFileByName(s, "missing.txt"), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_NOT_FOUND);
  EXPECT_EQ(written(), "");
}

// The listing is asked for by its Type, sent with its NUL; the
// continuations carry the Connection Id alone.
TEST_F(ToolsTransfer, ListingFetchSendsTheTypeWithItsNul) {
  phone.obex(answer(wire::packet(0x90, body("<folder-"))));
  phone.obex(answer(wire::packet(0xA0, end_of_body("listing/>"))));
  start();
  std::vector<listing_entry> entries;
  std::string parse_error;
  EXPECT_EQ(listing_fetchEntries(s, &entries, &parse_error), 0);  // "<folder-listing/>" whole
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(parse_error, "");
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].bytes,
            H("83 00 21 " + CID + " 42 00 19") + std::string("x-obex/folder-listing", 22));
  EXPECT_EQ(to_hex(req[1].bytes), "83 00 08 " + CID);
}

// With tracing on, each operation leaves its entry line and each response
// received a transfer trace under the operation's name. In a child, since
// tracing cannot be switched off again.
TEST_F(ToolsTransfer, TracesEntriesAndEveryResponseReceived) {
  phone.obex(answer(wire::packet(0x90, body("ab"))));
  phone.obex(answer(wire::packet(0xA0, end_of_body("c"))));
  phone.start();
  std::string dir = make_temp_dir("trace");
  std::string dev = phone.device();
  RunResult run = run_in_child([&] {
    if (chdir(dir.c_str()) != 0 || log_open() != 0) _exit(20);
    if (v24OpenPort(dev.c_str(), &s->link) != 0) _exit(21);
    _exit(10 + vtools_getFileByName(s, "a.txt"));
  });
  EXPECT_EQ(run.status, 10);
  std::string log = trace_log_in(dir);
  const char* in_order[] = {
      " vtools_getFileByName\n\r",
      " vtools_getFileByName 08 (0x8) bytes as:\n\r90 00 08 48 00 05 61 62 ",
      " printBody\n\r",
      " vtools_recBody\n\r",
      " vtools_recBody 07 (0x7) bytes as:\n\ra0 00 07 49 00 04 63 ",
      " printBody\n\r",
  };
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + 1;
  }
}

struct CutCase {
  const char* what;
  std::vector<std::string> responses;
  std::string written;
  size_t sent;
};

// A body header that runs past the end of its packet: the bytes inside are
// written, then the transfer stops with -1, even with CONTINUE in the code.
TEST_F(ToolsTransfer, CutBodyHeaderStopsTheTransfer) {
  const CutCase cases[] = {
      {"in the first response", {H("90 00 08 48 00 10 41 42")}, "AB", 1},
      {"in a continuation",
       {wire::packet(0x90, body("xy")), H("90 00 08 48 00 09 41 42")},
       "xyAB",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, c.responses);
    ASSERT_TRUE(t);
    BodyFile f;
    ASSERT_TRUE(body_file_open(&f, t.get()));
    EXPECT_EQ(vtools_getFileByName(t.get(), "a.txt"), VR_FAILED);
    v24ClosePort(&t->link);
    EXPECT_EQ(body_file_close(&f, t.get()), c.written);
    EXPECT_EQ(ph.stop().size(), c.sent);
    EXPECT_EQ(ph.rest(), "");
  }
}

// A response announced longer than the packet: -2, its length in len, no
// body written and no further GET.
TEST_F(ToolsTransfer, ResponseLongerThanThePacketEndsTheTransfer) {
  uint8_t small[64];
  s->packet = obex_packet{sizeof small, 0, small};
  phone.obex(answer(H("90 01 00 48 00 fd 41 42 43")));
  start();
  EXPECT_EQ(vtools_getFileByName(s, "a.txt"), VR_NO_ROOM);
  EXPECT_EQ(s->packet.len, 0x100u);
  EXPECT_EQ(written(), "");
  EXPECT_EQ(phone.stop().size(), 1u);
  EXPECT_EQ(phone.rest(), "");
}

struct FullDiskCase {
  const char* what;
  std::vector<std::string> responses;
  size_t sent;
};

// The local file cannot take the body (a file size limit, SIGXFSZ
// ignored): the transfer ends at once with -1 instead of asking for more.
TEST_F(ToolsTransfer, WriteFailureOfTheLocalFileStopsTheTransfer) {
  const long limit = 4;
  const FullDiskCase cases[] = {
      {"first response", {wire::packet(0x90, body("0123456789"))}, 1},
      {"a continuation", {wire::packet(0x90, body("ab")), wire::packet(0x90, body("cdefgh"))}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    auto t = new_session();
    strict(&ph, t.get());
    for (const auto& r : c.responses) ph.obex(answer(r));
    std::string dev = ph.device();
    pid_t pid = harness::fork_running([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
      BodyFile own;
      if (!body_file_open(&own, t.get())) _exit(21);
      if (v24OpenPort(dev.c_str(), &t->link) != 0) _exit(20);
      int r = vtools_getFileByName(t.get(), "a.txt");
      if (r == VR_FAILED && t->transfer.write_result != EFBIG) _exit(22);
      _exit(10 + r);
    });
    ASSERT_GT(pid, 0);
    ph.start();
    EXPECT_EQ(harness::wait_child_until(pid, harness::now_ms() + 60000).status,
              10 + VR_FAILED);
    EXPECT_EQ(ph.stop().size(), c.sent);
    EXPECT_EQ(ph.rest(), "");
  }
}

// The Name alone: no Length, no body (an empty one could create an empty
// object on some phones instead).
TEST_F(ToolsTransfer, DeleteFileSendsAFinalPutWithTheNameOnly) {
  phone.obex(answer(H("c3 00 03")));
  start();
  EXPECT_EQ(vtools_deleteFile(s, "a.txt"), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), 0xC3);  // the refusal is the caller's to judge
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(to_hex(req[0].bytes),
            "82 00 17 " + CID + " 01 00 0f 00 61 00 2e 00 74 00 78 00 74 00 00");
}

struct FolderCase {
  const char* what;
  int (*op)(vorn_session*);
  std::string request;
};

TEST_F(ToolsTransfer, TopFolderAndMakeFolderAreSetpathsWithTheirFlags) {
  const FolderCase cases[] = {
      {"to the top folder: no Name", [](vorn_session* t) { return vtools_setPathRoot(t); },
       "85 00 0a 02 00 " + CID},
      {"make a folder: may create", [](vorn_session* t) { return vtools_makeFolder(t, "N"); },
       "85 00 11 00 00 " + CID + " 01 00 07 00 4e 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, {SUCCESS});
    ASSERT_TRUE(t);
    EXPECT_EQ(c.op(t.get()), 0);
    v24ClosePort(&t->link);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(to_hex(req[0].bytes), c.request);
  }
  EXPECT_EQ(vtools_makeFolder(s, ""), VR_FAILED);  // would be the top folder
}

struct BodyCase {
  const char* what;
  std::string packet;
  int result;
  std::string written;
};

// A session whose packet holds `bytes` as a received response.
std::unique_ptr<vorn_session> session_holding(std::string* bytes) {
  auto t = new_session();
  auto n = static_cast<uint32_t>(bytes->size());
  t->packet = obex_packet{n, n, reinterpret_cast<uint8_t*>(bytes->data())};
  return t;
}

TEST(ToolsBody, PrintBodyWritesTheDataOfBodyHeadersOnly) {
  const BodyCase cases[] = {
      {"one End-of-Body", wire::packet(0xA0, end_of_body("AB")), 0, "AB"},
      {"empty Body", wire::packet(0xA0, body("")), 0, ""},
      {"no body headers", wire::packet(0xA0, H("c3 00 00 00 05 01 00 05 00 00")), 0, ""},
      {"Body, others, End-of-Body",
       wire::packet(0x90, body("12") + H("cb 00 00 00 01 97 07") + end_of_body("345")), 0, "12345"},
      {"Body, then End-of-Body cut short", H("a0 00 0e") + body("ab") + H("49 00 09 63 64 65"), -1,
       "abcde"},
      {"length field below 3", H("a0 00 06 48 00 01"), -1, ""},
      // The End-of-Body behind a header that cannot be walked past is lost.
      {"a body behind a length field below 3",
       H("a0 00 13 48 00 08 41 42 43 44 45 4a 00 01 49 00 05 46 47"), -1, "ABCDE"},
      // A SUCCESS is read from byte 3 on, whatever that byte is.
      {"a header 0x10 first", H("a0 00 0b 10 00 03") + end_of_body("AB"), 0, "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.packet;
    auto t = session_holding(&bytes);
    BodyFile f;
    ASSERT_TRUE(body_file_open(&f, t.get()));
    EXPECT_EQ(printBody(t.get()), c.result);
    EXPECT_EQ(body_file_close(&f, t.get()), c.written);
  }
}

// With no file open nothing is written anywhere: a write to the handle 0
// would fail, and so would printBody.
TEST(ToolsBody, PrintBodyWithoutAFileWritesNothing) {
  std::string bytes = wire::packet(0xA0, body("not for stdout"));
  auto t = session_holding(&bytes);
  testing::internal::CaptureStdout();
  EXPECT_EQ(printBody(t.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct SinkCase {
  const char* what;
  int refuse_piece;  // the piece the sink cannot take, -1 none
  int result;
  std::vector<std::string> taken;
};

// A sink callback gets each header's data as one piece (an empty Body
// none); the first piece it cannot take ends printBody with -1, and the
// transfer keeps the callback's reason.
TEST(ToolsBody, PrintBodyHandsEachHeaderToTheSinkCallback) {
  struct Sink {
    int refuse_piece;
    std::vector<std::string> taken;
  };
  const SinkCase cases[] = {
      {"all taken", -1, 0, {"12", "345"}},
      {"the second refused", 1, VR_FAILED, {"12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = wire::packet(0xA0, body("12") + body("") + end_of_body("345"));
    auto t = session_holding(&bytes);
    Sink sink{c.refuse_piece, {}};
    t->transfer.context = &sink;
    t->transfer.sink = [](void* context, const uint8_t* data, uint32_t n) {
      auto* k = static_cast<Sink*>(context);
      if (static_cast<int>(k->taken.size()) == k->refuse_piece) return ENOSPC;
      k->taken.emplace_back(reinterpret_cast<const char*>(data), n);
      return 0;
    };
    EXPECT_EQ(printBody(t.get()), c.result);
    EXPECT_EQ(sink.taken, c.taken);
    EXPECT_EQ(t->transfer.write_result, c.result == 0 ? NO_ERROR : static_cast<APIRET>(ENOSPC));
    if (c.result == 0) {
      EXPECT_EQ(t->transfer.bytes, 5u);
    }
  }
}

struct LengthCase {
  const char* what;
  std::vector<std::string> responses;
  int result;
  int64_t announced;
};

// The Length of the first response against the body bytes that came
// before SUCCESS.
TEST_F(ToolsTransfer, GetFailsWhenTheBodyIsNotTheAnnouncedLength) {
  const LengthCase cases[] = {
      {"as announced",
       {wire::packet(0x90, H("c3 00 00 00 05") + body("abc")),
        wire::packet(0xA0, end_of_body("de"))},
       0,
       5},
      {"one chunk short",
       {wire::packet(0x90, H("c3 00 00 00 08") + body("abc")),
        wire::packet(0xA0, end_of_body("de"))},
       VR_LENGTH,
       8},
      {"longer", {wire::packet(0xA0, H("c3 00 00 00 01") + end_of_body("de"))}, VR_LENGTH, 1},
      {"no Length", {wire::packet(0xA0, end_of_body("de"))}, 0, -1},
      // A refusal is the caller's to report, whatever was announced.
      {"refused after a Length",
       {wire::packet(0x90, H("c3 00 00 00 08") + body("abc")), REFUSED},
       0,
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, c.responses);
    ASSERT_TRUE(t);
    EXPECT_EQ(vtools_getFileByName(t.get(), "a.txt"), c.result);
    EXPECT_EQ(t->transfer.length, c.announced);
    v24ClosePort(&t->link);
    ph.stop();
  }
  s->transfer.bytes = 5;
  s->transfer.length = 8;
  EXPECT_EQ(report_answer(s, VR_LENGTH), "The phone announced 8 bytes but sent 5.");
}

// A name that cannot fit the phone's largest packet: nothing is sent.
TEST_F(ToolsTransfer, ARequestLongerThanThePhoneTakesIsNotSent) {
  strict(&phone, s, 255);
  phone.obex(answer(SUCCESS));
  start();
  // 3 + 5 + 3 + 2 * (n + 1) bytes: 121 characters are the most that fit.
  const std::string fits(121, 'a');
  const std::string too_long(122, 'a');
  EXPECT_EQ(vtools_getFileByName(s, too_long.c_str()), VR_TOO_BIG);
  EXPECT_EQ(vtools_setPath(s, too_long.c_str(), SETPATH_NO_CREATE), VR_TOO_BIG);
  EXPECT_EQ(vtools_deleteFile(s, too_long.c_str()), VR_TOO_BIG);
  EXPECT_EQ(vtools_deleteFile(s, fits.c_str()), 0);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].bytes.size(), 255u);
  EXPECT_EQ(phone.rest(), "");
}

struct StatusCase {
  const char* what;
  std::string answer;
  int (*op)(vorn_session*);
  int result;
  int step;
  int32_t code;
};

// A failed operation leaves its result and step in the session's status,
// with the response code it got; a refusal is the caller's to judge and
// leaves the status as it was.
TEST_F(ToolsTransfer, AFailureIsLeftInTheSessionsStatus) {
  auto get = [](vorn_session* t) { return vtools_getFileByName(t, "a.txt"); };
  auto set_path = [](vorn_session* t) { return vtools_setPath(t, "x", SETPATH_NO_CREATE); };
  auto remove = [](vorn_session* t) { return vtools_deleteFile(t, "a.txt"); };
  const StatusCase cases[] = {
      {"a GET refused", REFUSED, get, 0, STEP_NONE, -1},
      {"a GET whose body header is cut", H("90 00 08 48 00 10 41 42"), get, VR_FAILED,
       STEP_GET, 0x90},
      {"a SETPATH answered with a length below 3", H("c4 00 01"), set_path, VR_FAILED,
       STEP_SETPATH, 0xC4},
      {"a delete answered with a length below 3", H("a0 00 02"), remove, VR_FAILED,
       STEP_DELETE, 0xA0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, {c.answer});
    ASSERT_TRUE(t);
    EXPECT_EQ(c.op(t.get()), c.result);
    EXPECT_EQ(t->status.result, c.result);
    EXPECT_EQ(t->status.step, c.step);
    EXPECT_EQ(t->status.code, c.code);
    EXPECT_EQ(t->status.sys_error, 0);
    v24ClosePort(&t->link);
    EXPECT_EQ(ph.stop().size(), 1u);
  }
}

struct DescribeCase {
  int result;
  std::string packet;
  const char* text;
};

TEST(ToolsDescribe, SaysWhatFailed) {
  const DescribeCase cases[] = {
      {0, H("c4 00 03"), "404 - Not Found "},
      {VR_FAILED, H("a0 00 03"), "??? - Unknown error "},  // no proper answer
      {VR_NOTHING, "", "The phone stopped answering."},
      {VR_LINE_LOST, "", "The line to the phone was lost."},
      {VR_TOO_BIG, "", "The name is too long for the phone's packets."},
      {VR_EARLY_END, H("a0 00 03"), "The phone ended the transfer early."},
  };
  for (const auto& c : cases) {
    std::string bytes = c.packet;
    auto t = session_holding(&bytes);
    EXPECT_EQ(report_answer(t.get(), c.result), c.text) << c.result;
  }
}

// A local file to send, opened for reading; its handle, 0 on failure.
HFILE source_file(const std::string& content) {
  std::string path = make_temp_dir("put") + "/source";
  if (!write_file(path, content)) return 0;
  HFILE h = 0;
  uint32_t action = 0;
  // (Open-if-exists alone would be the serial device's open.)
  if (DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL,
              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
              OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr) != NO_ERROR)
    return 0;
  return h;
}

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 23));
  return s;
}

// What a PUT's packets carry: the body bytes in order, and per packet its
// opcode and the identifiers of its headers.
struct PutSeen {
  std::string body;
  std::vector<std::string> shapes;
};

PutSeen put_seen(const std::vector<PhoneRequest>& req) {
  PutSeen seen;
  for (const auto& r : req) {
    const std::string& b = r.bytes;
    char op[3];
    snprintf(op, sizeof op, "%02x", static_cast<uint8_t>(b[0]));
    std::string shape = op;
    for (size_t at = 3; at < b.size();) {
      uint8_t hi = static_cast<uint8_t>(b[at]);
      size_t len = (hi & 0xC0) == 0xC0 ? 5
                   : (hi & 0xC0) == 0x80
                       ? 2
                       : (static_cast<uint8_t>(b[at + 1]) << 8) | static_cast<uint8_t>(b[at + 2]);
      char id[4];
      snprintf(id, sizeof id, " %02x", hi);
      shape += id;
      if (hi == 0x48 || hi == 0x49) seen.body += b.substr(at + 3, len - 3);
      at += len;
    }
    seen.shapes.push_back(shape);
  }
  return seen;
}

struct PutCase {
  const char* what;
  size_t size;
  std::vector<std::string> shapes;
};

// Packets filled to the phone's largest (255 here); the first carries
// Connection Id, Name and Length; only the last has End-of-Body and the
// final bit.
TEST_F(ToolsTransfer, PutFileFillsEachPacketToThePhonesLargest) {
  // The first packet has room for 255 - 3 - 5 - 15 - 5 - 3 = 224 bytes,
  // the others for 255 - 3 - 5 - 3 = 244.
  const PutCase cases[] = {
      {"empty", 0, {"82 cb 01 c3 49"}},
      {"one byte", 1, {"82 cb 01 c3 49"}},
      {"fills the first packet", 224, {"82 cb 01 c3 49"}},
      {"one byte more", 225, {"02 cb 01 c3 48", "82 cb 49"}},
      {"three packets", 224 + 244 + 10, {"02 cb 01 c3 48", "02 cb 48", "82 cb 49"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    std::vector<std::string> answers(c.shapes.size() - 1, H("90 00 03"));
    answers.push_back(SUCCESS);
    auto t = start_case(&ph, answers, 255);
    ASSERT_TRUE(t);
    std::string content = pattern(c.size);
    HFILE src = source_file(content);
    ASSERT_NE(src, 0u);
    t->transfer.file = src;
    std::vector<uint64_t> progress;
    t->transfer.progress = [](void* seen, uint64_t done, int64_t) {
      static_cast<std::vector<uint64_t>*>(seen)->push_back(done);
    };
    t->transfer.progress_context = &progress;
    EXPECT_EQ(vtools_putFile(t.get(), "a.txt", c.size), 0);
    EXPECT_EQ(vorn_response_code(&t->packet), OBEX_RSP_SUCCESS);
    EXPECT_EQ(t->transfer.bytes, c.size);
    EXPECT_EQ(t->transfer.length, static_cast<int64_t>(c.size));
    // At least once a packet the phone took (also while its answers arrive),
    // never backwards, ending at the whole size.
    EXPECT_GE(progress.size(), c.shapes.size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), c.size);
    v24ClosePort(&t->link);
    DosClose(src);
    auto req = ph.stop();
    PutSeen seen = put_seen(req);
    EXPECT_EQ(seen.shapes, c.shapes);
    EXPECT_EQ(seen.body, content);
    for (const auto& r : req) EXPECT_LE(r.bytes.size(), 255u);
    std::string length = H("c3");
    for (int shift = 24; shift >= 0; shift -= 8)
      length.push_back(static_cast<char>((c.size >> shift) & 0xFF));
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(to_hex(req[0].bytes.substr(23, 5)), to_hex(length));  // after Id and Name
    EXPECT_EQ(ph.rest(), "");
  }
}

struct SourceCase {
  const char* what;
  int fail_read;  // the read of the source that fails, -1 none
  std::vector<std::string> answers;
  int result;
  APIRET read_result;
};

// A source callback fills the Body headers as a local file does; a read
// it fails ends the PUT before that packet, with its reason kept.
TEST_F(ToolsTransfer, PutFileReadsASourceCallback) {
  struct Source {
    std::string data;
    int fail_read;
    int reads = 0;
    size_t at = 0;
  };
  const SourceCase cases[] = {
      {"every read given", -1, {H("90 00 03"), SUCCESS}, 0, NO_ERROR},
      {"the second read fails", 1, {H("90 00 03")}, VR_FAILED, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, c.answers, 255);
    ASSERT_TRUE(t);
    Source source{pattern(300), c.fail_read};
    t->transfer.context = &source;
    t->transfer.source = [](void* context, uint8_t* into, uint32_t want, uint32_t* got) {
      auto* src = static_cast<Source*>(context);
      if (src->reads++ == src->fail_read) return EIO;
      *got = static_cast<uint32_t>(src->data.copy(reinterpret_cast<char*>(into), want, src->at));
      src->at += *got;
      return 0;
    };
    EXPECT_EQ(vtools_putFile(t.get(), "a.txt", 300), c.result);
    EXPECT_EQ(t->transfer.read_result, c.read_result);
    v24ClosePort(&t->link);
    auto req = ph.stop();
    EXPECT_EQ(req.size(), c.answers.size());
    EXPECT_EQ(put_seen(req).body, source.data.substr(0, source.at));
    EXPECT_EQ(ph.rest(), "");
  }
}

struct PutStopCase {
  const char* what;
  std::string second_answer;
  int result;
  int code;
};

// A non-final packet answered other than CONTINUE ends the PUT: a refusal
// is left for the caller, a SUCCESS before the end is a failure.
TEST_F(ToolsTransfer, PutFileStopsWhenThePhoneStopsContinuing) {
  const PutStopCase cases[] = {
      {"refused in the middle", H("cd 00 03"), 0, 0xCD},
      {"SUCCESS before the end", SUCCESS, VR_EARLY_END, OBEX_RSP_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    auto t = start_case(&ph, {H("90 00 03"), c.second_answer}, 255);
    ASSERT_TRUE(t);
    HFILE src = source_file(pattern(1000));
    ASSERT_NE(src, 0u);
    t->transfer.file = src;
    EXPECT_EQ(vtools_putFile(t.get(), "a.txt", 1000), c.result);
    EXPECT_EQ(vorn_response_code(&t->packet), c.code);
    v24ClosePort(&t->link);
    DosClose(src);
    EXPECT_EQ(ph.stop().size(), 2u);
    EXPECT_EQ(ph.rest(), "") << "sent on after the phone stopped";
  }
}

// The file holds fewer bytes than announced: the PUT ends with -1 before
// the packet that would need them; the phone is left mid-operation, which
// vtools_abortIfUnderway sees.
TEST_F(ToolsTransfer, PutFileWithAShortSourceFails) {
  strict(&phone, s, 255);
  phone.obex(answer(H("90 00 03")));
  start();
  body_file_close(&file, s);  // the session reads its source from transfer.file
  HFILE src = source_file(pattern(300));
  ASSERT_NE(src, 0u);
  s->transfer.file = src;
  EXPECT_EQ(vtools_putFile(s, "a.txt", 1000), VR_FAILED);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_CONTINUE);
  EXPECT_EQ(s->transfer.read_result, BODY_SOURCE_SHORT);
  DosClose(src);
  s->transfer.file = 0;
  EXPECT_EQ(phone.stop().size(), 1u);
  EXPECT_EQ(phone.rest(), "");
}

}  // namespace

namespace {

// The temporary names vtools_tempName makes are told by their form, with
// the process id; names only like them are not.
TEST(TempNames, TheirFormAndTheirProcess) {
  for (const std::string& local : {std::string("a.jpg"), std::string("x"), std::string(250, 'n')}) {
    uint32_t pid = 0;
    EXPECT_TRUE(vtools_isTempName(vtools_tempName(local, 4242), &pid)) << local;
    EXPECT_EQ(pid, 4242u);
  }
  const char* const not_temp[] = {".part",        "..1.part",      ".a.part",  ".a.12x.part",
                                  "a.1.part",     ".a.1.parts",    ".a..part", ".a.99999999999.part",
                                  ".a.1.part.txt", ".a.4294967296.part"};
  for (const char* name : not_temp) {
    uint32_t pid = 7;
    EXPECT_FALSE(vtools_isTempName(name, &pid)) << name;
    EXPECT_EQ(pid, 7u) << name;
  }
}

}  // namespace
