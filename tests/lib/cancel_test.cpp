// vorn_cancel through the C API against the emulated phone: a cancel at a
// byte inside a 64 KiB packet at 115200 bit/s leaves the session usable
// (the rest of the packet read, its CONTINUE answered with one ABORT), and
// a cancel is one session's alone and lasts no longer than its operation.
//
// When the cancel comes is told by the bytes the operation's thread has
// read (its rchar in /proc), not by a clock: the phone holds back the rest
// of the packet until well after the cancel, so that the cut falls at the
// row's byte.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

constexpr int WAIT_MS = 30000;  // the bound on what a test waits for another thread
constexpr uint32_t RATE = 115200;
constexpr size_t PACKET = 65535;    // the largest packet, whole
constexpr int HELD_BACK_MS = 3000;  // the phone's pause before the rest of the packet
constexpr size_t MID_BYTES = 32 * 1024;

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The bytes the thread `tid` of this process has read so far; -1 when the
// system does not say.
int64_t bytes_read_by(pid_t tid) {
  std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Calls vorn_cancel(session) from a thread of its own once the thread
// `reader` has read `bytes` more than when it was made (bounded). The
// counts are read by that thread alone: a read of them by `reader` would
// count itself.
struct Canceller {
  std::atomic<bool> done{false};
  std::atomic<bool> counting{false};
  std::atomic<bool> fired{false};
  std::thread thread;
  Canceller(vorn_session* session, pid_t reader, int64_t bytes) {
    thread = std::thread([this, session, reader, bytes] {
      int64_t from = bytes_read_by(reader);
      counting = true;
      for (int64_t end = harness::now_ms() + WAIT_MS; !done && harness::now_ms() < end;) {
        if (bytes_read_by(reader) - from >= bytes) {
          vorn_cancel(session);
          fired = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (int64_t end = harness::now_ms() + WAIT_MS; !counting && harness::now_ms() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Canceller() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

int keep(void* context, const unsigned char* data, size_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

int count_entries(void* context, const vorn_entry*) {
  ++*static_cast<int*>(context);
  return 0;
}

// The phone's answer to a GET: CONTINUE, one Body header filling the
// packet to 65535 bytes; in two chunks, the rest held back, cut after
// byte `cut`.
std::string held_back_answer(size_t cut) {
  auto two_bytes = [](size_t n) {
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  };
  std::string packet = static_cast<char>(RSP_CONTINUE) + two_bytes(PACKET);
  packet += static_cast<char>(HI_BODY) + two_bytes(PACKET - packet.size());
  packet += pattern(PACKET - packet.size());
  return to_hex(packet.substr(0, cut)) + " | delay=" + std::to_string(HELD_BACK_MS) + " " +
         to_hex(packet.substr(cut));
}

class Cancel : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (bytes_read_by(this_thread_id()) < 0) GTEST_SKIP() << "no counts of reads in /proc";
    phone_options_ = {"--strict-framing", "--rate", std::to_string(RATE)};
    plant(root_, {{"notes.txt", "hello"},
                  {"big.bin", pattern(PACKET * 2)},
                  {"mid.bin", pattern(MID_BYTES)}});
  }
  void TearDown() override {
    for (vorn_session* s : sessions_) vorn_close(s);
  }
  vorn_session* open(const std::string& device) {
    vorn_options o{};
    o.bit_rate = RATE;
    vorn_session* s = nullptr;
    EXPECT_EQ(vorn_open(device.c_str(), &o, &s), VORN_OK) << vorn_status_text(s);
    sessions_.push_back(s);
    return s;
  }
  std::vector<vorn_session*> sessions_;
};

struct CutRow {
  const char* where;
  size_t cut;  // the bytes of the packet the phone sends before the cancel
};
void PrintTo(const CutRow& r, std::ostream* os) { *os << r.where << " byte"; }

class CancelInAPacket : public Cancel, public testing::WithParamInterface<CutRow> {};

TEST_P(CancelInAPacket, LeavesTheSessionToListAndFetch) {
  // CONNECT, a first GET (what the thread reads beside the line once, as the
  // code set's tables, is read then), then the GET that is cut.
  start_script({"auto", "auto", held_back_answer(GetParam().cut)});
  vorn_session* s = open(phone_->device());
  std::string first;
  ASSERT_EQ(vorn_get(s, "notes.txt", keep, &first), VORN_OK) << vorn_status_text(s);
  std::string got;
  int result = VORN_OK;
  {
    Canceller c(s, this_thread_id(), static_cast<int64_t>(GetParam().cut));
    result = vorn_get(s, "big.bin", keep, &got);
    c.done = true;
    c.thread.join();
    EXPECT_TRUE(c.fired) << "the phone's first chunk never arrived";
  }
  EXPECT_EQ(result, VORN_ERR_CANCELLED) << vorn_status_text(s);
  EXPECT_EQ(got, "") << "nothing of the cut packet is handed over";
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u) << "its CONTINUE is aborted";

  int entries = 0;
  EXPECT_EQ(vorn_list(s, "/", count_entries, &entries), VORN_OK) << vorn_status_text(s);
  EXPECT_EQ(entries, 3);
  std::string notes;
  EXPECT_EQ(vorn_get(s, "notes.txt", keep, &notes), VORN_OK) << vorn_status_text(s);
  EXPECT_EQ(notes, "hello");
  vorn_close(s);
  sessions_.clear();
  EXPECT_EQ(ops().back(), "81");
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

INSTANTIATE_TEST_SUITE_P(Bytes, CancelInAPacket,
                         testing::Values(CutRow{"first", 1}, CutRow{"middle", PACKET / 2},
                                         CutRow{"last", PACKET - 1}),
                         [](const testing::TestParamInfo<CutRow>& i) { return i.param.where; });

// Two sessions on two phones, used in turns from one thread while another
// thread cancels: a cancel on A while B fetches ends nothing of B's fetch,
// and, A being idle, nothing of A's next operation either.
TEST_F(Cancel, OneSessionsCancelEndsNoOtherSessionsFetch) {
  start({"--max-packet", "4096"});
  ScopedPhone other({"--root", root_, "--strict-framing"});
  ASSERT_TRUE(other.ok);
  vorn_session* a = open(other.device());
  vorn_session* b = open(phone_->device());
  std::string got;
  int result = VORN_OK;
  {
    Canceller c(a, this_thread_id(), 8192);  // two of B's packets in
    result = vorn_get(b, "mid.bin", keep, &got);
    c.done = true;
    c.thread.join();
    EXPECT_TRUE(c.fired);
  }
  EXPECT_EQ(result, VORN_OK) << vorn_status_text(b);
  EXPECT_TRUE(got == pattern(MID_BYTES));
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 0u);
  int entries = 0;
  EXPECT_EQ(vorn_list(a, "/", count_entries, &entries), VORN_OK) << vorn_status_text(a);
  EXPECT_EQ(entries, 3);
  for (vorn_session* s : sessions_) vorn_close(s);  // before A's phone stops
  sessions_.clear();
  EXPECT_TRUE(back_in_command_mode(other.transcript()));
}

// A call of the library inside a callback of an operation (an open that
// fails and its close, in the fetch's write callback) leaves the
// operation its cancel: one that comes after it still ends the fetch,
// with one ABORT, and the session goes on.
struct Nesting {
  vorn_session* outer;
  int inner = VORN_OK;
  bool nested = false;
};

int nest_then_cancel(void* context, const unsigned char* /*data*/, size_t /*n*/) {
  auto* n = static_cast<Nesting*>(context);
  if (n->nested) return 0;
  n->nested = true;
  vorn_session* other = nullptr;
  n->inner = vorn_open(nullptr, nullptr, &other);
  vorn_close(other);
  vorn_cancel(n->outer);
  return 0;
}

TEST_F(Cancel, ACallInsideACallbackLeavesTheOperationItsCancel) {
  start({"--max-packet", "4096"});
  vorn_session* s = open(phone_->device());
  Nesting n{s};
  EXPECT_EQ(vorn_get(s, "mid.bin", nest_then_cancel, &n), VORN_ERR_CANCELLED)
      << vorn_status_text(s);
  EXPECT_EQ(n.inner, VORN_ERR_INVALID) << "the inner open, without a device";
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u) << "the GET aborted";
  int entries = 0;
  EXPECT_EQ(vorn_list(s, "/", count_entries, &entries), VORN_OK) << vorn_status_text(s);
  EXPECT_EQ(entries, 3);
}

}  // namespace
