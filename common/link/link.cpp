#include "common/link/link.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t TTY_OPEN_FLAGS = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr uint32_t TTY_OPEN_MODE =
    OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;
constexpr int HEX_BASE = 16;
constexpr int DECIMAL = 10;
constexpr char SEPARATOR = ':';

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A whole decimal number within [lo, hi].
bool number_in(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* n) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *n = std::strtoul(text.c_str(), nullptr, DECIMAL);
  return *n >= lo && *n <= hi;
}

// HOST or HOST:PORT; an IPv6 host in brackets ([::1]:650).
int parse_tcp(const std::string& rest, link_address* a) {
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return LINK_BAD_TCP;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != SEPARATOR) return LINK_BAD_TCP;
      port = rest.substr(close + 2);
      if (port.empty()) return LINK_BAD_TCP;
    }
  } else if (size_t colon = rest.rfind(SEPARATOR); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return LINK_BAD_TCP;
  }
  unsigned long n = LINK_TCP_DEFAULT_PORT;
  if (host.empty() || (!port.empty() && !number_in(port, 1, UINT16_MAX, &n))) return LINK_BAD_TCP;
  a->kind = LINK_TCP;
  a->host = host;
  a->port = static_cast<uint16_t>(n);
  return LINK_PARSED;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Six pairs of hex digits with ':' between, then :CHANNEL or nothing.
int parse_bt(const std::string& rest, link_address* a) {
  constexpr size_t PAIR_STEP = 3;  // "00:"
  constexpr size_t ADDRESS_CHARS = OS_BT_ADDRESS_LEN * PAIR_STEP - 1;
  if (rest.size() < ADDRESS_CHARS) return LINK_BAD_BT_ADDRESS;
  for (size_t i = 0; i < OS_BT_ADDRESS_LEN; ++i) {
    size_t at = i * PAIR_STEP;
    int high = hex_digit(rest[at]);
    int low = hex_digit(rest[at + 1]);
    bool separated = i + 1 == OS_BT_ADDRESS_LEN || rest[at + 2] == SEPARATOR;
    if (high < 0 || low < 0 || !separated) return LINK_BAD_BT_ADDRESS;
    a->bt[i] = static_cast<uint8_t>(high * HEX_BASE + low);
  }
  a->kind = LINK_BT;
  a->channel = 0;
  if (rest.size() == ADDRESS_CHARS) return LINK_PARSED;
  if (rest[ADDRESS_CHARS] != SEPARATOR) return LINK_BAD_BT_ADDRESS;
  unsigned long n = 0;
  if (!number_in(rest.substr(ADDRESS_CHARS + 1), 1, LINK_RFCOMM_CHANNEL_MAX, &n))
    return LINK_BAD_CHANNEL;
  a->channel = static_cast<uint8_t>(n);
  return LINK_PARSED;
}

// ---- The serial device ----

APIRET tty_open(const char* device, HFILE* handle) {
  uint32_t action = 0;
  return DosOpen(device, handle, &action, 0, FILE_NORMAL, TTY_OPEN_FLAGS, TTY_OPEN_MODE, nullptr);
}

APIRET tty_queued(HFILE handle, uint32_t* count) {
  RXQUEUE queue = {0, 0};
  uint32_t parm_len = 0;
  uint32_t data_len = sizeof queue;
  APIRET rc = DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, &parm_len, &queue,
                          sizeof queue, &data_len);
  if (rc == NO_ERROR) *count = queue.cch;
  return rc;
}

APIRET tty_drop_input(HFILE handle) {
  uint32_t parm_len = 0;
  uint32_t data_len = 0;
  return DosDevIOCtl(handle, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, &parm_len, nullptr, 0,
                     &data_len);
}

APIRET tty_set_rate(HFILE handle, uint32_t bit_rate) {
  uint32_t parm_len = sizeof bit_rate;
  uint32_t data_len = 0;
  return DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, &bit_rate, sizeof bit_rate,
                     &parm_len, nullptr, 0, &data_len);
}

APIRET tty_set_dtr(HFILE handle, bool on) {
  MODEMSTATUS lines = on ? MODEMSTATUS{DTR_ON, MODEM_LINES_KEEP} : MODEMSTATUS{0, DTR_OFF};
  uint32_t parm_len = sizeof lines;
  uint32_t data_len = 0;
  return DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &lines, sizeof lines, &parm_len,
                     nullptr, 0, &data_len);
}

// ---- Sockets ----

APIRET socket_open(const char* device, HFILE* handle) {
  link_address a;
  if (link_parse(device, &a) != LINK_PARSED || a.kind == LINK_TTY) return LINK_OPEN_BAD_ADDRESS;
  if (a.kind == LINK_TCP)
    return os_tcp_connect(a.host.c_str(), a.port, OS_CONNECT_TIMEOUT_MS, handle);
  uint8_t channel = a.channel;
  APIRET rc = channel == 0 ? os_ftp_channel(a.bt, &channel) : NO_ERROR;
  if (rc != NO_ERROR) return rc;
  return os_rfcomm_connect(a.bt, channel, OS_CONNECT_TIMEOUT_MS, handle);
}

// "fd:N": the host's socket N, duplicated.
APIRET fd_open(const char* device, HFILE* handle) {
  unsigned long fd = 0;
  if (!number_in(device + std::strlen(LINK_FD_PREFIX), 0, INT32_MAX, &fd)) return EBADF;
  return os_socket_adopt(static_cast<int>(fd), handle);
}

}  // namespace

int link_parse(const char* device, link_address* address) {
  *address = link_address{};
  if (starts_with(device, LINK_TCP_PREFIX))
    return parse_tcp(device + std::strlen(LINK_TCP_PREFIX), address);
  if (starts_with(device, LINK_BT_PREFIX))
    return parse_bt(device + std::strlen(LINK_BT_PREFIX), address);
  return LINK_PARSED;
}

const link_ops link_tty = {true,         tty_open,       DosClose,     DosRead,
                           DosWrite,     DosWaitInput,   tty_queued,   tty_drop_input,
                           tty_set_rate, tty_set_dtr,    os_read_queued};

// A socket's operations; how it is opened is all that differs.
constexpr link_ops socket_ops(APIRET (*open)(const char* device, HFILE* handle)) {
  return {false,           open,    DosClose, os_socket_read, os_socket_write, os_socket_wait_input,
          os_socket_queued, os_socket_drop_input, nullptr, nullptr, os_socket_read_queued};
}

const link_ops link_socket = socket_ops(socket_open);
const link_ops link_fd = socket_ops(fd_open);

const link_ops* link_of(const char* device) {
  if (starts_with(device, LINK_FD_PREFIX)) return &link_fd;
  bool socket = starts_with(device, LINK_TCP_PREFIX) || starts_with(device, LINK_BT_PREFIX);
  return socket ? &link_socket : &link_tty;
}
