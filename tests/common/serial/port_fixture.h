// A port opened on the slave side of a pty pair; the test plays the phone
// on the master side.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/serial/v24.h"
#include "tests/support/support.h"

struct PortTest : testing::Test {
  PtyPair pty;
  port_handle port = 0;

  void SetUp() override {
    ASSERT_TRUE(pty_open(&pty));
    ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &port, 1), 0);
    ASSERT_NE(port, 0u);
  }
  void TearDown() override {
    if (port != 0) v24ClosePort(port);
    pty_close(&pty);
  }
  // Waits (bounded) until the port sees `n` queued bytes.
  bool queued(int n) {
    for (int i = 0; i < 2000; ++i) {
      if (v24HaveData(port) >= n) return true;
      DosSleep(1);
    }
    return false;
  }
  void phone_says(const std::string& bytes) {
    ASSERT_TRUE(pty_send(&pty, bytes));
    ASSERT_TRUE(queued(static_cast<int>(bytes.size())));
  }
};

inline int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}
