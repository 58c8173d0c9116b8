// Set-up and tear-down of the OBEX connection, against a phone played on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/obex/response.h"
#include "common/serial/modem.h"
#include "common/serial/transport.h"
#include "common/tools/connection.h"
#include "common/tools/state.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

const std::string UUID = H("f9 ec 7b c4 95 3c 11 d2 98 4e 52 54 00 dc 9e 09");
const std::string OK_LINE = "\r\nOK\r\n";

class ToolsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    vtools_set_state_not_connected();
    vtools_setup_state(0);
    ASSERT_TRUE(phone.ok());
  }

  // The port opened as the programs open it (state ST_CONNECTED).
  port_handle open_port() {
    port_handle h = vorn_openPort(phone.device().c_str());
    vtools_setup_state(h);
    return h;
  }

  PtyPhone phone;
  uint8_t bytes[VORN_PACKET_SIZE] = {};
  obex_packet p{VORN_PACKET_SIZE, 0, bytes};
};

std::string packet_bytes(const obex_packet& p) {
  return std::string(reinterpret_cast<const char*>(p.buf), p.len);
}

struct ConnectCase {
  const char* what;
  bool irmc;
  std::string response;
};

TEST_F(ToolsConnection, CommonInitConnectsWithTheTargetAndKeepsAnyResponse) {
  const ConnectCase cases[] = {
      {"folder browsing, accepted", false, H("a0 00 07 10 00 08 00")},
      // A refusal is not judged here: the caller reads it in the packet.
      {"IrMC, refused", true, H("c3 00 03")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    ph.modem_setup();
    ph.obex(answer(c.response));
    ph.start();
    std::string target = c.irmc ? std::string("IRMC-SYNC") : UUID;
    port_handle port = 0;
    int r = vtools_commonInit(&port, &p, ph.device().c_str(),
                              reinterpret_cast<const uint8_t*>(target.data()),
                              static_cast<int32_t>(target.size()));
    EXPECT_EQ(r, 0);
    EXPECT_NE(port, 0u);
    EXPECT_EQ(conn_port, port);
    EXPECT_EQ(vtools_get_state(), ST_INOBEX);
    EXPECT_EQ(packet_bytes(p), c.response);
    vorn_closePort(port);
    auto req = ph.stop();
    ASSERT_EQ(req.size(), 3u);
    EXPECT_NE(req[0].bytes.find("ATZ\r"), std::string::npos);
    EXPECT_EQ(req[1].bytes, "AT*EOBEX\r");
    // Version 1.0, no flags, the largest packet we accept (2048), Target.
    std::string connect = H("80 00") + std::string(1, static_cast<char>(10 + target.size())) +
                          H("10 00 08 00 46 00") +
                          std::string(1, static_cast<char>(3 + target.size())) + target;
    EXPECT_EQ(to_hex(req[2].bytes), to_hex(connect));
  }
}

struct FailureCase {
  const char* what;
  std::string eobex_reply;  // empty: the modem set-up succeeds
  std::string connect_response;
  const char* message;
};

TEST_F(ToolsConnection, CommonInitFailuresSayWhyAndClosePort) {
  const FailureCase cases[] = {
      {"NO ANSWER to AT*EOBEX", "AT*EOBEX\r\r\nNO ANSWER\r\n", "", "ERR: OBEX connect failed.\n"},
      {"CONNECT response length below 3", "", H("a0 00 01"), "ERR: Didn't recieve response\n"},
      {"CONNECT response longer than the packet", "", H("a0 10 00 10 00 08 00"),
       "ERR: Didn't recieve response\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vtools_set_state_not_connected();
    PtyPhone ph;
    ASSERT_TRUE(ph.ok());
    line_mark(&ph.pty());
    ph.at("ATZ\r", answer("\r\r\rATZ\r\r\nOK\r\n"));
    if (c.eobex_reply.empty()) {
      ph.at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n"));
      ph.obex(answer(c.connect_response));
    } else {
      ph.at("AT*EOBEX\r", answer(c.eobex_reply));
    }
    ph.start();
    port_handle port = 0;
    testing::internal::CaptureStderr();
    int r = vtools_commonInit(&port, &p, ph.device().c_str(),
                              reinterpret_cast<const uint8_t*>(UUID.data()), 16);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
    EXPECT_NE(port, 0u);
    EXPECT_EQ(conn_port, port);  // the handle of the closed port
    EXPECT_TRUE(line_marked(&ph.pty())) << "the port was not closed";
    ph.stop();
    EXPECT_EQ(ph.rest(), "");
  }
}

// The modem says nothing at all: ATZ and AT+CBC still count as a passed
// test (they were written whole), AT*EOBEX then gets no CONNECT. Each of
// the three waits ends with the device's read time-out.
TEST_F(ToolsConnection, CommonInitWithSilentModemFailsAtTheObexSwitch) {
  line_mark(&phone.pty());
  phone.start();
  port_handle port = 0;
  testing::internal::CaptureStderr();
  int r = vtools_commonInit(&port, &p, phone.device().c_str(),
                            reinterpret_cast<const uint8_t*>(UUID.data()), 16);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, "ERR: OBEX connect failed.\n");
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
  EXPECT_TRUE(line_marked(&phone.pty())) << "the port was not closed";
  phone.stop();
  EXPECT_EQ(phone.rest(), "\r\r\rATZ\rAT+CBC\rAT*EOBEX\r");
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

TEST_F(ToolsConnection, DisconnectWaitsForResponseAndOkThenLeavesObexMode) {
  phone.obex(answer(H("a0 00 03") + OK_LINE));
  phone.start();
  port_handle port = open_port();
  vtools_set_state_inobex();
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
  EXPECT_EQ(vtools_get_state(), ST_CONNECTED);
  vorn_closePort(port);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(to_hex(req[0].bytes), "81 00 03");
}

// The response comes but the phone never reports "OK": the line wait ends
// with the read time-out, and the link is still taken to be in OBEX mode.
TEST_F(ToolsConnection, DisconnectWithoutOkFailsAndStaysInObex) {
  phone.obex(answer(H("a0 00 03")));
  phone.start();
  port_handle port = open_port();
  vtools_set_state_inobex();
  EXPECT_EQ(vtools_disconnect(&p, port), VORN_ERR_NOTHING);
  EXPECT_EQ(vtools_get_state(), ST_INOBEX);
  vorn_closePort(port);
}

// No response: the receive gives up after its limit of 100 steps of
// 100 ms, and no "OK" is awaited after it.
TEST_F(ToolsConnection, DisconnectWithoutResponseGivesUpAfterItsLimit) {
  phone.obex(silence());
  phone.start();
  port_handle port = open_port();
  vtools_set_state_inobex();
  auto t0 = std::chrono::steady_clock::now();
  int r = vtools_disconnect(&p, port);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r, VORN_ERR_NOTHING);
  EXPECT_EQ(p.len, 0u);
  EXPECT_EQ(vtools_get_state(), ST_INOBEX);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
            static_cast<long>(POLL_LIMIT_DISCONNECT) * TRANSPORT_POLL_MS);
  vorn_closePort(port);
  phone.stop();
  EXPECT_EQ(phone.rest(), "");
}

TEST_F(ToolsConnection, AbortSendsAbortAndLeavesTheState) {
  phone.obex(answer(H("a0 00 03")));
  phone.start();
  port_handle port = open_port();
  vtools_set_state_inobex();
  EXPECT_EQ(vtools_abort(&p, port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_get_state(), ST_INOBEX);
  vorn_closePort(port);
  auto req = phone.stop();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(to_hex(req[0].bytes), "ff 00 03");
}

}  // namespace
