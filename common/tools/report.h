// The texts of failures: what a session's status (session.h) and the last
// answer in its packet say went wrong, in the words the programs print.
// Nothing here prints; the programs write the texts where they belong.
//
// Results:
//   report_answer     the text after "ERR: " for a failed exchange that gave
//                     `result`: the response text and a blank ("404 - Not
//                     Found "; "??? - Unknown error " when no proper answer
//                     came), or for VR_NOTHING, VR_LINE_LOST, VR_TOO_BIG,
//                     VR_LENGTH, VR_EARLY_END and VR_IN_DOUBT a sentence of
//                     its own ("The phone stopped answering.", "The line to
//                     the phone was lost.", "The name is too
//                     long for the phone's packets.", "The phone announced N
//                     bytes but sent M.", the counts from the transfer, "The
//                     phone ended the transfer early.", for VR_IN_DOUBT "The phone
//                     sent an answer to no request; its answers cannot be
//                     trusted any more.")
//   report_isSentence whether report_answer gives a sentence of its own for
//                     `result` (VR_NOTHING, VR_LINE_LOST, VR_TOO_BIG,
//                     VR_LENGTH, VR_EARLY_END, VR_IN_DOUBT, VR_BOUND,
//                     VR_TOO_SLOW, VR_UNSUPPORTED: "The phone moves and
//                     copies nothing itself.") rather than a response text
//   report_failureText report_answer without a sentence's final "." (a
//                     response text keeps its blank): what goes before ": "
//   report_shown      `where` as a failure shows it: "/" for the top folder
//   report_failure    the text of a failed step of a walk or transfer,
//                     "<report_failureText>: <what> in <report_shown>":
//                       404 - Not Found : no folder trip in Pictures/
//                       The line to the phone was lost: could not store big.bin in /
//   report_setup      the lines of a failed vtools_commonInit, each ending
//                     in its line feed: what goes to standard output (only
//                     "Error opening DEVICE\n\r" for a device that cannot
//                     be opened) and what goes to standard error:
//                       ERR: DEVICE is in use by another program.
//                       ERROR: Could not open port DEVICE. REASON (from
//                         the open's errno: "No such device." for ENODEV
//                         and ENXIO, "Permission denied: ... (e.g.
//                         dialout)." for EACCES and EPERM, "Not a serial
//                         device.", else the system's text: "No such
//                         file or directory." for ENOENT)
//                       ERR: Could not connect to HOST:PORT. REASON (a
//                         socket: "Connection refused.", "No such host.",
//                         "No Bluetooth adapter.")
//                       ERR: Not a Bluetooth address: DEVICE (...)  (and
//                         for tcp: and an RFCOMM channel the same)
//                       ERR: -b sets the bit rate of a serial line; DEVICE
//                         is a socket and has none.
//                       ERR: The bit rate RATE could not be set on DEVICE.
//                       ERR: The line to the phone was lost.
//                       ERR: Comms testing failed.
//                       ERR: The phone answers OBEX but no AT command: ...
//                         Try --mode none.
//                       ERR: The phone does not answer on DEVICE: is it on,
//                         and is this its modem port?  (not a byte came back,
//                         to AT text or to OBEX)
//                       ERR: OBEX connect failed.  (and, when the modem never
//                         said "OK", what to check)
//                       ERR: The phone answered ERROR to AT*EOBEX. Try --mode
//                         auto (or cprot, motorola, siemens).  (the switch
//                         command refused with ERROR or NO CARRIER)
//                       ERR: The phone answered OK to AT*EOBEX instead of
//                         CONNECT. Try ...  (the wrong final result code)
//                       ERR: The phone answered CONNECT to AT*EOBEX, then
//                         ERROR: it did not switch to OBEX mode. Try ...
//                       ERR: The phone answered CONNECT to the question
//                         AT*EOBEX=?, as to a switch into OBEX mode. Try
//                         --mode ericsson.  (auto's questions)
//                       ERR: The phone echoed the OBEX CONNECT: ... (mode
//                         none on a line in AT command mode)
//                       ERR: The phone (MAKER) answers neither ... (auto
//                         found no family)
//                       ERR: Didn't send connect.
//                       ERR: Didn't recieve response
//                       ERR: The phone refused the OBEX connection: ANSWER.
//                       (503 to the folder-browsing Target goes on with
//                       " It has no file transfer; this phone takes files
//                       by --push (vorn_put --push DEVICE FILE...).")
//                       ERR: The phone's answer to CONNECT is invalid: ...
//                     (some stay word for word as they always were, the
//                     misspelling included: scripts match them)
#pragma once

#include <string>

#include "common/session/session.h"

std::string report_answer(const vorn_session* s, int result);
bool report_isSentence(int result);
std::string report_failureText(const vorn_session* s, int result);
std::string report_shown(const std::string& where);
std::string report_failure(const vorn_session* s, int result, const std::string& what,
                           const std::string& where);

struct report_lines {
  std::string out;
  std::string err;
};
report_lines report_setup(const vorn_session* s, const char* device);
