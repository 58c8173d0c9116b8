#include "common/tools/connection.h"

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/link/link.h"
#include "common/dialogue/modem.h"
#include "common/dialogue/modes.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
#include "common/tools/transfer.h"

namespace {

constexpr char LINE_END[] = "\r";
constexpr char LINE_END_REPLY[] = "OK";
constexpr int32_t LINE_END_REPLY_LEN = 2;
constexpr uint32_t LINE_END_WAIT_MS = 1000;

// Longer than a phone keeps a half-received packet: after this much
// silence from us it has dropped whatever it took for one.
constexpr uint32_t QUIET_MS = 1500;
// The answer to the DISCONNECT sent to a phone that may be in OBEX mode.
constexpr int32_t RECOVERY_LIMIT = 20;  // ~2 s

bool ends_at_once(int result) {
  return result == VR_LINE_LOST || result == VR_INTERRUPTED;
}

// A failed set-up step: recorded, then the port closed.
int init_failed(vorn_session* s, int result, int step) {
  session_fail(s, result, step);
  vorn_closePort(s);
  return VR_FAILED;
}

// After "CONNECT": the phone taken back to command mode, unless the line is
// gone, then the port closed. An interrupt leaves both to the clean-up.
int obex_failed(vorn_session* s, int result, int step) {
  session_fail(s, result, step);
  if (result == VR_INTERRUPTED) return result;
  vorn_status failed = s->status;
  if (result != VR_LINE_LOST) (void)vtools_disconnect(s);
  vorn_closePort(s);
  s->status = failed;
  return VR_FAILED;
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
// again. The result of that test, VR_LINE_LOST, VR_INTERRUPTED,
// or VR_NOTHING when no OBEX answer came (a modem that answers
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
    int ok = vorn_modeComeBack(s);
    if (ok == 0) return vorn_testComm(&s->link);
    if (ends_at_once(ok)) return ok;
    // It speaks OBEX and no AT at all: a line such as a USB OBEX interface.
    s->status.obex_line = true;
    return VR_FAILED;
  }
  // A modem in command mode took those bytes for the start of a line. Its
  // answer to that line (ERROR, as a rule) is no answer to the switch.
  v24Puts(&s->link, LINE_END);
  int ended = vorn_waitReply_t(&s->link, LINE_END_REPLY, LINE_END_REPLY_LEN, LINE_END_WAIT_MS,
                               nullptr);
  return ends_at_once(ended) ? ended : VR_NOTHING;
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
  if (vorn_modeLeave(s, MODEM_WAIT_MS) == 0) session_setConnected(s);
}

// The CONNECT response judged: 0 with its fields, or VR_FAILED for a
// refusal or a broken answer (the code is in the packet). A largest packet
// below the OBEX minimum is no answer to work with: every request would be
// refused as too long.
int judge_connect_response(vorn_session* s, obex_connect_fields* fields) {
  const obex_packet* p = &s->packet;
  // Our own request back: a modem in command mode echoes what it is sent.
  s->status.echoed = p->len > 0 && p->buf[0] == OBEX_OP_CONNECT;
  if (vorn_response_code(p) != OBEX_RSP_SUCCESS) return VR_FAILED;
  if (vorn_parseConnect(p, fields) != 0) return VR_FAILED;
  if (fields->max_packet >= OBEX_MIN_PACKET) return 0;
  s->status.small_packet = fields->max_packet == 0 ? UINT32_MAX : fields->max_packet;
  return VR_FAILED;
}

// Sends CONNECT with the Target and takes the OBEX connection from its
// answer.
int obex_connect(vorn_session* s) {
  obex_packet* p = &s->packet;
  int r = obex_opcode_connect(p);
  // No Target: the phone's default service, its inbox (Object Push).
  if (r == 0 && s->target != nullptr) r = obex_hi_target(p, s->target, s->target_len);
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
  s->status.no_ok = comms == VR_NOTHING;
  if (s->status.no_ok) comms = recover_from_obex(s);
  if (s->status.obex_line) return init_failed(s, comms, STEP_COMMS);
  if (comms == VR_INTERRUPTED) return comms;
  if (comms == VR_LINE_LOST) return init_failed(s, comms, STEP_COMMS);
  if (comms != 0 && !s->status.no_ok) return init_failed(s, comms, STEP_COMMS);
  return 0;
}

// A line that speaks OBEX from its first byte: what an earlier run left
// queued is no answer to our CONNECT.
int enter_directly(vorn_session* s) {
  vorn_drain_serial(&s->link);
  session_setInObex(s);
  return 0;
}

// The modem test, auto's questions, and the family's switch into OBEX mode.
int switch_by_commands(vorn_session* s) {
  int r = test_modem(s);
  if (r != 0) return r;
  if (s->family == OBEX_MODE_AUTO) {
    r = vorn_modeProbe(s);
    if (r == VR_INTERRUPTED) return r;
    if (r != 0) return init_failed(s, r, STEP_PROBE);
  }
  r = vtools_connect(s);
  if (r == VR_INTERRUPTED) return r;
  // Without a clear refusal the phone may have switched after all (its
  // answer late or lost): it is brought back as from OBEX mode.
  if (r != 0 && r != VR_FAILURE_LINE && r != VR_LINE_LOST) bring_back(s);
  if (r != 0) return init_failed(s, r, STEP_SWITCH);
  return 0;
}

}  // namespace

int vtools_connect(vorn_session* s) {
  trace_entry("vtools_connect");
  return vorn_modeSwitch(s);
}

int vtools_disconnect(vorn_session* s) {
  trace_entry("vtools_disconnect");
  // What still comes for an earlier request is no answer to this one.
  if (v24HaveData(&s->link) > 0) vorn_drain_serial(&s->link);
  int r = send_disconnect(s, session_answerLimit(s, POLL_LIMIT_DISCONNECT), false);
  // Any response will do; then the phone leaves OBEX mode as its family
  // does, and says so.
  if (r == 0) r = vorn_modeLeave(s, session_lineWait(s, MODEM_WAIT_MS));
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
  if (result == VR_INTERRUPTED) return 0;
  bool underway = vorn_response_code(&s->packet) == OBEX_RSP_CONTINUE ||
                  result == VR_NOTHING || result == VR_TOO_SLOW;
  return underway ? vtools_abort(s) : 0;
}

int vtools_commonInit(vorn_session* s, const char* device) {
  trace_entry("vtools_commonInit");
  session_clearStatus(s);
  // A line without a bit rate (a socket) is refused one before it is opened.
  if (s->bit_rate != 0 && link_of(device)->set_rate == nullptr)
    return session_fail(s, VR_RATE, STEP_RATE, static_cast<int32_t>(OS_NOT_A_TERMINAL));
  int r = vorn_openPort(s, device);
  if (r != 0) return r;
  // Before the first AT command: the phone hears nothing at the wrong rate.
  if (s->bit_rate != 0 && v24SetParameters(&s->link, s->bit_rate) != 0) {
    session_fail(s, VR_RATE, STEP_RATE, s->link.last_result);
    vorn_closePort(s);
    return VR_RATE;
  }
  s->family = vorn_modeFamily(s->mode, &s->link);
  r = s->family == OBEX_MODE_NONE ? enter_directly(s) : switch_by_commands(s);
  if (r != 0) return r;
  return obex_connect(s);
}

namespace {

// The answer to the request that went whole, read whole: from its first
// byte, or from where the interrupt cut its receive, so that the rest of
// that packet is never taken for the next answer. Its response code tells
// whether the operation is still under way (CONTINUE: it then needs its
// ABORT).
int finish_answer(vorn_session* s) {
  obex_packet* p = &s->packet;
  int32_t limit = session_answerLimit(s, POLL_LIMIT_DEFAULT);
  int r = vorn_packet_receive_rest(p, &s->link, s->arrived, limit);
  s->awaiting = AWAIT_NONE;
  s->arrived = 0;
  if (r == 0 && vorn_response_code(p) != OBEX_RSP_CONTINUE) s->underway = 0;
  if (r == VR_NOTHING || r == VR_TOO_SLOW) s->silent = true;
  return r;
}

}  // namespace

// What the main flow was doing was cut short at a wait. A request cut in
// the middle of its writing is first left to the phone to drop; the answer
// to one that went whole is read to its end (what the phone sends beyond
// it is thrown away by the drain).
int vtools_interruptCleanup(vorn_session* s) {
  trace_entry("vtools_interruptCleanup");
  s->hurried = true;  // whoever pressed Ctrl-C wants the end soon
  if (s->state == ST_INOBEX) {
    if (s->sending != 0) DosSleep(QUIET_MS);
    else if (s->awaiting != AWAIT_NONE) (void)finish_answer(s);
    (void)vorn_drain_serial(&s->link);
    if (s->underway != 0) (void)vtools_abort(s);
    (void)vtools_disconnect(s);
  }
  (void)vorn_closePort(s);  // drops DTR while still in OBEX mode
  return 0;
}

int vtools_interruptResume(vorn_session* s) {
  trace_entry("vtools_interruptResume");
  if (s->state != ST_INOBEX) return 0;
  int r = 0;
  if (s->sending != 0) {
    DosSleep(QUIET_MS);
    s->sending = 0;
  } else if (s->awaiting != AWAIT_NONE) {
    r = finish_answer(s);
  }
  if (r == 0 && s->underway != 0) r = vtools_abort(s);
  return r;
}
