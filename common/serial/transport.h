// Moving whole OBEX packets over the port. A packet has no framing beyond
// its own 3-byte head (code, 16-bit length counting the whole packet).
//
// A receive waits until the head is queued and reads it, then waits until
// the whole remainder is queued and reads it: at most two reads a packet.
// The waits sleep on the port (DosWaitInput) and notice data at once; while
// only part of what is awaited is queued they wait in 1 ms steps. A timed
// wait gives up after (limit + 1) x 100 ms without enough data (limit 0:
// 100 ms; a negative limit: at the first check); each of the two waits has
// that bound of its own. The untimed receive waits for ever.
//
// Results:
//   vorn_packet_send       0 all len bytes written; -1 otherwise
//   vorn_packet_recieve(_t) 0 a whole packet is in buf, len its length;
//     -1 a read delivered a wrong count or failed, or the head's length
//        field is below 3 (no remainder is read);
//     -2 size below 3 (nothing read), or the announced length exceeds size
//        (len = that length, the rest stays queued);
//     -3 a read delivered nothing, or a timed wait ran out.
//   len is 0 until the head has been read, the announced length after.
#pragma once

#include <cstdint>

#include "common/obex/packet.h"
#include "common/serial/v24.h"

constexpr uint32_t TRANSPORT_POLL_MS = 100;  // one step of a timed wait
constexpr uint32_t TRANSPORT_PART_STEP_MS = 1;
constexpr int32_t POLL_LIMIT_DEFAULT = 200;     // ~20.1 s
constexpr int32_t POLL_LIMIT_DISCONNECT = 100;  // ~10.1 s

int vorn_packet_send(const obex_packet* p, port_handle handle);
int vorn_packet_recieve(obex_packet* p, port_handle handle);
int vorn_packet_recieve_t(obex_packet* p, port_handle handle, int32_t limit);
