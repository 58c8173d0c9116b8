// The programs over socket links: OBEX over TCP to the emulated phone's
// TCP server (vorn_phone --tcp 0), a refused port, a connection that goes
// away, -b on a socket; and Bluetooth addresses, which must fail properly
// on a machine without an adapter (CI has none).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_USAGE = 1;
constexpr size_t MIB = 1024 * 1024;

// A loopback port nothing listens on: bound, then closed again.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0)
    port = ntohs(at.sin_port);
  close(fd);
  return port;
}

// Whether this machine has a Bluetooth adapter at all.
bool have_adapter() {
  std::error_code ec;
  return std::filesystem::exists("/sys/class/bluetooth/hci0", ec);
}

class TcpLink : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    plant(root_, {{"notes.txt", "hello"}, {"Pictures/big.bin", pattern(MIB)}});
  }
};

TEST_F(TcpLink, ListsFetchesAndSendsOverTcp) {
  ASSERT_TRUE(start_phone({"--tcp", "0"}));
  ASSERT_EQ(phone_->device().rfind("tcp:127.0.0.1:", 0), 0u) << phone_->device();
  RunResult r = run(VORN_LS_PATH, {phone_->device(), "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pictures\tdirectory\nnotes.txt\t5\n");
  r = run(VORN_GET_PATH, {"-q", phone_->device(), "Pictures/big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(local("big.bin") == pattern(MIB)) << "the copy differs";
  ASSERT_TRUE(write_file(cwd_ + "/up.txt", "sent over TCP"));
  r = run(VORN_PUT_PATH, {"-q", phone_->device(), "up.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/up.txt"), "sent over TCP");
  // A socket speaks OBEX from its first byte: no AT at all.
  EXPECT_EQ(count_lines_starting(transcript(), "at "), 0u);
}

// A lost TCP connection is a lost line: the same message as on a serial
// device.
TEST_F(TcpLink, AClosedConnectionIsALostLine) {
  std::string errs[2];
  for (int tcp = 0; tcp < 2; ++tcp) {
    std::vector<std::string> args = {"--hangup-after", "2"};
    if (tcp == 1) args.insert(args.end(), {"--tcp", "0"});
    ASSERT_TRUE(start_phone(args));
    RunResult r = run(VORN_GET_PATH, {"-q", phone_->device(), "Pictures/big.bin"});
    EXPECT_EQ(r.status, STATUS_FAILED);
    errs[tcp] = r.err;
  }
  EXPECT_EQ(errs[1], "ERR: The line to the phone was lost: file big.bin in Pictures/\n");
  EXPECT_EQ(errs[0], errs[1]);
}

TEST(SocketLinks, SayWhyTheyCannotBeReached) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(port);
  const std::string bt_reason = have_adapter() ? "" : "No Bluetooth adapter.";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{refused, "/"},
       STATUS_USAGE,
       "ERR: Could not connect to 127.0.0.1:" + std::to_string(port) + ". Connection refused.\n"},
      {{"-b", "115200", refused, "/"},
       STATUS_USAGE,
       "ERR: -b sets the bit rate of a serial line; " + refused + " is a socket and has none.\n"},
      {{"tcp:127.0.0.1:99999", "/"},
       STATUS_USAGE,
       "ERR: Not a TCP address: tcp:127.0.0.1:99999 (tcp:HOST or tcp:HOST:PORT, the port 1 to "
       "65535).\n"},
      {{"tcp:", "/"},
       STATUS_USAGE,
       "ERR: Not a TCP address: tcp: (tcp:HOST or tcp:HOST:PORT, the port 1 to 65535).\n"},
      {{"bt:00:11:22:33:44", "/"},
       STATUS_USAGE,
       "ERR: Not a Bluetooth address: bt:00:11:22:33:44 (six pairs of hex digits, as "
       "bt:00:1A:7D:DA:71:13).\n"},
      {{"bt:00:11:22:33:44:GG", "/"},
       STATUS_USAGE,
       "ERR: Not a Bluetooth address: bt:00:11:22:33:44:GG (six pairs of hex digits, as "
       "bt:00:1A:7D:DA:71:13).\n"},
      {{"bt:00:11:22:33:44:55:31", "/"},
       STATUS_USAGE,
       "ERR: Not an RFCOMM channel: bt:00:11:22:33:44:55:31 (bt:ADDR:CHANNEL, 1 to 30).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    RunResult r = run_program(VORN_LS_PATH, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Without an adapter (or without Bluetooth in the build) a Bluetooth link
// fails at once and says why, with or without a channel.
TEST(SocketLinks, BluetoothWithoutAnAdapter) {
  if (have_adapter()) GTEST_SKIP() << "this machine has a Bluetooth adapter";
#ifdef VORN_HAVE_BLUETOOTH
  const std::string reason = "No Bluetooth adapter.";
#else
  const std::string reason = "This build has no Bluetooth support (it needs BlueZ's libbluetooth).";
#endif
  for (const std::string device : {"bt:00:1A:7D:DA:71:13", "bt:00:1a:7d:da:71:13:4"}) {
    RunResult r = run_program(VORN_LS_PATH, {device, "/"});
    EXPECT_EQ(r.status, STATUS_USAGE);
    EXPECT_EQ(r.err, "ERR: Could not connect to " + device.substr(3) + ". " + reason + "\n");
  }
}

}  // namespace
