// The ways of the phone families into OBEX mode and back out, and the
// choice among them (--mode).
//
//   family    switch command(s), each answered           leaving OBEX mode
//   ericsson  AT*EOBEX: CONNECT                          after DISCONNECT: "OK"
//   cprot     AT+CPROT=0: CONNECT (3GPP TS 27.007)       after DISCONNECT: "OK"
//   motorola  AT+MODE=22: OK                             after DISCONNECT the
//                                                        phone is a modem again:
//                                                        "AT" answered "OK"
//   siemens   AT^SQWE=0: OK, then AT^SQWE=3: OK          after DISCONNECT, 1 s of
//                                                        silence, "+++": "OK"
//   none      nothing: OBEX from the first byte          DISCONNECT alone
// and `auto`, which asks the phone first (vorn_modeProbe). The default is
// the link's own: ericsson on a serial device, none on a socket. On a
// serial device the default goes on when the phone refuses AT*EOBEX: it
// asks the other families' questions as auto does (vorn_modeProbeOthers)
// and switches the family's way (common/tools/connection.cpp); a phone
// that takes AT*EOBEX hears exactly what -m ericsson sends.
//
// A phone left in OBEX mode by an earlier run takes the modem test for the
// start of a packet; once it answered a DISCONNECT, vorn_modeComeBack takes
// it back to command mode the way its family leaves OBEX mode (auto tries
// each way in turn).
//
// Results:
//   vorn_modeOf       the mode of a name ("cprot"), OBEX_MODE_UNKNOWN for
//                     any other
//   vorn_modeName     the name of a mode ("ericsson" for the default)
//   vorn_modeFamily   the family a mode asks for on this port: the default
//                     resolved by the link; auto stays auto
//   vorn_modeSwitch   0: the phone is in OBEX mode (ST_INOBEX); VR_FAILURE_LINE it
//                     refused (ERROR, NO CARRIER, NO ANSWER) or gave the
//                     wrong final code: the status holds the command and
//                     the line; VR_NOTHING no answer in time;
//                     VR_LINE_LOST, VR_INTERRUPTED, VR_FAILED
//   vorn_modeLeave    after the DISCONNECT response: 0 once the phone said it
//                     is back in command mode (none: at once); else the wait's
//                     result. Each wait lasts `wait_ms`.
//   vorn_modeComeBack 0 once the phone said "OK" in command mode; VR_NOTHING,
//                     VR_LINE_LOST, VR_INTERRUPTED
//   vorn_modeProbe    auto: 0 with the session's family set, at most three
//                     questions asked (AT*EOBEX=?, AT+CPROT=?, AT+CGMI);
//                     VR_FAILED when the phone is of no family known
//                     (the status holds its maker's name); VR_FAILURE_LINE
//                     when it answered a question CONNECT, as if it were a
//                     switch (the status holds the question as the switch
//                     command and the line: the phone may be in OBEX mode);
//                     VR_NOTHING, VR_LINE_LOST, VR_INTERRUPTED
//   vorn_modeProbeOthers  the same without the first question: for a phone
//                     that refused AT*EOBEX already (the default's way on)
//   vorn_modeSwitchCommand  the family's last switch command ("AT*EOBEX"),
//                     "" for none
//   vorn_modeSwitchReply    the reply that command awaits ("CONNECT", "OK"),
//                     "" for none
//   vorn_modeOfQuestion     the family whose question auto asks it is
//                     ("AT*EOBEX=?": ericsson), OBEX_MODE_UNKNOWN for another
//
// A switch command answered with the wrong final result code ("OK" for a
// CONNECT, "CONNECT" for an OK) is refused as by ERROR: the status names the
// command and the line, and no bound is waited out.
#pragma once

#include <cstdint>

#include "common/session/session.h"

// The modes themselves (OBEX_MODE_...) are the session's: its record holds
// the one asked for and the family taken.

// Silence around "+++" before a Siemens phone takes it as the escape.
constexpr uint32_t MODE_GUARD_MS = 1000;

int vorn_modeOf(const char* name);
const char* vorn_modeName(int mode);
int vorn_modeFamily(int mode, const v24_port* port);
int vorn_modeSwitch(vorn_session* s);
int vorn_modeLeave(vorn_session* s, uint32_t wait_ms);
int vorn_modeComeBack(vorn_session* s);
int vorn_modeProbe(vorn_session* s);
int vorn_modeProbeOthers(vorn_session* s);
const char* vorn_modeSwitchCommand(int family);
const char* vorn_modeSwitchReply(int family);
int vorn_modeOfQuestion(const char* question);
