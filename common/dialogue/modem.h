// Port opening and the modem's text dialogue, before the phone is in OBEX
// mode: open and close the session's port with its state kept in step,
// throw away what the phone still sends, wait for an awaited reply line
// (with a failure line beside it), and test that a modem answers at all.
//
// Results:
//   vorn_openPort     0 opened, the state ST_CONNECTED; VR_OPEN when
//                     the device cannot be opened, nothing touched, the
//                     status holding STEP_OPEN and the system's reason
//                     (OS_DEVICE_IN_USE for a device another program holds)
//   vorn_closePort    0, always; the state becomes ST_NOT_CONNECTED. When the
//                     state was still ST_INOBEX (the phone may still be in
//                     OBEX mode) it first drops DTR for about a second
//                     (v24DropDtr; a pty fails that at once and it goes on).
//                     A session without an open port is left as it is.
//   vorn_drain_serial 0, always; flushes at most 102 times, 100 ms apart
//   vorn_waitFor_t    0 the awaited line came; VR_FAILURE_LINE the failure
//                     line came; VR_NOTHING the total time `total_ms` ran
//                     out (silent reads do not end it early); VR_LINE_LOST
//                     the line is lost; VR_INTERRUPTED an interrupt;
//                     VR_FAILED the awaited length is above 79 (nothing
//                     read) or a read failed. Lines that match neither text
//                     are skipped, however many come (RING, +CIEV): the
//                     total bounds it. A line matches when it begins with
//                     the text (control bytes end a line).
//   vorn_waitReply_t  as vorn_waitFor_t without a failure text: every other
//                     final result code, one that refuses (ERROR, +CME
//                     ERROR, NO CARRIER, NO ANSWER) or the wrong one ("OK"
//                     where CONNECT is awaited, "CONNECT" where OK is),
//                     ends the wait at once with VR_FAILURE_LINE, that line in `refusal`
//                     (MODEM_LINE_LIMIT + 1 bytes; null: not kept): no more
//                     is to come for the command
//   vorn_query_t      sends `command` and a carriage return and reads its
//                     answer: 0 at "OK", VR_FAILURE_LINE at a refusal or a "CONNECT"
//                     (the phone may have switched on the question), else
//                     as above; `info` (MODEM_LINE_LIMIT + 1 bytes) holds
//                     the first information line that is not the command's
//                     echo, "" when none came, or the "CONNECT" line
//   vorn_testComm     0 when "\r\r\rATZ\r" or, after it, "AT+CBC\r" got "OK",
//                     each awaited for MODEM_WAIT_MS (what the line held
//                     before is dropped first: an "OK" an earlier run left
//                     there would answer ATZ, and ATZ's own then the switch;
//                     an "OK" that comes before the command's echo is taken
//                     only when no echo follows within MODEM_ECHO_WAIT_MS,
//                     for it may be a late one still on its way);
//                     VR_NOTHING when neither did (a silent modem, other
//                     replies); VR_FAILED when a
//                     command was not written in full; VR_LINE_LOST the line
//                     is lost; VR_INTERRUPTED an interrupt
//   vorn_testCommQuick as vorn_testComm, for the modes that guess the
//                     phone's kind (the default, auto): while not one byte
//                     came back, each command is given up after
//                     MODEM_SILENCE_MS (a line in OBEX mode, or a dead one,
//                     answers AT text with nothing; once a byte came, a modem
//                     is there and the waits run their whole course), and
//                     an OBEX response to the AT text
//                     (an error code, 0xC0 to 0xFF, and a length the bytes
//                     read hold) ends the test at once, AT+CBC unsent.
//                     *heard says what came besides an "OK": HEARD_NOTHING
//                     (not a byte to either command), HEARD_OBEX, or
//                     HEARD_TEXT (anything else: an echo, ERROR, +CIEV)
//   vorn_waitQuiet_t  waits `total_ms` for "OK" as vorn_waitFor_t does, and
//                     ends at once at another final result code
//                     (VR_FAILURE_LINE); VR_NOTHING when the time ran out.
//                     *heard: HEARD_NOTHING when not one byte came, else
//                     HEARD_TEXT. For the end of a line the phone may have
//                     taken OBEX bytes into: whether anything answers it.
#pragma once

#include <cstdint>

#include "common/os/results.h"
#include "common/serial/v24.h"
#include "common/session/session.h"

constexpr int32_t MODEM_LINE_LIMIT = 79;  // a reply line is read in pieces of this
constexpr int DRAIN_MAX_PASSES = 100;     // flushes beyond the first: 102 in all
constexpr uint32_t MODEM_POLL_MS = 100;
constexpr uint32_t MODEM_WAIT_MS = 4000;        // ATZ, AT+CBC, the final OK
constexpr uint32_t MODEM_WAIT_OBEX_MS = 10000;  // AT*EOBEX
// A modem echoes a command as it comes and answers ATZ within a second: a
// command without a single byte back in this long met no modem. Longer
// than a phone keeps a half-received packet, so that after the second such
// command a line in OBEX mode has dropped the AT text and takes a request.
constexpr uint32_t MODEM_SILENCE_MS = 1500;
// An "OK" that came before the echo of our command is a late answer to an
// earlier one when the echo follows within this; a phone that does not
// echo has its "OK" taken after it.
constexpr uint32_t MODEM_ECHO_WAIT_MS = 300;

// What the line sent during a wait besides the awaited line.
enum modem_heard : int { HEARD_NOTHING = 0, HEARD_TEXT = 1, HEARD_OBEX = 2 };

int vorn_openPort(vorn_session* s, const char* device);
int vorn_closePort(vorn_session* s);
int vorn_drain_serial(v24_port* port);
int vorn_waitFor_t(v24_port* port, const char* awaited, int32_t awaited_len, const char* failure,
                   int32_t failure_len, uint32_t total_ms);
int vorn_waitReply_t(v24_port* port, const char* awaited, int32_t awaited_len, uint32_t total_ms,
                     char* refusal);
int vorn_query_t(v24_port* port, const char* command, char* info, uint32_t total_ms);
int vorn_testComm(v24_port* port);
int vorn_testCommQuick(v24_port* port, int* heard);
int vorn_waitQuiet_t(v24_port* port, uint32_t total_ms, int* heard);
