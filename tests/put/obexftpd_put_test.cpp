// vorn_put, vorn_rm and vorn_mkdir against a real OBEX server: obexftpd
// serving a folder over TCP, the emulated phone relaying the OBEX part of
// the line to it (as tests/integration does for vorn_ls and vorn_get).
// obexftpd answers every SETPATH with 501 Not Implemented, so only the top
// folder can be reached: a folder argument, and vorn_mkdir, get that answer;
// and it stores no file sent over more than one packet (see below).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/obexftpd.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr size_t FILE_SIZE = 300000;
constexpr size_t SMALL_SIZE = 900;

class ObexftpdPut : public obexftpd::Fixture {
 protected:
  void serve() override {
    plant(root_, {{"old.txt", "old"}, {"sub/inner.txt", "inner"}});
    plant(cwd_, {{"big.bin", pattern(FILE_SIZE)}, {"small.bin", pattern(SMALL_SIZE)}});
  }
};

// obexftpd takes a file only when it comes in one PUT packet (its largest
// is 1024 bytes); a PUT over several packets it takes as a delete of that
// name. So a file that fits one packet: the request as vorn_put builds it
// for any phone (Connection Id, Name, Length, End-of-Body, final bit).
TEST_F(ObexftpdPut, SendsAFileOfOnePacket) {
  RunResult r = run_with(VORN_PUT_PATH, {"small.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bool ok = false;
  std::string copy = read_file(root_ + "/small.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(copy == pattern(SMALL_SIZE)) << "the copy differs";
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 82"), 1u);
}

TEST_F(ObexftpdPut, DeletesAFile) {
  RunResult r = run_with(VORN_RM_PATH, {"old.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(root_ + "/old.txt"));
  EXPECT_TRUE(file_exists(root_ + "/sub/inner.txt"));
}

// What obexftpd does not do: SETPATH (501), so no folder but the top one.
TEST_F(ObexftpdPut, PutIntoAFolderGetsItsSetpathAnswer) {
  RunResult r = run_with(VORN_PUT_PATH, {"big.bin", "sub"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder sub in /\n");
  EXPECT_FALSE(file_exists(root_ + "/sub/big.bin"));
  EXPECT_FALSE(file_exists(root_ + "/big.bin"));
}

TEST_F(ObexftpdPut, MkdirGetsItsSetpathAnswer) {
  RunResult r = run_with(VORN_MKDIR_PATH, {"new"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder new in /\n");
  EXPECT_FALSE(file_exists(root_ + "/new"));
}

}  // namespace
