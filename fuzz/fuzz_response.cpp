// Fuzzes the reading of a received packet: any bytes as the packet (size =
// len = the input's length, at most 65535) of a session, walked header by
// header, and its body handed by printBody to the session's sink, a
// callback that keeps every byte.
//
// Checks: the walk gives the headers that the tests' own walker
// (tests/support/wire.h) finds, each with its value bytes inside the packet,
// every step advances; and printBody hands over exactly the Body/End-of-Body
// bytes that lie inside the packet, in order, counts them, and ends with -1
// exactly when a header is cut by the end of the packet or a header's
// length field is below 3.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/session/session.h"
#include "common/tools/transfer.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/wire.h"

namespace {

// The session is 64 KiB and more: made once, its packet pointed at each
// input in turn.
vorn_session* session = nullptr;
std::string handed;  // what the sink was handed for the input

int keep_body(void* context, const uint8_t* data, uint32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// Walks the packet with vorn_parseNext, checking each step against the
// wire walker's header; the body bytes printBody must write, and whether it
// must give -1.
std::string expected_body(const obex_packet* p, bool* cut) {
  uint32_t start = vorn_parseStart(p);
  std::string bytes(reinterpret_cast<const char*>(p->buf), p->len);
  wire::Walk w = wire::walk(bytes, start);
  std::string body;
  *cut = w.end == wire::WalkEnd::BadLength;
  size_t i = 0;
  uint32_t off = start;
  for (; off < p->len; ++i) {
    obex_header h = vorn_parseNext(p, off);
    check(h.next > off, "the walk does not advance");
    if (h.data == nullptr) {
      // A length field below 3: the walk cannot go on, and printBody fails.
      check(h.len == 0, "a header with a length but no data");
      check(i == w.headers.size() && *cut, "a length below 3 where the wire walker saw none");
      break;
    }
    check(h.data >= p->buf && h.data <= p->buf + p->len, "header data outside the packet");
    check(h.len <= static_cast<uint32_t>(p->buf + p->len - h.data),
          "header data runs past the packet");
    check(i < w.headers.size(), "a header the wire walker did not see");
    const wire::Header& want = w.headers[i];
    check(h.hi == want.hi, "a header's identifier");
    check(std::string(reinterpret_cast<const char*>(h.data), h.len) == want.value,
          "a header's value");
    check((h.next > p->len) == want.cut, "a cut header not seen as cut");
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) body += want.value;
    if (want.cut) *cut = true;  // any header cut short makes the answer malformed
    off = h.next;
  }
  check(i == w.headers.size(), "the walk ended before the wire walker's");
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session = new vorn_session;
  session_init(session);
  session->transfer.sink = keep_body;
  session->transfer.context = &handed;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t n = size > OBEX_MAX_PACKET ? OBEX_MAX_PACKET : static_cast<uint32_t>(size);
  // A buffer of exactly n bytes, so that any read past len is caught.
  std::vector<uint8_t> bytes(data, data + n);
  session->packet = obex_packet{n, n, bytes.data()};
  obex_packet* p = &session->packet;

  bool cut = false;
  std::string want = expected_body(p, &cut);

  handed.clear();
  session_transferStart(session, -1);
  int r = printBody(session);
  check(r == (cut ? -1 : 0), "printBody's result");
  check(handed == want, "printBody handed over other bytes than the body's");
  check(session->transfer.bytes == want.size(), "printBody counted other than it handed over");

  check(vorn_response_code(p) == (n == 0 ? -1 : bytes[0]), "response code");
  check(vorn_respstring(vorn_response_code(p)) != nullptr, "a response code without a text");
  return 0;
}
