// The emulated phone's AT command mode and its families' switches.
#include <algorithm>
#include <cstring>
#include <string>

#include "emu/families.h"
#include "emu/messages.h"
#include "emu/relay.h"

namespace {

constexpr size_t MAX_COMMAND_LEN = 512;  // longer AT lines are cut

// What a family answers: its names, its switch and the reply to it.
struct FamilyInfo {
  const char* name;
  const char* maker;     // AT+CGMI
  const char* model;     // AT+CGMM
  const char* revision;  // AT+CGMR
  const char* serial;    // AT+CGSN
  const char* signal;    // AT+CSQ's line
  const char* memory;    // AT*EMEM's line; "" the family has no such command
  const char* query;  // the test command it answers ("" none)
  const char* query_answer;
  const char* switch_command;  // the last one, into OBEX mode
  const char* switch_reply;
  const char* prepare;  // a command answered OK before the switch ("" none)
};
const FamilyInfo FAMILIES[] = {
    {"ericsson", "Sony Ericsson", "K750i", "R1AA008", "351234567890123", "+CSQ: 18,99",
     "*EMEM: 1048576,4194304", "AT*EOBEX=?", "", "AT*EOBEX", "CONNECT", ""},
    {"cprot", "Nokia", "6230i", "V 03.88", "+CGSN: 352345678901234", "+CSQ: 25,0", "",
     "AT+CPROT=?", "+CPROT: (0),(\"1.2\"),(8)", "AT+CPROT=0", "CONNECT", ""},
    {"motorola", "Motorola CE, Copyright 2000", "V3", "R374_G_0E.41.C3R", "IMEI354567890123456",
     "+CSQ: 99,99", "", "", "", "AT+MODE=22", "OK", ""},
    {"siemens", "SIEMENS", "S65", "47", "355678901234567", "+CSQ: 12,2", "", "", "", "AT^SQWE=3",
     "OK", "AT^SQWE=0"},
};
constexpr int64_t ESCAPE_GUARD_NS = 1000 * 1000000LL;
// A loaded machine may read the line a little early: the guard is taken
// as kept from this much silence on.
constexpr int64_t ESCAPE_GUARD_MIN_NS = 900 * 1000000LL;
const char ESCAPE[] = "+++";
const char CONNECT[] = "CONNECT";

const FamilyInfo& family_of(const Phone* ph) { return FAMILIES[static_cast<int>(ph->opt.family)]; }

}  // namespace

bool family_named(const char* name, Family* family) {
  for (size_t f = 0; f < sizeof FAMILIES / sizeof FAMILIES[0]; ++f) {
    if (strcmp(name, FAMILIES[f].name) != 0) continue;
    *family = static_cast<Family>(f);
    return true;
  }
  return false;
}

void enter_obex(Phone* ph) {
  ph->mode = Mode::Obex;
  server_reset(&ph->server);
}

// The end of an OBEX session: command mode again, with the modem's "OK".
void leave_obex(Phone* ph, bool ok_line) {
  ph->mode = Mode::At;
  ph->blank_pending = false;
  ph->command.clear();
  ph->echo_held.clear();
  server_reset(&ph->server);
  relay_close(ph);
  if (ok_line && !ph->opt.no_final_ok) say(ph, "OK");
}

// A DISCONNECT took its answer: the phone leaves OBEX mode as its family
// does (`ok_line`: the modem's "OK", where the family says one).
void obex_session_ended(Phone* ph, bool ok_line) {
  if (ph->opt.obex_only || ph->opt.family == Family::Siemens) {
    server_reset(&ph->server);  // the line stays in OBEX mode
    relay_close(ph);
    if (!ph->opt.relay.empty()) relay_connect(ph);
    return;
  }
  leave_obex(ph, ok_line && ph->opt.family != Family::Motorola);
}

// ---- AT command mode ----

namespace {

bool at_silent(const Phone* ph, const std::string& cmd) {
  std::string u = upper(cmd);
  return std::find(ph->opt.at_silent.begin(), ph->opt.at_silent.end(), u) !=
         ph->opt.at_silent.end();
}

// While the line typed so far could still become a command that gets no
// echo, its echo is held back.
bool may_be_silent(const Phone* ph, const std::string& typed) {
  std::string u = upper(typed);
  for (const auto& c : ph->opt.at_silent)
    if (c.compare(0, u.size(), u) == 0 && u.size() <= c.size()) return true;
  return false;
}

void release_echo(Phone* ph) {
  if (ph->echo_held.empty()) return;
  send_bytes(ph, ph->echo_held);
  ph->echo_held.clear();
}

// The switch was answered: OBEX mode from now on.
void switched(Phone* ph) {
  enter_obex(ph);
  ph->blank_pending = ph->opt.blank_after_connect;
}

// The family's switch command came: its reply, then OBEX mode.
void switch_to_obex(Phone* ph) {
  if (ph->opt.no_answer || (!ph->opt.relay.empty() && !relay_connect(ph))) {
    say(ph, "NO ANSWER");
    return;
  }
  say(ph, family_of(ph).switch_reply);
  switched(ph);
}

// --answer: the lines given for the command instead of its own answer;
// false when none are given. The phone switches when they end as a switch
// does: CONNECT, or the family's own reply to its switch command.
bool given_answer(Phone* ph, const std::string& u) {
  const FamilyInfo& f = family_of(ph);
  for (const auto& given : ph->opt.answers) {
    if (given.command != u) continue;
    for (const auto& line : given.lines) say(ph, line);
    std::string last = given.lines.empty() ? "" : given.lines.back();
    bool switches =
        last.rfind(CONNECT, 0) == 0 || (u == f.switch_command && last == f.switch_reply);
    if (switches && (ph->opt.relay.empty() || relay_connect(ph))) switched(ph);
    return true;
  }
  return false;
}

// An identification command's answer line, then OK; false for another.
bool identify(Phone* ph, const std::string& u) {
  const FamilyInfo& f = family_of(ph);
  const char* line = u == "AT+CGMI"   ? f.maker
                     : u == "AT+CGMM" ? f.model
                     : u == "AT+CGMR" ? f.revision
                     : u == "AT+CGSN" ? f.serial
                     : u == "AT+CSQ"  ? f.signal
                     : *f.memory != '\0' && u == "AT*EMEM" ? f.memory
                     : *f.query != '\0' && u == f.query ? f.query_answer
                                                        : nullptr;
  if (line == nullptr) return false;
  if (*line != '\0') say(ph, line);
  say(ph, "OK");
  return true;
}

void at_command(Phone* ph, const std::string& cmd) {
  std::string u = upper(cmd);
  const FamilyInfo& f = family_of(ph);
  if (given_answer(ph, u)) {
  } else if (u == "ATZ" || u == "AT") {
    say(ph, "OK");
  } else if (u == "AT+CBC") {
    say(ph, "+CBC: 0,100");
    say(ph, "OK");
  } else if (identify(ph, u)) {
  } else if (messages_command(ph, u)) {
  } else if (*f.prepare != '\0' && u == f.prepare) {
    say(ph, "OK");
  } else if (u == f.switch_command) {
    switch_to_obex(ph);
  } else {
    say(ph, "ERROR");
  }
}

}  // namespace

void at_byte(Phone* ph, char c) {
  if (!ph->opt.silent && !ph->muted) ph->echo_held += c;
  if (c == '\r') {
    std::string cmd;
    cmd.swap(ph->command);
    if (cmd.empty()) {
      release_echo(ph);
      return;
    }
    log_text(ph, "at", cmd);
    if (ph->opt.silent || at_silent(ph, cmd)) {
      ph->echo_held.clear();
      return;
    }
    release_echo(ph);
    at_command(ph, cmd);
    return;
  }
  if (c != '\n' && ph->command.size() < MAX_COMMAND_LEN) ph->command += c;
  if (!may_be_silent(ph, ph->command)) release_echo(ph);
}

bool escape_step(Phone* ph, const char* p, size_t avail, bool* wait) {
  *wait = false;
  if (ph->opt.family != Family::Siemens || ph->opt.obex_only || p[0] != ESCAPE[0] ||
      ph->input_gap_ns < ESCAPE_GUARD_MIN_NS)
    return false;
  size_t n = std::min(avail, sizeof ESCAPE - 1);
  if (std::string(p, n) != std::string(ESCAPE, n)) return false;
  if (n < sizeof ESCAPE - 1) {
    *wait = true;
    return true;
  }
  ph->in_pos += n;
  log_text(ph, "at", ESCAPE);
  leave_obex(ph, false);
  send_bytes(ph, "\r\nOK\r\n", static_cast<int>(ESCAPE_GUARD_NS / NS_PER_MS));
  log_text(ph, "say", "OK");
  return true;
}
