#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/serial/v24.h"
#include "tests/common/serial/port_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(PortTest, GetsTakesOneLineWithItsLineFeed) {
  phone_says("OK\r\nNEXT");
  char buf[80];
  EXPECT_EQ(v24Gets(port, buf, 79), 4);
  EXPECT_EQ(std::string(buf), "OK\r\n");
  // Nothing behind the line feed left the queue.
  EXPECT_EQ(v24HaveData(port), 4);
}

TEST_F(PortTest, GetsDeliversALongLineInPiecesOfTheLimit) {
  phone_says(std::string(100, 'x') + "\n");
  char buf[80];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(v24Gets(port, buf, 79), 79);
  EXPECT_EQ(buf[79], '\0');
  EXPECT_EQ(v24Gets(port, buf, 79), 22);
  EXPECT_EQ(std::string(buf), std::string(21, 'x') + "\n");
}

TEST_F(PortTest, GetsRefusesALimitBelowTwoWithoutReading) {
  phone_says("OK\r\n");
  char buf[8];
  EXPECT_EQ(v24Gets(port, buf, 0), -1);
  EXPECT_EQ(v24Gets(port, buf, 1), -1);
  EXPECT_EQ(v24HaveData(port), 4);
}

TEST_F(PortTest, SilenceGivesAnEmptyLineAfterTheReadTimeOut) {
  char buf[80];
  memset(buf, 'z', sizeof buf);
  auto t0 = Clock::now();
  EXPECT_EQ(v24Gets(port, buf, 79), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_GE(ms_since(t0), static_cast<int64_t>(PORT_READ_TIMEOUT_MS) - 50);
  EXPECT_EQ(v24Read(port, buf, 10), 0);  // 0, not -1
}

TEST_F(PortTest, ReadReturnsAsSoonAsEverythingAskedForCame) {
  std::thread phone([&] {
    DosSleep(50);
    pty_send(&pty, "abc");
    DosSleep(50);
    pty_send(&pty, "def");
  });
  char buf[6];
  auto t0 = Clock::now();
  EXPECT_EQ(v24Read(port, buf, 6), 6);
  EXPECT_LT(ms_since(t0), static_cast<int64_t>(PORT_READ_TIMEOUT_MS));
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  phone.join();
}

TEST_F(PortTest, WritesReachThePhone) {
  EXPECT_EQ(v24Write(port, "\x80\x00\x03", 3), 3);
  EXPECT_EQ(v24Puts(port, "AT*EOBEX\r"), 9);
  EXPECT_EQ(v24Puts(port, ""), 0);
  EXPECT_EQ(pty_recv(&pty, 12, 2000), std::string("\x80\x00\x03" "AT*EOBEX\r", 12));
}

TEST_F(PortTest, HaveDataCountsAndFlushDrops) {
  EXPECT_EQ(v24HaveData(port), 0);
  phone_says("12345");
  EXPECT_EQ(v24HaveData(port), 5);
  EXPECT_EQ(v24FlushRxQueue(port), 0);
  EXPECT_EQ(v24HaveData(port), 0);
}

TEST(V24NoPort, ZeroHandleIsRefusedWithoutAServiceCall) {
  v24LastResult = 1234;
  EXPECT_EQ(v24Puts(0, "ATZ\r"), -1);
  EXPECT_EQ(v24HaveData(0), -1);
  EXPECT_EQ(v24FlushRxQueue(0), 5);
  EXPECT_EQ(v24LastResult, 1234);
  EXPECT_EQ(v24Read(0, nullptr, 1), -1);  // the system refuses it
}

TEST(V24Open, AMissingDeviceOrAPlainFileIsNotOpened) {
  std::string dir = make_temp_dir("v24");
  ASSERT_TRUE(write_file(dir + "/plain", "not a port"));
  for (const std::string& name : {dir + "/missing", dir + "/plain", dir}) {
    SCOPED_TRACE(name);
    RunResult r = run_in_child([&] {
      port_handle h = 0;
      int rc = v24OpenPort(name.c_str(), &h, 1);
      fflush(stdout);
      _exit(rc == 1 && h == 0 ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Error opening " + name + " \n\r");
  }
}

TEST(V24Open, TheLineIsRawWhileOpenAndRestoredAfterClose) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  termios cooked{};
  ASSERT_EQ(tcgetattr(pty.slave_keep, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_iflag |= ICRNL | IXON;
  cooked.c_oflag |= OPOST;
  ASSERT_EQ(tcsetattr(pty.slave_keep, TCSANOW, &cooked), 0);

  port_handle h = 0;
  ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &h, 1), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);

  EXPECT_EQ(v24ClosePort(h), 0);
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), static_cast<tcflag_t>(ICRNL | IXON));
  pty_close(&pty);
}

}  // namespace
