#include "common/link/link.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Only an existing device is opened, so a mistyped path fails instead of creating a plain file.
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
  // The length limit and the digit check come before strtoul, which would accept a sign or leading
  // blanks.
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
    // For [::1]:650 the bracket closes at index 4, so the host is ::1 and the port text starts at
    // index 6. Empty brackets give an empty host, refused below.
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != SEPARATOR) return LINK_BAD_TCP;
      port = rest.substr(close + 2);
      if (port.empty()) return LINK_BAD_TCP;
    }
  } else if (size_t colon = rest.rfind(SEPARATOR); colon != std::string::npos) {
    // The last colon splits, so an IPv6 host needs its brackets: a bare ::1 would become host ":"
    // and port 1.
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
    // The last pair has no separator of its own; what follows it is checked after the loop.
    bool separated = i + 1 == OS_BT_ADDRESS_LEN || rest[at + 2] == SEPARATOR;
    if (high < 0 || low < 0 || !separated) return LINK_BAD_BT_ADDRESS;
    // The pair 1F gives 1 * 16 + 15 = 31.
    a->bt[i] = static_cast<uint8_t>(high * HEX_BASE + low);
  }
  a->kind = LINK_BT;
  a->channel = 0;
  if (rest.size() == ADDRESS_CHARS) return LINK_PARSED;
  if (rest[ADDRESS_CHARS] != SEPARATOR) return LINK_BAD_BT_ADDRESS;
  unsigned long n = 0;
  // A colon with nothing behind it fails here too, as number_in refuses empty text. An explicit 0
  // is refused, which keeps 0 free to mean that no channel was given.
  if (!number_in(rest.substr(ADDRESS_CHARS + 1), 1, LINK_RFCOMM_CHANNEL_MAX, &n))
    return LINK_BAD_CHANNEL;
  a->channel = static_cast<uint8_t>(n);
  return LINK_PARSED;
}

// ---- The serial device ----

APIRET tty_open(const char* device, port_handle* handle) {
  uint32_t action = 0;
  return DosOpen(device, &handle->fd, &action, 0, FILE_NORMAL, TTY_OPEN_FLAGS, TTY_OPEN_MODE,
                 nullptr);
}

APIRET tty_queued(port_handle handle, uint32_t* count) {
  RXQUEUE queue = {0, 0};
  uint32_t parm_len = 0;
  uint32_t data_len = sizeof queue;
  APIRET rc = DosDevIOCtl(handle.fd, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, &parm_len,
                          &queue, sizeof queue, &data_len);
  if (rc == NO_ERROR) *count = queue.cch;
  return rc;
}

APIRET tty_drop_input(port_handle handle) {
  uint32_t parm_len = 0;
  uint32_t data_len = 0;
  return DosDevIOCtl(handle.fd, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, &parm_len, nullptr, 0,
                     &data_len);
}

APIRET tty_set_rate(port_handle handle, uint32_t bit_rate) {
  uint32_t parm_len = sizeof bit_rate;
  uint32_t data_len = 0;
  return DosDevIOCtl(handle.fd, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, &bit_rate, sizeof bit_rate,
                     &parm_len, nullptr, 0, &data_len);
}

APIRET tty_set_dtr(port_handle handle, bool on) {
  MODEMSTATUS lines = on ? MODEMSTATUS{DTR_ON, MODEM_LINES_KEEP} : MODEMSTATUS{0, DTR_OFF};
  uint32_t parm_len = sizeof lines;
  uint32_t data_len = 0;
  return DosDevIOCtl(handle.fd, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &lines, sizeof lines, &parm_len,
                     nullptr, 0, &data_len);
}

// ---- Sockets ----

APIRET socket_open(const char* device, port_handle* handle) {
  link_address a;
  if (link_parse(device, &a) != LINK_PARSED || a.kind == LINK_TTY) return LINK_OPEN_BAD_ADDRESS;
  if (a.kind == LINK_TCP)
    return os_tcp_connect(a.host.c_str(), a.port, OS_CONNECT_TIMEOUT_MS, &handle->fd);
  uint8_t channel = a.channel;
  APIRET rc = channel == 0 ? os_ftp_channel(a.bt, &channel) : NO_ERROR;
  if (rc != NO_ERROR) return rc;
  return os_rfcomm_connect(a.bt, channel, OS_CONNECT_TIMEOUT_MS, &handle->fd);
}

// "fd:N": the host's socket N, duplicated.
APIRET fd_open(const char* device, port_handle* handle) {
  unsigned long fd = 0;
  if (!number_in(device + std::strlen(LINK_FD_PREFIX), 0, INT32_MAX, &fd)) return EBADF;
  return os_socket_adopt(static_cast<int>(fd), &handle->fd);
}

// ---- A link of the host's own ----

constexpr uint32_t HOST_REST_MS = 1;
// What a drop of the waiting input reads at most: a line that never stops
// sending (noise, a flood) must not hold it for ever.
constexpr uint64_t HOST_DROP_LIMIT = 1u << 20;

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

APIRET host_open(const char*, port_handle* handle) {
  const link_host* h = handle->host;
  if (h == nullptr || h->read == nullptr || h->write == nullptr || h->wait == nullptr) return EBADF;
  handle->fd = LINK_HOST_HANDLE;
  return NO_ERROR;
}

// The host's link stays open: it is the host's to end.
APIRET host_close(port_handle handle) {
  if (handle.host != nullptr) handle.host->ahead_from = handle.host->ahead_to = 0;
  return NO_ERROR;
}

uint32_t ahead_count(const link_host* h) { return h->ahead_to - h->ahead_from; }

// One read of the host's into the empty read-ahead.
APIRET read_ahead(link_host* h) {
  h->ahead_from = h->ahead_to = 0;
  ptrdiff_t n = h->read(h->context, h->ahead, sizeof h->ahead);
  if (n < 0 || static_cast<size_t>(n) > sizeof h->ahead) return OS_LINE_HUNG_UP;
  h->ahead_to = static_cast<uint32_t>(n);
  return NO_ERROR;
}

// Up to `want` bytes of what is read ahead, or else of one read of the
// host's; never waits.
APIRET host_read_queued(port_handle handle, void* buffer, uint32_t want, uint32_t* got) {
  link_host* h = handle.host;
  *got = 0;
  if (ahead_count(h) == 0) {
    APIRET rc = read_ahead(h);
    if (rc != NO_ERROR) return rc;
  }
  uint32_t n = std::min(want, ahead_count(h));
  std::memcpy(buffer, h->ahead + h->ahead_from, n);
  h->ahead_from += n;
  *got = n;
  return NO_ERROR;
}

APIRET host_queued(port_handle handle, uint32_t* count) {
  link_host* h = handle.host;
  APIRET rc = ahead_count(h) == 0 ? read_ahead(h) : NO_ERROR;
  if (rc == NO_ERROR) *count = ahead_count(h);
  return rc;
}

// The host's wait, for the whole of `ms` unless input or an interrupt
// comes first (see the top).
APIRET host_wait_input(port_handle handle, uint32_t ms, uint32_t* ready) {
  link_host* h = handle.host;
  *ready = ahead_count(h) > 0 ? 1 : 0;
  uint32_t start = ms_count();
  while (*ready == 0) {
    if (os_interrupt_pending()) return OS_INTERRUPTED;
    uint32_t spent = ms_count() - start;
    int r = h->wait(h->context, spent >= ms ? 0 : ms - spent, h->wake_fd);
    if (r < 0) return OS_LINE_HUNG_UP;
    if (os_interrupt_pending()) return OS_INTERRUPTED;
    *ready = r > 0 ? 1 : 0;
    if (*ready == 0 && ms_count() - start >= ms) break;
    if (*ready == 0) (void)DosSleep(HOST_REST_MS);
  }
  return NO_ERROR;
}

// As DosRead on the serial device: every byte asked for, or what came by
// the read time-out.
APIRET host_read(port_handle handle, void* buffer, uint32_t want, uint32_t* got) {
  auto* into = static_cast<uint8_t*>(buffer);
  *got = 0;
  uint32_t start = ms_count();
  bool woke = false;  // the wait said input came, and the read found none
  while (*got < want) {
    uint32_t n = 0;
    APIRET rc = host_read_queued(handle, into + *got, want - *got, &n);
    if (rc != NO_ERROR) return rc;
    *got += n;
    uint32_t spent = ms_count() - start;
    if (n > 0 || *got == want) {
      woke = false;
      continue;
    }
    if (spent >= os_port_read_timeout()) break;
    if (woke) (void)DosSleep(HOST_REST_MS);  // a wait and a read that disagree never spin
    uint32_t ready = 0;
    rc = host_wait_input(handle, os_port_read_timeout() - spent, &ready);
    if (rc != NO_ERROR) return rc;
    if (ready == 0) break;
    woke = true;
  }
  return NO_ERROR;
}

APIRET host_write(port_handle handle, const void* bytes, uint32_t count, uint32_t* written) {
  link_host* h = handle.host;
  const auto* from = static_cast<const unsigned char*>(bytes);
  for (*written = 0; *written < count;) {
    if (os_interrupt_pending()) return OS_INTERRUPTED;
    ptrdiff_t n = h->write(h->context, from + *written, count - *written);
    if (n < 0 || static_cast<size_t>(n) > count - *written) return OS_LINE_HUNG_UP;
    if (n == 0) return OS_WRITE_TIMED_OUT;
    *written += static_cast<uint32_t>(n);
  }
  return NO_ERROR;
}

// What has come is dropped, as a socket's is: read until nothing more is.
APIRET host_drop_input(port_handle handle) {
  for (uint64_t dropped = 0; dropped < HOST_DROP_LIMIT;) {
    uint32_t count = 0;
    APIRET rc = host_queued(handle, &count);
    if (rc != NO_ERROR || count == 0) return rc;
    handle.host->ahead_from = handle.host->ahead_to;
    dropped += count;
  }
  return NO_ERROR;
}

}  // namespace

// The address is reset first, so a name without a prefix keeps kind LINK_TTY. After a refusal it
// may be partly filled, as with the leading bytes of a bad Bluetooth address.
int link_parse(const char* device, link_address* address) {
  *address = link_address{};
  if (starts_with(device, LINK_TCP_PREFIX))
    return parse_tcp(device + std::strlen(LINK_TCP_PREFIX), address);
  if (starts_with(device, LINK_BT_PREFIX))
    return parse_bt(device + std::strlen(LINK_BT_PREFIX), address);
  return LINK_PARSED;
}

const link_ops link_tty = {true,
                           tty_open,
                           link_by_fd<DosClose>::call,
                           link_by_fd<DosRead>::call,
                           link_by_fd<DosWrite>::call,
                           link_by_fd<DosWaitInput>::call,
                           tty_queued,
                           tty_drop_input,
                           tty_set_rate,
                           tty_set_dtr,
                           link_by_fd<os_read_queued>::call};

// A socket's operations; how it is opened is all that differs.
constexpr link_ops socket_ops(APIRET (*open)(const char* device, port_handle* handle)) {
  return {false,
          open,
          link_by_fd<DosClose>::call,
          link_by_fd<os_socket_read>::call,
          link_by_fd<os_socket_write>::call,
          link_by_fd<os_socket_wait_input>::call,
          link_by_fd<os_socket_queued>::call,
          link_by_fd<os_socket_drop_input>::call,
          nullptr,
          nullptr,
          link_by_fd<os_socket_read_queued>::call};
}

const link_ops link_socket = socket_ops(socket_open);
const link_ops link_fd = socket_ops(fd_open);
const link_ops link_of_host = {false,      host_open,       host_close,      host_read,
                               host_write, host_wait_input, host_queued,     host_drop_input,
                               nullptr,    nullptr,         host_read_queued};

const link_ops* link_of(const char* device) {
  if (starts_with(device, LINK_HOST_PREFIX)) return &link_of_host;
  if (starts_with(device, LINK_FD_PREFIX)) return &link_fd;
  bool socket = starts_with(device, LINK_TCP_PREFIX) || starts_with(device, LINK_BT_PREFIX);
  return socket ? &link_socket : &link_tty;
}
