// Port opening and the modem's text dialogue, before the phone is in OBEX
// mode: open and close the port with the connection state kept in step,
// throw away what the phone still sends, wait for an awaited reply line
// (with a failure line beside it), and test that a modem answers at all.
//
// Results:
//   vorn_openPort     the handle; when the device cannot be opened it prints
//                     "ERROR: Could not open port %s.\n" on stderr (after
//                     v24OpenPort's line on stdout) and ends the process
//                     with status 1. The state becomes ST_CONNECTED.
//   vorn_closePort    0, always; the state becomes ST_NOT_CONNECTED
//   vorn_drain_serial 0, always; flushes at most 102 times, 100 ms apart
//   vorn_waitFor      0 the awaited line came; -5 the failure line came;
//                     -3 a read delivered nothing; -1 the awaited length is
//                     above 79 (nothing read) or a read failed. Lines that
//                     match neither are skipped; a line matches when it
//                     begins with the text (control bytes end a line).
//   vorn_testComm     0 when every command went out whole (a silent modem
//                     still gives 0); -1 when one was not written in full
// With tracing off none of them touches the heap or stdio (vorn_openPort's
// failure messages aside), so the interrupt clean-up may call them.
#pragma once

#include <cstdint>

#include "common/os/results.h"
#include "common/serial/v24.h"

constexpr int32_t MODEM_LINE_LIMIT = 79;   // a reply line is read in pieces of this
constexpr int DRAIN_MAX_PASSES = 100;      // flushes beyond the first: 102 in all
constexpr uint32_t MODEM_POLL_MS = 100;

port_handle vorn_openPort(const char* device);
int vorn_closePort(port_handle handle);
int vorn_drain_serial(port_handle handle);
int vorn_waitFor(port_handle handle, const char* awaited, int32_t awaited_len,
                 const char* failure, int32_t failure_len);
int vorn_testComm(port_handle handle);
