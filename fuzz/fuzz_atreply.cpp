// Fuzzes the reading of the modem's answers, as every mode meets them: the
// reply-line parsers (common/dialogue/atreply.h: result codes, "+CPROT:"
// lists, makers' names) on each line of the input, and the same bytes
// arriving on a pseudo-terminal for the line waits that the switches and
// auto's questions use (vorn_waitReply_t for a switch's CONNECT or OK,
// vorn_query_t for AT+CPROT=?).
//
// Input: byte 0 picks the wait (bit 0 clear: vorn_query_t, set:
// vorn_waitReply_t for "CONNECT"; bit 1 set: the parsers alone, which are
// then fuzzed at full speed, without the line's waits), the rest is the
// stream (at most STREAM_MAX bytes).
//
// Checks: the parsers give results of their documented sets and read
// nothing past a line's NUL (the sanitizers watch); a "+CPROT:" list that
// offers OBEX begins so and names 0; a wait ends as a model of its lines
// says: the first line that is the awaited reply (OK, CONNECT) gives 0,
// any other final result code (a refusal, the wrong one) -5, and none -3;
// vorn_query_t's information line is a line of the stream, NUL-terminated
// within the 80 bytes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/os/os.h"
#include "common/dialogue/atreply.h"
#include "common/dialogue/modem.h"
#include "common/serial/v24.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_pty.h"
#include "tests/support/harness.h"

namespace {

constexpr size_t STREAM_MAX = 3900;  // below the tty's 4096-byte input buffer
constexpr uint32_t READ_TIMEOUT_MS = 2;
constexpr uint32_t WAIT_TOTAL_MS = 100;
constexpr int QUEUE_WAIT_STEPS = 20000;  // 100 us each
constexpr char QUESTION[] = "AT+CPROT=?";
constexpr char AWAITED[] = "CONNECT";

harness::PtyPair pty;
v24_port port;

int queued() { return queued_on(pty.slave_keep); }

// The lines as the waits read them: pieces up to a line feed or of
// MODEM_LINE_LIMIT bytes, each cut at its first control byte.
std::vector<std::string> lines_of(const std::string& stream) {
  std::vector<std::string> out;
  std::string piece;
  auto cut = [&] {
    size_t end = 0;
    while (end < piece.size() && static_cast<unsigned char>(piece[end]) >= 0x20) ++end;
    out.push_back(piece.substr(0, end));
    piece.clear();
  };
  for (char c : stream) {
    piece += c;
    if (c == '\n' || piece.size() == static_cast<size_t>(MODEM_LINE_LIMIT)) cut();
  }
  if (!piece.empty()) cut();
  return out;
}

void check_parsers(const std::string& line) {
  int kind = at_classify(line.c_str());
  check(kind >= AT_LINE_INFO && kind <= AT_LINE_EMPTY, "at_classify's result", kind);
  check(at_isRefusal(kind) ==
            (kind == AT_LINE_ERROR || kind == AT_LINE_NO_CARRIER || kind == AT_LINE_NO_ANSWER),
        "at_isRefusal", kind);
  check(at_isFinal(kind) == (at_isRefusal(kind) || kind == AT_LINE_OK || kind == AT_LINE_CONNECT),
        "at_isFinal", kind);
  if (at_cprotOffersObex(line.c_str()))
    check(line.rfind("+CPROT:", 0) == 0 && line.find('0') != std::string::npos,
          "a list that offers OBEX without +CPROT: or 0");
  int maker = at_familyOfMaker(line.c_str());
  check(maker >= AT_MAKER_OTHER && maker <= AT_MAKER_SIEMENS, "at_familyOfMaker's result", maker);
}

// What the wait gives for these lines.
int model(const std::vector<std::string>& lines, bool query) {
  for (const auto& l : lines) {
    if (!query && l.rfind(AWAITED, 0) == 0) return VR_OK;
    int kind = at_classify(l.c_str());
    if (query && kind == AT_LINE_OK) return VR_OK;
    if (at_isFinal(kind)) return VR_FAILURE_LINE;  // a refusal, or the wrong final code
  }
  return VR_NOTHING;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  open_pty_port(&pty, &port, READ_TIMEOUT_MS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool query = (data[0] & 1) == 0;
  std::string stream(reinterpret_cast<const char*>(data + 1), std::min(size - 1, STREAM_MAX));
  std::vector<std::string> lines = lines_of(stream);
  for (const auto& l : lines) check_parsers(l);
  if ((data[0] & 2) != 0) return 0;

  check(harness::write_all(pty.master, stream), "the master refused the stream");
  for (int waited = 0; queued() < static_cast<int>(stream.size()); ++waited)
    check(waited < QUEUE_WAIT_STEPS, "the stream never got queued", queued());
  char info[MODEM_LINE_LIMIT + 1];
  memset(info, 'x', sizeof info);
  int r = query ? vorn_query_t(&port, QUESTION, info, WAIT_TOTAL_MS)
                : vorn_waitReply_t(&port, AWAITED, 7, WAIT_TOTAL_MS, info);
  check(r == model(lines, query), "the wait's result", r, model(lines, query));
  if (query || r == VR_FAILURE_LINE) {
    size_t n = strnlen(info, sizeof info);
    check(n < sizeof info, "an answer line without its NUL");
    check(n == 0 || stream.find(std::string(info, n)) != std::string::npos,
          "an answer line that did not come");
  }
  // The command's own echo went to the master: it is not read back here.
  char drop[4096];
  while (read(pty.master, drop, sizeof drop) > 0) {
  }
  v24FlushRxQueue(&port);
  check(queued() == 0, "v24FlushRxQueue left bytes", queued());
  return 0;
}
