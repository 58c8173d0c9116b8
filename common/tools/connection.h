// Connection set-up and tear-down: from a closed port to an OBEX connection
// with a chosen Target and back, ABORT, and the interrupt clean-up.
//
// Every wait here has a bound: the modem replies a few seconds (about 10 s
// for AT*EOBEX), the CONNECT response and ABORT's 20 s of silence, the
// DISCONNECT response 10 s. Every way out after the phone said "CONNECT"
// leaves it in command mode as far as the line allows: a DISCONNECT when
// none was sent, and the port closed with vorn_closePort, which drops DTR
// while the state still says OBEX mode.
//
// Results:
//   vtools_connect     0 the phone answered "CONNECT" to "AT*EOBEX\r" (state
//                      ST_INOBEX); else the line wait's -5 ("NO ANSWER"),
//                      -3 (nothing came in time), -4 or -1
//   vtools_disconnect  0 after the DISCONNECT response and the modem's "OK"
//                      (state ST_CONNECTED, the session ended); else the
//                      first failing step's result, the state left at
//                      ST_INOBEX. The request carries the Connection Id.
//   vtools_abort       0, or the first failing step's result; nothing is
//                      under way afterwards
//   vtools_abortIfUnderway ABORT only when an operation is under way: the
//                      packet holds CONTINUE, or `result` says the receive
//                      ran out of time (-3); otherwise nothing is sent and
//                      the result is 0. After a final answer such as 404 an
//                      ABORT would only cost a phone that ignores it 20 s.
//   vtools_commonInit  0 connected: the CONNECT response was SUCCESS, its
//                      Connection Id and largest packet are the session's
//                      (state.h). -1 after writing one "ERR: ..." line on
//                      stderr (two when AT*EOBEX failed after a modem that
//                      never said "OK": the second says what to check),
//                      taking the phone back to command mode and closing
//                      the port. A device that cannot be opened ends the
//                      process with status 1. With a bit rate set by
//                      vtools_setBitRate, the line is set to it right after
//                      the open, before the AT dialogue; a rate the line
//                      refuses: "ERR: The bit rate RATE could not be set on
//                      DEVICE." and VORN_ERR_RATE, the port closed, nothing
//                      sent. When neither ATZ nor AT+CBC
//                      got "OK", an earlier run may have left the phone in
//                      OBEX mode: after a short silence a DISCONNECT is
//                      sent, and when an OBEX answer comes, the "OK" awaited
//                      and the modem test made again.
//   vtools_setBitRate  the rate vtools_commonInit sets (process-wide, like
//                      the connection state); 0, the start value: the line
//                      stays as the system set it
//   vtools_signalHandler never returns: undoes what conn_state says was done
//                      (drain, ABORT when under way, DISCONNECT, close) and
//                      ends the process with status 99. Uses its own packet;
//                      no heap and no stdio with tracing off, so it may run
//                      as a real signal handler.
#pragma once

#include <cstdint>

#include "common/obex/packet.h"
#include "common/serial/v24.h"

// The receive buffer and the largest packet announced in CONNECT.
constexpr uint32_t VORN_PACKET_SIZE = 65535;
constexpr int VORN_INTERRUPT_STATUS = 99;

int vtools_connect(port_handle port);
int vtools_disconnect(obex_packet* p, port_handle port);
int vtools_abort(obex_packet* p, port_handle port);
int vtools_abortIfUnderway(int result, obex_packet* p, port_handle port);
void vtools_setBitRate(uint32_t rate);
int vtools_commonInit(port_handle* port_out, obex_packet* p, const char* device,
                      const uint8_t* target, int32_t target_len);
[[noreturn]] void vtools_signalHandler(int signal_number);
