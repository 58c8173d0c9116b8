#include "common/dialogue/modes.h"

#include <cstring>
#include <string>

#include "common/log/log.h"
#include "common/dialogue/atreply.h"
#include "common/dialogue/modem.h"

namespace {

constexpr const char* MODE_NAMES[OBEX_MODE_COUNT] = {"ericsson", "cprot", "motorola",
                                                     "siemens",  "none",  "auto"};

constexpr char REPLY_CONNECT[] = "CONNECT";
constexpr int32_t REPLY_CONNECT_LEN = 7;
constexpr char REPLY_OK[] = "OK";
constexpr int32_t REPLY_OK_LEN = 2;
constexpr char LINE_END[] = "\r";

// One command of a switch and the reply that lets it through.
struct switch_step {
  const char* command;  // without its carriage return, as messages name it
  const char* reply;
  int32_t reply_len;
};
constexpr switch_step ERICSSON_SWITCH[] = {{"AT*EOBEX", REPLY_CONNECT, REPLY_CONNECT_LEN}};
constexpr switch_step CPROT_SWITCH[] = {{"AT+CPROT=0", REPLY_CONNECT, REPLY_CONNECT_LEN}};
constexpr switch_step MOTOROLA_SWITCH[] = {{"AT+MODE=22", REPLY_OK, REPLY_OK_LEN}};
constexpr switch_step SIEMENS_SWITCH[] = {{"AT^SQWE=0", REPLY_OK, REPLY_OK_LEN},
                                          {"AT^SQWE=3", REPLY_OK, REPLY_OK_LEN}};

struct switch_steps {
  const switch_step* steps;
  size_t count;
};
switch_steps steps_of(int family) {
  switch (family) {
    case OBEX_MODE_CPROT: return {CPROT_SWITCH, 1};
    case OBEX_MODE_MOTOROLA: return {MOTOROLA_SWITCH, 1};
    case OBEX_MODE_SIEMENS: return {SIEMENS_SWITCH, 2};
    case OBEX_MODE_NONE: return {nullptr, 0};
    default: return {ERICSSON_SWITCH, 1};
  }
}

// Auto's questions, in the order of its choice.
constexpr char ASK_ERICSSON[] = "AT*EOBEX=?";
constexpr char ASK_CPROT[] = "AT+CPROT=?";
constexpr char ASK_MAKER[] = "AT+CGMI";
// How long a question or a way back is awaited when the phone may lack it.
constexpr uint32_t QUESTION_WAIT_MS = MODEM_WAIT_MS;
constexpr uint32_t COME_BACK_WAIT_MS = 2000;

bool ends_at_once(int result) {
  return result == VR_LINE_LOST || result == VR_INTERRUPTED;
}

int await_ok(vorn_session* s, uint32_t wait_ms) {
  return vorn_waitFor_t(&s->link, REPLY_OK, REPLY_OK_LEN, nullptr, 0, wait_ms);
}

// Motorola: the phone is a modem again after DISCONNECT; "AT" shows it.
int ask_attention(vorn_session* s, uint32_t wait_ms) {
  if (v24Puts(&s->link, "AT\r") < 0) return v24FailureResult(&s->link);
  return await_ok(s, wait_ms);
}

// Siemens: "+++" between two guard times, answered "OK".
int escape(vorn_session* s, uint32_t wait_ms) {
  if (DosSleep(MODE_GUARD_MS) == OS_INTERRUPTED) return VR_INTERRUPTED;
  if (v24Puts(&s->link, "+++") < 0) return v24FailureResult(&s->link);
  return await_ok(s, MODE_GUARD_MS + wait_ms);
}

int leave_as(vorn_session* s, int family, uint32_t wait_ms) {
  switch (family) {
    case OBEX_MODE_NONE: return VR_OK;
    case OBEX_MODE_MOTOROLA: return ask_attention(s, wait_ms);
    case OBEX_MODE_SIEMENS: return escape(s, wait_ms);
    default: return await_ok(s, wait_ms);
  }
}

}  // namespace

int vorn_modeOf(const char* name) {
  for (int m = 0; m < OBEX_MODE_COUNT; ++m)
    if (name != nullptr && std::strcmp(name, MODE_NAMES[m]) == 0) return m;
  return OBEX_MODE_UNKNOWN;
}

const char* vorn_modeName(int mode) {
  return mode >= 0 && mode < OBEX_MODE_COUNT ? MODE_NAMES[mode] : MODE_NAMES[OBEX_MODE_ERICSSON];
}

int vorn_modeFamily(int mode, const v24_port* port) {
  if (mode != OBEX_MODE_DEFAULT) return mode;
  return v24HasCommandMode(port) ? OBEX_MODE_ERICSSON : OBEX_MODE_NONE;
}

int vorn_modeSwitch(vorn_session* s) {
  trace_entry("vorn_modeSwitch");
  switch_steps all = steps_of(s->family);
  for (size_t i = 0; i < all.count; ++i) {
    const switch_step& step = all.steps[i];
    std::string sent = std::string(step.command) + LINE_END;
    // A command that did not go out whole switched nothing: no answer is due.
    if (v24Puts(&s->link, sent.c_str()) < 0) return v24FailureResult(&s->link);
    char refusal[MODEM_LINE_LIMIT + 1] = {};
    int r = vorn_waitReply_t(&s->link, step.reply, step.reply_len, MODEM_WAIT_OBEX_MS, refusal);
    if (r == VR_FAILURE_LINE) {
      s->status.switch_command = step.command;
      s->status.refusal = refusal;
    }
    if (r != VR_OK) return r;
  }
  session_setInObex(s);
  return VR_OK;
}

int vorn_modeLeave(vorn_session* s, uint32_t wait_ms) {
  trace_entry("vorn_modeLeave");
  return leave_as(s, s->family, wait_ms);
}

// Auto does not know the family: each way back in turn, those that answer
// at once first. A Motorola phone, a modem again already, takes the "+++"
// for the start of a line, which the "AT" line then ends.
int vorn_modeComeBack(vorn_session* s) {
  trace_entry("vorn_modeComeBack");
  if (s->family != OBEX_MODE_AUTO) return leave_as(s, s->family, MODEM_WAIT_MS);
  int r = await_ok(s, COME_BACK_WAIT_MS);
  if (r == VR_OK || ends_at_once(r)) return r;
  r = escape(s, COME_BACK_WAIT_MS);
  if (r == VR_OK || ends_at_once(r)) return r;
  if (v24Puts(&s->link, LINE_END) < 0) return v24FailureResult(&s->link);
  return ask_attention(s, COME_BACK_WAIT_MS);
}

namespace {

// One of auto's questions asked: its result. A CONNECT to it (the phone may
// have switched on it) is kept in the status, the question beside it, and
// ends the asking.
int ask(vorn_session* s, const char* question, char* info, bool* switched) {
  int r = vorn_query_t(&s->link, question, info, QUESTION_WAIT_MS);
  *switched = r == VR_FAILURE_LINE && at_classify(info) == AT_LINE_CONNECT;
  if (*switched) {
    s->status.switch_command = question;
    s->status.refusal = info;
  }
  return r;
}

}  // namespace

const char* vorn_modeSwitchCommand(int family) {
  switch_steps all = steps_of(family);
  return all.count == 0 ? "" : all.steps[all.count - 1].command;
}

const char* vorn_modeSwitchReply(int family) {
  switch_steps all = steps_of(family);
  return all.count == 0 ? "" : all.steps[all.count - 1].reply;
}

int vorn_modeOfQuestion(const char* question) {
  if (std::strcmp(question, ASK_ERICSSON) == 0) return OBEX_MODE_ERICSSON;
  if (std::strcmp(question, ASK_CPROT) == 0) return OBEX_MODE_CPROT;
  return OBEX_MODE_UNKNOWN;
}

int vorn_modeProbe(vorn_session* s) {
  trace_entry("vorn_modeProbe");
  char info[MODEM_LINE_LIMIT + 1] = {};
  bool switched = false;
  int r = ask(s, ASK_ERICSSON, info, &switched);
  if (switched) return r;
  if (r == VR_OK) {
    s->family = OBEX_MODE_ERICSSON;
    return r;
  }
  if (r != VR_FAILURE_LINE) return r;
  return vorn_modeProbeOthers(s);
}

int vorn_modeProbeOthers(vorn_session* s) {
  trace_entry("vorn_modeProbeOthers");
  char info[MODEM_LINE_LIMIT + 1] = {};
  bool switched = false;
  int r = ask(s, ASK_CPROT, info, &switched);
  if (switched) return r;
  if (r == VR_OK && at_cprotOffersObex(info)) {
    s->family = OBEX_MODE_CPROT;
    return r;
  }
  if (r != VR_OK && r != VR_FAILURE_LINE) return r;
  r = ask(s, ASK_MAKER, info, &switched);
  if (switched) return r;
  if (r != VR_OK && r != VR_FAILURE_LINE) return r;
  int maker = r == VR_OK ? at_familyOfMaker(info) : AT_MAKER_OTHER;
  if (maker == AT_MAKER_MOTOROLA) s->family = OBEX_MODE_MOTOROLA;
  if (maker == AT_MAKER_SIEMENS) s->family = OBEX_MODE_SIEMENS;
  if (s->family != OBEX_MODE_AUTO) return VR_OK;
  s->status.maker = r == VR_OK ? info : "";
  return VR_FAILED;
}
