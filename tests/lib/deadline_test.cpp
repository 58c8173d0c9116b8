// A fetch or a send as a whole has a deadline from the bytes that crossed
// and the line's rate: a phone that answers each packet in time but trickles the file
// (a few bytes an answer, a pause before each) is given up on with
// VORN_ERR_NO_ANSWER long before the file could end, the transfer aborted
// and the session still usable; the same phone without the pauses, or with
// short ones, sends the whole file. What is counted is packets, not time:
// the phone's requests show how far the transfer went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

constexpr uint32_t RATE = 115200;
constexpr uint32_t ANSWER_WAIT_MS = 1000;
constexpr size_t FILE_BYTES = 4096;
constexpr size_t TRICKLE = 16;  // body bytes an answer
constexpr size_t GET_ANSWERS = FILE_BYTES / TRICKLE;

size_t requests_of(const std::vector<std::string>& transcript, uint8_t op) {
  size_t n = 0;
  for (const auto& req : request_packets(transcript))
    if ((static_cast<uint8_t>(req[0]) | wire::FINAL_BIT) == (op | wire::FINAL_BIT)) ++n;
  return n;
}

int keep(void* context, const unsigned char* data, size_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

struct Source {
  std::string data;
  size_t at = 0;
};

int give(void* context, unsigned char* buffer, size_t want, size_t* got) {
  auto* s = static_cast<Source*>(context);
  size_t n = std::min(want, s->data.size() - s->at);
  std::copy_n(s->data.data() + s->at, n, buffer);
  s->at += n;
  *got = n;
  return 0;
}

class Deadline : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
  }
  void TearDown() override { vorn_close(session_); }
  void open() {
    vorn_options o = vorn_options_init();
    o.bit_rate = RATE;
    o.answer_wait_ms = ANSWER_WAIT_MS;
    ASSERT_EQ(vorn_open(phone_->device().c_str(), &o, &session_), VORN_OK)
        << vorn_status_text(session_);
  }
  vorn_session* session_ = nullptr;
};

struct GetCase {
  const char* what;
  std::vector<std::string> phone;
  bool whole;  // the file comes whole
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.what; }

class DeadlineGet : public Deadline, public testing::WithParamInterface<GetCase> {};

// The trickle at 100 ms an answer needs 25 s for the file; its deadline is
// about 2.4 s (1 s of silence, twice 5 KiB at 115200 bit/s, 100 ms for
// each of its 1 KiB packets).
TEST_P(DeadlineGet, ATricklingPhoneIsGivenUpOnByTheFilesDeadline) {
  const GetCase& c = GetParam();
  plant(root_, {{"f.bin", pattern(FILE_BYTES)}});
  start(c.phone);
  open();
  std::string got;
  int r = vorn_get(session_, "f.bin", keep, &got);
  size_t gets = requests_of(transcript(), wire::OP_GET_FINAL);
  if (c.whole) {
    EXPECT_EQ(r, VORN_OK) << vorn_status_text(session_);
    EXPECT_EQ(got, pattern(FILE_BYTES));
    EXPECT_EQ(gets, GET_ANSWERS);
    return;
  }
  EXPECT_EQ(r, VORN_ERR_NO_ANSWER);
  EXPECT_NE(std::string(vorn_status_text(session_)).find("too slowly"), std::string::npos)
      << vorn_status_text(session_);
  EXPECT_GT(gets, 1u) << "under way";
  EXPECT_LT(gets, GET_ANSWERS / 2) << "given up on long before the end";
  EXPECT_EQ(got, pattern(FILE_BYTES).substr(0, got.size()));
  EXPECT_EQ(requests_of(transcript(), wire::OP_ABORT), 1u) << "an ABORT";
  // The session goes on.
  const vorn_entry* e = nullptr;
  EXPECT_EQ(vorn_stat(session_, "f.bin", &e), VORN_OK) << vorn_status_text(session_);
}

INSTANTIATE_TEST_SUITE_P(
    Phones, DeadlineGet,
    testing::Values(
        GetCase{"Trickling", {"--max-packet", "1024", "--trickle", "16", "--turnaround", "100"},
                false},
        // A Length the phone makes up buys it no time: the pace counts.
        GetCase{"TricklingWithALyingLength",
                {"--max-packet", "1024", "--trickle", "16", "--turnaround", "100",
                 "--claim-length", "4000000000"},
                false},
        GetCase{"SmallAnswersInTime", {"--max-packet", "1024", "--trickle", "16"}, true}),
    [](const testing::TestParamInfo<GetCase>& i) { return std::string(i.param.what); });

struct PutCase {
  const char* what;
  const char* turnaround_ms;
  bool whole;
};

void PrintTo(const PutCase& c, std::ostream* os) { *os << c.what; }

class DeadlinePut : public Deadline, public testing::WithParamInterface<PutCase> {};

// 4 KiB in packets of 255 bytes (17 of them): about 3.5 s by the deadline;
// a phone that takes 500 ms over each needs 9 s, one that takes 20 ms
// less than half a second.
TEST_P(DeadlinePut, APhoneSlowToTakeEachPacketIsGivenUpOn) {
  const PutCase& c = GetParam();
  start({"--max-packet", "255", "--turnaround", c.turnaround_ms});
  open();
  Source source{pattern(FILE_BYTES)};
  int r = vorn_put(session_, "", "f.bin", FILE_BYTES, -1, give, &source);
  size_t puts = requests_of(transcript(), wire::OP_PUT_FINAL);
  if (c.whole) {
    EXPECT_EQ(r, VORN_OK) << vorn_status_text(session_);
    EXPECT_EQ(read_file(root_ + "/f.bin"), pattern(FILE_BYTES));
    return;
  }
  EXPECT_EQ(r, VORN_ERR_NO_ANSWER);
  EXPECT_NE(std::string(vorn_status_text(session_)).find("too slowly"), std::string::npos)
      << vorn_status_text(session_);
  EXPECT_GT(puts, 1u);
  EXPECT_LT(puts, FILE_BYTES / 255) << "given up on before the last packet";
  EXPECT_NE(read_file(root_ + "/f.bin"), pattern(FILE_BYTES));
}

INSTANTIATE_TEST_SUITE_P(Phones, DeadlinePut,
                         testing::Values(PutCase{"SlowToTakeEach", "500", false},
                                         PutCase{"QuickToTakeEach", "20", true}),
                         [](const testing::TestParamInfo<PutCase>& i) {
                           return std::string(i.param.what);
                         });

// A host slow to store or to give the bytes (its callback waits each
// time) takes longer than the transfer's deadline, yet the phone is quick:
// the host's time is not the phone's, and the file goes whole.
struct SlowHost {
  Source source;
  std::string got;
  int calls = 0;
};

constexpr useconds_t SLOW_SINK_US = 60000;     // 64 answers of 64 bytes: 3.8 s
constexpr useconds_t SLOW_SOURCE_US = 250000;  // 17 packets of 255 bytes: 4.5 s

int keep_slowly(void* context, const unsigned char* data, size_t n) {
  auto* h = static_cast<SlowHost*>(context);
  ++h->calls;
  usleep(SLOW_SINK_US);
  return keep(&h->got, data, n);
}

int give_slowly(void* context, unsigned char* buffer, size_t want, size_t* got) {
  auto* h = static_cast<SlowHost*>(context);
  ++h->calls;
  usleep(SLOW_SOURCE_US);
  return give(&h->source, buffer, want, got);
}

TEST_F(Deadline, AHostSlowToStoreOrGiveTheBytesIsNoSlowPhone) {
  for (bool fetch : {true, false}) {
    SCOPED_TRACE(fetch ? "a fetch" : "a send");
    plant(root_, {{"f.bin", pattern(FILE_BYTES)}});
    if (fetch) start({"--max-packet", "1024", "--trickle", "64"});
    else start({"--max-packet", "255"});
    open();
    SlowHost host;
    host.source.data = pattern(FILE_BYTES);
    int r = fetch ? vorn_get(session_, "f.bin", keep_slowly, &host)
                  : vorn_put(session_, "", "g.bin", FILE_BYTES, -1, give_slowly, &host);
    EXPECT_EQ(r, VORN_OK) << vorn_status_text(session_);
    EXPECT_TRUE((fetch ? host.got : read_file(root_ + "/g.bin")) == pattern(FILE_BYTES));
    EXPECT_GE(host.calls, fetch ? 64 : 17) << "the callback's time past the deadline";
    EXPECT_EQ(requests_of(transcript(), wire::OP_ABORT), 0u);
    vorn_close(session_);
    session_ = nullptr;
  }
}

}  // namespace
