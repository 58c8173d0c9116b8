#include "common/serial/transport.h"

#include <algorithm>
#include <cstring>

#include "common/log/log.h"

namespace {

// How long a receive may wait, since when the line is quiet, and how much
// of the packet is in.
struct wait_rule {
  int32_t limit;
  uint32_t quiet_since;  // the start, or when the last byte of the packet came
  uint32_t received = 0;
  uint32_t started = 0;      // when the receive began
  uint32_t deadline_ms = 0;  // the whole packet by then; 0: none yet (its head has not come)
};

// However steady, a packet takes at most this: 20 s and twice its bytes'
// time on the line, or 60 s where the line's rate is not known.
constexpr uint32_t DEADLINE_BASE_MS = 20000;
constexpr uint32_t DEADLINE_UNKNOWN_RATE_MS = 60000;
constexpr uint64_t BITS_A_BYTE = 10;  // start, 8 data bits, stop
constexpr uint64_t DEADLINE_FACTOR = 2;

uint32_t packet_deadline(uint32_t bit_rate, uint32_t length) {
  if (bit_rate == 0) return DEADLINE_UNKNOWN_RATE_MS;
  uint64_t line_ms = length * BITS_A_BYTE * 1000 / bit_rate;
  return DEADLINE_BASE_MS + static_cast<uint32_t>(DEADLINE_FACTOR * line_ms);
}

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// Tells the port's watcher, when it has one, how far the packet came.
void tell(const v24_port* port, uint32_t received) {
  if (port->receiving != nullptr) port->receiving(port->receiving_context, received);
}

// The silence a rule allows, in milliseconds.
uint64_t silence_bound_ms(const wait_rule& rule) {
  return (static_cast<uint64_t>(rule.limit) + 1) * TRANSPORT_POLL_MS;
}

// Waits until bytes are queued; their count in *queued. 0, or -3 when the
// silence limit ran out, -4 when the line is lost.
int await_bytes(v24_port* port, const wait_rule& rule, uint32_t* queued) {
  bool woke_for_input = false;
  for (;;) {
    int n = v24HaveData(port);
    if (n < 0) return VR_LINE_LOST;
    if (n > 0) {
      *queued = static_cast<uint32_t>(n);
      return VR_OK;
    }
    // Woken for input that the count does not show: rest a moment, so
    // that such a line cannot make this loop spin.
    if (woke_for_input) DosSleep(1);
    if (rule.deadline_ms != 0 && ms_count() - rule.started > rule.deadline_ms)
      return VR_TOO_SLOW;
    uint64_t bound = silence_bound_ms(rule);
    uint32_t quiet = ms_count() - rule.quiet_since;
    // Strictly more: the counter's whole milliseconds never cut the wait short.
    if (rule.limit < 0 || quiet > bound) return VR_NOTHING;
    auto wait = static_cast<uint32_t>(std::min<uint64_t>(bound + 1 - quiet, TRANSPORT_POLL_MS));
    uint32_t ready = 0;
    APIRET rc = v24WaitInput(port, wait, &ready);
    if (rc == OS_LINE_HUNG_UP) return VR_LINE_LOST;
    if (rc == OS_INTERRUPTED) return VR_INTERRUPTED;
    if (rc != NO_ERROR) return VR_FAILED;
    woke_for_input = ready != 0;
    if (!ready) {
      // The phone is slow: bring the log up to date meanwhile, and tell the
      // watcher that the time passes.
      log_flush();
      tell(port, rule.received);
    }
  }
}

// Reads the packet's bytes into `buf` as they arrive, from byte
// `rule->received` up to byte `end`, never more. With `code` (the packet's
// first byte, once read) a byte that cannot start a response ends it at
// once: text ("<html>") would otherwise announce a length made of letters
// and be waited for. What is queued is taken in one read; only an empty
// queue (or a failed read, which the wait then names) is waited for, so a
// packet that streams in costs one call a piece. An interrupt is looked
// at before each read, so a cancel ends a packet that never stops coming.
int fill(v24_port* port, uint8_t* buf, uint32_t end, wait_rule* rule,
         const uint8_t* code = nullptr) {
  while (rule->received < end) {
    if (os_interrupt_pending()) return VR_INTERRUPTED;
    int n = v24ReadQueued(port, buf + rule->received, end - rule->received);
    if (n <= 0) {
      uint32_t queued = 0;
      int rc = await_bytes(port, *rule, &queued);
      if (rc != VR_OK) return rc;
      n = v24Read(port, buf + rule->received, std::min(queued, end - rule->received));
      if (n < 0) return v24FailureResult(port);
      if (n == 0) return VR_NOTHING;
    }
    rule->quiet_since = ms_count();
    if (code != nullptr && *code < OBEX_FIRST_CODE_BYTE) return VR_FAILED;
    rule->received += static_cast<uint32_t>(n);
    tell(port, rule->received);
  }
  return VR_OK;
}

// The dropped bytes in the noise's lines: true when a line ended the
// receive (it stays in noise->line).
bool noise_ends(receive_noise* noise, const uint8_t* from, const uint8_t* to) {
  if (noise == nullptr || noise->ends == nullptr) return false;
  for (const uint8_t* b = from; b < to; ++b) {
    if (*b != '\r' && *b != '\n') {
      if (noise->line.size() < NOISE_LINE_MAX) noise->line += static_cast<char>(*b);
      continue;
    }
    if (!noise->line.empty() && noise->ends(noise->line.c_str())) return true;
    noise->line.clear();
  }
  return false;
}

// Drops bytes that cannot start a response; leaves the first bytes of the
// head at `head`, their count in rule->received; with `noise`, a dropped
// line may end it (VR_FAILURE_LINE). Noise is no answer: a line that never
// stops sending it ends the receive by the silence bound (VR_NOTHING), as
// a silent one does.
int skip_noise(v24_port* port, uint8_t* head, wait_rule* rule, receive_noise* noise) {
  for (;;) {
    uint32_t queued = 0;
    int rc = await_bytes(port, *rule, &queued);
    if (rc != VR_OK) return rc;
    int n = v24Read(port, head, std::min<uint32_t>(queued, OBEX_HEAD_LEN));
    if (n < 0) return v24FailureResult(port);
    if (n == 0) return VR_NOTHING;
    const uint8_t* start =
        std::find_if(head, head + n, [](uint8_t b) { return b >= OBEX_FIRST_CODE_BYTE; });
    if (noise_ends(noise, head, start)) return VR_FAILURE_LINE;
    if (start == head + n && ms_count() - rule->quiet_since > silence_bound_ms(*rule))
      return VR_NOTHING;
    if (start != head + n) {
      auto have = static_cast<uint32_t>(head + n - start);
      memmove(head, start, have);
      rule->quiet_since = ms_count();
      rule->received = have;
      return VR_OK;
    }
  }
}

// The packet from the byte `rule->received` on (the bytes before it in buf
// already): its head, then the rest by the deadline its length gives.
int receive(obex_packet* p, v24_port* port, wait_rule* rule, bool skip, receive_noise* noise) {
  p->len = 0;
  if (p->size < OBEX_HEAD_LEN) return VR_NO_ROOM;
  if (!v24IsOpen(port)) return VR_FAILED;
  if (os_interrupt_pending()) return VR_INTERRUPTED;
  int rc = skip && rule->received == 0 ? skip_noise(port, p->buf, rule, noise) : VR_OK;
  if (rc == VR_OK && rule->received < OBEX_HEAD_LEN)
    rc = fill(port, p->buf, OBEX_HEAD_LEN, rule, p->buf);
  if (rc != VR_OK) return rc;
  uint32_t length = (static_cast<uint32_t>(p->buf[1]) << 8) | p->buf[2];
  p->len = length;
  if (length < OBEX_HEAD_LEN) return VR_FAILED;  // describes no packet
  if (p->size < length) return VR_NO_ROOM;
  rule->deadline_ms = packet_deadline(port->bit_rate, length - rule->received);
  return fill(port, p->buf, length, rule);
}

// A receive's rule from now, with `arrived` bytes of the packet in already.
wait_rule rule_from_now(int32_t limit, uint32_t arrived) {
  uint32_t now = ms_count();
  return {limit, now, arrived, now};
}

int receive_telling(obex_packet* p, v24_port* port, wait_rule rule, bool skip, uint32_t* arrived,
                    receive_noise* noise = nullptr) {
  int rc = receive(p, port, &rule, skip, noise);
  if (arrived != nullptr) *arrived = rule.received;
  return rc;
}

}  // namespace

// Nothing new goes out while an interrupt waits for its clean-up: the
// request would have an answer that nobody reads.
int vorn_packet_send(const obex_packet* p, v24_port* port) {
  trace_entry("vorn_packet_send");
  if (os_interrupt_pending()) return VR_INTERRUPTED;
  int n = v24Write(port, p->buf, p->len);
  if (n < 0) return v24FailureResult(port);
  return n == static_cast<int>(p->len) ? VR_OK : VR_FAILED;
}

int vorn_packet_receive_t(obex_packet* p, v24_port* port, int32_t limit, uint32_t* arrived) {
  trace_entry("vorn_packet_receive_t");
  return receive_telling(p, port, rule_from_now(limit, 0), false, arrived);
}

int vorn_packet_receive_skip(obex_packet* p, v24_port* port, int32_t limit, receive_noise* noise) {
  trace_entry("vorn_packet_receive_skip");
  return receive_telling(p, port, rule_from_now(limit, 0), true, nullptr, noise);
}

int vorn_packet_receive_rest(obex_packet* p, v24_port* port, uint32_t arrived, int32_t limit) {
  trace_entry("vorn_packet_receive_rest");
  if (arrived > p->size) return VR_FAILED;  // no receive into this buffer left that
  return receive_telling(p, port, rule_from_now(limit, arrived), false, nullptr, nullptr);
}
