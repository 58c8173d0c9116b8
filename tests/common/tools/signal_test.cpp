// The clean-up after an interrupt, in a child process while the test plays
// the phone: the child waits for the phone (in a receive, or in the modem
// dialogue) in a session of a given state, the test sends SIGINT, the wait
// ends with VR_INTERRUPTED, and the child does what a program does
// then: os_interrupt_acknowledge, vtools_interruptCleanup, status 99. What
// goes on the wire, and what is left of the port.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/os/os.h"
#include "common/dialogue/modem.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
#include "common/tools/connection.h"
#include "cli/folders.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

constexpr int CHILD_TIMEOUT_MS = 60000;
constexpr int SYNC_TIMEOUT_MS = 10000;
const std::string JUNK = "late bytes of an interrupted response";
const std::string OK_LINE = "\r\nOK\r\n";
constexpr uint32_t SHORT_READ_MS = 150;
constexpr uint32_t LONG_WAIT_MS = 30000;  // far beyond the test's SIGINT

// The child's ways out when something else than the interrupt ended it.
constexpr int CHILD_NO_PIPE = 3;
constexpr int CHILD_NOT_INTERRUPTED = 4;
constexpr int CHILD_NO_GO = 5;
constexpr int CHILD_SET_UP_FAILED = 6;

using harness::now_ms;

bool send_byte(int fd) { return write(fd, "x", 1) == 1; }

bool wait_byte(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  char c;
  return poll(&pfd, 1, SYNC_TIMEOUT_MS) == 1 && read(fd, &c, 1) == 1;
}

// Whether `pid` sleeps in the kernel (its wait for the phone), asked for a
// bounded time: the interrupt then comes in the wait, not before it.
bool wait_sleeping(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int64_t end = now_ms() + SYNC_TIMEOUT_MS; now_ms() < end; usleep(1000)) {
    std::string stat = read_file(path);
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S')
      return true;
  }
  return false;
}

// Puts bytes into the receive queue of the code under test and waits
// until they are there.
bool queue_junk(PtyPhone* ph) {
  if (!pty_send(&ph->pty(), JUNK)) return false;
  for (int i = 0; i < 1000; ++i) {
    if (pty_queued(&ph->pty()) == static_cast<int>(JUNK.size())) return true;
    usleep(2000);
  }
  return false;
}

int child_status(pid_t pid) {
  return harness::wait_child_until(pid, now_ms() + CHILD_TIMEOUT_MS).status;
}

// What the waits of the cases are.
enum class Wait { Modem, Receive };

int wait_for_phone(vorn_session* s, Wait wait) {
  if (wait == Wait::Modem) return vorn_waitFor_t(&s->link, "OK", 2, nullptr, 0, LONG_WAIT_MS);
  return vorn_packet_receive_t(&s->packet, &s->link, POLL_LIMIT_DEFAULT);
}

class ToolsSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(phone.ok());
    ASSERT_EQ(pipe(to_test), 0);
    ASSERT_EQ(pipe(to_child), 0);
    line_mark(&phone.pty());
  }
  void TearDown() override {
    for (int fd : {to_test[0], to_test[1], to_child[0], to_child[1]}) close(fd);
  }

  // Child side, after the wait: it must have been the interrupt. With
  // `late`, the test is told and queues the phone's late bytes before the
  // clean-up starts. Then the clean-up, and the program's status.
  [[noreturn]] void clean_up_after(vorn_session* s, int waited, bool late) {
    if (waited != VR_INTERRUPTED || os_interrupted() != SIGINT) _exit(CHILD_NOT_INTERRUPTED);
    if (late && (!send_byte(to_test[1]) || !wait_byte(to_child[0]))) _exit(CHILD_NO_GO);
    os_interrupt_acknowledge();
    vtools_interruptCleanup(s);
    _exit(VORN_INTERRUPT_STATUS);
  }

  // A child whose session on `dev` is in `state` (with `underway` in OBEX
  // mode), waiting for the phone: ready once its port is open.
  pid_t start_child(const std::string& dev, int32_t state, bool underway, Wait wait) {
    return harness::fork_running([&] {
      os_catch_interrupts();
      auto session = new_session();
      vorn_session* s = session.get();
      if (state == ST_NOT_CONNECTED) {
        // Open, but the state not moved.
        if (v24OpenPort(dev.c_str(), &s->link) != 0) _exit(CHILD_SET_UP_FAILED);
      } else if (vorn_openPort(s, dev.c_str()) != 0) {
        _exit(CHILD_SET_UP_FAILED);
      }
      if (state == ST_INOBEX) session_in_obex(s, 0x01020304, 255);
      s->underway = underway ? 1 : 0;
      os_set_port_read_timeout(wait == Wait::Modem ? LONG_WAIT_MS : SHORT_READ_MS);
      if (!send_byte(to_test[1])) _exit(CHILD_NO_PIPE);
      int waited = wait_for_phone(s, wait);
      os_set_port_read_timeout(SHORT_READ_MS);
      clean_up_after(s, waited, true);
    });
  }

  // Test side: the child waits; SIGINT; once it is out of its wait the
  // phone's late bytes are queued, then it goes on to the clean-up.
  bool interrupt_waiting(pid_t pid, PtyPhone* ph) {
    if (!wait_byte(to_test[0]) || !wait_sleeping(pid)) return false;
    kill(pid, SIGINT);
    return wait_byte(to_test[0]) && queue_junk(ph) && send_byte(to_child[1]);
  }

  PtyPhone phone;
  int to_test[2] = {-1, -1};
  int to_child[2] = {-1, -1};
};

struct OutsideObexCase {
  const char* what;
  int32_t state;
};

// Outside OBEX mode nothing is sent and nothing drained: the port is only
// closed (its settings put back), the phone's late bytes left where they
// are.
TEST_F(ToolsSignal, OutsideObexModeNothingIsSent) {
  const OutsideObexCase cases[] = {
      {"not connected", ST_NOT_CONNECTED},
      {"connected", ST_CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    pid_t pid = start_child(ph.device(), c.state, false, Wait::Modem);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(interrupt_waiting(pid, &ph));
    EXPECT_EQ(child_status(pid), VORN_INTERRUPT_STATUS);
    ph.start();
    ph.stop();
    EXPECT_EQ(ph.rest(), "");
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
    EXPECT_EQ(pty_queued(&ph.pty()), static_cast<int>(JUNK.size())) << "drained";
  }
}

struct InObexCase {
  const char* what;
  bool underway;
  std::string abort_answer;  // empty: no ABORT expected
  std::string disconnect_answer;
};

// In OBEX mode: whatever the phone still sends is drained first, an ABORT
// goes out only while a GET or PUT is under way, then DISCONNECT (both with
// the Connection Id), then the port is closed; a failing ABORT or
// DISCONNECT does not stop the clean-up.
TEST_F(ToolsSignal, InObexDrainsAbortsWhenUnderwayDisconnectsAndCloses) {
  const InObexCase cases[] = {
      {"under way, both answered", true, H("a0 00 03"), H("a0 00 03") + OK_LINE},
      {"under way, ABORT answered with a broken head", true, H("a0 00 01"),
       H("a0 00 03") + OK_LINE},
      {"under way, both answered with broken heads", true, H("a0 00 01"), H("a0 00 01")},
      {"nothing under way", false, "", H("a0 00 03") + OK_LINE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    ph.session(0x01020304, 255);
    pid_t pid = start_child(ph.device(), ST_INOBEX, c.underway, Wait::Receive);
    ASSERT_GT(pid, 0);
    if (!c.abort_answer.empty()) ph.obex(answer(c.abort_answer));
    ph.obex(answer(c.disconnect_answer));
    ASSERT_TRUE(interrupt_waiting(pid, &ph));
    ph.start();
    EXPECT_EQ(child_status(pid), VORN_INTERRUPT_STATUS);
    auto req = ph.stop();
    std::vector<std::string> sent;
    for (const auto& r : req) sent.push_back(to_hex(r.bytes));
    std::vector<std::string> want;
    if (c.underway) want.push_back("ff 00 08 cb 01 02 03 04");
    want.push_back("81 00 08 cb 01 02 03 04");
    EXPECT_EQ(sent, want);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0].slave_queued, 0) << "not drained first";
    EXPECT_EQ(ph.rest(), "");
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
  }
}

// The interrupt comes while the program is busy, not waiting: the receive
// it starts next ends at once with VR_INTERRUPTED instead of waiting
// out its limit, and the phone gets the ABORT and the DISCONNECT only.
TEST_F(ToolsSignal, AnInterruptWhileBusyEndsTheNextReceiveAtOnce) {
  std::string dev = phone.device();
  phone.session(0x01020304, 255);
  phone.obex(answer(H("a0 00 03")));            // ABORT
  phone.obex(answer(H("a0 00 03") + OK_LINE));  // DISCONNECT
  pid_t pid = harness::fork_running([&] {
    os_catch_interrupts();
    os_set_port_read_timeout(SHORT_READ_MS);
    auto session = new_session();
    vorn_session* s = session.get();
    if (vorn_openPort(s, dev.c_str()) != 0) _exit(CHILD_SET_UP_FAILED);
    session_in_obex(s, 0x01020304, 255);
    s->underway = 1;
    if (!send_byte(to_test[1])) _exit(CHILD_NO_PIPE);
    // Busy: the work between two waits, for as long as the test takes.
    for (int64_t end = now_ms() + CHILD_TIMEOUT_MS; os_interrupted() == 0 && now_ms() < end;) {
    }
    clean_up_after(s, vorn_packet_receive_t(&s->packet, &s->link, POLL_LIMIT_DEFAULT), false);
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_byte(to_test[0]));
  kill(pid, SIGINT);
  phone.start();
  EXPECT_EQ(child_status(pid), VORN_INTERRUPT_STATUS);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(to_hex(req[0].bytes), "ff 00 08 cb 01 02 03 04");
  EXPECT_EQ(to_hex(req[1].bytes), "81 00 08 cb 01 02 03 04");
  EXPECT_EQ(phone.rest(), "");
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
}

// Interrupted in the middle of a file: the GET in flight is aborted.
TEST_F(ToolsSignal, InterruptsAGetInTheMiddleOfTheFile) {
  std::string dev = phone.device();
  phone.session(0x01020304, 65535);
  phone.obex(answer(H("90 00 08 48 00 05 41 42")));  // the GET: more to come
  phone.obex(silence());                             // the continuation
  phone.obex(answer(H("a0 00 03")));                 // ABORT
  phone.obex(answer(H("a0 00 03") + OK_LINE));       // DISCONNECT
  pid_t pid = harness::fork_running([&] {
    os_catch_interrupts();
    auto session = new_session();
    vorn_session* s = session.get();
    if (vorn_openPort(s, dev.c_str()) != 0) _exit(CHILD_SET_UP_FAILED);
    session_in_obex(s, 0x01020304, 65535);
    if (!send_byte(to_test[1])) _exit(CHILD_NO_PIPE);
    clean_up_after(s, vtools_getFileByName(s, "a.txt"), false);
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_byte(to_test[0]));
  phone.start();
  ASSERT_TRUE(phone.wait_requests(2, 30000));
  ASSERT_TRUE(wait_sleeping(pid));
  kill(pid, SIGINT);
  EXPECT_EQ(child_status(pid), VORN_INTERRUPT_STATUS);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(to_hex(req[1].bytes), "83 00 08 cb 01 02 03 04");
  EXPECT_EQ(to_hex(req[2].bytes), "ff 00 08 cb 01 02 03 04");
  EXPECT_EQ(to_hex(req[3].bytes), "81 00 08 cb 01 02 03 04");
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
}

// Interrupted while the CONNECT response is awaited: no connection and
// nothing under way, so no ABORT and no Connection Id; the DISCONNECT
// takes the phone back to command mode.
TEST_F(ToolsSignal, InterruptsTheWaitForTheConnectResponse) {
  std::string dev = phone.device();
  pid_t pid = harness::fork_running([&] {
    os_catch_interrupts();
    auto session = new_session();
    if (!send_byte(to_test[1])) _exit(CHILD_NO_PIPE);
    clean_up_after(session.get(), vtools_commonInit(session.get(), dev.c_str()), false);
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_byte(to_test[0]));
  phone.modem_setup();
  phone.obex(silence());                        // CONNECT
  phone.obex(answer(H("a0 00 03") + OK_LINE));  // DISCONNECT
  phone.start();
  ASSERT_TRUE(phone.wait_requests(3, 30000));
  ASSERT_TRUE(wait_sleeping(pid));
  kill(pid, SIGINT);
  EXPECT_EQ(child_status(pid), VORN_INTERRUPT_STATUS);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(req[2].bytes[0]), 0x80);
  EXPECT_EQ(to_hex(req[3].bytes), "81 00 03");
  EXPECT_EQ(phone.rest(), "");
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
}

}  // namespace
