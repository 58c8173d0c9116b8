// The interrupt clean-up, run as a real SIGINT handler in a child process
// while the test plays the phone: what it sends and undoes in each
// connection state, and that the process ends with status 99.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/os/os.h"

#include "common/serial/modem.h"
#include "common/serial/v24.h"
#include "common/tools/connection.h"
#include "common/tools/state.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

constexpr int CHILD_TIMEOUT_MS = 60000;
const std::string JUNK = "late bytes of an interrupted response";
const std::string OK_LINE = "\r\nOK\r\n";
constexpr uint32_t SHORT_READ_MS = 150;

void install_clean_up() {
  struct sigaction sa {};
  sa.sa_handler = vtools_signalHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

// Child side: reports that its port is set up, then waits for the signal.
[[noreturn]] void wait_for_interrupt(int ready_fd) {
  if (write(ready_fd, "r", 1) != 1) _exit(3);
  for (;;) pause();
}

bool wait_ready(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  char c;
  return poll(&pfd, 1, 10000) == 1 && read(fd, &c, 1) == 1;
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

// SIGINT to the child; its exit status (killed after CHILD_TIMEOUT_MS).
int interrupt(pid_t pid) {
  kill(pid, SIGINT);
  return harness::wait_child_until(pid, harness::now_ms() + CHILD_TIMEOUT_MS).status;
}

class ToolsSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(phone.ok());
    ASSERT_EQ(pipe(ready), 0);
    line_mark(&phone.pty());
  }
  void TearDown() override {
    close(ready[0]);
    close(ready[1]);
  }

  // A child whose port on `dev` is open in `state`, waiting for SIGINT.
  pid_t start_child(const std::string& dev, int32_t state) {
    return harness::fork_running([&] {
      install_clean_up();
      port_handle port = 0;
      if (state == ST_NOT_CONNECTED) {
        v24OpenPort(dev.c_str(), &port, 1);  // open, but the state not moved
      } else {
        port = vorn_openPort(dev.c_str());
      }
      vtools_setup_state(port);
      if (state == ST_INOBEX) vtools_set_state_inobex();
      wait_for_interrupt(ready[1]);
    });
  }

  PtyPhone phone;
  int ready[2] = {-1, -1};
};

struct OutsideObexCase {
  const char* what;
  int32_t state;
  bool closes;  // the port is closed (and then may drop what it held)
};

// Outside OBEX mode nothing is sent: not connected, the process ends at
// once without touching the port (nothing drained); connected, it only
// closes the port.
TEST_F(ToolsSignal, OutsideObexModeNothingIsSent) {
  const OutsideObexCase cases[] = {
      {"not connected", ST_NOT_CONNECTED, false},
      {"connected", ST_CONNECTED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    pid_t pid = start_child(ph.device(), c.state);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready(ready[0]));
    ASSERT_TRUE(queue_junk(&ph));
    ph.start();
    EXPECT_EQ(interrupt(pid), VORN_INTERRUPT_STATUS);
    ph.stop();
    EXPECT_EQ(ph.rest(), "");
    EXPECT_EQ(line_marked(&ph.pty()), c.closes)
        << (c.closes ? "the port was not closed" : "the port was closed");
    if (!c.closes) {
      EXPECT_EQ(pty_queued(&ph.pty()), static_cast<int>(JUNK.size())) << "drained";
    }
  }
}

const uint8_t ID[4] = {0x01, 0x02, 0x03, 0x04};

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
    std::string dev = ph.device();
    pid_t pid = harness::fork_running([&] {
      install_clean_up();
      os_set_port_read_timeout(SHORT_READ_MS);
      port_handle port = vorn_openPort(dev.c_str());
      vtools_setup_state(port);
      vtools_set_state_inobex();
      vtools_set_session(ID, 255);
      conn_underway = c.underway ? 1 : 0;
      wait_for_interrupt(ready[1]);
    });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready(ready[0]));
    ASSERT_TRUE(queue_junk(&ph));
    if (!c.abort_answer.empty()) ph.obex(answer(c.abort_answer));
    ph.obex(answer(c.disconnect_answer));
    ph.start();
    EXPECT_EQ(interrupt(pid), VORN_INTERRUPT_STATUS);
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

// Interrupted in the middle of a file: the GET in flight is aborted.
TEST_F(ToolsSignal, InterruptsAGetInTheMiddleOfTheFile) {
  std::string dev = phone.device();
  phone.session(0x01020304, 65535);
  phone.obex(answer(H("90 00 08 48 00 05 41 42")));  // the GET: more to come
  phone.obex(silence());                             // the continuation
  phone.obex(answer(H("a0 00 03")));                 // ABORT
  phone.obex(answer(H("a0 00 03") + OK_LINE));       // DISCONNECT
  pid_t pid = harness::fork_running([&] {
    install_clean_up();
    uint8_t bytes[256];
    obex_packet p{sizeof bytes, 0, bytes};
    port_handle port = vorn_openPort(dev.c_str());
    vtools_setup_state(port);
    vtools_set_state_inobex();
    vtools_set_session(ID, 65535);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    vtools_getFileByName(&p, "a.txt", port);
    _exit(4);  // the continuation is never answered: not reached in time
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_ready(ready[0]));
  phone.start();
  ASSERT_TRUE(phone.wait_requests(2, 30000));
  EXPECT_EQ(interrupt(pid), VORN_INTERRUPT_STATUS);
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
    install_clean_up();
    uint8_t bytes[VORN_PACKET_SIZE];
    obex_packet p{VORN_PACKET_SIZE, 0, bytes};
    port_handle port = 0;
    if (write(ready[1], "r", 1) != 1) _exit(3);
    vtools_commonInit(&port, &p, dev.c_str(), folder_browsing_uuid, FOLDER_BROWSING_UUID_LEN);
    _exit(4);  // the CONNECT response never comes: not reached in time
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_ready(ready[0]));
  phone.modem_setup();
  phone.obex(silence());                        // CONNECT
  phone.obex(answer(H("a0 00 03") + OK_LINE));  // DISCONNECT
  phone.start();
  ASSERT_TRUE(phone.wait_requests(3, 30000));
  EXPECT_EQ(interrupt(pid), VORN_INTERRUPT_STATUS);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(req[2].bytes[0]), 0x80);
  EXPECT_EQ(to_hex(req[3].bytes), "81 00 03");
  EXPECT_EQ(phone.rest(), "");
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
}

}  // namespace
