// Port opening and the modem's text dialogue, before the phone is in OBEX
// mode: open and close the port with the connection state kept in step,
// throw away what the phone still sends, wait for an awaited reply line
// (with a failure line beside it), and test that a modem answers at all.
//
// Results:
//   vorn_openPort     the handle; the state becomes ST_CONNECTED. It does
//                     not return when the device cannot be opened:
//                     - a device another program holds: "ERR: DEVICE is in
//                       use by another program." on stderr, nothing touched;
//                     - any other failure: "Error opening DEVICE \n\r" on
//                       stdout (v24OpenPort), then "ERROR: Could not open
//                       port DEVICE. REASON" on stderr, REASON from the
//                       system ("No such device.", "Permission denied: the
//                       user must be in the device's group (e.g. dialout).",
//                       "Not a serial device.", else the system's text);
//                     and the process ends with status 1 (DosExit).
//   vorn_closePort    0, always; the state becomes ST_NOT_CONNECTED. When the
//                     state was still ST_INOBEX (the phone may still be in
//                     OBEX mode) it first drops DTR for about a second
//                     (v24DropDtr; a pty fails that at once and it goes on).
//   vorn_drain_serial 0, always; flushes at most 102 times, 100 ms apart
//   vorn_waitFor_t    0 the awaited line came; -5 the failure line came;
//                     -3 the total time `total_ms` ran out, or a read time-
//                     out passed with no byte; -4 the line is lost; -1 the
//                     awaited length is above 79 (nothing read) or a read
//                     failed. Lines that match neither text are skipped,
//                     however many come (RING, +CIEV): the total bounds it.
//                     A line matches when it begins with the text (control
//                     bytes end a line).
//   vorn_waitFor      vorn_waitFor_t with the total MODEM_WAIT_MS
//   vorn_testComm     0 when "\r\r\rATZ\r" or, after it, "AT+CBC\r" got "OK";
//                     -3 when neither did (a silent modem, other replies);
//                     -1 when a command was not written in full; -4 the line
//                     is lost
// With tracing off none of them touches the heap or stdio (vorn_openPort's
// failure messages aside), so the interrupt clean-up may call them.
#pragma once

#include <cstdint>

#include "common/os/results.h"
#include "common/serial/v24.h"

constexpr int32_t MODEM_LINE_LIMIT = 79;  // a reply line is read in pieces of this
constexpr int DRAIN_MAX_PASSES = 100;     // flushes beyond the first: 102 in all
constexpr uint32_t MODEM_POLL_MS = 100;
constexpr uint32_t MODEM_WAIT_MS = 4000;        // ATZ, AT+CBC, the final OK
constexpr uint32_t MODEM_WAIT_OBEX_MS = 10000;  // AT*EOBEX

port_handle vorn_openPort(const char* device);
int vorn_closePort(port_handle handle);
int vorn_drain_serial(port_handle handle);
int vorn_waitFor_t(port_handle handle, const char* awaited, int32_t awaited_len,
                   const char* failure, int32_t failure_len, uint32_t total_ms);
int vorn_waitFor(port_handle handle, const char* awaited, int32_t awaited_len, const char* failure,
                 int32_t failure_len);
int vorn_testComm(port_handle handle);
