#include "common/serial/modem.h"

#include <atomic>
#include <string>
#include <thread>

#include "common/tools/state.h"
#include "tests/common/serial/port_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WaitCase {
  const char* what;
  std::string phone;  // what the modem sends before the wait
  const char* awaited;
  int32_t awaited_len;
  const char* failure;
  int32_t failure_len;
  int result;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.what; }

class WaitForTest : public PortTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(WaitForTest, Answers) {
  const WaitCase& c = GetParam();
  if (!c.phone.empty()) phone_says(c.phone);
  EXPECT_EQ(vorn_waitFor(port, c.awaited, c.awaited_len, c.failure, c.failure_len), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WaitForTest,
    testing::Values(
        WaitCase{"echo, empty line, OK", "\r\r\rATZ\r\r\nOK\r\n", "OK", 2, nullptr, 0, 0},
        WaitCase{"echo of a command", "AT+CBC\r\n+CBC: 0,100\r\n\r\nOK\r\n", "OK", 2, nullptr, 0, 0},
        WaitCase{"a line that begins with the text", "OKAY\r\n", "OK", 2, nullptr, 0, 0},
        WaitCase{"CONNECT with a speed", "AT*EOBEX\r\r\nCONNECT 115200\r\n", "CONNECT", 7,
                 "NO ANSWER", 9, 0},
        WaitCase{"the failure line", "\r\nNO ANSWER\r\n", "CONNECT", 7, "NO ANSWER", 9, -5},
        WaitCase{"the failure line after another", "\r\nRING\r\n\r\nNO ANSWER\r\n", "CONNECT", 7,
                 "NO ANSWER", 9, -5},
        WaitCase{"awaited length 0 takes an empty line", "\r\n", "OK", 0, nullptr, 0, 0},
        WaitCase{"silence", "", "OK", 2, nullptr, 0, -3},
        WaitCase{"lines that never match, then silence", "ERROR\r\nRING\r\n", "OK", 2, nullptr, 0, -3},
        WaitCase{"awaited length 79 reads", "OK\r\n", "OK", 79, nullptr, 0, 0}),
    [](const testing::TestParamInfo<WaitCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(PortTest, WaitForRefusesAnAwaitedLengthAbove79WithoutReading) {
  phone_says("OK\r\n");
  EXPECT_EQ(vorn_waitFor(port, "OK", 80, nullptr, 0), -1);
  EXPECT_EQ(v24HaveData(port), 4);
}

TEST_F(PortTest, TestCommStopsAtTheFirstOK) {
  phone_says("\r\nOK\r\n");
  EXPECT_EQ(vorn_testComm(port), 0);
  DosSleep(50);
  EXPECT_EQ(pty_recv(&pty, 100, 200), "\r\r\rATZ\r");
}

TEST_F(PortTest, TestCommWithASilentModemTriesBothCommandsAndStillGivesZero) {
  EXPECT_EQ(vorn_testComm(port), 0);
  EXPECT_EQ(pty_recv(&pty, 14, 2000), "\r\r\rATZ\rAT+CBC\r");
}

TEST_F(PortTest, DrainReturnsAtOnceWhenNothingWaits) {
  auto t0 = Clock::now();
  EXPECT_EQ(vorn_drain_serial(port), 0);
  EXPECT_EQ(vorn_drain_serial(0), 0);
  EXPECT_LT(ms_since(t0), 1000);
}

TEST_F(PortTest, DrainGivesUpOnAModemThatNeverStops) {
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      pty_send(&pty, "+CRING: VOICE\r\n");
      DosSleep(10);
    }
  });
  ASSERT_TRUE(queued(1));
  auto t0 = Clock::now();
  EXPECT_EQ(vorn_drain_serial(port), 0);
  int64_t spent = ms_since(t0);
  stop = true;
  chatter.join();
  // 102 flushes, 100 ms apart: about 10.2 s, never unbounded.
  EXPECT_GE(spent, 10000);
  EXPECT_LT(spent, 30000);
}

TEST(ModemOpen, AMissingDevicePrintsTwoLinesAndEndsWithStatusOne) {
  std::string dir = make_temp_dir("modem");
  ASSERT_TRUE(write_file(dir + "/plain", "x"));
  for (const std::string& name : {dir + "/missing", dir + "/plain"}) {
    RunResult r = run_in_child([&] { vorn_openPort(name.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error opening " + name + " \n\r");
    EXPECT_EQ(r.err, "ERROR: Could not open port " + name + ".\n");
  }
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
}

TEST(ModemOpen, OpenAndCloseMoveTheState) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  port_handle h = vorn_openPort(pty.slave_name.c_str());
  EXPECT_NE(h, 0u);
  EXPECT_EQ(vtools_get_state(), ST_CONNECTED);
  EXPECT_EQ(vorn_closePort(h), 0);
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
  // A close that fails still leaves the state at "not connected".
  vtools_set_state_inobex();
  EXPECT_EQ(vorn_closePort(h), 0);
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
  pty_close(&pty);
}

}  // namespace
