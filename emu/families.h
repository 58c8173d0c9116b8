// The emulated phone's AT command mode and its families.
//
// Each session starts in AT command mode (echo, "OK"); the phone's family
// (--family) decides which switch command takes it into OBEX mode and how
// it leaves that mode again:
//   ericsson  AT*EOBEX: CONNECT; after DISCONNECT "OK", command mode
//   cprot     AT+CPROT=0: CONNECT; after DISCONNECT "OK", command mode
//   motorola  AT+MODE=22: OK; after DISCONNECT command mode, without a word
//   siemens   AT^SQWE=0: OK, AT^SQWE=3: OK; after DISCONNECT still OBEX mode
//             until "+++" comes after 1 s of silence: "OK" a second later
// Every family answers AT, ATZ, AT+CBC and the identification commands
// (AT+CGMI, AT+CGMM, AT+CGMR; AT*EOBEX=? for ericsson, AT+CPROT=? for cprot)
// and ERROR to any other command, another family's switch included, as a
// real phone does. --answer gives a command other lines (a wrong answer to
// the switch, a CONNECT to a question): the phone then switches when they
// end in CONNECT or in its family's reply to the switch command, and stays
// in command mode otherwise. A command named in --at-silent gets no echo
// and no answer; while the line typed so far could still become one, its
// echo is held back.
#pragma once

#include <cstddef>

#include "emu/phone.h"

// The family called `name` in *family; false for none.
bool family_named(const char* name, Family* family);

// Into OBEX mode, the folder server fresh.
void enter_obex(Phone* ph);
// The end of an OBEX session: command mode again, with the modem's "OK"
// when `ok_line` (and not --no-final-ok).
void leave_obex(Phone* ph, bool ok_line);
// A DISCONNECT took its answer: the phone leaves OBEX mode as its family
// does (`ok_line`: the modem's "OK", where the family says one).
void obex_session_ended(Phone* ph, bool ok_line);

// One byte typed in command mode: echoed, and a command answered at its CR.
void at_byte(Phone* ph, char c);

// Siemens in OBEX mode: "+++" after the guard time of silence takes the
// line back to command mode, with "OK" once the guard time after it passed
// too. True when it came (consumed) or may still be coming (*wait: fewer
// bytes than it so far); false: the bytes are OBEX.
bool escape_step(Phone* ph, const char* p, size_t avail, bool* wait);
