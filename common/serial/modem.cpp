#include "common/serial/modem.h"

#include <cstdio>
#include <cstring>

#include "common/log/log.h"
#include "common/tools/state.h"

namespace {

constexpr int OPEN_FAILED_STATUS = 1;
constexpr const char* CMD_RESET = "\r\r\rATZ\r";
constexpr const char* CMD_BATTERY = "AT+CBC\r";
constexpr int CMD_LEN = 7;  // both commands
constexpr const char* REPLY_OK = "OK";
constexpr int32_t REPLY_OK_LEN = 2;

// A reply line ends at its first control byte (CR, LF, NUL, ...).
void cut_line(char* line) {
  for (int i = 0; i < MODEM_LINE_LIMIT; ++i) {
    if (static_cast<unsigned char>(line[i]) < 32) {
      line[i] = '\0';
      return;
    }
  }
}

// A line matches over k bytes when its first k bytes are the text's.
bool matches(const char* line, const char* text, int32_t k) {
  return strncmp(line, text, static_cast<size_t>(k)) == 0;
}

}  // namespace

port_handle vorn_openPort(const char* device) {
  trace_entry("vorn_openPort");
  port_handle handle = 0;
  v24OpenPort(device, &handle, 1);
  if (handle == 0) {
    fprintf(stderr, "ERROR: Could not open port %s.\n", device);
    fflush(stdout);  // v24OpenPort's line
    DosExit(EXIT_PROCESS, OPEN_FAILED_STATUS);
  }
  vtools_set_state_connected();
  return handle;
}

int vorn_closePort(port_handle handle) {
  trace_entry("vorn_closePort");
  v24ClosePort(handle);
  vtools_set_state_not_connected();
  return 0;
}

int vorn_drain_serial(port_handle handle) {
  trace_entry("vorn_drain_serial");
  for (int passes = 0; v24HaveData(handle) > 0;) {
    v24FlushRxQueue(handle);
    DosSleep(MODEM_POLL_MS);
    if (passes++ > DRAIN_MAX_PASSES) break;
  }
  return 0;
}

int vorn_waitFor(port_handle handle, const char* awaited, int32_t awaited_len,
                 const char* failure, int32_t failure_len) {
  trace_entry("vorn_waitFor");
  if (awaited_len > MODEM_LINE_LIMIT) return VORN_ERR_FAILED;
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    memset(line, 0, sizeof line);
    int n = v24Gets(handle, line, MODEM_LINE_LIMIT);
    cut_line(line);
    // The failure line is tested first, even after a read that failed.
    if (failure_len > 0 && matches(line, failure, failure_len)) return VORN_ERR_FAILURE_LINE;
    if (n == 0) return VORN_ERR_NOTHING;
    if (n < 0) return VORN_ERR_FAILED;
    if (matches(line, awaited, awaited_len)) return 0;
  }
}

int vorn_testComm(port_handle handle) {
  trace_entry("vorn_testComm");
  if (v24Puts(handle, CMD_RESET) < CMD_LEN) return VORN_ERR_FAILED;
  if (vorn_waitFor(handle, REPLY_OK, REPLY_OK_LEN, nullptr, 0) == 0) return 0;
  if (v24Puts(handle, CMD_BATTERY) < CMD_LEN) return VORN_ERR_FAILED;
  vorn_waitFor(handle, REPLY_OK, REPLY_OK_LEN, nullptr, 0);
  return 0;
}
