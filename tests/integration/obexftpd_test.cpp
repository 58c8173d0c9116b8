// vorn_ls and vorn_get against a real OBEX server: obexftpd serving a
// folder over TCP, with the emulated phone relaying the OBEX part of the
// line to it (tests/support/obexftpd.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/obexftpd.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr size_t MIB = 1024 * 1024;

class Obexftpd : public obexftpd::Fixture {
 protected:
  void serve() override {
    // The tests lean on this layout: three entries at the top, and inner.txt one folder down,
    // where it can be reached only through a SETPATH.
    plant(root_,
          {{"small.txt", "a small file\n"}, {"big.bin", pattern(MIB)}, {"sub/inner.txt", "inner"}});
  }
};

TEST_F(Obexftpd, ListsTheServedFolder) {
  RunResult r = run_with(VORN_LS_PATH, {""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = split_lines(r.out);
  // Compares whole lines, name, tab and size together, so a name with a wrong size does not pass.
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // "a small file" is 12 characters, and its line feed makes 13.
  EXPECT_TRUE(has("small.txt\t13")) << r.out;
  EXPECT_TRUE(has("big.bin\t" + std::to_string(MIB))) << r.out;
  EXPECT_TRUE(has("sub\tdirectory")) << r.out;
  // Exactly three lines: inner.txt must not show up, as only the top folder is listed.
  EXPECT_EQ(lines.size(), 3u) << r.out;
}

TEST_F(Obexftpd, FetchesAMebibyteFile) {
  RunResult r = run_with(VORN_GET_PATH, {"big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bool ok = false;
  std::string copy = read_file(cwd_ + "/big.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(copy.size(), MIB);
  // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of bytes.
  EXPECT_TRUE(copy == pattern(MIB)) << "the copy differs";
  // 90 is CONTINUE with the final bit. More than 100 of them means the fetch went on over many
  // GETs rather than ending with one large answer.
  EXPECT_GT(count_lines_starting(transcript(), "rsp 90"), 100u)
      << "the file came in many CONTINUE responses";
}

TEST_F(Obexftpd, FetchesASmallFile) {
  RunResult r = run_with(VORN_GET_PATH, {"small.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cwd_ + "/small.txt"), "a small file\n");
}

// obexftpd answers every SETPATH with 501.
TEST_F(Obexftpd, ListingAFolderReportsItsSetpathAnswer) {
  RunResult r = run_with(VORN_LS_PATH, {"sub"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder sub in /\n");
}

TEST_F(Obexftpd, FetchingFromAFolderReportsItsSetpathAnswer) {
  RunResult r = run_with(VORN_GET_PATH, {"sub/inner.txt"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder sub in /\n");
  EXPECT_FALSE(file_exists(cwd_ + "/inner.txt"));
  // 83 is GET with the final bit. The refused SETPATH has to end the run, since a GET sent after
  // it would ask for inner.txt in the wrong folder.
  EXPECT_EQ(count_lines_starting(transcript(), "req 83"), 0u) << "no GET";
}

}  // namespace
