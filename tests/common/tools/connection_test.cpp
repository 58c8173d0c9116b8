// Set-up and tear-down of the OBEX connection, against a phone played on a
// pseudo-terminal that checks the session in every request it gets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/dialogue/modem.h"
#include "common/dialogue/modes.h"
#include "common/serial/transport.h"
#include "common/tools/connection.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

const std::string& UUID = wire::FOLDER_BROWSING;
const std::string OK_LINE = "\r\nOK\r\n";
const std::string DISCONNECT = wire::packet(wire::OP_DISCONNECT);
// The modem replies are not what these tests are about.
constexpr uint32_t SHORT_READ_MS = 150;
// A line that answers nothing is known within this under the modes that
// guess the line's kind.
constexpr int64_t SILENT_LINE_PROMISED_MS = 12000;

class ToolsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    old_timeout = os_set_port_read_timeout(SHORT_READ_MS);
    ASSERT_TRUE(phone.ok());
  }
  void TearDown() override {
    vorn_closePort(s);
    os_set_port_read_timeout(old_timeout);
  }

  // The port opened as the programs open it (state ST_CONNECTED).
  void open_port() { ASSERT_EQ(vorn_openPort(s, phone.device().c_str()), 0); }
  // The set-up in a fresh session (each case is a run of its own).
  // `answer_limit`: the session's own, in receive steps (0: the default).
  int init(PtyPhone* ph, const std::string& target, int mode = OBEX_MODE_DEFAULT,
           int32_t answer_limit = 0) {
    session = new_session();
    s = session.get();
    s->mode = mode;
    if (answer_limit > 0) s->answer_limit = answer_limit;
    s->target = reinterpret_cast<const uint8_t*>(target.data());
    s->target_len = static_cast<int32_t>(target.size());
    return vtools_commonInit(s, ph->device().c_str());
  }
  // What a program writes for a failed set-up: standard output and error.
  std::string setup_out(PtyPhone* ph) { return report_setup(s, ph->device().c_str()).out; }
  std::string setup_err(PtyPhone* ph) { return report_setup(s, ph->device().c_str()).err; }

  uint32_t old_timeout = 0;
  PtyPhone phone;
  std::unique_ptr<vorn_session> session = new_session();
  vorn_session* s = session.get();
};

std::string packet_bytes(const obex_packet& p) {
  return std::string(reinterpret_cast<const char*>(p.buf), p.len);
}

// The CONNECT we send: version 1.0, no flags, 65535 as our largest packet.
std::string connect_request(const std::string& target) {
  return wire::connect_to(target, wire::MAX_PACKET);
}

struct ConnectCase {
  const char* what;
  bool irmc;
  PhoneAnswer reply;
  std::string response;  // as it is left in the packet
  int64_t id;
  uint32_t max;
};

TEST_F(ToolsConnection, CommonInitTakesTheSessionFromTheConnectResponse) {
  const std::string with_id = connect_response(0x1000, 0x01020304);
  const std::string without_id = connect_response(255, -1);
  const ConnectCase cases[] = {
      {"folder browsing, Connection Id", false, answer(with_id), with_id, 0x01020304, 0x1000},
      {"IrMC, no Connection Id", true, answer(without_id), without_id, -1, 255},
      {"line ends and a repeated CONNECT first", false, answer("\r\n\r\nCONNECT\r\n" + with_id),
       with_id, 0x01020304, 0x1000},
      {"in 1-byte pieces", false, answer_in_chunks(with_id, 1, 1), with_id, 0x01020304, 0x1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.modem_setup();
    ph.obex(c.reply);
    ph.start();
    const std::string& target = c.irmc ? wire::IRMC_SYNC : UUID;
    EXPECT_EQ(init(&ph, target), 0);
    EXPECT_TRUE(v24IsOpen(&s->link));
    EXPECT_EQ(s->state, ST_INOBEX);
    EXPECT_EQ(packet_bytes(s->packet), c.response);
    uint8_t id[4];
    EXPECT_EQ(session_connectionId(s, id), c.id >= 0);
    if (c.id >= 0) {
      EXPECT_EQ(s->conn_id, static_cast<uint32_t>(c.id));
    }
    EXPECT_EQ(s->peer_max, c.max);
    vorn_closePort(s);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 3u);
    EXPECT_NE(req[0].bytes.find("ATZ\r"), std::string::npos);
    EXPECT_EQ(req[1].bytes, "AT*EOBEX\r");
    EXPECT_EQ(to_hex(req[2].bytes), to_hex(connect_request(target)));
  }
}

struct StaleCase {
  const char* what;
  std::string before;  // in the line before the set-up opens it
  std::string to_atz;  // the answer to ATZ, late bytes first
};

// What an earlier session left on its way (an "OK", an OBEX response, half
// a line), in the line before the set-up or arriving just after its first
// command, is no answer to it: the set-up goes on as with a clean line and
// the phone hears what it always does. A phone that does not echo has its
// "OK" taken all the same.
TEST_F(ToolsConnection, LateAnswersOfAnEarlierSessionAreNotTakenForTheSetUps) {
  const std::string atz = "\r\r\rATZ\r\r\nOK\r\n";
  const StaleCase cases[] = {
      {"an OK before", "\r\nOK\r\n", atz},
      {"an OBEX response before", H("a0 00 03"), atz},
      {"half a line before", "\r\nO", atz},
      {"an OK on its way", "", "\r\nOK\r\n" + atz},
      {"an OBEX response on its way", "", H("a0 00 03") + atz},
      {"half a line on its way", "", "\r\nOK" + atz},
      {"the old goodbye's answers on their way", "", H("a0 00 03") + OK_LINE + atz},
      {"no echo", "", OK_LINE},
      {"an OK on its way, no echo", "", OK_LINE + OK_LINE},
  };
  for (int mode : {OBEX_MODE_DEFAULT, OBEX_MODE_ERICSSON}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode == OBEX_MODE_DEFAULT ? "default" : "ericsson") + ": " + c.what);
      PtyPhone ph;
      ASSERT_TRUE(ph.ok());
      ph.at("ATZ\r", answer(c.to_atz));
      ph.at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n"));
      ph.obex(answer(connect_response(0x1000, 7)));
      if (!c.before.empty()) {
        ASSERT_TRUE(pty_send(&ph.pty(), c.before));
      }
      ph.start();
      EXPECT_EQ(init(&ph, UUID, mode), 0) << setup_err(&ph);
      EXPECT_EQ(s->conn_id, 7u);
      vorn_closePort(s);
      auto req = ph.stop();
      ASSERT_EQ(req.size(), 3u);
      EXPECT_EQ(to_hex(req[0].bytes), to_hex("\r\r\rATZ\r"));
      EXPECT_EQ(req[1].bytes, "AT*EOBEX\r");
      EXPECT_EQ(to_hex(req[2].bytes), to_hex(connect_request(UUID)));
      EXPECT_EQ(to_hex(ph.rest()), "");
    }
  }
}

struct RefusalCase {
  const char* what;
  std::string response;
  const char* message;
};

// One line, then the phone is taken back to command mode: a DISCONNECT
// (no connection, so no Connection Id) and its "OK"; nothing else is sent.
TEST_F(ToolsConnection, RefusedOrBrokenConnectSaysWhyAndLeavesThePhoneInCommandMode) {
  const RefusalCase cases[] = {
      {"forbidden", H("c3 00 03"),
       "ERR: The phone refused the OBEX connection: 403 - Forbidden - operation is understood "
       "but refused.\n"},
      {"a password asked for", H("c1 00 08 4d 00 05 00 00"),
       "ERR: The phone refused the OBEX connection: it asks for an OBEX password, which is not "
       "supported.\n"},
      {"a code without a text", H("e6 00 03"),
       "ERR: The phone refused the OBEX connection: ??? - Unknown error.\n"},
      {"SUCCESS without the CONNECT fields", H("a0 00 03"), "ERR: Didn't recieve response\n"},
      {"a length field below 3", H("a0 00 01"), "ERR: Didn't recieve response\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    ph.modem_setup();
    ph.obex(answer(c.response));
    ph.obex(answer(H("a0 00 03") + OK_LINE));
    ph.start();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(init(&ph, UUID), -1);
    std::string printed = testing::internal::GetCapturedStderr();
    printed += testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "") << "the set-up prints nothing: the program does";
    EXPECT_EQ(setup_err(&ph), c.message);
    EXPECT_EQ(setup_out(&ph), "");
    EXPECT_EQ(s->state, ST_NOT_CONNECTED);
    EXPECT_FALSE(v24IsOpen(&s->link));
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(to_hex(req[3].bytes), to_hex(DISCONNECT));
    EXPECT_EQ(to_hex(ph.rest()), "");
  }
}

struct WrongAnswerCase {
  const char* what;
  int mode;
  std::function<void(PtyPhone*)> script;  // after the modem test
  std::vector<std::string> sent;          // after the modem test's ATZ
  const char* message;
};

// A wrong answer to the switch, or CONNECT where no switch was asked for,
// ends the set-up on that answer, naming it: no bound is waited out, and
// only a phone that said CONNECT (it may be in OBEX mode) gets the
// DISCONNECT that takes it back. Nothing else is sent.
TEST_F(ToolsConnection, AWrongAnswerToTheSwitchIsNamed) {
  const std::string disconnect = DISCONNECT;
  const WrongAnswerCase cases[] = {
      {"OK instead of CONNECT",
       OBEX_MODE_DEFAULT,
       [](PtyPhone* ph) { ph->at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nOK\r\n")); },
       {"AT*EOBEX\r"},
       "ERR: The phone answered OK to AT*EOBEX instead of CONNECT. Try --mode auto (or cprot, "
       "motorola, siemens).\n"},
      {"OK instead of CONNECT, cprot",
       OBEX_MODE_CPROT,
       [](PtyPhone* ph) { ph->at("AT+CPROT=0\r", answer("\r\nOK\r\n")); },
       {"AT+CPROT=0\r"},
       "ERR: The phone answered OK to AT+CPROT=0 instead of CONNECT. Try --mode auto (or "
       "ericsson, motorola, siemens).\n"},
      {"CONNECT, then ERROR at once",
       OBEX_MODE_DEFAULT,
       [](PtyPhone* ph) {
         ph->at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n\r\nERROR\r\n"));
         ph->obex(silence());
       },
       {"AT*EOBEX\r", connect_request(UUID)},
       "ERR: The phone answered CONNECT to AT*EOBEX, then ERROR: it did not switch to OBEX "
       "mode. Try --mode auto (or cprot, motorola, siemens).\n"},
      {"CONNECT, then ERROR to the OBEX CONNECT",
       OBEX_MODE_DEFAULT,
       [](PtyPhone* ph) {
         ph->at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n"));
         ph->obex(answer("\r\nERROR\r\n"));
       },
       {"AT*EOBEX\r", connect_request(UUID)},
       "ERR: The phone answered CONNECT to AT*EOBEX, then ERROR: it did not switch to OBEX "
       "mode. Try --mode auto (or cprot, motorola, siemens).\n"},
      {"CONNECT instead of OK, motorola",
       OBEX_MODE_MOTOROLA,
       [](PtyPhone* ph) {
         ph->at("AT+MODE=22\r", answer("\r\nCONNECT\r\n"));
         ph->obex(answer(H("a0 00 03")));
         ph->at("AT\r", answer("\r\nOK\r\n"));
       },
       {"AT+MODE=22\r", disconnect, "AT\r"},
       "ERR: The phone answered CONNECT to AT+MODE=22 instead of OK. Try --mode auto (or "
       "ericsson, cprot, siemens).\n"},
      {"CONNECT to AT*EOBEX=?",
       OBEX_MODE_AUTO,
       [](PtyPhone* ph) {
         ph->at("AT*EOBEX=?\r", answer("\r\nCONNECT\r\n"));
         ph->obex(answer(H("a0 00 03") + OK_LINE));
       },
       {"AT*EOBEX=?\r", disconnect},
       "ERR: The phone answered CONNECT to the question AT*EOBEX=?, as to a switch into OBEX "
       "mode. Try --mode ericsson.\n"},
      {"CONNECT to AT+CPROT=?",
       OBEX_MODE_AUTO,
       [](PtyPhone* ph) {
         ph->at("AT*EOBEX=?\r", answer("\r\nERROR\r\n"));
         ph->at("AT+CPROT=?\r", answer("\r\nCONNECT\r\n"));
         ph->obex(answer(H("a0 00 03") + OK_LINE));
       },
       {"AT*EOBEX=?\r", "AT+CPROT=?\r", disconnect},
       "ERR: The phone answered CONNECT to the question AT+CPROT=?, as to a switch into OBEX "
       "mode. Try --mode cprot.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    ph.at("ATZ\r", answer("\r\r\rATZ\r\r\nOK\r\n"));
    c.script(&ph);
    ph.start();
    EXPECT_EQ(init(&ph, UUID, c.mode), -1);
    EXPECT_EQ(setup_err(&ph), c.message);
    EXPECT_EQ(s->state, ST_NOT_CONNECTED);
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
    auto req = ph.stop();
    std::vector<std::string> sent;
    for (size_t i = 1; i < req.size(); ++i) sent.push_back(to_hex(req[i].bytes));
    std::vector<std::string> want;
    for (const auto& w : c.sent) want.push_back(to_hex(w));
    EXPECT_EQ(sent, want);
    EXPECT_EQ(to_hex(ph.rest()), "") << "something was sent after the answer";
  }
}

TEST_F(ToolsConnection, NoAnswerToTheObexSwitchFailsWithoutAHint) {
  line_mark(&phone.pty());
  phone.at("ATZ\r", answer("\r\r\rATZ\r\r\nOK\r\n"));
  phone.at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nNO ANSWER\r\n"));
  phone.start();
  EXPECT_EQ(init(&phone, UUID), -1);
  EXPECT_EQ(setup_err(&phone), "ERR: OBEX connect failed.\n");
  EXPECT_EQ(s->state, ST_NOT_CONNECTED);
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
  phone.stop();
  EXPECT_EQ(phone.rest(), "");
}

// A phone left in OBEX mode by an earlier run says nothing to ATZ and
// AT+CBC. After a silence long enough for it to drop what it took for a
// packet, a DISCONNECT brings it back; then the usual dialogue.
TEST_F(ToolsConnection, APhoneLeftInObexModeIsBroughtBack) {
  phone.at("ATZ\r", silence());
  phone.at("AT+CBC\r", silence());
  phone.obex(answer(H("a0 00 03") + OK_LINE));
  phone.modem_setup();
  phone.obex(answer(connect_response(0x4000, 7)));
  phone.start();
  EXPECT_EQ(init(&phone, UUID), 0);
  EXPECT_EQ(s->state, ST_INOBEX);
  EXPECT_EQ(s->conn_id, 7u);
  vorn_closePort(s);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 6u);
  EXPECT_EQ(to_hex(req[2].bytes), to_hex(DISCONNECT));
  EXPECT_GE(req[2].at_ms - req[1].at_ms, 1000) << "no silence before the DISCONNECT";
  EXPECT_EQ(to_hex(req[5].bytes), to_hex(connect_request(UUID)));
}

// A modem that answers AT*EOBEX only, echoing what it gets: the echo of
// the DISCONNECT is no OBEX answer; the line is ended, then the switch.
TEST_F(ToolsConnection, AModemSilentToTheTestStillGetsTheSwitch) {
  phone.at("ATZ\r", silence());
  phone.at("AT+CBC\r", silence());
  phone.obex(answer(DISCONNECT));  // the echo
  phone.at("\r", answer("\r\r\nERROR\r\n"));
  phone.at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n"));
  phone.obex(answer(connect_response(0x4000, 9)));
  phone.start();
  EXPECT_EQ(init(&phone, UUID), 0);
  EXPECT_EQ(s->conn_id, 9u);
  vorn_closePort(s);
  EXPECT_EQ(phone.stop().size(), 6u);
}

// Nothing answers at all. The modes that guess the phone's kind give each
// command up after its silence, ask with a DISCONNECT whether the line
// speaks OBEX, end the line in case a modem took that for text, and say so
// when even that got no byte back: well within 12 s, no switch command
// sent. -m ericsson keeps its dialogue: the switch too, a DISCONNECT after
// it in case the phone switched, and what to check.
TEST_F(ToolsConnection, ASilentLineIsReported) {
  const std::string quick = "\r\r\rATZ\rAT+CBC\r" + DISCONNECT + "\r";
  const std::string strict = "\r\r\rATZ\rAT+CBC\r" + DISCONNECT + "\rAT*EOBEX\r" + DISCONNECT;
  auto silent = [](const std::string& dev) {
    return "ERR: The phone does not answer on " + dev + ": is it on, and is this its modem port?\n";
  };
  auto check = [](const std::string& dev) {
    return "ERR: OBEX connect failed.\nCheck that the phone is on and attached to " + dev +
           ", and that the line's bit rate is right (-b 115200, or stty -F " + dev + " 115200).\n";
  };
  const struct {
    int mode;
    std::string sent;
    std::function<std::string(const std::string&)> message;  // of the device
    int64_t below_ms;                                        // 0: no bound of its own
  } cases[] = {
      {OBEX_MODE_DEFAULT, quick, silent, SILENT_LINE_PROMISED_MS},
      {OBEX_MODE_AUTO, quick, silent, SILENT_LINE_PROMISED_MS},
      {OBEX_MODE_ERICSSON, strict, check, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vorn_modeName(c.mode));
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    ph.start();
    int64_t t0 = harness::now_ms();
    EXPECT_EQ(init(&ph, UUID, c.mode), -1);
    int64_t spent = harness::now_ms() - t0;
    EXPECT_EQ(setup_err(&ph), c.message(ph.device()));
    EXPECT_EQ(s->state, ST_NOT_CONNECTED);
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
    ph.stop();
    EXPECT_EQ(to_hex(ph.rest()), to_hex(c.sent));
    if (c.below_ms > 0) {
      EXPECT_LT(spent, c.below_ms);
    }
  }
}

// A line that speaks OBEX from its first byte takes the AT text for the
// start of packets and drops it; it answers the DISCONNECT, and no "OK"
// follows. The modes that guess use it as none then: the CONNECT goes at
// once, and nothing else (no other way back is tried). -m ericsson keeps
// its answer: such a line wants --mode none.
TEST_F(ToolsConnection, ALineThatSpeaksObexOnlyIsUsedAsNone) {
  for (int mode : {OBEX_MODE_DEFAULT, OBEX_MODE_AUTO, OBEX_MODE_ERICSSON}) {
    SCOPED_TRACE(vorn_modeName(mode));
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.at("ATZ\r", silence());
    ph.at("AT+CBC\r", silence());
    ph.obex(answer(H("a0 00 03")));
    if (mode != OBEX_MODE_ERICSSON) ph.obex(answer(connect_response(0x4000, 5)));
    ph.start();
    int r = init(&ph, UUID, mode);
    if (mode == OBEX_MODE_ERICSSON) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(setup_err(&ph),
                "ERR: The phone answers OBEX but no AT command: the line speaks OBEX already. "
                "Try --mode none.\n");
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(s->state, ST_INOBEX);
      EXPECT_EQ(s->family, OBEX_MODE_NONE) << "its tear-down is none's: the DISCONNECT alone";
      EXPECT_EQ(s->conn_id, 5u);
    }
    vorn_closePort(s);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), mode == OBEX_MODE_ERICSSON ? 3u : 4u);
    EXPECT_EQ(to_hex(req[2].bytes), to_hex(DISCONNECT));
    // The phone drops a part of a packet after 1 s of silence.
    EXPECT_GE(req[2].at_ms - req[1].at_ms, 1000) << "no silence before the DISCONNECT";
    if (mode != OBEX_MODE_ERICSSON) {
      EXPECT_EQ(to_hex(req[3].bytes), to_hex(connect_request(UUID)));
    }
    EXPECT_EQ(to_hex(ph.rest()), "");
  }
}

// A phone in OBEX mode that refuses the AT text with an OBEX answer is
// known by it: no AT+CBC, and after the quiet the DISCONNECT, then the
// CONNECT.
TEST_F(ToolsConnection, AnObexAnswerToTheModemTestIsTakenAtOnce) {
  phone.at("ATZ\r", answer(H("c0 00 03")));
  phone.obex(answer(H("a0 00 03")));
  phone.obex(answer(connect_response(0x4000, 6)));
  phone.start();
  EXPECT_EQ(init(&phone, UUID), 0);
  EXPECT_EQ(s->family, OBEX_MODE_NONE);
  EXPECT_EQ(s->conn_id, 6u);
  vorn_closePort(s);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(to_hex(req[1].bytes), to_hex(DISCONNECT));
  EXPECT_GE(req[1].at_ms - req[0].at_ms, 1000) << "no quiet before the DISCONNECT";
  EXPECT_EQ(to_hex(req[2].bytes), to_hex(connect_request(UUID)));
  EXPECT_EQ(to_hex(phone.rest()), "");
}

// A line that answers the DISCONNECT but not the CONNECT after it, as
// none would send it, is no line for none either: within the CONNECT's
// own bound, the default's way back (its "OK") is awaited, and the run
// ends with what the named mode says. Nothing more is sent to it.
TEST_F(ToolsConnection, AnUnansweredConnectAfterTheDisconnectEndsTheGuess) {
  constexpr int32_t CONNECT_LIMIT = 10;  // ~1 s
  phone.at("ATZ\r", silence());
  phone.at("AT+CBC\r", silence());
  phone.obex(answer(H("a0 00 03")));
  phone.obex(silence());
  phone.start();
  EXPECT_EQ(init(&phone, UUID, OBEX_MODE_DEFAULT, CONNECT_LIMIT), -1);
  // It was tried as none: that is no advice here.
  EXPECT_EQ(setup_err(&phone),
            "ERR: The phone answers OBEX but no AT command, and it did not answer the OBEX "
            "connection (CONNECT) either.\n");
  EXPECT_EQ(s->state, ST_NOT_CONNECTED);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(to_hex(req[3].bytes), to_hex(connect_request(UUID)));
  EXPECT_EQ(to_hex(phone.rest()), "");
}

// A phone that leaves OBEX mode on the DISCONNECT without a word (as a
// Motorola does) echoes the CONNECT that followed: it is a modem again. The
// line is ended, the modem test made again, and the default goes on as
// always.
TEST_F(ToolsConnection, AnEchoedConnectAfterTheDisconnectGoesBackToTheModem) {
  phone.at("ATZ\r", silence());
  phone.at("AT+CBC\r", silence());
  phone.obex(answer(H("a0 00 03")));
  phone.obex(answer(connect_request(UUID)));  // the echo
  phone.at("\r", answer("\r\r\nERROR\r\n"));
  phone.modem_setup();
  phone.obex(answer(connect_response(0x4000, 8)));
  phone.start();
  EXPECT_EQ(init(&phone, UUID), 0);
  EXPECT_EQ(s->family, OBEX_MODE_ERICSSON);
  EXPECT_EQ(s->conn_id, 8u);
  vorn_closePort(s);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 8u);
  EXPECT_EQ(to_hex(req[3].bytes), to_hex(connect_request(UUID)));
  EXPECT_NE(req[5].bytes.find("ATZ\r"), std::string::npos);
  EXPECT_EQ(req[6].bytes, "AT*EOBEX\r");
  EXPECT_EQ(to_hex(req[7].bytes), to_hex(connect_request(UUID)));
}

struct SwitchCase {
  std::string reply;
  int result;
  int32_t state;
};

TEST_F(ToolsConnection, ConnectMovesToObexModeOnlyOnConnect) {
  const SwitchCase cases[] = {
      {"AT*EOBEX\r\r\nCONNECT 115200\r\n", 0, ST_INOBEX},
      {"\r\nERROR\r\n\r\nNO ANSWER\r\n", VR_FAILURE_LINE, ST_CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.at("AT*EOBEX\r", answer(c.reply));
    ph.start();
    auto own = new_session();
    ASSERT_EQ(vorn_openPort(own.get(), ph.device().c_str()), 0);
    EXPECT_EQ(vtools_connect(own.get()), c.result);
    EXPECT_EQ(own->state, c.state);
    vorn_closePort(own.get());
  }
}

// A switch command the line did not take (the write failed) switched
// nothing: its failure comes back at once, with no wait for an answer.
TEST_F(ToolsConnection, ASwitchCommandThatDidNotGoOutIsNotWaitedFor) {
  const struct {
    int error;
    int result;
  } cases[] = {{OS_LINE_HUNG_UP, VR_LINE_LOST}, {EPROTO, VR_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.start();
    auto own = new_session();
    ASSERT_EQ(vorn_openPort(own.get(), ph.device().c_str()), 0);
    os_fault_arm({OS_FAULT_PORT, OS_FAULT_ALL_OPS, 1, c.error});
    int r = vtools_connect(own.get());
    uint32_t calls = os_fault_count();
    os_fault_disarm();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(calls, 1u) << "nothing read or waited for after the failed write";
    EXPECT_EQ(own->state, ST_CONNECTED);
    vorn_closePort(own.get());
    ph.stop();
  }
}

TEST_F(ToolsConnection, DisconnectCarriesTheConnectionIdAndEndsTheSession) {
  phone.session(0x01020304, 255);
  phone.obex(answer(H("a0 00 03") + OK_LINE));
  phone.start();
  open_port();
  session_in_obex(s, 0x01020304, 255);
  EXPECT_EQ(vtools_disconnect(s), 0);
  EXPECT_EQ(s->state, ST_CONNECTED);
  uint8_t id[4];
  EXPECT_FALSE(session_connectionId(s, id));
  vorn_closePort(s);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(to_hex(req[0].bytes), "81 00 08 cb 01 02 03 04");
}

// The response comes but the phone never reports "OK": the line wait ends,
// and the link is still taken to be in OBEX mode.
TEST_F(ToolsConnection, DisconnectWithoutOkFailsAndStaysInObex) {
  phone.obex(answer(H("a0 00 03")));
  phone.start();
  open_port();
  session_setInObex(s);
  EXPECT_EQ(vtools_disconnect(s), VR_NOTHING);
  EXPECT_EQ(s->state, ST_INOBEX);
  vorn_closePort(s);
}

struct GoodbyeCase {
  const char* what;
  int32_t answer_limit;  // the session's, in receive steps
  PhoneAnswer reply;     // to the DISCONNECT
  int result;
};

// The goodbye's waits follow the session's answer bound where it is the
// lower: an answer 1.5 s late (the response's rest, or the "OK" after it)
// is past a bound of 0.5 s, and within the default.
TEST_F(ToolsConnection, TheGoodbyeFollowsTheSessionsAnswerBound) {
  constexpr int LATE_MS = 1500;
  constexpr int32_t SHORT_LIMIT = 5;  // ~0.5 s
  const PhoneAnswer late_rest{{H("a0"), H("00 03") + OK_LINE}, LATE_MS};
  const PhoneAnswer late_ok{{H("a0 00 03"), OK_LINE}, LATE_MS};
  const GoodbyeCase cases[] = {
      {"the response late, a short bound", SHORT_LIMIT, late_rest, VR_NOTHING},
      {"the OK late, a short bound", SHORT_LIMIT, late_ok, VR_NOTHING},
      {"the response late, the default bound", POLL_LIMIT_DEFAULT, late_rest, VR_OK},
      {"the OK late, the default bound", POLL_LIMIT_DEFAULT, late_ok, VR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.obex(c.reply);
    ph.start();
    session = new_session();
    s = session.get();
    ASSERT_EQ(vorn_openPort(s, ph.device().c_str()), 0);
    session_setInObex(s);
    s->answer_limit = c.answer_limit;
    EXPECT_EQ(vtools_disconnect(s), c.result);
    EXPECT_EQ(s->state, c.result == VR_OK ? ST_CONNECTED : ST_INOBEX);
    vorn_closePort(s);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(to_hex(req[0].bytes), to_hex(DISCONNECT));
  }
}

struct LineKindCase {
  const char* what;
  bool obex_line;
  bool connect_unanswered;
  bool silent_line;
  const char* message;
};

// What a failed modem test says about the line: --mode none only where it
// was not tried already.
TEST_F(ToolsConnection, AFailedModemTestSaysWhatTheLineDid) {
  const LineKindCase cases[] = {
      {"OBEX and no AT", true, false, false,
       "ERR: The phone answers OBEX but no AT command: the line speaks OBEX already. Try "
       "--mode none.\n"},
      {"the DISCONNECT answered, the CONNECT not", true, true, false,
       "ERR: The phone answers OBEX but no AT command, and it did not answer the OBEX "
       "connection (CONNECT) either.\n"},
      {"nothing answered", false, false, true,
       "ERR: The phone does not answer on /dev/ttyX: is it on, and is this its modem port?\n"},
      {"no OK", false, false, false, "ERR: Comms testing failed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_clearStatus(s);
    s->status.obex_line = c.obex_line;
    s->status.connect_unanswered = c.connect_unanswered;
    s->status.silent_line = c.silent_line;
    session_fail(s, VR_FAILED, STEP_COMMS);
    EXPECT_EQ(report_setup(s, "/dev/ttyX").err, c.message);
  }
}

struct AbortCase {
  const char* what;
  int result;                 // of the failed exchange
  std::string last_response;  // what it left in the packet
  bool aborts;
};

// ABORT only while the phone is in the middle of an operation.
TEST_F(ToolsConnection, AbortIfUnderwaySendsAbortOnlyAfterContinueOrATimeOut) {
  const AbortCase cases[] = {
      {"after CONTINUE", 0, H("90 00 03"), true},
      {"a body that could not be stored", VR_FAILED, H("90 00 03"), true},
      {"the receive ran out of time", VR_NOTHING, "", true},
      {"after a final refusal", 0, H("c4 00 03"), false},
      {"the line is lost", VR_LINE_LOST, "", false},
      {"nothing was sent", VR_TOO_BIG, H("a0 00 03"), false},
      // The clean-up after an interrupt sends the ABORT, once its waits run again.
      {"an interrupt, after CONTINUE", VR_INTERRUPTED, H("90 00 03"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.session(0x01020304, 255);
    if (c.aborts) ph.obex(answer(H("a0 00 03")));
    ph.start();
    auto own = new_session();
    vorn_session* t = own.get();
    ASSERT_EQ(vorn_openPort(t, ph.device().c_str()), 0);
    session_in_obex(t, 0x01020304, 255);
    c.last_response.copy(reinterpret_cast<char*>(t->bytes), c.last_response.size());
    t->packet.len = static_cast<uint32_t>(c.last_response.size());
    EXPECT_EQ(vtools_abortIfUnderway(t, c.result), 0);
    EXPECT_EQ(t->state, ST_INOBEX);
    vorn_closePort(t);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), c.aborts ? 1u : 0u);
    if (c.aborts) {
      EXPECT_EQ(to_hex(req[0].bytes), "ff 00 08 cb 01 02 03 04");
    }
    EXPECT_EQ(ph.rest(), "");
  }
}

}  // namespace
