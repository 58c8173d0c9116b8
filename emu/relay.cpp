// The emulated phone's relay to a real OBEX server.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "emu/families.h"
#include "emu/relay.h"

namespace {

// Carries OBEX packets between the phone and a TCP server. A request is written whole and its
// opcode remembered; the bytes that come back are gathered in relay_in, cut into packets by their
// length field and queued through send_response. relay_fd is -1 while there is no connection, and
// closing also forgets the pending request and any partial packet.
constexpr int64_t RELAY_CONNECT_NS = 5 * NS_PER_S;
constexpr int RELAY_RETRY_MS = 100;

}  // namespace

// Tries each address in turn, then waits 100 ms and resolves the name again, so a server that
// starts a little late is still found. The deadline is tested after a round, so at least one is
// made unless a stop was already requested.
bool relay_connect(Phone* ph) {
  size_t colon = ph->opt.relay.rfind(':');
  std::string host = ph->opt.relay.substr(0, colon);
  std::string port = ph->opt.relay.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  int64_t give_up = now_ns() + RELAY_CONNECT_NS;
  while (!stop_requested()) {
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
          freeaddrinfo(res);
          ph->relay_fd = fd;
          ph->relay_in.clear();
          ph->relay_pending = false;
          return true;
        }
        close(fd);
      }
      freeaddrinfo(res);
    }
    if (now_ns() >= give_up) break;
    poll(nullptr, 0, RELAY_RETRY_MS);
  }
  fprintf(stderr, "vorn_phone: cannot connect to %s\n", ph->opt.relay.c_str());
  return false;
}

void relay_close(Phone* ph) {
  if (ph->relay_fd >= 0) close(ph->relay_fd);
  ph->relay_fd = -1;
  ph->relay_pending = false;
  ph->relay_in.clear();
}

void relay_forward(Phone* ph, const std::string& req) {
  if (ph->relay_fd < 0) {
    fprintf(stderr, "vorn_phone: no relay connection, request dropped\n");
    return;
  }
  size_t done = 0;
  while (done < req.size()) {
    ssize_t w = write(ph->relay_fd, req.data() + done, req.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      perror("vorn_phone: relay write");
      relay_close(ph);
      return;
    }
    done += static_cast<size_t>(w);
  }
  // Set only once the whole request is written; a failed write has closed the relay instead.
  ph->relay_pending = true;
  ph->relay_op = static_cast<uint8_t>(req[0]);
}

void relay_read(Phone* ph) {
  char buf[READ_BLOCK];
  ssize_t r = read(ph->relay_fd, buf, sizeof buf);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (r <= 0) {
    if (ph->relay_pending) fprintf(stderr, "vorn_phone: the OBEX server closed the connection\n");
    relay_close(ph);
    return;
  }
  ph->relay_in.append(buf, static_cast<size_t>(r));
  while (ph->relay_in.size() >= HEAD_LEN) {
    // Big-endian and counting the head itself: 01 05 means 261 bytes in all.
    size_t len = static_cast<size_t>(static_cast<uint8_t>(ph->relay_in[1]) << 8 |
                                     static_cast<uint8_t>(ph->relay_in[2]));
    if (len < HEAD_LEN) {
      fprintf(stderr, "vorn_phone: the OBEX server sent garbage\n");
      relay_close(ph);
      return;
    }
    // The rest of the packet is still to come; its start waits in relay_in for the next call.
    if (ph->relay_in.size() < len) return;
    send_response(ph, ph->relay_in.substr(0, len));
    ph->relay_in.erase(0, len);
    // Read before the flag is cleared. relay_op keeps its value after the answer, so without the
    // flag a later unasked packet would end the session again.
    bool was_disconnect = ph->relay_pending && ph->relay_op == OP_DISCONNECT;
    ph->relay_pending = false;
    if (was_disconnect) {
      obex_session_ended(ph, true);
      return;
    }
  }
}
