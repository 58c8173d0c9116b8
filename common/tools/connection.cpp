#include "common/tools/connection.h"

#include <cstdio>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/serial/modem.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
#include "common/tools/state.h"
#include "common/tools/transfer.h"

namespace {

// The modem commands and reply lines of the switch into OBEX mode and back.
constexpr char OBEX_MODE_COMMAND[] = "AT*EOBEX\r";
constexpr char OBEX_MODE_REPLY[] = "CONNECT";
constexpr int32_t OBEX_MODE_REPLY_LEN = 7;
constexpr char OBEX_MODE_REFUSAL[] = "NO ANSWER";
constexpr int32_t OBEX_MODE_REFUSAL_LEN = 9;
constexpr char COMMAND_MODE_REPLY[] = "OK";
constexpr int32_t COMMAND_MODE_REPLY_LEN = 2;

constexpr char MSG_COMMS_FAILED[] = "ERR: Comms testing failed.\n";
constexpr char MSG_OBEX_CONNECT_FAILED[] = "ERR: OBEX connect failed.\n";
constexpr char MSG_CONNECT_NOT_SENT[] = "ERR: Didn't send connect.\n";
constexpr char MSG_NO_CONNECT_RESPONSE[] = "ERR: Didn't recieve response\n";

constexpr int INIT_FAILED = -1;

// The interrupt clean-up's own packet: it must not touch the program's,
// which may be half built or half received when the signal comes.
uint8_t signal_packet_bytes[VORN_PACKET_SIZE];

// A failed set-up step: the message as it stands, then the port closed.
int init_failed(port_handle port, const char* message) {
  fputs(message, stderr);
  vorn_closePort(port);
  return INIT_FAILED;
}

}  // namespace

int vtools_connect(port_handle port) {
  trace_entry("vtools_connect");
  v24Puts(port, OBEX_MODE_COMMAND);
  int r = vorn_waitFor(port, OBEX_MODE_REPLY, OBEX_MODE_REPLY_LEN, OBEX_MODE_REFUSAL,
                       OBEX_MODE_REFUSAL_LEN);
  if (r == 0) vtools_set_state_inobex();
  return r;
}

int vtools_disconnect(obex_packet* p, port_handle port) {
  trace_entry("vtools_disconnect");
  // The DISCONNECT opcode carries the final bit already.
  int r = obex_opcode_disconnect(p);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, port);
  if (r == 0) r = vorn_packet_recieve_t(p, port, POLL_LIMIT_DISCONNECT);
  // Any response will do; then the phone is a modem again and says so.
  if (r == 0) r = vorn_waitFor(port, COMMAND_MODE_REPLY, COMMAND_MODE_REPLY_LEN, nullptr, 0);
  if (r != 0) return r;
  vtools_set_state_connected();
  return 0;
}

int vtools_abort(obex_packet* p, port_handle port) {
  trace_entry("vtools_abort");
  int r = obex_opcode_abort(p);
  if (r == 0) r = vtools_exchange(p, port);
  return r;
}

int vtools_commonInit(port_handle* port_out, obex_packet* p, const char* device,
                      const uint8_t* target, int32_t target_len) {
  trace_entry("vtools_commonInit");
  port_handle port = vorn_openPort(device);  // ends the process if it cannot
  *port_out = port;
  vtools_setup_state(port);

  if (vorn_testComm(port) != 0) return init_failed(port, MSG_COMMS_FAILED);
  if (vtools_connect(port) != 0) return init_failed(port, MSG_OBEX_CONNECT_FAILED);

  // The packet has room for any Target the programs pass, so the building
  // steps cannot fail.
  (void)obex_opcode_connect(p);
  (void)obex_hi_target(p, target, target_len);
  (void)vorn_packlgt(p);
  if (vorn_packet_send(p, port) != 0) return init_failed(port, MSG_CONNECT_NOT_SENT);
  // Untimed: a phone may take its time to set up the service. Its answer,
  // refusal or not, is left in the packet for the caller.
  if (vorn_packet_recieve(p, port) != 0) return init_failed(port, MSG_NO_CONNECT_RESPONSE);
  return 0;
}

// Runs as a real signal handler: everything it calls keeps off the heap and
// stdio while tracing is off. What the main flow was doing is cut short; the
// drain throws away whatever the phone still sends for it.
void vtools_signalHandler(int signal_number) {
  (void)signal_number;
  trace_entry("vtools_signalHandler");
  obex_packet own{VORN_PACKET_SIZE, 0, signal_packet_bytes};
  int32_t state = conn_state;
  port_handle port = conn_port;

  if (state == ST_NOT_CONNECTED) DosExit(EXIT_PROCESS, VORN_INTERRUPT_STATUS);
  if (state == ST_INOBEX) {
    (void)vorn_drain_serial(port);
    (void)vtools_abort(&own, port);
    (void)vtools_disconnect(&own, port);
  }
  (void)v24ClosePort(port);
  vtools_set_state_not_connected();
  DosExit(EXIT_PROCESS, VORN_INTERRUPT_STATUS);
}
