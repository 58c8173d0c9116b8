#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/serial/v24.h"
#include "tests/common/serial/port_fixture.h"

namespace {

// A line is read one byte at a time: nothing behind the line feed leaves the
// queue (after "CONNECT\r\n" the phone's first packet must stay there).
TEST_F(PortTest, ALineReadTakesOneLineWithItsLineFeed) {
  phone_says("OK\r\nNEXT");
  char buf[80];
  EXPECT_EQ(v24Gets_t(port, buf, 79, 2000), 4);
  EXPECT_EQ(std::string(buf), "OK\r\n");
  EXPECT_EQ(v24HaveData(port), 4);
}

TEST_F(PortTest, ALineReadDeliversALongLineInPiecesOfTheLimit) {
  phone_says(std::string(100, 'x') + "\n");
  char buf[80];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(v24Gets_t(port, buf, 79, 2000), 79);
  EXPECT_EQ(buf[79], '\0');
  EXPECT_EQ(v24Gets_t(port, buf, 79, 2000), 22);
  EXPECT_EQ(std::string(buf), std::string(21, 'x') + "\n");
}

TEST_F(PortTest, ALineReadRefusesALimitBelowTwoWithoutReading) {
  phone_says("OK\r\n");
  char buf[8];
  EXPECT_EQ(v24Gets_t(port, buf, 0, 100), -1);
  EXPECT_EQ(v24Gets_t(port, buf, 1, 100), -1);
  EXPECT_EQ(v24HaveData(port), 4);
}

// The one test of the port layer that waits out the real read time-out: a
// line read whose total wait is longer gives up after one read time-out of
// silence, with an empty line.
TEST_F(PortTest, SilenceGivesAnEmptyLineAfterTheReadTimeOut) {
  os_set_port_read_timeout(PORT_READ_TIMEOUT_MS);
  char buf[80];
  memset(buf, 'z', sizeof buf);
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(v24Gets_t(port, buf, 79, 10 * PORT_READ_TIMEOUT_MS), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_GE(ms_since(t0), static_cast<int64_t>(PORT_READ_TIMEOUT_MS) - 50);
  EXPECT_LT(ms_since(t0), 10 * static_cast<int64_t>(PORT_READ_TIMEOUT_MS));
  os_set_port_read_timeout(SHORT_READ_TIMEOUT_MS);
  EXPECT_EQ(v24Read(port, buf, 10), 0);  // 0, not -1
}

struct TimedLineCase {
  const char* what;
  std::string phone;  // what the phone sends, one byte every `pause_ms`
  int pause_ms;
  uint32_t wait_ms;
  int result;        // for a trickle: at least 1, and fewer than all
  std::string line;  // for a trickle: what came is the start of this
  bool trickle;
};

void PrintTo(const TimedLineCase& c, std::ostream* os) { *os << c.what; }

class TimedLine : public PortTest, public testing::WithParamInterface<TimedLineCase> {};

// v24Gets_t ends by its deadline even while bytes keep trickling in.
TEST_P(TimedLine, EndsWithTheLineOrByTheDeadline) {
  const TimedLineCase& c = GetParam();
  if (!c.phone.empty()) phone_sends(c.phone, 1, c.pause_ms);
  char buf[80];
  memset(buf, 'z', sizeof buf);
  int64_t t0 = harness::now_ms();
  int n = v24Gets_t(port, buf, 79, c.wait_ms);
  int64_t spent = ms_since(t0);
  EXPECT_LT(spent, static_cast<int64_t>(c.wait_ms) + 1000);
  if (c.trickle) {
    EXPECT_GE(n, 1);
    EXPECT_LT(n, static_cast<int>(c.line.size()));
    EXPECT_EQ(c.line.substr(0, static_cast<size_t>(n < 0 ? 0 : n)), std::string(buf));
    return;
  }
  EXPECT_EQ(n, c.result);
  EXPECT_EQ(std::string(buf), c.line);
}

INSTANTIATE_TEST_SUITE_P(Lines, TimedLine,
                         testing::Values(TimedLineCase{"a whole line", "OK\r\nMORE", 0, 2000, 4,
                                                       "OK\r\n", false},
                                         TimedLineCase{"silence", "", 0, 100, 0, "", false},
                                         TimedLineCase{"a byte every 150 ms", "ABCDEFG\r\n", 150,
                                                       400, 0, "ABCDEFG\r\n", true}),
                         [](const testing::TestParamInfo<TimedLineCase>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST_F(PortTest, ReadReturnsAsSoonAsEverythingAskedForCame) {
  os_set_port_read_timeout(PORT_READ_TIMEOUT_MS);
  phone_sends("abcdef", 3, 50, 50);
  char buf[6];
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(v24Read(port, buf, 6), 6);
  EXPECT_LT(ms_since(t0), static_cast<int64_t>(PORT_READ_TIMEOUT_MS));
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

// A read of what is queued never waits: nothing gives 0 at once, even with
// the real read time-out, and bytes are taken up to the count asked for,
// the rest left queued.
TEST_F(PortTest, AReadOfWhatIsQueuedNeverWaits) {
  os_set_port_read_timeout(PORT_READ_TIMEOUT_MS);
  char buf[8] = {};
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(v24ReadQueued(port, buf, sizeof buf), 0);
  EXPECT_LT(ms_since(t0), static_cast<int64_t>(PORT_READ_TIMEOUT_MS) / 2);
  phone_says("abcdef");
  EXPECT_EQ(v24ReadQueued(port, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(v24HaveData(port), 2);
  EXPECT_EQ(v24ReadQueued(port, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
}

TEST_F(PortTest, WritesReachThePhone) {
  EXPECT_EQ(v24Write(port, "\x80\x00\x03", 3), 3);
  EXPECT_EQ(v24Puts(port, "AT*EOBEX\r"), 9);
  EXPECT_EQ(v24Puts(port, ""), 0);
  EXPECT_EQ(pty_recv(&pty, 12, 2000), std::string("\x80\x00\x03"
                                                  "AT*EOBEX\r",
                                                  12));
}

TEST_F(PortTest, HaveDataCountsAndFlushDrops) {
  EXPECT_EQ(v24HaveData(port), 0);
  phone_says("12345");
  EXPECT_EQ(v24HaveData(port), 5);
  EXPECT_EQ(v24FlushRxQueue(port), 0);
  EXPECT_EQ(v24HaveData(port), 0);
}

// After the phone went away the count fails; it never repeats an old one.
TEST_F(PortTest, AHungUpLineGivesNoCountAndFailedReads) {
  phone_says("12345");
  ASSERT_EQ(v24HaveData(port), 5);
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(v24HaveData(port), -1);
  EXPECT_EQ(port->last_result, static_cast<int32_t>(OS_LINE_HUNG_UP));
  char buf[80];
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(v24Gets_t(port, buf, 79, 5000), -1);
  EXPECT_EQ(port->last_result, static_cast<int32_t>(OS_LINE_HUNG_UP));
  EXPECT_LT(ms_since(t0), 1000);  // not a wait for the time-out
}

TEST(V24NoPort, AClosedPortIsRefusedWithoutAServiceCall) {
  v24_port closed;
  EXPECT_FALSE(v24IsOpen(&closed));
  closed.last_result = 1234;
  EXPECT_EQ(v24Puts(&closed, "ATZ\r"), -1);
  EXPECT_EQ(v24HaveData(&closed), -1);
  EXPECT_EQ(v24FlushRxQueue(&closed), 5);
  EXPECT_EQ(closed.last_result, 1234);
  EXPECT_EQ(v24Read(&closed, nullptr, 1), -1);  // the system refuses it
}

TEST(V24Open, AMissingDeviceOrAPlainFileIsNotOpened) {
  std::string dir = make_temp_dir("v24");
  ASSERT_TRUE(write_file(dir + "/plain", "not a port"));
  for (const std::string& name : {dir + "/missing", dir + "/plain", dir}) {
    SCOPED_TRACE(name);
    RunResult r = run_in_child([&] {
      v24_port p;
      int rc = v24OpenPort(name.c_str(), &p);
      fflush(stdout);
      _exit(rc == 1 && !v24IsOpen(&p) && p.open_result != 0 ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
    // The caller reports it (report_setup: tests/common/dialogue/modem_test.cpp).
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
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

  v24_port h;
  ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &h), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);

  EXPECT_EQ(v24ClosePort(&h), 0);
  EXPECT_FALSE(v24IsOpen(&h));
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), static_cast<tcflag_t>(ICRNL | IXON));
  pty_close(&pty);
}

// The settings of a line field by field (a struct compare would also compare
// the padding between them).
void expect_same_line(const termios& before, const termios& after) {
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_line, before.c_line);
  for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc " << i;
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// While one program holds the device a second open fails at once and
// touches nothing; the holder keeps working; after its close the device is
// free again.
TEST(V24Open, ASecondOpenOfAHeldDeviceFailsAtOnce) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  v24_port first;
  ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &first), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave_keep, &before), 0);

  RunResult r = run_in_child(
      [&] {
        v24_port second;
        int rc = v24OpenPort(pty.slave_name.c_str(), &second);
        fflush(stdout);
        _exit(rc == 1 && !v24IsOpen(&second) &&
                      second.open_result == static_cast<int32_t>(OS_DEVICE_IN_USE)
                  ? 0
                  : 1);
      },
      5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // the caller reports a busy device itself
  EXPECT_LT(r.elapsed_ms, 2000);

  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave_keep, &after), 0);
  expect_same_line(before, after);
  EXPECT_EQ(v24Write(&first, "AT\r", 3), 3);
  EXPECT_EQ(pty_recv(&pty, 3, 2000), "AT\r");
  ASSERT_TRUE(pty_send(&pty, "OK\r\n"));
  char line[80];
  EXPECT_EQ(v24Gets_t(&first, line, 79, 2000), 4);

  EXPECT_EQ(v24ClosePort(&first), 0);
  v24_port again;
  EXPECT_EQ(v24OpenPort(pty.slave_name.c_str(), &again), 0);
  if (v24IsOpen(&again)) v24ClosePort(&again);
  pty_close(&pty);
}

int exclusive(int fd) {
  int on = -1;
  return ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
}

// TIOCEXCL keeps other programs out while we hold the line; it is ours to
// clear only when we set it.
TEST(V24Open, ExclusiveUseIsSetWhileOpenAndGivenBack) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  v24_port h;
  ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &h), 0);
  EXPECT_EQ(exclusive(pty.slave_keep), 1);
  EXPECT_EQ(v24ClosePort(&h), 0);
  EXPECT_EQ(exclusive(pty.slave_keep), 0);
  if (geteuid() == 0) {  // only root may open a line that is exclusive already
    ASSERT_EQ(ioctl(pty.slave_keep, TIOCEXCL), 0);
    ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &h), 0);
    EXPECT_EQ(v24ClosePort(&h), 0);
    EXPECT_EQ(exclusive(pty.slave_keep), 1);
  }
  pty_close(&pty);
}

struct RateCase {
  uint32_t rate;
  bool taken;
  speed_t speed;  // the line's speed afterwards
};

TEST_F(PortTest, SetParametersSetsARealRateAndRefusesAnUnknownOne) {
  const RateCase cases[] = {{9600, true, B9600},     {115200, true, B115200},
                            {921600, true, B921600}, {12345, false, B921600},
                            {0, false, B921600},     {57600, true, B57600}};
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.rate);
    int rc = v24SetParameters(port, c.rate);
    EXPECT_EQ(rc == 0, c.taken) << rc;
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
  }
}

// A pty has no DTR: the drop fails at once instead of waiting its second.
TEST_F(PortTest, DroppingDtrFailsAtOnceOnALineWithoutIt) {
  int64_t t0 = harness::now_ms();
  EXPECT_NE(v24DropDtr(port), 0);
  EXPECT_LT(ms_since(t0), static_cast<int64_t>(V24_DTR_DROP_MS));
  EXPECT_EQ(v24Write(port, "x", 1), 1);  // the line is still usable
}

}  // namespace
