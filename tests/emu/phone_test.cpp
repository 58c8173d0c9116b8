// The emulated phone itself, driven from the client's side of its line: the
// AT dialogue, the folder server, the script, pacing, relaying and the way
// back to command mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

const std::string FOLDER_BROWSING = from_hex("f9 ec 7b c4 95 3c 11 d2 98 4e 52 54 00 dc 9e 09");
const std::string LISTING_TYPE = std::string("x-obex/folder-listing") + '\0';
const std::string OK_LINE = "\r\nOK\r\n";
constexpr int WAIT_MS = 5000;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string be16(size_t v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string header(uint8_t hi, const std::string& value) {
  return static_cast<char>(hi) + be16(value.size() + 3) + value;
}

std::string name_header(const std::u16string& name) {
  std::string units;
  for (char16_t c : name) units += be16(c);
  return header(0x01, units + std::string(2, '\0'));
}

std::string packet(uint8_t op, const std::string& rest) {
  return static_cast<char>(op) + be16(rest.size() + 3) + rest;
}

// The Connection Id the phone hands out, as the first header of a request.
const std::string ID = from_hex("cb 00 00 00 01");

// A request of the connection: the Connection Id first, then `headers`.
std::string with_id(uint8_t op, const std::string& headers = "") { return packet(op, ID + headers); }
std::string get_name(const std::u16string& name) { return with_id(0x83, name_header(name)); }
std::string get_listing() { return with_id(0x83, header(0x42, LISTING_TYPE)); }
std::string setpath(uint8_t flags, const std::string& headers) {
  return packet(0x85, std::string{static_cast<char>(flags), 0} + ID + headers);
}

size_t packet_len(const std::string& p) {
  return static_cast<size_t>(static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[2]));
}

uint8_t code(const std::string& rsp) { return rsp.empty() ? 0 : static_cast<uint8_t>(rsp[0]); }

// The data of the Body and End-of-Body headers of one response.
std::string body_of(const std::string& rsp) {
  std::string body;
  size_t at = 3;
  while (at + 3 <= rsp.size()) {
    uint8_t hi = static_cast<uint8_t>(rsp[at]);
    size_t len = (hi & 0xC0) == 0x80 ? 2 : (hi & 0xC0) == 0xC0 ? 5
               : static_cast<size_t>(static_cast<uint8_t>(rsp[at + 1]) << 8 | static_cast<uint8_t>(rsp[at + 2]));
    if (len < 2 || at + len > rsp.size()) break;
    if (hi == 0x48 || hi == 0x49) body += rsp.substr(at + 3, len - 3);
    at += len;
  }
  return body;
}

// The client's side: the phone's device opened as a program would.
class PhoneTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args) {
    ASSERT_TRUE(phone_start(&ph, args));
    open_port();
  }
  void open_port() {
    fd = open(ph.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << ph.device;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  void close_port() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void TearDown() override {
    close_port();
    phone_stop(&ph);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool wait_readable(int64_t end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(end - now_ms());
    return left > 0 && poll(&p, 1, left) > 0;
  }
  std::string recv(size_t n, int ms) {
    std::string got;
    int64_t end = now_ms() + ms;
    while (got.size() < n && wait_readable(end)) {
      char buf[65536];
      ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  std::string recv_until(const std::string& needle, int ms = WAIT_MS) {
    std::string got;
    int64_t end = now_ms() + ms;
    while (got.find(needle) == std::string::npos && wait_readable(end)) {
      char c;
      if (read(fd, &c, 1) == 1) got += c;
    }
    return got;
  }
  // One whole OBEX packet, framed by its head; what came when it is cut.
  std::string recv_packet(int ms = WAIT_MS) {
    std::string p = recv(3, ms);
    if (p.size() < 3) return p;
    size_t len = packet_len(p);
    if (len > 3) p += recv(len - 3, ms);
    return p;
  }
  std::string exchange(const std::string& req) {
    send(req);
    return recv_packet();
  }
  void enter_obex() {
    send("AT*EOBEX\r");
    ASSERT_NE(recv_until("CONNECT\r\n").find("CONNECT\r\n"), std::string::npos);
  }
  // CONNECT with the version, flags and largest packet we accept.
  std::string connect(const std::string& target, size_t max = 2048) {
    std::string fields = "\x10";  // OBEX 1.0
    fields += '\0';                // no flags
    fields += be16(max);
    return exchange(packet(0x80, fields + header(0x46, target)));
  }
  // A whole object: the first GET, then GETs without headers while CONTINUE.
  std::string fetch(const std::string& first_get, size_t limit, int* gets = nullptr) {
    std::string body, rsp = exchange(first_get);
    int n = 1;
    for (; code(rsp) == 0x90 && n < 100000; ++n) {
      EXPECT_EQ(rsp.size(), limit) << "a CONTINUE packet smaller than the agreed size";
      body += body_of(rsp);
      rsp = exchange(with_id(0x83));
    }
    EXPECT_EQ(code(rsp), 0xA0);
    EXPECT_LE(rsp.size(), limit);
    if (gets) *gets = n;
    return body + body_of(rsp);
  }
  std::vector<std::string> transcript() { return phone_transcript(&ph); }
  // The transcript once its last line is `last` (or after WAIT_MS).
  std::vector<std::string> transcript_ending(const std::string& last) {
    std::vector<std::string> t;
    for (int64_t end = now_ms() + WAIT_MS; now_ms() < end; usleep(10000)) {
      t = transcript();
      if (!t.empty() && t.back() == last) break;
    }
    return t;
  }

  PhoneProcess ph;
  int fd = -1;
};

TEST_F(PhoneTest, AtDialogueEchoesAndAnswers) {
  start({});
  struct Row {
    std::string sent, back;
  } rows[] = {
      {"\r\r\rATZ\r", "\r\r\rATZ\r\r\nOK\r\n"},
      {"AT+CBC\r", "AT+CBC\r\r\n+CBC: 0,100\r\n\r\nOK\r\n"},
      {"ATI\r", "ATI\r\r\nERROR\r\n"},
      {"AT*EOBEX\r", "AT*EOBEX\r\r\nCONNECT\r\n"},
  };
  for (const auto& r : rows) {
    send(r.sent);
    EXPECT_EQ(recv(r.back.size(), WAIT_MS), r.back);
  }
  EXPECT_EQ(transcript(), (std::vector<std::string>{"at ATZ", "say OK", "at AT+CBC", "say +CBC: 0,100",
                                                    "say OK", "at ATI", "say ERROR", "at AT*EOBEX",
                                                    "say CONNECT"}));
}

TEST_F(PhoneTest, QuietModems) {
  struct Row {
    std::vector<std::string> args;
    std::string sent, back;
  } rows[] = {
      // No echo and no reply for the silent command; the next one works.
      {{"--at-silent", "ATZ"}, "\r\r\rATZ\rAT+CBC\r", "\r\r\rAT+CBC\r\r\n+CBC: 0,100\r\n\r\nOK\r\n"},
      {{"--at-silent", "ATZ,AT+CBC"}, "ATZ\rAT+CBC\rATZ\rATQ\r", "ATQ\r\r\nERROR\r\n"},
      // NO ANSWER keeps the phone in command mode.
      {{"--no-answer"}, "AT*EOBEX\rATZ\r", "AT*EOBEX\r\r\nNO ANSWER\r\nATZ\r\r\nOK\r\n"},
      // Unanswered, AT*EOBEX does not switch either.
      {{"--at-silent", "at*eobex"}, "AT*EOBEX\rATZ\r", "ATZ\r\r\nOK\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sent);
    start(r.args);
    send(r.sent);
    EXPECT_EQ(recv(r.back.size(), WAIT_MS), r.back);
    TearDown();
  }
  start({"--silent"});
  send("\r\r\rATZ\rAT*EOBEX\r");
  send(packet(0x80, header(0x46, FOLDER_BROWSING)));
  EXPECT_EQ(recv(1, 300), "");
  EXPECT_EQ(transcript_ending("at AT*EOBEX"), (std::vector<std::string>{"at ATZ", "at AT*EOBEX"}));
}

// A file by name over several CONTINUE packets, each as large as the smaller
// of the two sides allows.
TEST_F(PhoneTest, GetByNameInPacketsOfTheAgreedSize) {
  std::string root = make_temp_dir("phone-root");
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
  ASSERT_TRUE(write_file(root + "/big.bin", data));
  struct Row {
    std::string max_packet;
    bool connect_fields;
    size_t client_max, limit;
  } rows[] = {
      {"65535", true, 2048, 2048},
      {"300", true, 2048, 300},
      {"65535", true, 700, 700},
      {"65535", false, 0, 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.max_packet + " " + std::to_string(r.client_max));
    start({"--root", root, "--max-packet", r.max_packet});
    enter_obex();
    std::string rsp = r.connect_fields ? connect(FOLDER_BROWSING, r.client_max)
                                       : exchange(packet(0x80, header(0x46, FOLDER_BROWSING)));
    // A0, length, version, flags, our own largest packet, Who, Connection Id.
    EXPECT_EQ(rsp, from_hex("a0 00 1f 10 00") + be16(std::stoul(r.max_packet)) +
                       header(0x4A, FOLDER_BROWSING) + from_hex("cb 00 00 00 01"));
    int gets = 0;
    EXPECT_EQ(fetch(get_name(u"big.bin"), r.limit, &gets), data);
    EXPECT_GT(gets, 2);
    EXPECT_EQ(exchange(get_name(u"nothing.bin")), from_hex("c4 00 03"));
    EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
    EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
    TearDown();
  }
}

// Responses larger than the pty buffer do not stall the phone.
TEST_F(PhoneTest, LargePacketsAndEmptyFiles) {
  std::string root = make_temp_dir("phone-root");
  std::string data(300000, 'x');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>(i & 0xFF);
  ASSERT_TRUE(write_file(root + "/large.bin", data));
  ASSERT_TRUE(write_file(root + "/empty.txt", ""));
  start({"--root", root});
  enter_obex();
  connect(FOLDER_BROWSING, 65535);
  EXPECT_EQ(fetch(get_name(u"large.bin"), 65535), data);
  std::string empty = exchange(get_name(u"empty.txt"));
  EXPECT_EQ(code(empty), 0xA0);
  EXPECT_EQ(empty.substr(empty.size() - 3), from_hex("49 00 03"));
  EXPECT_EQ(body_of(empty), "");
}

TEST_F(PhoneTest, FolderListingAndSetpath) {
  std::string root = make_temp_dir("phone-root");
  ASSERT_TRUE(write_file(root + "/b&c/inner.txt", "12345"));
  ASSERT_TRUE(write_file(root + "/a/x", ""));
  ASSERT_TRUE(write_file(root + "/z'q<\">.txt", "abc"));
  ASSERT_TRUE(write_file(root + "/\xC3\xBCn\xC3\xAF.txt", ""));
  const std::string head =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
      "<folder-listing version=\"1.0\">\n";
  const std::string at_root = head +
      "<folder name=\"a\"/>\n"
      "<folder name=\"b&amp;c\"/>\n"
      "<file name=\"z&apos;q&lt;&quot;&gt;.txt\" size=\"3\"/>\n"
      "<file name=\"\xC3\xBCn\xC3\xAF.txt\" size=\"0\"/>\n"
      "</folder-listing>\n";
  const std::string in_bc = head +
      "<parent-folder/>\n"
      "<file name=\"inner.txt\" size=\"5\"/>\n"
      "</folder-listing>\n";
  start({"--root", root, "--max-packet", "64"});
  enter_obex();
  connect(FOLDER_BROWSING);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);

  const std::string ok = from_hex("a0 00 03"), refused = from_hex("c4 00 03");
  EXPECT_EQ(exchange(setpath(2, name_header(u"b&c"))), ok);
  EXPECT_EQ(fetch(get_listing(), 64), in_bc);
  EXPECT_EQ(fetch(get_name(u"inner.txt"), 64), "12345");
  // Refused names leave the folder where it was.
  for (const std::u16string& bad : {std::u16string(u"missing"), std::u16string(u".."), std::u16string(u"."),
                                    std::u16string(u"../a"), std::u16string(u"a\0b", 3)}) {
    EXPECT_EQ(exchange(setpath(2, name_header(bad))), refused);
    EXPECT_EQ(exchange(get_name(bad)), refused);
  }
  EXPECT_EQ(exchange(get_name(u"../z'q<\">.txt")), refused);
  EXPECT_EQ(fetch(get_listing(), 64), in_bc);
  // To the parent, twice: the root stays the root.
  EXPECT_EQ(exchange(setpath(3, "")), ok);
  EXPECT_EQ(exchange(setpath(3, "")), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
  // No Name and an empty Name both lead to the root.
  EXPECT_EQ(exchange(setpath(2, name_header(u"a"))), ok);
  EXPECT_EQ(exchange(setpath(2, "")), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
  EXPECT_EQ(exchange(setpath(2, name_header(u"a"))), ok);
  EXPECT_EQ(exchange(setpath(2, header(0x01, ""))), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
  EXPECT_EQ(exchange(setpath(2, name_header(u"a/x"))), refused);
  // ABORT drops an object half sent.
  EXPECT_EQ(code(exchange(get_listing())), 0x90);
  EXPECT_EQ(exchange(with_id(0xFF)), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
}

TEST_F(PhoneTest, IrmcNamesArePathsBelowTheRoot) {
  std::string root = make_temp_dir("phone-root");
  ASSERT_TRUE(write_file(root + "/telecom/pb.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n"));
  ASSERT_TRUE(write_file(root + "/secret.txt", "no"));
  start({"--root", root});
  enter_obex();
  std::string rsp = connect("IRMC-SYNC");
  EXPECT_EQ(rsp.substr(7, 12), header(0x4A, "IRMC-SYNC"));
  EXPECT_EQ(fetch(get_name(u"telecom/pb.vcf"), 2048), "BEGIN:VCARD\r\nEND:VCARD\r\n");
  for (const char16_t* bad : {u"telecom/../secret.txt", u"/secret.txt", u"telecom//pb.vcf", u"telecom/missing"})
    EXPECT_EQ(exchange(get_name(bad)), from_hex("c4 00 03"));
}

// Whatever is not a request where a packet should start takes the phone
// back to command mode, as after a client that died in OBEX mode.
TEST_F(PhoneTest, BackToCommandMode) {
  struct Row {
    std::string garbage;
  } rows[] = {{""}, {"83 00 01"}, {"83 00 00"}};
  start({});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.garbage);
    enter_obex();
    connect(FOLDER_BROWSING);
    send(from_hex(r.garbage) + "\r\r\rATZ\r");
    EXPECT_EQ(recv_until(OK_LINE), "\r\r\rATZ\r" + OK_LINE);
  }
  EXPECT_EQ(transcript().back(), "say OK");
}

TEST_F(PhoneTest, SessionsOneAfterAnotherThroughTheLink) {
  std::string dir = make_temp_dir("phone-link");
  std::string link = dir + "/phone";
  ASSERT_TRUE(write_file(link, "old"));
  start({"--link", link});
  EXPECT_EQ(ph.device, link);
  for (int session = 0; session < 3; ++session) {
    send("\r\r\rATZ\r");
    recv_until(OK_LINE);
    enter_obex();
    EXPECT_EQ(code(connect(FOLDER_BROWSING)), 0xA0);
    EXPECT_EQ(fetch(get_name(u"readme.txt"), 2048).substr(0, 5), "Hello");
    EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
    EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
    close_port();
    open_port();
  }
  close_port();
  EXPECT_EQ(phone_stop(&ph), 0);
  EXPECT_FALSE(file_exists(link));
}

TEST_F(PhoneTest, NoFinalOk) {
  start({"--no-final-ok"});
  enter_obex();
  connect(FOLDER_BROWSING);
  EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
  EXPECT_EQ(recv(1, 300), "");
  send("ATZ\r");
  EXPECT_EQ(recv_until(OK_LINE), "ATZ\r" + OK_LINE);
}

TEST_F(PhoneTest, ScriptedResponses) {
  std::string script = make_temp_dir("phone-script") + "/script";
  ASSERT_TRUE(write_file(script,
                         "# CONNECT, then a GET answered in three pieces, 150 ms apart\n"
                         "auto\n"
                         "\n"
                         "90 00 06 48 00 03 | delay=150 a0 00 | delay=150 03\n"
                         "chunk=2 delay=100 a0 00 08 49 00 05 41 42\n"
                         "silent\n"
                         "c4 00 03\n"));
  start({"--script", script});
  enter_obex();
  EXPECT_EQ(code(connect(FOLDER_BROWSING)), 0xA0);
  int64_t t0 = now_ms();
  send(get_name(u"x"));
  EXPECT_EQ(recv(9, WAIT_MS), from_hex("90 00 06 48 00 03 a0 00 03"));
  EXPECT_GE(now_ms() - t0, 300);
  t0 = now_ms();
  EXPECT_EQ(exchange(with_id(0x83)), from_hex("a0 00 08 49 00 05 41 42"));
  EXPECT_GE(now_ms() - t0, 300);  // three waits between four writes
  send(with_id(0x83));  // silent
  EXPECT_EQ(exchange(get_name(u"y")), from_hex("c4 00 03"));
  // After the script: the folder server, and DISCONNECT with its OK.
  EXPECT_EQ(exchange(setpath(2, name_header(u"Notes"))), from_hex("a0 00 03"));
  EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
  std::vector<std::string> t = transcript();
  std::vector<std::string> obex(t.begin() + 2, t.end());
  EXPECT_EQ(obex, (std::vector<std::string>{
                      "req " + to_hex(packet(0x80, from_hex("10 00 08 00") + header(0x46, FOLDER_BROWSING))),
                      "rsp " + to_hex(from_hex("a0 00 1f 10 00 ff ff") + header(0x4A, FOLDER_BROWSING) +
                                      from_hex("cb 00 00 00 01")),
                      "req " + to_hex(get_name(u"x")), "rsp 90 00 06 48 00 03 a0 00 03",
                      "req " + to_hex(with_id(0x83)), "rsp a0 00 08 49 00 05 41 42",
                      "req " + to_hex(with_id(0x83)),
                      "req " + to_hex(get_name(u"y")), "rsp c4 00 03",
                      "req " + to_hex(setpath(2, name_header(u"Notes"))), "rsp a0 00 03",
                      "req " + to_hex(with_id(0x81)), "rsp a0 00 03", "say OK"}));
}

TEST_F(PhoneTest, ScriptedSilenceFromARequestOn) {
  std::string script = make_temp_dir("phone-script") + "/script";
  ASSERT_TRUE(write_file(script, "auto\nsilent-on\n"));
  start({"--script", script});
  enter_obex();
  connect(FOLDER_BROWSING);
  send(with_id(0x81));
  send("\r\r\rATZ\r");
  EXPECT_EQ(recv(1, 300), "");
  std::vector<std::string> t = transcript_ending("at ATZ");
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "req " + to_hex(with_id(0x81)));
}

TEST_F(PhoneTest, ScriptedDisconnectStillEndsWithOk) {
  std::string script = make_temp_dir("phone-script") + "/script";
  ASSERT_TRUE(write_file(script, "auto\na0 00 03\n"));
  start({"--script", script});
  enter_obex();
  connect(FOLDER_BROWSING);
  EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
}

// Paced, a request waits for its own line time and the response takes its
// line time too: 26 bytes in and 31 out at 120 bytes a second.
TEST_F(PhoneTest, PacingInBothDirections) {
  start({"--rate", "1200"});
  send("AT*EOBEX\r");
  recv_until("CONNECT\r\n");
  int64_t t0 = now_ms();
  std::string rsp = connect(FOLDER_BROWSING);
  EXPECT_EQ(rsp.size(), 31u);
  EXPECT_GE(now_ms() - t0, (26 + 31) * 1000 / 120 - 20);
}

// A TCP OBEX server on the other side of the phone: requests go there
// unchanged, its responses come back unchanged.
TEST_F(PhoneTest, RelayToATcpServer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t alen = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::vector<std::string> seen;
  bool closed_after = false;
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    int c = accept(listener, nullptr, nullptr);
    std::string in;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t r = read(c, buf, sizeof buf);
      if (r <= 0) {
        closed_after = !seen.empty() && seen.back() == from_hex("81 00 03");
        break;
      }
      in.append(buf, static_cast<size_t>(r));
      while (in.size() >= 3 && in.size() >= packet_len(in)) {
        size_t len = packet_len(in);
        seen.push_back(in.substr(0, len));
        in.erase(0, len);
        std::string rsp = seen.back()[0] == '\x80' ? from_hex("a0 00 07 10 00 01 00")
                                                    : from_hex("d1 00 08 49 00 05 5a 5a");
        if (seen.back()[0] == '\x81') rsp = from_hex("a0 00 03");
        if (write(c, rsp.data(), rsp.size()) != static_cast<ssize_t>(rsp.size())) break;
      }
    }
    close(c);
  });
  start({"--relay", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
  enter_obex();
  EXPECT_EQ(connect(FOLDER_BROWSING), from_hex("a0 00 07 10 00 01 00"));
  // That server gave no Connection Id: none is sent.
  const std::string listing = packet(0x83, header(0x42, LISTING_TYPE));
  EXPECT_EQ(exchange(listing), from_hex("d1 00 08 49 00 05 5a 5a"));
  EXPECT_EQ(exchange(from_hex("81 00 03")), from_hex("a0 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
  server.join();
  close(listener);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], listing);
  EXPECT_TRUE(closed_after);
}

TEST(PhoneOptions, WrongOptionsAreRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--rate", "fast"}, {"--max-packet", "70000"},
        {"--root", "/nonexistent/folder"}, {"--relay", "nohost"}, {"--script", "/nonexistent/script"}}) {
    RunOptions opt;
    opt.timeout_ms = 10000;
    RunResult r = run_program(VORN_PHONE_PATH, args, opt);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
