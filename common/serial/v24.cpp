#include "common/serial/v24.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log/log.h"

int32_t v24LastResult = 0;
int32_t v24OpenResult = 0;

namespace {

constexpr uint32_t PORT_OPEN_FLAGS = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr uint32_t PORT_OPEN_MODE =
    OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;
constexpr int FLUSH_NO_PORT = 5;
constexpr char LINE_FEED = '\n';

RXQUEUE rx_queue = {0, 0};
uint32_t read_count = 0;
uint32_t write_count = 0;
uint32_t bitrate_parm = 0;
MODEMSTATUS modem_parm = {0, MODEM_LINES_KEEP};
// Device-control lengths: bit rate parameter, queue record, none, none,
// modem control parameter.
uint32_t ioctl_len[5] = {sizeof(uint32_t), sizeof(RXQUEUE), 0, 0, sizeof(MODEMSTATUS)};

int32_t as_result(APIRET rc) { return static_cast<int32_t>(rc); }

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

int set_dtr(port_handle handle, MODEMSTATUS lines) {
  modem_parm = lines;
  v24LastResult =
      as_result(DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &modem_parm, ioctl_len[4],
                            &ioctl_len[4], nullptr, ioctl_len[2], &ioctl_len[2]));
  return v24LastResult;
}

// Ends a line read: the NUL, the trace of the text, the count; -1 after a
// failed read (no NUL then, as the caller may want the raw bytes).
int line_result(char* buffer, uint32_t count) {
  if (v24LastResult != 0) return -1;
  buffer[count] = '\0';
  trace_text("v24Gets got", buffer, count);
  return static_cast<int>(count);
}

}  // namespace

int v24OpenPort(const char* device, port_handle* handle, int /*unused*/) {
  trace_entry("v24OpenPort");
  uint32_t action = 0;
  APIRET rc =
      DosOpen(device, handle, &action, 0, FILE_NORMAL, PORT_OPEN_FLAGS, PORT_OPEN_MODE, nullptr);
  v24OpenResult = as_result(rc);
  if (rc == NO_ERROR) return 0;
  if (rc != OS_DEVICE_IN_USE) printf("Error opening %s \n\r", device);
  return 1;
}

int v24ClosePort(port_handle handle) {
  trace_entry("v24ClosePort");
  v24LastResult = as_result(DosClose(handle));
  return v24LastResult;
}

int v24SetParameters(port_handle handle, uint32_t bitrate) {
  trace_entry("v24SetParameters");
  bitrate_parm = bitrate;
  v24LastResult =
      as_result(DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, &bitrate_parm, ioctl_len[0],
                            &ioctl_len[0], nullptr, ioctl_len[2], &ioctl_len[2]));
  return v24LastResult;
}

int v24DropDtr(port_handle handle) {
  trace_entry("v24DropDtr");
  int rc = set_dtr(handle, {0, DTR_OFF});
  if (rc != 0) return rc;  // no DTR on this line: nothing to wait for
  DosSleep(V24_DTR_DROP_MS);
  return set_dtr(handle, {DTR_ON, MODEM_LINES_KEEP});
}

int v24Read(port_handle handle, void* buffer, uint32_t want) {
  trace_entry("v24Read");
  read_count = 0;
  v24LastResult = as_result(DosRead(handle, buffer, want, &read_count));
  if (v24LastResult != 0) return -1;
  trace_transfer("v24read", static_cast<const uint8_t*>(buffer), read_count);
  return static_cast<int>(read_count);
}

int v24Write(port_handle handle, const void* bytes, uint32_t count) {
  trace_entry("v24Write");
  write_count = 0;
  v24LastResult = as_result(DosWrite(handle, bytes, count, &write_count));
  if (v24LastResult != 0) return -1;
  trace_transfer("v24Write", static_cast<const uint8_t*>(bytes), write_count);
  return static_cast<int>(write_count);
}

// One byte a read, so that nothing behind the line feed leaves the queue.
int v24Gets(port_handle handle, char* buffer, uint32_t limit) {
  trace_entry("v24Gets");
  if (limit < 2) return -1;
  uint32_t count = 0;
  uint32_t got = 0;
  v24LastResult = as_result(DosRead(handle, buffer, 1, &got));
  while (got != 0) {
    count += got;
    if (buffer[count - 1] == LINE_FEED || count == limit) break;
    v24LastResult = as_result(DosRead(handle, buffer + count, 1, &got));
  }
  return line_result(buffer, count);
}

// As v24Gets, but each byte is first waited for with what is left of the
// time (at most the read time-out), so the line ends by the deadline.
int v24Gets_t(port_handle handle, char* buffer, uint32_t limit, uint32_t wait_ms) {
  trace_entry("v24Gets_t");
  if (limit < 2) return -1;
  uint32_t start = ms_count();
  uint32_t count = 0;
  v24LastResult = 0;
  while (count < limit) {
    uint32_t spent = ms_count() - start;
    uint32_t ready = 0;
    uint32_t wait = std::min(spent >= wait_ms ? 0 : wait_ms - spent, os_port_read_timeout());
    v24LastResult = as_result(DosWaitInput(handle, wait, &ready));
    if (v24LastResult != 0 || ready == 0) break;
    uint32_t got = 0;
    v24LastResult = as_result(DosRead(handle, buffer + count, 1, &got));
    if (v24LastResult != 0 || got == 0) break;
    if (buffer[count++] == LINE_FEED) break;
  }
  return line_result(buffer, count);
}

int v24Puts(port_handle handle, const char* text) {
  trace_entry("v24Puts");
  if (handle == 0 || text == nullptr) return -1;
  uint32_t written = 0;
  uint32_t length = static_cast<uint32_t>(strlen(text));
  v24LastResult = as_result(DosWrite(handle, text, length, &written));
  if (v24LastResult != 0) return -1;
  trace_text("v24Puts sent", text, written);
  return static_cast<int>(written);
}

int v24HaveData(port_handle handle) {
  trace_entry("v24HaveData");
  if (handle == 0) return -1;
  v24LastResult =
      as_result(DosDevIOCtl(handle, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, ioctl_len[2],
                            &ioctl_len[2], &rx_queue, ioctl_len[1], &ioctl_len[1]));
  if (v24LastResult != 0) return -1;
  return static_cast<int>(rx_queue.cch);
}

int v24FlushRxQueue(port_handle handle) {
  trace_entry("v24FlushRxQueue");
  if (handle == 0) return FLUSH_NO_PORT;
  v24LastResult =
      as_result(DosDevIOCtl(handle, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, ioctl_len[3],
                            &ioctl_len[3], nullptr, ioctl_len[2], &ioctl_len[2]));
  return 0;
}
