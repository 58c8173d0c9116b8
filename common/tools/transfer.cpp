#include "common/tools/transfer.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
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
#include "common/tools/path.h"

namespace {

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
  return r == VR_NO_ROOM ? VR_TOO_BIG : r;
}

// The Name header of a name as a listing gave it (UTF-8): converted into
// units itself, not through the local code set, which may lack some of its
// characters.
int add_listed_name(obex_packet* p, const char* utf8) {
  size_t n = strlen(utf8);
  if (n > OBEX_MAX_PACKET) return VR_TOO_BIG;
  std::vector<uint8_t> units(n * UNIT_BYTES_PER_UTF8_BYTE + UNIT_BYTES);
  int32_t made = 0;
  if (n > 0 &&
      cp_convert_counted(CODESET_UTF8, CODESET_UNITS, utf8, static_cast<int32_t>(n), units.data(),
                         static_cast<int32_t>(units.size() - UNIT_BYTES), &made) != 0)
    return VR_FAILED;
  for (int32_t i = 0; i + 1 < made; i += 2) std::swap(units[i], units[i + 1]);  // high byte first
  units[made] = 0;  // the terminating unit
  units[made + 1] = 0;
  int r = obex_hi_name2(p, units.data(), made + static_cast<int32_t>(UNIT_BYTES));
  return r == VR_NO_ROOM ? VR_TOO_BIG : r;
}

using name_adder = int (*)(obex_packet* p, const char* name);

// The Type header, sent with its NUL.
int add_type(obex_packet* p, const char* type) {
  int r = obex_hi_type(p, reinterpret_cast<const uint8_t*>(type), with_nul(type));
  return r == VR_NO_ROOM ? VR_TOO_BIG : r;
}

uint8_t opcode_of(const obex_packet* p) { return static_cast<uint8_t>(p->buf[0] & OPCODE_MASK); }

uint32_t request_head_len(const obex_packet* p) {
  return opcode_of(p) == (OBEX_OP_SETPATH & OPCODE_MASK) ? OBEX_SETPATH_HEAD_LEN : OBEX_HEAD_LEN;
}

// The largest request the phone takes, and at most what the packet holds.
uint32_t request_limit(const vorn_session* s) {
  uint32_t peer = s->peer_max;
  return s->packet.size < peer ? s->packet.size : peer;
}

// However steady its packets, a GET or PUT as a whole takes at most the
// silence bound, twice its bytes' time on the line and a turnaround a
// packet: its bytes those that crossed so far and one packet more (never
// a size the phone announced: a phone that says 4 GiB and trickles would
// have days), the packets as many as that takes at the largest the phone
// takes, the rate the line's, or the slowest a phone line has where it is
// not known (a socket, a line left as it was set). At the end the bound is
// the same as by the whole size; before it, a phone must keep up all along.
constexpr uint64_t TRANSFER_BITS_A_BYTE = 10;  // start, 8 data bits, stop
constexpr uint64_t TRANSFER_LINE_FACTOR = 2;
constexpr uint64_t TRANSFER_TURNAROUND_MS = 100;
constexpr uint32_t TRANSFER_FLOOR_RATE = 9600;

uint64_t transfer_deadline_ms(const vorn_session* s) {
  const vorn_transfer& t = s->transfer;
  uint64_t packet = request_limit(s);
  uint64_t bytes = t.bytes + packet;
  uint64_t rate = s->link.bit_rate != 0 ? s->link.bit_rate : TRANSFER_FLOOR_RATE;
  uint64_t line_ms = bytes * TRANSFER_BITS_A_BYTE * 1000 / rate;
  uint64_t packets = packet > 0 ? (bytes + packet - 1) / packet : 1;
  auto silence_ms = static_cast<uint64_t>(s->answer_limit + 1) * TRANSPORT_POLL_MS;
  return silence_ms + TRANSFER_LINE_FACTOR * line_ms + packets * TRANSFER_TURNAROUND_MS;
}

// VR_TOO_SLOW once the transfer is past its deadline (the phone then gets
// the short waits of one that went silent, its ABORT's answer among them);
// else VR_OK. Looked at before each packet after the first, so a phone
// that trickles its bytes holds the line one packet past it at most.
uint32_t ms_count() {
  uint32_t now = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &now, sizeof now);
  return now;
}

int transfer_in_time(vorn_session* s) {
  if (ms_count() - s->transfer.started_ms <= transfer_deadline_ms(s)) return VR_OK;
  s->silent = true;
  return VR_TOO_SLOW;
}

// Puts the session's Connection Id first, unless the builder did.
int insert_connection_id(vorn_session* s) {
  obex_packet* p = &s->packet;
  uint8_t id[4];
  if (!session_connectionId(s, id)) return 0;
  uint32_t head = request_head_len(p);
  if (p->len < head) return VR_FAILED;
  if (p->len > head && p->buf[head] == OBEX_HI_CONNECTION_ID) return 0;
  if (p->size - p->len < QUAD_HEADER_LEN) return VR_TOO_BIG;
  memmove(p->buf + head + QUAD_HEADER_LEN, p->buf + head, p->len - head);
  p->buf[head] = OBEX_HI_CONNECTION_ID;
  memcpy(p->buf + head + 1, id, sizeof id);
  p->len += QUAD_HEADER_LEN;
  return 0;
}

bool is_operation(uint8_t op) { return op == OBEX_OP_GET || op == OBEX_OP_PUT; }

// Finishes and sends the request; `final` sets the final bit. A GET or PUT
// is under way from its send until a final response comes. A send cut
// short by an interrupt leaves `sending` set, for the clean-up.
int finish_and_send(vorn_session* s, bool final) {
  obex_packet* p = &s->packet;
  int r = p->len < OBEX_HEAD_LEN ? VR_FAILED : insert_connection_id(s);
  // OBEX answers carry no request number: bytes queued before a request
  // goes out would be taken for its answer.
  if (r == 0 && v24HaveData(&s->link) > 0) r = VR_IN_DOUBT;
  if (r == 0 && final) r = vorn_set_final_bit(p);
  if (r == 0) r = vorn_packlgt(p);
  if (r == 0 && p->len > request_limit(s)) r = VR_TOO_BIG;
  if (r == 0) {
    if (is_operation(opcode_of(p))) s->underway = 1;
    s->sending = 1;
    r = vorn_packet_send(p, &s->link);
    if (r != VR_INTERRUPTED) s->sending = 0;
  }
  // The packet holds our request, which is no answer: as after a receive
  // that got nothing.
  if (r != 0) p->len = 0;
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

// The first Time header of an object's answers, kept as its text: the
// phone's own time of the file (a longer one is no time of that form).
void note_time(const obex_packet* p, vorn_transfer* t) {
  if (!t->received_time.empty()) return;
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.hi == OBEX_HI_TIME && h.data != nullptr && h.len <= OBEX_TIME_LEN) {
      t->received_time.assign(reinterpret_cast<const char*>(h.data), h.len);
      return;
    }
    off = h.next;
  }
}

// The body bytes among the first bytes of a response that came so far: a
// Body header cut by the end counts what is inside, never more than its
// length says.
uint64_t body_bytes(const obex_packet* p) {
  uint64_t n = 0;
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.data == nullptr) break;
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) n += h.len;
    off = h.next;
  }
  return n;
}

// While the response to a GET or PUT arrives: the transfer's progress hook
// hears of the body bytes stored so far and those of the response in the
// packet (a PUT's response has none), and of a Length that came in it.
void on_receiving(void* context, uint32_t received) {
  auto* s = static_cast<vorn_session*>(context);
  vorn_transfer* t = &s->transfer;
  uint64_t arriving = 0;
  int64_t length = t->length;
  if (received > OBEX_HEAD_LEN) {
    obex_packet so_far = {s->packet.size, received, s->packet.buf};
    arriving = body_bytes(&so_far);
    if (length < 0) length = length_header(&so_far);
  }
  t->progress(t->progress_context, t->bytes + arriving, length);
}

int send_and_receive(vorn_session* s, bool final) {
  int r = finish_and_send(s, final);
  if (r != 0) return r;
  obex_packet* p = &s->packet;
  bool operation = is_operation(opcode_of(p));
  // Only while a transfer's packet may be under way: a long one takes
  // seconds, and the meter moves with its bytes and the time.
  bool watched = operation && s->transfer.progress != nullptr;
  if (watched) {
    s->link.receiving = on_receiving;
    s->link.receiving_context = s;
  }
  s->awaiting = final ? AWAIT_FINAL : AWAIT_ANSWER;
  r = vorn_packet_receive_t(p, &s->link, session_answerLimit(s, s->answer_limit), &s->arrived);
  if (r != VR_INTERRUPTED) s->awaiting = AWAIT_NONE;
  if (r == VR_NOTHING || r == VR_TOO_SLOW) s->silent = true;
  s->link.receiving = nullptr;
  if (r == 0 && operation) s->underway = vorn_response_code(p) == OBEX_RSP_CONTINUE ? 1 : 0;
  return r;
}

// vtools_exchange, then a transfer trace of the response under `name`.
int exchange_traced(vorn_session* s, const char* name) {
  int r = vtools_exchange(s);
  if (r == 0) trace_transfer(name, s->packet.buf, s->packet.len);
  return r;
}

// The body of the first GET response, then the continuations it announces;
// a SUCCESS after other than the announced Length is a failed transfer.
int take_object(vorn_session* s) {
  const obex_packet* p = &s->packet;
  vorn_transfer* t = &s->transfer;
  t->length = length_header(p);
  if (t->length < 0) t->length = t->expected;
  note_time(p, t);
  int r = printBody(s);
  if (r == 0 && vorn_response_code(p) == OBEX_RSP_CONTINUE) r = vtools_recBody(s);
  if (r == 0 && vorn_response_code(p) == OBEX_RSP_SUCCESS && t->length >= 0 &&
      t->bytes != static_cast<uint64_t>(t->length))
    r = VR_LENGTH;
  return r;
}

// Hands `n` body bytes to the sink: the local file, or the callback. With
// neither nothing at all is written, so that body bytes never land on a
// standard stream by accident.
APIRET store_body(vorn_transfer* t, const uint8_t* data, uint32_t n) {
  if (t->sink != nullptr) return static_cast<APIRET>(t->sink(t->context, data, n));
  if (t->file == 0) return NO_ERROR;
  uint32_t written = 0;
  APIRET rc = DosWrite(t->file, data, n, &written);
  return rc != NO_ERROR ? rc : written != n ? static_cast<APIRET>(EIO) : NO_ERROR;
}

int write_body(vorn_transfer* t, const uint8_t* data, uint32_t n) {
  t->bytes += n;
  if (n == 0) return 0;
  // Bytes beyond the announced Length belong to no object: the transfer
  // ends at once, however long the phone would go on.
  if (t->length >= 0 && t->bytes > static_cast<uint64_t>(t->length)) return VR_LENGTH;
  uint32_t before = ms_count();
  APIRET rc = store_body(t, data, n);
  if (rc == NO_ERROR && t->progress != nullptr)
    t->progress(t->progress_context, t->bytes, t->length);
  t->started_ms += ms_count() - before;  // the host's time, not the phone's
  if (rc == OS_INTERRUPTED) return VR_INTERRUPTED;
  if (rc != NO_ERROR) {
    t->write_result = rc;
    return VR_FAILED;
  }
  return 0;
}

// One read of a PUT's source: the local file, or the callback. The time it
// takes is the host's: the transfer's deadline moves by it.
APIRET read_source(vorn_transfer* t, uint8_t* into, uint32_t want, uint32_t* got) {
  uint32_t before = ms_count();
  APIRET rc = t->source != nullptr
                  ? static_cast<APIRET>(t->source(t->context, into, want, got))
                  : DosRead(t->file, into, want, got);
  t->started_ms += ms_count() - before;
  return rc;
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

// Whether the source has more than the size the PUT announced: a file that
// grew while it was sent would be stored cut at its first size.
bool grew(vorn_transfer* t) {
  uint8_t beyond = 0;
  uint32_t got = 0;
  return read_source(t, &beyond, 1, &got) == NO_ERROR && got != 0;
}

// One PUT packet: the headers already in it, then as much of the rest of
// the source as fits in one Body header; End-of-Body and the final bit
// when the rest fits. *last tells which. Only the first packet may go
// without body bytes (its Name and Length filled it).
int put_packet(vorn_session* s, uint64_t size, bool first, bool* last) {
  obex_packet* p = &s->packet;
  vorn_transfer* t = &s->transfer;
  uint32_t limit = request_limit(s);
  uint64_t rest = size - t->bytes;
  uint32_t room = limit >= p->len + VALUE_HEAD_LEN ? limit - p->len - VALUE_HEAD_LEN : 0;
  bool fits = limit >= p->len + VALUE_HEAD_LEN && (room > 0 || rest == 0);
  if (!fits && !first) return VR_TOO_BIG;
  uint32_t n = 0;
  *last = false;
  if (fits) {
    n = rest < room ? static_cast<uint32_t>(rest) : room;
    *last = n == rest;
    uint8_t* value = p->buf + p->len + VALUE_HEAD_LEN;
    uint32_t got = 0;
    APIRET rc = n > 0 ? read_source(t, value, n, &got) : NO_ERROR;
    if (rc == NO_ERROR && got == n && *last && grew(t)) rc = BODY_SOURCE_LONG;
    if (rc != NO_ERROR || got != n) {
      t->read_result = rc != NO_ERROR ? rc : BODY_SOURCE_SHORT;
      keep_last_response(p, first);
      return VR_FAILED;
    }
    uint32_t header = n + VALUE_HEAD_LEN;
    p->buf[p->len] = *last ? OBEX_HI_END_OF_BODY : OBEX_HI_BODY;
    p->buf[p->len + 1] = static_cast<uint8_t>(header >> 8);
    p->buf[p->len + 2] = static_cast<uint8_t>(header & 0xFF);
    p->len += header;
  }
  int r = send_and_receive(s, *last);
  if (r != 0) return r;
  t->bytes += n;
  if (t->progress != nullptr) t->progress(t->progress_context, t->bytes, t->length);
  return 0;
}

}  // namespace

int vtools_addConnectionId(vorn_session* s) {
  trace_entry("vtools_addConnectionId");
  uint8_t id[4];
  if (!session_connectionId(s, id)) return 0;
  return obex_hi_connection_id(&s->packet, id);
}

int vtools_exchange(vorn_session* s) {
  trace_entry("vtools_exchange");
  return send_and_receive(s, true);
}

namespace {

int set_path(vorn_session* s, const char* name, name_adder add, uint8_t flags) {
  int r = obex_opcode_setpath(&s->packet, flags);
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = add(&s->packet, name);
  if (r == 0) r = vtools_exchange(s);
  return session_fail(s, r, STEP_SETPATH);
}

int get_by_name(vorn_session* s, const char* name, name_adder add) {
  session_transferStart(s, -1);
  int r = obex_opcode_get(&s->packet);
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = add(&s->packet, name);
  if (r == 0) r = exchange_traced(s, "vtools_getFileByName");
  if (r == 0) r = take_object(s);
  return session_fail(s, r, STEP_GET);
}

// A SETPATH without a Name header: the top folder, or with the parent flag
// the folder above.
int set_path_unnamed(vorn_session* s, uint8_t flags) {
  int r = obex_opcode_setpath(&s->packet, flags);
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = vtools_exchange(s);
  return session_fail(s, r, STEP_SETPATH);
}

}  // namespace

int vtools_setPath(vorn_session* s, const char* name, uint8_t flags) {
  trace_entry("vtools_setPath");
  return set_path(s, name, add_name, flags);
}

int vtools_setPathListed(vorn_session* s, const char* utf8, uint8_t flags) {
  trace_entry("vtools_setPathListed");
  return set_path(s, utf8, add_listed_name, flags);
}

int vtools_setPathRoot(vorn_session* s) {
  trace_entry("vtools_setPathRoot");
  return set_path_unnamed(s, SETPATH_NO_CREATE);
}

int vtools_setPathParent(vorn_session* s) {
  trace_entry("vtools_setPathParent");
  return set_path_unnamed(s, SETPATH_PARENT | SETPATH_NO_CREATE);
}

// An empty Name would ask for the top folder instead.
int vtools_makeFolder(vorn_session* s, const char* name) {
  trace_entry("vtools_makeFolder");
  if (name == nullptr || name[0] == '\0') return VR_FAILED;
  return vtools_setPath(s, name, SETPATH_MAY_CREATE);
}

const uint8_t* vtools_determineTarget(const char* path, int32_t* count) {
  trace_entry("vtools_determineTarget");
  path_names names;
  (void)path_split(path, &names);
  if (path_isIrmc(names.names)) {
    *count = static_cast<int32_t>(IRMC_TARGET_LEN);
    return irmc_target;
  }
  *count = static_cast<int32_t>(FOLDER_BROWSING_UUID_LEN);
  return folder_browsing_uuid;
}

std::string vtools_tempName(const std::string& local, uint32_t pid) {
  static constexpr char SUFFIX[] = ".part";
  static_assert(sizeof SUFFIX - 1 == VTOOLS_TEMP_SUFFIX_LEN);
  size_t slash = local.rfind(PATH_SEPARATOR);
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string name(VTOOLS_TEMP_PREFIX);
  name.append(local, base, std::string::npos).append(".").append(std::to_string(pid));
  name.append(SUFFIX);
  if (name.size() > NAME_MAX)
    name.assign(VTOOLS_TEMP_SHORT_STEM).append(std::to_string(pid)).append(SUFFIX);
  return std::string(local, 0, base).append(name);
}

bool vtools_isTempName(const std::string& name, uint32_t* pid) {
  static constexpr char SUFFIX[] = ".part";
  static constexpr size_t PID_DIGITS_MAX = 10;  // a 32-bit number
  if (name.size() <= VTOOLS_TEMP_SUFFIX_LEN || name.compare(0, 1, VTOOLS_TEMP_PREFIX) != 0 ||
      name.compare(name.size() - VTOOLS_TEMP_SUFFIX_LEN, VTOOLS_TEMP_SUFFIX_LEN, SUFFIX) != 0)
    return false;
  size_t end = name.size() - VTOOLS_TEMP_SUFFIX_LEN;
  size_t dot = name.rfind('.', end - 1);
  // ".NAME." before the digits: NAME at least one byte.
  if (dot == std::string::npos || dot < 2 || end - dot - 1 == 0 || end - dot - 1 > PID_DIGITS_MAX)
    return false;
  uint64_t n = 0;
  for (size_t k = dot + 1; k < end; ++k) {
    if (name[k] < '0' || name[k] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(name[k] - '0');
  }
  if (n > UINT32_MAX) return false;
  *pid = static_cast<uint32_t>(n);
  return true;
}

std::string vtools_baseName(const std::string& local) {
  size_t end = local.find_last_not_of(PATH_SEPARATOR);
  if (end == std::string::npos) return "";
  size_t slash = local.rfind(PATH_SEPARATOR, end);
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  return local.substr(from, end + 1 - from);
}

int vtools_getFileByName(vorn_session* s, const char* name) {
  trace_entry("vtools_getFileByName");
  return get_by_name(s, name, add_name);
}

int vtools_getFileByType(vorn_session* s, const char* type) {
  trace_entry("vtools_getFileByType");
  return get_by_name(s, type, add_type);
}

int vtools_getFileByListedName(vorn_session* s, const char* utf8) {
  trace_entry("vtools_getFileByListedName");
  return get_by_name(s, utf8, add_listed_name);
}

// No limit on the number of continuations: the phone decides when the
// object is complete. A body that cannot be stored whole ends it at once,
// so a file with a hole in it never ends in SUCCESS.
int vtools_recBody(vorn_session* s) {
  trace_entry("vtools_recBody");
  int empty = 0;  // CONTINUE answers in a row that brought no byte
  do {
    uint64_t before = s->transfer.bytes;
    int r = transfer_in_time(s);
    if (r == 0) r = obex_opcode_get(&s->packet);
    if (r == 0) r = vtools_addConnectionId(s);
    if (r == 0) r = exchange_traced(s, "vtools_recBody");
    if (r == 0) note_time(&s->packet, &s->transfer);
    if (r == 0) r = printBody(s);
    if (r != 0) return r;
    empty = s->transfer.bytes == before ? empty + 1 : 0;
    if (empty > MAX_EMPTY_CONTINUES && vorn_response_code(&s->packet) == OBEX_RSP_CONTINUE) {
      s->status.bound = BOUND_EMPTY_CONTINUES;
      return VR_BOUND;
    }
  } while (vorn_response_code(&s->packet) == OBEX_RSP_CONTINUE);
  return 0;
}

// A header that runs past the end of the packet is given cut to the bytes
// inside it (next beyond len); those are written, then -1. So is a header
// whose length field is too small to walk past. The position
// check is our own as well, whatever form the parser hands us.
int printBody(vorn_session* s) {
  trace_entry("printBody");
  const obex_packet* p = &s->packet;
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    // A length field below 3: the rest of the packet cannot be walked, and
    // body bytes behind it would be lost.
    if (h.data == nullptr) return VR_FAILED;
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      uint32_t inside = 0;
      if (h.data && h.data >= p->buf && h.data <= p->buf + p->len)
        inside = static_cast<uint32_t>(p->buf + p->len - h.data);
      uint32_t n = h.len < inside ? h.len : inside;
      int written = write_body(&s->transfer, h.data, n);
      if (written != 0) return written;
      if (n < h.len) return VR_FAILED;
    }
    // Any header that runs past the packet makes the answer malformed, a
    // SUCCESS too: what it cut off may have been the body.
    if (h.next > p->len) return VR_FAILED;
    off = h.next;
  }
  return 0;
}

int vtools_putFile(vorn_session* s, const char* name, uint64_t size) {
  trace_entry("vtools_putFile");
  obex_packet* p = &s->packet;
  session_transferStart(s, size <= LENGTH_HEADER_MAX ? static_cast<int64_t>(size) : -1);
  int r = obex_opcode_put(p);
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = add_name(p, name);
  if (r == 0 && s->transfer.length >= 0) r = obex_hi_length(p, static_cast<uint32_t>(size));
  if (r == 0 && s->transfer.modified >= 0) r = obex_hi_time(p, s->transfer.modified);
  if (r == 0 && s->transfer.type != nullptr) r = add_type(p, s->transfer.type);
  if (r == VR_NO_ROOM) r = VR_TOO_BIG;
  for (bool first = true, last = false; r == 0; first = false) {
    r = put_packet(s, size, first, &last);
    if (r != 0 || last) return session_fail(s, r, STEP_PUT);
    int32_t code = vorn_response_code(p);
    if (code == OBEX_RSP_SUCCESS) return session_fail(s, VR_EARLY_END, STEP_PUT);
    if (code != OBEX_RSP_CONTINUE) return 0;  // refused: the caller reports it
    r = transfer_in_time(s);
    if (r == 0) r = obex_opcode_put(p);
    if (r == 0) r = vtools_addConnectionId(s);
  }
  return session_fail(s, r, STEP_PUT);
}

// The Name alone: an empty Length or End-of-Body would ask some phones
// to create an empty object instead.
namespace {

int delete_named(vorn_session* s, const char* name, name_adder add) {
  int r = obex_opcode_put(&s->packet);
  if (r == 0) r = vtools_addConnectionId(s);
  if (r == 0) r = add(&s->packet, name);
  if (r == 0) r = vtools_exchange(s);
  return session_fail(s, r, STEP_DELETE);
}

}  // namespace

int vtools_deleteFile(vorn_session* s, const char* name) {
  trace_entry("vtools_deleteFile");
  return delete_named(s, name, add_name);
}

int vtools_deleteListed(vorn_session* s, const char* utf8) {
  trace_entry("vtools_deleteListed");
  return delete_named(s, utf8, add_listed_name);
}

int32_t vtools_answerCode(int result, const obex_packet* p) {
  trace_entry("vtools_answerCode");
  int32_t code = vorn_response_code(p);
  if (result != 0 && (code == OBEX_RSP_SUCCESS || code == OBEX_RSP_CONTINUE)) return -1;
  return code;
}
