// A port opened on the slave side of a pty pair; the test plays the phone
// on the master side. The port's read time-out is short here (the tests
// that are about it set the real one), and every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "common/serial/v24.h"
#include "tests/support/support.h"

constexpr uint32_t SHORT_READ_TIMEOUT_MS = 200;
constexpr int PHONE_WRITE_BOUND_MS = 10000;  // a phone nobody reads from gives up

// Milliseconds since `t0`, a reading of harness::now_ms().
inline int64_t ms_since(int64_t t0) { return harness::now_ms() - t0; }

// Writes `bytes` to `fd` in pieces of `chunk`, `pause_ms` apart; gives up
// when the other side does not take them within PHONE_WRITE_BOUND_MS.
inline bool send_in_chunks(int fd, const std::string& bytes, size_t chunk, int pause_ms) {
  int64_t t0 = harness::now_ms();
  for (size_t at = 0; at < bytes.size();) {
    pollfd pfd{fd, POLLOUT, 0};
    if (ms_since(t0) > PHONE_WRITE_BOUND_MS || poll(&pfd, 1, 100) < 0) return false;
    if (!(pfd.revents & POLLOUT)) continue;
    size_t piece = std::min(chunk, bytes.size() - at);
    ssize_t n = write(fd, bytes.data() + at, piece);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
    if (pause_ms > 0 && at < bytes.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return true;
}

struct PortTest : testing::Test {
  PtyPair pty;
  v24_port link;
  v24_port* port = &link;
  uint32_t old_timeout = 0;
  std::thread phone;

  void SetUp() override {
    old_timeout = os_set_port_read_timeout(SHORT_READ_TIMEOUT_MS);
    ASSERT_TRUE(pty_open(&pty));
    // The phone's writes never block: a test that fails cannot hang on them.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), port), 0);
    ASSERT_TRUE(v24IsOpen(port));
  }
  void TearDown() override {
    if (phone.joinable()) phone.join();
    os_interrupt_clear();  // a test's interrupt ends with it
    if (v24IsOpen(port)) v24ClosePort(port);
    pty_close(&pty);
    os_set_port_read_timeout(old_timeout);
  }
  // Waits (bounded) until the port sees `n` queued bytes.
  bool queued(int n) {
    for (int i = 0; i < 2000; ++i) {
      if (v24HaveData(port) >= n) return true;
      DosSleep(1);
    }
    return false;
  }
  // The phone says this, and the test goes on once it is all queued.
  void phone_says(const std::string& bytes) {
    ASSERT_TRUE(pty_send(&pty, bytes));
    ASSERT_TRUE(queued(static_cast<int>(bytes.size())));
  }
  // The phone says this from a thread of its own, in pieces.
  void phone_sends(std::string bytes, size_t chunk, int pause_ms, int first_pause_ms = 0) {
    phone = std::thread([this, bytes = std::move(bytes), chunk, pause_ms, first_pause_ms] {
      if (first_pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(first_pause_ms));
      send_in_chunks(pty.master, bytes, chunk, pause_ms);
    });
  }
  // The line goes away after `after_ms`, as when the phone's cable is pulled.
  void phone_hangs_up(bool close_master, int after_ms) {
    phone = std::thread([this, close_master, after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      if (close_master) {
        close(pty.master);
        pty.master = -1;
      } else {
        ioctl(pty.slave_keep, TIOCVHANGUP);
      }
    });
  }
  // An interrupt raised from the phone's thread, as a cancel from another
  // thread raises it, once `ready` holds (asked every millisecond, for at
  // most PHONE_WRITE_BOUND_MS): at the moment the test waits for.
  void interrupt_when(std::function<bool()> ready) {
    ASSERT_EQ(os_interrupt_init(), NO_ERROR);
    phone = std::thread([ready = std::move(ready)] {
      for (int64_t t0 = harness::now_ms(); !ready() && ms_since(t0) < PHONE_WRITE_BOUND_MS;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      os_interrupt_raise(SIGINT);
    });
  }
  // Whether the port took every byte the phone said.
  bool all_taken() const { return pty_queued(&pty) == 0; }
};
