// Fuzzes the reading of a received packet: any bytes as the packet (size =
// len = the input's length, at most 65535), walked header by header, the
// body written to a file by printBody, and both dumps.
//
// Checks: the walk gives the headers that the tests' own walker
// (tests/support/wire.h) finds, each with its value bytes inside the packet,
// every step advances; and printBody writes exactly the Body/End-of-Body
// bytes that lie inside the packet, in order, ending with -1 exactly when a
// body header is cut by the end of the packet or a header's length field is
// below 3.
#include <fcntl.h>
#include <sys/stat.h>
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
#include "common/tools/transfer.h"
#include "tests/support/wire.h"

namespace {

constexpr uint32_t TRUNCATE_EVERY = 1000;  // inputs between emptying the body file

std::string body_path;
uint32_t inputs_seen = 0;

void fail(const char* what) {
  // fd 2 still reaches the fuzzer's log: only the stdio stream was redirected.
  dprintf(STDERR_FILENO, "fuzz_response: %s\n", what);
  abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// (Re)creates the body file empty and makes it body_handle.
void open_body_file() {
  if (body_handle != 0) DosClose(body_handle);
  body_handle = 0;
  uint32_t action = 0;
  HFILE h = 0;
  APIRET rc = DosOpen(body_path.c_str(), &h, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
  check(rc == NO_ERROR && h != 0, "cannot open the body file");
  body_handle = h;
}

off_t body_size() {
  struct stat st {};
  check(fstat(static_cast<int>(body_handle) - 1, &st) == 0, "fstat of the body file");
  return st.st_size;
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
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      body += want.value;
      if (want.cut) *cut = true;
    }
    off = h.next;
  }
  check(i == w.headers.size(), "the walk ended before the wire walker's");
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The dumps print a lot: stdout goes to /dev/null for good; for stderr
  // only the stdio stream is pointed there, so that the fuzzer's and the
  // sanitizers' reports (written on fd 2) still show.
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) abort();
  FILE* null_stream = fdopen(null_fd, "w");
  if (null_stream == nullptr) abort();
  stderr = null_stream;
  const char* tmp = getenv("TMPDIR");
  body_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_response." +
              std::to_string(getpid()) + ".body";
  open_body_file();
  atexit([] { unlink(body_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t n = size > OBEX_MAX_PACKET ? OBEX_MAX_PACKET : static_cast<uint32_t>(size);
  // A buffer of exactly n bytes, so that any read past len is caught.
  std::vector<uint8_t> bytes(data, data + n);
  obex_packet p{n, n, bytes.data()};

  if (++inputs_seen % TRUNCATE_EVERY == 0) open_body_file();
  bool cut = false;
  std::string want = expected_body(&p, &cut);

  off_t before = body_size();
  int r = printBody(&p);
  check(r == (cut ? -1 : 0), "printBody's result");
  off_t after = body_size();
  check(after - before == static_cast<off_t>(want.size()), "printBody wrote a wrong count");
  if (!want.empty()) {
    std::string got(want.size(), '\0');
    ssize_t m = pread(static_cast<int>(body_handle) - 1, got.data(), got.size(), before);
    check(m == static_cast<ssize_t>(got.size()) && got == want, "printBody wrote wrong bytes");
  }

  vorn_packet_dump(&p);
  dump_packet_headers(&p);
  check(vorn_response_code(&p) == (n == 0 ? -1 : bytes[0]), "response code");
  check(vorn_respstring(vorn_response_code(&p)) != nullptr, "a response code without a text");
  return 0;
}
