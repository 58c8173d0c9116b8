#include "common/serial/v24.h"

#include <algorithm>
#include <cstring>

#include "common/log/log.h"

namespace {

constexpr uint32_t PORT_OPEN_FLAGS = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr uint32_t PORT_OPEN_MODE =
    OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;
constexpr int FLUSH_NO_PORT = 5;
constexpr char LINE_FEED = '\n';

int32_t as_result(APIRET rc) { return static_cast<int32_t>(rc); }

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// One device control on the port: a parameter in, or a data record out.
int control(v24_port* port, uint32_t category, uint32_t function, void* parm, uint32_t parm_len,
            void* data, uint32_t data_len) {
  port->last_result = as_result(DosDevIOCtl(port->handle.fd, category, function, parm, parm_len,
                                            &parm_len, data, data_len, &data_len));
  return port->last_result;
}

int set_dtr(v24_port* port, MODEMSTATUS lines) {
  return control(port, IOCTL_ASYNC, ASYNC_SETMODEMCTRL, &lines, sizeof lines, nullptr, 0);
}

// Ends a line read: the NUL, the trace of the text, the count; -1 after a
// failed read (no NUL then, as the caller may want the raw bytes).
int line_result(const v24_port* port, char* buffer, uint32_t count) {
  if (port->last_result != 0) return -1;
  buffer[count] = '\0';
  trace_text("v24Gets got", buffer, count);
  return static_cast<int>(count);
}

}  // namespace

bool v24IsOpen(const v24_port* port) { return port->handle.fd != 0; }

int v24FailureResult(const v24_port* port) {
  if (port->last_result == static_cast<int32_t>(OS_LINE_HUNG_UP)) return VORN_ERR_LINE_LOST;
  if (port->last_result == static_cast<int32_t>(OS_INTERRUPTED)) return VORN_ERR_INTERRUPTED;
  return VORN_ERR_FAILED;
}

int v24OpenPort(const char* device, v24_port* port) {
  trace_entry("v24OpenPort");
  uint32_t action = 0;
  HFILE fd = 0;
  APIRET rc =
      DosOpen(device, &fd, &action, 0, FILE_NORMAL, PORT_OPEN_FLAGS, PORT_OPEN_MODE, nullptr);
  port->open_result = as_result(rc);
  port->last_result = port->open_result;
  if (rc != NO_ERROR) return 1;  // a port open before stays open, to be closed
  port->handle.fd = fd;
  return 0;
}

int v24ClosePort(v24_port* port) {
  trace_entry("v24ClosePort");
  port->last_result = as_result(DosClose(port->handle.fd));
  port->handle.fd = 0;
  return port->last_result;
}

int v24SetParameters(v24_port* port, uint32_t bitrate) {
  trace_entry("v24SetParameters");
  uint32_t rate = bitrate;
  int rc = control(port, IOCTL_ASYNC, ASYNC_EXTSETBAUDRATE, &rate, sizeof rate, nullptr, 0);
  if (rc == 0) port->bit_rate = bitrate;
  return rc;
}

int v24DropDtr(v24_port* port) {
  trace_entry("v24DropDtr");
  int rc = set_dtr(port, {0, DTR_OFF});
  if (rc != 0) return rc;  // no DTR on this line: nothing to wait for
  DosSleep(V24_DTR_DROP_MS);
  return set_dtr(port, {DTR_ON, MODEM_LINES_KEEP});
}

int v24Read(v24_port* port, void* buffer, uint32_t want) {
  trace_entry("v24Read");
  uint32_t got = 0;
  port->last_result = as_result(DosRead(port->handle.fd, buffer, want, &got));
  if (port->last_result != 0) return -1;
  trace_transfer("v24read", static_cast<const uint8_t*>(buffer), got);
  return static_cast<int>(got);
}

int v24Write(v24_port* port, const void* bytes, uint32_t count) {
  trace_entry("v24Write");
  uint32_t written = 0;
  port->last_result = as_result(DosWrite(port->handle.fd, bytes, count, &written));
  if (port->last_result != 0) return -1;
  trace_transfer("v24Write", static_cast<const uint8_t*>(bytes), written);
  return static_cast<int>(written);
}

// Each byte is first waited for with what is left of the time (at most the
// read time-out), so the line ends by the deadline; one byte a read, so
// that nothing behind the line feed leaves the queue.
int v24Gets_t(v24_port* port, char* buffer, uint32_t limit, uint32_t wait_ms) {
  trace_entry("v24Gets_t");
  if (limit < 2) return -1;
  uint32_t start = ms_count();
  uint32_t count = 0;
  port->last_result = 0;
  while (count < limit) {
    uint32_t spent = ms_count() - start;
    uint32_t ready = 0;
    uint32_t wait = std::min(spent >= wait_ms ? 0 : wait_ms - spent, os_port_read_timeout());
    port->last_result = as_result(DosWaitInput(port->handle.fd, wait, &ready));
    if (port->last_result != 0 || ready == 0) break;
    uint32_t got = 0;
    port->last_result = as_result(DosRead(port->handle.fd, buffer + count, 1, &got));
    if (port->last_result != 0 || got == 0) break;
    if (buffer[count++] == LINE_FEED) break;
  }
  return line_result(port, buffer, count);
}

int v24Puts(v24_port* port, const char* text) {
  trace_entry("v24Puts");
  if (!v24IsOpen(port) || text == nullptr) return -1;
  uint32_t written = 0;
  auto length = static_cast<uint32_t>(strlen(text));
  port->last_result = as_result(DosWrite(port->handle.fd, text, length, &written));
  if (port->last_result != 0) return -1;
  trace_text("v24Puts sent", text, written);
  return static_cast<int>(written);
}

int v24HaveData(v24_port* port) {
  trace_entry("v24HaveData");
  if (!v24IsOpen(port)) return -1;
  RXQUEUE queue = {0, 0};
  if (control(port, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, &queue, sizeof queue) != 0)
    return -1;
  return static_cast<int>(queue.cch);
}

int v24FlushRxQueue(v24_port* port) {
  trace_entry("v24FlushRxQueue");
  if (!v24IsOpen(port)) return FLUSH_NO_PORT;
  control(port, IOCTL_GENERAL, DEV_FLUSHINPUT, nullptr, 0, nullptr, 0);
  return 0;
}
