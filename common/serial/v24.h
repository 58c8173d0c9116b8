// The serial port: the only code that touches the line to the phone.
//
// A thin layer over the port's link (common/link: a serial device or a
// socket, chosen by the device's name when it is opened). Its
// record, v24_port, is the link of one session: the handle and the result
// of the last service call made on it (v24_port.last_result), so that a
// caller can tell a hung-up line (OS_LINE_HUNG_UP) or an interrupt
// (OS_INTERRUPTED) from other failures. Two operations on one port must
// never run at the same time; ports of different sessions are independent.
// The line is used as the system set it up (common/os makes it raw, gives
// reads a time-out, and holds the device exclusively while it is open).
//
// Results, operation by operation:
//   v24OpenPort      0 opened (port->handle set); 1 failed, the handle left
//                    as it was and the system's reason in port->open_result
//                    (OS_DEVICE_IN_USE for a device another program holds).
//                    Nothing is printed: the caller reports it.
//   v24ClosePort     the DosClose result (0 closed); the handle becomes 0,
//                    the device's lock and exclusive use are given back
//   v24SetParameters 0 when the line now runs at `bitrate`; non-zero (EINVAL)
//                    for a rate the line has no setting for, the line as it
//                    was; OS_NOT_A_TERMINAL for a link without a bit rate (a
//                    socket). The programs call it for -b RATE only.
//   v24DropDtr       0 after DTR was held low for V24_DTR_DROP_MS and raised
//                    again; a line without DTR (a pty) fails at once, without
//                    the wait, with the device control's result
//   v24Read/Write    bytes moved; -1 when the service failed
//                    (last_result OS_LINE_HUNG_UP: the line is gone)
//   v24Gets_t        bytes stored before the NUL (the line feed included),
//                    one line or `limit` bytes; gives up after `wait_ms` in
//                    all, with the bytes of the line that came so far
//                    (NUL-terminated); -1 on failure (last_result
//                    OS_LINE_HUNG_UP when the line hung up) or a limit below
//                    2. The buffer must hold limit + 1 bytes.
//   v24Puts          bytes written; -1 for a closed port, a null text or a
//                    failure
//   v24ReadQueued    bytes read of what was queued, at once (0: none); -1
//                    when the service failed (last_result as for v24Read)
//   v24HaveData      bytes waiting in the receive queue (0 to 65535); -1 for
//                    a closed port (last_result untouched) or a failed count
//                    (last_result the system's result, OS_LINE_HUNG_UP for a
//                    hung-up line): never a stale count
//   v24FlushRxQueue  0; 5 for a closed port
// A closed port (handle 0) makes v24Puts, v24HaveData and v24FlushRxQueue
// return without any service call. With tracing on every operation writes
// its entry trace, v24Read, v24ReadQueued (when it got bytes) and v24Write
// also a transfer trace ("v24read", "v24Write"), and v24Puts and v24Gets_t
// the text they moved (the AT dialogue: "v24Puts sent \"ATZ\\r\"",
// "v24Gets got \"OK\\r\\n\"").
#pragma once

#include <cstdint>

#include "common/link/link.h"
#include "common/os/os.h"
#include "common/os/results.h"

// Told while a packet arrives (common/serial/transport.h), with how many of
// its bytes are in so far; the context is the one set with it.
using v24_receiving = void (*)(void* context, uint32_t received);

struct v24_port {
  port_handle handle;
  int32_t last_result = 0;  // the system's result of the last call
  int32_t open_result = 0;  // the system's result of the last v24OpenPort
  v24_receiving receiving = nullptr;  // none: a receive tells nobody
  void* receiving_context = nullptr;
  uint32_t bit_rate = 0;  // what v24SetParameters set; 0: as the system set it, not known
  const link_ops* ops = nullptr;  // the link it was opened on (common/link)
};

constexpr uint32_t V24_DTR_DROP_MS = 1000;

bool v24IsOpen(const v24_port* port);
// The result (common/os/results.h) of the call that just failed on the
// port: VR_LINE_LOST for a hung-up line, VR_INTERRUPTED for an
// interrupt, else VR_FAILED.
int v24FailureResult(const v24_port* port);
int v24OpenPort(const char* device, v24_port* port);
int v24ClosePort(v24_port* port);
int v24SetParameters(v24_port* port, uint32_t bitrate);
// Whether the port's line starts in the phone's AT command mode (a serial
// device) or speaks OBEX from its first byte (a socket).
bool v24HasCommandMode(const v24_port* port);
// Whether the line has a bit rate to set at all.
bool v24HasRate(const v24_port* port);
// DosWaitInput on the port's link.
APIRET v24WaitInput(v24_port* port, uint32_t ms, uint32_t* ready);
int v24DropDtr(v24_port* port);
int v24Read(v24_port* port, void* buffer, uint32_t want);
int v24ReadQueued(v24_port* port, void* buffer, uint32_t want);
int v24Write(v24_port* port, const void* bytes, uint32_t count);
int v24Gets_t(v24_port* port, char* buffer, uint32_t limit, uint32_t wait_ms);
int v24Puts(v24_port* port, const char* text);
int v24HaveData(v24_port* port);
int v24FlushRxQueue(v24_port* port);
