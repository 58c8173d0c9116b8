/*
 * Drives the modem functions over a pseudo-terminal: the test plays the phone on the master side
 * while the code under test reads and writes the slave as its port. The phone's words are either
 * sent before the call or come from a helper thread while the call runs. Calls expected to end the
 * process, and those whose log is checked, run in a child, whose status, output and log file carry
 * the result back. The results keep apart an answer, a failure line, silence and a lost line, and
 * the timed cases check that no wait outlives its bound.
 */
#include "common/serial/modem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/tools/state.h"
#include "tests/common/serial/port_fixture.h"

namespace {

// One call of vorn_waitFor and its expected result. The lengths are passed separately from the
// texts, so a case can ask for less or more than the text holds; a null failure with length 0
// means that no line counts as a failure.
struct WaitCase {
  const char* what;
  std::string phone;  // what the modem sends before the wait
  const char* awaited;
  int32_t awaited_len;
  const char* failure;
  int32_t failure_len;
  int result;
};

// GoogleTest picks this up by argument-dependent lookup, so a failing case shows its description
// instead of the raw bytes of the struct.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.what; }

class WaitForTest : public PortTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(WaitForTest, Answers) {
  const WaitCase& c = GetParam();
  if (!c.phone.empty()) phone_says(c.phone);
  EXPECT_EQ(vorn_waitFor(port, c.awaited, c.awaited_len, c.failure, c.failure_len), c.result);
}

// Only the first awaited_len bytes of a line have to match: OKAY passes for OK with length 2, and
// CONNECT 115200 for CONNECT with length 7. With length 0 even an empty line matches. Lines that
// match neither text are passed over, so RING before NO ANSWER still gives -5, and ERROR followed
// by silence gives -3, since ERROR was not named as the failure.
INSTANTIATE_TEST_SUITE_P(
    Lines, WaitForTest,
    testing::Values(
        WaitCase{"echo, empty line, OK", "\r\r\rATZ\r\r\nOK\r\n", "OK", 2, nullptr, 0, 0},
        WaitCase{"echo of a command", "AT+CBC\r\n+CBC: 0,100\r\n\r\nOK\r\n", "OK", 2, nullptr, 0,
                 0},
        WaitCase{"a line that begins with the text", "OKAY\r\n", "OK", 2, nullptr, 0, 0},
        WaitCase{"CONNECT with a speed", "AT*EOBEX\r\r\nCONNECT 115200\r\n", "CONNECT", 7,
                 "NO ANSWER", 9, 0},
        WaitCase{"the failure line", "\r\nNO ANSWER\r\n", "CONNECT", 7, "NO ANSWER", 9, -5},
        WaitCase{"the failure line after another", "\r\nRING\r\n\r\nNO ANSWER\r\n", "CONNECT", 7,
                 "NO ANSWER", 9, -5},
        WaitCase{"awaited length 0 takes an empty line", "\r\n", "OK", 0, nullptr, 0, 0},
        WaitCase{"silence", "", "OK", 2, nullptr, 0, -3},
        WaitCase{"lines that never match, then silence", "ERROR\r\nRING\r\n", "OK", 2, nullptr, 0,
                 -3},
        WaitCase{"awaited length 79 reads", "OK\r\n", "OK", 79, nullptr, 0, 0}),
    [](const testing::TestParamInfo<WaitCase>& i) { return "case" + std::to_string(i.index); });

// The largest length accepted is 79. The four bytes of the reply must still be queued afterwards,
// which shows that the refusal comes before the first read.
TEST_F(PortTest, WaitForRefusesAnAwaitedLengthAbove79WithoutReading) {
  phone_says("OK\r\n");
  EXPECT_EQ(vorn_waitFor(port, "OK", 80, nullptr, 0), -1);
  EXPECT_EQ(v24HaveData(port), 4);
}

// A phone that keeps printing a line that is never the answer.
struct ChattyPhone {
  // Declared before the thread, so it is initialised by the time the thread can read it.
  std::atomic<bool> stop{false};
  std::thread thread;
  // The thread captures this, so the object must stay where it was built until the destructor has
  // joined. The line is taken by value and moved into the thread, which then depends on no string
  // of the caller.
  ChattyPhone(int master, std::string line, int every_ms) {
    thread = std::thread([this, master, line = std::move(line), every_ms] {
      // The count ends the chatter after about 20 s even if nobody sets stop: at 300 ms a line,
      // 20000 / 300 gives 66 rounds.
      for (int i = 0; i < 20000 / every_ms && !stop; ++i) {
        send_in_chunks(master, line, line.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
  }
  // The join is required, since destroying a std::thread that is still joinable terminates the
  // process. It may take up to one pause of every_ms, because stop is only looked at between
  // lines.
  ~ChattyPhone() {
    stop = true;
    thread.join();
  }
};

struct ChattyCase {
  const char* line;
  bool whole_bound;  // vorn_waitFor with MODEM_WAIT_MS, else vorn_waitFor_t with 1200 ms
};

void PrintTo(const ChattyCase& c, std::ostream* os) {
  *os << (c.whole_bound ? "vorn_waitFor " : "") << c.line;
}

// Checks the bound on the whole wait, as opposed to the time-out of a single read.
class Chatty : public PortTest, public testing::WithParamInterface<ChattyCase> {};

// A line every 300 ms: never a read time-out's silence (1 s here).
TEST_P(Chatty, TheWaitEndsAfterItsTotalTime) {
  // The read time-out is longer than the 300 ms between lines, so a read finds a new line before
  // it expires. Only the total time can then end the wait.
  os_set_port_read_timeout(1000);
  ChattyPhone chatty(pty.master, GetParam().line, 300);
  uint32_t total = GetParam().whole_bound ? MODEM_WAIT_MS : 1200;
  int64_t t0 = harness::now_ms();
  int rc = GetParam().whole_bound ? vorn_waitFor(port, "OK", 2, nullptr, 0)
                                  : vorn_waitFor_t(port, "OK", 2, "NO ANSWER", 9, total);
  int64_t spent = ms_since(t0);
  EXPECT_EQ(rc, VORN_ERR_NOTHING);
  // For a total of 1200 ms the accepted span is 1190 up to, but not including, 2700 ms. The 10 ms
  // allow for clock rounding, the 1500 ms for a last read of up to 1 s and some scheduling delay.
  EXPECT_GE(spent, static_cast<int64_t>(total) - 10);
  EXPECT_LT(spent, static_cast<int64_t>(total) + 1500);
}

INSTANTIATE_TEST_SUITE_P(Urc, Chatty,
                         testing::Values(ChattyCase{"+CIEV: 1,1\r\n", false},
                                         ChattyCase{"\r\nRING\r\n", false},
                                         ChattyCase{"\r\nRING\r\n", true}),
                         [](const testing::TestParamInfo<ChattyCase>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST_F(PortTest, ALostLineEndsAWaitAtOnce) {
  // Both forms of hang-up must give the same result: the master kept open, then the master closed.
  for (bool close_master : {false, true}) {
    SCOPED_TRACE(close_master);
    phone_hangs_up(close_master, 100);
    int64_t t0 = harness::now_ms();
    EXPECT_EQ(vorn_waitFor_t(port, "CONNECT", 7, "NO ANSWER", 9, MODEM_WAIT_OBEX_MS),
              VORN_ERR_LINE_LOST);
    EXPECT_LT(ms_since(t0), 3000);
    phone.join();
    // The port is closed before its pty, and both are replaced in the fixture's own members, so
    // that the next round works on the new line.
    if (!close_master) {  // a fresh line for the second case
      v24ClosePort(port);
      pty_close(&pty);
      ASSERT_TRUE(pty_open(&pty));
      ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), &port, 1), 0);
    }
  }
}

// What the modem answers to ATZ and to AT+CBC; "-" for silence, "HANGUP"
// for a line that goes away when the command comes.
struct CommCase {
  const char* what;
  std::string to_atz;
  // Empty when AT+CBC must not be sent at all: the phone then stops listening after its first
  // answer.
  std::string to_cbc;
  int result;
  std::string sent;  // what the phone heard
};

void PrintTo(const CommCase& c, std::ostream* os) { *os << c.what; }

// Checks both the result of vorn_testComm and the exact bytes it sent, so a command too many fails
// as surely as a wrong result.
class TestComm : public PortTest, public testing::WithParamInterface<CommCase> {};

TEST_P(TestComm, Results) {
  const CommCase& c = GetParam();
  std::string heard;
  phone = std::thread([&] {
    heard = pty_recv_until(&pty, "ATZ\r", 3000);
    auto answer = [&](const std::string& reply) {
      if (reply == "HANGUP") {
        close(pty.master);
        // Marks the master as gone, so that the test does not read from a closed descriptor after
        // the join.
        pty.master = -1;
      } else if (reply != "-") {
        send_in_chunks(pty.master, reply, reply.size(), 0);
      }
      return reply != "HANGUP";
    };
    if (!answer(c.to_atz) || c.to_cbc.empty()) return;
    heard += pty_recv_until(&pty, "AT+CBC\r", 3000);
    answer(c.to_cbc);
  });
  EXPECT_EQ(vorn_testComm(port), c.result);
  // heard and pty.master belong to the phone thread until this join; reading them earlier would be
  // a data race.
  phone.join();
  // Collects what was sent after the phone stopped listening. An AT+CBC sent although ATZ had been
  // answered with OK would show up here and break the comparison.
  if (pty.master >= 0) heard += pty_recv(&pty, 100, 100);
  EXPECT_EQ(heard, c.sent);
}

// ERROR is no answer to either command: after ERROR to ATZ the call still tries AT+CBC, and ERROR
// to both ends like silence. A line lost during the first wait ends the call without a second
// command.
INSTANTIATE_TEST_SUITE_P(
    Modems, TestComm,
    testing::Values(CommCase{"OK to ATZ", "\r\nOK\r\n", "", VORN_OK, "\r\r\rATZ\r"},
                    CommCase{"OK to AT+CBC only", "-", "\r\n+CBC: 0,80\r\n\r\nOK\r\n", VORN_OK,
                             "\r\r\rATZ\rAT+CBC\r"},
                    CommCase{"silent", "-", "-", VORN_ERR_NOTHING, "\r\r\rATZ\rAT+CBC\r"},
                    CommCase{"ERROR to both", "\r\nERROR\r\n", "\r\nERROR\r\n", VORN_ERR_NOTHING,
                             "\r\r\rATZ\rAT+CBC\r"},
                    CommCase{"the line goes away", "HANGUP", "", VORN_ERR_LINE_LOST,
                             "\r\r\rATZ\r"}),
    [](const testing::TestParamInfo<CommCase>& i) { return "case" + std::to_string(i.index); });

// Here the line is gone before the first write, which gives VORN_ERR_FAILED; a line lost while
// waiting for the answer gives VORN_ERR_LINE_LOST.
TEST_F(PortTest, TestCommOnALineThatIsGoneFailsToWrite) {
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(vorn_testComm(port), VORN_ERR_FAILED);
}

TEST_F(PortTest, DrainReturnsAtOnceWhenNothingWaits) {
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_drain_serial(port), 0);
  EXPECT_EQ(vorn_drain_serial(0), 0);
  EXPECT_LT(ms_since(t0), 1000);
}

TEST_F(PortTest, DrainThrowsAwayWhatThePhoneSendsUntilItStops) {
  std::string chatter;
  for (int i = 0; i < 20; ++i) chatter += "+CRING: VOICE\r\n";
  phone_sends(chatter, 15, 25);  // about half a second of it
  // The drain returns at once on an empty line, so something must be queued before it starts or
  // the test would measure nothing.
  ASSERT_TRUE(queued(1));
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_drain_serial(port), 0);
  // 20 lines at 25 ms each take about 500 ms; at least 300 ms shows that the drain kept going
  // after its first flush.
  EXPECT_GE(ms_since(t0), 300);
  phone.join();
  DosSleep(static_cast<uint32_t>(MODEM_POLL_MS));
  EXPECT_LE(v24HaveData(port), 15);  // at most what came after the last flush
}

// The connection state as the process ends, on stderr: the state lives in
// the child, so the child has to tell.
void report_state() {
  char text[16];
  int n = snprintf(text, sizeof text, "state %d\n", vtools_get_state());
  // A failed write changes the status to 9, so the caller's check for status 1 fails as well.
  if (write(2, text, static_cast<size_t>(n)) < 0) _exit(9);
}

struct OpenCase {
  const char* what;
  std::string name;
  std::string reason;
};

TEST(ModemOpen, ADeviceThatCannotBeOpenedEndsWithTwoLinesAndStatusOne) {
  std::string dir = make_temp_dir("modem");
  ASSERT_TRUE(write_file(dir + "/plain", "x"));
  const OpenCase cases[] = {{"missing", dir + "/missing", "No such device."},
                            {"a plain file", dir + "/plain", "Not a serial device."},
                            {"a folder", dir, "Not a serial device."},
                            {"not a terminal", "/dev/null", "Not a serial device."}};
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_in_child([&] {
      // The hook runs as vorn_openPort ends the child, and adds the state line that closes the
      // expected stderr.
      os_set_exit_hook(report_state);
      vorn_openPort(c.name.c_str());
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error opening " + c.name + " \n\r");
    EXPECT_EQ(r.err, "ERROR: Could not open port " + c.name + ". " + c.reason + "\nstate 0\n");
  }
}

TEST(ModemOpen, ADeviceWithoutPermissionGivesTheGroupHint) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  // Root is not held back by permission bits, so the two cases differ: an ordinary user takes the
  // rights off the device, while root has the child give up its identity.
  bool root = geteuid() == 0;
  if (!root) {
    ASSERT_EQ(chmod(pty.slave_name.c_str(), 0), 0);
  }
  RunResult r = run_in_child([&] {
    // The group goes first, because after setuid the process would no longer have the right to
    // change it.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(7);
    vorn_openPort(pty.slave_name.c_str());
  });
  if (!root) chmod(pty.slave_name.c_str(), 0620);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR: Could not open port " + pty.slave_name +
                ". Permission denied: the user must be in the device's group (e.g. dialout).\n");
  pty_close(&pty);
}

TEST(ModemOpen, ABusyDeviceIsLeftAloneWithItsOwnMessage) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  port_handle holder = vorn_openPort(pty.slave_name.c_str());
  RunResult r = run_in_child(
      [&] {
        os_set_exit_hook(report_state);
        // The child inherits the connected state that the holder's open set in the parent; without
        // this reset, state 0 would not be what the refused open leaves.
        vtools_set_state_not_connected();
        vorn_openPort(pty.slave_name.c_str());
      },
      5000);
  EXPECT_EQ(r.status, 1);
  // Unlike a device that cannot be opened, a busy one gets no "Error opening" line on stdout.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERR: " + pty.slave_name + " is in use by another program.\nstate 0\n");
  // The holder still has its line.
  EXPECT_EQ(v24Puts(holder, "ATZ\r"), 4);
  EXPECT_EQ(pty_recv(&pty, 4, 2000), "ATZ\r");
  EXPECT_EQ(vorn_closePort(holder), 0);
  pty_close(&pty);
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
  // h was already closed above, so this close works on a stale handle; it still has to return 0
  // and leave ST_INOBEX.
  EXPECT_EQ(vorn_closePort(h), 0);
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
  pty_close(&pty);
}

// In OBEX mode the close drops DTR first (which fails at once on a pty, so
// no second is spent); in command mode it does not.
TEST(ModemClose, DropsDtrFirstWhenThePhoneMayBeInObexMode) {
  for (int32_t state : {ST_CONNECTED, ST_INOBEX}) {
    SCOPED_TRACE(state);
    PtyPair pty;
    ASSERT_TRUE(pty_open(&pty));
    std::string dir = make_temp_dir("modem-close");
    RunResult r = run_in_child(
        [&] {
          // The log is created in the current folder, so changing to a fresh one first leaves
          // exactly one file there for the parent to find.
          if (chdir(dir.c_str()) != 0 || log_open() != 0) _exit(2);
          port_handle h = vorn_openPort(pty.slave_name.c_str());
          if (state == ST_INOBEX) vtools_set_state_inobex();
          uint32_t t0 = 0, t1 = 0;
          DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t0, 4);
          vorn_closePort(h);
          DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t1, 4);
          // The unsigned difference stays right even if the millisecond counter wraps between the
          // two readings.
          _exit(vtools_get_state() == ST_NOT_CONNECTED && t1 - t0 < V24_DTR_DROP_MS ? 0 : 3);
        },
        10000);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names = folder_names(dir);
    ASSERT_EQ(names.size(), 1u);
    std::string log = read_file(dir + "/" + names[0]);
    size_t drop = log.find(" v24DropDtr\n\r");
    size_t close = log.find(" v24ClosePort\n\r");
    ASSERT_NE(close, std::string::npos);
    if (state == ST_INOBEX) {
      // A missing drop fails here too, since npos is the largest size_t and so never less than
      // close.
      EXPECT_LT(drop, close);
    } else {
      EXPECT_EQ(drop, std::string::npos);
    }
    pty_close(&pty);
  }
}

// The AT dialogue is in the log as text: every command, every reply line.
TEST_F(PortTest, TheAtDialogueIsTracedAsText) {
  std::string dir = make_temp_dir("modem-trace");
  phone = std::thread([&] {
    pty_recv_until(&pty, "ATZ\r", 3000);
    send_in_chunks(pty.master, "ATZ\r\r\nOK\r\n", 10, 0);
  });
  RunResult r = run_in_child(
      [&] {
        if (chdir(dir.c_str()) != 0 || log_open() != 0) _exit(2);
        // The child uses the port it inherited, while the phone thread answers from the parent
        // over the same pty.
        _exit(vorn_testComm(port) == VORN_OK ? 0 : 3);
      },
      10000);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> names = folder_names(dir);
  ASSERT_EQ(names.size(), 1u);
  std::string log = read_file(dir + "/" + names[0]);
  size_t at = 0;
  for (const char* line : {" v24Puts sent \"\\r\\r\\rATZ\\r\"\n\r",
                           " v24Gets got \"ATZ\\r\\r\\n\"\n\r", " v24Gets got \"OK\\r\\n\"\n\r"}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    // The next search starts behind this match, so the three lines must appear in this order: the
    // command, its echo, then OK as a line of its own.
    at = found + 1;
  }
}

}  // namespace
