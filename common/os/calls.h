// Inside the OS layer only (common/os/*.cpp): the helpers its files share.
// The layers above cannot include it (a private header of the layer:
// common/CMakeLists.txt); os.h is the layer's one front.
//
//   retry_eintr     the call's result, the call made again after EINTR (the
//                   one place where that is done): -1 with errno on failure
//   faulted         whether the tests' fault hook fails this call (errno set)
//   fd_of, handle_of  a handle is a descriptor plus one
//   errno_of        NO_ERROR, or errno after a call that returned below 0
//   ioctl_retry     NO_ERROR, or the errno of the device control
//   monotonic_ms    a millisecond counter that wraps (clock.cpp)
//   poll_for        0 with *revents, OS_INTERRUPTED, or errno (os.cpp)
//   poll_input      poll_for for input
//   hung_up         whether poll's events say the peer is gone
//   is_port, open_port, read_port, write_port, release_port, await_room:
//                   the serial devices we opened (serial.cpp), below
//   finish_connect  a socket's connect awaited (socket.cpp), below
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/os/os.h"

namespace os_internal {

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

// The fault hook of the tests (os.h; fault.cpp): whether it is armed, and
// whether this call is to fail instead of being made (errno set then).
extern std::atomic<bool> fault_armed;
bool fault_hits(int fd, uint32_t op);
inline bool faulted(int fd, uint32_t op) {
  return fault_armed.load(std::memory_order_relaxed) && fault_hits(fd, op);
}

inline int fd_of(HFILE handle) { return static_cast<int>(handle) - 1; }
inline HFILE handle_of(int fd) { return static_cast<HFILE>(fd) + 1; }

inline APIRET errno_of(int r) { return r < 0 ? static_cast<APIRET>(errno) : NO_ERROR; }

inline APIRET ioctl_retry(int fd, unsigned long request, void* arg) {
  return errno_of(retry_eintr([&] { return ioctl(fd, request, arg); }));
}

uint32_t monotonic_ms();

// poll() for `events`, resumed after a signal with the time that is left.
// With `interruptible`, a pending interrupt ends it at once with
// OS_INTERRUPTED (and ends it when one comes).
int poll_for(int fd, short events, uint32_t ms, short* revents, bool interruptible = true);
int poll_input(int fd, uint32_t ms, short* revents);
inline bool hung_up(short revents) { return (revents & (POLLHUP | POLLERR)) != 0; }

// The serial devices: whether `fd` is one we opened; the open (DosOpen's
// device case); a read with the read time-out; a write with the write
// time-out; the line's settings and lock given back before a close (nothing
// for another descriptor; safe in a signal handler); and a line or socket
// that took nothing of a write, awaited until the write time-out since the
// last byte it took (NO_ERROR to write again, else OS_WRITE_TIMED_OUT,
// OS_INTERRUPTED or OS_LINE_HUNG_UP).
bool is_port(int fd);
APIRET open_port(const char* name, HFILE* handle, uint32_t* action);
APIRET read_port(int fd, uint8_t* buf, uint32_t want, uint32_t* got);
APIRET write_port(int fd, const uint8_t* p, uint32_t count, uint32_t* written);
void release_port(int fd);
APIRET await_room(int fd, uint32_t moved_at);

// A non-blocking connect, awaited at most `timeout_ms` (an interrupt ends
// it). NO_ERROR with *handle, or why; the socket is closed on failure.
APIRET finish_connect(int fd, const sockaddr* to, socklen_t len, uint32_t timeout_ms,
                      HFILE* handle);

}  // namespace os_internal
