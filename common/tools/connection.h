// Connection set-up and tear-down: from a closed port to an OBEX connection
// with a chosen Target and back, ABORT, and the interrupt clean-up.
//
// Results:
//   vtools_connect     0 the phone answered "CONNECT" to "AT*EOBEX\r" (state
//                      ST_INOBEX); else vorn_waitFor's -5 ("NO ANSWER"),
//                      -3 (nothing came) or -1
//   vtools_disconnect  0 after the DISCONNECT response and the modem's "OK"
//                      (state ST_CONNECTED); else the first failing step's
//                      result, the state left at ST_INOBEX
//   vtools_abort       0, or the first failing step's result
//   vtools_commonInit  0 connected (the packet holds the CONNECT response,
//                      whatever its code); -1 after writing "ERR: ..." on
//                      stderr and closing the port. A device that cannot be
//                      opened ends the process with status 1.
//   vtools_signalHandler never returns: undoes what conn_state says was done
//                      (drain, ABORT, DISCONNECT, close) and ends the process
//                      with status 99. Uses its own packet; no heap and no
//                      stdio with tracing off, so it may run as a real
//                      signal handler.
#pragma once

#include <cstdint>

#include "common/obex/packet.h"
#include "common/serial/v24.h"

constexpr uint32_t VORN_PACKET_SIZE = 2048;
constexpr int VORN_INTERRUPT_STATUS = 99;

int vtools_connect(port_handle port);
int vtools_disconnect(obex_packet* p, port_handle port);
int vtools_abort(obex_packet* p, port_handle port);
int vtools_commonInit(port_handle* port_out, obex_packet* p, const char* device,
                      const uint8_t* target, int32_t target_len);
[[noreturn]] void vtools_signalHandler(int signal_number);
