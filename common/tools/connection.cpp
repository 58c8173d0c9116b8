#include "common/tools/connection.h"

#include <cstdio>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/results.h"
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
constexpr char LINE_END[] = "\r";
constexpr int32_t COMMAND_MODE_REPLY_LEN = 2;

// The comms test's, AT*EOBEX's and the CONNECT's messages stay word for
// word (scripts match them, misspelling included); the others are newer.
constexpr char MSG_COMMS_FAILED[] = "ERR: Comms testing failed.\n";
constexpr char MSG_OBEX_CONNECT_FAILED[] = "ERR: OBEX connect failed.\n";
constexpr char MSG_CHECK_THE_LINE[] =
    "Check that the phone is on and attached to %s, and that the line's bit rate is right "
    "(stty -F %s 115200).\n";
constexpr char MSG_CONNECT_NOT_SENT[] = "ERR: Didn't send connect.\n";
constexpr char MSG_NO_CONNECT_RESPONSE[] = "ERR: Didn't recieve response\n";
constexpr char MSG_LINE_LOST[] = "ERR: The line to the phone was lost.\n";
constexpr char MSG_REFUSED[] = "ERR: The phone refused the OBEX connection: %s.\n";
constexpr char MSG_PASSWORD[] =
    "ERR: The phone refused the OBEX connection: it asks for an OBEX password, which is not "
    "supported.\n";

constexpr char MSG_RATE_REFUSED[] = "ERR: The bit rate %u could not be set on %s.\n";

constexpr int INIT_FAILED = -1;

// The rate of -b RATE; 0: the line as the system set it.
uint32_t line_rate = 0;

// Longer than a phone keeps a half-received packet: after this much
// silence from us it has dropped whatever it took for one.
constexpr uint32_t QUIET_MS = 1500;
// The answer to the DISCONNECT sent to a phone that may be in OBEX mode.
constexpr int32_t RECOVERY_LIMIT = 20;  // ~2 s

// The interrupt clean-up's own packet: it must not touch the program's,
// which may be half built or half received when the signal comes.
uint8_t signal_packet_bytes[VORN_PACKET_SIZE];

// A failed set-up step: the message as it stands, then the port closed.
int init_failed(port_handle port, const char* message) {
  fputs(message, stderr);
  vorn_closePort(port);
  return INIT_FAILED;
}

// After "CONNECT": the phone taken back to command mode, unless the line is
// gone, then the port closed.
int obex_failed(obex_packet* p, port_handle port, int result) {
  if (result != VORN_ERR_LINE_LOST) (void)vtools_disconnect(p, port);
  vorn_closePort(port);
  return INIT_FAILED;
}

// A DISCONNECT request as it stands, sent; its answer received into p.
int send_disconnect(obex_packet* p, port_handle port, int32_t limit, bool skip) {
  int r = obex_opcode_disconnect(p);  // carries the final bit already
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, port);
  if (r == 0)
    r = skip ? vorn_packet_recieve_skip(p, port, limit) : vorn_packet_recieve_t(p, port, limit);
  return r;
}

// The phone may still be in OBEX mode from an earlier run, taking our AT
// commands for the start of a packet: once it has dropped that, a
// DISCONNECT takes it back to command mode, and the modem test is made
// again. The result of that test, VORN_ERR_LINE_LOST, or VORN_ERR_NOTHING
// when no OBEX answer came (a modem that answers AT*EOBEX alone may still be
// there: the line is ended so that the switch command starts a line of its
// own).
int recover_from_obex(obex_packet* p, port_handle port) {
  DosSleep(QUIET_MS);
  vorn_drain_serial(port);
  int r = send_disconnect(p, port, RECOVERY_LIMIT, true);
  if (r == VORN_ERR_LINE_LOST) return r;
  // A modem in command mode echoes the request: no response code is below
  // CONTINUE.
  bool answered = r == 0 && vorn_response_code(p) >= OBEX_RSP_CONTINUE;
  if (answered) {
    int ok =
        vorn_waitFor_t(port, COMMAND_MODE_REPLY, COMMAND_MODE_REPLY_LEN, nullptr, 0, MODEM_WAIT_MS);
    if (ok == 0) return vorn_testComm(port);
    if (ok == VORN_ERR_LINE_LOST) return ok;
  }
  // A modem in command mode took those bytes for the start of a line.
  v24Puts(port, LINE_END);
  return VORN_ERR_NOTHING;
}

// The CONNECT response judged: 0, or the message for a refusal or a broken
// answer written.
int judge_connect_response(const obex_packet* p, obex_connect_fields* fields) {
  int32_t code = vorn_response_code(p);
  if (code == OBEX_RSP_UNAUTHORIZED) {
    fputs(MSG_PASSWORD, stderr);
    return INIT_FAILED;
  }
  if (code != OBEX_RSP_SUCCESS) {
    fprintf(stderr, MSG_REFUSED, vorn_respstring(code));
    return INIT_FAILED;
  }
  if (vorn_parseConnect(p, fields) != 0) {
    fputs(MSG_NO_CONNECT_RESPONSE, stderr);
    return INIT_FAILED;
  }
  return 0;
}

// Sends CONNECT with the Target and takes the session from its answer.
int obex_connect(obex_packet* p, port_handle port, const uint8_t* target, int32_t target_len) {
  int r = obex_opcode_connect(p);
  if (r == 0) r = obex_hi_target(p, target, target_len);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, port);
  if (r != 0) {
    fputs(MSG_CONNECT_NOT_SENT, stderr);
    return obex_failed(p, port, r);
  }
  // Line ends and a repeated result code may still come after "CONNECT".
  r = vorn_packet_recieve_skip(p, port, POLL_LIMIT_DEFAULT);
  if (r != 0) {
    fputs(r == VORN_ERR_LINE_LOST ? MSG_LINE_LOST : MSG_NO_CONNECT_RESPONSE, stderr);
    return obex_failed(p, port, r);
  }
  obex_connect_fields fields{};
  if (judge_connect_response(p, &fields) != 0) return obex_failed(p, port, 0);
  vtools_set_session(fields.has_id ? fields.id : nullptr, fields.max_packet);
  return 0;
}

}  // namespace

int vtools_connect(port_handle port) {
  trace_entry("vtools_connect");
  v24Puts(port, OBEX_MODE_COMMAND);
  int r = vorn_waitFor_t(port, OBEX_MODE_REPLY, OBEX_MODE_REPLY_LEN, OBEX_MODE_REFUSAL,
                         OBEX_MODE_REFUSAL_LEN, MODEM_WAIT_OBEX_MS);
  if (r == 0) vtools_set_state_inobex();
  return r;
}

int vtools_disconnect(obex_packet* p, port_handle port) {
  trace_entry("vtools_disconnect");
  int r = send_disconnect(p, port, POLL_LIMIT_DISCONNECT, false);
  // Any response will do; then the phone is a modem again and says so.
  if (r == 0)
    r = vorn_waitFor_t(port, COMMAND_MODE_REPLY, COMMAND_MODE_REPLY_LEN, nullptr, 0, MODEM_WAIT_MS);
  if (r != 0) return r;
  vtools_set_state_connected();
  return 0;
}

int vtools_abort(obex_packet* p, port_handle port) {
  trace_entry("vtools_abort");
  int r = obex_opcode_abort(p);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = vtools_exchange(p, port);
  conn_underway = 0;
  return r;
}

int vtools_abortIfUnderway(int result, obex_packet* p, port_handle port) {
  trace_entry("vtools_abortIfUnderway");
  bool underway = vorn_response_code(p) == OBEX_RSP_CONTINUE || result == VORN_ERR_NOTHING;
  return underway ? vtools_abort(p, port) : 0;
}

void vtools_setBitRate(uint32_t rate) { line_rate = rate; }

int vtools_commonInit(port_handle* port_out, obex_packet* p, const char* device,
                      const uint8_t* target, int32_t target_len) {
  trace_entry("vtools_commonInit");
  port_handle port = vorn_openPort(device);  // ends the process if it cannot
  *port_out = port;
  vtools_setup_state(port);
  // Before the first AT command: the phone hears nothing at the wrong rate.
  if (line_rate != 0 && v24SetParameters(port, line_rate) != 0) {
    fprintf(stderr, MSG_RATE_REFUSED, static_cast<unsigned>(line_rate), device);
    vorn_closePort(port);
    return VORN_ERR_RATE;
  }

  int comms = vorn_testComm(port);
  bool no_ok = comms == VORN_ERR_NOTHING;
  if (no_ok) comms = recover_from_obex(p, port);
  if (comms == VORN_ERR_LINE_LOST) return init_failed(port, MSG_LINE_LOST);
  if (comms != 0 && !no_ok) return init_failed(port, MSG_COMMS_FAILED);
  if (vtools_connect(port) != 0) {
    fputs(MSG_OBEX_CONNECT_FAILED, stderr);
    if (no_ok) fprintf(stderr, MSG_CHECK_THE_LINE, device, device);
    vorn_closePort(port);
    return INIT_FAILED;
  }
  return obex_connect(p, port, target, target_len);
}

// Runs as a real signal handler: everything it calls keeps off the heap and
// stdio while tracing is off. What the main flow was doing is cut short; the
// drain throws away whatever the phone still sends for it, and a request
// cut in the middle of its writing is first left to the phone to drop.
void vtools_signalHandler(int signal_number) {
  (void)signal_number;
  trace_entry("vtools_signalHandler");
  obex_packet own{VORN_PACKET_SIZE, 0, signal_packet_bytes};
  int32_t state = conn_state;
  port_handle port = conn_port;

  if (state == ST_NOT_CONNECTED) DosExit(EXIT_PROCESS, VORN_INTERRUPT_STATUS);
  if (state == ST_INOBEX) {
    if (conn_sending != 0) DosSleep(QUIET_MS);
    (void)vorn_drain_serial(port);
    if (conn_underway != 0) (void)vtools_abort(&own, port);
    (void)vtools_disconnect(&own, port);
  }
  (void)vorn_closePort(port);  // drops DTR while still in OBEX mode
  DosExit(EXIT_PROCESS, VORN_INTERRUPT_STATUS);
}
