// Moving whole OBEX packets over the port. A packet has no framing beyond
// its own 3-byte head (code, 16-bit length counting the whole packet).
//
// A receive takes the packet as its bytes arrive: it reads what is queued
// at once (v24ReadQueued), never beyond the announced length, until the
// whole packet is in (so the terminal need never hold a whole packet, and a
// packet of up to 65535 bytes fits any buffer that large). A packet that is
// queued whole costs two system calls, a read for the head and one for the
// rest; a packet that streams in one read a piece. Only when nothing is
// queued does it count the queue and sleep on the port (DosWaitInput),
// waking as soon as a byte arrives; no spinning, no blind sleeps. While it waits it flushes a buffered trace log
// every TRANSPORT_POLL_MS of quiet, so the log is complete whenever the
// program waits for the phone.
//
// While a packet arrives, a port with a `receiving` hook (v24.h) is told how
// many of its bytes are in (the head's included): after each read of them,
// and at each wake of the wait that found none (at least every
// TRANSPORT_POLL_MS), so that a watcher sees the time pass too. Without the
// hook a receive costs one pointer test a read more.
//
// A receive's limit counts SILENCE, in steps of TRANSPORT_POLL_MS:
// it gives up when (limit + 1) x 100 ms passed since the receive began or
// since the last byte of the packet arrived (limit 0: 100 ms; a negative
// limit: at the first count that finds nothing more). A slow but steady line
// never times out in the middle of a packet. A hung-up line or a failed
// queue count ends any receive at once with VR_LINE_LOST, and a pending
// interrupt (a signal, a cancel: common/os) with VR_INTERRUPTED.
//
// A receive tells in *arrived (when given) how many bytes of the packet
// came, at whatever result: the head's included, noise not. When it was
// cut short (an interrupt), vorn_packet_receive_rest takes the same packet
// on from there: the head completed first when it was cut inside it, then
// the rest, by a deadline of its own for the bytes still to come (the
// rule of VR_TOO_SLOW below, applied to them). So after a cancel the packet that
// was under way is read whole and its response code is known; the next
// answer starts at a packet's first byte.
//
// vorn_packet_receive_skip is the receive for the first response
// after "CONNECT": bytes that cannot start a response (below 0x80: CR, LF,
// the text of a repeated result code) are dropped before the head. Dropped
// bytes do not count as activity: a line that sends only noise times out
// like a silent one. With `noise`, each line of the dropped text (ended by
// CR or LF, at most NOISE_LINE_MAX bytes kept) goes to its `ends`: when that
// says so (an "ERROR" after "CONNECT"), the receive ends at once with VR_FAILURE_LINE,
// the line in `noise->line`.
//
// Results:
//   vorn_packet_send       0 all len bytes written; VR_LINE_LOST the line is
//                          lost; VR_INTERRUPTED an interrupt is pending
//                          (nothing written) or cut the write short;
//                          VR_FAILED otherwise
//   vorn_packet_receive_t, vorn_packet_receive_skip, vorn_packet_receive_rest
//      0 a whole packet is in buf, len its length;
//     VR_FAILED a read failed or delivered a wrong count (rest: `arrived` is
//        beyond the buffer), the head's length field
//        is below 3 (no remainder is read), the first byte is below 0x80
//        and so cannot start a response (every response code has the final
//        bit; nothing more is waited for or read: text such as "<html>" is
//        no 26740-byte packet), or the port is closed;
//     VR_NO_ROOM size below 3 (nothing read), or the announced length exceeds size
//        (len = that length, the rest stays queued);
//     VR_NOTHING a read delivered nothing, or the silence limit ran out;
//     VR_LINE_LOST the line is lost (hung up, or its queue count failed);
//     VR_INTERRUPTED an interrupt ended the wait (or was pending: nothing
//        read);
//     VR_FAILURE_LINE (vorn_packet_receive_skip with `noise`) a dropped
//        line ended it;
//     VR_TOO_SLOW the packet kept coming but not by its deadline, counted from the
//        start of the receive once its head told its length: 20 s and
//        twice its bytes' time at the port's bit rate, 60 s where the rate
//        is not known (a phone that sends a byte every few seconds).
//   len is 0 until the head has been read, the announced length after; the
//   bytes of buf beyond what was read are left as they were.
#pragma once

#include <cstdint>
#include <string>

#include "common/obex/packet.h"
#include "common/os/results.h"
#include "common/serial/v24.h"

constexpr uint32_t TRANSPORT_POLL_MS = 100;     // one step of the silence limit
constexpr int32_t POLL_LIMIT_DEFAULT = 200;     // ~20.1 s of silence
constexpr int32_t POLL_LIMIT_DISCONNECT = 100;  // ~10.1 s of silence
constexpr uint8_t OBEX_FIRST_CODE_BYTE = 0x80;  // every response code has the final bit

int vorn_packet_send(const obex_packet* p, v24_port* port);
int vorn_packet_receive_t(obex_packet* p, v24_port* port, int32_t limit,
                          uint32_t* arrived = nullptr);
// The text a receive after "CONNECT" drops, looked at line by line.
constexpr size_t NOISE_LINE_MAX = 79;
struct receive_noise {
  bool (*ends)(const char* line) = nullptr;
  std::string line;  // the line being read, then the one that ended it
};

int vorn_packet_receive_skip(obex_packet* p, v24_port* port, int32_t limit,
                             receive_noise* noise = nullptr);
int vorn_packet_receive_rest(obex_packet* p, v24_port* port, uint32_t arrived, int32_t limit);
