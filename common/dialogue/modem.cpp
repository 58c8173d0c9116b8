#include "common/dialogue/modem.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/dialogue/atreply.h"

namespace {

constexpr const char* CMD_RESET = "\r\r\rATZ\r";
constexpr const char* CMD_BATTERY = "AT+CBC\r";
constexpr int CMD_LEN = 7;  // both commands
// Each as the phone echoes it, its line ends left out.
constexpr const char* ECHO_RESET = "ATZ";
constexpr const char* ECHO_BATTERY = "AT+CBC";
constexpr const char* REPLY_OK = "OK";
constexpr int32_t REPLY_OK_LEN = 2;
constexpr char LINE_END[] = "\r";

constexpr unsigned char FIRST_PRINTABLE = 0x20;
// A phone in OBEX mode may refuse AT text as a request: with a code of the
// error class, Bad Request and above.
constexpr unsigned char FIRST_ERROR_CODE = OBEX_RSP_BAD_REQUEST;
constexpr int LENGTH_HIGH = 1;  // the bytes of a packet's length
constexpr int LENGTH_LOW = 2;

// A reply line ends at its first control byte (CR, LF, NUL, ...).
void cut_line(char* line) {
  for (int i = 0; i < MODEM_LINE_LIMIT; ++i) {
    if (static_cast<unsigned char>(line[i]) < FIRST_PRINTABLE) {
      line[i] = '\0';
      return;
    }
  }
}

// A line matches over k bytes when its first k bytes are the text's.
bool matches(const char* line, const char* text, int32_t k) {
  return strncmp(line, text, static_cast<size_t>(k)) == 0;
}

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// Whether the modem test ends with this answer to a command.
bool ends_test(int rc) {
  return rc == VR_OK || rc == VR_LINE_LOST || rc == VR_INTERRUPTED;
}

}  // namespace

int vorn_openPort(vorn_session* s, const char* device) {
  trace_entry("vorn_openPort");
  if (v24OpenPort(device, &s->link) != 0)
    return session_fail(s, VR_OPEN, STEP_OPEN, s->link.open_result);
  session_setConnected(s);
  return VR_OK;
}

int vorn_closePort(vorn_session* s) {
  trace_entry("vorn_closePort");
  if (!v24IsOpen(&s->link)) return 0;
  // The phone may still be in OBEX mode: a DTR drop takes it back.
  if (s->state == ST_INOBEX) (void)v24DropDtr(&s->link);
  v24ClosePort(&s->link);
  session_setNotConnected(s);
  return 0;
}

int vorn_drain_serial(v24_port* port) {
  trace_entry("vorn_drain_serial");
  for (int passes = 0; v24HaveData(port) > 0;) {
    v24FlushRxQueue(port);
    DosSleep(MODEM_POLL_MS);
    if (passes++ > DRAIN_MAX_PASSES) break;
  }
  return 0;
}

namespace {

// The next reply line, cut at its first control byte, read within what is
// left of `total_ms` from `start`: its length (0 after a silent read),
// VR_NOTHING when the time is up, or the read's failure.
int next_line(v24_port* port, char* line, uint32_t start, uint32_t total_ms) {
  memset(line, 0, MODEM_LINE_LIMIT + 1);
  uint32_t spent = ms_count() - start;
  if (spent >= total_ms) return VR_NOTHING;
  int n = v24Gets_t(port, line, MODEM_LINE_LIMIT, total_ms - spent);
  cut_line(line);
  return n < 0 ? v24FailureResult(port) : n;
}

// Raw bytes of the next line, as next_line reads them but not cut: their
// count, 0 after a silent read, VR_NOTHING once `bound_ms` from `start` ran
// out, or the read's failure.
int next_bytes(v24_port* port, char* line, uint32_t start, uint32_t bound_ms) {
  memset(line, 0, MODEM_LINE_LIMIT + 1);
  uint32_t spent = ms_count() - start;
  if (spent >= bound_ms) return VR_NOTHING;
  int n = v24Gets_t(port, line, MODEM_LINE_LIMIT, bound_ms - spent);
  return n < 0 ? v24FailureResult(port) : n;
}

// An OBEX response in the first bytes a read got: an error code and a
// length that those bytes hold.
bool is_obex_answer(const char* bytes, int n) {
  if (n < static_cast<int>(OBEX_HEAD_LEN)) return false;
  auto byte = [bytes](int i) { return static_cast<unsigned char>(bytes[i]); };
  int length = byte(LENGTH_HIGH) << 8 | byte(LENGTH_LOW);
  return byte(0) >= FIRST_ERROR_CODE && length >= static_cast<int>(OBEX_HEAD_LEN) && length <= n;
}

// Whether the raw bytes of a read hold `echo`.
bool holds(const char* bytes, int n, const char* echo) {
  return std::string_view(bytes, static_cast<size_t>(n)).find(echo) != std::string_view::npos;
}

// "OK" to the command just sent, whose echo is `echo`, awaited `total_ms`.
// An "OK" before that echo may be a late answer to an earlier command (of
// an earlier session, still in the line): it is dropped when the echo comes
// and taken only once MODEM_ECHO_WAIT_MS passed without it (a phone that
// does not echo). A read that holds the echo is no "OK", whatever came
// before it in that line. 0, VR_NOTHING, or a read's failure.
// `heard` null: nothing else ends the wait. Else, while the line has not
// sent one byte in this test (*heard HEARD_NOTHING), only `silence_ms`, and
// an OBEX answer ends it at once (VR_NOTHING); *heard is raised to what came.
int await_own_ok(v24_port* port, const char* echo, uint32_t total_ms, uint32_t silence_ms,
                 int* heard) {
  log_flush();
  uint32_t start = ms_count();
  bool echoed = false;
  bool ok_early = false;  // an "OK" came before the echo
  uint32_t ok_at = 0;
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    bool quiet = heard != nullptr && *heard == HEARD_NOTHING;
    uint32_t bound = quiet ? std::min(total_ms, silence_ms) : total_ms;
    if (ok_early) bound = std::min(bound, ok_at - start + MODEM_ECHO_WAIT_MS);
    int n = next_bytes(port, line, start, bound);
    if (n == VR_NOTHING && ok_early) return VR_OK;
    if (n < 0) return n;
    if (n == 0) continue;
    if (heard != nullptr && is_obex_answer(line, n)) {
      *heard = HEARD_OBEX;
      return VR_NOTHING;
    }
    if (heard != nullptr && *heard == HEARD_NOTHING) *heard = HEARD_TEXT;
    if (holds(line, n, echo)) {
      echoed = true;
      ok_early = false;
      continue;
    }
    cut_line(line);
    if (!matches(line, REPLY_OK, REPLY_OK_LEN)) continue;
    if (echoed) return VR_OK;
    ok_early = true;
    ok_at = ms_count();
  }
}

}  // namespace

int vorn_waitFor_t(v24_port* port, const char* awaited, int32_t awaited_len, const char* failure,
                   int32_t failure_len, uint32_t total_ms) {
  trace_entry("vorn_waitFor_t");
  if (awaited_len > MODEM_LINE_LIMIT) return VR_FAILED;
  log_flush();  // the log is complete while the program waits for the phone
  uint32_t start = ms_count();
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    int n = next_line(port, line, start, total_ms);
    // The failure line is tested first, even after a read that failed.
    if (failure_len > 0 && matches(line, failure, failure_len)) return VR_FAILURE_LINE;
    if (n < 0) return n;
    // A read time-out with nothing is no answer yet: the wait runs to its
    // own bound, whatever the device's read time-out.
    if (n > 0 && matches(line, awaited, awaited_len)) return VR_OK;
  }
}

int vorn_waitReply_t(v24_port* port, const char* awaited, int32_t awaited_len, uint32_t total_ms,
                     char* refusal) {
  trace_entry("vorn_waitReply_t");
  if (awaited_len > MODEM_LINE_LIMIT) return VR_FAILED;
  log_flush();
  uint32_t start = ms_count();
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    int n = next_line(port, line, start, total_ms);
    if (n < 0) return n;
    if (n > 0 && matches(line, awaited, awaited_len)) return VR_OK;
    if (n > 0 && at_isFinal(at_classify(line))) {
      if (refusal != nullptr) memcpy(refusal, line, sizeof line);
      return VR_FAILURE_LINE;
    }
  }
}

int vorn_query_t(v24_port* port, const char* command, char* info, uint32_t total_ms) {
  trace_entry("vorn_query_t");
  info[0] = '\0';
  std::string sent = std::string(command) + LINE_END;
  if (v24Puts(port, sent.c_str()) < static_cast<int>(sent.size())) return VR_FAILED;
  log_flush();
  uint32_t start = ms_count();
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    int n = next_line(port, line, start, total_ms);
    if (n < 0) return n;
    int kind = at_classify(line);
    if (kind == AT_LINE_OK) return VR_OK;
    // No question is answered CONNECT: the phone may have switched on it.
    if (at_isFinal(kind)) {
      if (kind == AT_LINE_CONNECT) memcpy(info, line, sizeof line);
      return VR_FAILURE_LINE;
    }
    // The first line that is not the command's own echo is its answer.
    bool echo = strcmp(line, command) == 0;
    if (kind == AT_LINE_INFO && !echo && info[0] == '\0') memcpy(info, line, sizeof line);
  }
}

namespace {

// ATZ, then AT+CBC, each answered by its own "OK": a reply that is only
// silent gives up after `silence_ms`; `heard`, when given, says what came.
int test_comm(v24_port* port, uint32_t silence_ms, int* heard) {
  (void)v24FlushRxQueue(port);  // nothing queued yet answers us
  if (v24Puts(port, CMD_RESET) < CMD_LEN) return VR_FAILED;
  int rc = await_own_ok(port, ECHO_RESET, MODEM_WAIT_MS, silence_ms, heard);
  if (ends_test(rc) || (heard != nullptr && *heard == HEARD_OBEX)) return rc;
  if (v24Puts(port, CMD_BATTERY) < CMD_LEN) return VR_FAILED;
  rc = await_own_ok(port, ECHO_BATTERY, MODEM_WAIT_MS, silence_ms, heard);
  return ends_test(rc) ? rc : VR_NOTHING;
}

}  // namespace

int vorn_testComm(v24_port* port) {
  trace_entry("vorn_testComm");
  return test_comm(port, MODEM_WAIT_MS, nullptr);
}

int vorn_testCommQuick(v24_port* port, int* heard) {
  trace_entry("vorn_testCommQuick");
  *heard = HEARD_NOTHING;
  return test_comm(port, MODEM_SILENCE_MS, heard);
}

int vorn_waitQuiet_t(v24_port* port, uint32_t total_ms, int* heard) {
  trace_entry("vorn_waitQuiet_t");
  *heard = HEARD_NOTHING;
  log_flush();
  uint32_t start = ms_count();
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    int n = next_line(port, line, start, total_ms);
    if (n < 0) return n;
    if (n == 0) continue;
    *heard = HEARD_TEXT;
    int kind = at_classify(line);
    if (kind == AT_LINE_OK) return VR_OK;
    if (at_isFinal(kind)) return VR_FAILURE_LINE;
  }
}
