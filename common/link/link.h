// The link: what carries the bytes between us and the phone. The serial
// port layer (common/serial/v24.h) works through one link record and never
// asks which kind it has.
//
// Two kinds stand behind the record:
//   tty     a serial device named by its path (/dev/ttyACM0, /dev/rfcomm0);
//           the line starts in the phone's AT command mode, and it has a
//           bit rate and DTR
//   socket  "tcp:HOST[:PORT]" (OBEX over TCP, port 650 unless given) or
//           "bt:ADDR[:CHANNEL]" (a Bluetooth RFCOMM channel; without one, an
//           SDP query finds the phone's OBEX File Transfer service); such a
//           line speaks OBEX from its first byte and has neither rate nor DTR;
//           or "fd:N", a socket the host opened itself (a duplicate of its
//           descriptor N is ours, the host's stays the host's)
//   host    "link:...", a link the host provides as its own operations
//           (link_host: a non-waiting read, a write and a wait, with the
//           host's context), set in the handle before the open; the line
//           speaks OBEX from its first byte as a socket does. The link is
//           the host's: open and close neither make nor end it. What a
//           read of the host's gives beyond the bytes asked for is kept in
//           the record (read ahead), so that the queue's count and the
//           reads of what is queued never wait. Its wait is handed the
//           read end of the wake its thread's waits end for (a session's
//           cancel); whatever it returns, a pending interrupt ends the
//           wait with OS_INTERRUPTED, and a wait that comes back early
//           with nothing is waited again for the rest of the time, after
//           a rest of a millisecond (which drops a stale wake byte), so a
//           host's wait never makes it spin. Every result of the host's
//           below zero, and a count above the bytes asked for, is a lost
//           line (OS_LINE_HUNG_UP); a write that took nothing is
//           OS_WRITE_TIMED_OUT.
// Every operation has the meaning and the results of the serial device's
// (common/os/os.h): reads end after the read time-out with what came, a
// peer that went away is OS_LINE_HUNG_UP, an interrupt OS_INTERRUPTED.
//
// Results:
//   link_of       the record for the device's name (never null)
//   link_parse    LINK_PARSED with *address filled, or why the name is no
//                 address: LINK_BAD_TCP (no host, or a port outside
//                 1-65535), LINK_BAD_BT_ADDRESS (not six pairs of hex
//                 digits), LINK_BAD_CHANNEL (outside 1-30). A path is
//                 always LINK_PARSED (kind LINK_TTY).
//   open          NO_ERROR and *handle; else the system's reason, or for a
//                 name link_parse refuses, LINK_OPEN_BAD_ADDRESS; a host's
//                 link without its record in *handle, or without one of
//                 its operations, EBADF
//   set_rate, set_dtr  null on a link without them
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/os/os.h"

constexpr int LINK_TTY = 0;
constexpr int LINK_TCP = 1;
constexpr int LINK_BT = 2;

constexpr char LINK_TCP_PREFIX[] = "tcp:";
constexpr char LINK_BT_PREFIX[] = "bt:";
constexpr char LINK_FD_PREFIX[] = "fd:";
constexpr uint16_t LINK_TCP_DEFAULT_PORT = 650;  // OBEX over TCP
constexpr uint8_t LINK_RFCOMM_CHANNEL_MAX = 30;

struct link_address {
  int kind = LINK_TTY;
  std::string host;      // LINK_TCP
  uint16_t port = 0;     // LINK_TCP
  uint8_t bt[OS_BT_ADDRESS_LEN] = {};  // LINK_BT, the first byte as written first
  uint8_t channel = 0;   // LINK_BT; 0: found by SDP
};

constexpr int LINK_PARSED = 0;
constexpr int LINK_BAD_TCP = 1;
constexpr int LINK_BAD_BT_ADDRESS = 2;
constexpr int LINK_BAD_CHANNEL = 3;
int link_parse(const char* device, link_address* address);

// open's result for a name that is no address (link_parse says why).
constexpr APIRET LINK_OPEN_BAD_ADDRESS = 0x10010;

// A link of the host's own: its operations as vorn_open_link takes them
// (include/vorn/vorn.h, vorn_link), the wake its waits are handed, and the
// bytes read ahead of the reads asked for.
constexpr char LINK_HOST_PREFIX[] = "link:";
constexpr uint32_t LINK_HOST_AHEAD = 4096;
struct link_host {
  void* context = nullptr;
  // The bytes that have come, up to `size`, never waiting; 0 none; < 0 lost.
  ptrdiff_t (*read)(void* context, unsigned char* buffer, size_t size) = nullptr;
  // Some of the bytes taken (their count, > 0); 0 none taken; < 0 lost.
  ptrdiff_t (*write)(void* context, const unsigned char* bytes, size_t size) = nullptr;
  // Input waiting within `ms` (1), or not (0); < 0 lost.
  int (*wait)(void* context, unsigned int ms, int wake_fd) = nullptr;
  int wake_fd = -1;  // -1: none
  unsigned char ahead[LINK_HOST_AHEAD] = {};
  uint32_t ahead_from = 0;  // the read-ahead bytes not yet taken: [from, to)
  uint32_t ahead_to = 0;
};

// The handle of an open link: the descriptor (plus one, common/os), or for
// a link of the host's its record and a handle of LINK_HOST_HANDLE; 0: none.
struct port_handle {
  HFILE fd = 0;
  link_host* host = nullptr;  // kept when the link closes: it opens again
};
constexpr HFILE LINK_HOST_HANDLE = UINT32_MAX;

struct link_ops {
  bool at_commands;  // the line starts in the phone's AT command mode
  APIRET (*open)(const char* device, port_handle* handle);
  APIRET (*close)(port_handle handle);
  APIRET (*read)(port_handle handle, void* buffer, uint32_t want, uint32_t* got);
  APIRET (*write)(port_handle handle, const void* bytes, uint32_t count, uint32_t* written);
  APIRET (*wait_input)(port_handle handle, uint32_t ms, uint32_t* ready);
  APIRET (*queued)(port_handle handle, uint32_t* count);
  APIRET (*drop_input)(port_handle handle);
  APIRET (*set_rate)(port_handle handle, uint32_t bit_rate);
  APIRET (*set_dtr)(port_handle handle, bool on);
  // What is queued now, never waiting (*got 0: nothing).
  APIRET (*read_queued)(port_handle handle, void* buffer, uint32_t want, uint32_t* got);
};

// An operation of common/os on a handle, as a link's operation.
template <auto F>
struct link_by_fd;
template <class... A, APIRET (*F)(HFILE, A...)>
struct link_by_fd<F> {
  static APIRET call(port_handle handle, A... a) { return F(handle.fd, a...); }
};

extern const link_ops link_tty;
extern const link_ops link_socket;
extern const link_ops link_fd;
extern const link_ops link_of_host;
const link_ops* link_of(const char* device);
