#include "common/serial/v24.h"

#include <algorithm>
#include <cstring>

#include "common/log/log.h"

namespace {

constexpr int FLUSH_NO_PORT = 5;
constexpr char LINE_FEED = '\n';

int32_t as_result(APIRET rc) { return static_cast<int32_t>(rc); }

uint32_t ms_count() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// The port's link; a port never opened has the serial device's, whose calls
// then fail on the closed handle as they always did.
const link_ops* ops_of(const v24_port* port) {
  return port->ops != nullptr ? port->ops : &link_tty;
}

int set_dtr(v24_port* port, bool on) {
  const link_ops* ops = ops_of(port);
  port->last_result =
      as_result(ops->set_dtr != nullptr ? ops->set_dtr(port->handle, on) : OS_NOT_A_TERMINAL);
  return port->last_result;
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
  if (port->last_result == static_cast<int32_t>(OS_LINE_HUNG_UP)) return VR_LINE_LOST;
  if (port->last_result == static_cast<int32_t>(OS_INTERRUPTED)) return VR_INTERRUPTED;
  return VR_FAILED;
}

int v24OpenPort(const char* device, v24_port* port) {
  trace_entry("v24OpenPort");
  const link_ops* ops = link_of(device);
  port_handle opened{0, port->handle.host};  // a host's link keeps its record
  APIRET rc = ops->open(device, &opened);
  port->open_result = as_result(rc);
  port->last_result = port->open_result;
  if (rc != NO_ERROR) return 1;  // a port open before stays open, to be closed
  port->handle = opened;
  port->ops = ops;
  return 0;
}

int v24ClosePort(v24_port* port) {
  trace_entry("v24ClosePort");
  port->last_result = as_result(ops_of(port)->close(port->handle));
  port->handle.fd = 0;
  return port->last_result;
}

bool v24HasCommandMode(const v24_port* port) { return ops_of(port)->at_commands; }

bool v24HasRate(const v24_port* port) { return ops_of(port)->set_rate != nullptr; }

int v24SetParameters(v24_port* port, uint32_t bitrate) {
  trace_entry("v24SetParameters");
  const link_ops* ops = ops_of(port);
  port->last_result = as_result(ops->set_rate != nullptr ? ops->set_rate(port->handle, bitrate)
                                                         : OS_NOT_A_TERMINAL);
  if (port->last_result == 0) port->bit_rate = bitrate;
  return port->last_result;
}

int v24DropDtr(v24_port* port) {
  trace_entry("v24DropDtr");
  int rc = set_dtr(port, false);
  if (rc != 0) return rc;  // no DTR on this line: nothing to wait for
  DosSleep(V24_DTR_DROP_MS);
  return set_dtr(port, true);
}

int v24Read(v24_port* port, void* buffer, uint32_t want) {
  trace_entry("v24Read");
  uint32_t got = 0;
  port->last_result = as_result(ops_of(port)->read(port->handle, buffer, want, &got));
  if (port->last_result != 0) return -1;
  trace_transfer("v24read", static_cast<const uint8_t*>(buffer), got);
  return static_cast<int>(got);
}

int v24ReadQueued(v24_port* port, void* buffer, uint32_t want) {
  trace_entry("v24ReadQueued");
  uint32_t got = 0;
  port->last_result = as_result(ops_of(port)->read_queued(port->handle, buffer, want, &got));
  if (port->last_result != 0) return -1;
  if (got > 0) trace_transfer("v24read", static_cast<const uint8_t*>(buffer), got);
  return static_cast<int>(got);
}

int v24Write(v24_port* port, const void* bytes, uint32_t count) {
  trace_entry("v24Write");
  uint32_t written = 0;
  port->last_result = as_result(ops_of(port)->write(port->handle, bytes, count, &written));
  if (port->last_result != 0) return -1;
  trace_transfer("v24Write", static_cast<const uint8_t*>(bytes), written);
  return static_cast<int>(written);
}

APIRET v24WaitInput(v24_port* port, uint32_t ms, uint32_t* ready) {
  return ops_of(port)->wait_input(port->handle, ms, ready);
}

// Each byte is first waited for with what is left of the time (at most the
// read time-out), so the line ends by the deadline; one byte a read, so
// that nothing behind the line feed leaves the queue.
int v24Gets_t(v24_port* port, char* buffer, uint32_t limit, uint32_t wait_ms) {
  trace_entry("v24Gets_t");
  const link_ops* ops = ops_of(port);
  if (limit < 2) return -1;
  uint32_t start = ms_count();
  uint32_t count = 0;
  port->last_result = 0;
  while (count < limit) {
    uint32_t spent = ms_count() - start;
    uint32_t ready = 0;
    uint32_t wait = std::min(spent >= wait_ms ? 0 : wait_ms - spent, os_port_read_timeout());
    port->last_result = as_result(ops->wait_input(port->handle, wait, &ready));
    if (port->last_result != 0 || ready == 0) break;
    uint32_t got = 0;
    port->last_result = as_result(ops->read(port->handle, buffer + count, 1, &got));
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
  port->last_result = as_result(ops_of(port)->write(port->handle, text, length, &written));
  if (port->last_result != 0) return -1;
  trace_text("v24Puts sent", text, written);
  return static_cast<int>(written);
}

int v24HaveData(v24_port* port) {
  trace_entry("v24HaveData");
  if (!v24IsOpen(port)) return -1;
  uint32_t count = 0;
  port->last_result = as_result(ops_of(port)->queued(port->handle, &count));
  if (port->last_result != 0) return -1;
  return static_cast<int>(count > UINT16_MAX ? UINT16_MAX : count);
}

int v24FlushRxQueue(v24_port* port) {
  trace_entry("v24FlushRxQueue");
  if (!v24IsOpen(port)) return FLUSH_NO_PORT;
  port->last_result = as_result(ops_of(port)->drop_input(port->handle));
  return 0;
}
