#include "common/tools/transfer.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/serial/transport.h"

HFILE body_handle = 0;
APIRET body_write_result = NO_ERROR;

// The OBEX Folder Browsing service. Byte 12 is zero: always bytes and count.
const uint8_t folder_browsing_uuid[FOLDER_BROWSING_UUID_LEN] = {
    0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
    0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

const uint8_t irmc_target[IRMC_TARGET_LEN] = {'I', 'R', 'M', 'C', '-', 'S', 'Y', 'N', 'C'};

namespace {

// Paths below this folder belong to the IrMC service and are asked for whole.
constexpr char IRMC_FOLDER[] = "telecom/";
constexpr size_t IRMC_FOLDER_LEN = 8;

constexpr char PATH_SEPARATOR = '/';
constexpr int BODY_FAILED = -1;

// A text sent with its terminating NUL, as the header encoders count it.
int32_t with_nul(const char* text) { return static_cast<int32_t>(strlen(text) + 1); }

// vtools_exchange, then a transfer trace of the response under `name`.
int exchange_traced(obex_packet* p, port_handle port, const char* name) {
  int r = vtools_exchange(p, port);
  if (r == 0) trace_transfer(name, p->buf, p->len);
  return r;
}

// The body of the first GET response, then the continuations it announces.
int take_object(obex_packet* p, port_handle port) {
  int r = printBody(p);
  if (r != 0) return r;
  if (vorn_response_code(p) == OBEX_RSP_CONTINUE) return vtools_recBody(p, port);
  return 0;
}

// One write of `n` body bytes; with no file open (handle 0) nothing at all,
// so that body bytes never land on a standard stream by accident.
int write_body(const uint8_t* data, uint32_t n) {
  if (body_handle == 0 || n == 0) return 0;
  uint32_t written = 0;
  APIRET rc = DosWrite(body_handle, data, n, &written);
  if (rc == NO_ERROR && written == n) return 0;
  body_write_result = rc != NO_ERROR ? rc : static_cast<APIRET>(EIO);
  return BODY_FAILED;
}

}  // namespace

int vtools_exchange(obex_packet* p, port_handle port) {
  trace_entry("vtools_exchange");
  int r = vorn_set_final_bit(p);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_packet_send(p, port);
  if (r == 0) r = vorn_packet_recieve_t(p, port, POLL_LIMIT_DEFAULT);
  return r;
}

int vtools_setPath(obex_packet* p, const char* name, port_handle port, uint8_t flags) {
  trace_entry("vtools_setPath");
  int r = obex_opcode_setpath(p, flags);
  if (r == 0) r = obex_hi_name3(p, name, with_nul(name));
  if (r == 0) r = vtools_exchange(p, port);
  return r;
}

// One SETPATH per component, left to right. A folder the phone refuses ends
// the walk: going on would enter a namesake below the wrong parent, and a
// later SUCCESS would hide the refusal that the caller reads in the packet.
int vtools_recursePath(obex_packet* p, const char* path, port_handle port, uint8_t flags) {
  trace_entry("vtools_recursePath");
  std::string component;
  component.reserve(strlen(path) + 1);
  for (const char* at = path;;) {
    const char* slash = strchr(at, PATH_SEPARATOR);
    size_t n = slash ? static_cast<size_t>(slash - at) : strlen(at);
    if (n == 0) return 0;  // empty path, leading, doubled or trailing '/'
    component.assign(at, n);
    int r = vtools_setPath(p, component.c_str(), port, flags);
    if (r != 0) return r;
    if (vorn_response_code(p) != OBEX_RSP_SUCCESS) return 0;
    if (!slash) return 0;
    at = slash + 1;
  }
}

const uint8_t* vtools_determineTarget(const char* path, int32_t* count) {
  trace_entry("vtools_determineTarget");
  if (strlen(path) > IRMC_FOLDER_LEN && strncmp(path, IRMC_FOLDER, IRMC_FOLDER_LEN) == 0) {
    *count = static_cast<int32_t>(IRMC_TARGET_LEN);
    return irmc_target;
  }
  *count = static_cast<int32_t>(FOLDER_BROWSING_UUID_LEN);
  return folder_browsing_uuid;
}

int vtools_buildPath(const char* path, char* folder, char* file) {
  trace_entry("vtools_buildPath");
  size_t len = strlen(path);
  // Every path that starts with "telecom/", or is a start of it, is taken
  // whole as the file part: the IrMC service is asked for it by full name.
  auto n = static_cast<size_t>(
      imin(static_cast<int32_t>(len), static_cast<int32_t>(IRMC_FOLDER_LEN)));
  const char* slash = strrchr(path, PATH_SEPARATOR);
  if (strncmp(path, IRMC_FOLDER, n) == 0 || !slash) {
    folder[0] = '\0';
    memcpy(file, path, len + 1);
    return 0;
  }
  auto folder_len = static_cast<size_t>(slash - path);
  memcpy(folder, path, folder_len);
  folder[folder_len] = '\0';
  memcpy(file, slash + 1, len - folder_len);  // the rest and its NUL
  return 0;
}

int vtools_getFileByName(obex_packet* p, const char* name, port_handle port) {
  trace_entry("vtools_getFileByName");
  int r = obex_opcode_get(p);
  if (r == 0) r = obex_hi_name3(p, name, with_nul(name));
  if (r == 0) r = exchange_traced(p, port, "vtools_getFileByName");
  if (r == 0) r = take_object(p, port);
  return r;
}

int vtools_getFileByType(obex_packet* p, const char* type, port_handle port) {
  trace_entry("vtools_getFileByType");
  int r = obex_opcode_get(p);
  if (r == 0) r = obex_hi_type(p, reinterpret_cast<const uint8_t*>(type), with_nul(type));
  if (r == 0) r = exchange_traced(p, port, "vtools_getFileByType");
  if (r == 0) r = take_object(p, port);
  return r;
}

// No limit on the number of continuations: the phone decides when the
// object is complete. A body that cannot be stored whole ends it at once,
// so a file with a hole in it never ends in SUCCESS.
int vtools_recBody(obex_packet* p, port_handle port) {
  trace_entry("vtools_recBody");
  do {
    int r = obex_opcode_get(p);
    if (r == 0) r = exchange_traced(p, port, "vtools_recBody");
    if (r == 0) r = printBody(p);
    if (r != 0) return r;
  } while (vorn_response_code(p) == OBEX_RSP_CONTINUE);
  return 0;
}

// A header that runs past the end of the packet is given cut to the bytes
// inside it (next beyond len); those are written, then -1. So is a header
// whose length field is too small to walk past. The position
// check is our own as well, whatever form the parser hands us.
int printBody(const obex_packet* p) {
  trace_entry("printBody");
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    // A length field below 3: the rest of the packet cannot be walked, and
    // body bytes behind it would be lost.
    if (h.data == nullptr) return BODY_FAILED;
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      uint32_t inside = 0;
      if (h.data && h.data >= p->buf && h.data <= p->buf + p->len)
        inside = static_cast<uint32_t>(p->buf + p->len - h.data);
      uint32_t n = h.len < inside ? h.len : inside;
      if (write_body(h.data, n) != 0) return BODY_FAILED;
      if (n < h.len || h.next > p->len) return BODY_FAILED;
    }
    off = h.next;
  }
  return 0;
}

int vtools_deleteFile(obex_packet* p, const char* name, port_handle port) {
  trace_entry("vtools_deleteFile");
  // A name that cannot be converted must not leave a PUT without a Name.
  int r = obex_opcode_put(p);
  if (r == 0) r = obex_hi_length(p, 0);
  if (r == 0) r = obex_hi_name3(p, name, with_nul(name));
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0) r = vorn_set_final_bit(p);
  if (r == 0) r = vorn_packet_send(p, port);
  if (r != 0) return r;
  return vorn_packet_recieve(p, port);
}

int32_t vtools_answerCode(int result, const obex_packet* p) {
  trace_entry("vtools_answerCode");
  int32_t code = vorn_response_code(p);
  if (result != 0 && (code == OBEX_RSP_SUCCESS || code == OBEX_RSP_CONTINUE)) return -1;
  return code;
}
