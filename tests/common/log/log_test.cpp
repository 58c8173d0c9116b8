#include "common/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/os/os.h"
#include "common/session/session.h"
#include "common/tools/connection.h"
#include "tests/support/support.h"

namespace {

// Runs `body` in a child whose current folder is a fresh one (the trace
// state is process-wide and never switched off, so each case gets its own
// process). The child ends with what `body` returns: 0 when all it checked
// held, so that its findings reach this side.
RunResult run_in_folder(const std::string& dir, const std::function<int()>& body) {
  return run_in_child(
      [&] {
        if (chdir(dir.c_str()) != 0) _exit(90);
        _exit(body());
      },
      20000);
}

std::string the_log(const std::string& dir) {
  std::vector<std::string> names = folder_names(dir);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : read_file(dir + "/" + names[0]);
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The log's name for a run started at `t`, with the number that follows
// when the name is taken ("" or "-2", "-3", ...).
std::string log_name_at(time_t t, const std::string& number) {
  tm local{};
  localtime_r(&t, &local);
  char name[32];
  snprintf(name, sizeof name, "%02d%02d%02d%02d%s.log", local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, number.c_str());
  return name;
}

const std::string STAMP = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)";

TEST(TraceLog, NothingIsWrittenWithoutLogOpen) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    trace_entry("v24Read");
    trace_transfer("v24read", reinterpret_cast<const uint8_t*>("abc"), 3);
    trace_text("v24Puts sent", "ATZ\r", 4);
    return log_flush() == 0 && log_name()[0] == '\0' ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(folder_names(dir).empty());
}

TEST(TraceLog, TheFileIsNamedAfterMonthDayHourAndMinute) {
  std::string dir = make_temp_dir("log");
  time_t before = time(nullptr);
  RunResult r = run_in_folder(dir, [] { return log_open() == 0 ? 0 : 1; });
  time_t after = time(nullptr);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> names = folder_names(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == log_name_at(before, "") || names[0] == log_name_at(after, ""))
      << names[0];
  // The first stamp of a process has no " +" part.
  EXPECT_TRUE(
      std::regex_match(read_file(dir + "/" + names[0]), std::regex(STAMP + " Log started\n\r")));
}

struct TakenCase {
  const char* what;
  std::vector<std::string> taken;  // numbers whose names exist already ("" the plain name)
  bool as_links;                   // the taken names are links to a file elsewhere
  std::string expected;            // the number the log gets
};

// The log never overwrites a file, never writes through a link, and takes
// the next free number instead. Both the current minute's names and the
// next one's are taken, so that a minute turning over cannot matter.
TEST(TraceLog, ATakenNameGetsTheNextNumber) {
  const TakenCase cases[] = {{"the plain name", {""}, false, "-2"},
                             {"the plain name and -2", {"", "-2"}, false, "-3"},
                             {"a link at the plain name", {""}, true, "-2"}};
  for (const TakenCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = make_temp_dir("log");
    std::string elsewhere = make_temp_dir("log-target") + "/precious";
    ASSERT_TRUE(write_file(elsewhere, "precious"));
    time_t now = time(nullptr);
    for (time_t t : {now, now + 60}) {
      for (const std::string& number : c.taken) {
        std::string path = dir + "/" + log_name_at(t, number);
        if (c.as_links) {
          ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        } else {
          ASSERT_TRUE(write_file(path, "older run"));
        }
      }
    }
    RunResult r = run_in_folder(dir, [] { return log_open() == 0 ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(elsewhere), "precious");
    size_t logs = 0;
    for (const std::string& name : folder_names(dir)) {
      std::string text = read_file(dir + "/" + name);
      if (text.find("Log started") == std::string::npos) {
        if (!c.as_links) {
          EXPECT_EQ(text, "older run") << name;
        }
        continue;
      }
      ++logs;
      EXPECT_TRUE(name == log_name_at(now, c.expected) || name == log_name_at(now + 60, c.expected))
          << name;
    }
    EXPECT_EQ(logs, 1u);
  }
}

struct SwitchCase {
  const char* value;  // nullptr: VORN_TRACE unset
  bool log;
};

// How a user asks for a trace, and that the log's name is told on stderr.
TEST(TraceLog, OnlyAskedForWhenNeitherEmptyNorZero) {
  const SwitchCase cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::string dir = make_temp_dir("log");
    RunResult r = run_in_folder(dir, [&] {
      if (c.value) {
        setenv("VORN_TRACE", c.value, 1);
      } else {
        unsetenv("VORN_TRACE");
      }
      log_open_if_asked();
      trace_entry("vtools_commonInit");
      fflush(stderr);
      exit(0);  // a program's normal end
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names = folder_names(dir);
    ASSERT_EQ(names.size(), c.log ? 1u : 0u);
    if (!c.log) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.err, "Trace log: " + names[0] + "\n");
    EXPECT_NE(read_file(dir + "/" + names[0]).find(" vtools_commonInit\n\r"), std::string::npos);
  }
}

TEST(TraceLog, ALogThatCannotBeCreatedIsSaidOnce) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [&] {
    if (rmdir(dir.c_str()) != 0) return 2;  // nothing can be created here now
    setenv("VORN_TRACE", "1", 1);
    log_open_if_asked();
    trace_entry("vtools_commonInit");
    fflush(stderr);
    return trace_on == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Trace log: not started (No such file or directory).\n");
}

struct EndCase {
  const char* what;
  bool interrupted;  // ends after the clean-up of an interrupt
  int status;
};

// The programs' log is buffered: a line is not in the file while the run
// goes on, and is there however the process ends: at its end, or after an
// interrupt and the clean-up that follows it (whose lines come last).
TEST(TraceLog, ABufferedLogIsWrittenOutHoweverTheProcessEnds) {
  const EndCase cases[] = {{"exit", false, 0}, {"interrupt clean-up", true, 99}};
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = make_temp_dir("log");
    RunResult r = run_in_folder(dir, [&] {
      setenv("VORN_TRACE", "1", 1);
      log_open_if_asked();
      struct stat st {};
      trace_entry("vorn_packet_receive_t");
      if (stat(log_name(), &st) != 0) return 2;
      off_t first_line = st.st_size;
      trace_text("v24Gets got", "OK\r\n", 4);
      if (stat(log_name(), &st) != 0 || st.st_size != first_line) return 3;  // still in the buffer
      if (!c.interrupted) exit(0);
      os_catch_interrupts();
      raise(SIGTERM);
      if (os_interrupted() != SIGTERM) return 4;
      // What a program does then, on a session that opened nothing yet.
      os_interrupt_acknowledge();
      auto session = std::make_unique<vorn_session>();
      session_init(session.get());
      vtools_interruptCleanup(session.get());
      exit(99);
      return 5;
    });
    EXPECT_EQ(r.status, c.status);
    std::string log = the_log(dir);
    EXPECT_TRUE(std::regex_search(log, std::regex(STAMP + R"( \+\d+ vorn_packet_receive_t\n\r)" +
                                                  STAMP + R"( \+\d+ v24Gets got "OK\\r\\n"\n\r)")))
        << log;
    if (c.interrupted) {
      EXPECT_NE(log.find(" vtools_interruptCleanup\n\r"), std::string::npos) << log;
    }
  }
}

// A buffer that fills is written out at once, not only at the end.
TEST(TraceLog, AFullBufferIsWrittenWithoutWaitingForTheEnd) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    setenv("VORN_TRACE", "1", 1);
    log_open_if_asked();
    for (int i = 0; i < 5000; ++i) trace_entry("v24HaveData");  // about 3 buffers
    struct stat st {};
    if (stat(log_name(), &st) != 0) return 2;
    return st.st_size >= static_cast<off_t>(LOG_BUFFER_BYTES) ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(TraceLog, EntryTraceLines) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    if (log_open() != 0) return 1;
    DosSleep(35);
    trace_entry("v24Read");
    trace_entry("obex_opcode_get");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  std::string log = the_log(dir);
  ASSERT_TRUE(
      std::regex_match(log, m,
                       std::regex(STAMP + " Log started\n\r" + STAMP + R"( \+(\d+) v24Read\n\r)" +
                                  STAMP + R"( \+\d+ obex_opcode_get\n\r)")))
      << log;
  EXPECT_GE(std::stoi(m[1]), 35);  // milliseconds since the stamp before
}

TEST(TraceLog, TransferTraceLines) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    if (log_open() != 0) return 1;
    const uint8_t five[] = {0x80, 0x00, 0x05, 0x10, 0x41};
    trace_transfer("v24Write", five, 5);
    trace_transfer("v24read", five, 0);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string log = the_log(dir);
  std::string first_dump = "80 00 05 10 41" + std::string(38, ' ') +
                           "\x80"
                           "...A\n\r";
  EXPECT_TRUE(
      std::regex_search(log, std::regex(STAMP + R"( \+\d+ v24Write 05 \(0x5\) bytes as:\n\r)")));
  EXPECT_NE(log.find(" v24Write 05 (0x5) bytes as:\n\r" + first_dump + "\n\r"), std::string::npos)
      << log;
  // An empty read: the count shows 00 and 0x0, and the dump is empty.
  EXPECT_NE(log.find(" v24read 00 (0x0) bytes as:\n\r\n\r"), std::string::npos) << log;
}

// The largest packet is larger than the log's buffer: its dump is whole
// all the same, in order, in both ways of writing.
TEST(TraceLog, TheLargestPacketIsDumpedUncut) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered);
    std::string dir = make_temp_dir("log");
    RunResult r = run_in_folder(dir, [&] {
      if (buffered) {
        setenv("VORN_TRACE", "1", 1);
        log_open_if_asked();
      } else if (log_open() != 0) {
        return 1;
      }
      std::vector<uint8_t> packet(65535, 0x41);
      packet[65534] = 0x5A;
      trace_transfer("vtools_recBody", packet.data(), 65535);
      trace_entry("printBody");
      exit(0);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::string log = the_log(dir);
    std::string line = "41 41 41 41 41 41 41 41 - 41 41 41 41 41 41 41 41   AAAAAAAAAAAAAAAA\n\r";
    EXPECT_NE(log.find(" vtools_recBody 65535 (0xFFFF) bytes as:\n\r" + line), std::string::npos);
    EXPECT_EQ(count_of(log, line), 4095u);
    std::string last = "41 41 41 41 41 41 41 41 - 41 41 41 41 41 41 5a " + std::string(5, ' ') +
                       "AAAAAAAAAAAAAAZ\n\r\n\r";
    size_t end = log.find(line + last);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(log.find(" printBody\n\r", end), std::string::npos);  // what came after, after it
  }
}

// The dump's printable column shows a byte as itself except the control
// bytes and the few that would make the log hard to quote (" ' / and 0xFF),
// which are dots; bytes from 0x7F up are written as they are.
TEST(TraceLog, TransferTraceShowsPrintableBytesOnly) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    if (log_open() != 0) return 1;
    const uint8_t mixed[] = {0x41, 0x42, 0x43, 0x00, 0x22, 0x27, 0x2F, 0xFF, 0x7E,
                             0x20, 0x0D, 0x0A, 0x31, 0x32, 0x33, 0x34, 0x61, 0x62};
    trace_transfer("v24read", mixed, sizeof mixed);
    const uint8_t high[] = {0x7F, 0x80, 0xA9, 0xFE, 0xFF, 0x1F};
    trace_transfer("v24Write", high, sizeof high);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string log = the_log(dir);
  std::string two_lines =
      "41 42 43 00 22 27 2f ff - 7e 20 0d 0a 31 32 33 34   ABC.....~ ..1234\n\r"
      "61 62 " +
      std::string(46, ' ') + "ab\n\r";
  EXPECT_NE(log.find(" v24read 18 (0x12) bytes as:\n\r" + two_lines + "\n\r"), std::string::npos)
      << log;
  std::string high_line = "7f 80 a9 fe ff 1f " + std::string(34, ' ') + "\x7F\x80\xA9\xFE..\n\r";
  EXPECT_NE(log.find(" v24Write 06 (0x6) bytes as:\n\r" + high_line + "\n\r"), std::string::npos)
      << log;
}

struct TextCase {
  std::string text;
  std::string shown;
};

TEST(TraceLog, TextTracesShowControlBytesEscaped) {
  const TextCase cases[] = {{"\r\r\rATZ\r", R"("\r\r\rATZ\r")"},
                            {"OK\r\n", R"("OK\r\n")"},
                            {std::string("a\tb\0c\x7f", 6), R"("a\tb\x00c\x7F")"},
                            {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                            {"", R"("")"},
                            {std::string(1100, 'x'), "\"" + std::string(1024, 'x') + "\"..."}};
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [&] {
    if (log_open() != 0) return 1;
    for (const TextCase& c : cases)
      trace_text("v24Gets got", c.text.data(), static_cast<uint32_t>(c.text.size()));
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string log = the_log(dir);
  for (const TextCase& c : cases) {
    EXPECT_NE(log.find(" v24Gets got " + c.shown + "\n\r"), std::string::npos) << c.shown;
  }
}

// The file is a sink like any other: what a sink's line leaves out (the
// spaces at a dump line's end, bytes shown as spaces among them) the file
// has as before, and a dump of no bytes is its head and the empty line.
TEST(TraceLog, TheFileWritesADumpAsItsSinkGetsIt) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    if (log_open() != 0) return 1;
    const uint8_t spaces[] = {0x41, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                              0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    trace_transfer("v24Write", spaces, sizeof spaces);
    trace_transfer("v24read", spaces, 0);
    trace_entry("v24HaveData");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string log = the_log(dir);
  std::string two_lines = "41 20 20 20 20 20 20 20 - 20 20 20 20 20 20 20 20   A" +
                          std::string(15, ' ') + "\n\r" + "20 " + std::string(49, ' ') +
                          " \n\r\n\r";
  EXPECT_NE(log.find(" v24Write 17 (0x11) bytes as:\n\r" + two_lines), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( v24read 00 \(0x0\) bytes as:\n\r\n\r)" + STAMP +
                                                R"( \+\d+ v24HaveData\n\r)")))
      << log;
}

// Two threads with the file's sink at once: each one's lines whole and
// its dumps unbroken by the other's lines between them; a thread without
// the sink writes nothing there.
TEST(TraceLog, ThreadsTakeTurnsAtTheFile) {
  constexpr int ROUNDS = 200;
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_folder(dir, [] {
    if (log_open() != 0) return 1;
    auto traces = [](const char* name, uint8_t byte) {
      log_attach(log_file_sink());
      std::vector<uint8_t> bytes(40, byte);
      for (int i = 0; i < ROUNDS; ++i) {
        trace_transfer(name, bytes.data(), static_cast<uint32_t>(bytes.size()));
        trace_entry(name);
      }
    };
    std::thread a(traces, "threadA", 0x61);
    std::thread b(traces, "threadB", 0x62);
    std::thread none([] { trace_entry("unattached"); });
    a.join();
    b.join();
    none.join();
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::string log = the_log(dir);
  EXPECT_EQ(log.find("unattached"), std::string::npos);
  for (char c : {'a', 'b'}) {
    std::string hex = c == 'a' ? "61" : "62";
    std::string row = hex + " " + hex + " " + hex + " " + hex + " " + hex + " " + hex + " " + hex +
                      " " + hex + " - " + hex + " " + hex + " " + hex + " " + hex + " " + hex +
                      " " + hex + " " + hex + " " + hex + "   " + std::string(16, c) + "\n\r";
    std::string last = hex + " " + hex + " " + hex + " " + hex + " " + hex + " " + hex + " " + hex +
                       " " + hex + " - " + std::string(26, ' ') + std::string(8, c) + "\n\r\n\r";
    std::string name = c == 'a' ? "threadA" : "threadB";
    SCOPED_TRACE(name);
    EXPECT_EQ(count_of(log, " " + name + " 40 (0x28) bytes as:\n\r" + row + row + last),
              static_cast<size_t>(ROUNDS));
    EXPECT_EQ(count_of(log, " " + name + "\n\r"), static_cast<size_t>(ROUNDS));
  }
}

}  // namespace
