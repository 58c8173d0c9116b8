/*
 * Chooses the words for a failure from what a session recorded, along two paths. For a failed
 * setup, the step in the status picks the branch, and the result, flags and system error within it
 * pick the message. For a failed exchange, the result code picks a sentence of its own or, failing
 * that, the response code still in the session's packet is put into words. That packet and the
 * transfer counts must therefore be unchanged since the failure; the session is only read here.
 */
#include "common/tools/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/link/link.h"
#include "common/obex/response.h"
#include "common/dialogue/atreply.h"
#include "common/dialogue/modes.h"
#include "common/tools/transfer.h"

namespace {

constexpr size_t TEXT_SIZE = 512;
constexpr char SENTENCE_END = '.';
constexpr char TOP_FOLDER[] = "/";

constexpr char MSG_IN_USE[] = "ERR: %s is in use by another program.\n";
constexpr char MSG_OPEN_LINE[] = "Error opening %s\n\r";
// Takes a reason from open_failure_reason, which brings its own full stop; MSG_OPEN_SYSTEM adds
// the stop that the system's text lacks.
constexpr char MSG_OPEN_REASON[] = "ERROR: Could not open port %s. %s\n";
constexpr char MSG_OPEN_SYSTEM[] = "ERROR: Could not open port %s. %s.\n";
constexpr char MSG_RATE_REFUSED[] = "ERR: The bit rate %u could not be set on %s.\n";
constexpr char MSG_COMMS_FAILED[] = "ERR: Comms testing failed.\n";
constexpr char MSG_OBEX_CONNECT_FAILED[] = "ERR: OBEX connect failed.\n";
constexpr char MSG_CHECK_THE_LINE[] =
    "Check that the phone is on and attached to %s, and that the line's bit rate is right "
    "(-b 115200, or stty -F %s 115200).\n";
constexpr char MSG_RATE_NO_LINE[] =
    "ERR: -b sets the bit rate of a serial line; %s is a socket and has none.\n";
constexpr char MSG_SWITCH_REFUSED[] = "ERR: The phone answered %s to %s. %s\n";
constexpr char MSG_SWITCH_WRONG[] = "ERR: The phone answered %s to %s instead of %s. %s\n";
constexpr char MSG_SWITCH_TAKEN_BACK[] =
    "ERR: The phone answered %s to %s, then %s: it did not switch to OBEX mode. %s\n";
constexpr char MSG_QUESTION_SWITCHED[] =
    "ERR: The phone answered %s to the question %s, as to a switch into OBEX mode. Try --mode "
    "%s.\n";
constexpr char ALL_FAMILIES[] = "ericsson, cprot, motorola or siemens";
// The first %s sits directly after "phone" because no_family supplies the blank together with the
// maker.
constexpr char MSG_NO_FAMILY[] =
    "ERR: The phone%s answers neither AT*EOBEX=? nor AT+CPROT=? with OBEX, and its maker is "
    "of no family known. Try --mode ericsson, cprot, motorola or siemens, or none when the "
    "line speaks OBEX already.\n";
constexpr char MSG_OBEX_LINE[] =
    "ERR: The phone answers OBEX but no AT command: the line speaks OBEX already. Try --mode "
    "none.\n";
// It was tried as none already: --mode none is no advice there.
constexpr char MSG_CONNECT_UNANSWERED[] =
    "ERR: The phone answers OBEX but no AT command, and it did not answer the OBEX connection "
    "(CONNECT) either.\n";
constexpr char MSG_SILENT_LINE[] =
    "ERR: The phone does not answer on %s: is it on, and is this its modem port?\n";
constexpr char MSG_ECHOED[] =
    "ERR: The phone echoed the OBEX CONNECT: its line is in AT command mode. Try --mode auto "
    "(or ericsson, cprot, motorola, siemens).\n";
constexpr char MSG_CONNECT_FAILED[] = "ERR: Could not connect to %s. %s\n";
constexpr char MSG_BAD_TCP[] =
    "ERR: Not a TCP address: %s (tcp:HOST or tcp:HOST:PORT, the port 1 to 65535).\n";
constexpr char MSG_BAD_BT_ADDRESS[] =
    "ERR: Not a Bluetooth address: %s (six pairs of hex digits, as bt:00:1A:7D:DA:71:13).\n";
constexpr char MSG_BAD_CHANNEL[] = "ERR: Not an RFCOMM channel: %s (bt:ADDR:CHANNEL, 1 to 30).\n";
constexpr char MSG_CONNECT_NOT_SENT[] = "ERR: Didn't send connect.\n";
constexpr char MSG_NO_CONNECT_RESPONSE[] = "ERR: Didn't recieve response\n";
constexpr char MSG_LINE_LOST[] = "ERR: The line to the phone was lost.\n";
constexpr char MSG_REFUSED[] = "ERR: The phone refused the OBEX connection: %s.\n";
// A phone without the folder-browsing service, which most such phones
// answer so, has its inbox still.
constexpr char MSG_REFUSED_PUSH[] =
    "ERR: The phone refused the OBEX connection: %s. It has no file transfer; this phone takes "
    "files by --push (vorn_put --push DEVICE FILE...).\n";
// The code as it comes on the wire: 0x53 with the final bit 0x80 set.
constexpr int RSP_SERVICE_UNAVAILABLE = 0xD3;
constexpr char MSG_SMALL_PACKET[] =
    "ERR: The phone's answer to CONNECT is invalid: its largest packet is %u bytes, below the %u "
    "every OBEX peer takes.\n";
constexpr char MSG_PASSWORD[] =
    "ERR: The phone refused the OBEX connection: it asks for an OBEX password, which is not "
    "supported.\n";

// Forms must be literals of this file, with text from the phone or the user passed only as an
// argument, or a % in it would be read as a conversion. Strings go in as c_str(), since a
// std::string cannot pass through snprintf's variable arguments. A result longer than 511
// characters is cut there, so a very long device name shortens the message.
template <class... Args>
std::string format(const char* form, Args... args) {
  char text[TEXT_SIZE];
  std::snprintf(text, sizeof text, form, args...);
  return text;
}

// What the system's reason for a failed open tells the user.
const char* open_failure_reason(int32_t rc) {
  switch (rc) {
    case ENXIO:
    case ENODEV: return "No such device.";
    case EACCES:
    case EPERM: return "Permission denied: the user must be in the device's group (e.g. dialout).";
    // The OS_ codes arrive in the same integer as errno values, so they must differ from each
    // errno listed here: equal case labels do not compile.
    case static_cast<int32_t>(OS_NOT_A_TERMINAL):
    case EISDIR: return "Not a serial device.";
    // Null makes open_failed fall back to the system's own text for the code.
    default: return nullptr;
  }
}

// What to try after the switch of `family` was refused: the other families,
// and auto unless auto chose the one refused.
std::string next_try(int mode, int family) {
  std::string others;
  // Relies on the families being numbered without a gap from OBEX_MODE_ERICSSON to
  // OBEX_MODE_SIEMENS; a family outside that range would never be suggested. With cprot refused
  // under auto, the result is "Try --mode ericsson, motorola, siemens."
  for (int m = OBEX_MODE_ERICSSON; m <= OBEX_MODE_SIEMENS; ++m) {
    if (m == family) continue;
    if (!others.empty()) others += ", ";
    others += vorn_modeName(m);
  }
  if (mode == OBEX_MODE_AUTO) return "Try --mode " + others + ".";
  return "Try --mode auto (or " + others + ").";
}

// Sorts a failed switch into three cases: a final result that is no refusal though not the one
// wanted (OK where CONNECT was due), a plain refusal such as ERROR, and no usable answer at all.
std::string switch_failed(const vorn_session* s, const char* device) {
  const vorn_status* st = &s->status;
  int kind = at_classify(st->refusal.c_str());
  // All three tests are needed before the phone's words may be quoted: the result says a line
  // ended the switch, the text is there, and it is not classed as a missing answer.
  bool refused = st->result == VR_FAILURE_LINE && !st->refusal.empty() && kind != AT_LINE_NO_ANSWER;
  std::string next = next_try(s->mode, s->family);
  if (refused && !at_isRefusal(kind))
    return format(MSG_SWITCH_WRONG, st->refusal.c_str(), st->switch_command.c_str(),
                  vorn_modeSwitchReply(s->family), next.c_str());
  if (refused)
    return format(MSG_SWITCH_REFUSED, st->refusal.c_str(), st->switch_command.c_str(),
                  next.c_str());
  // Nothing to quote: the advice on cable and bit rate is added only if no_ok is set, as a modem
  // that did say OK has shown that the line works.
  return std::string(MSG_OBEX_CONNECT_FAILED) +
         (st->no_ok ? format(MSG_CHECK_THE_LINE, device, device) : "");
}

// The switch's reply, then a refusal.
std::string switch_taken_back(const vorn_session* s) {
  const vorn_status* st = &s->status;
  // The first answer shown is the reply the family's switch is expected to give, because
  // st->refusal holds the line that came after it.
  return format(MSG_SWITCH_TAKEN_BACK, vorn_modeSwitchReply(s->family), st->switch_command.c_str(),
                st->refusal.c_str(), next_try(s->mode, s->family).c_str());
}

// Auto's question answered CONNECT: the family it asks for is the one to try.
std::string question_switched(const vorn_status* st) {
  int family = vorn_modeOfQuestion(st->switch_command.c_str());
  // A question that belongs to no family gets the whole list, so that the advice still names
  // something to try.
  const char* names = family == OBEX_MODE_UNKNOWN ? ALL_FAMILIES : vorn_modeName(family);
  return format(MSG_QUESTION_SWITCHED, st->refusal.c_str(), st->switch_command.c_str(), names);
}

std::string no_family(const vorn_status* st) {
  // With a maker the text reads "The phone (MAKER) answers", without one "The phone answers", with
  // no empty brackets or double blank.
  std::string maker = st->maker.empty() ? "" : " (" + st->maker + ")";
  return format(MSG_NO_FAMILY, maker.c_str());
}

// Why a socket could not be connected, after "Could not connect to ...".
std::string connect_reason(int32_t rc) {
  switch (rc) {
    case static_cast<int32_t>(OS_NO_SUCH_HOST): return "No such host.";
    case static_cast<int32_t>(OS_NO_ADAPTER): return "No Bluetooth adapter.";
    case static_cast<int32_t>(OS_NO_BLUETOOTH):
      return "This build has no Bluetooth support (it needs BlueZ's libbluetooth).";
    case static_cast<int32_t>(OS_NO_SERVICE):
      return "The phone offers no OBEX File Transfer service; name its channel "
             "(bt:ADDR:CHANNEL).";
    // The fixed reasons above end in a full stop; the system's text gets one here to match.
    default: return std::string(os_errorText(rc)) + ".";
  }
}

// A socket's address as the messages name it: HOST:PORT, or ADDR.
std::string socket_shown(const char* device, const link_address& a) {
  if (a.kind == LINK_TCP) {
    // Only an IPv6 host contains a colon. The brackets keep its last group apart from the port:
    // host ::1 with port 650 is shown as [::1]:650.
    bool v6 = a.host.find(':') != std::string::npos;
    return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  }
  for (const char* own : {LINK_FD_PREFIX, LINK_HOST_PREFIX}) {
    if (std::strncmp(device, own, std::strlen(own)) == 0)
      return device;  // "fd:3", "link:host": the host's, by its name
  }
  // Skips the prefix without testing for it, so a device that is neither TCP nor one of the two
  // names above must begin with LINK_BT_PREFIX. A channel given after the address stays in the
  // text.
  return device + std::strlen(LINK_BT_PREFIX);
}

report_lines socket_failed(const vorn_status* st, const char* device) {
  link_address a;
  // The name is parsed again to tell a malformed address from a failed connection; for a malformed
  // one sys_error is not consulted.
  switch (link_parse(device, &a)) {
    case LINK_BAD_TCP: return {"", format(MSG_BAD_TCP, device)};
    case LINK_BAD_BT_ADDRESS: return {"", format(MSG_BAD_BT_ADDRESS, device)};
    case LINK_BAD_CHANNEL: return {"", format(MSG_BAD_CHANNEL, device)};
    default: break;
  }
  return {"", format(MSG_CONNECT_FAILED, socket_shown(device, a).c_str(),
                     connect_reason(st->sys_error).c_str())};
}

report_lines open_failed(const vorn_status* st, const char* device) {
  // A link without AT commands is a socket, whose failures have their own messages and put nothing
  // on standard output.
  if (!link_of(device)->at_commands) return socket_failed(st, device);
  // Tested before the general reasons because a busy port has its own wording and no "Error
  // opening" line.
  if (st->sys_error == static_cast<int32_t>(OS_DEVICE_IN_USE))
    return {"", format(MSG_IN_USE, device)};
  const char* reason = open_failure_reason(st->sys_error);
  std::string err = reason != nullptr ? format(MSG_OPEN_REASON, device, reason)
                                      : format(MSG_OPEN_SYSTEM, device, os_errorText(st->sys_error));
  return {format(MSG_OPEN_LINE, device), err};
}

// The order of the tests matters. An echo is our own request come back, so its first byte is no
// response code and must not be read as one. A packet size that is too small can come with a
// SUCCESS, so it is looked at before the code is judged.
std::string connect_answer(const vorn_session* s) {
  const vorn_status* st = &s->status;
  if (st->echoed) return MSG_ECHOED;
  if (st->code == OBEX_RSP_UNAUTHORIZED) return MSG_PASSWORD;
  // Zero means that no small packet was noted, so a phone that announced a size of 0 is recorded
  // as UINT32_MAX and turned back into 0 for the message.
  if (st->small_packet != 0)
    return format(MSG_SMALL_PACKET, st->small_packet == UINT32_MAX ? 0u : st->small_packet,
                  static_cast<unsigned>(OBEX_MIN_PACKET));
  // Compares addresses, not the UUID's bytes: it matches only when the session's target is the
  // folder_browsing_uuid array itself, as vtools_determineTarget returns it.
  if (st->code == RSP_SERVICE_UNAVAILABLE && s->target == folder_browsing_uuid)
    return format(MSG_REFUSED_PUSH, vorn_respstring(st->code));
  if (st->code != OBEX_RSP_SUCCESS) return format(MSG_REFUSED, vorn_respstring(st->code));
  // Reached with a SUCCESS code and none of the faults above, where there is no refusal to name.
  return MSG_NO_CONNECT_RESPONSE;
}

std::string bound_text(int bound) {
  switch (bound) {
    case BOUND_EMPTY_CONTINUES:
      return format("The phone sent more than %d answers in a row that brought nothing.",
                    MAX_EMPTY_CONTINUES);
    // The 16 MiB here and the 64 KiB below are written out, unlike the limits filled in from
    // constants, so a change of either limit must change its text too.
    case BOUND_LISTING_BYTES: return "The listing is larger than 16 MiB.";
    case BOUND_LISTING_ENTRIES:
      return format("The listing has more than %llu entries.",
                    static_cast<unsigned long long>(MAX_LISTING_ENTRIES));
    case BOUND_VALUE_BYTES: return "A name or value in the listing is longer than 64 KiB.";
    default: return "The phone sent more than it may.";
  }
}

}  // namespace

std::string report_answer(const vorn_session* s, int result) {
  switch (result) {
    case VR_LINE_LOST: return "The line to the phone was lost.";
    case VR_NOTHING: return "The phone stopped answering.";
    case VR_TOO_SLOW: return "The phone answers too slowly.";
    case VR_UNSUPPORTED: return "The phone moves and copies nothing itself.";
    case VR_TOO_BIG: return "The name is too long for the phone's packets.";
    case VR_EARLY_END: return "The phone ended the transfer early.";
    // VR_BOUND says only that some limit was passed; status.bound says which, and has to be set
    // before that result is returned, as vtools_recBody does.
    case VR_BOUND: return bound_text(s->status.bound);
    case VR_IN_DOUBT:
      return "The phone sent an answer to no request; its answers cannot be trusted any more.";
    case VR_LENGTH:
      // The count includes the piece that went too far, since write_body adds before it compares:
      // 100 bytes announced and two pieces of 60 received give "announced 100 bytes but sent 120".
      return format("The phone announced %" PRId64 " bytes but sent %" PRIu64 ".",
                    s->transfer.length, s->transfer.bytes);
    // vtools_answerCode turns a SUCCESS or CONTINUE left in the packet into -1 when the result is
    // a failure, so a failed step is never reported with a success text.
    default: return format("%s ", vorn_respstring(vtools_answerCode(result, &s->packet)));
  }
}

// Must list the same results as the cases of report_answer that precede its default; a result
// given a sentence there has to be added here.
bool report_isSentence(int result) {
  return result == VR_LINE_LOST || result == VR_NOTHING ||
         result == VR_TOO_SLOW || result == VR_TOO_BIG || result == VR_LENGTH ||
         result == VR_EARLY_END || result == VR_IN_DOUBT || result == VR_BOUND ||
         result == VR_UNSUPPORTED;
}

std::string report_failureText(const vorn_session* s, int result) {
  std::string shown = report_answer(s, result);
  // back() is undefined on an empty string, hence the first test. A response text ends in a blank,
  // so it passes unchanged.
  if (!shown.empty() && shown.back() == SENTENCE_END) shown.pop_back();
  return shown;
}

std::string report_shown(const std::string& where) { return where.empty() ? TOP_FOLDER : where; }

std::string report_failure(const vorn_session* s, int result, const std::string& what,
                           const std::string& where) {
  return report_failureText(s, result) + ": " + what + " in " + report_shown(where);
}

report_lines report_setup(const vorn_session* s, const char* device) {
  const vorn_status* st = &s->status;
  bool lost = st->result == VR_LINE_LOST;
  switch (st->step) {
    case STEP_OPEN: return open_failed(st, device);
    case STEP_RATE:
      // Both conditions are needed: a serial device name that turns out to be no terminal gives
      // the same error, but is no socket and gets the general message.
      if (st->sys_error == static_cast<int32_t>(OS_NOT_A_TERMINAL) &&
          !link_of(device)->at_commands)
        return {"", format(MSG_RATE_NO_LINE, device)};
      return {"", format(MSG_RATE_REFUSED, static_cast<unsigned>(s->bit_rate), device)};
    case STEP_COMMS:
      // The flags go from the most specific finding to the least, and each outranks a lost line.
      // Were obex_line tested first, a session already in mode none could be told to try it.
      if (st->connect_unanswered) return {"", MSG_CONNECT_UNANSWERED};
      if (st->obex_line) return {"", MSG_OBEX_LINE};
      if (st->silent_line) return {"", format(MSG_SILENT_LINE, device)};
      return {"", lost ? MSG_LINE_LOST : MSG_COMMS_FAILED};
    case STEP_SWITCH: return {"", switch_failed(s, device)};
    case STEP_PROBE:
      if (lost) return {"", MSG_LINE_LOST};
      // In this step a failure line means that a question was answered like a switch, and
      // VR_FAILED that the questions ran out without a family.
      if (st->result == VR_FAILURE_LINE) return {"", question_switched(st)};
      return {"", st->result == VR_FAILED ? no_family(st) : MSG_OBEX_CONNECT_FAILED};
    case STEP_CONNECT_SEND: return {"", MSG_CONNECT_NOT_SENT};
    case STEP_CONNECT_RECEIVE:
      // A failure line in place of an OBEX packet shows that the phone went on in AT text after
      // accepting the switch.
      if (st->result == VR_FAILURE_LINE) return {"", switch_taken_back(s)};
      return {"", lost ? MSG_LINE_LOST : MSG_NO_CONNECT_RESPONSE};
    case STEP_CONNECT_ANSWER: return {"", connect_answer(s)};
    default: return {"", MSG_NO_CONNECT_RESPONSE};
  }
}
