#include "common/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifdef VORN_HAVE_BLUETOOTH
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

namespace {

static_assert(OS_LINE_HUNG_UP == EIO && OS_DEVICE_IN_USE == EBUSY && OS_NOT_A_TERMINAL == ENOTTY);

// The one place where an interrupted system call is made again. `call`
// returns the call's result (-1 with errno on failure); it is called anew
// after EINTR, so a call with a time-out recomputes what is left.
template <class Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// The fault hook of the tests (os.h): what is armed, and the count so far.
std::atomic<bool> fault_armed{false};
OS_FAULT fault{};
std::atomic<uint32_t> fault_calls{0};
std::atomic<bool> fault_injected{false};
thread_local bool in_watch = false;  // a watch's own calls are not counted

bool fault_hits(int fd, uint32_t op);

// Whether this call is to fail instead of being made (errno set then).
inline bool faulted(int fd, uint32_t op) {
  return fault_armed.load(std::memory_order_relaxed) && fault_hits(fd, op);
}

int fd_of(HFILE handle) { return static_cast<int>(handle) - 1; }
HFILE handle_of(int fd) { return static_cast<HFILE>(fd) + 1; }

// The serial devices we opened, with the line settings they had before.
// A fixed table: DosClose may run inside a signal handler.
constexpr int MAX_PORTS = 8;
struct saved_line {
  int fd;  // -1: free
  termios before;
  bool set_exclusive;  // TIOCEXCL was ours to set, so it is ours to clear
};
saved_line ports[MAX_PORTS] = {{-1, {}, false}, {-1, {}, false}, {-1, {}, false}, {-1, {}, false},
                               {-1, {}, false}, {-1, {}, false}, {-1, {}, false}, {-1, {}, false}};

saved_line* port_of(int fd) {
  for (auto& p : ports)
    if (p.fd == fd && fd >= 0) return &p;
  return nullptr;
}

constexpr uint16_t TTY_INPUT_BUFFER = 4096;  // the terminal layer's receive buffer

uint32_t port_read_timeout_ms = PORT_READ_TIMEOUT_MS;
// A write to a pipe waits for room this long at a time (then simply writes).
constexpr uint32_t STALL_WAIT_MS = 3600000;
uint32_t port_write_timeout_ms = PORT_WRITE_TIMEOUT_MS;

uint32_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps, as the counter should
}

// The interrupt of the process: the first SIGINT, SIGTERM or SIGHUP (or a
// cancel), and whether waits still end for it. The handler only stores
// these words and writes one byte into the wake pipe, which every wait that
// an interrupt may end polls beside its own handle.
volatile sig_atomic_t interrupt_signal = 0;
volatile sig_atomic_t interrupt_waking = 0;
volatile sig_atomic_t interrupt_caught = 0;  // a signal came through the handler
void (*last_words)() = nullptr;              // before a second interrupt ends the process
int wake_pipe[2] = {-1, -1};

void drain_wake_pipe() {
  char bytes[64];
  if (wake_pipe[0] < 0) return;
  while (retry_eintr([&] { return read(wake_pipe[0], bytes, sizeof bytes); }) > 0) {
  }
}

// poll() for `events`, resumed after a signal with the time that is left.
// With `interruptible`, a pending interrupt ends it at once with
// OS_INTERRUPTED (and ends it when one comes).
int poll_for(int fd, short events, uint32_t ms, short* revents, bool interruptible = true) {
  uint32_t start = monotonic_ms();
  pollfd pfd[2] = {{fd, events, 0}, {wake_pipe[0], POLLIN, 0}};
  nfds_t count = interruptible && wake_pipe[0] >= 0 ? 2 : 1;
  *revents = 0;
  int r = 0;
  for (;;) {
    r = retry_eintr([&] {
      if (interruptible && interrupt_waking != 0) {
        errno = static_cast<int>(OS_INTERRUPTED);
        return -2;  // not EINTR: no retry
      }
      uint32_t spent = monotonic_ms() - start;
      pfd[0].revents = 0;
      pfd[1].revents = 0;
      return faulted(fd, OS_FAULT_WAIT)
                 ? -1
                 : poll(pfd, count, spent >= ms ? 0 : static_cast<int>(ms - spent));
    });
    // A wake byte of an interrupt already acknowledged (a raise that raced
    // with the acknowledge) wakes nothing: dropped, and the wait goes on.
    bool stale =
        r > 0 && count == 2 && pfd[1].revents != 0 && pfd[0].revents == 0 && interrupt_waking == 0;
    if (!stale) break;
    drain_wake_pipe();
  }
  if (r == -2) return static_cast<int>(OS_INTERRUPTED);
  if (r < 0) return errno;
  if (interruptible && interrupt_waking != 0) return static_cast<int>(OS_INTERRUPTED);
  *revents = pfd[0].revents;
  return 0;
}

int poll_input(int fd, uint32_t ms, short* revents) { return poll_for(fd, POLLIN, ms, revents); }

bool hung_up(short revents) { return (revents & (POLLHUP | POLLERR)) != 0; }

// A line that took nothing of a write: its room awaited until the write
// time-out since the last byte it took. NO_ERROR to write again, else
// OS_WRITE_TIMED_OUT, OS_INTERRUPTED or OS_LINE_HUNG_UP.
APIRET await_room(int fd, uint32_t moved_at) {
  uint32_t spent = monotonic_ms() - moved_at;
  if (spent >= port_write_timeout_ms) return OS_WRITE_TIMED_OUT;
  short revents = 0;
  int polled = poll_for(fd, POLLOUT, port_write_timeout_ms - spent, &revents);
  if (polled == static_cast<int>(OS_INTERRUPTED)) return OS_INTERRUPTED;
  if (polled == 0 && hung_up(revents)) return OS_LINE_HUNG_UP;
  return NO_ERROR;
}

APIRET errno_of(int r) { return r < 0 ? static_cast<APIRET>(errno) : NO_ERROR; }

APIRET ioctl_retry(int fd, unsigned long request, void* arg) {
  return errno_of(retry_eintr([&] { return ioctl(fd, request, arg); }));
}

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

saved_line* free_slot() {
  for (auto& p : ports)
    if (p.fd < 0) return &p;
  return nullptr;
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

APIRET open_port(const char* name, HFILE* handle, uint32_t* action) {
  int fd = retry_eintr([&] { return open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return errno == EBUSY ? OS_DEVICE_IN_USE : static_cast<APIRET>(errno);
  saved_line* slot = free_slot();
  termios t{};
  bool set_exclusive = false;
  APIRET rc = slot == nullptr                ? EMFILE
              : get_line(fd, &t) != NO_ERROR ? OS_NOT_A_TERMINAL
                                             : NO_ERROR;
  if (rc == NO_ERROR) rc = take_device(fd, &set_exclusive);
  if (rc != NO_ERROR) {
    close(fd);  // also drops a lock taken: nothing else was touched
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
    return rc;
  }
  slot->fd = fd;
  slot->set_exclusive = set_exclusive;
  *handle = handle_of(fd);
  if (action) *action = FILE_EXISTED;
  return NO_ERROR;
}

// The fields of the open flags and of the open mode.
constexpr uint32_t OPEN_IF_EXISTS_MASK = 0x000F;
constexpr uint32_t OPEN_IF_NEW_MASK = 0x00F0;
constexpr uint32_t OPEN_ACCESS_MASK = 0x0007;

int access_flags(uint32_t open_mode) {
  switch (open_mode & OPEN_ACCESS_MASK) {
    case OPEN_ACCESS_WRITEONLY: return O_WRONLY;
    case OPEN_ACCESS_READWRITE: return O_RDWR;
    default: return O_RDONLY;
  }
}

APIRET open_file(const char* name, HFILE* handle, uint32_t* action, uint32_t open_flags,
                 uint32_t open_mode) {
  int flags = access_flags(open_mode) | O_CLOEXEC | O_NOCTTY;
  bool create = (open_flags & OPEN_IF_NEW_MASK) == OPEN_ACTION_CREATE_IF_NEW;
  uint32_t if_exists = open_flags & OPEN_IF_EXISTS_MASK;
  if (create) flags |= O_CREAT;
  if (create && if_exists == OPEN_ACTION_FAIL_IF_EXISTS) flags |= O_EXCL;
  if (if_exists == OPEN_ACTION_REPLACE_IF_EXISTS) flags |= O_TRUNC;
  // An exclusive creation never follows a link, not even a dangling one.
  if (flags & O_EXCL) flags |= O_NOFOLLOW;
  struct stat st;
  bool existed = stat(name, &st) == 0;
  int fd = retry_eintr([&] { return open(name, flags, 0666); });
  if (fd < 0) return errno;
  *handle = handle_of(fd);
  if (action) *action = !existed ? FILE_CREATED : (flags & O_TRUNC) ? FILE_TRUNCATED : FILE_EXISTED;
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

APIRET read_file(int fd, uint8_t* buf, uint32_t want, uint32_t* got) {
  uint32_t have = 0;
  while (have < want) {
    ssize_t n = retry_eintr(
        [&] { return faulted(fd, OS_FAULT_READ) ? -1 : read(fd, buf + have, want - have); });
    if (n < 0) {
      *got = have;
      return errno;
    }
    if (n == 0) break;
    have += static_cast<uint32_t>(n);
  }
  *got = have;
  return NO_ERROR;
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

// Code page numbers and the code set names of the locale and the converter.
// The first entry of a number is the name the converter is given.
struct codepage_name {
  uint32_t codepage;
  const char* codeset;
};
constexpr codepage_name codepages[] = {
    {1208, "UTF-8"},     {367, "ANSI_X3.4-1968"}, {367, "ASCII"},       {367, "US-ASCII"},
    {819, "ISO-8859-1"}, {912, "ISO-8859-2"},     {913, "ISO-8859-3"},  {914, "ISO-8859-4"},
    {915, "ISO-8859-5"}, {1089, "ISO-8859-6"},    {813, "ISO-8859-7"},  {916, "ISO-8859-8"},
    {920, "ISO-8859-9"}, {919, "ISO-8859-10"},    {921, "ISO-8859-13"}, {923, "ISO-8859-15"},
    {1250, "CP1250"},    {1251, "CP1251"},        {1252, "CP1252"},     {1253, "CP1253"},
    {1254, "CP1254"},    {1255, "CP1255"},        {1256, "CP1256"},     {1257, "CP1257"},
    {1258, "CP1258"},    {878, "KOI8-R"},         {1168, "KOI8-U"},     {437, "CP437"},
    {850, "CP850"},      {852, "CP852"},          {855, "CP855"},       {857, "CP857"},
    {860, "CP860"},      {861, "CP861"},          {862, "CP862"},       {863, "CP863"},
    {865, "CP865"},      {866, "CP866"},          {869, "CP869"},       {874, "TIS-620"},
};

// Code set names compare without case, '-' and '_' ("utf8" is "UTF-8").
bool same_codeset(const char* a, const char* b) {
  for (;;) {
    while (*a == '-' || *a == '_') ++a;
    while (*b == '-' || *b == '_') ++b;
    if (std::toupper(static_cast<unsigned char>(*a)) !=
        std::toupper(static_cast<unsigned char>(*b)))
      return false;
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
}

}  // namespace

APIRET DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t /*size*/,
               uint32_t /*attribute*/, uint32_t open_flags, uint32_t open_mode, void* /*eas*/) {
  if (name == nullptr || handle == nullptr) return EINVAL;
  bool device = (open_flags & OPEN_FLAGS_PLAIN_FILE) == 0 &&
                (open_flags & OPEN_IF_NEW_MASK) == OPEN_ACTION_FAIL_IF_NEW &&
                (open_flags & OPEN_IF_EXISTS_MASK) == OPEN_ACTION_OPEN_IF_EXISTS;
  return device ? open_port(name, handle, action)
                : open_file(name, handle, action, open_flags, open_mode);
}

APIRET DosClose(HFILE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  if (saved_line* p = port_of(fd)) {
    set_line(fd, &p->before);
    give_back_device(fd, p->set_exclusive);
    p->fd = -1;
  }
  // Never retried: after EINTR the descriptor is gone already.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return NO_ERROR;
}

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

APIRET DosRead(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  auto* buf = static_cast<uint8_t*>(buffer);
  return port_of(fd) ? read_port(fd, buf, want, got) : read_file(fd, buf, want, got);
}

// The device's raw line returns at once (VMIN and VTIME 0), so one read
// takes what is queued and waits for nothing.
APIRET os_read_queued(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  *got = 0;
  ssize_t n =
      retry_eintr([&] { return faulted(fd, OS_FAULT_READ) ? -1 : read(fd, buffer, want); });
  if (n < 0) return errno == EAGAIN ? NO_ERROR : static_cast<APIRET>(errno);
  *got = static_cast<uint32_t>(n);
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

APIRET DosWrite(HFILE handle, const void* bytes, uint32_t count, uint32_t* written) {
  int fd = fd_of(handle);
  if (fd < 0 || written == nullptr) return EBADF;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (port_of(fd) != nullptr) return write_port(fd, p, count, written);
  // A pipe or a terminal may take nothing for as long as its reader likes:
  // the write waits for room where an interrupt can end the wait.
  struct stat st;
  bool may_stall = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
  uint32_t done = 0;
  while (done < count) {
    short revents = 0;
    if (may_stall &&
        poll_for(fd, POLLOUT, STALL_WAIT_MS, &revents) == static_cast<int>(OS_INTERRUPTED)) {
      *written = done;
      return OS_INTERRUPTED;
    }
    ssize_t n = retry_eintr(
        [&] { return faulted(fd, OS_FAULT_WRITE) ? -1 : write(fd, p + done, count - done); });
    if (n <= 0) {
      *written = done;
      return n < 0 ? errno : EIO;
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return NO_ERROR;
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

APIRET DosSleep(uint32_t ms) {
  // While an interrupt may come, the sleep is a wait on the wake pipe alone.
  if (wake_pipe[0] >= 0) {
    short revents = 0;
    int r = poll_for(-1, 0, ms, &revents);
    return static_cast<APIRET>(r);
  }
  if (interrupt_waking != 0) return OS_INTERRUPTED;
  // An absolute wake-up time: resumed after a signal, the sleep still ends
  // when it should.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // clock_nanosleep returns the error number itself instead of setting errno.
  int rc = retry_eintr([&] {
    int r = faulted(-1, OS_FAULT_WAIT)
                ? errno
                : clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    errno = r;
    return r == 0 ? 0 : -1;
  });
  return rc == 0 ? NO_ERROR : static_cast<APIRET>(errno);
}

APIRET DosWaitInput(HFILE handle, uint32_t ms, uint32_t* ready) {
  int fd = fd_of(handle);
  if (fd < 0 || ready == nullptr) return EBADF;
  short revents = 0;
  APIRET rc = poll_input(fd, ms, &revents);
  // A hung-up line (a USB adapter pulled out) polls readable for ever with
  // nothing to read: that is no input, and the line is gone.
  *ready = (revents & POLLIN) && !hung_up(revents) ? 1 : 0;
  return rc == NO_ERROR && hung_up(revents) ? OS_LINE_HUNG_UP : rc;
}

APIRET DosGetDateTime(DATETIME* dt) {
  timespec ts{};
  tm local{};
  if (dt == nullptr || clock_gettime(CLOCK_REALTIME, &ts) != 0) return EINVAL;
  if (localtime_r(&ts.tv_sec, &local) == nullptr) return EINVAL;
  dt->hours = static_cast<uint8_t>(local.tm_hour);
  dt->minutes = static_cast<uint8_t>(local.tm_min);
  dt->seconds = static_cast<uint8_t>(local.tm_sec);
  dt->hundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000L);
  dt->day = static_cast<uint8_t>(local.tm_mday);
  dt->month = static_cast<uint8_t>(local.tm_mon + 1);
  dt->year = static_cast<uint16_t>(local.tm_year + 1900);
  dt->timezone = static_cast<int16_t>(-local.tm_gmtoff / 60);
  dt->weekday = static_cast<uint8_t>(local.tm_wday);
  return NO_ERROR;
}

namespace {

constexpr const char* ZONE_FILES = "/usr/share/zoneinfo";

// TZ as it was, put back by restore_zone.
struct saved_zone {
  bool had = false;
  std::string value;
};

saved_zone use_zone(const char* zone) {
  saved_zone saved;
  const char* was = std::getenv("TZ");
  saved.had = was != nullptr;
  if (was != nullptr) saved.value = was;
  if (zone != nullptr) setenv("TZ", zone, 1);
  tzset();
  return saved;
}

void restore_zone(const char* zone, const saved_zone& saved) {
  if (zone == nullptr) return;
  if (saved.had) setenv("TZ", saved.value.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace

bool os_zoneKnown(const char* zone) {
  if (zone == nullptr || zone[0] == '\0' || zone[0] == '/' || std::strstr(zone, "..") != nullptr)
    return false;
  const char* dir = std::getenv("TZDIR");
  std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : ZONE_FILES) + "/" + zone;
  struct stat st {};
  return retry_eintr([&] { return stat(path.c_str(), &st); }) == 0 && S_ISREG(st.st_mode);
}

APIRET os_civilToSeconds(const os_civil* civil, const char* zone, int64_t* seconds) {
  if (zone != nullptr && !os_zoneKnown(zone)) return EINVAL;
  tm t{};
  t.tm_year = civil->year - 1900;
  t.tm_mon = civil->month - 1;
  t.tm_mday = civil->day;
  t.tm_hour = civil->hour;
  t.tm_min = civil->minute;
  t.tm_sec = civil->second;
  t.tm_isdst = -1;  // the zone's rules decide
  saved_zone saved = use_zone(zone);
  errno = 0;
  time_t s = mktime(&t);
  // -1 is also one second before 1970; only errno tells them apart.
  bool failed = s == static_cast<time_t>(-1) && errno != 0;
  restore_zone(zone, saved);
  if (failed) return EINVAL;
  *seconds = static_cast<int64_t>(s);
  return NO_ERROR;
}

APIRET os_secondsToLocal(int64_t seconds, os_civil* local) {
  auto s = static_cast<time_t>(seconds);
  tm t{};
  if (static_cast<int64_t>(s) != seconds || localtime_r(&s, &t) == nullptr) return EINVAL;
  *local = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  return NO_ERROR;
}

APIRET DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t length) {
  if (first != QSV_MS_COUNT || last != QSV_MS_COUNT || buffer == nullptr || length < 4)
    return EINVAL;
  uint32_t ms = monotonic_ms();
  std::memcpy(buffer, &ms, sizeof ms);
  return NO_ERROR;
}

uint32_t os_codepage_of_codeset(const char* codeset) {
  if (codeset == nullptr) return 0;
  for (const auto& e : codepages)
    if (same_codeset(e.codeset, codeset)) return e.codepage;
  return 0;
}

const char* os_codeset_of_codepage(uint32_t codepage) {
  for (const auto& e : codepages)
    if (e.codepage == codepage) return e.codeset;
  return nullptr;
}

APIRET DosQueryCp(uint32_t length, uint32_t* list, uint32_t* filled) {
  if (list == nullptr || length < sizeof(uint32_t)) return EINVAL;
  list[0] = os_codepage_of_codeset(nl_langinfo(CODESET));
  if (filled) *filled = sizeof(uint32_t);
  return list[0] != 0 ? NO_ERROR : ENOENT;
}

namespace {

void fill_path_info(const struct stat& st, OS_PATH_INFO* info) {
  info->type = S_ISREG(st.st_mode)   ? OS_PATH_FILE
               : S_ISDIR(st.st_mode) ? OS_PATH_FOLDER
                                     : OS_PATH_OTHER;
  info->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info->modified = static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

APIRET os_query_path(const char* name, OS_PATH_INFO* info) {
  if (name == nullptr || info == nullptr) return EINVAL;
  struct stat st;
  if (stat(name, &st) != 0) return errno;
  fill_path_info(st, info);
  return NO_ERROR;
}

APIRET os_query_handle(HFILE handle, OS_PATH_INFO* info) {
  int fd = fd_of(handle);
  if (fd < 0 || info == nullptr) return EBADF;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  fill_path_info(st, info);
  return NO_ERROR;
}

APIRET os_guard_standard_streams() {
  constexpr int STANDARD_STREAMS = 3;
  for (int fd = 0; fd < STANDARD_STREAMS; ++fd) {
    if (retry_eintr([&] { return fcntl(fd, F_GETFD); }) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this very one. Read-only, so that output
    // to a closed stream fails as a write error does (EBADF), and reads end
    // at once.
    int got = retry_eintr([&] { return open("/dev/null", O_RDONLY); });
    if (got < 0) return errno;
    if (got != fd) {
      close(got);
      return EBADF;
    }
  }
  return NO_ERROR;
}

bool os_is_link(const char* name) {
  struct stat st;
  return name != nullptr && lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

bool os_is_terminal(HFILE handle) {
  int fd = fd_of(handle);
  return fd >= 0 && isatty(fd) == 1;
}

uint32_t os_terminal_columns(HFILE handle) {
  winsize size{};
  int fd = fd_of(handle);
  if (fd < 0 || ioctl_retry(fd, TIOCGWINSZ, &size) != NO_ERROR || size.ws_col == 0)
    return OS_TERMINAL_COLUMNS_DEFAULT;
  return size.ws_col;
}

APIRET DosDelete(const char* name) { return unlink(name) != 0 ? errno : NO_ERROR; }

APIRET DosMove(const char* from, const char* to) {
  return rename(from, to) != 0 ? errno : NO_ERROR;
}

APIRET DosCreateDir(const char* name, void* /*eas*/) {
  return mkdir(name, 0777) != 0 ? errno : NO_ERROR;
}

APIRET os_make_private_folder(const char* tag, char* path, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
  if (name.size() + 1 > size) return ENAMETOOLONG;
  std::memcpy(path, name.c_str(), name.size() + 1);
  return mkdtemp(path) == nullptr ? errno : NO_ERROR;
}

APIRET os_create_private_file(const char* name, HFILE* handle) {
  int fd = retry_eintr([&] { return open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return errno;
  *handle = handle_of(fd);
  return NO_ERROR;
}

APIRET os_read_at(HFILE handle, void* buffer, uint32_t want, uint64_t offset, uint32_t* got) {
  auto* buf = static_cast<uint8_t*>(buffer);
  *got = 0;
  while (*got < want) {
    ssize_t n = retry_eintr([&] {
      return pread(fd_of(handle), buf + *got, want - *got, static_cast<off_t>(offset + *got));
    });
    if (n < 0) return errno;
    if (n == 0) break;
    *got += static_cast<uint32_t>(n);
  }
  return NO_ERROR;
}

APIRET os_write_at(HFILE handle, const void* bytes, uint32_t count, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    ssize_t n = retry_eintr([&] {
      return pwrite(fd_of(handle), p + done, count - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return errno;
    done += static_cast<uint32_t>(n);
  }
  return NO_ERROR;
}

APIRET os_set_size(HFILE handle, uint64_t size) {
  return errno_of(retry_eintr([&] { return ftruncate(fd_of(handle), static_cast<off_t>(size)); }));
}

APIRET os_remove_folder(const char* name) { return rmdir(name) != 0 ? errno : NO_ERROR; }

uint32_t DosQueryProcessId() { return static_cast<uint32_t>(getpid()); }

APIRET os_set_modified(HFILE handle, int64_t seconds) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  if (static_cast<int64_t>(static_cast<time_t>(seconds)) != seconds) return EINVAL;
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_sec = static_cast<time_t>(seconds);
  return retry_eintr([&] { return futimens(fd, times); }) == 0 ? NO_ERROR : errno;
}

APIRET os_take_mode(const char* from, HFILE to) {
  struct stat st;
  if (stat(from, &st) != 0) return errno == ENOENT ? NO_ERROR : errno;
  int fd = fd_of(to);
  if (fd < 0) return EBADF;
  constexpr mode_t PERMISSION_BITS = 07777;
  // The owner first: a change of owner may clear the set-id bits.
  if (geteuid() == 0 && retry_eintr([&] { return fchown(fd, st.st_uid, st.st_gid); }) != 0)
    return errno;
  if (retry_eintr([&] { return fchmod(fd, st.st_mode & PERMISSION_BITS); }) != 0) return errno;
  return NO_ERROR;
}

APIRET os_follow_links(const char* path, char* out, size_t size) {
  constexpr int MAX_LINKS = 40;  // as the kernel counts a loop
  std::string at = path;
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (at.size() + 1 > size) return ENAMETOOLONG;
      std::memcpy(out, at.c_str(), at.size() + 1);
      return NO_ERROR;
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<size_t>(n));
    size_t slash = at.rfind('/');
    at = target[0] == '/' || slash == std::string::npos ? target : at.substr(0, slash + 1) + target;
  }
  return ELOOP;
}

bool os_process_exists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void os_user_ids(uint32_t* uid, uint32_t* gid) {
  *uid = getuid();
  *gid = getgid();
}

APIRET os_list_folder(const char* name, void (*each)(void* context, const char* entry),
                      void* context) {
  DIR* dir = opendir(name);
  if (dir == nullptr) return errno;
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) each(context, e->d_name);
  closedir(dir);
  return NO_ERROR;
}

namespace {

uint32_t fault_class_of(int fd) {
  if (fd < 0) return OS_FAULT_SLEEP;
  if (port_of(fd) != nullptr) return OS_FAULT_PORT;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? OS_FAULT_FILE : OS_FAULT_STREAM;
}

bool fault_hits(int fd, uint32_t op) {
  if (in_watch) return false;
  uint32_t fault_class = fault_class_of(fd);
  if ((fault.classes & fault_class) == 0 || (fault.ops & op) == 0) return false;
  uint32_t n = ++fault_calls;
  if (fault.watch != nullptr) {
    int saved = errno;
    in_watch = true;
    fault.watch(fault.context, fault_class, op, n);
    in_watch = false;
    errno = saved;
  }
  if (n != fault.nth) return false;
  fault_injected = true;
  errno = fault.error;
  return true;
}

}  // namespace

void os_fault_arm(const OS_FAULT& armed) {
  fault_armed = false;
  fault = armed;
  fault_calls = 0;
  fault_injected = false;
  fault_armed = true;
}

void os_fault_disarm() { fault_armed = false; }

uint32_t os_fault_count() { return fault_calls; }

bool os_fault_fired() { return fault_injected; }

namespace {

void raise_interrupt(int signal_number) {
  if (interrupt_signal == 0) interrupt_signal = signal_number;
  interrupt_waking = 1;
  if (wake_pipe[1] >= 0) {
    char byte = 1;
    (void)!write(wake_pipe[1], &byte, 1);  // a full pipe wakes already
  }
}

void on_interrupt(int signal_number) {
  if (interrupt_caught != 0) {  // a second interrupt: at once
    if (last_words != nullptr) last_words();
    _exit(128 + signal_number);
  }
  interrupt_caught = 1;
  raise_interrupt(signal_number);
}

}  // namespace

APIRET os_interrupt_init() {
  if (wake_pipe[0] >= 0) return NO_ERROR;
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
    return errno;
  }
  return NO_ERROR;
}

APIRET os_catch_interrupts() {
  APIRET rc = os_interrupt_init();
  if (rc != NO_ERROR) return rc;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NODEFER | SA_RESTART;  // a second signal must reach on_interrupt
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  // A file size limit, or a reader of standard output that went away, then
  // shows as a failed write, which the programs report and clean up after,
  // instead of killing them with the phone left in OBEX mode.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  return NO_ERROR;
}

int os_interrupted() { return interrupt_signal; }

bool os_interrupt_pending() { return interrupt_waking != 0; }

void os_interrupt_raise(int signal_number) { raise_interrupt(signal_number); }

void os_set_last_words(void (*hook)()) { last_words = hook; }

void os_interrupt_acknowledge() {
  interrupt_waking = 0;
  drain_wake_pipe();
}

void os_interrupt_clear() {
  interrupt_waking = 0;
  interrupt_signal = 0;
  interrupt_caught = 0;
  drain_wake_pipe();
}

// ---- Sockets ----

namespace {

// A socket's reads and writes never block: every wait is a poll.
APIRET make_nonblocking(int fd) {
  int flags = retry_eintr([&] { return fcntl(fd, F_GETFL); });
  if (flags < 0) return errno;
  return errno_of(retry_eintr([&] { return fcntl(fd, F_SETFL, flags | O_NONBLOCK); }));
}

// What a failed socket call says about the line: a peer that closed or
// reset it is a line that hung up.
APIRET socket_failure(int err) {
  return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ECONNABORTED
             ? OS_LINE_HUNG_UP
             : static_cast<APIRET>(err);
}

// A non-blocking connect, awaited at most `timeout_ms` (an interrupt ends
// it). NO_ERROR with *handle, or why; the socket is closed on failure.
APIRET finish_connect(int fd, const sockaddr* to, socklen_t len, uint32_t timeout_ms,
                      HFILE* handle) {
  APIRET rc = make_nonblocking(fd);
  if (rc == NO_ERROR && connect(fd, to, len) != 0) {
    rc = errno == EINPROGRESS || errno == EINTR ? NO_ERROR : static_cast<APIRET>(errno);
    short revents = 0;
    if (rc == NO_ERROR) rc = static_cast<APIRET>(poll_for(fd, POLLOUT, timeout_ms, &revents));
    if (rc == NO_ERROR && revents == 0) rc = ETIMEDOUT;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (rc == NO_ERROR && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) rc = errno;
    if (rc == NO_ERROR) rc = static_cast<APIRET>(err);
  }
  if (rc != NO_ERROR) {
    close(fd);
    return rc;
  }
  *handle = handle_of(fd);
  return NO_ERROR;
}

// 0 bytes, EAGAIN or a failure, as recv without waiting gives them.
ssize_t recv_now(int fd, void* buffer, size_t want, int flags = 0) {
  return retry_eintr([&] { return recv(fd, buffer, want, flags | MSG_DONTWAIT); });
}

// Whether the peer closed the connection with nothing left to read.
bool peer_closed(int fd) {
  char byte = 0;
  ssize_t n = recv_now(fd, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

APIRET os_tcp_connect(const char* host, uint16_t port, uint32_t timeout_ms, HFILE* handle) {
  if (host == nullptr || handle == nullptr) return EINVAL;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr)
    return OS_NO_SUCH_HOST;
  APIRET rc = EADDRNOTAVAIL;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = retry_eintr([&] { return socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0); });
    if (fd < 0) {
      rc = errno;
      continue;
    }
    // Requests and answers are small and take turns: no delay for either.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    rc = finish_connect(fd, a->ai_addr, a->ai_addrlen, timeout_ms, handle);
    if (rc == NO_ERROR || rc == OS_INTERRUPTED) break;
  }
  freeaddrinfo(found);
  return rc;
}

#ifdef VORN_HAVE_BLUETOOTH

namespace {

// BlueZ keeps an address with its last written byte first.
bdaddr_t bt_address(const uint8_t* address) {
  bdaddr_t b{};
  for (size_t i = 0; i < OS_BT_ADDRESS_LEN; ++i) b.b[OS_BT_ADDRESS_LEN - 1 - i] = address[i];
  return b;
}

// Whether the system has a Bluetooth adapter at all.
bool have_adapter() { return hci_get_route(nullptr) >= 0; }

}  // namespace

APIRET os_rfcomm_connect(const uint8_t* address, uint8_t channel, uint32_t timeout_ms,
                         HFILE* handle) {
  if (address == nullptr || handle == nullptr) return EINVAL;
  if (!have_adapter()) return OS_NO_ADAPTER;
  int fd = retry_eintr(
      [&] { return socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM); });
  if (fd < 0) return errno == EAFNOSUPPORT ? OS_NO_ADAPTER : static_cast<APIRET>(errno);
  sockaddr_rc to{};
  to.rc_family = AF_BLUETOOTH;
  to.rc_bdaddr = bt_address(address);
  to.rc_channel = channel;
  return finish_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, timeout_ms,
                        handle);
}

APIRET os_ftp_channel(const uint8_t* address, uint8_t* channel) {
  if (address == nullptr || channel == nullptr) return EINVAL;
  if (!have_adapter()) return OS_NO_ADAPTER;
  bdaddr_t any{};
  bdaddr_t target = bt_address(address);
  sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
  if (session == nullptr) return errno != 0 ? static_cast<APIRET>(errno) : EHOSTUNREACH;
  uuid_t service{};
  sdp_uuid16_create(&service, OBEX_FILETRANS_SVCLASS_ID);
  uint32_t range = 0x0000FFFF;  // every attribute
  sdp_list_t* search = sdp_list_append(nullptr, &service);
  sdp_list_t* attributes = sdp_list_append(nullptr, &range);
  sdp_list_t* records = nullptr;
  APIRET rc = OS_NO_SERVICE;
  if (sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records) != 0)
    rc = errno != 0 ? static_cast<APIRET>(errno) : EIO;
  for (sdp_list_t* r = records; r != nullptr; r = r->next) {
    auto* record = static_cast<sdp_record_t*>(r->data);
    sdp_list_t* protos = nullptr;
    if (rc == OS_NO_SERVICE && sdp_get_access_protos(record, &protos) == 0) {
      int found = sdp_get_proto_port(protos, RFCOMM_UUID);
      if (found > 0 && found <= UINT8_MAX) {
        *channel = static_cast<uint8_t>(found);
        rc = NO_ERROR;
      }
      for (sdp_list_t* p = protos; p != nullptr; p = p->next)
        sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
      sdp_list_free(protos, nullptr);
    }
    sdp_record_free(record);
  }
  sdp_list_free(records, nullptr);
  sdp_list_free(search, nullptr);
  sdp_list_free(attributes, nullptr);
  sdp_close(session);
  return rc;
}

#else

APIRET os_rfcomm_connect(const uint8_t*, uint8_t, uint32_t, HFILE*) { return OS_NO_BLUETOOTH; }
APIRET os_ftp_channel(const uint8_t*, uint8_t*) { return OS_NO_BLUETOOTH; }

#endif

APIRET os_socket_read(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  auto* buf = static_cast<uint8_t*>(buffer);
  uint32_t start = monotonic_ms();
  uint32_t have = 0;
  APIRET rc = NO_ERROR;
  while (have < want && rc == NO_ERROR) {
    ssize_t n = recv_now(fd, buf + have, want - have);
    if (n > 0) {
      have += static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) {  // the peer closed the connection
      rc = OS_LINE_HUNG_UP;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      rc = socket_failure(errno);
      break;
    }
    uint32_t spent = monotonic_ms() - start;
    if (spent >= port_read_timeout_ms) break;
    short revents = 0;
    rc = static_cast<APIRET>(poll_input(fd, port_read_timeout_ms - spent, &revents));
  }
  *got = have;
  return rc;
}

APIRET os_socket_read_queued(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  *got = 0;
  ssize_t n = recv_now(fd, buffer, want);
  if (n == 0 && want > 0) return OS_LINE_HUNG_UP;  // the peer closed the connection
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NO_ERROR : socket_failure(errno);
  *got = static_cast<uint32_t>(n);
  return NO_ERROR;
}

APIRET os_socket_write(HFILE handle, const void* bytes, uint32_t count, uint32_t* written) {
  int fd = fd_of(handle);
  if (fd < 0 || written == nullptr) return EBADF;
  const auto* p = static_cast<const uint8_t*>(bytes);
  APIRET rc = NO_ERROR;
  uint32_t done = 0;
  uint32_t moved_at = monotonic_ms();
  while (done < count && rc == NO_ERROR) {
    ssize_t n =
        retry_eintr([&] { return send(fd, p + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      moved_at = monotonic_ms();
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      rc = n == 0 ? OS_LINE_HUNG_UP : socket_failure(errno);
      break;
    }
    rc = await_room(fd, moved_at);
  }
  *written = done;
  return rc;
}

APIRET os_socket_wait_input(HFILE handle, uint32_t ms, uint32_t* ready) {
  int fd = fd_of(handle);
  if (fd < 0 || ready == nullptr) return EBADF;
  short revents = 0;
  *ready = 0;
  APIRET rc = static_cast<APIRET>(poll_input(fd, ms, &revents));
  if (rc != NO_ERROR || revents == 0) return rc;
  // Readable with nothing to read: the peer is gone.
  if (peer_closed(fd)) return OS_LINE_HUNG_UP;
  *ready = 1;
  return NO_ERROR;
}

APIRET os_socket_queued(HFILE handle, uint32_t* count) {
  int fd = fd_of(handle);
  if (fd < 0 || count == nullptr) return EBADF;
  int n = 0;
  APIRET rc = ioctl_retry(fd, FIONREAD, &n);
  if (rc != NO_ERROR) return socket_failure(static_cast<int>(rc));
  if (n == 0 && peer_closed(fd)) return OS_LINE_HUNG_UP;
  *count = static_cast<uint32_t>(n > 0 ? n : 0);
  return NO_ERROR;
}

APIRET os_socket_drop_input(HFILE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  uint8_t scratch[4096];
  while (recv_now(fd, scratch, sizeof scratch) > 0) {
  }
  return NO_ERROR;
}
