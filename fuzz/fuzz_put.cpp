// Fuzzes the client's side of a PUT: vtools_putFile sends a body of a size
// the input chooses over a pseudo-terminal (opened as a port is), and each
// time it waits for an answer after a request went out, the phone's next
// answer from the input is written to the line: a whole packet whose code
// and header bytes the input gives (malformed headers included), sometimes
// with stray bytes behind it (an answer to no request). Once the answers
// run out the phone says SUCCESS.
//
// Input: byte 0 the phone's largest packet (low 2 bits: 255, 300, 512,
// 1024) and whether the session has a Connection Id (bit 2); bytes 1-2 the
// body's size (low 11 bits); then answers: a code byte, a length byte L, L
// header bytes, a byte J (low 2 bits) and J stray bytes.
//
// Checks: the result is one of the documented ones; the requests that went
// out carry the body's bytes in order and no more than the source gave; a
// result of 0 with SUCCESS means the whole body went out and the last
// request was final; SUCCESS before the last packet is the early end
// (-13); 0 otherwise only for a refusal, or for CONTINUE to the final packet
// (which the callers take for no success).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/session/session.h"
#include "common/tools/transfer.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_pty.h"
#include "tests/support/harness.h"
#include "tests/support/wire.h"

namespace {

constexpr uint32_t READ_TIMEOUT_MS = 2;
constexpr uint32_t MAX_PACKETS[4] = {255, 300, 512, 1024};
constexpr uint32_t BODY_MASK = 0x7FF;
constexpr uint8_t CONNECTION_ID[4] = {0, 0, 0, 1};

harness::PtyPair pty;
vorn_session* session = nullptr;

// The phone: its answers, the requests it read, and whether a request went
// out since its last answer.
struct Phone {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  bool owes_answer = false;
  std::string from_client;  // every byte the client wrote
  uint32_t body_given = 0;  // bytes the source handed to the PUT
  uint32_t body_size = 0;
};
Phone phone;

void drain_master() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(pty.master, buf, sizeof buf);
    if (n <= 0) return;
    phone.from_client.append(buf, static_cast<size_t>(n));
  }
}

// The next answer of the input as bytes on the line.
std::string next_answer() {
  if (phone.at + 2 > phone.size) return wire::packet(wire::RSP_SUCCESS, "");
  uint8_t code = phone.data[phone.at];
  size_t len = phone.data[phone.at + 1];
  phone.at += 2;
  if (len > phone.size - phone.at) len = phone.size - phone.at;
  std::string answer =
      wire::packet(code, std::string(reinterpret_cast<const char*>(phone.data + phone.at), len));
  phone.at += len;
  if (phone.at < phone.size) {
    size_t junk = phone.data[phone.at++] & 3;
    if (junk > phone.size - phone.at) junk = phone.size - phone.at;
    answer.append(reinterpret_cast<const char*>(phone.data + phone.at), junk);
    phone.at += junk;
  }
  return answer;
}

// The fault hook's watch, on the port: a write is a request going out; the
// first wait after it is when the phone answers.
void on_port(void*, uint32_t, uint32_t op, uint32_t) {
  if (op == OS_FAULT_WRITE) {
    drain_master();
    phone.owes_answer = true;
  } else if (op == OS_FAULT_WAIT && phone.owes_answer) {
    phone.owes_answer = false;
    drain_master();
    check(harness::write_all(pty.master, next_answer()), "writing an answer");
  }
}

uint8_t body_byte(uint32_t i) { return static_cast<uint8_t>(i * 31 + 7); }

int source(void*, uint8_t* into, uint32_t want, uint32_t* got) {
  uint32_t n = phone.body_size - phone.body_given;
  if (n > want) n = want;
  for (uint32_t i = 0; i < n; ++i) into[i] = body_byte(phone.body_given + i);
  phone.body_given += n;
  *got = n;
  return 0;
}

// The body bytes of the requests the client wrote, and whether the last
// whole one was final.
std::string sent_body(bool* last_final) {
  std::string body;
  *last_final = false;
  const std::string& bytes = phone.from_client;
  for (size_t at = 0; at + 3 <= bytes.size();) {
    size_t len = (static_cast<uint8_t>(bytes[at + 1]) << 8) | static_cast<uint8_t>(bytes[at + 2]);
    check(len >= 3 && at + len <= bytes.size(), "a request cut or of a broken length",
          static_cast<long>(len));
    uint8_t op = static_cast<uint8_t>(bytes[at]);
    check((op & 0x7F) == wire::OP_PUT || op == 0xFF, "a request other than PUT or ABORT", op);
    if ((op & 0x7F) == wire::OP_PUT) {
      wire::Walk w = wire::walk(bytes.substr(at, len), 3);
      for (const auto& h : w.headers)
        if (h.hi == wire::HI_BODY || h.hi == wire::HI_END_OF_BODY) body += h.value;
      *last_final = (op & 0x80) != 0;
    }
    at += len;
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session = new vorn_session;
  session_init(session);
  open_pty_port(&pty, &session->link, READ_TIMEOUT_MS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vorn_session* s = session;
  v24_port link = s->link;  // a fresh session on the same line
  session_init(s);
  s->link = link;
  session_setInObex(s);
  session_setConnection(s, (data[0] & 4) ? CONNECTION_ID : nullptr, MAX_PACKETS[data[0] & 3]);
  s->transfer.source = source;
  phone = Phone{};
  phone.data = data + 3;
  phone.size = size - 3;
  phone.body_size = (data[1] | (data[2] << 8)) & BODY_MASK;

  os_fault_arm({OS_FAULT_PORT, OS_FAULT_WRITE | OS_FAULT_WAIT, 0, 0, on_port, nullptr});
  int r = vtools_putFile(s, "f.bin", phone.body_size);
  os_fault_disarm();
  drain_master();

  check(r == 0 || r == VR_FAILED || r == VR_NOTHING || r == VR_EARLY_END ||
            r == VR_IN_DOUBT || r == VR_BOUND || r == VR_TOO_SLOW,
        "a result outside the documented set", r);
  bool last_final = false;
  std::string body = sent_body(&last_final);
  check(body.size() <= phone.body_given, "more body sent than the source gave");
  for (size_t i = 0; i < body.size(); ++i)
    check(static_cast<uint8_t>(body[i]) == body_byte(static_cast<uint32_t>(i)), "body bytes",
          static_cast<long>(i));
  int32_t code = vorn_response_code(&s->packet);
  // CONTINUE ends it only as the answer to the final packet, for the caller
  // to judge (it is no SUCCESS).
  if (r == 0 && code == OBEX_RSP_CONTINUE)
    check(last_final && body.size() == phone.body_size, "0 after CONTINUE before the end");
  if (r == 0 && code == OBEX_RSP_SUCCESS) {
    check(body.size() == phone.body_size, "SUCCESS before the whole body went",
          static_cast<long>(body.size()));
    check(last_final, "SUCCESS without a final request");
  }
  v24FlushRxQueue(&s->link);
  return 0;
}
