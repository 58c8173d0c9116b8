// The link record: the names of the links (link_parse, link_of), and the
// socket link's operations on a real loopback TCP connection, the test
// playing the phone at the far end.
#include "common/link/link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// One `a` serves all the parses, so a value left from the parse before would show: after port 651,
// "tcp:[::1]" must give the default port again.
TEST(LinkParse, NamesOfTheLinks) {
  link_address a;
  EXPECT_EQ(link_parse("/dev/ttyACM0", &a), LINK_PARSED);
  EXPECT_EQ(a.kind, LINK_TTY);
  EXPECT_EQ(link_parse("tcp:127.0.0.1", &a), LINK_PARSED);
  EXPECT_EQ(a.kind, LINK_TCP);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, LINK_TCP_DEFAULT_PORT);
  EXPECT_EQ(link_parse("tcp:phone.local:6500", &a), LINK_PARSED);
  EXPECT_EQ(a.host, "phone.local");
  EXPECT_EQ(a.port, 6500);
  // The brackets keep the colons of an IPv6 address apart from the one before the port; the host
  // comes back without them.
  EXPECT_EQ(link_parse("tcp:[::1]:651", &a), LINK_PARSED);
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 651);
  EXPECT_EQ(link_parse("tcp:[::1]", &a), LINK_PARSED);
  EXPECT_EQ(a.port, LINK_TCP_DEFAULT_PORT);
  // The hex digits may be of either case, and the bytes are kept in the order written. Channel 0
  // stands for "none given", which cannot be mistaken for a written channel, since ":0" is refused
  // below.
  EXPECT_EQ(link_parse("bt:00:1A:7d:DA:71:13", &a), LINK_PARSED);
  EXPECT_EQ(a.kind, LINK_BT);
  const uint8_t want[OS_BT_ADDRESS_LEN] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
  EXPECT_EQ(std::memcmp(a.bt, want, sizeof want), 0);
  EXPECT_EQ(a.channel, 0);
  EXPECT_EQ(link_parse("bt:00:1A:7D:DA:71:13:30", &a), LINK_PARSED);
  EXPECT_EQ(a.channel, 30);

  // The result tells which part was wrong. For "bt:", what follows a sixth byte decides: "13x"
  // spoils the address, while "13:" has a good address and an empty channel. The numbers sit just
  // outside the ranges: ports 0 and 65536, channels 0 and 31.
  const struct {
    const char* name;
    int result;
  } refused[] = {
      {"tcp:", LINK_BAD_TCP},
      {"tcp::650", LINK_BAD_TCP},
      {"tcp:host:", LINK_BAD_TCP},
      {"tcp:host:0", LINK_BAD_TCP},
      {"tcp:host:65536", LINK_BAD_TCP},
      {"tcp:host:6x", LINK_BAD_TCP},
      {"tcp:[::1", LINK_BAD_TCP},
      {"tcp:[::1]x", LINK_BAD_TCP},
      {"bt:", LINK_BAD_BT_ADDRESS},
      {"bt:00:1A:7D:DA:71", LINK_BAD_BT_ADDRESS},
      {"bt:00:1A:7D:DA:71:1G", LINK_BAD_BT_ADDRESS},
      {"bt:00-1A-7D-DA-71-13", LINK_BAD_BT_ADDRESS},
      {"bt:001A7DDA7113", LINK_BAD_BT_ADDRESS},
      {"bt:00:1A:7D:DA:71:13x", LINK_BAD_BT_ADDRESS},
      {"bt:00:1A:7D:DA:71:13:", LINK_BAD_CHANNEL},
      {"bt:00:1A:7D:DA:71:13:0", LINK_BAD_CHANNEL},
      {"bt:00:1A:7D:DA:71:13:31", LINK_BAD_CHANNEL},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_parse(c.name, &a), c.result);
  }
  // The prefix alone is enough here: "bt:x" gets the socket link although it holds no full
  // address.
  EXPECT_EQ(link_of("/dev/rfcomm0"), &link_tty);
  EXPECT_EQ(link_of("tcp:x"), &link_socket);
  EXPECT_EQ(link_of("bt:x"), &link_socket);
  EXPECT_TRUE(link_tty.at_commands);
  EXPECT_FALSE(link_socket.at_commands);
  // A socket has no bit rate and no DTR line, so these two pointers are null and must be tested
  // before a call through them.
  EXPECT_EQ(link_socket.set_rate, nullptr);
  EXPECT_EQ(link_socket.set_dtr, nullptr);
}

// A listening loopback socket, and the phone's end once the link connected.
class SocketLink : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    device_ = "tcp:127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    ASSERT_EQ(link_socket.open(device_.c_str(), &handle_), NO_ERROR);
    phone_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(phone_, 0);
    old_timeout_ = os_set_port_read_timeout(200);
  }
  void TearDown() override {
    os_set_port_read_timeout(old_timeout_);
    if (handle_.fd != 0) link_socket.close(handle_);
    if (phone_ >= 0) close(phone_);
    close(listener_);
  }
  void phone_says(const std::string& bytes) {
    ASSERT_EQ(write(phone_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int listener_ = -1;
  int phone_ = -1;
  std::string device_;
  port_handle handle_;
  uint32_t old_timeout_ = 0;
};

TEST_F(SocketLink, MovesBytesCountsThemAndDropsThem) {
  // Starting at 1 shows that the calls really store the 0 expected of them.
  uint32_t ready = 1, queued = 1, got = 0, written = 0;
  EXPECT_EQ(link_socket.wait_input(handle_, 50, &ready), NO_ERROR);
  EXPECT_EQ(ready, 0u);
  EXPECT_EQ(link_socket.queued(handle_, &queued), NO_ERROR);
  EXPECT_EQ(queued, 0u);
  // The length is given because the zero byte would otherwise end the string after 0xA0.
  phone_says(std::string("\xA0\x00\x03", 3));
  EXPECT_EQ(link_socket.wait_input(handle_, 5000, &ready), NO_ERROR);
  EXPECT_EQ(ready, 1u);
  char buf[8] = {};
  // Three bytes asked for, three there: at once; a fourth is waited for
  // until the read time-out and the read gives what came.
  EXPECT_EQ(link_socket.read(handle_, buf, 3, &got), NO_ERROR);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("\xA0\x00\x03", 3));
  EXPECT_EQ(link_socket.read(handle_, buf, 1, &got), NO_ERROR);
  EXPECT_EQ(got, 0u);
  phone_says("noise");
  // Without this wait the drop could run before the bytes arrive, and they would turn up
  // afterwards.
  EXPECT_EQ(link_socket.wait_input(handle_, 5000, &ready), NO_ERROR);
  EXPECT_EQ(link_socket.drop_input(handle_), NO_ERROR);
  EXPECT_EQ(link_socket.queued(handle_, &queued), NO_ERROR);
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(link_socket.write(handle_, "\x81\x00\x03", 3, &written), NO_ERROR);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(read(phone_, buf, sizeof buf), 3);
}

// A read of what is queued takes what came, at most the count asked for,
// and gives 0 at once when nothing is there.
TEST_F(SocketLink, AReadOfWhatIsQueuedNeverWaits) {
  os_set_port_read_timeout(PORT_READ_TIMEOUT_MS);
  char buf[8] = {};
  uint32_t got = 1, ready = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link_socket.read_queued(handle_, buf, sizeof buf, &got), NO_ERROR);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(PORT_READ_TIMEOUT_MS / 2));
  phone_says("abcdef");
  ASSERT_EQ(link_socket.wait_input(handle_, 5000, &ready), NO_ERROR);
  EXPECT_EQ(link_socket.read_queued(handle_, buf, 4, &got), NO_ERROR);
  EXPECT_EQ(std::string(buf, got), "abcd");
  EXPECT_EQ(link_tty.read_queued, link_by_fd<os_read_queued>::call);
}

// The phone's end closed: every operation says the line hung up, as on a
// serial device whose cable was pulled; what came before it is still read.
TEST_F(SocketLink, AClosedConnectionIsAHungUpLine) {
  phone_says("ok");
  close(phone_);
  phone_ = -1;
  uint32_t ready = 0, queued = 0, got = 0, written = 0;
  EXPECT_EQ(link_socket.queued(handle_, &queued), NO_ERROR);
  EXPECT_EQ(queued, 2u);
  char buf[4] = {};
  EXPECT_EQ(link_socket.read(handle_, buf, 2, &got), NO_ERROR);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(link_socket.wait_input(handle_, 1000, &ready), OS_LINE_HUNG_UP);
  EXPECT_EQ(ready, 0u);
  EXPECT_EQ(link_socket.queued(handle_, &queued), OS_LINE_HUNG_UP);
  EXPECT_EQ(link_socket.read(handle_, buf, 1, &got), OS_LINE_HUNG_UP);
  EXPECT_EQ(link_socket.read_queued(handle_, buf, 1, &got), OS_LINE_HUNG_UP);
  APIRET rc = NO_ERROR;
  // The first write after the close may still go out; the reset comes back.
  for (int i = 0; i < 100 && rc == NO_ERROR; ++i) rc = link_socket.write(handle_, "x", 1, &written);
  EXPECT_EQ(rc, OS_LINE_HUNG_UP);
}

}  // namespace
