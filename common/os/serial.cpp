#include "common/os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "common/os/calls.h"

using namespace os_internal;

namespace {

static_assert(OS_LINE_HUNG_UP == EIO && OS_DEVICE_IN_USE == EBUSY && OS_NOT_A_TERMINAL == ENOTTY);

// The serial devices we opened, with the line settings they had before:
// the one table of the process, shared by every session and thread. A
// fixed table without a lock, as DosClose may run inside a signal handler
// (a lock there could wait for its own thread): a slot is claimed by one
// compare-and-swap of its fd from FREE to CLAIMED, filled by the thread
// that claimed it, and published by storing the fd (release); one session's
// fd never names another's slot, so the threads touch disjoint slots.
constexpr int MAX_PORTS = 8;
constexpr int FREE = -1;
constexpr int CLAIMED = -2;  // being filled by open_port
struct saved_line {
  std::atomic<int> fd{FREE};
  termios before{};
  bool set_exclusive = false;  // TIOCEXCL was ours to set, so it is ours to clear
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the table");
saved_line ports[MAX_PORTS];

saved_line* port_of(int fd) {
  if (fd < 0) return nullptr;
  for (auto& p : ports)
    if (p.fd.load(std::memory_order_acquire) == fd) return &p;
  return nullptr;
}

constexpr uint16_t TTY_INPUT_BUFFER = 4096;  // the terminal layer's receive buffer

uint32_t port_read_timeout_ms = PORT_READ_TIMEOUT_MS;
uint32_t port_write_timeout_ms = PORT_WRITE_TIMEOUT_MS;

APIRET get_line(int fd, termios* t) {
  return errno_of(retry_eintr([&] { return tcgetattr(fd, t); }));
}

APIRET set_line(int fd, const termios* t) {
  return errno_of(retry_eintr([&] { return tcsetattr(fd, TCSANOW, t); }));
}

// Raw line: 8 data bits, no echo, no CR/LF translation, no XON/XOFF,
// receiver on, modem lines ignored. Bit rate and RTS/CTS stay as set.
// Reads return at once with what is queued; DosRead adds the time-out.
void make_raw(termios* t) {
  t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                       IXON | IXOFF | IXANY);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t->c_cflag |= CS8 | CREAD | CLOCAL;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
}

// A slot claimed for the caller alone; nullptr when all are taken.
saved_line* claim_slot() {
  for (auto& p : ports) {
    int expected = FREE;
    if (p.fd.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire)) return &p;
  }
  return nullptr;
}

void unclaim(saved_line* slot) {
  if (slot != nullptr) slot->fd.store(FREE, std::memory_order_release);
}

// Makes the device ours before anything of the line is touched: the lock
// keeps out a second program of ours, TIOCEXCL every other opener but root.
APIRET take_device(int fd, bool* set_exclusive) {
  if (retry_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0)
    return errno == EWOULDBLOCK ? OS_DEVICE_IN_USE : static_cast<APIRET>(errno);
  int exclusive = 0;
  *set_exclusive = ioctl_retry(fd, TIOCGEXCL, &exclusive) != NO_ERROR || exclusive == 0;
  if (*set_exclusive && ioctl_retry(fd, TIOCEXCL, nullptr) != NO_ERROR) *set_exclusive = false;
  return NO_ERROR;
}

void give_back_device(int fd, bool set_exclusive) {
  if (set_exclusive) ioctl_retry(fd, TIOCNXCL, nullptr);
  retry_eintr([&] { return flock(fd, LOCK_UN); });
}

struct rate_speed {
  uint32_t rate;
  speed_t speed;
};
const rate_speed RATE_TABLE[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};

speed_t speed_of(uint32_t bitrate) {
  for (const auto& e : RATE_TABLE)
    if (e.rate == bitrate) return e.speed;
  return B0;
}

}  // namespace

namespace os_internal {

bool is_port(int fd) { return port_of(fd) != nullptr; }

void release_port(int fd) {
  if (saved_line* p = port_of(fd)) {
    set_line(fd, &p->before);
    give_back_device(fd, p->set_exclusive);
    p->fd.store(FREE, std::memory_order_release);
  }
}

APIRET await_room(int fd, uint32_t moved_at) {
  uint32_t spent = monotonic_ms() - moved_at;
  if (spent >= port_write_timeout_ms) return OS_WRITE_TIMED_OUT;
  short revents = 0;
  int polled = poll_for(fd, POLLOUT, port_write_timeout_ms - spent, &revents);
  if (polled == static_cast<int>(OS_INTERRUPTED)) return OS_INTERRUPTED;
  if (polled == 0 && hung_up(revents)) return OS_LINE_HUNG_UP;
  return NO_ERROR;
}

APIRET open_port(const char* name, HFILE* handle, uint32_t* action) {
  int fd = retry_eintr([&] { return open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return errno == EBUSY ? OS_DEVICE_IN_USE : static_cast<APIRET>(errno);
  saved_line* slot = claim_slot();
  termios t{};
  bool set_exclusive = false;
  APIRET rc = slot == nullptr                ? EMFILE
              : get_line(fd, &t) != NO_ERROR ? OS_NOT_A_TERMINAL
                                             : NO_ERROR;
  if (rc == NO_ERROR) rc = take_device(fd, &set_exclusive);
  if (rc != NO_ERROR) {
    close(fd);  // also drops a lock taken: nothing else was touched
    unclaim(slot);
    return rc;
  }
  slot->before = t;
  make_raw(&t);
  int flags = retry_eintr([&] { return fcntl(fd, F_GETFL); });
  rc = flags < 0 ? static_cast<APIRET>(errno) : set_line(fd, &t);
  if (rc == NO_ERROR)
    rc = errno_of(retry_eintr([&] { return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }));
  if (rc != NO_ERROR) {
    set_line(fd, &slot->before);
    give_back_device(fd, set_exclusive);
    close(fd);
    unclaim(slot);
    return rc;
  }
  slot->set_exclusive = set_exclusive;
  slot->fd.store(fd, std::memory_order_release);  // published whole
  *handle = handle_of(fd);
  if (action) *action = FILE_EXISTED;
  return NO_ERROR;
}

// A read on the serial device: whatever is queued at once, then waits for
// more until every byte asked for came or the read time-out passed.
APIRET read_port(int fd, uint8_t* buf, uint32_t want, uint32_t* got) {
  uint32_t start = monotonic_ms();
  uint32_t have = 0;
  while (have < want) {
    ssize_t n = retry_eintr(
        [&] { return faulted(fd, OS_FAULT_READ) ? -1 : read(fd, buf + have, want - have); });
    if (n < 0 && errno != EAGAIN) {
      *got = have;
      return errno;
    }
    if (n > 0) {
      have += static_cast<uint32_t>(n);
      continue;
    }
    uint32_t spent = monotonic_ms() - start;
    if (spent >= port_read_timeout_ms) break;
    short revents = 0;
    if (poll_input(fd, port_read_timeout_ms - spent, &revents) ==
        static_cast<int>(OS_INTERRUPTED)) {
      *got = have;
      return OS_INTERRUPTED;
    }
    if (hung_up(revents)) {  // no peer: nothing more will come
      *got = have;
      return OS_LINE_HUNG_UP;
    }
  }
  *got = have;
  return NO_ERROR;
}

// Writes to a serial device without blocking, so that a line that takes
// nothing (flow control held, a peer that stopped reading) ends the write
// after the write time-out instead of never.
APIRET write_port(int fd, const uint8_t* p, uint32_t count, uint32_t* written) {
  int flags = retry_eintr([&] { return fcntl(fd, F_GETFL); });
  if (flags < 0 || retry_eintr([&] { return fcntl(fd, F_SETFL, flags | O_NONBLOCK); }) < 0)
    return errno;
  APIRET rc = NO_ERROR;
  uint32_t done = 0;
  uint32_t moved_at = monotonic_ms();
  while (done < count && rc == NO_ERROR) {
    ssize_t n = retry_eintr(
        [&] { return faulted(fd, OS_FAULT_WRITE) ? -1 : write(fd, p + done, count - done); });
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      moved_at = monotonic_ms();
      continue;
    }
    if (n == 0 || errno != EAGAIN) {
      rc = n == 0 ? EIO : errno;
      break;
    }
    rc = await_room(fd, moved_at);
  }
  (void)retry_eintr([&] { return fcntl(fd, F_SETFL, flags); });  // reads rely on it
  *written = done;
  return rc;
}

}  // namespace os_internal

bool os_knownBitRate(uint32_t rate) { return speed_of(rate) != B0; }

uint32_t os_bitRateAt(size_t index) {
  return index < std::size(RATE_TABLE) ? RATE_TABLE[index].rate : 0;
}

namespace {

// Sets both directions, then reads the setting back: a line that silently
// keeps its old rate is refused like an unknown rate.
APIRET set_bitrate(int fd, uint32_t bitrate) {
  speed_t speed = speed_of(bitrate);
  termios t{};
  if (speed == B0) return EINVAL;
  APIRET rc = get_line(fd, &t);
  if (rc != NO_ERROR) return rc;
  termios before = t;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  rc = set_line(fd, &t);
  if (rc == NO_ERROR) rc = get_line(fd, &t);
  if (rc == NO_ERROR && (cfgetospeed(&t) != speed || cfgetispeed(&t) != speed)) {
    set_line(fd, &before);
    rc = EINVAL;
  }
  return rc;
}

APIRET set_modem_lines(int fd, const MODEMSTATUS* m) {
  int dtr = TIOCM_DTR;
  APIRET rc = NO_ERROR;
  if ((m->off & DTR_ON) == 0) rc = ioctl_retry(fd, TIOCMBIC, &dtr);
  if (rc == NO_ERROR && (m->on & DTR_ON) != 0) rc = ioctl_retry(fd, TIOCMBIS, &dtr);
  return rc;
}

APIRET queue_count(int fd, RXQUEUE* q) {
  int n = 0;
  APIRET rc = ioctl_retry(fd, FIONREAD, &n);
  if (rc != NO_ERROR) return rc;
  q->cch = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  q->cb = TTY_INPUT_BUFFER;
  return NO_ERROR;
}

}  // namespace

uint32_t os_set_port_read_timeout(uint32_t ms) {
  uint32_t old = port_read_timeout_ms;
  port_read_timeout_ms = ms;
  return old;
}

uint32_t os_port_read_timeout() { return port_read_timeout_ms; }

uint32_t os_set_port_write_timeout(uint32_t ms) {
  uint32_t old = port_write_timeout_ms;
  port_write_timeout_ms = ms;
  return old;
}

APIRET DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* parm,
                   uint32_t parm_max, uint32_t* parm_len, void* data, uint32_t data_max,
                   uint32_t* data_len) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  if (category == IOCTL_ASYNC && function == ASYNC_EXTSETBAUDRATE) {
    if (parm == nullptr || parm_max < sizeof(uint32_t)) return EINVAL;
    if (parm_len) *parm_len = sizeof(uint32_t);
    return set_bitrate(fd, *static_cast<uint32_t*>(parm));
  }
  if (category == IOCTL_ASYNC && function == ASYNC_SETMODEMCTRL) {
    if (parm == nullptr || parm_max < sizeof(MODEMSTATUS)) return EINVAL;
    if (parm_len) *parm_len = sizeof(MODEMSTATUS);
    return set_modem_lines(fd, static_cast<const MODEMSTATUS*>(parm));
  }
  if (category == IOCTL_ASYNC && function == ASYNC_GETINQUECOUNT) {
    if (data == nullptr || data_max < sizeof(RXQUEUE)) return EINVAL;
    if (data_len) *data_len = sizeof(RXQUEUE);
    return queue_count(fd, static_cast<RXQUEUE*>(data));
  }
  if (category == IOCTL_GENERAL && function == DEV_FLUSHINPUT) {
    return errno_of(retry_eintr([&] { return tcflush(fd, TCIFLUSH); }));
  }
  return EINVAL;
}
