// vorn_get's progress line on a terminal, against the emulated phone: it
// appears at once, moves while a long packet is still arriving, fits the
// terminal's width, and counts the files of a run of several.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr uint64_t KIB = 1024;
constexpr char ELLIPSIS[] = "\xe2\x80\xa6";
constexpr uint64_t REDRAW_MS = 100;  // at most 10 redraws a second

// The bytes a line says came of the file `name`: "12.3 KiB" after the name
// (and the file's number); -1 when it says none.
double shown_bytes(const std::string& line, const std::string& name) {
  size_t at = line.find(name + "  ");
  if (at == std::string::npos) return -1;
  double value = 0;
  char unit[8] = {};
  if (std::sscanf(line.c_str() + at + name.size() + 2, "%lf %7s", &value, unit) != 2) return -1;
  std::string u = unit;
  return u == "B" ? value : u == "KiB" ? value * KIB : u == "MiB" ? value * KIB * KIB : -1;
}

class GetProgress : public ProgramTest {
 protected:
  RunResult get_on_terminal(std::vector<std::string> paths, int columns = 0) {
    RunOptions on_terminal;
    on_terminal.stderr_on_terminal = true;
    on_terminal.terminal_columns = columns;
    paths.insert(paths.begin(), phone_->device());
    return run(VORN_GET_PATH, paths, on_terminal);
  }
};

// 64 KiB packets at 115200 bit/s take 5.7 s each: the line must not wait
// for the packet's end to appear or to move.
TEST_F(GetProgress, TheLineMovesWhileTheFirstPacketIsStillArriving) {
  plant(root_, {{"big.bin", pattern(70000)}});
  start({"--rate", "115200", "--max-packet", "65535"});
  RunResult r = get_on_terminal({"big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("big.bin"), pattern(70000));
  std::vector<std::string> lines = redraws(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines[0], "big.bin  0 B") << "drawn before the first byte came";
  // The first packet holds more than 60 KiB of the body: a line that shows
  // less was drawn before its end arrived.
  size_t before_first_end = 0, moved = 0;
  double before = 0;
  for (const auto& line : lines) {
    double bytes = shown_bytes(line, "big.bin");
    ASSERT_GE(bytes, before) << "the count never goes back: " << line;
    before = bytes;
    if (bytes < 60 * KIB) ++before_first_end;
    if (bytes > 0 && bytes < 60 * KIB) ++moved;
    EXPECT_EQ(line.find("0 B/s"), std::string::npos) << line;
  }
  EXPECT_GT(before_first_end, 1u) << r.err;
  EXPECT_GE(moved, 1u) << "the bytes of the arriving packet count: " << r.err;
  EXPECT_NE(lines.back().find(" of 68.4 KiB  "), std::string::npos) << "the Length came";
  EXPECT_LE(lines.size(), static_cast<uint64_t>(r.elapsed_ms) / REDRAW_MS + 1);
  EXPECT_EQ(r.err.rfind("\r\x1b[Ksaved big.bin, 68.4 KiB in "), r.err.find("\r\x1b[K"))
      << "the one summary replaces the line";
}

TEST_F(GetProgress, SeveralPathsOnANarrowTerminal) {
  const std::string long_name = std::string(45, 'h') + "-middle-" + std::string(45, 't') + ".bin";
  plant(root_,
        {{"notes.txt", "hello, phone\n"}, {long_name, pattern(12000)}, {"c.bin", pattern(3000)}});
  start({"--rate", "115200", "--max-packet", "2000"});  // about a second for the long one
  constexpr size_t COLUMNS = 60;
  RunResult r = get_on_terminal({"notes.txt", long_name, "c.bin"}, COLUMNS);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local(long_name), pattern(12000));
  std::vector<std::string> lines = redraws(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines[0], "file 1 of 3  notes.txt  0 B");
  size_t long_lines = 0;
  for (const auto& line : lines) {
    EXPECT_LT(characters(line), COLUMNS) << "wider than the terminal: " << line;
    EXPECT_EQ(line.find(long_name), std::string::npos) << "the long name is cut: " << line;
    size_t mark = line.find(ELLIPSIS);
    if (mark == std::string::npos) continue;
    ++long_lines;
    // Its start and its end, the middle left out.
    size_t start = line.rfind("  ", mark) == std::string::npos ? 0 : line.rfind("  ", mark) + 2;
    std::string head = line.substr(start, mark - start);
    std::string tail = line.substr(mark + 3, line.find("  ", mark) - mark - 3);
    ASSERT_LT(tail.size(), long_name.size()) << line;
    EXPECT_FALSE(head.empty()) << line;
    EXPECT_EQ(long_name.rfind(head, 0), 0u) << line;
    EXPECT_EQ(long_name.compare(long_name.size() - tail.size(), tail.size(), tail), 0) << line;
    EXPECT_GE(tail.size(), 6u) << "the extension stays: " << line;
  }
  EXPECT_GE(long_lines, 1u) << r.err;
  size_t second = r.err.find("\rfile 2 of 3  hhhh");
  EXPECT_NE(second, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rfile 3 of 3  c.bin  0 B  11.7 KiB in all\x1b[K"), std::string::npos)
      << "the run's bytes so far: " << r.err;
  EXPECT_NE(r.err.find("\r\x1b[Ksaved notes.txt, 13 B in "), std::string::npos) << r.err;
  std::vector<std::string> rows = split_lines(r.err);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("saved 3 files, 14.7 KiB in ", 0), 0u) << rows.back();
  EXPECT_EQ(r.err.find("0 B/s"), std::string::npos) << r.err;
}

// A walk learns of its files one listing at a time: while a folder it
// found is still to be listed, the count has a "+".
TEST_F(GetProgress, ATreeCountsTheFilesOfTheListingsSoFar) {
  plant(root_, {{"Tree/A/x.txt", "xx"}, {"Tree/B/y.txt", "yyy"}});
  start();
  RunOptions on_terminal;
  on_terminal.stderr_on_terminal = true;
  RunResult r = run(VORN_GET_PATH, {"-r", phone_->device(), "Tree"}, on_terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("Tree/B/y.txt"), "yyy");
  // Each file's line at once, with the size from the listing, named by
  // its path below the folder fetched.
  EXPECT_EQ(r.err.rfind("\rfile 1 of 1+  A/x.txt  0 B of 2 B\x1b[K", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\rfile 2 of 2  B/y.txt  0 B of 3 B  2 B in all\x1b[K"), std::string::npos)
      << r.err;
  std::vector<std::string> rows = split_lines(r.err);
  ASSERT_EQ(rows.size(), 3u) << r.err;
  EXPECT_EQ(rows[2].rfind("saved 2 files, 5 B in ", 0), 0u) << rows[2];
  // Into a local folder of -o: the same names, its path left out.
  ASSERT_EQ(mkdir((cwd_ + "/copy").c_str(), 0755), 0);
  r = run(VORN_GET_PATH, {"-r", phone_->device(), "Tree", "-o", cwd_ + "/copy/tree"}, on_terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("copy/tree/B/y.txt"), "yyy");
  EXPECT_NE(r.err.find("\rfile 2 of 2  B/y.txt  0 B of 3 B  2 B in all\x1b[K"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(cwd_), std::string::npos) << r.err;
}

TEST_F(GetProgress, QuietOrNoTerminalDrawsNothing) {
  plant(root_, {{"a.txt", "a"}, {"b.txt", "b"}});
  start();
  RunOptions on_terminal;
  on_terminal.stderr_on_terminal = true;
  RunResult quiet = run(VORN_GET_PATH, {"-q", phone_->device(), "a.txt", "b.txt"}, on_terminal);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  RunResult piped = run(VORN_GET_PATH, {phone_->device(), "a.txt", "b.txt"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

}  // namespace
