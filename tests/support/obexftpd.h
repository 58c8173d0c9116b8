// obexftpd (Debian package obexftp) as the far side of the emulated phone,
// for the integration tests: the server serves root_ over TCP port 650 and
// the phone relays the OBEX part of the line to it. obexftpd serves one
// session and then spins, so every test starts its own server and kills it
// afterwards; the tests hold the CTest resource lock "obexftpd" so that no
// two of them share the port. Without obexftpd the tests skip themselves,
// except on the CI machine (CI=true), where that fails: a skip there would
// hide a broken set-up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace obexftpd {

constexpr char SERVER_PORT_HEX[] = "028A";  // 650, as /proc/net/tcp spells it
constexpr char LISTEN_STATE[] = "0A";
constexpr int SERVER_START_MS = 10000;
constexpr int SERVER_POLL_US = 20000;

// The server's path on PATH, or "".
inline std::string find_server() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t from = 0;;) {
    size_t colon = dirs.find(':', from);
    std::string dir =
        dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = dir + "/obexftpd";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

// A socket of /proc/net/tcp{,6} bound to the port and in the LISTEN state.
inline bool port_listening() {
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

// The fixture: serve() plants the files served (in root_ or cwd_) before
// the server starts.
class Fixture : public ProgramTest {
 protected:
  virtual void serve() = 0;
  void SetUp() override {
    std::string server = find_server();
    if (server.empty()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "CI=true, but obexftpd is not installed";
      GTEST_SKIP() << "obexftpd is not installed (Debian package obexftp)";
    }
    ASSERT_FALSE(port_listening()) << "something else listens on TCP port 650";
    ProgramTest::SetUp();
    serve();
    harness::SpawnOptions so;
    so.stdout_fd = so.stderr_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    so.parent_death_signal = SIGKILL;
    // -n selects the network service; the port is 650 whatever it says.
    server_pid_ = harness::spawn({server, "-c", root_, "-n", "650"}, so);
    close(so.stdout_fd);
    ASSERT_GT(server_pid_, 0);
    for (int64_t end = harness::now_ms() + SERVER_START_MS;
         !port_listening() && harness::now_ms() < end;)
      usleep(SERVER_POLL_US);
    ASSERT_TRUE(port_listening()) << "obexftpd did not start listening";
    if (!relayed()) return;
    phone_ = std::make_unique<ScopedPhone>(std::vector<std::string>{"--relay", "127.0.0.1:650"});
    ASSERT_TRUE(phone_->ok);
  }
  // Whether the programs reach the server through the emulated phone's
  // relay (a serial line), or directly over TCP (tcp:127.0.0.1:650).
  virtual bool relayed() const { return true; }
  void TearDown() override {
    phone_.reset();
    // It spins after its one session: no use asking it to end.
    if (server_pid_ > 0) harness::wait_child_until(server_pid_, 0);
  }
  // `program` DEVICE `operands`, in cwd_.
  RunResult run_with(const char* program, std::vector<std::string> operands) {
    operands.insert(operands.begin(), relayed() ? phone_->device() : "tcp:127.0.0.1:650");
    return run(program, operands);
  }

  pid_t server_pid_ = -1;
};

}  // namespace obexftpd
