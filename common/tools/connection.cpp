#include "common/tools/connection.h"

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/serial/modem.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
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

// Longer than a phone keeps a half-received packet: after this much
// silence from us it has dropped whatever it took for one.
constexpr uint32_t QUIET_MS = 1500;
// The answer to the DISCONNECT sent to a phone that may be in OBEX mode.
constexpr int32_t RECOVERY_LIMIT = 20;  // ~2 s

bool ends_at_once(int result) {
  return result == VORN_ERR_LINE_LOST || result == VORN_ERR_INTERRUPTED;
}

// A failed set-up step: recorded, then the port closed.
int init_failed(vorn_session* s, int result, int step) {
  session_fail(s, result, step);
  vorn_closePort(s);
  return VORN_ERR_FAILED;
}

// After "CONNECT": the phone taken back to command mode, unless the line is
// gone, then the port closed. An interrupt leaves both to the clean-up.
int obex_failed(vorn_session* s, int result, int step) {
  session_fail(s, result, step);
  if (result == VORN_ERR_INTERRUPTED) return result;
  vorn_status failed = s->status;
  if (result != VORN_ERR_LINE_LOST) (void)vtools_disconnect(s);
  vorn_closePort(s);
  s->status = failed;
  return VORN_ERR_FAILED;
}

// A DISCONNECT request as it stands, sent; its answer received into the
// packet.
int send_disconnect(vorn_session* s, int32_t limit, bool skip) {
  obex_packet* p = &s->packet;
  int r = obex_opcode_disconnect(p);  // carries the final bit already
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, &s->link);
  if (r == 0)
    r = skip ? vorn_packet_receive_skip(p, &s->link, limit)
             : vorn_packet_receive_t(p, &s->link, limit);
  return r;
}

// The phone may still be in OBEX mode from an earlier run, taking our AT
// commands for the start of a packet: once it has dropped that, a
// DISCONNECT takes it back to command mode, and the modem test is made
// again. The result of that test, VORN_ERR_LINE_LOST, VORN_ERR_INTERRUPTED,
// or VORN_ERR_NOTHING when no OBEX answer came (a modem that answers
// AT*EOBEX alone may still be there: the line is ended so that the switch
// command starts a line of its own).
int recover_from_obex(vorn_session* s) {
  DosSleep(QUIET_MS);
  vorn_drain_serial(&s->link);
  int r = send_disconnect(s, RECOVERY_LIMIT, true);
  if (ends_at_once(r)) return r;
  // A modem in command mode echoes the request: no response code is below
  // CONTINUE.
  bool answered = r == 0 && vorn_response_code(&s->packet) >= OBEX_RSP_CONTINUE;
  if (answered) {
    int ok = vorn_waitFor_t(&s->link, COMMAND_MODE_REPLY, COMMAND_MODE_REPLY_LEN, nullptr, 0,
                            MODEM_WAIT_MS);
    if (ok == 0) return vorn_testComm(&s->link);
    if (ends_at_once(ok)) return ok;
  }
  // A modem in command mode took those bytes for the start of a line.
  v24Puts(&s->link, LINE_END);
  return VORN_ERR_NOTHING;
}

// After a switch command that got no answer: a DISCONNECT, as to a phone
// left in OBEX mode, and, while it may still be there, the state that has
// the port's close drop DTR.
void bring_back(vorn_session* s) {
  session_setInObex(s);
  DosSleep(QUIET_MS);
  vorn_drain_serial(&s->link);
  int r = send_disconnect(s, RECOVERY_LIMIT, true);
  if (r != 0 || vorn_response_code(&s->packet) < OBEX_RSP_CONTINUE) return;
  if (vorn_waitFor_t(&s->link, COMMAND_MODE_REPLY, COMMAND_MODE_REPLY_LEN, nullptr, 0,
                     MODEM_WAIT_MS) == 0)
    session_setConnected(s);
}

// The CONNECT response judged: 0 with its fields, or VORN_ERR_FAILED for a
// refusal or a broken answer (the code is in the packet). A largest packet
// below the OBEX minimum is no answer to work with: every request would be
// refused as too long.
int judge_connect_response(vorn_session* s, obex_connect_fields* fields) {
  const obex_packet* p = &s->packet;
  if (vorn_response_code(p) != OBEX_RSP_SUCCESS) return VORN_ERR_FAILED;
  if (vorn_parseConnect(p, fields) != 0) return VORN_ERR_FAILED;
  if (fields->max_packet >= OBEX_MIN_PACKET) return 0;
  s->status.small_packet = fields->max_packet == 0 ? UINT32_MAX : fields->max_packet;
  return VORN_ERR_FAILED;
}

// Sends CONNECT with the Target and takes the OBEX connection from its
// answer.
int obex_connect(vorn_session* s) {
  obex_packet* p = &s->packet;
  int r = obex_opcode_connect(p);
  if (r == 0) r = obex_hi_target(p, s->target, s->target_len);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, &s->link);
  if (r != 0) return obex_failed(s, r, STEP_CONNECT_SEND);
  // Line ends and a repeated result code may still come after "CONNECT".
  r = vorn_packet_receive_skip(p, &s->link, POLL_LIMIT_DEFAULT);
  if (r != 0) return obex_failed(s, r, STEP_CONNECT_RECEIVE);
  obex_connect_fields fields{};
  r = judge_connect_response(s, &fields);
  if (r != 0) return obex_failed(s, r, STEP_CONNECT_ANSWER);
  session_setConnection(s, fields.has_id ? fields.id : nullptr, fields.max_packet);
  return 0;
}

// The modem test, and the way back from OBEX mode when it got no "OK".
int test_modem(vorn_session* s) {
  int comms = vorn_testComm(&s->link);
  s->status.no_ok = comms == VORN_ERR_NOTHING;
  if (s->status.no_ok) comms = recover_from_obex(s);
  if (comms == VORN_ERR_INTERRUPTED) return comms;
  if (comms == VORN_ERR_LINE_LOST) return init_failed(s, comms, STEP_COMMS);
  if (comms != 0 && !s->status.no_ok) return init_failed(s, comms, STEP_COMMS);
  return 0;
}

}  // namespace

int vtools_connect(vorn_session* s) {
  trace_entry("vtools_connect");
  // A command that did not go out whole switched nothing: no answer is due.
  if (v24Puts(&s->link, OBEX_MODE_COMMAND) < 0) return v24FailureResult(&s->link);
  int r = vorn_waitFor_t(&s->link, OBEX_MODE_REPLY, OBEX_MODE_REPLY_LEN, OBEX_MODE_REFUSAL,
                         OBEX_MODE_REFUSAL_LEN, MODEM_WAIT_OBEX_MS);
  if (r == 0) session_setInObex(s);
  return r;
}

int vtools_disconnect(vorn_session* s) {
  trace_entry("vtools_disconnect");
  // What still comes for an earlier request is no answer to this one.
  if (v24HaveData(&s->link) > 0) vorn_drain_serial(&s->link);
  int r = send_disconnect(s, session_answerLimit(s, POLL_LIMIT_DISCONNECT), false);
  // Any response will do; then the phone is a modem again and says so.
  if (r == 0)
    r = vorn_waitFor_t(&s->link, COMMAND_MODE_REPLY, COMMAND_MODE_REPLY_LEN, nullptr, 0,
                       session_lineWait(s, MODEM_WAIT_MS));
  if (r != 0) return session_fail(s, r, STEP_DISCONNECT);
  session_setConnected(s);
  return 0;
}

int vtools_abort(vorn_session* s) {
  trace_entry("vtools_abort");
  int r = obex_opcode_abort(&s->packet);
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = vtools_exchange(s);
  s->underway = 0;
  return r;
}

int vtools_abortIfUnderway(vorn_session* s, int result) {
  trace_entry("vtools_abortIfUnderway");
  if (result == VORN_ERR_INTERRUPTED) return 0;
  bool underway = vorn_response_code(&s->packet) == OBEX_RSP_CONTINUE ||
                  result == VORN_ERR_NOTHING || result == VORN_ERR_TOO_SLOW;
  return underway ? vtools_abort(s) : 0;
}

int vtools_commonInit(vorn_session* s, const char* device) {
  trace_entry("vtools_commonInit");
  session_clearStatus(s);
  int r = vorn_openPort(s, device);
  if (r != 0) return r;
  // Before the first AT command: the phone hears nothing at the wrong rate.
  if (s->bit_rate != 0 && v24SetParameters(&s->link, s->bit_rate) != 0) {
    session_fail(s, VORN_ERR_RATE, STEP_RATE, s->link.last_result);
    vorn_closePort(s);
    return VORN_ERR_RATE;
  }
  r = test_modem(s);
  if (r != 0) return r;
  r = vtools_connect(s);
  if (r == VORN_ERR_INTERRUPTED) return r;
  // Without a clear refusal the phone may have switched after all (its
  // "CONNECT" late or lost): it is brought back as from OBEX mode.
  if (r != 0 && r != VORN_ERR_FAILURE_LINE && r != VORN_ERR_LINE_LOST) bring_back(s);
  if (r != 0) return init_failed(s, r, STEP_SWITCH);
  return obex_connect(s);
}

// What the main flow was doing was cut short at a wait; the drain throws
// away whatever the phone still sends for it, and a request cut in the
// middle of its writing is first left to the phone to drop.
int vtools_interruptCleanup(vorn_session* s) {
  trace_entry("vtools_interruptCleanup");
  s->hurried = true;  // whoever pressed Ctrl-C wants the end soon
  if (s->state == ST_INOBEX) {
    if (s->sending != 0) DosSleep(QUIET_MS);
    (void)vorn_drain_serial(&s->link);
    if (s->underway != 0) (void)vtools_abort(s);
    (void)vtools_disconnect(s);
  }
  (void)vorn_closePort(s);  // drops DTR while still in OBEX mode
  return 0;
}

namespace {

// The answer to the request that went whole, or when its head came before
// the interrupt, the rest of it thrown away: the next request then gets its
// own answer. An operation ends with a final answer.
int finish_answer(vorn_session* s) {
  obex_packet* p = &s->packet;
  int r = 0;
  if (p->len == 0) {
    r = vorn_packet_receive_t(p, &s->link, POLL_LIMIT_DEFAULT);
  } else {
    (void)vorn_drain_serial(&s->link);
    p->len = 0;
  }
  s->awaiting = 0;
  if (r == 0 && vorn_response_code(p) != OBEX_RSP_CONTINUE) s->underway = 0;
  return r;
}

}  // namespace

int vtools_interruptResume(vorn_session* s) {
  trace_entry("vtools_interruptResume");
  if (s->state != ST_INOBEX) return 0;
  int r = 0;
  if (s->sending != 0) {
    DosSleep(QUIET_MS);
    s->sending = 0;
  } else if (s->awaiting != 0) {
    r = finish_answer(s);
  }
  if (r == 0 && s->underway != 0) r = vtools_abort(s);
  return r;
}
