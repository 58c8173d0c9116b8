#include "common/os/os.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/calls.h"
#include "common/os/interrupt.h"

using namespace os_internal;

namespace os_internal {

int poll_for(int fd, short events, uint32_t ms, short* revents, bool interruptible) {
  uint32_t start = monotonic_ms();
  pollfd pfd[1 + INTERRUPT_WAKE_HANDLES] = {{fd, events, 0}};
  nfds_t count = 1;
  if (interruptible) count += static_cast<nfds_t>(interrupt_wake_handles(pfd + 1));
  *revents = 0;
  int r = 0;
  for (;;) {
    r = retry_eintr([&] {
      if (interruptible && interrupt_waking()) {
        errno = static_cast<int>(OS_INTERRUPTED);
        return -2;  // not EINTR: no retry
      }
      uint32_t spent = monotonic_ms() - start;
      for (auto& p : pfd) p.revents = 0;
      return faulted(fd, OS_FAULT_WAIT)
                 ? -1
                 : poll(pfd, count, spent >= ms ? 0 : static_cast<int>(ms - spent));
    });
    // A wake byte of an interrupt already acknowledged (a raise that raced
    // with the acknowledge) wakes nothing: dropped, and the wait goes on.
    bool stale = r > 0 && pfd[0].revents == 0 && !interrupt_waking();
    if (!stale) break;
    interrupt_drop_stale();
  }
  if (r == -2) return static_cast<int>(OS_INTERRUPTED);
  if (r < 0) return errno;
  if (interruptible && interrupt_waking()) return static_cast<int>(OS_INTERRUPTED);
  *revents = pfd[0].revents;
  return 0;
}

int poll_input(int fd, uint32_t ms, short* revents) { return poll_for(fd, POLLIN, ms, revents); }

}  // namespace os_internal

APIRET DosSleep(uint32_t ms) {
  // While an interrupt may come, the sleep is a wait on the wake pipes alone.
  pollfd wakes[INTERRUPT_WAKE_HANDLES];
  if (interrupt_wake_handles(wakes) > 0) {
    short revents = 0;
    int r = poll_for(-1, 0, ms, &revents);
    return static_cast<APIRET>(r);
  }
  if (interrupt_waking()) return OS_INTERRUPTED;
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
