// Fuzzes what the port layer reads off the line: any byte stream arrives on
// a pseudo-terminal (the fuzzer writes it on the master; the code under test
// has opened the slave with v24OpenPort, as it opens a real port), and a few
// operations chosen by the input read it: the packet receives (plain, and
// the one that skips noise before the first response), vorn_waitFor_t with
// the modem's reply lines, the line read v24Gets_t and v24Read.
//
// Input: byte 0 gives the number of operations (low 3 bits, + 1), then one
// byte per operation (low 3 bits the kind, high 5 bits its parameter), then
// the stream (at most STREAM_MAX bytes, so the master's write never blocks).
//
// The whole stream is queued before the first operation and nothing more
// arrives, so each operation's outcome is known in advance: a model of the
// documented behaviour gives its result and how many bytes it takes off the
// queue, and both are checked, with the packet's len and bytes. So no read
// returns more than asked or reads beyond the announced length, results stay
// in their documented sets, and len is 0 before the head and what the head
// announced after it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/os/os.h"
#include "common/dialogue/modem.h"
#include "common/serial/transport.h"
#include "common/serial/v24.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_pty.h"
#include "tests/support/harness.h"

namespace {

constexpr size_t STREAM_MAX = 3900;      // below the tty's 4096-byte input buffer
constexpr uint32_t READ_TIMEOUT_MS = 2;  // silence on the line costs this much
// A line wait runs to its total after the stream's silence: short, so that
// an input costs little, and long enough to read a whole queued stream.
constexpr uint32_t WAIT_TOTAL_MS = 100;
constexpr int QUEUE_WAIT_STEPS = 20000;  // 100 us each, for the stream to be queued
constexpr size_t MAX_OPS = 8;
constexpr uint32_t HEAD = 3;
constexpr int32_t LINE_LIMIT = MODEM_LINE_LIMIT;

const uint32_t PACKET_SIZES[8] = {0, 2, 3, 5, 16, 255, 2048, 65535};

harness::PtyPair pty;  // its slave_keep: the tty never sees a hang-up
v24_port port;

int queued() { return queued_on(pty.slave_keep); }

// Puts the stream on the line and waits until all of it is queued.
void send_stream(const uint8_t* bytes, size_t n) {
  check(harness::write_all(pty.master, std::string(reinterpret_cast<const char*>(bytes), n)),
        "the master refused the stream", static_cast<long>(n));
  for (int waited = 0; queued() < static_cast<int>(n); ++waited) {
    check(waited < QUEUE_WAIT_STEPS, "the stream never got queued", queued(), static_cast<long>(n));
    usleep(100);
  }
}

// The line as the model sees it: the stream and how much of it was read.
struct Line {
  const uint8_t* bytes;
  size_t size;
  size_t pos = 0;
  size_t left() const { return size - pos; }
};

struct Expect {
  int result;
  size_t taken;
  uint32_t len = 0;  // receives: len afterwards
};

// A receive takes the bytes as they are queued, never beyond the announced
// length: a packet cut by the end of the stream is taken as far as it goes,
// then the wait for the rest runs out. A first byte below 0x80 starts no
// response: the receive fails after the read that brought it (the head's
// bytes that were queued), without waiting for more.
Expect model_receive(const Line& l, uint32_t size) {
  if (size < HEAD) return {VR_NO_ROOM, 0, 0};
  if (l.left() > 0 && l.bytes[l.pos] < OBEX_FIRST_CODE_BYTE)
    return {VR_FAILED, l.left() < HEAD ? l.left() : HEAD, 0};
  if (l.left() < HEAD) return {VR_NOTHING, l.left(), 0};
  uint32_t announced = (static_cast<uint32_t>(l.bytes[l.pos + 1]) << 8) | l.bytes[l.pos + 2];
  if (announced < HEAD) return {VR_FAILED, HEAD, announced};
  if (size < announced) return {VR_NO_ROOM, HEAD, announced};
  if (l.left() < announced) return {VR_NOTHING, l.left(), announced};
  return {0, announced, announced};
}

// The receive that skips noise: bytes below 0x80 before the head are read
// (three at a time, never beyond the head) and dropped; then it is the
// plain receive. A stream of noise alone is taken whole, and then nothing
// more comes. `*skipped` is the count dropped.
Expect model_receive_skip(const Line& l, uint32_t size, size_t* skipped) {
  *skipped = 0;
  if (size < HEAD) return {VR_NO_ROOM, 0, 0};
  while (*skipped < l.left() && l.bytes[l.pos + *skipped] < OBEX_FIRST_CODE_BYTE) ++*skipped;
  if (*skipped == l.left()) return {VR_NOTHING, l.left(), 0};
  Line rest = l;
  rest.pos += *skipped;
  Expect e = model_receive(rest, size);
  e.taken += *skipped;
  return e;
}

// A line read: up to `limit` bytes, through the first line feed, or what
// there is (the whole stream is queued, so only the end of it ends a line
// early).
Expect model_gets(const Line& l, int32_t limit) {
  if (limit < 2) return {-1, 0};
  size_t n = 0;
  while (n < static_cast<size_t>(limit) && n < l.left()) {
    if (l.bytes[l.pos + n++] == '\n') break;
  }
  return {static_cast<int>(n), n};
}

Expect model_waitFor(const Line& l, const char* awaited, int32_t alen, const char* failure,
                     int32_t flen) {
  if (alen > LINE_LIMIT) return {VR_FAILED, 0};
  Line at = l;
  for (;;) {
    Expect g = model_gets(at, LINE_LIMIT);
    char line[LINE_LIMIT + 1] = {};
    size_t cut = 0;
    while (cut < g.taken && at.bytes[at.pos + cut] >= 32) ++cut;
    memcpy(line, at.bytes + at.pos, cut);
    at.pos += g.taken;
    size_t taken = at.pos - l.pos;
    if (flen > 0 && strncmp(line, failure, static_cast<size_t>(flen)) == 0)
      return {VR_FAILURE_LINE, taken};
    if (g.result == 0) return {VR_NOTHING, taken};
    if (strncmp(line, awaited, static_cast<size_t>(alen)) == 0) return {0, taken};
  }
}

void check_taken(const Expect& e, int before, const char* op) {
  int taken = before - queued();
  check(taken >= 0 && static_cast<size_t>(taken) == e.taken, op, taken, static_cast<long>(e.taken));
}

// mode 0 and 1: the plain receive (1 with a rare limit of 0); mode 2: the
// receive that skips noise.
void op_receive(Line* l, uint8_t param, int mode) {
  uint32_t size = PACKET_SIZES[param & 7];
  // Exactly `size` bytes, so that a write past the capacity is caught.
  std::vector<uint8_t> area(size);
  obex_packet p{size, 0xDEADBEEF, area.data()};
  size_t skipped = 0;
  Expect e = mode == 2 ? model_receive_skip(*l, size, &skipped) : model_receive(*l, size);
  int before = queued();
  // A limit of 0 waits 100 ms for what never comes: kept rare (one
  // parameter value of one kind, with the largest packet size).
  int32_t limit = mode == 1 && param == 31 ? 0 : -1;
  int r = mode == 2 ? vorn_packet_receive_skip(&p, &port, limit)
                    : vorn_packet_receive_t(&p, &port, limit);
  check(r == e.result, "receive result", r, e.result);
  check(p.len == e.len, "receive len", p.len, e.len);
  check_taken(e, before, "receive took a wrong count");
  check(p.size == size, "receive changed size");
  size_t kept = e.taken - skipped;  // the bytes from the head on
  size_t compare = kept < size ? kept : size;
  check(compare == 0 || memcmp(area.data(), l->bytes + l->pos + skipped, compare) == 0,
        "receive stored wrong bytes");
  l->pos += e.taken;
}

// With a total above 0 every line of the stream is read (they are queued
// at once) and the silence after it runs the total out; with a total of 0
// nothing is read at all.
void op_waitFor(Line* l, uint8_t param, uint32_t total_ms) {
  struct Reply {
    const char* awaited;
    int32_t alen;
    const char* failure;
    int32_t flen;
  };
  static const Reply replies[4] = {{"OK", 2, nullptr, 0},
                                   {"CONNECT", 7, "NO ANSWER", 9},
                                   {"", 0, nullptr, 0},      // any line that delivers a byte
                                   {"OK", 80, nullptr, 0}};  // too long: nothing is read
  const Reply& rp = replies[param & 3];
  Expect e = total_ms > 0           ? model_waitFor(*l, rp.awaited, rp.alen, rp.failure, rp.flen)
             : rp.alen > LINE_LIMIT ? Expect{VR_FAILED, 0}
                                    : Expect{VR_NOTHING, 0};
  int before = queued();
  int r = vorn_waitFor_t(&port, rp.awaited, rp.alen, rp.failure, rp.flen, total_ms);
  check(r == 0 || r == VR_FAILED || r == VR_NOTHING || r == VR_FAILURE_LINE,
        "vorn_waitFor_t result outside its set", r);
  check(r == e.result, "vorn_waitFor_t result", r, e.result);
  check_taken(e, before, "vorn_waitFor_t took a wrong count");
  l->pos += e.taken;
}

void op_gets(Line* l, uint8_t param) {
  // 79 as vorn_waitFor_t reads, 0 and 1 (refused), else 10..122.
  int32_t limit = param == 0 ? LINE_LIMIT : param < 3 ? param - 1 : param * 4 - 2;
  std::vector<char> buf(static_cast<size_t>(limit < 2 ? 2 : limit) + 1, 'x');
  Expect e = model_gets(*l, limit);
  int before = queued();
  int n = v24Gets_t(&port, buf.data(), static_cast<uint32_t>(limit), MODEM_WAIT_MS);
  check(n == e.result, "v24Gets_t result", n, e.result);
  check(n <= limit, "v24Gets_t delivered more than asked", n, limit);
  check_taken(e, before, "v24Gets_t took a wrong count");
  if (n >= 0) {
    check(buf[static_cast<size_t>(n)] == '\0', "v24Gets_t left no NUL", n);
    check(n == 0 || memcmp(buf.data(), l->bytes + l->pos, static_cast<size_t>(n)) == 0,
          "v24Gets_t bytes");
  }
  l->pos += e.taken;
}

void op_read(Line* l, uint8_t param) {
  uint32_t want = static_cast<uint32_t>(param) * 8 + (param & 7);  // 0..255
  std::vector<uint8_t> buf(want);
  size_t got = want < l->left() ? want : l->left();
  int before = queued();
  int n = v24Read(&port, buf.data(), want);
  check(n == static_cast<int>(got), "v24Read result", n, static_cast<long>(got));
  check_taken({n, got}, before, "v24Read took a wrong count");
  check(got == 0 || memcmp(buf.data(), l->bytes + l->pos, got) == 0, "v24Read bytes");
  l->pos += got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) fail("/dev/null");
  open_pty_port(&pty, &port, READ_TIMEOUT_MS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t ops = (data[0] & 7) + 1u;
  if (size < 1 + ops) return 0;
  const uint8_t* op = data + 1;
  Line line{data + 1 + ops, size - 1 - ops};
  if (line.size > STREAM_MAX) line.size = STREAM_MAX;

  check(queued() == 0, "bytes left from the last input", queued());
  send_stream(line.bytes, line.size);
  for (size_t i = 0; i < ops && i < MAX_OPS; ++i) {
    uint8_t param = static_cast<uint8_t>(op[i] >> 3);
    switch (op[i] & 7) {
      case 0: op_receive(&line, param, 0); break;
      case 1: op_receive(&line, param, 1); break;
      case 2: op_receive(&line, param, 2); break;
      case 3: op_waitFor(&line, param, WAIT_TOTAL_MS); break;
      case 4: op_waitFor(&line, param, 0); break;
      case 5: op_gets(&line, param); break;
      case 6: op_read(&line, param); break;
      default: op_receive(&line, static_cast<uint8_t>(param | 6), 0); break;  // a large packet
    }
  }
  check(v24HaveData(&port) == static_cast<int>(line.left()), "v24HaveData", v24HaveData(&port),
        static_cast<long>(line.left()));
  v24FlushRxQueue(&port);
  check(queued() == 0, "v24FlushRxQueue left bytes", queued());
  return 0;
}
