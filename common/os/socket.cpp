/*
 * Gives TCP connections the handles, time-outs and result codes that the serial line uses, so that
 * a closed or reset peer reads as OS_LINE_HUNG_UP. A connection comes from os_tcp_connect, which
 * tries the resolved addresses in turn through finish_connect, or from os_socket_adopt, which
 * duplicates an existing descriptor. Reads and writes first move what they can without blocking
 * and poll only on EAGAIN. They share the port time-outs with the serial code, the write side
 * through await_room.
 */
#include "common/os/os.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os/calls.h"

using namespace os_internal;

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

// 0 bytes, EAGAIN or a failure, as recv without waiting gives them.
ssize_t recv_now(int fd, void* buffer, size_t want, int flags = 0) {
  // MSG_DONTWAIT is given on each call because an adopted socket never went through
  // make_nonblocking.
  return retry_eintr([&] { return recv(fd, buffer, want, flags | MSG_DONTWAIT); });
}

// Whether the peer closed the connection with nothing left to read.
bool peer_closed(int fd) {
  char byte = 0;
  // MSG_PEEK leaves the byte queued for the next real read. A socket error other than "nothing
  // yet" counts as closed too.
  ssize_t n = recv_now(fd, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

namespace os_internal {

// Takes over fd: on failure it is closed here, on success it lives on as *handle, which is written
// only then.
APIRET finish_connect(int fd, const sockaddr* to, socklen_t len, uint32_t timeout_ms,
                      HFILE* handle) {
  APIRET rc = make_nonblocking(fd);
  if (rc == NO_ERROR && connect(fd, to, len) != 0) {
    // After EINTR the connect carries on in the background, so it is awaited like EINPROGRESS; a
    // second connect would fail with EALREADY.
    rc = errno == EINPROGRESS || errno == EINTR ? NO_ERROR : static_cast<APIRET>(errno);
    short revents = 0;
    if (rc == NO_ERROR) rc = static_cast<APIRET>(poll_for(fd, POLLOUT, timeout_ms, &revents));
    if (rc == NO_ERROR && revents == 0) rc = ETIMEDOUT;
    int err = 0;
    socklen_t err_len = sizeof err;
    // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // which, with 0 for connected.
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

}  // namespace os_internal

APIRET os_tcp_connect(const char* host, uint16_t port, uint32_t timeout_ms, HFILE* handle) {
  if (host == nullptr || handle == nullptr) return EINVAL;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr)
    return OS_NO_SUCH_HOST;
  // The result of the last address tried is the one returned. Each address gets the whole
  // timeout_ms, so two silent ones at 5000 ms can take about 10 seconds.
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
    // An interrupt ends the whole attempt instead of moving on to the next address.
    if (rc == NO_ERROR || rc == OS_INTERRUPTED) break;
  }
  freeaddrinfo(found);
  return rc;
}

// Running out of time is not an error: with 10 bytes wanted and 4 received, the result is NO_ERROR
// and *got is 4. Bytes that came before a hang-up or failure are counted in *got too.
APIRET os_socket_read(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  auto* buf = static_cast<uint8_t*>(buffer);
  uint32_t timeout_ms = os_port_read_timeout();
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
    // Measured from the start of the read, so arriving bytes do not extend the time-out. Unsigned
    // subtraction stays right across a wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    uint32_t spent = monotonic_ms() - start;
    if (spent >= timeout_ms) break;
    short revents = 0;
    rc = static_cast<APIRET>(poll_input(fd, timeout_ms - spent, &revents));
  }
  *got = have;
  return rc;
}

APIRET os_socket_read_queued(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  *got = 0;
  ssize_t n = recv_now(fd, buffer, want);
  // A recv of zero bytes also returns 0, so only a request for at least one byte can show a close.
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
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which socket_failure reports
    // as a hang-up, instead of a SIGPIPE.
    ssize_t n =
        retry_eintr([&] { return send(fd, p + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      // Progress restarts the write time-out, so it limits a stall and not the length of the whole
      // write.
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
  // A wait that runs out returns NO_ERROR with *ready still 0, so callers must look at both.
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
  // A count of 0 looks the same for an idle peer and a closed one; the peek tells them apart.
  if (n == 0 && peer_closed(fd)) return OS_LINE_HUNG_UP;
  *count = static_cast<uint32_t>(n > 0 ? n : 0);
  return NO_ERROR;
}

APIRET os_socket_drop_input(HFILE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  uint8_t scratch[4096];
  // At most SOCKET_DROP_LIMIT bytes: a peer that never stops sending must
  // not hold the drop for ever.
  for (size_t dropped = 0; dropped < SOCKET_DROP_LIMIT;) {
    ssize_t n = recv_now(fd, scratch, sizeof scratch);
    // An empty queue, a close and a failure all end the drop alike, and the result is still
    // NO_ERROR.
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  return NO_ERROR;
}

APIRET os_socket_adopt(int fd, HFILE* handle) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return EBADF;
  if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
  // The handle gets a descriptor of its own, so the caller still owns fd and both must be closed.
  // Status flags are shared between the two, and none is changed here.
  int own = retry_eintr([&] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (own < 0) return static_cast<APIRET>(errno);
  *handle = handle_of(own);
  return NO_ERROR;
}
