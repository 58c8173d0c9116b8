/*
 * Runs the OS layer's services on real kernel objects (temporary files, pty pairs, pipes, links)
 * and checks the result code together with what the call left in its out parameters. In the port
 * tests the service works on the slave side of a pty while the test plays the peer through the
 * master side. Time-outs and the locale outlast a call, so the tests that change them put them
 * back, and an armed fault is disarmed after use. Work that closes descriptor 0 or runs under a
 * repeating timer happens in a child, which reports through its exit status.
 */
#include "common/os/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

// A handle is the descriptor plus one, which leaves 0 free to mean "no handle". With descriptor 0
// closed, the open gets descriptor 0 and must return handle 1. The child keeps the closing of
// standard input away from the test process.
TEST(OsHandles, AnOpenFileNeverHasTheHandleZero) {
  std::string dir = make_temp_dir("os");
  RunResult r = run_in_child([&] {
    close(0);  // the next descriptor the system hands out is 0
    HFILE h = 0;
    uint32_t action = 0;
    APIRET rc = DosOpen((dir + "/f").c_str(), &h, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                        OPEN_ACCESS_READWRITE, nullptr);
    _exit(rc == NO_ERROR && h == 1 && action == FILE_CREATED ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0);
}

TEST(OsFiles, CreateWriteReadReplace) {
  std::string name = make_temp_dir("os") + "/f";
  const uint32_t create = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
  HFILE h = 0;
  uint32_t n = 0;
  // The handle is the only result wanted here: the action pointer may be null, as in most opens
  // below.
  ASSERT_EQ(
      DosOpen(name.c_str(), &h, nullptr, 0, FILE_ARCHIVED, create, OPEN_ACCESS_READWRITE, nullptr),
      0u);
  EXPECT_EQ(DosWrite(h, "hello", 5, &n), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(DosClose(h), 0u);
  EXPECT_EQ(read_file(name), "hello");

  // Exclusive creation refuses an existing file and leaves it alone.
  HFILE h2 = 0;
  EXPECT_EQ(DosOpen(name.c_str(), &h2, nullptr, 0, FILE_NORMAL, OPEN_ACTION_CREATE_IF_NEW,
                    OPEN_ACCESS_READWRITE, nullptr),
            static_cast<APIRET>(EEXIST));
  // A failed open leaves the handle at 0, so a caller can tell from the handle alone that there is
  // nothing to close.
  EXPECT_EQ(h2, 0u);
  EXPECT_EQ(read_file(name), "hello");

  // The same flags as the first open, but now the file exists, so the replace action applies: the
  // five bytes are gone and the read below gets 0 bytes with no error, which is how the end of a
  // file shows.
  ASSERT_EQ(
      DosOpen(name.c_str(), &h, nullptr, 0, FILE_ARCHIVED, create, OPEN_ACCESS_READWRITE, nullptr),
      0u);
  char buf[8];
  EXPECT_EQ(DosRead(h, buf, sizeof buf, &n), 0u);
  EXPECT_EQ(n, 0u);  // emptied
  EXPECT_EQ(DosClose(h), 0u);
  EXPECT_NE(DosClose(0), 0u);
}

TEST(OsFiles, MoveDeleteAndCreateDir) {
  std::string dir = make_temp_dir("os");
  ASSERT_TRUE(write_file(dir + "/a", "new"));
  ASSERT_TRUE(write_file(dir + "/b", "old"));
  // The target exists already, and the move replaces it instead of failing: afterwards "b" holds
  // "new" and the name "a" is gone.
  EXPECT_EQ(DosMove((dir + "/a").c_str(), (dir + "/b").c_str()), 0u);
  EXPECT_EQ(read_file(dir + "/b"), "new");
  EXPECT_FALSE(file_exists(dir + "/a"));
  EXPECT_EQ(DosDelete((dir + "/b").c_str()), 0u);
  // The errno of the failed system call comes back as the result itself, here ENOENT for a name
  // already deleted and below EEXIST for a folder that is already there.
  EXPECT_EQ(DosDelete((dir + "/b").c_str()), static_cast<APIRET>(ENOENT));
  EXPECT_EQ(DosCreateDir((dir + "/d").c_str(), nullptr), 0u);
  EXPECT_EQ(DosCreateDir((dir + "/d").c_str(), nullptr), static_cast<APIRET>(EEXIST));
}

TEST(OsFiles, AFullDiskIsReported) {
  HFILE h = 0;
  // Starts at 99 so that the check for 0 proves the failed write set the count.
  uint32_t n = 99;
  // The create action makes this a request for a file. With the open action alone it would ask for
  // a port, and a device that is no terminal is refused as one.
  if (DosOpen("/dev/full", &h, nullptr, 0, FILE_NORMAL,
              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, OPEN_ACCESS_WRITEONLY,
              nullptr) != 0)
    GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(DosWrite(h, "x", 1, &n), static_cast<APIRET>(ENOSPC));
  EXPECT_EQ(n, 0u);
  DosClose(h);
}

TEST(OsPort, OnlyAnExistingTerminalOpensAsAPort) {
  std::string dir = make_temp_dir("os");
  ASSERT_TRUE(write_file(dir + "/plain", "x"));
  const uint32_t flags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
  const uint32_t mode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;
  // Four ways to be no port: a regular file, a name that does not exist, a folder, and a character
  // device that is not a terminal. The handle must stay 0 for each.
  for (const std::string& name :
       {dir + "/plain", dir + "/missing", dir, std::string("/dev/null")}) {
    HFILE h = 0;
    EXPECT_NE(DosOpen(name.c_str(), &h, nullptr, 0, FILE_NORMAL, flags, mode, nullptr), 0u) << name;
    EXPECT_EQ(h, 0u) << name;
  }
  EXPECT_FALSE(file_exists(dir + "/missing"));  // never created
}

// Opens the slave side of `pty` as the programs open a port; DosOpen's result.
APIRET open_port(const PtyPair& pty, HFILE* h) {
  // Neither a create action nor OPEN_FLAGS_PLAIN_FILE is given, and that is what makes DosOpen
  // insist on a terminal.
  return DosOpen(pty.slave_name.c_str(), h, nullptr, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                 OPEN_ACCESS_READWRITE, nullptr);
}

TEST(OsPort, QueueCountFlushAndReadTimeOut) {
  constexpr uint32_t READ_TIMEOUT_MS = 300;  // the real one is the port layer's test
  // The setter returns the value it replaces. It is kept for the last line of the test, because
  // the setting is not tied to a handle and would otherwise carry over into later tests.
  uint32_t old_timeout = os_set_port_read_timeout(READ_TIMEOUT_MS);
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  HFILE h = 0;
  ASSERT_EQ(open_port(pty, &h), 0u);
  ASSERT_TRUE(pty_send(&pty, "abcd"));
  RXQUEUE q{0, 0};
  uint32_t len = sizeof q;
  uint32_t ready = 0;
  EXPECT_EQ(DosWaitInput(h, 2000, &ready), 0u);
  EXPECT_EQ(ready, 1u);
  // A wait that reports input promises at least one byte, not all four. The count is therefore
  // polled, at most 200 times with 5 ms between, or about a second, until "abcd" has arrived
  // whole.
  for (int i = 0; i < 200 && q.cch < 4; ++i) {
    EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, &q, len, &len),
              0u);
    DosSleep(5);
  }
  EXPECT_EQ(q.cch, 4);
  // Drops the four unread bytes. The wait and the read further down rely on this: with bytes left
  // in the queue they would return at once instead of running into their time-outs.
  EXPECT_EQ(DosDevIOCtl(h, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, nullptr, nullptr, 0, nullptr),
            0u);
  EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, &q, len, &len),
            0u);
  EXPECT_EQ(q.cch, 0);
  EXPECT_EQ(DosDevIOCtl(h, 0x77, 0x01, nullptr, 0, nullptr, nullptr, 0, nullptr),
            static_cast<APIRET>(EINVAL));

  // The rate travels in the parameter block and the data block stays empty, the reverse of the
  // queue count above, which uses only the data block.
  uint32_t rate = 115200;
  uint32_t plen = sizeof rate;
  EXPECT_EQ(
      DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, &rate, plen, &plen, nullptr, 0, nullptr),
      0u);

  // A wait that runs out is a success with ready at 0, not an error, so callers must look at both.
  EXPECT_EQ(DosWaitInput(h, 50, &ready), 0u);
  EXPECT_EQ(ready, 0u);
  char buf[4];
  uint32_t got = 99;
  uint32_t t0 = 0, t1 = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t0, 4);
  EXPECT_EQ(DosRead(h, buf, sizeof buf, &got), 0u);
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t1, 4);
  EXPECT_EQ(got, 0u);
  // With 300 ms set, the read may take from 280 to just under 3300 ms. The unsigned difference
  // stays right even if the millisecond counter wraps between the two readings.
  EXPECT_GE(t1 - t0, READ_TIMEOUT_MS - 20);
  EXPECT_LT(t1 - t0, READ_TIMEOUT_MS + 3000);
  EXPECT_EQ(DosClose(h), 0u);
  pty_close(&pty);
  os_set_port_read_timeout(old_timeout);
}

// A hung-up line is no input, and the wait says so at once.
TEST(OsPort, AHungUpLineEndsAWaitAtOnce) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  HFILE h = 0;
  ASSERT_EQ(open_port(pty, &h), 0u);
  // Closing the only master descriptor hangs up the slave. The field is then set to -1, because
  // the closed number could be given to another file before pty_close sees it.
  close(pty.master);
  pty.master = -1;
  // Starts at 1 so that the check for 0 proves the wait cleared it; `got` starts at 9 for the same
  // reason.
  uint32_t ready = 1, t0 = 0, t1 = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t0, 4);
  EXPECT_EQ(DosWaitInput(h, 5000, &ready), OS_LINE_HUNG_UP);
  EXPECT_EQ(ready, 0u);
  char buf[4];
  uint32_t got = 9;
  EXPECT_EQ(DosRead(h, buf, sizeof buf, &got), OS_LINE_HUNG_UP);
  EXPECT_EQ(got, 0u);
  // Unlike the wait and the read, which set their counts to 0 on a hang-up, the queue query leaves
  // its block alone, so the 7 must survive.
  RXQUEUE q{7, 0};
  uint32_t len = sizeof q;
  EXPECT_EQ(DosDevIOCtl(h, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, nullptr, &q, len, &len),
            OS_LINE_HUNG_UP);
  EXPECT_EQ(q.cch, 7);  // left as it was
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t1, 4);
  // One limit for the three calls together: had the wait used its 5000 ms bound, the difference
  // would be far over 2000.
  EXPECT_LT(t1 - t0, 2000u);
  DosClose(h);
  pty_close(&pty);
}

// A line that takes nothing (a peer that stopped reading, flow control held)
// ends a write after the write time-out with what went; the bytes that went
// arrive, and the port still writes and reads afterwards.
TEST(OsPort, ALineThatTakesNothingEndsAWrite) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  HFILE h = 0;
  ASSERT_EQ(DosOpen(pty.slave_name.c_str(), &h, nullptr, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_ACCESS_READWRITE, nullptr),
            0u);
  // Nobody reads the master during the big write, so the pty fills up and the write can end only
  // through this 100 ms bound.
  uint32_t old = os_set_port_write_timeout(100);
  const std::string big(1 << 20, 'x');  // more than any pty buffers
  uint32_t written = 0;
  EXPECT_EQ(DosWrite(h, big.data(), static_cast<uint32_t>(big.size()), &written),
            OS_WRITE_TIMED_OUT);
  // Both limits are strict: part of the 1048576 bytes went before the line filled, but not all of
  // them. A caller has to use this count even though the result is an error.
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  // Receiving exactly `written` bytes checks the reported count and also drains the line. Without
  // the drain the "ok" below would find no room, or arrive behind leftover bytes.
  EXPECT_EQ(pty_recv(&pty, written, 5000).size(), written);

  EXPECT_EQ(DosWrite(h, "ok", 2, &written), 0u);
  EXPECT_EQ(pty_recv(&pty, 2, 5000), "ok");
  ASSERT_TRUE(pty_send(&pty, "ab"));
  char buf[2];
  uint32_t got = 0;
  EXPECT_EQ(DosRead(h, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(std::string(buf, got), "ab");
  os_set_port_write_timeout(old);
  DosClose(h);
  pty_close(&pty);
}

// A lock on the device keeps a second opener out until the first closes.
TEST(OsPort, AHeldDeviceIsInUseUntilClosed) {
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  HFILE first = 0, second = 0;
  ASSERT_EQ(open_port(pty, &first), 0u);
  // Both opens come from one process, so the lock has to belong to the open and not to the
  // process; a POSIX record lock, which never conflicts within its own process, would let this one
  // through.
  EXPECT_EQ(open_port(pty, &second), OS_DEVICE_IN_USE);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(DosClose(first), 0u);
  EXPECT_EQ(open_port(pty, &second), 0u);
  EXPECT_EQ(DosClose(second), 0u);
  pty_close(&pty);
}

// The handler writes this while ordinary code reads it, which calls for a volatile sig_atomic_t.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

// With a signal every 2 ms and no SA_RESTART, every call would fail with
// EINTR if the services did not make it again: the sleep would end early,
// the waits and reads would fail, the write would stop part way. The calls,
// in a child; the bits of the steps that failed.
int calls_under_alarms() {
  // The empty braces zero sa_flags, so SA_RESTART is off and an interrupted system call returns
  // EINTR instead of being resumed by the kernel.
  struct sigaction sa {};
  sa.sa_handler = count_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  // Both fields are in microseconds: the first alarm after 2000 and then one each 2000.
  itimerval every{{0, 2000}, {0, 2000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  // The steps use the bits 1 to 128, which fill the eight bits an exit status can carry. A further
  // step has no bit left.
  int failed = 0;

  uint32_t t0 = 0, t1 = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t0, 4);
  if (DosSleep(200) != 0) failed |= 1;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t1, 4);
  if (t1 - t0 < 199) failed |= 2;

  PtyPair pty;
  if (!pty_open(&pty)) _exit(100);
  HFILE h = 0;
  if (open_port(pty, &h) != 0) failed |= 4;
  uint32_t ready = 1;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t0, 4);
  // The bound must hold across the retries. A retry that started over with the full 150 ms would
  // be interrupted again after 2 ms and never finish, and the child would be killed at its bound.
  if (DosWaitInput(h, 150, &ready) != 0 || ready != 0) failed |= 8;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &t1, 4);
  if (t1 - t0 < 149) failed |= 16;
  // Sends after 100 ms, so the read below starts on an empty line and has to live through many
  // alarms before its four bytes come.
  std::thread phone([&] {
    DosSleep(100);
    pty_send(&pty, "abcd");
  });
  char buf[4];
  uint32_t got = 0;
  if (DosRead(h, buf, 4, &got) != 0 || got != 4) failed |= 32;
  phone.join();

  int fds[2];
  if (pipe(fds) != 0) _exit(101);
  std::string big(1 << 20, 'x');
  // A pipe holds far less than the 1 MiB written below, so without a reader running alongside, the
  // write could not complete.
  std::thread reader([&] {
    char sink[4096];
    size_t total = 0;
    while (total < big.size()) {
      ssize_t n = read(fds[0], sink, sizeof sink);
      // This read is a bare system call that the alarms interrupt too, so EINTR means go on. A
      // result of 0 means the write end was closed, and that ends the loop even when bytes are
      // missing.
      if (n > 0) total += static_cast<size_t>(n);
      else if (n == 0 || errno != EINTR) break;
    }
  });
  // A pipe with room seldom has its write interrupted before a byte went
  // (the kernel then returns what it took): the first write is made to
  // fail with EINTR on purpose, so that only the retry lets it through.
  os_fault_arm({OS_FAULT_STREAM, OS_FAULT_WRITE, 1, EINTR});
  uint32_t written = 0;
  // A raw descriptor becomes a handle by adding one, as for the handles DosOpen gives out.
  if (DosWrite(static_cast<HFILE>(fds[1]) + 1, big.data(), static_cast<uint32_t>(big.size()),
               &written) != 0 ||
      written != big.size() || !os_fault_fired())
    failed |= 64;
  os_fault_disarm();
  close(fds[1]);  // a write that stopped short ends the reader too
  reader.join();
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  // The sleep and the wait alone last 350 ms, time for about 175 alarms at 2 ms, so 20 is a low
  // floor.
  if (alarms < 20) failed |= 128;  // the calls were really interrupted
  return failed;
}

// Also with the interrupt's wake pipe in place, where a sleep is a wait on
// it: a signal that is no interrupt ends no wait.
TEST(OsInterrupt, InterruptedCallsAreMadeAgain) {
  for (bool wake_pipe : {false, true}) {
    // A fresh child for each variant, since the wake pipe, the handler, the timer and the alarm
    // count belong to the process.
    RunResult r = run_in_child(
        [wake_pipe] {
          if (wake_pipe && os_interrupt_init() != NO_ERROR) _exit(102);
          _exit(calls_under_alarms());
        },
        20000);
    EXPECT_EQ(r.status, 0) << "failed steps (bits): " << r.status
                           << (wake_pipe ? ", wake pipe" : "");
  }
}

// Exclusive creation never goes through a link, not even a dangling one.
TEST(OsFiles, ExclusiveCreationNeverFollowsALink) {
  std::string dir = make_temp_dir("os");
  ASSERT_TRUE(write_file(dir + "/target", "keep"));
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/to-file").c_str()), 0);
  // The target does not exist. An open that followed this link would create "nothing" and succeed;
  // the link's own name has to count as existing.
  ASSERT_EQ(symlink((dir + "/nothing").c_str(), (dir + "/dangling").c_str()), 0);
  for (const char* name : {"/to-file", "/dangling"}) {
    HFILE h = 0;
    EXPECT_EQ(DosOpen((dir + name).c_str(), &h, nullptr, 0, FILE_NORMAL,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS, OPEN_ACCESS_READWRITE,
                      nullptr),
              static_cast<APIRET>(EEXIST))
        << name;
    EXPECT_EQ(h, 0u);
  }
  EXPECT_EQ(read_file(dir + "/target"), "keep");
  EXPECT_FALSE(file_exists(dir + "/nothing"));
}

TEST(OsClock, MillisecondCounterAndLocalTime) {
  uint32_t a = 0, b = 0;
  EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &a, 4), 0u);
  EXPECT_EQ(DosSleep(30), 0u);
  EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &b, 4), 0u);
  EXPECT_GE(b - a, 29u);
  // An index the service does not offer is refused.
  EXPECT_NE(DosQuerySysInfo(1, 1, &a, 4), 0u);

  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  DATETIME dt{};
  EXPECT_EQ(DosGetDateTime(&dt), 0u);
  // A tm counts years from 1900 and months from 0, while DATETIME holds calendar values: January
  // is 0 there and 1 here.
  EXPECT_EQ(dt.year, local.tm_year + 1900);
  EXPECT_EQ(dt.month, local.tm_mon + 1);
  // A tm has no fraction of a second to compare with, so only the range 0 to 99 is checked.
  EXPECT_LT(dt.hundredths, 100);
}

TEST(OsCodePage, TheLocaleGivesItsIbmNumber) {
  struct {
    const char* locale;
    uint32_t codepage;
  } const cases[] = {
      {"C", 367}, {"C.UTF-8", 1208}, {"en_US.ISO-8859-1", 819}, {"en_US.ISO-8859-15", 923}};
  for (const auto& c : cases) {
    if (setlocale(LC_ALL, c.locale) == nullptr) continue;  // not generated here
    uint32_t list[8] = {};
    uint32_t filled = 0;
    // Sizes are in bytes both ways: the list offers 32, and the 4 reported back is one code page
    // number.
    EXPECT_EQ(DosQueryCp(sizeof list, list, &filled), 0u) << c.locale;
    EXPECT_EQ(list[0], c.codepage) << c.locale;
    EXPECT_EQ(filled, 4u);
  }
  setlocale(LC_ALL, "C");
}

TEST(OsCodePage, TheTableWorksBothWays) {
  struct {
    const char* codeset;
    uint32_t codepage;
  } const cases[] = {{"UTF-8", 1208},     {"utf8", 1208},       {"ANSI_X3.4-1968", 367},
                     {"ISO-8859-1", 819}, {"ISO-8859-15", 923}, {"CP1252", 1252},
                     {"KOI8-R", 878},     {"CP850", 850},       {"no such set", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(os_codepage_of_codeset(c.codeset), c.codepage) << c.codeset;
    // The way back is compared by number, not by name, because spellings share a number: "utf8"
    // gives 1208, whose codeset name must give 1208 again. A row with 0 has no way back, since 0
    // has no codeset.
    if (c.codepage != 0) {
      EXPECT_EQ(os_codepage_of_codeset(os_codeset_of_codepage(c.codepage)), c.codepage)
          << c.codeset;
    }
  }
  EXPECT_EQ(os_codeset_of_codepage(0), nullptr);
  EXPECT_EQ(os_codeset_of_codepage(4711), nullptr);
}

}  // namespace

namespace {

TEST(OsPath, WhatAPathNamesAndItsSize) {
  std::string dir = make_temp_dir("os-path");
  ASSERT_TRUE(write_file(dir + "/f", std::string(1234, 'x')));
  ASSERT_TRUE(write_file(dir + "/empty", ""));
  // A relative link target is resolved from the folder that holds the link, so this one leads to
  // the file "f" beside it.
  ASSERT_EQ(symlink("f", (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink("gone", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  // Only a regular file reports a size. A folder, a fifo and a terminal give 0, whatever the file
  // system stores for them. The last three rows expect a failure, so their type and size are not
  // compared.
  struct {
    std::string name;
    APIRET rc;
    uint32_t type;
    uint64_t size;
  } const cases[] = {
      {dir + "/f", NO_ERROR, OS_PATH_FILE, 1234},
      {dir + "/empty", NO_ERROR, OS_PATH_FILE, 0},
      {dir + "/link", NO_ERROR, OS_PATH_FILE, 1234},  // the link followed
      {dir, NO_ERROR, OS_PATH_FOLDER, 0},
      {dir + "/fifo", NO_ERROR, OS_PATH_OTHER, 0},
      {pty.slave_name, NO_ERROR, OS_PATH_OTHER, 0},
      {dir + "/dangling", ENOENT, 0, 0},
      {dir + "/missing", ENOENT, 0, 0},
      {dir + "/f/below", ENOTDIR, 0, 0},
  };
  for (const auto& c : cases) {
    OS_PATH_INFO info{77, 77, 77};
    EXPECT_EQ(os_query_path(c.name.c_str(), &info), c.rc) << c.name;
    if (c.rc != NO_ERROR) {
      EXPECT_EQ(info.type, 77u) << c.name << ": untouched on failure";
      continue;
    }
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.size, c.size) << c.name;
  }
  // An open handle: what was opened, even after the name went away.
  HFILE h = 0;
  ASSERT_EQ(DosOpen((dir + "/f").c_str(), &h, nullptr, 0, FILE_NORMAL,
                    OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                    OPEN_ACCESS_READONLY, nullptr),
            NO_ERROR);
  // Removing the name does not remove the file while a descriptor is open on it, so the query by
  // handle still finds a file of 1234 bytes.
  ASSERT_EQ(DosDelete((dir + "/f").c_str()), NO_ERROR);
  OS_PATH_INFO info{};
  EXPECT_EQ(os_query_handle(h, &info), NO_ERROR);
  EXPECT_EQ(info.type, OS_PATH_FILE);
  EXPECT_EQ(info.size, 1234u);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  EXPECT_EQ(os_query_handle(0, &info), EBADF);
  pty_close(&pty);
}

TEST(OsPath, ThePlainFileFlagOpensAnExistingFileNeverThePort) {
  std::string dir = make_temp_dir("os-plain");
  ASSERT_TRUE(write_file(dir + "/f", "abc"));
  const uint32_t existing = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
  HFILE h = 0;
  // Without the flag these actions ask for a serial device.
  EXPECT_EQ(DosOpen((dir + "/f").c_str(), &h, nullptr, 0, FILE_NORMAL, existing,
                    OPEN_ACCESS_READONLY, nullptr),
            OS_NOT_A_TERMINAL);
  uint32_t action = 0;
  ASSERT_EQ(DosOpen((dir + "/f").c_str(), &h, &action, 0, FILE_NORMAL,
                    existing | OPEN_FLAGS_PLAIN_FILE, OPEN_ACCESS_READONLY, nullptr),
            NO_ERROR);
  EXPECT_EQ(action, FILE_EXISTED);
  char buf[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(DosRead(h, buf, sizeof buf, &got), NO_ERROR);
  EXPECT_EQ(std::string(buf, got), "abc");
  uint32_t written = 0;
  EXPECT_NE(DosWrite(h, "x", 1, &written), NO_ERROR) << "opened for reading only";
  EXPECT_EQ(DosClose(h), NO_ERROR);
  HFILE none = 0;
  EXPECT_EQ(DosOpen((dir + "/new").c_str(), &none, nullptr, 0, FILE_NORMAL,
                    existing | OPEN_FLAGS_PLAIN_FILE, OPEN_ACCESS_READONLY, nullptr),
            static_cast<APIRET>(ENOENT));
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(file_exists(dir + "/new")) << "nothing created";
}

TEST(OsPath, OnlyATerminalIsATerminal) {
  std::string dir = make_temp_dir("os-tty");
  ASSERT_TRUE(write_file(dir + "/f", "abc"));
  PtyPair pty;
  ASSERT_TRUE(pty_open(&pty));
  HFILE port = 0;
  ASSERT_EQ(
      DosOpen(pty.slave_name.c_str(), &port, nullptr, 0, FILE_NORMAL,
              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, OPEN_ACCESS_READWRITE, nullptr),
      NO_ERROR);
  HFILE file = 0;
  ASSERT_EQ(
      DosOpen((dir + "/f").c_str(), &file, nullptr, 0, FILE_NORMAL,
              OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY, nullptr),
      NO_ERROR);
  EXPECT_TRUE(os_is_terminal(port));
  EXPECT_FALSE(os_is_terminal(file));
  EXPECT_FALSE(os_is_terminal(0));
  EXPECT_EQ(DosClose(file), NO_ERROR);
  // Asked directly after the close, before another open could be given the same number and so the
  // same handle.
  EXPECT_FALSE(os_is_terminal(file)) << "closed";
  EXPECT_EQ(DosClose(port), NO_ERROR);
  pty_close(&pty);
}

// The fault hook: each kind of call, made to fail once with EINTR, is made
// again (counted twice) and succeeds; made to fail with another errno, its
// caller gets that errno. Calls of other classes are not counted.
TEST(OsFaults, AnInjectedFailureReachesTheCallerAndEintrIsRetried) {
  // What a row of the table may act on. The lambdas capture nothing, which lets them be stored as
  // plain function pointers, so the handles reach them as an argument.
  struct Handles {
    HFILE port, file, pipe_w;
  };
  const struct {
    const char* what;
    uint32_t fault_class, op;
    APIRET (*call)(const Handles& h);
  } cases[] = {
      {"port read", OS_FAULT_PORT, OS_FAULT_READ,
       [](const Handles& h) {
         char b[4];
         uint32_t got = 0;
         APIRET rc = DosRead(h.port, b, 4, &got);
         // A short read counts as a failure even when the result is NO_ERROR; otherwise a retry
         // that lost bytes would pass.
         return rc == NO_ERROR && got != 4 ? EINVAL : rc;
       }},
      {"port write", OS_FAULT_PORT, OS_FAULT_WRITE,
       [](const Handles& h) {
         uint32_t n = 0;
         return DosWrite(h.port, "x", 1, &n);
       }},
      {"port wait", OS_FAULT_PORT, OS_FAULT_WAIT,
       [](const Handles& h) {
         uint32_t ready = 0;
         APIRET rc = DosWaitInput(h.port, 5000, &ready);
         return rc == NO_ERROR && ready != 1 ? EINVAL : rc;
       }},
      {"file read", OS_FAULT_FILE, OS_FAULT_READ,
       [](const Handles& h) {
         char b[5];
         uint32_t got = 0;
         APIRET rc = DosRead(h.file, b, 5, &got);
         return rc == NO_ERROR && got != 5 ? EINVAL : rc;
       }},
      {"file write", OS_FAULT_FILE, OS_FAULT_WRITE,
       [](const Handles& h) {
         uint32_t n = 0;
         return DosWrite(h.file, "more", 4, &n);
       }},
      {"pipe write", OS_FAULT_STREAM, OS_FAULT_WRITE,
       [](const Handles& h) {
         uint32_t n = 0;
         return DosWrite(h.pipe_w, "p", 1, &n);
       }},
      {"sleep", OS_FAULT_SLEEP, OS_FAULT_WAIT, [](const Handles&) { return DosSleep(1); }},
  };
  std::string dir = make_temp_dir("os-fault");
  for (const auto& c : cases) {
    // Seven rows with two errors each make 14 passes. Each pass opens a new pty and rewrites the
    // file, because the calls use up the queued "abcd" and change "hello".
    for (int error : {EINTR, EPROTO}) {
      SCOPED_TRACE(std::string(c.what) + (error == EINTR ? ", EINTR" : ", EPROTO"));
      PtyPair pty;
      ASSERT_TRUE(pty_open(&pty));
      Handles h{};
      ASSERT_EQ(open_port(pty, &h.port), 0u);
      ASSERT_TRUE(pty_send(&pty, "abcd"));
      ASSERT_TRUE(write_file(dir + "/f", "hello"));
      ASSERT_EQ(DosOpen((dir + "/f").c_str(), &h.file, nullptr, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_FLAGS_PLAIN_FILE, OPEN_ACCESS_READWRITE,
                        nullptr),
                0u);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      h.pipe_w = static_cast<HFILE>(fds[1]) + 1;

      uint32_t n = 0;
      os_fault_arm({c.fault_class, c.op, 1, error});
      // The rows on files write to the pipe here, not to the file. Writing to the file would trip
      // the fault too early, and would move the offset the file read needs at 0 to get its five
      // bytes.
      ASSERT_EQ(DosWrite(c.fault_class == OS_FAULT_FILE ? h.pipe_w : h.file, "-", 1, &n), 0u)
          << "another class is not touched";
      EXPECT_EQ(os_fault_count(), 0u);
      APIRET rc = c.call(h);
      bool fired = os_fault_fired();
      uint32_t counted = os_fault_count();
      os_fault_disarm();
      EXPECT_TRUE(fired);
      if (error == EINTR) {
        EXPECT_EQ(rc, NO_ERROR);
        // The failed call and its repeat make two. More are allowed, since a service may need
        // further system calls to finish.
        EXPECT_GE(counted, 2u) << "made again";
      } else {
        EXPECT_EQ(rc, static_cast<APIRET>(error));
      }
      DosClose(h.port);
      DosClose(h.file);
      close(fds[0]);
      close(fds[1]);
      pty_close(&pty);
    }
  }
}

// A watch sees the counted calls in order, before each is made, so a test
// can act on the N-th of them.
TEST(OsFaults, AWatchIsToldOfEachCallBeforeItIsMade) {
  std::string dir = make_temp_dir("os-fault");
  HFILE h = 0;
  ASSERT_EQ(DosOpen((dir + "/f").c_str(), &h, nullptr, 0, FILE_NORMAL,
                    OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                    OPEN_ACCESS_READWRITE, nullptr),
            0u);
  std::vector<uint32_t> seen;
  // The third counted write is to fail with ENOSPC. The watch gets the running number of the call
  // and reaches `seen` through the context pointer.
  os_fault_arm({OS_FAULT_FILE, OS_FAULT_WRITE, 3, ENOSPC,
                [](void* context, uint32_t, uint32_t, uint32_t n) {
                  static_cast<std::vector<uint32_t>*>(context)->push_back(n);
                },
                &seen});
  uint32_t n = 0;
  EXPECT_EQ(DosWrite(h, "a", 1, &n), 0u);
  EXPECT_EQ(DosWrite(h, "b", 1, &n), 0u);
  EXPECT_EQ(DosWrite(h, "c", 1, &n), static_cast<APIRET>(ENOSPC));
  // The fault fires once: the fourth write is still counted and shown to the watch, but goes
  // through.
  EXPECT_EQ(DosWrite(h, "d", 1, &n), 0u) << "once";
  os_fault_disarm();
  // After the disarm a write is no longer counted, so the watch's list ends at 4.
  EXPECT_EQ(DosWrite(h, "e", 1, &n), 0u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4}));
  DosClose(h);
  // "c" is missing because its write failed in place of being made, while "e", unseen by the
  // watch, is there.
  EXPECT_EQ(read_file(dir + "/f"), "abde");
}

}  // namespace
