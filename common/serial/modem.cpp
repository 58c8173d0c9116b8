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

constexpr unsigned char FIRST_PRINTABLE = 0x20;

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

// What the system's reason for a failed open tells the user.
const char* open_failure_reason(int32_t rc) {
  switch (rc) {
    case ENOENT:
    case ENXIO:
    case ENODEV: return "No such device.";
    case EACCES:
    case EPERM: return "Permission denied: the user must be in the device's group (e.g. dialout).";
    case static_cast<int32_t>(OS_NOT_A_TERMINAL):
    case EISDIR: return "Not a serial device.";
    default: return nullptr;
  }
}

[[noreturn]] void open_failed(const char* device) {
  fflush(stdout);  // v24OpenPort's line comes first
  if (v24OpenResult == static_cast<int32_t>(OS_DEVICE_IN_USE)) {
    fprintf(stderr, "ERR: %s is in use by another program.\n", device);
  } else if (const char* reason = open_failure_reason(v24OpenResult)) {
    fprintf(stderr, "ERROR: Could not open port %s. %s\n", device, reason);
  } else {
    fprintf(stderr, "ERROR: Could not open port %s. %s.\n", device, strerror(v24OpenResult));
  }
  DosExit(EXIT_PROCESS, OPEN_FAILED_STATUS);
}

}  // namespace

port_handle vorn_openPort(const char* device) {
  trace_entry("vorn_openPort");
  port_handle handle = 0;
  v24OpenPort(device, &handle, 1);
  if (handle == 0) open_failed(device);
  vtools_set_state_connected();
  return handle;
}

int vorn_closePort(port_handle handle) {
  trace_entry("vorn_closePort");
  // The phone may still be in OBEX mode: a DTR drop takes it back.
  if (vtools_get_state() == ST_INOBEX) (void)v24DropDtr(handle);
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

int vorn_waitFor_t(port_handle handle, const char* awaited, int32_t awaited_len,
                   const char* failure, int32_t failure_len, uint32_t total_ms) {
  trace_entry("vorn_waitFor_t");
  if (awaited_len > MODEM_LINE_LIMIT) return VORN_ERR_FAILED;
  log_flush();  // the log is complete while the program waits for the phone
  uint32_t start = ms_count();
  char line[MODEM_LINE_LIMIT + 1];
  for (;;) {
    uint32_t spent = ms_count() - start;
    if (spent >= total_ms) return VORN_ERR_NOTHING;
    memset(line, 0, sizeof line);
    int n = v24Gets_t(handle, line, MODEM_LINE_LIMIT, total_ms - spent);
    cut_line(line);
    // The failure line is tested first, even after a read that failed.
    if (failure_len > 0 && matches(line, failure, failure_len)) return VORN_ERR_FAILURE_LINE;
    if (n < 0 && v24LastResult == static_cast<int32_t>(OS_LINE_HUNG_UP)) return VORN_ERR_LINE_LOST;
    if (n == 0) return VORN_ERR_NOTHING;
    if (n < 0) return VORN_ERR_FAILED;
    if (matches(line, awaited, awaited_len)) return VORN_OK;
  }
}

int vorn_waitFor(port_handle handle, const char* awaited, int32_t awaited_len, const char* failure,
                 int32_t failure_len) {
  trace_entry("vorn_waitFor");
  return vorn_waitFor_t(handle, awaited, awaited_len, failure, failure_len, MODEM_WAIT_MS);
}

int vorn_testComm(port_handle handle) {
  trace_entry("vorn_testComm");
  if (v24Puts(handle, CMD_RESET) < CMD_LEN) return VORN_ERR_FAILED;
  int rc = vorn_waitFor(handle, REPLY_OK, REPLY_OK_LEN, nullptr, 0);
  if (rc == VORN_OK || rc == VORN_ERR_LINE_LOST) return rc;
  if (v24Puts(handle, CMD_BATTERY) < CMD_LEN) return VORN_ERR_FAILED;
  rc = vorn_waitFor(handle, REPLY_OK, REPLY_OK_LEN, nullptr, 0);
  return rc == VORN_OK || rc == VORN_ERR_LINE_LOST ? rc : VORN_ERR_NOTHING;
}
