// The emulated phone itself, driven from the client's side of its line: the
// AT dialogue, the folder server, the script, pacing, relaying and the way
// back to command mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using namespace wire;

// The Connection Id the phone hands out, and a request of that connection.
constexpr uint32_t PHONE_ID = 1;
const std::string ID = header_u32(HI_CONNECTION_ID, PHONE_ID);
std::string with_id(uint8_t op, const std::string& headers = "") {
  return request(op, PHONE_ID, headers);
}

const std::string OK_LINE = "\r\nOK\r\n";
constexpr int WAIT_MS = 5000;

using harness::now_ms;

std::string get_name(const std::string& name) { return with_id(OP_GET_FINAL, name_header(name)); }
std::string get_listing() { return with_id(OP_GET_FINAL, header(HI_TYPE, LISTING_TYPE)); }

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
    harness::make_raw(fd);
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
  std::string recv(size_t n, int ms) { return harness::read_exactly(fd, n, ms); }
  std::string recv_until(const std::string& needle, int ms = WAIT_MS) {
    return harness::read_through(fd, needle, ms);
  }
  // One whole OBEX packet, framed by its head; what came when it is cut.
  std::string recv_packet(int ms = WAIT_MS) {
    std::string p = recv(3, ms);
    if (p.size() < 3) return p;
    size_t len = length_of(p);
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
    return exchange(connect_to(target, max));
  }
  // A whole object: the first GET, then GETs with only the Connection Id
  // while CONTINUE.
  std::string fetch(const std::string& first_get, size_t limit, int* gets = nullptr) {
    std::string body, rsp = exchange(first_get);
    int n = 1;
    for (; code_of(rsp) == 0x90 && n < 100000; ++n) {
      EXPECT_EQ(rsp.size(), limit) << "a CONTINUE packet smaller than the agreed size";
      body += body_of(rsp);
      rsp = exchange(with_id(0x83));
    }
    EXPECT_EQ(code_of(rsp), 0xA0);
    EXPECT_LE(rsp.size(), limit);
    if (gets) *gets = n;
    return body + body_of(rsp);
  }
  // A session from command mode on: OBEX mode, CONNECT, readme.txt
  // ("Hello...") fetched, DISCONNECT and the phone's "OK".
  void readme_session() {
    enter_obex();
    EXPECT_EQ(code_of(connect(FOLDER_BROWSING)), 0xA0);
    EXPECT_EQ(fetch(get_name("readme.txt"), 2048).substr(0, 5), "Hello");
    EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
    EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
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

  // Waits (at most WAIT_MS) for a transcript line that starts with
  // `prefix`; the line, or "" when none came.
  std::string transcript_line(const std::string& prefix) {
    for (int64_t end = now_ms() + WAIT_MS; now_ms() < end; usleep(10000))
      for (const auto& l : transcript())
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
  // The device hung up: poll says so and reading fails (at most WAIT_MS).
  bool sees_hangup() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0 || !(p.revents & POLLHUP)) return false;
    char c;
    return read(fd, &c, 1) <= 0;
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
  EXPECT_EQ(transcript(),
            (std::vector<std::string>{"at ATZ", "say OK", "at AT+CBC", "say +CBC: 0,100", "say OK",
                                      "at ATI", "say ERROR", "at AT*EOBEX", "say CONNECT"}));
}

TEST_F(PhoneTest, QuietModems) {
  struct Row {
    std::vector<std::string> args;
    std::string sent, back;
  } rows[] = {
      // No echo and no reply for the silent command; the next one works.
      {{"--at-silent", "ATZ"},
       "\r\r\rATZ\rAT+CBC\r",
       "\r\r\rAT+CBC\r\r\n+CBC: 0,100\r\n\r\nOK\r\n"},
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

// --answer: the lines given instead of the command's own answer. The phone
// is in OBEX mode after them only when they end in CONNECT or in the
// family's reply to its switch: a DISCONNECT then gets its response, in
// command mode only its echo.
TEST_F(PhoneTest, GivenAnswersSwitchOnlyWhenTheyEndAsASwitchDoes) {
  const std::string disconnect = packet(0x81, "");
  const struct Row {
    std::vector<std::string> args;
    std::string sent, back, after_disconnect;
  } rows[] = {
      {{"--answer", "AT*EOBEX", "OK"}, "AT*EOBEX\r", "AT*EOBEX\r\r\nOK\r\n", disconnect},
      {{"--answer", "at*eobex", "CONNECT|ERROR"},
       "AT*EOBEX\r",
       "AT*EOBEX\r\r\nCONNECT\r\n\r\nERROR\r\n",
       disconnect},
      {{"--answer", "AT*EOBEX=?", "CONNECT"},
       "AT*EOBEX=?\r",
       "AT*EOBEX=?\r\r\nCONNECT\r\n",
       "\xa0\x00\x03\r\nOK\r\n"},
      {{"--family", "siemens", "--answer", "AT^SQWE=3", "OK"},
       "AT^SQWE=3\r",
       "AT^SQWE=3\r\r\nOK\r\n",
       "\xa0\x00\x03"},
      {{"--answer", "ATZ", ""}, "ATZ\r", "ATZ\r", disconnect},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sent);
    start(r.args);
    send(r.sent);
    EXPECT_EQ(recv(r.back.size(), WAIT_MS), r.back);
    send(disconnect);
    EXPECT_EQ(recv(r.after_disconnect.size(), WAIT_MS), r.after_disconnect);
    TearDown();
  }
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
    EXPECT_EQ(fetch(get_name("big.bin"), r.limit, &gets), data);
    EXPECT_GT(gets, 2);
    EXPECT_EQ(exchange(get_name("nothing.bin")), from_hex("c4 00 03"));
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
  EXPECT_EQ(fetch(get_name("large.bin"), 65535), data);
  std::string empty = exchange(get_name("empty.txt"));
  EXPECT_EQ(code_of(empty), 0xA0);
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
  start({"--root", root, "--max-packet", "64", "--times", "none"});
  enter_obex();
  connect(FOLDER_BROWSING);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);

  const std::string ok = from_hex("a0 00 03"), refused = from_hex("c4 00 03");
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header("b&c"))), ok);
  EXPECT_EQ(fetch(get_listing(), 64), in_bc);
  EXPECT_EQ(fetch(get_name("inner.txt"), 64), "12345");
  // Refused names leave the folder where it was.
  for (const std::string& bad : {std::string("missing"), std::string(".."), std::string("."),
                                 std::string("../a"), std::string("a\0b", 3)}) {
    EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header(bad))), refused);
    EXPECT_EQ(exchange(get_name(bad)), refused);
  }
  EXPECT_EQ(exchange(get_name("../z'q<\">.txt")), refused);
  EXPECT_EQ(fetch(get_listing(), 64), in_bc);
  // To the parent, twice: the root stays the root.
  EXPECT_EQ(exchange(setpath(3, PHONE_ID, "")), ok);
  EXPECT_EQ(exchange(setpath(3, PHONE_ID, "")), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
  // No Name and an empty Name both lead to the root.
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header("a"))), ok);
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, "")), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header("a"))), ok);
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, header(0x01, ""))), ok);
  EXPECT_EQ(fetch(get_listing(), 64), at_root);
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header("a/x"))), refused);
  // ABORT drops an object half sent.
  EXPECT_EQ(code_of(exchange(get_listing())), 0x90);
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
  EXPECT_EQ(fetch(get_name("telecom/pb.vcf"), 2048), "BEGIN:VCARD\r\nEND:VCARD\r\n");
  for (const char* bad :
       {"telecom/../secret.txt", "/secret.txt", "telecom//pb.vcf", "telecom/missing"})
    EXPECT_EQ(exchange(get_name(bad)), from_hex("c4 00 03"));
}

// Over the line the LUID store answers a new card with its Application
// Parameters, and a phone started with --no-irmc refuses the service.
TEST_F(PhoneTest, TheLuidStoreOverTheLineAndAPhoneWithoutIrmc) {
  std::string root = make_temp_dir("phone-irmc");
  std::filesystem::copy(VORN_SOURCE_DIR "/emu/sample/telecom", root + "/telecom",
                        std::filesystem::copy_options::recursive);
  start({"--root", root, "--strict-framing"});
  enter_obex();
  ASSERT_EQ(code_of(connect("IRMC-SYNC")), 0xA0);
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Line;Over\r\nEND:VCARD\r\n";
  std::string rsp = exchange(with_id(OP_PUT_FINAL, name_header("telecom/pb/luid/.vcf") +
                                                       end_of_body(card)));
  ASSERT_EQ(code_of(rsp), 0xA0) << to_hex(rsp);
  const Walk w = walk(rsp);
  const Header* params = find(w, 0x4C);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->value.substr(0, 10), std::string("\x01\x06" "000013\x02\x02", 10));
  EXPECT_NE(fetch(get_name("telecom/pb.vcf"), 2048).find("N:Line;Over\r\nX-IRMC-LUID:000013\r\n"),
            std::string::npos);
  EXPECT_EQ(read_file(root + "/telecom/pb/luid/cc.log"), "13");
  close_port();
  phone_stop(&ph);

  start({"--root", root, "--strict-framing", "--no-irmc"});
  enter_obex();
  EXPECT_EQ(code_of(connect("IRMC-SYNC")), 0xD3);
  EXPECT_EQ(code_of(connect(FOLDER_BROWSING)), 0xA0);
  std::filesystem::remove_all(root);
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
    readme_session();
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
  EXPECT_EQ(code_of(connect(FOLDER_BROWSING)), 0xA0);
  int64_t t0 = now_ms();
  send(get_name("x"));
  EXPECT_EQ(recv(9, WAIT_MS), from_hex("90 00 06 48 00 03 a0 00 03"));
  EXPECT_GE(now_ms() - t0, 300);
  t0 = now_ms();
  EXPECT_EQ(exchange(with_id(0x83)), from_hex("a0 00 08 49 00 05 41 42"));
  EXPECT_GE(now_ms() - t0, 300);  // three waits between four writes
  send(with_id(0x83));            // silent
  EXPECT_EQ(exchange(get_name("y")), from_hex("c4 00 03"));
  // After the script: the folder server, and DISCONNECT with its OK.
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header("Notes"))), from_hex("a0 00 03"));
  EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
  std::vector<std::string> t = transcript();
  std::vector<std::string> obex(t.begin() + 2, t.end());
  EXPECT_EQ(
      obex,
      (std::vector<std::string>{
          "req " + to_hex(packet(0x80, from_hex("10 00 08 00") + header(0x46, FOLDER_BROWSING))),
          "rsp " + to_hex(from_hex("a0 00 1f 10 00 ff ff") + header(0x4A, FOLDER_BROWSING) +
                          from_hex("cb 00 00 00 01")),
          "req " + to_hex(get_name("x")), "rsp 90 00 06 48 00 03 a0 00 03",
          "req " + to_hex(with_id(0x83)), "rsp a0 00 08 49 00 05 41 42",
          "req " + to_hex(with_id(0x83)), "req " + to_hex(get_name("y")), "rsp c4 00 03",
          "req " + to_hex(setpath(2, PHONE_ID, name_header("Notes"))), "rsp a0 00 03",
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
      while (in.size() >= 3 && in.size() >= length_of(in)) {
        size_t len = length_of(in);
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
  start({"--relay", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "--max-packet", "300"});
  enter_obex();
  EXPECT_EQ(connect(FOLDER_BROWSING), from_hex("a0 00 07 10 00 01 00"));
  // That server gave no Connection Id: none is sent.
  const std::string listing = packet(0x83, header(0x42, LISTING_TYPE));
  EXPECT_EQ(exchange(listing), from_hex("d1 00 08 49 00 05 5a 5a"));
  // Longer than the phone's packet: refused by the phone, never passed on.
  EXPECT_EQ(exchange(packet(0x83, header(0x42, std::string(295, 't')))), from_hex("cd 00 03"));
  EXPECT_EQ(exchange(from_hex("81 00 03")), from_hex("a0 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
  server.join();
  close(listener);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], listing);
  EXPECT_TRUE(closed_after);
}

// Before any answer, its own or a script's, the phone checks the packet
// limit and the Connection Id of the CONNECT response that went out.
TEST_F(PhoneTest, ConnectionIdAndPacketLimitComeBeforeAnyAnswer) {
  std::string dir = make_temp_dir("phone-script");
  const std::string long_get = with_id(0x83, header(0x42, std::string(290, 't')));
  ASSERT_EQ(long_get.size(), 301u);
  struct Row {
    const char* what;
    std::string script;  // empty: the folder server answers
    std::string id;      // the Connection Id the phone then wants
  } rows[] = {
      {"the server's own", "", ID},
      // A refused request uses no script line: c4 answers the right one.
      {"a scripted id", "a0 00 0c 10 00 01 2c cb 00 00 00 07\nc4 00 03\n",
       from_hex("cb 00 00 00 07")},
      {"a script without id", "a0 00 07 10 00 01 2c\n", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> args{"--max-packet", "300"};
    if (!r.script.empty()) {
      ASSERT_TRUE(write_file(dir + "/script", r.script));
      args.insert(args.end(), {"--script", dir + "/script"});
    }
    start(args);
    enter_obex();
    std::string rsp = connect(FOLDER_BROWSING);
    EXPECT_EQ(rsp.substr(5, 2), be16(300)) << "the CONNECT response announces its packet limit";
    const std::string setpath_req = packet(0x85, from_hex("02 00") + r.id + name_header("Notes"));
    if (!r.id.empty()) {
      for (const std::string& bad :
           {packet(0x85, from_hex("02 00") + name_header("Notes")),
            packet(0x85, from_hex("02 00") + from_hex("cb 00 00 00 09") + name_header("Notes")),
            packet(0x85, from_hex("02 00") + name_header("Notes") + r.id)})
        EXPECT_EQ(exchange(bad), from_hex("d3 00 03")) << to_hex(bad);
    }
    if (r.script.find("c4 00 03") != std::string::npos) {
      EXPECT_EQ(exchange(setpath_req), from_hex("c4 00 03"));
    }
    EXPECT_EQ(exchange(setpath_req), from_hex("a0 00 03"));
    EXPECT_EQ(exchange(long_get), from_hex("cd 00 03"));
    // DISCONNECT ends the session whatever it is answered; a bare one
    // is refused where an id is wanted.
    EXPECT_EQ(exchange(from_hex("81 00 03")), from_hex(r.id.empty() ? "a0 00 03" : "d3 00 03"));
    EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
    TearDown();
  }
}

// Strict framing: every byte is part of a packet; what cannot complete is
// dropped after a silence of the packet time-out, never before.
TEST_F(PhoneTest, StrictFramingDropsWhatCannotBeAPacket) {
  constexpr int TIMEOUT_MS = 300;
  start({"--strict-framing", "--packet-timeout", std::to_string(TIMEOUT_MS)});
  enter_obex();
  connect(FOLDER_BROWSING);
  const std::string get = get_name("readme.txt");
  // A packet in pieces, each gap shorter than the time-out, all of them
  // longer: one request. Silence counts, not the total time.
  const size_t piece = get.size() / 8 + 1;
  int64_t t_first = now_ms();
  for (size_t i = 0; i < get.size(); i += piece) {
    if (i > 0) usleep(TIMEOUT_MS / 5 * 1000);
    send(get.substr(i, piece));
  }
  EXPECT_GT(now_ms() - t_first, TIMEOUT_MS);
  EXPECT_EQ(code_of(recv_packet()), 0xA0);
  struct Row {
    const char* what;
    std::string garbage;
    std::string answer;  // what the phone says to it
  } rows[] = {
      {"a stray byte", "\r", ""},
      {"half a packet", get.substr(0, 7), ""},
      {"AT text", "\r\r\rATZ\r", ""},
      {"a head too short", from_hex("83 00 01"), from_hex("c0 00 03")},
      {"no request", from_hex("41 00 04 00"), from_hex("c0 00 03")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = transcript().size();
    int64_t t0 = now_ms();
    send(r.garbage);
    if (r.answer.empty()) {
      std::vector<std::string> t;
      for (int64_t end = now_ms() + WAIT_MS; t.size() <= before && now_ms() < end; usleep(10000))
        t = transcript();
      EXPECT_GE(now_ms() - t0, TIMEOUT_MS) << "dropped before the time-out";
      ASSERT_GT(t.size(), before);
      EXPECT_EQ(t.back(), "drop " + to_hex(r.garbage));
      EXPECT_EQ(recv(1, 50), "") << "no answer to garbage";
    } else {
      EXPECT_EQ(recv_packet(), r.answer);
    }
    // Still in OBEX mode, in step with the client.
    EXPECT_EQ(code_of(exchange(get_listing())), 0xA0);
  }
  // Only DISCONNECT leads back.
  EXPECT_EQ(exchange(with_id(0x81)), from_hex("a0 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
  send("ATZ\r");
  EXPECT_EQ(recv_until(OK_LINE), "ATZ\r" + OK_LINE);
}

// A phone an earlier run left in OBEX mode: the strict one drops the AT text
// and comes back only for an OBEX DISCONNECT (refused for want of the old
// connection's id, and still ending it); the lenient one takes the first
// non-packet byte as a command byte.
TEST_F(PhoneTest, StartInObexAndTheWayBack) {
  start({"--start-in-obex", "--strict-framing", "--packet-timeout", "200"});
  send("\r\r\rATZ\r");
  EXPECT_EQ(recv(1, 500), "");
  EXPECT_EQ(transcript_line("drop "), "drop " + to_hex("\r\r\rATZ\r"));
  EXPECT_EQ(exchange(from_hex("81 00 03")), from_hex("d3 00 03"));
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
  // From here a usual session.
  send("ATZ\r");
  EXPECT_EQ(recv_until(OK_LINE), "ATZ\r" + OK_LINE);
  readme_session();
  TearDown();

  start({"--start-in-obex"});
  send("\r\r\rATZ\r");
  EXPECT_EQ(recv_until(OK_LINE), "\r\r\rATZ\r" + OK_LINE);
}

TEST_F(PhoneTest, RefusedConnect) {
  for (const char* refusal : {"C1", "c3", "0xD3"}) {
    SCOPED_TRACE(refusal);
    start({"--refuse-connect", refusal});
    enter_obex();
    std::string rsp = connect(FOLDER_BROWSING);
    EXPECT_EQ(to_hex(rsp.substr(1)), "00 07 10 00 ff ff") << "no Who, no Connection Id";
    EXPECT_EQ(code_of(rsp), std::stoul(refusal, nullptr, 16));
    // No connection, no id to check: a bare DISCONNECT takes it back.
    EXPECT_EQ(exchange(from_hex("81 00 03")), from_hex("a0 00 03"));
    EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
    TearDown();
  }
}

// CR LF between "CONNECT" and the first response, in the same write; later
// responses come as they are.
TEST_F(PhoneTest, BlankLineAfterConnect) {
  start({"--blank-after-connect"});
  enter_obex();
  send(connect_to(FOLDER_BROWSING));
  EXPECT_EQ(recv(2, WAIT_MS), "\r\n");
  EXPECT_EQ(code_of(recv_packet()), 0xA0);
  EXPECT_EQ(exchange(setpath(2, PHONE_ID, name_header("Notes"))), from_hex("a0 00 03"));
}

// The line goes dead after the N-th response, once the client has read it;
// a PUT under way is dropped with it.
TEST_F(PhoneTest, HangupAfterNResponses) {
  std::string root = make_temp_dir("phone-root");
  ASSERT_TRUE(write_file(root + "/kept.txt", "kept"));
  start({"--root", root, "--hangup-after", "2"});
  enter_obex();
  EXPECT_EQ(code_of(connect(FOLDER_BROWSING)), 0xA0);
  EXPECT_EQ(exchange(with_id(0x02, name_header("kept.txt") + header(0x48, "new"))),
            from_hex("90 00 03"));
  EXPECT_TRUE(sees_hangup());
  EXPECT_EQ(transcript_line("hangup"), "hangup 2 responses");
  // The partial file goes just after the hang-up is logged.
  std::vector<std::string> names = folder_names(root);
  for (int64_t end = now_ms() + WAIT_MS; names.size() > 1 && now_ms() < end;
       names = folder_names(root))
    usleep(10000);
  EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(read_file(root + "/kept.txt"), "kept");
  close_port();
  EXPECT_EQ(phone_stop(&ph), 0);
}

// The Length of a file promises one packet's body more than comes.
TEST_F(PhoneTest, ShortBody) {
  std::string root = make_temp_dir("phone-root");
  std::string data(1000, 'q');
  ASSERT_TRUE(write_file(root + "/f.bin", data));
  start({"--root", root, "--short-body"});
  enter_obex();
  connect(FOLDER_BROWSING, 300);
  send(get_name("f.bin"));
  std::string first = recv_packet();
  EXPECT_EQ(u32_header(first, 0xC3), 1000 + 289);  // 300 less head, Length, Body header
  std::string got = body_of(first);
  while (code_of(first) == 0x90) got += body_of(first = exchange(with_id(0x83)));
  EXPECT_EQ(got, data);
}

// A modem that only ever sends its unsolicited line, answering nothing.
TEST_F(PhoneTest, UnsolicitedLinesAndNoAnswers) {
  start({"--urc-every", "100"});
  send("ATZ\r");
  int64_t t0 = now_ms();
  std::string got = recv(1000000, 650);
  size_t lines = 0;
  for (size_t at = 0; (at = got.find("\r\n+CIEV: 1,1\r\n", at)) != std::string::npos; at += 14)
    ++lines;
  EXPECT_GE(lines, 3u) << got;
  EXPECT_LE(lines, static_cast<size_t>((now_ms() - t0) / 100 + 1));
  EXPECT_EQ(got.size(), lines * 14) << "only its own lines: no echo, no OK";
  send("AT*EOBEX\r");
  EXPECT_EQ(recv_until("CONNECT", 400).find("CONNECT"), std::string::npos);
}

TEST_F(PhoneTest, TurnaroundBeforeEachResponse) {
  constexpr int TURNAROUND_MS = 150;
  start({"--turnaround", std::to_string(TURNAROUND_MS)});
  enter_obex();
  for (const std::string& req :
       {connect_to(FOLDER_BROWSING), setpath(2, PHONE_ID, name_header("Notes")), get_listing(),
        with_id(0x81)}) {
    int64_t t0 = now_ms();
    EXPECT_NE(code_of(exchange(req)), 0);
    EXPECT_GE(now_ms() - t0, TURNAROUND_MS) << to_hex(req.substr(0, 1));
  }
  EXPECT_EQ(recv(OK_LINE.size(), WAIT_MS), OK_LINE);
}

// A file sent in packets of the phone's size into a folder made for it,
// then deleted; a client that goes away in the middle leaves nothing.
TEST_F(PhoneTest, PutAndDeleteOverTheLine) {
  std::string root = make_temp_dir("phone-root");
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 13);
  start({"--root", root, "--max-packet", "300"});
  enter_obex();
  connect(FOLDER_BROWSING, 65535);
  EXPECT_EQ(exchange(setpath(0, PHONE_ID, name_header("New"))), from_hex("a0 00 03"));
  const std::string first_headers = name_header("d.bin") + header_u32(HI_LENGTH, 1000);
  size_t at = 300 - with_id(0x02, first_headers).size() - 3;  // the first packet full
  const size_t room = 300 - 3 - ID.size() - 3;
  std::string first = with_id(0x02, first_headers + header(0x48, data.substr(0, at)));
  ASSERT_EQ(first.size(), 300u);
  EXPECT_EQ(exchange(first), from_hex("90 00 03"));
  while (data.size() - at > room) {
    EXPECT_EQ(exchange(with_id(0x02, header(0x48, data.substr(at, room)))), from_hex("90 00 03"));
    at += room;
  }
  EXPECT_EQ(folder_names(root + "/New").size(), 1u) << "only the temporary file";
  EXPECT_FALSE(file_exists(root + "/New/d.bin"));
  EXPECT_EQ(exchange(with_id(0x82, header(0x49, data.substr(at)))), from_hex("a0 00 03"));
  EXPECT_EQ(read_file(root + "/New/d.bin"), data);
  EXPECT_EQ(exchange(with_id(0x82, name_header("d.bin"))), from_hex("a0 00 03"));
  EXPECT_EQ(exchange(setpath(0, PHONE_ID, "")), from_hex("a0 00 03"));
  EXPECT_EQ(exchange(with_id(0x82, name_header("New"))), from_hex("a0 00 03"));
  EXPECT_TRUE(folder_names(root).empty());
  // The client goes in the middle of a PUT: its temporary file goes too.
  EXPECT_EQ(exchange(with_id(0x02, name_header("cut.bin") + header(0x48, "part"))),
            from_hex("90 00 03"));
  EXPECT_EQ(folder_names(root).size(), 1u);
  close_port();
  EXPECT_NE(transcript_line("closed"), "");
  EXPECT_TRUE(folder_names(root).empty());
}

// ---- What it serves without --root, and when it says it is ready ----

namespace fs = std::filesystem;

const std::string SOURCE_SAMPLE = VORN_SOURCE_DIR "/emu/sample";
constexpr int START_MS = 10000;  // the bound on a phone's start
// The bound on a phone whose relay never answers: it gives up after 5 s.
constexpr int GIVE_UP_MS = 30000;
constexpr size_t EVENTS_READ = 4096;  // bytes of inotify events read at once

// Folders of one test, removed with all they hold at its end.
struct Scratch {
  std::vector<std::string> made;
  std::string make(const std::string& tag) { return made.emplace_back(make_temp_dir(tag)); }
  ~Scratch() {
    std::error_code ec;
    for (const auto& d : made)
      if (!d.empty()) fs::remove_all(d, ec);
  }
};

// Every folder (with a trailing /) and file (with its bytes) below `dir`,
// sorted: two trees are the same byte for byte when these are equal.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().lexically_relative(dir).string();
    bool folder = it->is_directory(ec);
    tree.push_back(folder ? name + "/" : name + " " + read_file(it->path().string()));
  }
  if (ec) tree.push_back("unreadable: " + ec.message());
  std::sort(tree.begin(), tree.end());
  return tree;
}

// The names made or written in a folder watched with inotify, one entry per
// event: "create NAME", "write NAME", "move NAME" (renamed onto NAME).
std::vector<std::string> events_of(int watch) {
  std::vector<std::string> seen;
  alignas(inotify_event) char buf[EVENTS_READ];
  for (ssize_t r; (r = read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + r;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      std::string name = e->len ? e->name : "";
      if (e->mask & IN_CREATE) seen.push_back("create " + name);
      if (e->mask & IN_MODIFY) seen.push_back("write " + name);
      if (e->mask & IN_MOVED_TO) seen.push_back("move " + name);
      at += sizeof(inotify_event) + e->len;
    }
  }
  return seen;
}

int watch_folder(const std::string& dir) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Starts `program` with `args` and `env`, its output thrown away, and
// waits until `path` exists; the pid, or -1 (and nothing left running)
// when it ended first or START_MS passed.
pid_t start_until_exists(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& path) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::SpawnOptions so;
  so.env = env;
  so.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  so.parent_death_signal = SIGTERM;
  pid_t pid = harness::spawn(argv, so);
  close(so.stdout_fd);
  for (int64_t end = now_ms() + START_MS; pid > 0 && !file_exists(path); usleep(10000)) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return -1;  // it ended
    if (now_ms() >= end) {
      harness::stop_child(pid, WAIT_MS);
      return -1;
    }
  }
  return pid;
}

// An AT exchange on `device`, opened as a program would: ATZ, its echo, OK.
std::string atz_on(const std::string& device) {
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "cannot open " + device;
  harness::make_raw(fd);
  std::string got = harness::write_all(fd, "ATZ\r") ? harness::read_through(fd, OK_LINE, WAIT_MS)
                                                    : "cannot write";
  close(fd);
  return got;
}

// Without --root it serves a private copy of the sample folder: the sample's
// files come over the line, and what vorn_put, vorn_rm and vorn_mkdir do
// lands in the copy, which goes with the phone, while the sample (in the
// source tree and the build's copy beside the phone) stays byte for byte.
TEST(PhoneSample, WithoutRootItServesATemporaryCopy) {
  const std::string built = fs::path(VORN_PHONE_PATH).parent_path().string() + "/sample";
  const std::vector<std::string> sample = tree_of(SOURCE_SAMPLE);
  ASSERT_FALSE(sample.empty());
  ASSERT_EQ(tree_of(built), sample) << "the build keeps its copy in step";
  Scratch scratch;
  const std::string tmp = scratch.make("phone-tmp"), local = scratch.make("phone-local");
  ASSERT_TRUE(write_file(local + "/readme.txt", "sent over the sample's own\n"));
  ASSERT_TRUE(write_file(local + "/new.txt", "a new note\n"));
  PhoneProcess ph;
  ASSERT_TRUE(phone_start(&ph, {}, {.env = {"TMPDIR=" + tmp}}));
  const std::vector<std::string> copies = folder_names(tmp);
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = tmp + "/" + copies[0];
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private folder";
  EXPECT_EQ(tree_of(copy), sample);

  RunResult ls = run_program(VORN_LS_PATH, {ph.device, ""});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "Documents\tdirectory\nNotes\tdirectory\ntelecom\tdirectory\nreadme.txt\t" +
                        std::to_string(read_file(SOURCE_SAMPLE + "/readme.txt").size()) + "\n");
  struct Step {
    const char* program;
    std::vector<std::string> args;
  } steps[] = {
      {VORN_PUT_PATH, {ph.device, local + "/readme.txt"}},
      {VORN_PUT_PATH, {ph.device, local + "/new.txt", "Notes"}},
      {VORN_RM_PATH, {ph.device, "Documents/letter.txt"}},
      {VORN_MKDIR_PATH, {ph.device, "Made"}},
  };
  for (const auto& s : steps) {
    RunResult r = run_program(s.program, s.args);
    EXPECT_EQ(r.status, 0) << s.program << " " << s.args.back() << ": " << r.err;
  }
  EXPECT_EQ(read_file(copy + "/readme.txt"), "sent over the sample's own\n");
  EXPECT_EQ(read_file(copy + "/Notes/new.txt"), "a new note\n");
  EXPECT_FALSE(file_exists(copy + "/Documents/letter.txt"));
  EXPECT_TRUE(is_dir(copy + "/Made"));
  EXPECT_EQ(tree_of(SOURCE_SAMPLE), sample);
  EXPECT_EQ(tree_of(built), sample);
  EXPECT_EQ(phone_stop(&ph), 0);
  EXPECT_EQ(folder_names(tmp), std::vector<std::string>{}) << "the copy goes with the phone";
}

// Each way of asking it to stop takes the copy, the link and the ready file
// with it, and it ends with status 0.
TEST(PhoneSample, EveryStopSignalTakesTheCopyAndTheLinkAlong) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Scratch scratch;
    const std::string tmp = scratch.make("phone-tmp"), dir = scratch.make("phone-link");
    PhoneProcess ph;
    ASSERT_TRUE(phone_start(&ph, {"--link", dir + "/phone", "--ready-file", dir + "/ready"},
                            {.env = {"TMPDIR=" + tmp}}));
    EXPECT_EQ(folder_names(tmp).size(), 1u);
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"phone", "ready"}));
    ASSERT_EQ(kill(ph.pid, sig), 0);
    harness::ChildEnd end = harness::wait_child_until(ph.pid, now_ms() + WAIT_MS);
    ph.pid = -1;
    phone_stop(&ph);  // its transcript
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(folder_names(tmp), std::vector<std::string>{});
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{});
  }
}

// It finds the sample beside itself, wherever it was built or installed,
// not at a path of the tree it was built from; with none there it asks for
// --root.
TEST(PhoneSample, FoundBesideTheProgram) {
  struct Row {
    const char* what;
    const char* sample;  // below the place; nullptr: none
  } rows[] = {
      {"a build tree", "bin/sample"},
      {"an installation", "share/vorn/sample"},
      {"none", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Scratch scratch;
    const std::string place = scratch.make("phone-place"), tmp = scratch.make("phone-tmp");
    const std::string program = place + "/bin/vorn_phone", ready = tmp + "/ready";
    std::error_code ec;
    fs::create_directory(place + "/bin", ec);
    fs::copy_file(VORN_PHONE_PATH, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (!r.sample) {
      RunResult refused = run_program(program, {});
      EXPECT_EQ(refused.status, 2);
      EXPECT_NE(refused.err.find("give --root DIR"), std::string::npos) << refused.err;
      continue;
    }
    ASSERT_TRUE(write_file(place + "/" + r.sample + "/only.txt", "1"));
    pid_t pid = start_until_exists(program, {"--ready-file", ready}, {"TMPDIR=" + tmp}, ready);
    ASSERT_GT(pid, 0);
    std::string device = read_file(ready);
    device.pop_back();
    RunResult ls = run_program(VORN_LS_PATH, {device, ""});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, "only.txt\t1\n");
    EXPECT_EQ(harness::stop_child(pid, WAIT_MS).status, 0);
  }
}

// What a script waits for (the ready file, the link) appears only once the
// phone answers: read, and used at once, it finds a phone on a raw line. The
// ready file holds the device name and a newline and is renamed into place,
// never written where a reader could find half of it.
TEST(PhoneReady, WhatAScriptWaitsForMeansItAnswers) {
  struct Row {
    const char* what;
    bool link, ready_file;
  } rows[] = {
      {"the link", true, false},
      {"the ready file", false, true},
      {"both: the ready file names the link", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Scratch scratch;
    const std::string dir = scratch.make("phone-ready"), tmp = scratch.make("phone-tmp");
    const std::string link = dir + "/phone", ready = dir + "/ready";
    std::vector<std::string> args;
    if (r.link) args.insert(args.end(), {"--link", link});
    if (r.ready_file) args.insert(args.end(), {"--ready-file", ready});
    int watch = watch_folder(dir);
    ASSERT_GE(watch, 0);
    pid_t pid =
        start_until_exists(VORN_PHONE_PATH, args, {"TMPDIR=" + tmp}, r.ready_file ? ready : link);
    ASSERT_GT(pid, 0);
    std::string device = link;
    std::error_code ec;
    if (r.link) {
      EXPECT_EQ(fs::read_symlink(link, ec).string().rfind("/dev/pts/", 0), 0u) << "a link to a pty";
    }
    if (r.ready_file) {
      std::string text = read_file(ready);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
      device = text.substr(0, text.size() - 1);
      if (r.link) EXPECT_EQ(device, link);
      else EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    }
    EXPECT_EQ(atz_on(device), "ATZ\r" + OK_LINE);
    RunResult ls = run_program(VORN_LS_PATH, {device, "Notes"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("shopping list.txt"), std::string::npos) << ls.out;
    std::vector<std::string> seen = events_of(watch);
    close(watch);
    if (r.ready_file) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "move ready"), 1);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "create ready"), 0);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "write ready"), 0);
    }
    EXPECT_EQ(harness::stop_child(pid, WAIT_MS).status, 0);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{});
  }
}

// A phone that never gets ready (its relay refuses until it gives up, or its
// ready file cannot be written) says nothing of being ready and leaves
// nothing behind: no device line, no link, no ready file, no copy.
TEST(PhoneReady, APhoneThatNeverAnswersNeverSaysItIsReady) {
  int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &alen);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* ready;  // the ready file below the test's folder
    bool link_made;     // the link comes before the ready file
  } rows[] = {
      {"a relay that refuses", {"--start-in-obex", "--relay", refused}, "/ready", false},
      {"a ready file in no folder", {}, "/missing/ready", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Scratch scratch;
    const std::string dir = scratch.make("phone-ready"), tmp = scratch.make("phone-tmp");
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--link", dir + "/phone", "--ready-file", dir + r.ready});
    int watch = watch_folder(dir);
    ASSERT_GE(watch, 0);
    RunOptions opt;
    opt.env = {"TMPDIR=" + tmp};
    opt.timeout_ms = GIVE_UP_MS;
    RunResult run = run_program(VORN_PHONE_PATH, args, opt);
    std::vector<std::string> seen = events_of(watch);
    close(watch);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "") << "no device line";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "move phone"), r.link_made ? 1 : 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "move ready"), 0);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{});
    EXPECT_EQ(folder_names(tmp), std::vector<std::string>{});
  }
  close(refusing);
}

// --add-entry and --delete-entry change the served stores before the phone
// answers, as its LUID store would: a new LUID, the counter one up each; an
// entry it cannot store, or a LUID it does not have, stops it at start with
// the stores as they were.
TEST(PhoneOptions, EntriesAddedAndDeletedBeforeServing) {
  std::string root = make_temp_dir("phone-stores");
  std::filesystem::copy(VORN_SOURCE_DIR "/emu/sample/telecom", root + "/telecom",
                        std::filesystem::copy_options::recursive);
  const std::string card = root + "/card.vcf", note = root + "/note.vnt";
  ASSERT_TRUE(write_file(card, "BEGIN:VCARD\r\nVERSION:2.1\r\nN:New;Card\r\nEND:VCARD\r\n"));
  ASSERT_TRUE(write_file(note, "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:x\r\nEND:VNOTE\r\n"));
  harness::PhoneProcess ph;
  ASSERT_TRUE(phone_start(&ph, {"--root", root, "--add-entry", card, "--add-entry", note,
                                "--delete-entry", "pb/000001"}));
  phone_stop(&ph);
  std::string pb = read_file(root + "/telecom/pb.vcf");
  EXPECT_NE(pb.find("N:New;Card\r\nX-IRMC-LUID:000013\r\nEND:VCARD\r\n"), std::string::npos) << pb;
  EXPECT_EQ(pb.find("X-IRMC-LUID:000001\r\n"), std::string::npos);
  EXPECT_EQ(read_file(root + "/telecom/pb/luid/cc.log"), "14");
  EXPECT_EQ(read_file(root + "/telecom/nt/luid/cc.log"), "4");

  const std::string bad = root + "/bad.vcf";
  ASSERT_TRUE(write_file(bad, "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD\r\n"));
  struct Row {
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {{"--add-entry", bad}, "no N property"},
      {{"--add-entry", root + "/missing.vcf"}, "cannot be read"},
      {{"--delete-entry", "pb/000001"}, "no entry has that LUID"},
      {{"--delete-entry", "addressbook/1"}, "not STORE/LUID"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.says);
    std::vector<std::string> args = {"--root", root};
    args.insert(args.end(), r.args.begin(), r.args.end());
    RunOptions opt;
    opt.timeout_ms = 10000;
    RunResult run = run_program(VORN_PHONE_PATH, args, opt);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  }
  EXPECT_EQ(read_file(root + "/telecom/pb.vcf"), pb);
  EXPECT_EQ(read_file(root + "/telecom/pb/luid/cc.log"), "14");
  std::filesystem::remove_all(root);
}

TEST(PhoneOptions, HelpNamesEveryOption) {
  RunOptions opt;
  opt.timeout_ms = 10000;
  RunResult r = run_program(VORN_PHONE_PATH, {"--help"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("temporary copy of the sample folder"), std::string::npos) << r.out;
  for (const char* o :
       {"--root DIR", "--link PATH", "--ready-file FILE", "--strict-framing", "--packet-timeout MS",
        "--start-in-obex", "--refuse-connect CODE", "--blank-after-connect", "--hangup-after N",
        "--short-body", "--urc-every MS", "--turnaround MS", "--max-packet N", "--no-irmc",
        "--add-entry FILE", "--delete-entry STORE/LUID"})
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

TEST(PhoneOptions, WrongOptionsAreRefused) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--rate", "fast"},
                                               {"--max-packet", "70000"},
                                               {"--root", "/nonexistent/folder"},
                                               {"--relay", "nohost"},
                                               {"--script", "/nonexistent/script"},
                                               {"--refuse-connect", "A0"},
                                               {"--refuse-connect", "zz"},
                                               {"--refuse-connect", "1C1"},
                                               {"--hangup-after", "0"},
                                               {"--packet-timeout", "0"},
                                               {"--urc-every", "-5"},
                                               {"--turnaround", "soon"},
                                               {"--trickle", "0"},
                                               {"--packet-timeout"}}) {
    RunOptions opt;
    opt.timeout_ms = 10000;
    RunResult r = run_program(VORN_PHONE_PATH, args, opt);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
