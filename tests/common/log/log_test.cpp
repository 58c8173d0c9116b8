#include "common/log/log.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os/os.h"
#include "tests/support/support.h"

namespace {

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Runs `body` in a child whose current folder is a fresh one; the trace
// state is process-wide and never switched off, so each case gets its own.
std::string run_in_folder(const std::function<void()>& body) {
  std::string dir = make_temp_dir("log");
  RunResult r = run_in_child([&] {
    if (chdir(dir.c_str()) != 0) _exit(2);
    body();
  });
  EXPECT_EQ(r.status, 0);
  return dir;
}

std::string the_log(const std::string& dir) {
  std::vector<std::string> names = files_in(dir);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : read_file(dir + "/" + names[0]);
}

const std::string STAMP = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)";

TEST(TraceLog, NothingIsWrittenWithoutLogOpen) {
  std::string dir = run_in_folder([] {
    trace_entry("v24Read");
    trace_transfer("v24read", reinterpret_cast<const uint8_t*>("abc"), 3);
  });
  EXPECT_TRUE(files_in(dir).empty());
}

TEST(TraceLog, TheFileIsNamedAfterMonthDayHourAndMinute) {
  DATETIME before{}, after{};
  DosGetDateTime(&before);
  std::string dir = run_in_folder([] { EXPECT_EQ(log_open(), 0u); });
  DosGetDateTime(&after);
  char a[32], b[32];
  snprintf(a, sizeof a, "%02d%02d%02d%02d.log", before.month, before.day, before.hours, before.minutes);
  snprintf(b, sizeof b, "%02d%02d%02d%02d.log", after.month, after.day, after.hours, after.minutes);
  std::vector<std::string> names = files_in(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == a || names[0] == b) << names[0];
  // The first stamp of a process has no " +" part.
  EXPECT_TRUE(std::regex_match(read_file(dir + "/" + names[0]), std::regex(STAMP + " Log started\n\r")));
}

TEST(TraceLog, EntryTraceLines) {
  std::string dir = run_in_folder([] {
    log_open();
    DosSleep(35);
    trace_entry("v24Read");
    trace_entry("obex_opcode_get");
  });
  std::smatch m;
  std::string log = the_log(dir);
  ASSERT_TRUE(std::regex_match(log, m,
                               std::regex(STAMP + " Log started\n\r" + STAMP + R"( \+(\d+) v24Read\n\r)" +
                                          STAMP + R"( \+\d+ obex_opcode_get\n\r)")))
      << log;
  EXPECT_GE(std::stoi(m[1]), 35);  // milliseconds since the stamp before
}

TEST(TraceLog, TransferTraceLines) {
  std::string dir = run_in_folder([] {
    log_open();
    const uint8_t five[] = {0x80, 0x00, 0x05, 0x10, 0x41};
    trace_transfer("v24Write", five, 5);
    trace_transfer("v24read", five, 0);
  });
  std::string log = the_log(dir);
  std::string first_dump = "80 00 05 10 41" + std::string(38, ' ') + "\x80" "...A\n\r";
  EXPECT_TRUE(std::regex_search(log, std::regex(STAMP + R"( \+\d+ v24Write 05 \(0x5\) bytes as:\n\r)")));
  EXPECT_NE(log.find(" v24Write 05 (0x5) bytes as:\n\r" + first_dump + "\n\r"), std::string::npos) << log;
  // An empty read: the count shows 00 and 0x0, and the dump is empty.
  EXPECT_NE(log.find(" v24read 00 (0x0) bytes as:\n\r\n\r"), std::string::npos) << log;
}

TEST(TraceLog, AWholePacketIsDumpedUncut) {
  std::string dir = run_in_folder([] {
    log_open();
    std::vector<uint8_t> packet(2048, 0x41);
    trace_transfer("vtools_recBody", packet.data(), 2048);
  });
  std::string log = the_log(dir);
  EXPECT_NE(log.find(" vtools_recBody 2048 (0x800) bytes as:\n\r"), std::string::npos);
  std::string line = "41 41 41 41 41 41 41 41 - 41 41 41 41 41 41 41 41   AAAAAAAAAAAAAAAA\n\r";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 128u);
}

TEST(HexDump, TheTwoLineExample) {
  const uint8_t bytes[] = {0x41, 0x42, 0x43, 0x00, 0x22, 0x27, 0x2F, 0xFF, 0x7E,
                           0x20, 0x0D, 0x0A, 0x31, 0x32, 0x33, 0x34, 0x61, 0x62};
  std::string expected =
      "41 42 43 00 22 27 2f ff - 7e 20 0d 0a 31 32 33 34   ABC.....~ ..1234\n\r"
      "61 62 " + std::string(46, ' ') + "ab\n\r";
  EXPECT_EQ(std::string(log_hexdump(bytes, sizeof bytes)), expected);
}

TEST(HexDump, LineLengthsAndPrintableColumn) {
  std::vector<uint8_t> bytes(17, 0x30);
  EXPECT_EQ(std::string(log_hexdump(bytes.data(), 0)), "");
  EXPECT_EQ(std::string(log_hexdump(bytes.data(), 16)).size(), 70u);
  std::string two = log_hexdump(bytes.data(), 17);
  EXPECT_EQ(two.size(), 70u + 55u);
  EXPECT_EQ(two.substr(70), "30" + std::string(50, ' ') + "0\n\r");

  const uint8_t high[] = {0x7F, 0x80, 0xA9, 0xFE, 0xFF, 0x1F};
  std::string d = log_hexdump(high, sizeof high);
  EXPECT_EQ(d.substr(52), "\x7F\x80\xA9\xFE..\n\r");
}

}  // namespace
