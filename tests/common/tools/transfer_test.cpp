// Folder navigation and object transfer against a phone played on a
// pseudo-terminal, and the writing of body bytes into the local file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/serial/modem.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
#include "common/tools/connection.h"
#include "common/tools/state.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

const std::string SUCCESS = H("a0 00 03");
const std::string REFUSED = H("c4 00 03");
// The session every test runs in: the phone checks its Connection Id and
// its largest packet in every request.
constexpr uint32_t SESSION_ID = 0x0A0B0C0D;
const uint8_t SESSION_ID_BYTES[4] = {0x0A, 0x0B, 0x0C, 0x0D};
const std::string CID = "cb 0a 0b 0c 0d";
constexpr uint32_t SHORT_READ_MS = 150;

void strict(PtyPhone* ph, uint32_t max = 65535) {
  ph->session(SESSION_ID, max);
  vtools_set_session(SESSION_ID_BYTES, max);
}

using wire::body;
using wire::end_of_body;

class ToolsTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utf8_names();
    old_timeout = os_set_port_read_timeout(SHORT_READ_MS);
    ASSERT_TRUE(phone.ok());
    strict(&phone);
    ASSERT_TRUE(body_file_open(&file));
  }
  void TearDown() override {
    if (port != 0) v24ClosePort(port);
    body_file_close(&file);
    vtools_end_session();
    os_set_port_read_timeout(old_timeout);
  }

  // Starts the phone's script and opens the port.
  void start() {
    phone.start();
    ASSERT_EQ(v24OpenPort(phone.device().c_str(), &port, 1), 0);
  }
  std::string written() { return body_file_close(&file); }
  // The phone of one case: strict (largest packet `max`), answering
  // `answers` in turn (in pieces of `chunk` bytes unless 0), started, and
  // the port opened on it; the port, or 0 (a failure) when it did not open.
  port_handle start_case(PtyPhone* ph, const std::vector<std::string>& answers,
                         uint32_t max = 65535, size_t chunk = 0) {
    EXPECT_TRUE(ph->ok());
    strict(ph, max);
    for (const auto& a : answers) ph->obex(chunk ? answer_in_chunks(a, chunk, 1) : answer(a));
    ph->start();
    port_handle h = 0;
    EXPECT_EQ(v24OpenPort(ph->device().c_str(), &h, 1), 0);
    return h;
  }

  uint32_t old_timeout = 0;
  PtyPhone phone;
  BodyFile file;
  port_handle port = 0;
  uint8_t bytes[VORN_PACKET_SIZE] = {};
  obex_packet p{VORN_PACKET_SIZE, 0, bytes};
};

// The one trace log that a run left in `dir`.
std::string trace_log_in(const std::string& dir) {
  std::string log;
  for (const auto& n : folder_names(dir))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".log") log = read_file(dir + "/" + n);
  return log;
}

std::vector<std::string> setpath_names(const std::vector<PhoneRequest>& req) {
  std::vector<std::string> names;
  for (const auto& r : req) names.push_back(request_name(r.bytes));
  return names;
}

TEST_F(ToolsTransfer, SetPathSendsOneSetpathAndKeepsARefusal) {
  phone.obex(answer(REFUSED));
  start();
  EXPECT_EQ(vtools_setPath(&p, "Pictures", port, SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_NOT_FOUND);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  // Flags 2 (do not create), constants 0, the Name in 16-bit units.
  EXPECT_EQ(
      to_hex(req[0].bytes),
      "85 00 1f 02 00 " + CID + " 01 00 15 00 50 00 69 00 63 00 74 00 75 00 72 00 65 00 73 00 00");
}

struct WalkCase {
  const char* path;
  std::vector<std::string> names;
};

TEST_F(ToolsTransfer, RecursePathSendsOneSetpathPerComponentUpToAnEmptyOne) {
  const WalkCase cases[] = {
      {"", {}},
      {"Pictures", {"Pictures"}},
      {"one/two/three", {"one", "two", "three"}},
      {"a/", {"a"}},
      {"/a", {}},
      {"a//b", {"a"}},
      {"B\xC3\xBC"
       "cher/\xC3\x96l",
       {"B\xC3\xBC"
        "cher",
        "\xC3\x96l"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PtyPhone ph;
    port_handle h = start_case(&ph, std::vector<std::string>(c.names.size(), SUCCESS));
    ASSERT_NE(h, 0u);
    // What the packet held before: a walk that sends nothing leaves it.
    const std::string before = H("a0 00 07 10 00 08 00");
    p.len = static_cast<uint32_t>(before.size());
    before.copy(reinterpret_cast<char*>(bytes), before.size());
    EXPECT_EQ(vtools_recursePath(&p, c.path, h, SETPATH_NO_CREATE), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), p.len),
              c.names.empty() ? before : SUCCESS);
    v24ClosePort(h);
    auto req = ph.stop();
    EXPECT_EQ(setpath_names(req), c.names);
    EXPECT_EQ(ph.rest(), "");
  }
}

struct StopCase {
  const char* what;
  std::vector<std::string> answers;
  int result;
  size_t sent;
  int code;
};

// A refused folder ends the walk with 0 and the refusal in the packet; a
// failed receive ends it with its failure. No SETPATH follows either.
TEST_F(ToolsTransfer, RecursePathStopsAtTheFirstFolderNotEntered) {
  const StopCase cases[] = {
      {"first refused", {REFUSED}, 0, 1, OBEX_RSP_NOT_FOUND},
      {"second refused", {SUCCESS, REFUSED}, 0, 2, OBEX_RSP_NOT_FOUND},
      {"forbidden", {H("c3 00 03")}, 0, 1, 0xC3},
      {"length field below 3", {H("a0 00 02")}, VORN_ERR_FAILED, 1, 0xA0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    port_handle h = start_case(&ph, c.answers);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vtools_recursePath(&p, "a/b/c", h, SETPATH_NO_CREATE), c.result);
    EXPECT_EQ(vorn_response_code(&p), c.code);
    v24ClosePort(h);
    auto req = ph.stop();
    EXPECT_EQ(req.size(), c.sent);
    EXPECT_EQ(ph.rest().find(H("85")), std::string::npos) << "walked on";
  }
}

// Each response is taken as soon as it is there, not at the next 100 ms
// step: ten answered SETPATHs take less than ten such steps in all.
TEST_F(ToolsTransfer, ResponsesAreTakenBeforeTheNextPollStep) {
  const int folders = 10;
  for (int i = 0; i < folders; ++i) phone.obex(answer(SUCCESS));
  start();
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vtools_recursePath(&p, "a/b/c/d/e/f/g/h/i/j", port, SETPATH_NO_CREATE), 0);
  int64_t took = harness::now_ms() - t0;
  EXPECT_EQ(phone.stop().size(), static_cast<size_t>(folders));
  EXPECT_LT(took, folders * static_cast<int64_t>(TRANSPORT_POLL_MS));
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
    BodyFile f;
    ASSERT_TRUE(body_file_open(&f));
    port_handle h = start_case(&ph, responses, 65535, c.chunk);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vtools_getFileByName(&p, "a.txt", h), 0);
    EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
    v24ClosePort(h);
    EXPECT_EQ(body_file_close(&f), "0123456789abcdefghijKLMNOPxyz");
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
  EXPECT_EQ(vtools_getFileByName(&p, "a.txt", port), 0);
  EXPECT_EQ(written(), "only this");
  EXPECT_EQ(phone.stop().size(), 1u);
  EXPECT_EQ(phone.rest(), "");
}

// An error response carries no body and is left for the caller to judge.
TEST_F(ToolsTransfer, GetFileByNameLeavesAnErrorResponseToTheCaller) {
  phone.obex(answer(REFUSED));
  start();
  EXPECT_EQ(vtools_getFileByName(&p, "missing.txt", port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_NOT_FOUND);
  EXPECT_EQ(written(), "");
}

TEST_F(ToolsTransfer, GetFileByTypeSendsTheTypeWithItsNul) {
  phone.obex(answer(wire::packet(0x90, body("<folder-"))));
  phone.obex(answer(wire::packet(0xA0, end_of_body("listing/>"))));
  start();
  EXPECT_EQ(vtools_getFileByType(&p, "x-obex/folder-listing", port), 0);
  EXPECT_EQ(written(), "<folder-listing/>");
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
    port_handle h = 0;
    if (v24OpenPort(dev.c_str(), &h, 1) != 0) _exit(21);
    _exit(10 + vtools_getFileByName(&p, "a.txt", h));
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
    BodyFile f;
    ASSERT_TRUE(body_file_open(&f));
    port_handle h = start_case(&ph, c.responses);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vtools_getFileByName(&p, "a.txt", h), VORN_ERR_FAILED);
    v24ClosePort(h);
    EXPECT_EQ(body_file_close(&f), c.written);
    EXPECT_EQ(ph.stop().size(), c.sent);
    EXPECT_EQ(ph.rest(), "");
  }
}

// A response announced longer than the packet: -2, its length in len, no
// body written and no further GET.
TEST_F(ToolsTransfer, ResponseLongerThanThePacketEndsTheTransfer) {
  uint8_t small[64];
  obex_packet sp{sizeof small, 0, small};
  phone.obex(answer(H("90 01 00 48 00 fd 41 42 43")));
  start();
  EXPECT_EQ(vtools_getFileByName(&sp, "a.txt", port), VORN_ERR_NO_ROOM);
  EXPECT_EQ(sp.len, 0x100u);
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
    strict(&ph);
    for (const auto& r : c.responses) ph.obex(answer(r));
    std::string dev = ph.device();
    pid_t pid = harness::fork_running([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
      BodyFile own;
      if (!body_file_open(&own)) _exit(21);
      port_handle h = 0;
      if (v24OpenPort(dev.c_str(), &h, 1) != 0) _exit(20);
      _exit(10 + vtools_getFileByName(&p, "a.txt", h));
    });
    ASSERT_GT(pid, 0);
    ph.start();
    EXPECT_EQ(harness::wait_child_until(pid, harness::now_ms() + 60000).status,
              10 + VORN_ERR_FAILED);
    EXPECT_EQ(ph.stop().size(), c.sent);
    EXPECT_EQ(ph.rest(), "");
  }
}

// The Name alone: no Length, no body (an empty one could create an empty
// object on some phones instead).
TEST_F(ToolsTransfer, DeleteFileSendsAFinalPutWithTheNameOnly) {
  phone.obex(answer(H("c3 00 03")));
  start();
  EXPECT_EQ(vtools_deleteFile(&p, "a.txt", port), 0);
  EXPECT_EQ(vorn_response_code(&p), 0xC3);  // the refusal is the caller's to judge
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(to_hex(req[0].bytes),
            "82 00 17 " + CID + " 01 00 0f 00 61 00 2e 00 74 00 78 00 74 00 00");
}

struct FolderCase {
  const char* what;
  int (*op)(obex_packet*, port_handle);
  std::string request;
};

TEST_F(ToolsTransfer, TopFolderAndMakeFolderAreSetpathsWithTheirFlags) {
  const FolderCase cases[] = {
      {"to the top folder: no Name",
       [](obex_packet* pk, port_handle h) { return vtools_setPathRoot(pk, h); },
       "85 00 0a 02 00 " + CID},
      {"make a folder: may create",
       [](obex_packet* pk, port_handle h) { return vtools_makeFolder(pk, "N", h); },
       "85 00 11 00 00 " + CID + " 01 00 07 00 4e 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    port_handle h = start_case(&ph, {SUCCESS});
    ASSERT_NE(h, 0u);
    EXPECT_EQ(c.op(&p, h), 0);
    v24ClosePort(h);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(to_hex(req[0].bytes), c.request);
  }
  EXPECT_EQ(vtools_makeFolder(&p, "", port), VORN_ERR_FAILED);  // would be the top folder
}

struct BodyCase {
  const char* what;
  std::string packet;
  int result;
  std::string written;
};

class ToolsBody : public ::testing::Test {
 protected:
  void TearDown() override { body_handle = 0; }
};

TEST_F(ToolsBody, PrintBodyWritesTheDataOfBodyHeadersOnly) {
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
    BodyFile f;
    ASSERT_TRUE(body_file_open(&f));
    std::string bytes = c.packet;
    obex_packet pk{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                   reinterpret_cast<uint8_t*>(bytes.data())};
    EXPECT_EQ(printBody(&pk), c.result);
    EXPECT_EQ(body_file_close(&f), c.written);
  }
}

// With no file open nothing is written anywhere: a write to the handle 0
// would fail, and so would printBody.
TEST_F(ToolsBody, PrintBodyWithoutAFileWritesNothing) {
  body_handle = 0;
  std::string bytes = wire::packet(0xA0, body("not for stdout"));
  obex_packet pk{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                 reinterpret_cast<uint8_t*>(bytes.data())};
  testing::internal::CaptureStdout();
  EXPECT_EQ(printBody(&pk), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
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
       VORN_ERR_LENGTH,
       8},
      {"longer", {wire::packet(0xA0, H("c3 00 00 00 01") + end_of_body("de"))}, VORN_ERR_LENGTH, 1},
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
    port_handle h = start_case(&ph, c.responses);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vtools_getFileByName(&p, "a.txt", h), c.result);
    EXPECT_EQ(body_length, c.announced);
    v24ClosePort(h);
    ph.stop();
  }
  char text[128];
  body_bytes = 5;
  body_length = 8;
  vtools_describe(VORN_ERR_LENGTH, &p, text, sizeof text);
  EXPECT_STREQ(text, "The phone announced 8 bytes but sent 5.");
}

// A name that cannot fit the phone's largest packet: nothing is sent.
TEST_F(ToolsTransfer, ARequestLongerThanThePhoneTakesIsNotSent) {
  strict(&phone, 255);
  phone.obex(answer(SUCCESS));
  start();
  // 3 + 5 + 3 + 2 * (n + 1) bytes: 121 characters are the most that fit.
  const std::string fits(121, 'a');
  const std::string too_long(122, 'a');
  EXPECT_EQ(vtools_getFileByName(&p, too_long.c_str(), port), VORN_ERR_TOO_BIG);
  EXPECT_EQ(vtools_setPath(&p, too_long.c_str(), port, SETPATH_NO_CREATE), VORN_ERR_TOO_BIG);
  EXPECT_EQ(vtools_deleteFile(&p, too_long.c_str(), port), VORN_ERR_TOO_BIG);
  EXPECT_EQ(vtools_deleteFile(&p, fits.c_str(), port), 0);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].bytes.size(), 255u);
  EXPECT_EQ(phone.rest(), "");
}

struct DescribeCase {
  int result;
  std::string packet;
  const char* text;
};

TEST(ToolsDescribe, SaysWhatFailed) {
  const DescribeCase cases[] = {
      {0, H("c4 00 03"), "404 - Not Found "},
      {VORN_ERR_FAILED, H("a0 00 03"), "??? - Unknown error "},  // no proper answer
      {VORN_ERR_NOTHING, "", "??? - Unknown error "},
      {VORN_ERR_LINE_LOST, "", "The line to the phone was lost."},
      {VORN_ERR_TOO_BIG, "", "The name is too long for the phone's packets."},
  };
  for (const auto& c : cases) {
    std::string bytes = c.packet;
    obex_packet pk{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                   reinterpret_cast<uint8_t*>(bytes.data())};
    char text[128];
    vtools_describe(c.result, &pk, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.result;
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
    port_handle h = start_case(&ph, answers, 255);
    ASSERT_NE(h, 0u);
    std::string content = pattern(c.size);
    HFILE src = source_file(content);
    ASSERT_NE(src, 0u);
    std::vector<uint64_t> progress;
    static std::vector<uint64_t>* seen_progress;
    seen_progress = &progress;
    body_progress = [](uint64_t done, int64_t) { seen_progress->push_back(done); };
    EXPECT_EQ(vtools_putFile(&p, "a.txt", src, c.size, h), 0);
    body_progress = nullptr;
    EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
    EXPECT_EQ(body_bytes, c.size);
    EXPECT_EQ(body_length, static_cast<int64_t>(c.size));
    EXPECT_EQ(progress.size(), c.shapes.size());
    EXPECT_EQ(progress.back(), c.size);
    v24ClosePort(h);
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
      {"SUCCESS before the end", SUCCESS, VORN_ERR_FAILED, OBEX_RSP_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    port_handle h = start_case(&ph, {H("90 00 03"), c.second_answer}, 255);
    ASSERT_NE(h, 0u);
    HFILE src = source_file(pattern(1000));
    ASSERT_NE(src, 0u);
    EXPECT_EQ(vtools_putFile(&p, "a.txt", src, 1000, h), c.result);
    EXPECT_EQ(vorn_response_code(&p), c.code);
    v24ClosePort(h);
    DosClose(src);
    EXPECT_EQ(ph.stop().size(), 2u);
    EXPECT_EQ(ph.rest(), "") << "sent on after the phone stopped";
  }
}

// The file holds fewer bytes than announced: the PUT ends with -1 before
// the packet that would need them; the phone is left mid-operation, which
// vtools_abortIfUnderway sees.
TEST_F(ToolsTransfer, PutFileWithAShortSourceFails) {
  strict(&phone, 255);
  phone.obex(answer(H("90 00 03")));
  start();
  HFILE src = source_file(pattern(300));
  ASSERT_NE(src, 0u);
  EXPECT_EQ(vtools_putFile(&p, "a.txt", src, 1000, port), VORN_ERR_FAILED);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_CONTINUE);
  DosClose(src);
  EXPECT_EQ(phone.stop().size(), 1u);
  EXPECT_EQ(phone.rest(), "");
}

}  // namespace
