#include "common/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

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
      return poll(pfd, count, spent >= ms ? 0 : static_cast<int>(ms - spent));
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
    ssize_t n = retry_eintr([&] { return read(fd, buf + have, want - have); });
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
    ssize_t n = retry_eintr([&] { return read(fd, buf + have, want - have); });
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
    ssize_t n = retry_eintr([&] { return write(fd, p + done, count - done); });
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      moved_at = monotonic_ms();
      continue;
    }
    if (n == 0 || errno != EAGAIN) {
      rc = n == 0 ? EIO : errno;
      break;
    }
    uint32_t spent = monotonic_ms() - moved_at;
    short revents = 0;
    if (spent >= port_write_timeout_ms) {
      rc = OS_WRITE_TIMED_OUT;
    } else {
      int polled = poll_for(fd, POLLOUT, port_write_timeout_ms - spent, &revents);
      if (polled == static_cast<int>(OS_INTERRUPTED)) rc = OS_INTERRUPTED;
      if (polled == 0 && hung_up(revents)) rc = OS_LINE_HUNG_UP;
    }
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
    ssize_t n = retry_eintr([&] { return write(fd, p + done, count - done); });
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
    int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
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

APIRET os_list_folder(const char* name, void (*each)(void* context, const char* entry),
                      void* context) {
  DIR* dir = opendir(name);
  if (dir == nullptr) return errno;
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) each(context, e->d_name);
  closedir(dir);
  return NO_ERROR;
}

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
