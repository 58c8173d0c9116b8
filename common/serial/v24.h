// The serial port: the only code that touches the serial device.
//
// A thin layer over DosOpen/DosClose/DosRead/DosWrite/DosDevIOCtl. It keeps
// the result of its last service call in v24LastResult, the transfer counts
// of v24Read/v24Write and the receive-queue record of v24HaveData; two of
// its operations must never run at the same time. The line is used as the
// system set it up (common/os makes it raw and gives reads a time-out).
//
// Results, operation by operation:
//   v24OpenPort      0 opened (handle stored); 1 failed: "Error opening %s \n\r"
//                    on stdout, the caller's handle left as it was
//   v24ClosePort     the DosClose result (0 closed)
//   v24SetParameters the device control's result
//   v24Read/Write    bytes moved; -1 when the service failed
//   v24Gets          bytes stored before the NUL (the line feed included);
//                    0 when nothing came; -1 on failure or a limit below 2
//   v24Puts          bytes written; -1 for a zero handle, a null text or a
//                    failure
//   v24HaveData      bytes waiting in the receive queue; -1 for a zero handle
//   v24FlushRxQueue  0; 5 for a zero handle
// A zero handle makes v24Puts, v24HaveData and v24FlushRxQueue return
// without any service call. With tracing on every operation writes its
// entry trace, v24Read and v24Write also a transfer trace ("v24read",
// "v24Write").
#pragma once

#include <cstdint>

#include "common/os/os.h"

using port_handle = HFILE;

extern int32_t v24LastResult;

int v24OpenPort(const char* device, port_handle* handle, int unused);
int v24ClosePort(port_handle handle);
int v24SetParameters(port_handle handle, uint32_t bitrate);
int v24Read(port_handle handle, void* buffer, uint32_t want);
int v24Write(port_handle handle, const void* bytes, uint32_t count);
int v24Gets(port_handle handle, char* buffer, uint32_t limit);
int v24Puts(port_handle handle, const char* text);
int v24HaveData(port_handle handle);
int v24FlushRxQueue(port_handle handle);
