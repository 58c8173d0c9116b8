// Interrupts in the normal flow (common/os): a pending interrupt ends the
// waits of the OS layer at once, acknowledging it lets them run their
// course again, clearing it forgets it, and a second signal ends the
// process. Every case runs in a child of its own, since the interrupt is
// the process's; the child's status carries the bits of the checks that
// failed. The waits under test have bounds far beyond the child's, so a
// wait that an interrupt fails to end shows as a child killed at its bound,
// not as a slow test.
#include <signal.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/os/os.h"
#include "tests/support/support.h"

namespace {

constexpr uint32_t LONG_MS = 60000;    // no wait under test runs out by itself
constexpr int CHILD_BOUND_MS = 20000;  // the child is killed after this
constexpr int EVENT_BOUND_MS = 10000;  // waiting for the child to get somewhere
constexpr uint32_t SHORT_MS = 50;      // a wait that must run its course

// Whether thread `tid` of process `pid` sleeps in the kernel (state S): in
// these tests, in the wait under test.
bool sleeping(pid_t pid, pid_t tid) {
  std::string stat =
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  size_t name_end = stat.rfind(')');  // the name may hold anything
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Waits (bounded) until the thread sleeps; false when it never did.
bool until_sleeping(pid_t pid, pid_t tid) {
  for (int64_t t0 = harness::now_ms(); harness::now_ms() - t0 < EVENT_BOUND_MS;) {
    if (sleeping(pid, tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A serial line to wait on: the slave side of a pty pair opened as the
// programs open a port, the master side silent. With `stalled` the line
// takes nothing (its output is stopped, as flow control holds it).
struct Line {
  PtyPair pty;
  HFILE h = 0;
};

bool line_open(Line* l, bool stalled) {
  if (!pty_open(&l->pty)) return false;
  if (DosOpen(l->pty.slave_name.c_str(), &l->h, nullptr, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
              OPEN_ACCESS_READWRITE, nullptr) != NO_ERROR)
    return false;
  return !stalled || tcflow(l->pty.slave_keep, TCOOFF) == 0;
}

// The three waits an interrupt ends.
enum Wait { WAIT_INPUT, SLEEP, WRITE_STALLED };
const char* const WAIT_NAMES[] = {"DosWaitInput", "DosSleep", "DosWrite on a stalled line"};

// One wait of this kind, bounded by LONG_MS; its result, or EPROTO when it
// reported input or bytes written that never were.
APIRET wait_once(Wait w, const Line& l) {
  switch (w) {
    case WAIT_INPUT: {
      uint32_t ready = 9;
      APIRET rc = DosWaitInput(l.h, LONG_MS, &ready);
      return ready == 0 ? rc : EPROTO;
    }
    case SLEEP: return DosSleep(LONG_MS);
    case WRITE_STALLED: {
      uint32_t written = 9;
      APIRET rc = DosWrite(l.h, "x", 1, &written);
      return written == 0 ? rc : EPROTO;
    }
  }
  return EINVAL;
}

// Where the interrupt comes from: a signal through the handler
// (os_catch_interrupts), or os_interrupt_raise as a host's cancel (with the
// wake pipe of os_interrupt_init alone).
enum Source { SIGNAL, RAISE };
const char* const SOURCE_NAMES[] = {"a signal", "os_interrupt_raise"};

bool prepare(Source s) { return (s == SIGNAL ? os_catch_interrupts() : os_interrupt_init()) == 0; }

void interrupt_now(Source s) {
  if (s == SIGNAL) {
    raise(SIGINT);
  } else {
    os_interrupt_raise(SIGINT);
  }
}

struct Case {
  Source source;
  Wait wait;
};

std::string case_name(const testing::TestParamInfo<Case>& i) {
  static const char* const source[] = {"Signal", "Raise"};
  static const char* const wait[] = {"WaitInput", "Sleep", "StalledWrite"};
  return std::string(source[i.param.source]) + wait[i.param.wait];
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << SOURCE_NAMES[c.source] << ", " << WAIT_NAMES[c.wait];
}

const Case ALL_CASES[] = {{SIGNAL, WAIT_INPUT}, {SIGNAL, SLEEP}, {SIGNAL, WRITE_STALLED},
                          {RAISE, WAIT_INPUT},  {RAISE, SLEEP},  {RAISE, WRITE_STALLED}};

class PendingInterrupt : public testing::TestWithParam<Case> {};

// An interrupt that came before the wait ends it at once, and the next one
// too: it stays pending until the program acknowledges it.
TEST_P(PendingInterrupt, EndsTheWaitAtOnce) {
  Case c = GetParam();
  RunResult r = run_in_child(
      [c] {
        Line l;
        if (!prepare(c.source) || !line_open(&l, c.wait == WRITE_STALLED)) _exit(100);
        os_set_port_write_timeout(LONG_MS);
        interrupt_now(c.source);
        int failed = 0;
        if (os_interrupted() != SIGINT) failed |= 1;
        if (wait_once(c.wait, l) != OS_INTERRUPTED) failed |= 2;
        if (wait_once(c.wait, l) != OS_INTERRUPTED) failed |= 4;
        _exit(failed);
      },
      CHILD_BOUND_MS);
  EXPECT_FALSE(r.timed_out) << "the wait ran on";
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
}

INSTANTIATE_TEST_SUITE_P(Waits, PendingInterrupt, testing::ValuesIn(ALL_CASES), case_name);

class InterruptDuringAWait : public testing::TestWithParam<Case> {};

// An interrupt that comes while the wait sleeps wakes it: SIGINT from
// another process, or os_interrupt_raise from another thread of the
// process. Each is sent once the waiting thread sleeps in the kernel.
TEST_P(InterruptDuringAWait, EndsIt) {
  Case c = GetParam();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = harness::fork_running([&] {
    close(ready[0]);
    Line l;
    if (!prepare(c.source) || !line_open(&l, c.wait == WRITE_STALLED)) _exit(100);
    os_set_port_write_timeout(LONG_MS);
    std::thread canceller;
    if (c.source == RAISE) {
      canceller = std::thread([] {
        if (until_sleeping(getpid(), getpid())) os_interrupt_raise(SIGINT);
      });
    }
    if (write(ready[1], "w", 1) != 1) _exit(101);
    APIRET rc = wait_once(c.wait, l);
    if (canceller.joinable()) canceller.join();
    _exit((rc == OS_INTERRUPTED ? 0 : 1) | (os_interrupted() == SIGINT ? 0 : 2));
  });
  ASSERT_GT(pid, 0);
  close(ready[1]);
  int64_t deadline = harness::now_ms() + CHILD_BOUND_MS;
  bool waiting = harness::read_exactly(ready[0], 1, EVENT_BOUND_MS) == "w";
  close(ready[0]);
  if (waiting && c.source == SIGNAL && until_sleeping(pid, pid)) kill(pid, SIGINT);
  harness::ChildEnd end = harness::wait_child_until(pid, deadline);
  EXPECT_TRUE(waiting) << "the child never got to its wait";
  EXPECT_TRUE(end.ended) << "the wait ran on";
  EXPECT_EQ(end.status, 0) << "failed checks (bits)";
}

INSTANTIATE_TEST_SUITE_P(Waits, InterruptDuringAWait, testing::ValuesIn(ALL_CASES), case_name);

// After os_interrupt_acknowledge the waits run their course (the clean-up
// after an interrupt waits for the phone as any step does), while the
// record of the interrupt stays. A wait with a long bound still ends for
// its own event: a byte written while it sleeps.
TEST(OsInterrupt, AfterTheAcknowledgeTheWaitsRunTheirCourse) {
  RunResult r = run_in_child(
      [] {
        Line l, stalled;
        if (os_catch_interrupts() != 0 || !line_open(&l, false) || !line_open(&stalled, true))
          _exit(100);
        raise(SIGINT);
        int failed = 0;
        if (wait_once(WAIT_INPUT, l) != OS_INTERRUPTED) failed |= 1;
        os_interrupt_acknowledge();
        if (os_interrupted() != SIGINT) failed |= 2;

        uint32_t ready = 9;
        if (DosWaitInput(l.h, SHORT_MS, &ready) != NO_ERROR || ready != 0) failed |= 4;
        if (DosSleep(SHORT_MS) != NO_ERROR) failed |= 8;
        os_set_port_write_timeout(SHORT_MS);
        if (wait_once(WRITE_STALLED, stalled) != OS_WRITE_TIMED_OUT) failed |= 16;

        std::thread phone([&] {
          if (until_sleeping(getpid(), getpid())) pty_send(&l.pty, "x");
        });
        ready = 9;
        if (DosWaitInput(l.h, LONG_MS, &ready) != NO_ERROR || ready != 1) failed |= 32;
        phone.join();
        _exit(failed);
      },
      CHILD_BOUND_MS);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
}

// os_interrupt_clear forgets the interrupt: no record, waits undisturbed,
// and the next signal is a first one again (recorded, not the end).
TEST(OsInterrupt, ClearForgetsTheInterrupt) {
  RunResult r = run_in_child(
      [] {
        Line l;
        if (os_catch_interrupts() != 0 || !line_open(&l, false)) _exit(100);
        raise(SIGINT);
        os_interrupt_clear();
        int failed = 0;
        if (os_interrupted() != 0) failed |= 1;
        uint32_t ready = 9;
        if (DosWaitInput(l.h, SHORT_MS, &ready) != NO_ERROR || ready != 0) failed |= 2;
        if (DosSleep(SHORT_MS) != NO_ERROR) failed |= 4;
        raise(SIGTERM);
        if (os_interrupted() != SIGTERM) failed |= 8;
        if (wait_once(SLEEP, l) != OS_INTERRUPTED) failed |= 16;
        _exit(failed);
      },
      CHILD_BOUND_MS);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
}

// The first signal is the one recorded; each of the three is caught.
TEST(OsInterrupt, EachOfTheThreeSignalsIsRecorded) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    RunResult r = run_in_child([&] {
      if (os_catch_interrupts() != 0) _exit(100);
      raise(sig);
      os_interrupt_raise(SIGUSR1);  // a later cancel does not replace it
      _exit(os_interrupted() == sig ? 99 : 1);
    });
    EXPECT_EQ(r.status, 99) << sig;
  }
}

// A second signal ends the process at once with 128 + the signal, also
// after the first was acknowledged and while the clean-up waits.
TEST(OsInterrupt, ASecondSignalEndsTheProcessAtOnce) {
  RunResult r = run_in_child([] {
    if (os_catch_interrupts() != 0) _exit(100);
    raise(SIGINT);
    if (write(1, "first\n", 6) != 6) _exit(101);
    raise(SIGINT);
    _exit(0);
  });
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "first\n");
}

TEST(OsInterrupt, ASecondSignalDuringTheCleanUpEndsItAtOnce) {
  int cleaning[2];
  ASSERT_EQ(pipe(cleaning), 0);
  pid_t pid = harness::fork_running([&] {
    close(cleaning[0]);
    if (os_catch_interrupts() != 0 || write(cleaning[1], "w", 1) != 1) _exit(100);
    if (DosSleep(LONG_MS) != OS_INTERRUPTED) _exit(101);  // the first signal
    os_interrupt_acknowledge();
    if (write(cleaning[1], "c", 1) != 1) _exit(102);
    DosSleep(LONG_MS);  // the clean-up's wait, which runs its course
    _exit(103);
  });
  ASSERT_GT(pid, 0);
  close(cleaning[1]);
  int64_t deadline = harness::now_ms() + CHILD_BOUND_MS;
  bool first = harness::read_exactly(cleaning[0], 1, EVENT_BOUND_MS) == "w" &&
               until_sleeping(pid, pid) && kill(pid, SIGINT) == 0;
  bool clean_up = first && harness::read_exactly(cleaning[0], 1, EVENT_BOUND_MS) == "c";
  close(cleaning[0]);
  if (clean_up && until_sleeping(pid, pid)) kill(pid, SIGINT);
  harness::ChildEnd end = harness::wait_child_until(pid, deadline);
  EXPECT_TRUE(clean_up) << "the first signal did not end the first wait";
  EXPECT_TRUE(end.ended) << "the second signal did not end the clean-up";
  EXPECT_EQ(end.status, 128 + SIGINT);
}

// From os_catch_interrupts on, a closed pipe or a file size limit fails a
// write instead of ending the process.
TEST(OsInterrupt, AClosedPipeOrAFileSizeLimitFailsAWriteInstead) {
  RunResult r = run_in_child([] {
    if (os_catch_interrupts() != 0) _exit(100);
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    close(fds[0]);
    HFILE h = static_cast<HFILE>(fds[1]) + 1;
    uint32_t n = 0;
    if (DosWrite(h, "x", 1, &n) != static_cast<APIRET>(EPIPE)) _exit(3);
    raise(SIGXFSZ);
    _exit(0);  // still alive
  });
  EXPECT_EQ(r.status, 0);
}

// The handler leaves errno as the interrupted code had it: a signal that
// comes between a failed call and the test of its errno changes nothing,
// even when the handler's own write fails (the wake pipe full of raises).
TEST(OsInterrupt, TheHandlerKeepsErrno) {
  RunResult r = run_in_child([] {
    if (os_catch_interrupts() != 0) _exit(100);
    constexpr int MORE_THAN_A_PIPE_HOLDS = 1 << 20;
    for (int i = 0; i < MORE_THAN_A_PIPE_HOLDS; ++i) os_interrupt_raise(SIGUSR1);
    errno = EDOM;
    raise(SIGINT);
    _exit(errno == EDOM ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0);
}

// A wake ends the waits of the thread it is attached to, at once, and no
// other thread's: each of two threads sleeps with its own wake attached,
// and raising one ends that sleep alone. The other runs its course once
// its own is raised; acknowledged, a wake ends nothing more, and its record
// stays until it is cleared. Raising keeps errno.
TEST(OsInterrupt, AWakeEndsTheWaitsOfItsOwnThreadAlone) {
  auto body = [] {
    os_wake a, b;
    if (os_wake_open(&a) != NO_ERROR || os_wake_open(&b) != NO_ERROR) _exit(100);
    std::atomic<pid_t> a_tid{0}, b_tid{0};
    std::atomic<APIRET> a_rc{NO_ERROR}, b_rc{NO_ERROR};
    auto sleeper = [](os_wake* w, std::atomic<pid_t>* tid, std::atomic<APIRET>* rc) {
      os_wake_attach(w);
      *tid = gettid();
      *rc = DosSleep(LONG_MS);
      os_wake_attach(nullptr);
    };
    std::thread ta(sleeper, &a, &a_tid, &a_rc);
    std::thread tb(sleeper, &b, &b_tid, &b_rc);
    int failed = 0;
    for (int64_t t0 = harness::now_ms(); a_tid == 0 || b_tid == 0;) {
      if (harness::now_ms() - t0 > EVENT_BOUND_MS) _exit(101);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!until_sleeping(getpid(), a_tid) || !until_sleeping(getpid(), b_tid)) _exit(102);
    errno = EDOM;
    os_wake_raise(&a);
    if (errno != EDOM) failed |= 1;
    ta.join();
    if (a_rc != OS_INTERRUPTED) failed |= 2;
    if (!sleeping(getpid(), b_tid)) failed |= 4;  // B sleeps on
    os_wake_raise(&b);
    tb.join();
    if (b_rc != OS_INTERRUPTED) failed |= 8;
    if (os_interrupted() != 0) failed |= 16;  // the process's interrupt is another

    os_wake_attach(&a);
    os_wake_acknowledge(&a);
    if (DosSleep(SHORT_MS) != NO_ERROR) failed |= 32;
    if (!os_wake_raised(&a)) failed |= 64;
    os_wake_clear(&a);
    if (os_wake_raised(&a)) failed |= 128;
    os_wake_close(&a);
    os_wake_close(&b);
    _exit(failed);
  };
  RunResult r = run_in_child(body, CHILD_BOUND_MS);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
}

}  // namespace

namespace {

// A request by signal is counted, ends nothing and interrupts no wait: two
// SIGHUPs are two requests, taken once; a sleep meanwhile runs its course.
TEST(OsRequest, ASignalIsCountedAndTakenOnce) {
  RunResult r = run_in_child([] {
    if (os_catch_request(SIGHUP) != NO_ERROR) _exit(100);
    int failed = 0;
    if (os_take_requests() != 0) failed |= 1;
    raise(SIGHUP);
    raise(SIGHUP);
    if (DosSleep(SHORT_MS) != NO_ERROR) failed |= 2;
    if (os_take_requests() != 2) failed |= 4;
    if (os_take_requests() != 0) failed |= 8;
    if (os_interrupted() != 0) failed |= 16;
    _exit(failed);
  });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << "failed checks (bits)";
}

}  // namespace
