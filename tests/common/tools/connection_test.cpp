// Set-up and tear-down of the OBEX connection, against a phone played on a
// pseudo-terminal that checks the session in every request it gets.
#include <gtest/gtest.h>

#include <string>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/serial/modem.h"
#include "common/serial/transport.h"
#include "common/tools/connection.h"
#include "common/tools/state.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

const std::string& UUID = wire::FOLDER_BROWSING;
const std::string OK_LINE = "\r\nOK\r\n";
const std::string DISCONNECT = wire::packet(wire::OP_DISCONNECT);
// The modem replies are not what these tests are about.
constexpr uint32_t SHORT_READ_MS = 150;

class ToolsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    old_timeout = os_set_port_read_timeout(SHORT_READ_MS);
    vtools_set_state_not_connected();
    vtools_setup_state(0);
    ASSERT_TRUE(phone.ok());
  }
  void TearDown() override {
    os_set_port_read_timeout(old_timeout);
    vtools_set_state_not_connected();
  }

  // The port opened as the programs open it (state ST_CONNECTED).
  port_handle open_port() {
    port_handle h = vorn_openPort(phone.device().c_str());
    vtools_setup_state(h);
    return h;
  }
  int init(PtyPhone* ph, const std::string& target, port_handle* port) {
    return vtools_commonInit(port, &p, ph->device().c_str(),
                             reinterpret_cast<const uint8_t*>(target.data()),
                             static_cast<int32_t>(target.size()));
  }

  uint32_t old_timeout = 0;
  PtyPhone phone;
  uint8_t bytes[VORN_PACKET_SIZE] = {};
  obex_packet p{VORN_PACKET_SIZE, 0, bytes};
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
    port_handle port = 0;
    EXPECT_EQ(init(&ph, target, &port), 0);
    EXPECT_EQ(conn_port, port);
    EXPECT_EQ(vtools_get_state(), ST_INOBEX);
    EXPECT_EQ(packet_bytes(p), c.response);
    uint8_t id[4];
    EXPECT_EQ(vtools_session_id(id), c.id >= 0);
    if (c.id >= 0) {
      EXPECT_EQ(conn_id, static_cast<uint32_t>(c.id));
    }
    EXPECT_EQ(conn_peer_max, c.max);
    vorn_closePort(port);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 3u);
    EXPECT_NE(req[0].bytes.find("ATZ\r"), std::string::npos);
    EXPECT_EQ(req[1].bytes, "AT*EOBEX\r");
    EXPECT_EQ(to_hex(req[2].bytes), to_hex(connect_request(target)));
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
    vtools_set_state_not_connected();
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    ph.modem_setup();
    ph.obex(answer(c.response));
    ph.obex(answer(H("a0 00 03") + OK_LINE));
    ph.start();
    port_handle port = 0;
    testing::internal::CaptureStderr();
    int r = init(&ph, UUID, &port);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
    EXPECT_EQ(conn_port, port);  // the handle of the closed port
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(to_hex(req[3].bytes), to_hex(DISCONNECT));
    EXPECT_EQ(to_hex(ph.rest()), "");
  }
}

TEST_F(ToolsConnection, NoAnswerToTheObexSwitchFailsWithoutAHint) {
  line_mark(&phone.pty());
  phone.at("ATZ\r", answer("\r\r\rATZ\r\r\nOK\r\n"));
  phone.at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nNO ANSWER\r\n"));
  phone.start();
  port_handle port = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(init(&phone, UUID, &port), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR: OBEX connect failed.\n");
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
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
  port_handle port = 0;
  EXPECT_EQ(init(&phone, UUID, &port), 0);
  EXPECT_EQ(vtools_get_state(), ST_INOBEX);
  EXPECT_EQ(conn_id, 7u);
  vorn_closePort(port);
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
  port_handle port = 0;
  EXPECT_EQ(init(&phone, UUID, &port), 0);
  EXPECT_EQ(conn_id, 9u);
  vorn_closePort(port);
  EXPECT_EQ(phone.stop().size(), 6u);
}

// Nothing answers at all: after the DISCONNECT that brought no answer,
// AT*EOBEX fails too, and a second line says what to check.
TEST_F(ToolsConnection, ASilentLineFailsWithAHint) {
  line_mark(&phone.pty());
  phone.start();
  port_handle port = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(init(&phone, UUID, &port), -1);
  std::string dev = phone.device();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERR: OBEX connect failed.\nCheck that the phone is on and attached to " + dev +
                ", and that the line's bit rate is right (stty -F " + dev + " 115200).\n");
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
  phone.stop();
  EXPECT_EQ(to_hex(phone.rest()), to_hex("\r\r\rATZ\rAT+CBC\r" + DISCONNECT + "\rAT*EOBEX\r"));
}

struct SwitchCase {
  std::string reply;
  int result;
  int32_t state;
};

TEST_F(ToolsConnection, ConnectMovesToObexModeOnlyOnConnect) {
  const SwitchCase cases[] = {
      {"AT*EOBEX\r\r\nCONNECT 115200\r\n", 0, ST_INOBEX},
      {"\r\nERROR\r\n\r\nNO ANSWER\r\n", VORN_ERR_FAILURE_LINE, ST_CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.at("AT*EOBEX\r", answer(c.reply));
    ph.start();
    port_handle port = vorn_openPort(ph.device().c_str());
    EXPECT_EQ(vtools_connect(port), c.result);
    EXPECT_EQ(vtools_get_state(), c.state);
    vorn_closePort(port);
  }
}

const uint8_t ID[4] = {0x01, 0x02, 0x03, 0x04};

TEST_F(ToolsConnection, DisconnectCarriesTheConnectionIdAndEndsTheSession) {
  phone.session(0x01020304, 255);
  phone.obex(answer(H("a0 00 03") + OK_LINE));
  phone.start();
  port_handle port = open_port();
  vtools_set_state_inobex();
  vtools_set_session(ID, 255);
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
  EXPECT_EQ(vtools_get_state(), ST_CONNECTED);
  uint8_t id[4];
  EXPECT_FALSE(vtools_session_id(id));
  vorn_closePort(port);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(to_hex(req[0].bytes), "81 00 08 cb 01 02 03 04");
}

// The response comes but the phone never reports "OK": the line wait ends,
// and the link is still taken to be in OBEX mode.
TEST_F(ToolsConnection, DisconnectWithoutOkFailsAndStaysInObex) {
  phone.obex(answer(H("a0 00 03")));
  phone.start();
  port_handle port = open_port();
  vtools_set_state_inobex();
  EXPECT_EQ(vtools_disconnect(&p, port), VORN_ERR_NOTHING);
  EXPECT_EQ(vtools_get_state(), ST_INOBEX);
  vorn_closePort(port);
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
      {"a body that could not be stored", VORN_ERR_FAILED, H("90 00 03"), true},
      {"the receive ran out of time", VORN_ERR_NOTHING, "", true},
      {"after a final refusal", 0, H("c4 00 03"), false},
      {"the line is lost", VORN_ERR_LINE_LOST, "", false},
      {"nothing was sent", VORN_ERR_TOO_BIG, H("a0 00 03"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.session(0x01020304, 255);
    if (c.aborts) ph.obex(answer(H("a0 00 03")));
    ph.start();
    port_handle port = vorn_openPort(ph.device().c_str());
    vtools_set_state_inobex();
    vtools_set_session(ID, 255);
    c.last_response.copy(reinterpret_cast<char*>(bytes), c.last_response.size());
    p.len = static_cast<uint32_t>(c.last_response.size());
    EXPECT_EQ(vtools_abortIfUnderway(c.result, &p, port), 0);
    EXPECT_EQ(vtools_get_state(), ST_INOBEX);
    vorn_closePort(port);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), c.aborts ? 1u : 0u);
    if (c.aborts) {
      EXPECT_EQ(to_hex(req[0].bytes), "ff 00 08 cb 01 02 03 04");
    }
    EXPECT_EQ(ph.rest(), "");
  }
}

}  // namespace
