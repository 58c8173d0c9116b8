// Reading received packets. The header walk trusts no length field: every
// header it yields lies inside the first len bytes, and every step
// advances, so a walk over any bytes ends.
#include "common/obex/response.h"

#include <array>

#include "common/log/log.h"
#include "common/os/results.h"

namespace {

constexpr uint32_t VALUE_HEAD_LEN = 3;  // identifier and 2-byte length
constexpr uint32_t BYTE1_HEADER_LEN = 2;
constexpr uint32_t BYTE4_HEADER_LEN = 5;
constexpr uint32_t CONNECT_VERSION_OFFSET = 3;
constexpr uint32_t CONNECT_FLAGS_OFFSET = 4;
constexpr uint32_t CONNECT_MAX_OFFSET = 5;
constexpr int FIRST_CODE = 0;
constexpr int LAST_CODE = 255;

constexpr const char* UNKNOWN_ERROR = "??? - Unknown error";

struct code_text {
  uint8_t code;  // without the final bit; the final bit maps to the same text
  const char* text;
};

constexpr code_text RESPONSE_TEXTS[] = {
    {0x10, "100 - Continue"},
    {0x20, "200 - Ok, Success"},
    {0x21, "201 - Created"},
    {0x22, "202 - Accepted"},
    {0x23, "203 - Non-Authoritative Information"},
    {0x24, "204 - No Content"},
    {0x25, "205 - Reset Content"},
    {0x26, "206 - Partial Content"},
    {0x30, "300 - Multiple Choices"},
    {0x31, "301 - Moved Permanently"},
    {0x32, "302 - Moved Temporarily"},
    {0x33, "303 - See Other"},
    {0x34, "304 - Not Modified"},
    {0x35, "305 - Use Proxy"},
    {0x40, "400 - Bad Request - server couldn't understand request"},
    {0x41, "401 - Unauthorized"},
    {0x42, "402 - Payment required"},
    {0x43, "403 - Forbidden - operation is understood but refused"},
    {0x44, "404 - Not Found"},
    {0x45, "405 - Method not allowed"},
    {0x46, "406 - Not Acceptable"},
    {0x47, "407 - Proxy Authentication required"},
    {0x48, "408 - Request Time Out"},
    {0x49, "409 - Conflict"},
    {0x4A, "410 - Gone"},
    {0x4B, "411 - Length Required"},
    {0x4C, "412 - Precondition failed"},
    {0x4D, "413 - Requested entity too large"},
    {0x4E, "414 - Request URL too large"},
    {0x4F, "415 - Unsupported media type"},
    {0x50, "500 - Internal server error"},
    {0x51, "501 - Not Implemented"},
    {0x52, "502 - Bad Gateway"},
    {0x53, "503 - Service Unavailable"},
    {0x54, "504 - Gateway Timeout"},
    {0x55, "505 - HTTP version not supported"},
    {0x60, "--- - Database Full"},
    {0x61, "--- - Database Locked"},
};

// One text per code 0..255, final bit included.
constexpr std::array<const char*, LAST_CODE + 1> make_response_table() {
  std::array<const char*, LAST_CODE + 1> table{};
  for (auto& t : table) t = UNKNOWN_ERROR;
  for (const auto& ct : RESPONSE_TEXTS) {
    table[ct.code] = ct.text;
    table[ct.code | OBEX_FINAL_BIT] = ct.text;
  }
  return table;
}

constexpr auto RESPONSE_TABLE = make_response_table();

obex_header empty_header(uint32_t next) { return obex_header{0, 0, nullptr, next}; }

// The header whose value starts at `value` and which ends at `end`, cut to
// the bytes inside the packet; next stays the announced end.
obex_header header_within(const obex_packet* p, uint8_t hi, uint64_t value, uint64_t end) {
  uint64_t inside_end = end < p->len ? end : p->len;
  uint64_t first = value < inside_end ? value : inside_end;
  uint64_t next = end < UINT32_MAX ? end : UINT32_MAX;
  return obex_header{hi, static_cast<uint32_t>(inside_end - first), p->buf + first,
                     static_cast<uint32_t>(next)};
}

}  // namespace

int32_t vorn_response_code(const obex_packet* p) {
  trace_entry("vorn_response_code");
  return p->len == 0 ? -1 : p->buf[0];
}

uint32_t vorn_parseStart(const obex_packet* p) {
  trace_entry("vorn_parseStart");
  int32_t code = vorn_response_code(p);
  if (code == OBEX_OP_SETPATH) return OBEX_SETPATH_HEAD_LEN;
  if (code == OBEX_OP_CONNECT) return OBEX_CONNECT_HEAD_LEN;
  return OBEX_HEAD_LEN;
}

int vorn_parseConnect(const obex_packet* p, obex_connect_fields* out) {
  trace_entry("vorn_parseConnect");
  if (p->len < OBEX_CONNECT_HEAD_LEN) return VR_FAILED;
  out->version = p->buf[CONNECT_VERSION_OFFSET];
  out->flags = p->buf[CONNECT_FLAGS_OFFSET];
  out->max_packet =
      (static_cast<uint32_t>(p->buf[CONNECT_MAX_OFFSET]) << 8) | p->buf[CONNECT_MAX_OFFSET + 1];
  out->has_id = false;
  for (uint32_t off = OBEX_CONNECT_HEAD_LEN; off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.hi == OBEX_HI_CONNECTION_ID && h.len == sizeof out->id) {
      for (size_t i = 0; i < sizeof out->id; ++i) out->id[i] = h.data[i];
      out->has_id = true;
      break;
    }
    off = h.next;
  }
  return VR_OK;
}

obex_header vorn_parseNext(const obex_packet* p, uint32_t offset) {
  trace_entry("vorn_parseNext");
  if (offset >= p->len) return empty_header(offset);
  uint8_t hi = p->buf[offset];
  uint64_t at = offset;

  switch (hi & OBEX_FORM_MASK) {
    case OBEX_FORM_BYTE1: return header_within(p, hi, at + 1, at + BYTE1_HEADER_LEN);
    case OBEX_FORM_BYTE4: return header_within(p, hi, at + 1, at + BYTE4_HEADER_LEN);
    default:  // text or byte sequence: a 2-byte length counts the whole header
      break;
  }
  // A length field cut by the end of the packet: the shortest such header.
  if (at + VALUE_HEAD_LEN > p->len)
    return header_within(p, hi, at + VALUE_HEAD_LEN, at + VALUE_HEAD_LEN);
  uint32_t length = (static_cast<uint32_t>(p->buf[offset + 1]) << 8) | p->buf[offset + 2];
  if (length < VALUE_HEAD_LEN) return empty_header(p->len);
  return header_within(p, hi, at + VALUE_HEAD_LEN, at + length);
}

const char* vorn_respstring(int32_t code) {
  trace_entry("vorn_respstring");
  if (code > LAST_CODE) return nullptr;
  if (code < FIRST_CODE) return UNKNOWN_ERROR;
  return RESPONSE_TABLE[static_cast<size_t>(code)];
}
