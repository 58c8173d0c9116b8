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
//                 name link_parse refuses, LINK_OPEN_BAD_ADDRESS
//   set_rate, set_dtr  null on a link without them
#pragma once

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

struct link_ops {
  bool at_commands;  // the line starts in the phone's AT command mode
  APIRET (*open)(const char* device, HFILE* handle);
  APIRET (*close)(HFILE handle);
  APIRET (*read)(HFILE handle, void* buffer, uint32_t want, uint32_t* got);
  APIRET (*write)(HFILE handle, const void* bytes, uint32_t count, uint32_t* written);
  APIRET (*wait_input)(HFILE handle, uint32_t ms, uint32_t* ready);
  APIRET (*queued)(HFILE handle, uint32_t* count);
  APIRET (*drop_input)(HFILE handle);
  APIRET (*set_rate)(HFILE handle, uint32_t bit_rate);
  APIRET (*set_dtr)(HFILE handle, bool on);
  // What is queued now, never waiting (*got 0: nothing).
  APIRET (*read_queued)(HFILE handle, void* buffer, uint32_t want, uint32_t* got);
};

extern const link_ops link_tty;
extern const link_ops link_socket;
extern const link_ops link_fd;
const link_ops* link_of(const char* device);
