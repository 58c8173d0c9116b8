#include "common/tools/transfer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/serial/transport.h"
#include "common/text/codepage.h"
#include "common/tools/state.h"

HFILE body_handle = 0;
APIRET body_write_result = NO_ERROR;
APIRET body_read_result = NO_ERROR;
uint64_t body_bytes = 0;
int64_t body_length = -1;
void (*body_progress)(uint64_t done, int64_t total) = nullptr;

// The OBEX Folder Browsing service. Byte 12 is zero: always bytes and count.
const uint8_t folder_browsing_uuid[FOLDER_BROWSING_UUID_LEN] = {
    0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

const uint8_t irmc_target[IRMC_TARGET_LEN] = {'I', 'R', 'M', 'C', '-', 'S', 'Y', 'N', 'C'};

namespace {

// Paths below this folder belong to the IrMC service and are asked for whole.
constexpr char IRMC_FOLDER[] = "telecom/";
constexpr size_t IRMC_FOLDER_LEN = 8;

constexpr char PATH_SEPARATOR = '/';
constexpr uint32_t VALUE_HEAD_LEN = 3;   // identifier and 2-byte length
constexpr uint32_t QUAD_HEADER_LEN = 5;  // identifier and 4 bytes
constexpr uint8_t OPCODE_MASK = 0x7F;    // the opcode without its final bit
constexpr uint64_t LENGTH_HEADER_MAX = UINT32_MAX;

constexpr char CODESET_UTF8[] = "IBM-1208";
constexpr char CODESET_UNITS[] = "IBM-1200";  // low byte first
constexpr uint32_t UNIT_BYTES = 2;
// A UTF-8 byte gives at most one unit's two bytes.
constexpr uint32_t UNIT_BYTES_PER_UTF8_BYTE = 2;

// A text sent with its terminating NUL, as the header encoders count it.
int32_t with_nul(const char* text) { return static_cast<int32_t>(strlen(text) + 1); }

// The Name header; a name the packet cannot take is one the phone's packets
// cannot take either (the packet is at most as large as a packet can be).
int add_name(obex_packet* p, const char* name) {
  int r = obex_hi_name3(p, name, with_nul(name));
  return r == VORN_ERR_NO_ROOM ? VORN_ERR_TOO_BIG : r;
}

// The Name header of a name as a listing gave it (UTF-8): converted into
// units itself, not through the local code set, which may lack some of its
// characters.
int add_listed_name(obex_packet* p, const char* utf8) {
  size_t n = strlen(utf8);
  if (n > OBEX_MAX_PACKET) return VORN_ERR_TOO_BIG;
  std::vector<uint8_t> units(n * UNIT_BYTES_PER_UTF8_BYTE + UNIT_BYTES);
  int32_t made = 0;
  if (n > 0 &&
      cp_convert_counted(CODESET_UTF8, CODESET_UNITS, utf8, static_cast<int32_t>(n), units.data(),
                         static_cast<int32_t>(units.size() - UNIT_BYTES), &made) != 0)
    return VORN_ERR_FAILED;
  for (int32_t i = 0; i + 1 < made; i += 2) std::swap(units[i], units[i + 1]);  // high byte first
  units[made] = 0;  // the terminating unit
  units[made + 1] = 0;
  int r = obex_hi_name2(p, units.data(), made + static_cast<int32_t>(UNIT_BYTES));
  return r == VORN_ERR_NO_ROOM ? VORN_ERR_TOO_BIG : r;
}

using name_adder = int (*)(obex_packet* p, const char* name);

uint8_t opcode_of(const obex_packet* p) { return static_cast<uint8_t>(p->buf[0] & OPCODE_MASK); }

uint32_t request_head_len(const obex_packet* p) {
  return opcode_of(p) == (OBEX_OP_SETPATH & OPCODE_MASK) ? OBEX_SETPATH_HEAD_LEN : OBEX_HEAD_LEN;
}

// The largest request the phone takes, and at most what the packet holds.
uint32_t request_limit(const obex_packet* p) {
  uint32_t peer = conn_peer_max;
  return p->size < peer ? p->size : peer;
}

// Puts the session's Connection Id first, unless the builder did.
int insert_connection_id(obex_packet* p) {
  uint8_t id[4];
  if (!vtools_session_id(id)) return 0;
  uint32_t head = request_head_len(p);
  if (p->len < head) return VORN_ERR_FAILED;
  if (p->len > head && p->buf[head] == OBEX_HI_CONNECTION_ID) return 0;
  if (p->size - p->len < QUAD_HEADER_LEN) return VORN_ERR_TOO_BIG;
  memmove(p->buf + head + QUAD_HEADER_LEN, p->buf + head, p->len - head);
  p->buf[head] = OBEX_HI_CONNECTION_ID;
  memcpy(p->buf + head + 1, id, sizeof id);
  p->len += QUAD_HEADER_LEN;
  return 0;
}

// Finishes and sends the request; `final` sets the final bit. A GET or PUT
// is under way from its send until a final response comes.
int finish_and_send(obex_packet* p, port_handle port, bool final) {
  int r = p->len < OBEX_HEAD_LEN ? VORN_ERR_FAILED : insert_connection_id(p);
  if (r == 0 && final) r = vorn_set_final_bit(p);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0 && p->len > request_limit(p)) r = VORN_ERR_TOO_BIG;
  if (r != 0) return r;
  uint8_t op = opcode_of(p);
  if (op == OBEX_OP_GET || op == OBEX_OP_PUT) conn_underway = 1;
  conn_sending = 1;
  r = vorn_packet_send(p, port);
  conn_sending = 0;
  return r;
}

int send_and_receive(obex_packet* p, port_handle port, bool final) {
  int r = finish_and_send(p, port, final);
  if (r != 0) return r;
  bool operation = opcode_of(p) == OBEX_OP_GET || opcode_of(p) == OBEX_OP_PUT;
  r = vorn_packet_recieve_t(p, port, POLL_LIMIT_DEFAULT);
  if (r == 0 && operation) conn_underway = vorn_response_code(p) == OBEX_RSP_CONTINUE ? 1 : 0;
  return r;
}

// vtools_exchange, then a transfer trace of the response under `name`.
int exchange_traced(obex_packet* p, port_handle port, const char* name) {
  int r = vtools_exchange(p, port);
  if (r == 0) trace_transfer(name, p->buf, p->len);
  return r;
}

// The Length header of a response, -1 when it has none.
int64_t length_header(const obex_packet* p) {
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.hi == OBEX_HI_LENGTH && h.len == 4)
      return (static_cast<int64_t>(h.data[0]) << 24) | (h.data[1] << 16) | (h.data[2] << 8) |
             h.data[3];
    off = h.next;
  }
  return -1;
}

void start_object(int64_t length) {
  body_bytes = 0;
  body_length = length;
}

// The body of the first GET response, then the continuations it announces;
// a SUCCESS after other than the announced Length is a failed transfer.
int take_object(obex_packet* p, port_handle port) {
  body_length = length_header(p);
  int r = printBody(p);
  if (r == 0 && vorn_response_code(p) == OBEX_RSP_CONTINUE) r = vtools_recBody(p, port);
  if (r == 0 && vorn_response_code(p) == OBEX_RSP_SUCCESS && body_length >= 0 &&
      body_bytes != static_cast<uint64_t>(body_length))
    r = VORN_ERR_LENGTH;
  return r;
}

// One write of `n` body bytes; with no file open (handle 0) nothing at all,
// so that body bytes never land on a standard stream by accident.
int write_body(const uint8_t* data, uint32_t n) {
  body_bytes += n;
  if (body_handle != 0 && n != 0) {
    uint32_t written = 0;
    APIRET rc = DosWrite(body_handle, data, n, &written);
    if (rc != NO_ERROR || written != n) {
      body_write_result = rc != NO_ERROR ? rc : static_cast<APIRET>(EIO);
      return VORN_ERR_FAILED;
    }
  }
  if (n != 0 && body_progress != nullptr) body_progress(body_bytes, body_length);
  return 0;
}

// After a failed read of the source the packet holds the last response
// again, as after any failed step: none before the first packet, CONTINUE
// (the only answer that lets a PUT go on) after a later one.
void keep_last_response(obex_packet* p, bool first) {
  p->len = 0;
  if (first) return;
  p->buf[0] = OBEX_RSP_CONTINUE;
  p->buf[1] = 0;
  p->buf[2] = OBEX_HEAD_LEN;
  p->len = OBEX_HEAD_LEN;
}

// One PUT packet: the headers already in it, then as much of the rest of
// the source as fits in one Body header; End-of-Body and the final bit
// when the rest fits. *last tells which. Only the first packet may go
// without body bytes (its Name and Length filled it).
int put_packet(obex_packet* p, HFILE source, uint64_t size, port_handle port, bool first,
               bool* last) {
  uint32_t limit = request_limit(p);
  uint64_t rest = size - body_bytes;
  uint32_t room = limit >= p->len + VALUE_HEAD_LEN ? limit - p->len - VALUE_HEAD_LEN : 0;
  bool fits = limit >= p->len + VALUE_HEAD_LEN && (room > 0 || rest == 0);
  if (!fits && !first) return VORN_ERR_TOO_BIG;
  uint32_t n = 0;
  *last = false;
  if (fits) {
    n = rest < room ? static_cast<uint32_t>(rest) : room;
    *last = n == rest;
    uint8_t* value = p->buf + p->len + VALUE_HEAD_LEN;
    uint32_t got = 0;
    APIRET rc = n > 0 ? DosRead(source, value, n, &got) : NO_ERROR;
    if (rc != NO_ERROR || got != n) {
      body_read_result = rc != NO_ERROR ? rc : BODY_SOURCE_SHORT;
      keep_last_response(p, first);
      return VORN_ERR_FAILED;
    }
    uint32_t header = n + VALUE_HEAD_LEN;
    p->buf[p->len] = *last ? OBEX_HI_END_OF_BODY : OBEX_HI_BODY;
    p->buf[p->len + 1] = static_cast<uint8_t>(header >> 8);
    p->buf[p->len + 2] = static_cast<uint8_t>(header & 0xFF);
    p->len += header;
  }
  int r = send_and_receive(p, port, *last);
  if (r != 0) return r;
  body_bytes += n;
  if (body_progress != nullptr) body_progress(body_bytes, body_length);
  return 0;
}

}  // namespace

int vtools_addConnectionId(obex_packet* p) {
  trace_entry("vtools_addConnectionId");
  uint8_t id[4];
  if (!vtools_session_id(id)) return 0;
  return obex_hi_connection_id(p, id);
}

int vtools_exchange(obex_packet* p, port_handle port) {
  trace_entry("vtools_exchange");
  return send_and_receive(p, port, true);
}

namespace {

int set_path(obex_packet* p, const char* name, name_adder add, port_handle port, uint8_t flags) {
  int r = obex_opcode_setpath(p, flags);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = add(p, name);
  if (r == 0) r = vtools_exchange(p, port);
  return r;
}

int get_by_name(obex_packet* p, const char* name, name_adder add, port_handle port) {
  start_object(-1);
  int r = obex_opcode_get(p);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = add(p, name);
  if (r == 0) r = exchange_traced(p, port, "vtools_getFileByName");
  if (r == 0) r = take_object(p, port);
  return r;
}

}  // namespace

int vtools_setPath(obex_packet* p, const char* name, port_handle port, uint8_t flags) {
  trace_entry("vtools_setPath");
  return set_path(p, name, add_name, port, flags);
}

int vtools_setPathListed(obex_packet* p, const char* utf8, port_handle port, uint8_t flags) {
  trace_entry("vtools_setPathListed");
  return set_path(p, utf8, add_listed_name, port, flags);
}

namespace {

// A SETPATH without a Name header: the top folder, or with the parent flag
// the folder above.
int set_path_unnamed(obex_packet* p, port_handle port, uint8_t flags) {
  int r = obex_opcode_setpath(p, flags);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = vtools_exchange(p, port);
  return r;
}

}  // namespace

int vtools_setPathRoot(obex_packet* p, port_handle port) {
  trace_entry("vtools_setPathRoot");
  return set_path_unnamed(p, port, SETPATH_NO_CREATE);
}

int vtools_setPathParent(obex_packet* p, port_handle port) {
  trace_entry("vtools_setPathParent");
  return set_path_unnamed(p, port, SETPATH_PARENT | SETPATH_NO_CREATE);
}

// An empty Name would ask for the top folder instead.
int vtools_makeFolder(obex_packet* p, const char* name, port_handle port) {
  trace_entry("vtools_makeFolder");
  if (name == nullptr || name[0] == '\0') return VORN_ERR_FAILED;
  return vtools_setPath(p, name, port, SETPATH_MAY_CREATE);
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
  auto n =
      static_cast<size_t>(imin(static_cast<int32_t>(len), static_cast<int32_t>(IRMC_FOLDER_LEN)));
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
  return get_by_name(p, name, add_name, port);
}

int vtools_getFileByListedName(obex_packet* p, const char* utf8, port_handle port) {
  trace_entry("vtools_getFileByListedName");
  return get_by_name(p, utf8, add_listed_name, port);
}

int vtools_getFileByType(obex_packet* p, const char* type, port_handle port) {
  trace_entry("vtools_getFileByType");
  start_object(-1);
  int r = obex_opcode_get(p);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = obex_hi_type(p, reinterpret_cast<const uint8_t*>(type), with_nul(type));
  if (r == VORN_ERR_NO_ROOM) r = VORN_ERR_TOO_BIG;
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
    if (r == 0) r = vtools_addConnectionId(p);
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
    if (h.data == nullptr) return VORN_ERR_FAILED;
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      uint32_t inside = 0;
      if (h.data && h.data >= p->buf && h.data <= p->buf + p->len)
        inside = static_cast<uint32_t>(p->buf + p->len - h.data);
      uint32_t n = h.len < inside ? h.len : inside;
      if (write_body(h.data, n) != 0) return VORN_ERR_FAILED;
      if (n < h.len || h.next > p->len) return VORN_ERR_FAILED;
    }
    off = h.next;
  }
  return 0;
}

int vtools_putFile(obex_packet* p, const char* name, HFILE source, uint64_t size,
                   port_handle port) {
  trace_entry("vtools_putFile");
  start_object(size <= LENGTH_HEADER_MAX ? static_cast<int64_t>(size) : -1);
  body_read_result = NO_ERROR;
  int r = obex_opcode_put(p);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = add_name(p, name);
  if (r == 0 && body_length >= 0) r = obex_hi_length(p, static_cast<uint32_t>(size));
  if (r == VORN_ERR_NO_ROOM) r = VORN_ERR_TOO_BIG;
  for (bool first = true, last = false; r == 0; first = false) {
    r = put_packet(p, source, size, port, first, &last);
    if (r != 0 || last) return r;
    int32_t code = vorn_response_code(p);
    if (code == OBEX_RSP_SUCCESS) return VORN_ERR_FAILED;  // took less than all
    if (code != OBEX_RSP_CONTINUE) return 0;               // refused: the caller reports it
    r = obex_opcode_put(p);
    if (r == 0) r = vtools_addConnectionId(p);
  }
  return r;
}

// The Name alone: an empty Length or End-of-Body would ask some phones
// to create an empty object instead.
int vtools_deleteFile(obex_packet* p, const char* name, port_handle port) {
  trace_entry("vtools_deleteFile");
  int r = obex_opcode_put(p);
  if (r == 0) r = vtools_addConnectionId(p);
  if (r == 0) r = add_name(p, name);
  if (r == 0) r = vtools_exchange(p, port);
  return r;
}

int32_t vtools_answerCode(int result, const obex_packet* p) {
  trace_entry("vtools_answerCode");
  int32_t code = vorn_response_code(p);
  if (result != 0 && (code == OBEX_RSP_SUCCESS || code == OBEX_RSP_CONTINUE)) return -1;
  return code;
}

void vtools_describe(int result, const obex_packet* p, char* text, size_t size) {
  trace_entry("vtools_describe");
  if (size == 0) return;
  switch (result) {
    case VORN_ERR_LINE_LOST: snprintf(text, size, "The line to the phone was lost."); break;
    case VORN_ERR_TOO_BIG:
      snprintf(text, size, "The name is too long for the phone's packets.");
      break;
    case VORN_ERR_LENGTH:
      snprintf(text, size, "The phone announced %" PRId64 " bytes but sent %" PRIu64 ".",
               body_length, body_bytes);
      break;
    default: snprintf(text, size, "%s ", vorn_respstring(vtools_answerCode(result, p))); break;
  }
}

bool vtools_isSentence(int result) {
  return result == VORN_ERR_LINE_LOST || result == VORN_ERR_TOO_BIG || result == VORN_ERR_LENGTH;
}
