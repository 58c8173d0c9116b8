// The programs against obexftpd directly, over TCP (tcp:127.0.0.1:650): no
// emulated phone between them, no AT dialogue (mode none, the default of a
// socket link).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/obexftpd.h"

namespace {

constexpr size_t MIB = 1024 * 1024;

class ObexftpdTcp : public obexftpd::Fixture {
 protected:
  void serve() override {
    plant(root_, {{"small.txt", "a small file\n"}, {"big.bin", pattern(MIB)}});
  }
  bool relayed() const override { return false; }
};

TEST_F(ObexftpdTcp, ListsTheServedFolder) {
  RunResult r = run_with(VORN_LS_PATH, {""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = split_lines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "small.txt\t13"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "big.bin\t" + std::to_string(MIB)), lines.end())
      << r.out;
}

TEST_F(ObexftpdTcp, FetchesAMebibyteFile) {
  RunResult r = run_with(VORN_GET_PATH, {"big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool ok = false;
  std::string copy = read_file(cwd_ + "/big.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(copy == pattern(MIB)) << "the copy differs";
}

// obexftpd stores only a file that comes in one PUT packet (its largest is
// 1024 bytes): tests/put/obexftpd_put_test.cpp says more.
TEST_F(ObexftpdTcp, SendsAFileOfOnePacket) {
  constexpr size_t SMALL_SIZE = 900;
  ASSERT_TRUE(write_file(cwd_ + "/sent.bin", pattern(SMALL_SIZE)));
  RunResult r = run_with(VORN_PUT_PATH, {"sent.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(root_ + "/sent.bin") == pattern(SMALL_SIZE)) << "the server's copy differs";
}

}  // namespace
