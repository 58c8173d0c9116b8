#include "common/dialogue/modem.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/session/session.h"
#include "common/tools/report.h"
#include "tests/common/serial/port_fixture.h"
#include "tests/support/counted_waits.h"

namespace {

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
  EXPECT_EQ(vorn_waitFor_t(port, c.awaited, c.awaited_len, c.failure, c.failure_len, MODEM_WAIT_MS),
            c.result);
}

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

// A switch's wait and a question end at the first final result code, the
// wrong one too (OK where CONNECT is awaited, CONNECT where OK is, CONNECT
// to a question): nothing more comes for the command, so no bound is
// waited out. The line that ended it is kept.
TEST_F(PortTest, TheFirstFinalResultCodeEndsTheWait) {
  const struct {
    const char* what;
    bool question;  // vorn_query_t, else vorn_waitReply_t
    const char* awaited;
    std::string phone;
    int result;
    const char* line;  // the refusal, or the question's answer
  } cases[] = {
      {"OK for CONNECT", false, "CONNECT", "AT*EOBEX\r\r\nOK\r\n", VR_FAILURE_LINE, "OK"},
      {"CONNECT for OK", false, "OK", "AT+MODE=22\r\r\nCONNECT\r\n", VR_FAILURE_LINE, "CONNECT"},
      {"lines that are no result, then OK", false, "CONNECT", "\r\nRING\r\n+CIEV: 1,1\r\nOK\r\n",
       VR_FAILURE_LINE, "OK"},
      {"the awaited reply with its speed", false, "CONNECT", "\r\nCONNECT 9600\r\n", VR_OK, ""},
      {"CONNECT to a question", true, "", "AT+CPROT=?\r\r\nCONNECT\r\n", VR_FAILURE_LINE,
       "CONNECT"},
      {"a refusal of a question", true, "", "\r\nERROR\r\n", VR_FAILURE_LINE, ""},
      {"a question's answer", true, "", "AT+CPROT=?\r\r\n+CPROT: (0)\r\n\r\nOK\r\n", VR_OK,
       "+CPROT: (0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phone_says(c.phone);
    char line[MODEM_LINE_LIMIT + 1] = {};
    int r = c.question
                ? vorn_query_t(port, "AT+CPROT=?", line, MODEM_WAIT_OBEX_MS)
                : vorn_waitReply_t(port, c.awaited, static_cast<int32_t>(std::strlen(c.awaited)),
                                   MODEM_WAIT_OBEX_MS, line);
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(line, c.line);
    v24FlushRxQueue(port);
    char drop[256];
    while (read(pty.master, drop, sizeof drop) > 0) {
    }
  }
}

TEST_F(PortTest, WaitForRefusesAnAwaitedLengthAbove79WithoutReading) {
  phone_says("OK\r\n");
  EXPECT_EQ(vorn_waitFor_t(port, "OK", 80, nullptr, 0, MODEM_WAIT_MS), -1);
  EXPECT_EQ(v24HaveData(port), 4);
}

// A phone that keeps printing a line that is never the answer.
struct ChattyPhone {
  std::atomic<bool> stop{false};
  std::thread thread;
  ChattyPhone(int master, std::string line, int every_ms) {
    thread = std::thread([this, master, line = std::move(line), every_ms] {
      for (int i = 0; i < 20000 / every_ms && !stop; ++i) {
        send_in_chunks(master, line, line.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
  }
  ~ChattyPhone() {
    stop = true;
    thread.join();
  }
};

class Chatty : public PortTest, public testing::WithParamInterface<const char*> {};

// A line every 300 ms: never a read time-out's silence (1 s here).
TEST_P(Chatty, TheWaitEndsAfterItsTotalTime) {
  os_set_port_read_timeout(1000);
  ChattyPhone chatty(pty.master, GetParam(), 300);
  constexpr uint32_t total = 1200;
  int64_t t0 = harness::now_ms();
  int rc = vorn_waitFor_t(port, "OK", 2, "NO ANSWER", 9, total);
  int64_t spent = ms_since(t0);
  EXPECT_EQ(rc, VR_NOTHING);
  EXPECT_GE(spent, static_cast<int64_t>(total) - 10);
  EXPECT_LT(spent, static_cast<int64_t>(total) + 1500);
}

INSTANTIATE_TEST_SUITE_P(Urc, Chatty, testing::Values("+CIEV: 1,1\r\n", "\r\nRING\r\n"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST_F(PortTest, ALostLineEndsAWaitAtOnce) {
  for (bool close_master : {false, true}) {
    SCOPED_TRACE(close_master);
    phone_hangs_up(close_master, 100);
    int64_t t0 = harness::now_ms();
    EXPECT_EQ(vorn_waitFor_t(port, "CONNECT", 7, "NO ANSWER", 9, MODEM_WAIT_OBEX_MS),
              VR_LINE_LOST);
    EXPECT_LT(ms_since(t0), 3000);
    phone.join();
    if (!close_master) {  // a fresh line for the second case
      v24ClosePort(port);
      pty_close(&pty);
      ASSERT_TRUE(pty_open(&pty));
      ASSERT_EQ(v24OpenPort(pty.slave_name.c_str(), port), 0);
    }
  }
}

// What the modem answers to ATZ and to AT+CBC; "-" for silence, "HANGUP"
// for a line that goes away when the command comes.
struct CommCase {
  const char* what;
  std::string to_atz;
  std::string to_cbc;
  int result;
  std::string sent;  // what the phone heard
};

void PrintTo(const CommCase& c, std::ostream* os) { *os << c.what; }

class TestComm : public PortTest, public testing::WithParamInterface<CommCase> {};

TEST_P(TestComm, Results) {
  const CommCase& c = GetParam();
  std::string heard;
  phone = std::thread([&] {
    heard = pty_recv_until(&pty, "ATZ\r", 3000);
    auto answer = [&](const std::string& reply) {
      if (reply == "HANGUP") {
        close(pty.master);
        pty.master = -1;
      } else if (reply != "-") {
        send_in_chunks(pty.master, reply, reply.size(), 0);
      }
      return reply != "HANGUP";
    };
    if (!answer(c.to_atz) || c.to_cbc.empty()) return;
    // AT+CBC comes once the ATZ's wait ran its whole course.
    heard += pty_recv_until(&pty, "AT+CBC\r", static_cast<int>(MODEM_WAIT_MS) + 5000);
    answer(c.to_cbc);
  });
  EXPECT_EQ(vorn_testComm(port), c.result);
  phone.join();
  if (pty.master >= 0) heard += pty_recv(&pty, 100, 100);
  EXPECT_EQ(heard, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Modems, TestComm,
    testing::Values(CommCase{"OK to ATZ", "\r\nOK\r\n", "", VR_OK, "\r\r\rATZ\r"},
                    CommCase{"OK to AT+CBC only", "-", "\r\n+CBC: 0,80\r\n\r\nOK\r\n", VR_OK,
                             "\r\r\rATZ\rAT+CBC\r"},
                    CommCase{"silent", "-", "-", VR_NOTHING, "\r\r\rATZ\rAT+CBC\r"},
                    CommCase{"ERROR to both", "\r\nERROR\r\n", "\r\nERROR\r\n", VR_NOTHING,
                             "\r\r\rATZ\rAT+CBC\r"},
                    CommCase{"the line goes away", "HANGUP", "", VR_LINE_LOST,
                             "\r\r\rATZ\r"}),
    [](const testing::TestParamInfo<CommCase>& i) { return "case" + std::to_string(i.index); });

// The quick test of the modes that guess, against the same modems, and
// against a line in OBEX mode ("OBEX": a Bad Request to the AT text).
struct QuickCase {
  const char* what;
  std::string to_atz;
  std::string to_cbc;  // empty: AT+CBC must not come
  int result;
  int heard;
  std::string sent;
  // The waits by design: the two commands given up after their silence,
  // or run to their whole course once a byte came.
  int64_t at_least_ms;
  int64_t below_ms;  // 0: no bound of its own
};

void PrintTo(const QuickCase& c, std::ostream* os) { *os << c.what; }

class TestCommQuick : public PortTest, public testing::WithParamInterface<QuickCase> {};

TEST_P(TestCommQuick, Results) {
  const QuickCase& c = GetParam();
  std::string heard_by_phone;
  phone = std::thread([&] {
    heard_by_phone = pty_recv_until(&pty, "ATZ\r", 3000);
    if (c.to_atz != "-") send_in_chunks(pty.master, c.to_atz, c.to_atz.size(), 0);
    if (c.to_cbc.empty()) return;
    heard_by_phone += pty_recv_until(&pty, "AT+CBC\r", static_cast<int>(MODEM_WAIT_MS) + 5000);
    if (c.to_cbc != "-") send_in_chunks(pty.master, c.to_cbc, c.to_cbc.size(), 0);
  });
  int heard = -1;
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_testCommQuick(port, &heard), c.result);
  int64_t spent = ms_since(t0);
  phone.join();
  heard_by_phone += pty_recv(&pty, 100, 100);
  EXPECT_EQ(heard, c.heard);
  EXPECT_EQ(to_hex(heard_by_phone), to_hex(c.sent));
  EXPECT_GE(spent, c.at_least_ms);
  if (c.below_ms > 0) {
    EXPECT_LT(spent, c.below_ms) << "the waits ran their whole course on a silent line";
  }
}

constexpr int64_t SILENCE = MODEM_SILENCE_MS;
constexpr int64_t WHOLE = MODEM_WAIT_MS;
const std::string BOTH = "\r\r\rATZ\rAT+CBC\r";

INSTANTIATE_TEST_SUITE_P(
    Modems, TestCommQuick,
    testing::Values(
        QuickCase{"OK to ATZ", "\r\r\rATZ\r\r\nOK\r\n", "", VR_OK, HEARD_TEXT, "\r\r\rATZ\r", 0,
                  WHOLE},
        QuickCase{"OK to AT+CBC only", "-", "\r\n+CBC: 0,80\r\n\r\nOK\r\n", VR_OK, HEARD_TEXT, BOTH,
                  SILENCE, WHOLE},
        // Neither a modem nor a phone in OBEX mode says a word: each command
        // is given up after its silence, well before the whole waits.
        QuickCase{"silent", "-", "-", VR_NOTHING, HEARD_NOTHING, BOTH, 2 * SILENCE, 2 * WHOLE},
        // A byte came: a modem is there, and each wait runs its course.
        QuickCase{"echo of the line ends only", "\r\r\r", "-", VR_NOTHING, HEARD_TEXT, BOTH,
                  2 * WHOLE, 0},
        QuickCase{"ERROR to both", "\r\nERROR\r\n", "\r\nERROR\r\n", VR_NOTHING, HEARD_TEXT, BOTH,
                  2 * WHOLE, 0},
        // A phone in OBEX mode that refuses the AT text as a packet: no
        // second command, no wait run out.
        QuickCase{"an OBEX answer to ATZ", std::string("\xc0\x00\x03", 3), "", VR_NOTHING,
                  HEARD_OBEX, "\r\r\rATZ\r", 0, SILENCE},
        QuickCase{"an OBEX answer with a header", std::string("\xd3\x00\x06\x4a\x00\x03", 6), "",
                  VR_NOTHING, HEARD_OBEX, "\r\r\rATZ\r", 0, SILENCE},
        // Bytes above 0xC0 that do not hold the length they announce are
        // line noise, no OBEX answer.
        QuickCase{"noise that announces more than came", std::string("\xe5\x10\x00", 3), "-",
                  VR_NOTHING, HEARD_TEXT, BOTH, 2 * WHOLE, 0}),
    [](const testing::TestParamInfo<QuickCase>& i) { return "case" + std::to_string(i.index); });

// The end of a line the phone may have taken OBEX bytes into: what comes
// back tells a modem from nothing at all, and a final result code ends it.
TEST_F(PortTest, AQuietWaitTellsWhetherAnythingAnswered) {
  const struct {
    const char* what;
    std::string phone;
    int result;
    int heard;
  } cases[] = {
      {"nothing", "", VR_NOTHING, HEARD_NOTHING},
      {"ERROR", "\r\r\nERROR\r\n", VR_FAILURE_LINE, HEARD_TEXT},
      {"OK", "\r\nOK\r\n", VR_OK, HEARD_TEXT},
      {"an echo without an answer", "\r", VR_NOTHING, HEARD_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.phone.empty()) phone_says(c.phone);
    int heard = -1;
    EXPECT_EQ(vorn_waitQuiet_t(port, 1000, &heard), c.result);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(v24HaveData(port), 0);
  }
}

// An earlier run that closed before the phone's last "OK" came leaves it
// on the line: taken for ATZ's answer, ATZ's own would then answer the
// switch.
TEST_F(PortTest, AnOkLeftOnTheLineAnswersNothing) {
  ASSERT_TRUE(send_in_chunks(pty.master, "\r\nOK\r\n", 6, 0));
  int64_t t0 = harness::now_ms();
  while (v24HaveData(port) < 6 && ms_since(t0) < 3000) usleep(1000);
  ASSERT_EQ(v24HaveData(port), 6);
  phone = std::thread([&] {
    pty_recv_until(&pty, "ATZ\r", 3000);
    send_in_chunks(pty.master, "\r\nOK\r\n", 6, 0);
    pty_recv_until(&pty, "AT*EOBEX\r", 3000);
    send_in_chunks(pty.master, "\r\nCONNECT\r\n", 11, 0);
  });
  EXPECT_EQ(vorn_testComm(port), VR_OK);
  ASSERT_EQ(v24Puts(port, "AT*EOBEX\r"), 9);
  char refusal[MODEM_LINE_LIMIT + 1] = {};
  EXPECT_EQ(vorn_waitReply_t(port, "CONNECT", 7, 3000, refusal), VR_OK) << refusal;
  phone.join();
}

TEST_F(PortTest, TestCommOnALineThatIsGoneFailsToWrite) {
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(vorn_testComm(port), VR_FAILED);
}

TEST_F(PortTest, DrainReturnsAtOnceWhenNothingWaits) {
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_drain_serial(port), 0);
  v24_port closed;
  EXPECT_EQ(vorn_drain_serial(&closed), 0);
  EXPECT_LT(ms_since(t0), 1000);
}

// The phone says a line during each of the drain's pauses, 20 in all: the
// drain goes on while lines come, and ends at the first pause without one,
// with nothing left.
TEST_F(PortTest, DrainThrowsAwayWhatThePhoneSendsUntilItStops) {
  constexpr uint32_t LINES = 20;
  const std::string line = "+CRING: VOICE\r\n";
  phone_says(line);
  CountedWaits waits;
  waits.before = [&](uint32_t fault_class, uint32_t n) {
    if (fault_class == OS_FAULT_SLEEP && n < LINES) {
      ASSERT_TRUE(pty_send(&pty, line));
    }
  };
  EXPECT_EQ(vorn_drain_serial(port), 0);
  EXPECT_EQ(waits.sleeps, LINES) << "one pause a line, and the quiet one";
  EXPECT_EQ(v24HaveData(port), 0);
}

// A new session, on the heap for its 64 KiB packet buffer.
std::unique_ptr<vorn_session> new_session() {
  auto s = std::make_unique<vorn_session>();
  session_init(s.get());
  return s;
}

// In a child: opens `device`, which cannot be opened, and checks that
// vorn_openPort fails with VR_OPEN, the step and the system's reason
// (`sys_error`) in the status, and touches nothing (no port, the state
// still "not connected"). Then it writes the lines report_setup gives where
// a program writes them, so that the test sees what the user sees (and
// that the open itself printed nothing). Ends with the bits of the checks
// that failed, 0 for none.
[[noreturn]] void open_and_report(const std::string& device, int32_t sys_error) {
  auto s = new_session();
  int failed = 0;
  if (vorn_openPort(s.get(), device.c_str()) != VR_OPEN) failed |= 1;
  if (s->status.result != VR_OPEN || s->status.step != STEP_OPEN) failed |= 2;
  if (s->status.sys_error != sys_error) failed |= 4;
  if (v24IsOpen(&s->link) || s->state != ST_NOT_CONNECTED) failed |= 8;
  report_lines lines = report_setup(s.get(), device.c_str());
  fputs(lines.out.c_str(), stdout);
  fputs(lines.err.c_str(), stderr);
  fflush(stdout);
  fflush(stderr);
  _exit(failed);
}

struct OpenCase {
  const char* what;
  std::string name;
  int32_t sys_error;
  std::string reason;
};

// A socket's name in the file system: open(2) gives ENXIO for it.
bool make_socket_file(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

TEST(ModemOpen, ADeviceThatCannotBeOpenedIsReportedInTwoLines) {
  std::string dir = make_temp_dir("modem");
  ASSERT_TRUE(write_file(dir + "/plain", "x"));
  ASSERT_TRUE(make_socket_file(dir + "/socket"));
  const OpenCase cases[] = {{"missing", dir + "/missing", ENOENT, "No such file or directory."},
                            {"no device behind the name", dir + "/socket", ENXIO,
                             "No such device."},
                            {"a plain file", dir + "/plain",
                             static_cast<int32_t>(OS_NOT_A_TERMINAL), "Not a serial device."},
                            {"a folder", dir, EISDIR, "Not a serial device."},
                            {"not a terminal", "/dev/null", static_cast<int32_t>(OS_NOT_A_TERMINAL),
                             "Not a serial device."}};
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_in_child([&] { open_and_report(c.name, c.sys_error); });
    EXPECT_EQ(r.status, 0) << "failed checks (bits)";
    EXPECT_EQ(r.out, "Error opening " + c.name + "\n\r");
    EXPECT_EQ(r.err, "ERROR: Could not open port " + c.name + ". " + c.reason + "\n");
  }
}

// Each reason comes from the errno the open gave, as report_setup says it.
TEST(ModemOpen, TheReasonIsTheOpensErrno) {
  const std::string hint = "Permission denied: the user must be in the device's group (e.g. dialout).";
  const struct {
    int32_t sys_error;
    std::string reason;
  } cases[] = {
      {ENOENT, "No such file or directory."},
      {ENODEV, "No such device."},
      {ENXIO, "No such device."},
      {EACCES, hint},
      {EPERM, hint},
      {EISDIR, "Not a serial device."},
      {static_cast<int32_t>(OS_NOT_A_TERMINAL), "Not a serial device."},
      {EIO, "Input/output error."},
  };
  for (const auto& c : cases) {
    auto s = new_session();
    s->status.step = STEP_OPEN;
    s->status.result = VR_OPEN;
    s->status.sys_error = c.sys_error;
    report_lines lines = report_setup(s.get(), "/dev/ttyX");
    EXPECT_EQ(lines.out, "Error opening /dev/ttyX\n\r") << c.sys_error;
    EXPECT_EQ(lines.err, "ERROR: Could not open port /dev/ttyX. " + c.reason + "\n") << c.sys_error;
  }
}

TEST(ModemOpen, ADeviceWithoutPermissionGivesTheGroupHint) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  bool root = geteuid() == 0;
  if (!root) {
    ASSERT_EQ(chmod(pty.slave_name.c_str(), 0), 0);
  }
  RunResult r = run_in_child([&] {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(7);
    open_and_report(pty.slave_name, EACCES);
  });
  if (!root) chmod(pty.slave_name.c_str(), 0620);
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
  EXPECT_EQ(r.out, "Error opening " + pty.slave_name + "\n\r");
  EXPECT_EQ(r.err,
            "ERROR: Could not open port " + pty.slave_name +
                ". Permission denied: the user must be in the device's group (e.g. dialout).\n");
  pty_close(&pty);
}

TEST(ModemOpen, ABusyDeviceIsLeftAloneWithItsOwnMessage) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  auto holder = new_session();
  ASSERT_EQ(vorn_openPort(holder.get(), pty.slave_name.c_str()), VR_OK);
  RunResult r = run_in_child(
      [&] { open_and_report(pty.slave_name, static_cast<int32_t>(OS_DEVICE_IN_USE)); }, 5000);
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERR: " + pty.slave_name + " is in use by another program.\n");
  // The holder still has its line.
  EXPECT_EQ(holder->state, ST_CONNECTED);
  EXPECT_EQ(v24Puts(&holder->link, "ATZ\r"), 4);
  EXPECT_EQ(pty_recv(&pty, 4, 2000), "ATZ\r");
  EXPECT_EQ(vorn_closePort(holder.get()), 0);
  pty_close(&pty);
}

// A handle that is certainly not open: above any descriptor limit.
constexpr HFILE STALE_HANDLE = 1u << 30;

TEST(ModemOpen, OpenAndCloseMoveTheState) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  auto s = new_session();
  ASSERT_EQ(vorn_openPort(s.get(), pty.slave_name.c_str()), VR_OK);
  EXPECT_TRUE(v24IsOpen(&s->link));
  EXPECT_EQ(s->state, ST_CONNECTED);
  EXPECT_EQ(s->status.step, STEP_NONE);
  EXPECT_EQ(vorn_closePort(s.get()), 0);
  EXPECT_FALSE(v24IsOpen(&s->link));
  EXPECT_EQ(s->state, ST_NOT_CONNECTED);
  // A close that fails still leaves the state at "not connected".
  s->link.handle.fd = STALE_HANDLE;
  session_setInObex(s.get());
  EXPECT_EQ(vorn_closePort(s.get()), 0);
  EXPECT_FALSE(v24IsOpen(&s->link));
  EXPECT_EQ(s->state, ST_NOT_CONNECTED);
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
          if (chdir(dir.c_str()) != 0 || log_open() != 0) _exit(2);
          auto s = new_session();
          if (vorn_openPort(s.get(), pty.slave_name.c_str()) != VR_OK) _exit(4);
          if (state == ST_INOBEX) session_setInObex(s.get());
          uint32_t t0 = 0, t1 = 0;
          DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t0, 4);
          vorn_closePort(s.get());
          DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t1, 4);
          _exit(s->state == ST_NOT_CONNECTED && t1 - t0 < V24_DTR_DROP_MS ? 0 : 3);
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
      EXPECT_LT(drop, close);
    } else {
      EXPECT_EQ(drop, std::string::npos);
    }
    pty_close(&pty);
  }
}

// An interrupt raised from another thread while the dialogue waits for a
// reply ends the wait at once (-9), long before its total and the read
// time-out; once it is acknowledged, the next wait takes its reply.
TEST_F(PortTest, AnInterruptFromAnotherThreadEndsAWaitForAReply) {
  os_set_port_read_timeout(20000);  // only the interrupt ends this wait early
  phone_says("\r\nRING\r\n");
  interrupt_when([this] { return all_taken(); });  // RING came and was skipped
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_waitFor_t(port, "OK", 2, "NO ANSWER", 9, 20000), VR_INTERRUPTED);
  phone.join();
  EXPECT_LT(ms_since(t0), 10000);

  os_interrupt_acknowledge();
  phone_says("\r\nOK\r\n");
  EXPECT_EQ(vorn_waitFor_t(port, "OK", 2, "NO ANSWER", 9, MODEM_WAIT_MS), VR_OK);
}

// With an interrupt pending the modem test ends after its first command
// (-9) instead of trying the second.
TEST_F(PortTest, AnInterruptEndsTheModemTestAfterItsFirstCommand) {
  ASSERT_EQ(os_interrupt_init(), NO_ERROR);
  os_interrupt_raise(SIGINT);
  EXPECT_EQ(vorn_testComm(port), VR_INTERRUPTED);
  EXPECT_EQ(pty_recv_until(&pty, "ATZ\r", 2000), "\r\r\rATZ\r");
  EXPECT_EQ(pty_recv(&pty, 1, 200), "");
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
        _exit(vorn_testComm(port) == VR_OK ? 0 : 3);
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
    at = found + 1;
  }
}

}  // namespace
