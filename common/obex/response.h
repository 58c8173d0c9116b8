// Reading received OBEX packets: the response code, where the headers
// start, one header at a time, the fields of a CONNECT response, a text for
// each response code. Nothing here changes the
// packet; everything reads only its first len bytes.
//
// Walking the headers:
//   for (uint32_t off = vorn_parseStart(p); off < p->len;) {
//     obex_header h = vorn_parseNext(p, off);  ...;  off = h.next;
//   }
// A walk always advances and never yields a byte at or beyond len. A text
// or byte-sequence header whose length field is below 3 gives the empty
// header with next = len. A header that announces an end beyond len is
// given with its identifier, data, and len cut to the value bytes inside
// the packet, and next = its announced end (> len): that is how a reader
// sees that a header was cut.
#pragma once

#include <cstdint>

#include "common/obex/packet.h"

struct obex_header {
  uint8_t hi;           // identifier; 0 in the empty header
  uint32_t len;         // value bytes (length field - 3, 1 or 4)
  const uint8_t* data;  // first value byte, inside the packet; null if empty
  uint32_t next;        // offset after the header (the asked offset if empty)
};

// Response codes the callers test (final bit included).
constexpr int OBEX_RSP_CONTINUE = 0x90;
constexpr int OBEX_RSP_SUCCESS = 0xA0;
constexpr int OBEX_RSP_UNAUTHORIZED = 0xC1;  // the server wants OBEX authentication
constexpr int OBEX_RSP_NOT_FOUND = 0xC4;
constexpr int OBEX_RSP_BAD_REQUEST = 0xC0;
constexpr int OBEX_RSP_FORBIDDEN = 0xC3;
constexpr int OBEX_RSP_NOT_IMPLEMENTED = 0xD1;

// The fields of a CONNECT response: the 7-byte head (code, length, version,
// flags, the largest packet the phone accepts) and its Connection Id.
struct obex_connect_fields {
  uint8_t version;
  uint8_t flags;
  uint32_t max_packet;
  bool has_id;
  uint8_t id[4];  // as on the wire
};

// -1 for an empty packet, else byte 0 (0..255).
int32_t vorn_response_code(const obex_packet* p);
// Where the headers start in any packet but a CONNECT response: 7 for a
// CONNECT request (0x80), 5 for a SETPATH request, else 3. A response is
// not told from its bytes; a CONNECT response is read with vorn_parseConnect.
uint32_t vorn_parseStart(const obex_packet* p);
obex_header vorn_parseNext(const obex_packet* p, uint32_t offset);
// Reads p as the answer to a CONNECT: VR_OK with the fields filled (has_id
// from the first Connection Id header whole inside the packet); VR_FAILED
// when fewer than 7 bytes are in use (the fields are not touched then).
int vorn_parseConnect(const obex_packet* p, obex_connect_fields* out);
// "200 - Ok, Success" and the like; "??? - Unknown error" for codes below 0
// and codes without a text; nullptr above 255.
const char* vorn_respstring(int32_t code);
