// vorn_ls and vorn_get against a real OBEX server: obexftpd serving a
// folder over TCP, with the emulated phone relaying the OBEX part of the
// line to it. obexftpd listens on TCP port 650, serves one session and then
// spins, so each test starts its own server and kills it afterwards; the
// tests hold a CTest resource lock so that no two of them share the port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr char SERVER_PORT_HEX[] = "028A";  // 650, as /proc/net/tcp spells it
constexpr char LISTEN_STATE[] = "0A";
constexpr int SERVER_START_MS = 10000;
constexpr int SERVER_POLL_US = 20000;
constexpr size_t MIB = 1024 * 1024;

std::string find_obexftpd() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = dir + "/obexftpd";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

// A socket of /proc/net/tcp{,6} bound to the port and in the LISTEN state.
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
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
  return s;
}

// The server serves root_; the phone relays to it.
class Obexftpd : public ProgramTest {
 protected:
  void SetUp() override {
    std::string server = find_obexftpd();
    if (server.empty()) {
      // On the CI machine it is installed: a skip there would hide a broken set-up.
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "CI=true, but obexftpd is not installed";
      GTEST_SKIP() << "obexftpd is not installed (Debian package obexftp)";
    }
    ASSERT_FALSE(port_listening()) << "something else listens on TCP port 650";
    ProgramTest::SetUp();
    ASSERT_TRUE(write_file(root_ + "/small.txt", "a small file\n"));
    ASSERT_TRUE(write_file(root_ + "/big.bin", pattern(MIB)));
    ASSERT_TRUE(write_file(root_ + "/sub/inner.txt", "inner"));

    harness::SpawnOptions so;
    so.stdout_fd = so.stderr_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    so.parent_death_signal = SIGKILL;
    // -n selects the network service; the port is 650 whatever it says.
    server_pid_ = harness::spawn({server, "-c", root_, "-n", "650"}, so);
    close(so.stdout_fd);
    ASSERT_GT(server_pid_, 0);
    for (int64_t end = harness::now_ms() + SERVER_START_MS; !port_listening() && harness::now_ms() < end;)
      usleep(SERVER_POLL_US);
    ASSERT_TRUE(port_listening()) << "obexftpd did not start listening";

    phone_ = std::make_unique<ScopedPhone>(std::vector<std::string>{"--relay", "127.0.0.1:650"});
    ASSERT_TRUE(phone_->ok);
  }
  void TearDown() override {
    phone_.reset();
    // It spins after its one session: no use asking it to end.
    if (server_pid_ > 0) harness::wait_child_until(server_pid_, 0);
  }
  RunResult run_with(const char* program, const std::string& path) {
    return run(program, {phone_->device(), path});
  }

  pid_t server_pid_ = -1;
};

TEST_F(Obexftpd, ListsTheServedFolder) {
  RunResult r = run_with(VORN_LS_PATH, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = split_lines(r.out);
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("small.txt\t13")) << r.out;
  EXPECT_TRUE(has("big.bin\t" + std::to_string(MIB))) << r.out;
  EXPECT_TRUE(has("sub\tdirectory")) << r.out;
  EXPECT_EQ(lines.size(), 3u) << r.out;
}

TEST_F(Obexftpd, FetchesAMebibyteFile) {
  RunResult r = run_with(VORN_GET_PATH, "big.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bool ok = false;
  std::string copy = read_file(cwd_ + "/big.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(copy.size(), MIB);
  EXPECT_TRUE(copy == pattern(MIB)) << "the copy differs";
  EXPECT_GT(count_lines_starting(transcript(), "rsp 90"), 100u)
      << "the file came in many CONTINUE responses";
}

TEST_F(Obexftpd, FetchesASmallFile) {
  RunResult r = run_with(VORN_GET_PATH, "small.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cwd_ + "/small.txt"), "a small file\n");
}

// obexftpd answers every SETPATH with 501.
TEST_F(Obexftpd, ListingAFolderReportsItsSetpathAnswer) {
  RunResult r = run_with(VORN_LS_PATH, "sub");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder sub in /\n");
}

TEST_F(Obexftpd, FetchingFromAFolderReportsItsSetpathAnswer) {
  RunResult r = run_with(VORN_GET_PATH, "sub/inner.txt");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: 501 - Not Implemented : folder sub in /\n");
  EXPECT_FALSE(file_exists(cwd_ + "/inner.txt"));
  EXPECT_EQ(count_lines_starting(transcript(), "req 83"), 0u) << "no GET";
}

}  // namespace
