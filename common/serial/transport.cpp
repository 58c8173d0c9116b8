#include "common/serial/transport.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/serial/modem.h"

namespace {

constexpr int32_t NO_LIMIT = -2;  // internal: the untimed receive
constexpr uint32_t UNTIMED_STEP_MS = 1000;

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// Sleeps until input arrives or `ms` passed. When the wait ends early with
// no input (the peer hung up, or no port), it still rests one short step,
// so that a dead line never makes the loop spin.
void wait_input(port_handle handle, uint32_t ms) {
  uint32_t ready = 0;
  if (DosWaitInput(handle, ms, &ready) != NO_ERROR || ready == 0) DosSleep(TRANSPORT_PART_STEP_MS);
}

// Waits until at least `need` bytes are queued. A timed wait gives up after
// (limit + 1) steps of 100 ms; a negative limit at the first check.
int wait_queued(port_handle handle, int need, int32_t limit, bool timed) {
  uint32_t start = ms_count();
  uint64_t bound = timed ? (static_cast<uint64_t>(limit) + 1) * TRANSPORT_POLL_MS : 0;
  for (;;) {
    int queued = v24HaveData(handle);
    if (queued >= need) return 0;
    uint32_t left = UNTIMED_STEP_MS;
    if (timed) {
      uint32_t spent = ms_count() - start;
      if (limit < 0 || spent >= bound) return VORN_ERR_NOTHING;
      left = static_cast<uint32_t>(std::min<uint64_t>(bound - spent, UNTIMED_STEP_MS));
    }
    if (queued > 0) {
      DosSleep(TRANSPORT_PART_STEP_MS);  // part of it is here: the rest follows soon
    } else {
      wait_input(handle, left);
    }
  }
}

int read_exactly(port_handle handle, uint8_t* into, uint32_t count) {
  int n = v24Read(handle, into, count);
  if (n == 0) return VORN_ERR_NOTHING;
  return n == static_cast<int>(count) ? 0 : VORN_ERR_FAILED;
}

int receive(obex_packet* p, port_handle handle, int32_t limit, bool timed) {
  p->len = 0;
  if (p->size < OBEX_HEAD_LEN) return VORN_ERR_NO_ROOM;
  int rc = wait_queued(handle, OBEX_HEAD_LEN, limit, timed);
  if (rc == 0) rc = read_exactly(handle, p->buf, OBEX_HEAD_LEN);
  if (rc != 0) return rc;
  uint32_t length = (static_cast<uint32_t>(p->buf[1]) << 8) | p->buf[2];
  p->len = length;
  if (length < OBEX_HEAD_LEN) return VORN_ERR_FAILED;  // describes no packet
  if (p->size < length) return VORN_ERR_NO_ROOM;
  if (length == OBEX_HEAD_LEN) return 0;
  uint32_t rest = length - OBEX_HEAD_LEN;
  rc = wait_queued(handle, static_cast<int>(rest), limit, timed);
  if (rc != 0) return rc;
  return read_exactly(handle, p->buf + OBEX_HEAD_LEN, rest);
}

}  // namespace

int vorn_packet_send(const obex_packet* p, port_handle handle) {
  trace_entry("vorn_packet_send");
  int n = v24Write(handle, p->buf, p->len);
  return n == static_cast<int>(p->len) ? 0 : VORN_ERR_FAILED;
}

int vorn_packet_recieve(obex_packet* p, port_handle handle) {
  trace_entry("vorn_packet_recieve");
  return receive(p, handle, NO_LIMIT, false);
}

int vorn_packet_recieve_t(obex_packet* p, port_handle handle, int32_t limit) {
  trace_entry("vorn_packet_recieve_t");
  return receive(p, handle, limit, true);
}
