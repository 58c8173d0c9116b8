// The serial port: the only code that touches the serial device.
//
// A thin layer over DosOpen/DosClose/DosRead/DosWrite/DosDevIOCtl. It keeps
// the result of its last service call in v24LastResult, the transfer counts
// of v24Read/v24Write and the receive-queue record of v24HaveData; two of
// its operations must never run at the same time. The line is used as the
// system set it up (common/os makes it raw, gives reads a time-out, and
// holds the device exclusively while it is open).
//
// Results, operation by operation:
//   v24OpenPort      0 opened (handle stored); 1 failed, the caller's handle
//                    left as it was and the system's reason in v24OpenResult.
//                    "Error opening %s \n\r" on stdout for every failure but a
//                    busy device (OS_DEVICE_IN_USE), which the caller reports.
//   v24ClosePort     the DosClose result (0 closed); the device's lock and
//                    exclusive use are given back
//   v24SetParameters 0 when the line now runs at `bitrate`; non-zero (EINVAL)
//                    for a rate the line has no setting for, the line as it
//                    was. The programs call it for -b RATE only.
//   v24DropDtr       0 after DTR was held low for V24_DTR_DROP_MS and raised
//                    again; a line without DTR (a pty) fails at once, without
//                    the wait, with the device control's result
//   v24Read/Write    bytes moved; -1 when the service failed
//                    (v24LastResult OS_LINE_HUNG_UP: the line is gone)
//   v24Gets          bytes stored before the NUL (the line feed included);
//                    0 when nothing came within the read time-out; -1 on
//                    failure (no NUL stored then) or a limit below 2. The
//                    buffer must hold limit + 1 bytes. No program calls it
//                    (the modem dialogue reads with v24Gets_t).
//   v24Gets_t        as v24Gets, but gives up after `wait_ms` in all, with
//                    the bytes of the line that came so far (NUL-terminated);
//                    -1 with v24LastResult OS_LINE_HUNG_UP when the line
//                    hung up. The buffer must hold limit + 1 bytes.
//   v24Puts          bytes written; -1 for a zero handle, a null text or a
//                    failure
//   v24HaveData      bytes waiting in the receive queue (0 to 65535); -1 for
//                    a zero handle (v24LastResult untouched) or a failed
//                    count (v24LastResult the system's result, OS_LINE_HUNG_UP
//                    for a hung-up line): never a stale count
//   v24FlushRxQueue  0; 5 for a zero handle
// A zero handle makes v24Puts, v24HaveData and v24FlushRxQueue return
// without any service call. With tracing on every operation writes its
// entry trace, v24Read and v24Write also a transfer trace ("v24read",
// "v24Write"), and v24Puts, v24Gets and v24Gets_t the text they moved
// (the AT dialogue: "v24Puts sent \"ATZ\\r\"", "v24Gets got \"OK\\r\\n\"").
#pragma once

#include <cstdint>

#include "common/os/os.h"

using port_handle = HFILE;

constexpr uint32_t V24_DTR_DROP_MS = 1000;

extern int32_t v24LastResult;
extern int32_t v24OpenResult;  // the system's result of the last v24OpenPort

int v24OpenPort(const char* device, port_handle* handle, int unused);
int v24ClosePort(port_handle handle);
int v24SetParameters(port_handle handle, uint32_t bitrate);
int v24DropDtr(port_handle handle);
int v24Read(port_handle handle, void* buffer, uint32_t want);
int v24Write(port_handle handle, const void* bytes, uint32_t count);
int v24Gets(port_handle handle, char* buffer, uint32_t limit);
int v24Gets_t(port_handle handle, char* buffer, uint32_t limit, uint32_t wait_ms);
int v24Puts(port_handle handle, const char* text);
int v24HaveData(port_handle handle);
int v24FlushRxQueue(port_handle handle);
