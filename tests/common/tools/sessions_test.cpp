// Several sessions one after another in one process, against the emulated
// phone on one device link: nothing of one session reaches the next. One
// session record is used throughout, as vtools_commonInit leaves it
// between runs: a Connection Id, a largest packet, an operation under way,
// the transfer's counters, a failure's status or the state would show in
// the next session's requests (the phone answers a request without its
// Connection Id with 0xD3, one longer than its largest packet with 0xCD)
// or in the record right after the next CONNECT.
//
// The phones: three sessions on one (largest packet 255; the first CONNECT
// answered from a script with the Connection Id 0x0A0A0A0A, the others by
// the phone itself with 1); one session on a second phone (65535, the
// Connection Id 0x0D0D0D0D), whose line is lost in the middle of a GET when
// the phone goes; one session on a third phone (1024, no Connection Id) at
// the same link.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/obex/response.h"
#include "common/dialogue/modem.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

constexpr int LOST_LINE_WAIT_MS = 30000;

// What the sink was handed, and where a PUT's bytes come from.
struct Sink {
  std::string bytes;
};
struct Source {
  std::string bytes;
  size_t at = 0;
};

int keep(void* context, const uint8_t* data, uint32_t n) {
  static_cast<Sink*>(context)->bytes.append(reinterpret_cast<const char*>(data), n);
  return 0;
}

int give(void* context, uint8_t* into, uint32_t want, uint32_t* got) {
  auto* src = static_cast<Source*>(context);
  *got = static_cast<uint32_t>(src->bytes.copy(reinterpret_cast<char*>(into), want, src->at));
  src->at += *got;
  return 0;
}

std::string pattern(size_t n, int step) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (i * step) % 26));
  return s;
}

// The requests in a phone's transcript so far ("req 80 00 1a ..."), as bytes.
std::vector<std::string> requests(const PhoneProcess* ph) {
  std::vector<std::string> req;
  for (const auto& line : phone_transcript(ph))
    if (line.rfind("req ", 0) == 0) req.push_back(wire::from_hex(line.substr(4)));
  return req;
}

size_t count_op(const std::vector<std::string>& req, uint8_t op) {
  size_t n = 0;
  for (const auto& r : req)
    if (!r.empty() && static_cast<uint8_t>(r[0]) == op) ++n;
  return n;
}

// Responses of a code the phone gives for a broken session (a missing or
// stale Connection Id, a request too long), in its transcript.
size_t refusals(const PhoneProcess* ph) {
  size_t n = 0;
  for (const auto& line : phone_transcript(ph))
    if (line.rfind("rsp d3", 0) == 0 || line.rfind("rsp cd", 0) == 0) ++n;
  return n;
}

size_t longest(const std::vector<std::string>& req) {
  size_t n = 0;
  for (const auto& r : req) n = std::max(n, r.size());
  return n;
}

// Requests after the CONNECT that carry a Connection Id.
size_t with_connection_id(const std::vector<std::string>& req) {
  size_t n = 0;
  for (const auto& r : req) {
    size_t at = wire::start_of(r, false);
    if (wire::code_of(r) != wire::OP_CONNECT && at < r.size() &&
        static_cast<uint8_t>(r[at]) == wire::HI_CONNECTION_ID)
      ++n;
  }
  return n;
}

// A script whose first line answers the first CONNECT with `id` (-1: none)
// and the largest packet `max`; the lines in `then` answer the requests
// after it, the phone itself those after them.
std::string connect_script(const std::string& dir, int64_t id, uint32_t max,
                           const std::string& then = "") {
  std::string headers =
      id < 0 ? "" : wire::header_u32(wire::HI_CONNECTION_ID, static_cast<uint32_t>(id));
  std::string rsp = wire::connect_response(wire::RSP_SUCCESS, max, headers);
  std::string path = dir + "/script." + std::to_string(id);
  EXPECT_TRUE(write_file(path, to_hex(rsp) + "\n" + then));
  return path;
}

class ToolsSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utf8_names();
    dir = make_temp_dir("sessions");
    root = dir + "/root";
    link = dir + "/phone";
    letter = pattern(3000, 7);
    big = pattern(200000, 3);
    ASSERT_TRUE(write_file(root + "/Docs/letter.txt", letter));
    ASSERT_TRUE(write_file(root + "/Docs/notes.txt", "notes"));
    ASSERT_TRUE(write_file(root + "/Docs/Old/x.txt", "x"));
    ASSERT_TRUE(write_file(root + "/big.bin", big));
    ASSERT_TRUE(write_file(root + "/readme.txt", "read me"));
    session_init(s);
  }
  void TearDown() override {
    vorn_closePort(s);
    for (PhoneProcess* ph : {&one, &two, &three})
      if (ph->pid > 0) phone_stop(ph);
  }

  bool start_phone(PhoneProcess* ph, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--root", root, "--link", link, "--strict-framing"};
    args.insert(args.end(), extra.begin(), extra.end());
    return phone_start(ph, args) && ph->device == link;
  }

  // A new session on the link, checked right after its CONNECT: nothing
  // but what this CONNECT gave.
  void connect(int64_t id, uint32_t max) {
    ASSERT_EQ(vtools_commonInit(s, link.c_str()), 0);
    EXPECT_EQ(s->state, ST_INOBEX);
    uint8_t id4[4];
    EXPECT_EQ(session_connectionId(s, id4), id >= 0);
    if (id >= 0) {
      EXPECT_EQ(s->conn_id, static_cast<uint32_t>(id));
    }
    EXPECT_EQ(s->peer_max, max);
    EXPECT_EQ(s->underway, 0);
    EXPECT_EQ(s->sending, 0);
    EXPECT_EQ(s->status.result, VR_OK);
    EXPECT_EQ(s->status.step, STEP_NONE);
    EXPECT_EQ(s->status.sys_error, 0);
    EXPECT_FALSE(s->status.no_ok);
  }
  void disconnect_and_close() {
    EXPECT_EQ(vtools_disconnect(s), 0);
    vorn_closePort(s);
    EXPECT_EQ(s->state, ST_NOT_CONNECTED);
    EXPECT_FALSE(v24IsOpen(&s->link));
  }
  // A GET into a sink; the bytes that came.
  int get(const char* name, Sink* sink) {
    s->transfer.sink = keep;
    s->transfer.context = sink;
    return vtools_getFileByName(s, name);
  }
  std::vector<std::string> listing() {
    std::vector<listing_entry> entries;
    std::string parse_error;
    EXPECT_EQ(listing_fetchEntries(s, &entries, &parse_error), 0) << parse_error;
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name + (e.folder ? "/" : ""));
    return names;
  }

  std::string dir, root, link, letter, big;
  PhoneProcess one, two, three;
  std::unique_ptr<vorn_session> session = std::make_unique<vorn_session>();
  vorn_session* s = session.get();
};

TEST_F(ToolsSessions, NothingOfOneSessionReachesTheNext) {
  ASSERT_TRUE(
      start_phone(&one, {"--max-packet", "255", "--script", connect_script(dir, 0x0A0A0A0A, 255)}));

  // A: a listing, and a failure left behind (a name too long for 255).
  connect(0x0A0A0A0A, 255);
  EXPECT_EQ(vtools_setPath(s, "Docs", SETPATH_NO_CREATE), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"Old/", "letter.txt", "notes.txt"}));
  Sink none;
  EXPECT_EQ(get(std::string(200, 'n').c_str(), &none), VR_TOO_BIG);
  EXPECT_EQ(s->status.result, VR_TOO_BIG);
  disconnect_and_close();
  auto req = requests(&one);
  EXPECT_EQ(count_op(req, wire::OP_CONNECT), 1u);
  EXPECT_EQ(count_op(req, wire::OP_DISCONNECT), 1u);

  // B: a file across many packets of 255, in the phone's next connection.
  connect(1, 255);
  EXPECT_EQ(vtools_setPath(s, "Docs", SETPATH_NO_CREATE), 0);
  Sink got;
  EXPECT_EQ(get("letter.txt", &got), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_EQ(got.bytes, letter);
  EXPECT_EQ(s->transfer.bytes, letter.size());
  disconnect_and_close();
  req = requests(&one);
  EXPECT_EQ(count_op(req, wire::OP_CONNECT), 2u);
  EXPECT_EQ(count_op(req, wire::OP_DISCONNECT), 2u);

  // C, after B closed: a PUT in packets of 255, counted from nothing.
  connect(1, 255);
  Source up{pattern(1000, 5)};
  s->transfer.source = give;
  s->transfer.context = &up;
  EXPECT_EQ(vtools_putFile(s, "up.bin", up.bytes.size()), 0);
  s->transfer.source = nullptr;
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_EQ(s->transfer.bytes, up.bytes.size());
  EXPECT_EQ(read_file(root + "/up.bin"), up.bytes);
  disconnect_and_close();
  req = requests(&one);
  EXPECT_EQ(count_op(req, wire::OP_CONNECT), 3u);
  EXPECT_EQ(count_op(req, wire::OP_DISCONNECT), 3u);
  EXPECT_GE(count_op(req, wire::OP_PUT), 4u);
  EXPECT_LE(longest(req), 255u);
  EXPECT_EQ(refusals(&one), 0u);
  phone_stop(&one);

  // D: a phone of 65535 on the same link. The PUT goes in one packet; the
  // line is lost while the continuation of a GET awaits its answer (the
  // phone gives none, and goes).
  ASSERT_TRUE(start_phone(
      &two, {"--script", connect_script(dir, 0x0D0D0D0D, 65535, "auto\nauto\nsilent\n")}));
  connect(0x0D0D0D0D, 65535);
  Source more{pattern(2000, 11)};
  s->transfer.source = give;
  s->transfer.context = &more;
  EXPECT_EQ(vtools_putFile(s, "more.bin", more.bytes.size()), 0);
  s->transfer.source = nullptr;
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  std::thread cut([this] {
    auto asked = transcript_has(&two, "req 83", 2);
    for (int64_t end = harness::now_ms() + LOST_LINE_WAIT_MS; !asked() && harness::now_ms() < end;)
      usleep(2000);
    kill(two.pid, SIGTERM);
  });
  Sink part;
  int r = get("big.bin", &part);
  cut.join();
  EXPECT_EQ(r, VR_LINE_LOST);
  EXPECT_EQ(s->status.result, VR_LINE_LOST);
  EXPECT_EQ(s->status.step, STEP_GET);
  EXPECT_EQ(s->underway, 1) << "the GET was under way";
  EXPECT_GT(s->transfer.bytes, 0u);
  req = requests(&two);
  EXPECT_EQ(count_op(req, wire::OP_CONNECT), 1u);
  EXPECT_EQ(count_op(req, wire::OP_PUT_FINAL), 1u);
  EXPECT_GT(longest(req), 255u);
  EXPECT_EQ(refusals(&two), 0u);
  // The tear-down of a run whose line went: nothing more reaches the phone.
  EXPECT_EQ(vtools_abortIfUnderway(s, r), 0);
  EXPECT_NE(vtools_disconnect(s), 0);
  vorn_closePort(s);
  EXPECT_EQ(s->state, ST_NOT_CONNECTED);
  phone_stop(&two);

  // E: a new phone at the same link, whose CONNECT response has no
  // Connection Id: a run as if none had gone before, sending none.
  ASSERT_TRUE(
      start_phone(&three, {"--max-packet", "1024", "--script", connect_script(dir, -1, 1024)}));
  connect(-1, 1024);
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"Docs/", "big.bin", "more.bin", "readme.txt", "up.bin"}));
  Sink readme;
  EXPECT_EQ(get("readme.txt", &readme), 0);
  EXPECT_EQ(readme.bytes, "read me");
  EXPECT_EQ(s->transfer.bytes, 7u);
  EXPECT_EQ(s->underway, 0);
  EXPECT_EQ(s->status.result, VR_OK);
  disconnect_and_close();
  req = requests(&three);
  EXPECT_EQ(count_op(req, wire::OP_CONNECT), 1u);
  EXPECT_EQ(count_op(req, wire::OP_DISCONNECT), 1u);
  EXPECT_EQ(count_op(req, wire::OP_ABORT), 0u) << "an ABORT of the lost run";
  EXPECT_EQ(with_connection_id(req), 0u) << "the lost run's Connection Id";
  EXPECT_LE(longest(req), 1024u);
  EXPECT_EQ(refusals(&three), 0u);
}

}  // namespace
