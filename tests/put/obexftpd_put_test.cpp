// vorn_put, vorn_rm and vorn_mkdir against a real OBEX server: obexftpd
// serving a folder over TCP, the emulated phone relaying the OBEX part of
// the line to it (as tests/integration does for vorn_ls and vorn_get).
// obexftpd listens on TCP port 650 and serves one session, so each test
// starts its own server; the tests hold the CTest resource lock "obexftpd".
// obexftpd answers every SETPATH with 501 Not Implemented, so only the top
// folder can be reached: a folder argument, and vorn_mkdir, get that answer;
// and it stores no file sent over more than one packet (see below).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr char SERVER_PORT_HEX[] = "028A";  // 650, as /proc/net/tcp spells it
constexpr char LISTEN_STATE[] = "0A";
constexpr int SERVER_START_MS = 10000;
constexpr size_t FILE_SIZE = 300000;
constexpr size_t SMALL_SIZE = 900;

std::string find_obexftpd() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t from = 0;;) {
    size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = dir + "/obexftpd";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

bool port_listening() {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (colon != std::string::npos && local.substr(colon + 1) == SERVER_PORT_HEX &&
          state == LISTEN_STATE)
        return true;
    }
  }
  return false;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + i / 509) & 0xFF);
  return s;
}

class ObexftpdPut : public testing::Test {
 protected:
  void SetUp() override {
    std::string server = find_obexftpd();
    if (server.empty()) GTEST_SKIP() << "obexftpd is not installed (Debian package obexftp)";
    ASSERT_FALSE(port_listening()) << "something else listens on TCP port 650";
    served_ = temp_.make("obexftpd-put-root");
    local_ = temp_.make("obexftpd-put-local");
    ASSERT_TRUE(write_file(served_ + "/old.txt", "old"));
    ASSERT_TRUE(write_file(served_ + "/sub/inner.txt", "inner"));
    ASSERT_TRUE(write_file(local_ + "/big.bin", pattern(FILE_SIZE)));
    ASSERT_TRUE(write_file(local_ + "/small.bin", pattern(SMALL_SIZE)));

    server_pid_ = fork();
    ASSERT_GE(server_pid_, 0);
    if (server_pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(server.c_str(), server.c_str(), "-c", served_.c_str(), "-n", "650",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVER_START_MS);
    while (!port_listening() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(port_listening()) << "obexftpd did not start listening";
    phone_ = std::make_unique<ScopedPhone>(std::vector<std::string>{"--relay", "127.0.0.1:650"});
    ASSERT_TRUE(phone_->ok);
  }
  void TearDown() override {
    phone_.reset();
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
    }
  }
  RunResult run(const char* program, std::vector<std::string> operands) {
    operands.insert(operands.begin(), phone_->device());
    RunOptions opt;
    opt.cwd = local_;
    opt.timeout_ms = 60000;
    return run_program(program, operands, opt);
  }

  TempDirs temp_;  // declared first: removed after the phone stopped
  pid_t server_pid_ = -1;
  std::string served_, local_;
  std::unique_ptr<ScopedPhone> phone_;
};

// obexftpd takes a file only when it comes in one PUT packet (its largest
// is 1024 bytes); a PUT over several packets it takes as a delete of that
// name. So a file that fits one packet: the request as vorn_put builds it
// for any phone (Connection Id, Name, Length, End-of-Body, final bit).
TEST_F(ObexftpdPut, SendsAFileOfOnePacket) {
  RunResult r = run(VORN_PUT_PATH, {"small.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bool ok = false;
  std::string copy = read_file(served_ + "/small.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(copy == pattern(SMALL_SIZE)) << "the copy differs";
  EXPECT_EQ(count_lines_starting(phone_->transcript(), "req 82"), 1u);
}

TEST_F(ObexftpdPut, DeletesAFile) {
  RunResult r = run(VORN_RM_PATH, {"old.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(served_ + "/old.txt"));
  EXPECT_TRUE(file_exists(served_ + "/sub/inner.txt"));
}

// What obexftpd does not do: SETPATH (501), so no folder but the top one.
TEST_F(ObexftpdPut, PutIntoAFolderGetsItsSetpathAnswer) {
  RunResult r = run(VORN_PUT_PATH, {"big.bin", "sub"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder sub in /\n");
  EXPECT_FALSE(file_exists(served_ + "/sub/big.bin"));
  EXPECT_FALSE(file_exists(served_ + "/big.bin"));
}

TEST_F(ObexftpdPut, MkdirGetsItsSetpathAnswer) {
  RunResult r = run(VORN_MKDIR_PATH, {"new"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder new in /\n");
  EXPECT_FALSE(file_exists(served_ + "/new"));
}

}  // namespace
