#include "common/os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "common/os/calls.h"

using namespace os_internal;

namespace {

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

}  // namespace

namespace os_internal {

int poll_for(int fd, short events, uint32_t ms, short* revents, bool interruptible) {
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

}  // namespace os_internal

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
