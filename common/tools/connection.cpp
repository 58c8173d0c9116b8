#include "common/tools/connection.h"

#include <algorithm>
#include <string>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/link/link.h"
#include "common/dialogue/atreply.h"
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
// A phone that leaves OBEX mode on a DISCONNECT says "OK" with its
// response or at once after it.
constexpr uint32_t LEFT_OBEX_OK_WAIT_MS = 1000;
// The modem test's silence is the quiet a phone in OBEX mode needs.
static_assert(MODEM_SILENCE_MS >= QUIET_MS);

// The modes that guess the line's kind: how soon they know. A line that
// speaks OBEX only: two commands without a byte back, then the "OK" that
// does not come after the DISCONNECT (its answers come at once). A line that
// answers nothing: the two commands, the DISCONNECT's wait, the line's end.
constexpr uint32_t OBEX_LINE_KNOWN_MS = 5000;
constexpr uint32_t SILENT_LINE_KNOWN_MS = 12000;
static_assert(2 * MODEM_SILENCE_MS + LEFT_OBEX_OK_WAIT_MS < OBEX_LINE_KNOWN_MS);
static_assert(2 * MODEM_SILENCE_MS + RECOVERY_LIMIT * TRANSPORT_POLL_MS + LINE_END_WAIT_MS <
              SILENT_LINE_KNOWN_MS);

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

// The modes that guess the line's kind: the default and auto. The named
// modes keep to their family's ways.
bool guesses(const vorn_session* s) {
  return s->mode == OBEX_MODE_DEFAULT || s->mode == OBEX_MODE_AUTO;
}

// A modem in command mode took the bytes of a packet for the start of a
// line. Its answer to that line (ERROR, as a rule) is no answer to the
// switch: the line is ended first, VR_NOTHING then (or VR_LINE_LOST,
// VR_INTERRUPTED).
int end_line(vorn_session* s) {
  v24Puts(&s->link, LINE_END);
  int ended =
      vorn_waitReply_t(&s->link, LINE_END_REPLY, LINE_END_REPLY_LEN, LINE_END_WAIT_MS, nullptr);
  return ends_at_once(ended) ? ended : VR_NOTHING;
}

// The family's way back from OBEX mode (auto: each in turn) after the
// DISCONNECT was answered, and the modem test again: its result. A line
// that answers none of the ways speaks OBEX and no AT at all (a USB OBEX
// interface): status.obex_line, VR_FAILED.
int come_back(vorn_session* s) {
  int ok = vorn_modeComeBack(s);
  if (ok == 0) return vorn_testComm(&s->link);
  if (ends_at_once(ok)) return ok;
  s->status.obex_line = true;
  return VR_FAILED;
}

int send_connect(vorn_session* s);
int take_connect_answer(vorn_session* s, int received);

// A line that answered the DISCONNECT and said no "OK" after it, under a
// mode that guesses: taken for one that speaks OBEX (mode none), it gets
// the CONNECT. An OBEX answer sets *connected; the result is then the
// connection's, as obex_connect gives it. The CONNECT's echo is a modem in
// command mode (a phone that leaves OBEX mode without a word): the line is
// ended and the modem test made again. No answer: the ways back.
int connect_guessed(vorn_session* s, bool* connected) {
  int family = s->family;
  s->family = OBEX_MODE_NONE;
  vorn_drain_serial(&s->link);
  session_setInObex(s);
  int r = send_connect(s);
  if (r != 0) {
    *connected = true;
    return obex_failed(s, r, STEP_CONNECT_SEND);
  }
  r = vorn_packet_receive_skip(&s->packet, &s->link, s->answer_limit);
  bool echoed = r == 0 && s->packet.len > 0 && s->packet.buf[0] == OBEX_OP_CONNECT;
  if (echoed || r == VR_NOTHING) {
    s->family = family;
    session_setConnected(s);
    if (r == VR_NOTHING) {
      r = come_back(s);
      s->status.connect_unanswered = s->status.obex_line;
      return r;
    }
    r = end_line(s);
    return ends_at_once(r) ? r : vorn_testComm(&s->link);
  }
  *connected = true;
  return take_connect_answer(s, r);
}

// The DISCONNECT was answered in OBEX mode. A phone of a family that
// leaves OBEX mode says "OK" then, and the modem test is made again; the
// modes that guess take a line without it for one that speaks OBEX only.
int answered_obex(vorn_session* s, bool* connected) {
  if (!guesses(s)) return come_back(s);
  int ok = vorn_waitFor_t(&s->link, LINE_END_REPLY, LINE_END_REPLY_LEN, nullptr, 0,
                          LEFT_OBEX_OK_WAIT_MS);
  if (ok == 0) return vorn_testComm(&s->link);
  if (ends_at_once(ok)) return ok;
  return connect_guessed(s, connected);
}

// The phone may still be in OBEX mode from an earlier run, taking our AT
// commands for the start of a packet: once it has dropped that, a
// DISCONNECT takes it back to command mode, and the modem test is made
// again. The result of that test (or of the connection, *connected set),
// VR_LINE_LOST, VR_INTERRUPTED, or VR_NOTHING when no OBEX answer came (a
// modem that answers AT*EOBEX alone may still be there: the line is ended
// so that the switch command starts a line of its own).
int recover_from_obex(vorn_session* s, bool* connected) {
  DosSleep(QUIET_MS);
  vorn_drain_serial(&s->link);
  int r = send_disconnect(s, RECOVERY_LIMIT, true);
  if (ends_at_once(r)) return r;
  // A modem in command mode echoes the request: no response code is below
  // CONTINUE.
  if (r == 0 && vorn_response_code(&s->packet) >= OBEX_RSP_CONTINUE)
    return answered_obex(s, connected);
  return end_line(s);
}

// The modes that guess, after a modem test that got not a byte back, or an
// OBEX answer: a DISCONNECT asks whether the line speaks OBEX. After the
// test's silence a phone in OBEX mode has dropped the AT text already;
// after an OBEX answer the quiet comes first. As recover_from_obex; when
// neither the DISCONNECT nor the end of the line after it got a byte back
// either, nothing is there to answer: status.silent_line.
int probe_quiet_line(vorn_session* s, int heard, bool* connected) {
  if (heard == HEARD_OBEX && DosSleep(QUIET_MS) == OS_INTERRUPTED) return VR_INTERRUPTED;
  vorn_drain_serial(&s->link);
  int r = send_disconnect(s, RECOVERY_LIMIT, true);
  if (ends_at_once(r)) return r;
  if (r == 0 && vorn_response_code(&s->packet) >= OBEX_RSP_CONTINUE)
    return answered_obex(s, connected);
  v24Puts(&s->link, LINE_END);
  int line_heard = HEARD_NOTHING;
  int ended = vorn_waitQuiet_t(&s->link, LINE_END_WAIT_MS, &line_heard);
  if (ends_at_once(ended)) return ended;
  s->status.silent_line = heard == HEARD_NOTHING && r == VR_NOTHING && line_heard == HEARD_NOTHING;
  return VR_NOTHING;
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

bool refuses(const char* line) { return at_isRefusal(at_classify(line)); }

// The switch's reply came, then a refusal (ERROR): the phone says it is in
// command mode still. The command and the line are kept, the port closed
// without a DISCONNECT for a phone that is not in OBEX mode.
int switch_undone(vorn_session* s, const std::string& line) {
  s->status.switch_command = vorn_modeSwitchCommand(s->family);
  s->status.refusal = line;
  session_setConnected(s);
  return init_failed(s, VR_FAILURE_LINE, STEP_CONNECT_RECEIVE);
}

// Sends CONNECT with the Target: 0, or the send's failure.
int send_connect(vorn_session* s) {
  obex_packet* p = &s->packet;
  int r = obex_opcode_connect(p);
  // No Target: the phone's default service, its inbox (Object Push).
  if (r == 0 && s->target != nullptr) r = obex_hi_target(p, s->target, s->target_len);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, &s->link);
  return r;
}

// The OBEX connection taken from the CONNECT's answer, which the receive
// that gave `received` brought.
int take_connect_answer(vorn_session* s, int received) {
  if (received != 0) return obex_failed(s, received, STEP_CONNECT_RECEIVE);
  obex_connect_fields fields{};
  int r = judge_connect_response(s, &fields);
  if (r != 0) return obex_failed(s, r, STEP_CONNECT_ANSWER);
  session_setConnection(s, fields.has_id ? fields.id : nullptr, fields.max_packet);
  return 0;
}

// Sends CONNECT with the Target and takes the OBEX connection from its
// answer.
int obex_connect(vorn_session* s) {
  int r = send_connect(s);
  if (r != 0) return obex_failed(s, r, STEP_CONNECT_SEND);
  // Line ends and a repeated result code may still come after "CONNECT",
  // or a refusal that takes it back.
  receive_noise noise;
  noise.ends = refuses;
  bool switched = s->family != OBEX_MODE_NONE;
  r = vorn_packet_receive_skip(&s->packet, &s->link, s->answer_limit, switched ? &noise : nullptr);
  if (r == VR_FAILURE_LINE) return switch_undone(s, noise.line);
  return take_connect_answer(s, r);
}

// The modem test, and the way back from OBEX mode when it got no "OK";
// under a mode that guesses, also the way to a line that speaks OBEX only,
// which it leaves connected (*connected), or to none at all. A test that
// heard text had a modem there: its waits run their whole course.
int test_modem(vorn_session* s, bool* connected) {
  int heard = HEARD_TEXT;
  int comms = guesses(s) ? vorn_testCommQuick(&s->link, &heard) : vorn_testComm(&s->link);
  s->status.no_ok = comms == VR_NOTHING;
  if (s->status.no_ok)
    comms = heard == HEARD_TEXT ? recover_from_obex(s, connected)
                                : probe_quiet_line(s, heard, connected);
  if (*connected) return comms;
  if (s->status.obex_line || s->status.silent_line) return init_failed(s, comms, STEP_COMMS);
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

// Auto's questions (`others`: all but AT*EOBEX=?, which the phone answered
// already): 0 with the family set; else the failure, after init_failed.
int probe(vorn_session* s, bool others) {
  int r = others ? vorn_modeProbeOthers(s) : vorn_modeProbe(s);
  if (r == VR_INTERRUPTED) return r;
  // A question answered CONNECT: the phone may have switched on it.
  if (r == VR_FAILURE_LINE) bring_back(s);
  if (r != 0) return init_failed(s, r, STEP_PROBE);
  return 0;
}

// The default refused by the phone (ERROR to AT*EOBEX: it lacks the
// command): a phone of another family. -m ericsson stops there, and so
// does a NO CARRIER or NO ANSWER, which a phone of the first family gives.
bool refused_by_default(const vorn_session* s, int result) {
  return result == VR_FAILURE_LINE && s->mode == OBEX_MODE_DEFAULT &&
         s->family == OBEX_MODE_ERICSSON &&
         at_classify(s->status.refusal.c_str()) == AT_LINE_ERROR;
}

// The default's way on after that refusal: auto's other questions, then
// the family's switch: the switch's result, with *asked_failed false; or a
// failed question's, already reported, with *asked_failed. A phone of no
// family known gets the first refusal as the answer.
int switch_other_family(vorn_session* s, bool* asked_failed) {
  *asked_failed = false;
  vorn_status refusal = s->status;
  s->family = OBEX_MODE_AUTO;
  int r = vorn_modeProbeOthers(s);
  if (r == VR_OK) return vtools_connect(s);
  if (r == VR_FAILED) {
    s->family = OBEX_MODE_ERICSSON;
    s->status = refusal;
    return VR_FAILURE_LINE;
  }
  *asked_failed = true;
  if (r == VR_INTERRUPTED) return r;
  if (r == VR_FAILURE_LINE) bring_back(s);  // a question answered CONNECT
  return init_failed(s, r, STEP_PROBE);
}

// The modem test, auto's questions, and the family's switch into OBEX mode;
// or the connection already, to a line found speaking OBEX (*connected).
int switch_by_commands(vorn_session* s, bool* connected) {
  int r = test_modem(s, connected);
  if (r != 0 || *connected) return r;
  if (s->family == OBEX_MODE_AUTO && (r = probe(s, false)) != 0) return r;
  if (s->before_switch != nullptr) {
    r = s->before_switch(s, s->before_switch_context);
    if (r == VR_INTERRUPTED) return r;
    if (r == VR_LINE_LOST) return init_failed(s, r, STEP_COMMS);
  }
  r = vtools_connect(s);
  bool asked_failed = false;
  if (refused_by_default(s, r)) r = switch_other_family(s, &asked_failed);
  if (asked_failed || r == VR_INTERRUPTED) return r;
  // Without a clear refusal the phone may have switched after all (its
  // answer late or lost, or CONNECT where OK was due): it is brought back
  // as from OBEX mode.
  bool said_connect =
      r == VR_FAILURE_LINE && at_classify(s->status.refusal.c_str()) == AT_LINE_CONNECT;
  if ((r != 0 && r != VR_FAILURE_LINE && r != VR_LINE_LOST) || said_connect) bring_back(s);
  if (r != 0) return init_failed(s, r, STEP_SWITCH);
  return 0;
}

// The goodbye's own bounds, lowered to the session's answer bound (a host
// that asked for brief waits gets them here too), never raised by it.
int32_t goodbye_limit(const vorn_session* s) {
  return std::min(POLL_LIMIT_DISCONNECT, std::max(s->answer_limit, int32_t{1}));
}
uint32_t goodbye_line_wait(const vorn_session* s) {
  return std::min(MODEM_WAIT_MS, static_cast<uint32_t>(goodbye_limit(s)) * TRANSPORT_POLL_MS);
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
  int r = send_disconnect(s, session_answerLimit(s, goodbye_limit(s)), false);
  // Any response will do; then the phone leaves OBEX mode as its family
  // does, and says so.
  if (r == 0) r = vorn_modeLeave(s, session_lineWait(s, goodbye_line_wait(s)));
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
  bool connected = false;
  r = s->family == OBEX_MODE_NONE ? enter_directly(s) : switch_by_commands(s, &connected);
  if (r != 0 || connected) return r;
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
  int32_t limit = session_answerLimit(s, s->answer_limit);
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
