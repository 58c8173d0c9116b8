// OBEX packet buffer and request building.
//
// A request is built in a caller-owned obex_packet in a fixed order: an
// opcode builder starts it (len becomes 0 first, whatever happens next),
// header encoders append headers at len, vorn_set_final_bit sets bit 7 of
// the opcode where wanted, and vorn_packlgt writes the length into bytes 1
// and 2. The transport then sends the bytes and receives the response into
// the same record.
//
// Results (common/os/results.h): VR_OK success; VR_NO_ROOM no room in the
// area (the packet is left exactly as it was, apart from an opcode builder's
// len = 0); VR_FAILED from the finishing operations when fewer than 3 bytes
// are in use, from obex_hi_name3 and obex_hi_destName3 when the name cannot be converted into
// 16-bit units, and from obex_hi_time for a time it cannot write. Room is tested once per
// header, unsigned, against size - len. All multi-byte numbers go high byte first.
#pragma once

#include <cstdint>

struct obex_packet {
  uint32_t size;  // capacity of buf
  uint32_t len;   // bytes in use
  uint8_t* buf;   // owned by the caller
};

// Request opcodes.
constexpr uint8_t OBEX_OP_CONNECT = 0x80;
constexpr uint8_t OBEX_OP_DISCONNECT = 0x81;
constexpr uint8_t OBEX_OP_PUT = 0x02;
constexpr uint8_t OBEX_OP_GET = 0x03;
constexpr uint8_t OBEX_OP_SETPATH = 0x85;
constexpr uint8_t OBEX_OP_ACTION = 0x06;  // copy, move: always sent with the final bit
constexpr uint8_t OBEX_OP_ABORT = 0xFF;
constexpr uint8_t OBEX_FINAL_BIT = 0x80;

// Header identifiers; the two high bits give the form.
constexpr uint8_t OBEX_HI_NAME = 0x01;
constexpr uint8_t OBEX_HI_DEST_NAME = 0x15;  // ACTION: the name the object gets
constexpr uint8_t OBEX_HI_TYPE = 0x42;
constexpr uint8_t OBEX_HI_TIME = 0x44;  // "YYYYMMDDTHHMMSSZ": ISO 8601, UTC
constexpr uint8_t OBEX_HI_TARGET = 0x46;
constexpr uint8_t OBEX_HI_BODY = 0x48;
constexpr uint8_t OBEX_HI_END_OF_BODY = 0x49;
constexpr uint8_t OBEX_HI_WHO = 0x4A;
constexpr uint8_t OBEX_HI_ACTION_ID = 0x94;  // ACTION: what to do (one byte)
constexpr uint8_t OBEX_HI_LENGTH = 0xC3;
constexpr uint8_t OBEX_HI_CONNECTION_ID = 0xCB;

constexpr uint8_t OBEX_FORM_MASK = 0xC0;
constexpr uint8_t OBEX_FORM_TEXT = 0x00;
constexpr uint8_t OBEX_FORM_BYTES = 0x40;
constexpr uint8_t OBEX_FORM_BYTE1 = 0x80;
constexpr uint8_t OBEX_FORM_BYTE4 = 0xC0;

// The Action Id header's values.
constexpr uint8_t OBEX_ACTION_COPY = 0x00;
constexpr uint8_t OBEX_ACTION_MOVE = 0x01;  // also a rename in one folder

// CONNECT request fields: OBEX version 1.0, no flags.
constexpr uint8_t OBEX_VERSION = 0x10;
constexpr uint8_t OBEX_CONNECT_FLAGS = 0x00;

constexpr uint32_t OBEX_HEAD_LEN = 3;          // opcode and length
constexpr uint32_t OBEX_CONNECT_HEAD_LEN = 7;  // + version, flags, max packet
constexpr uint32_t OBEX_SETPATH_HEAD_LEN = 5;  // + flags, constants
constexpr uint32_t OBEX_MAX_PACKET = 65535;    // 16-bit length field
constexpr uint32_t OBEX_MIN_PACKET = 255;      // every peer takes packets this long

// The Time header's value: 16 characters, no NUL. The years it can say.
constexpr uint32_t OBEX_TIME_LEN = 16;
constexpr int64_t OBEX_TIME_FIRST = 0;            // 1970-01-01 00:00:00 UTC
constexpr int64_t OBEX_TIME_LAST = 253402300799;  // 9999-12-31 23:59:59 UTC

// Opcode builders (action: 06 00 00; the final bit comes with the
// finishing, as for every request). connect writes 80 00 00 10 00 and the capacity `size`
// (capped at 65535) as the largest packet this side accepts: len 7.
int obex_opcode_connect(obex_packet* p);
int obex_opcode_disconnect(obex_packet* p);
int obex_opcode_put(obex_packet* p);
int obex_opcode_get(obex_packet* p);
int obex_opcode_abort(obex_packet* p);
int obex_opcode_setpath(obex_packet* p, uint8_t flags);
int obex_opcode_action(obex_packet* p);

// Name from n bytes already in 16-bit units, high byte first (a name as a
// listing gave it, converted straight from UTF-8).
int obex_hi_name2(obex_packet* p, const uint8_t* bytes, int32_t n);
// Name from a NUL-terminated text in the local code set (cp_local): its strlen bytes are
// converted to units, followed by the unit 0000; an empty text gives
// 01 00 03. `ignored` is not used. VR_FAILED when the text cannot be
// converted, VR_NO_ROOM when the header does not fit; nothing is written then.
int obex_hi_name3(obex_packet* p, const char* text, int32_t ignored);
// DestName, the same two ways as Name.
int obex_hi_destName2(obex_packet* p, const uint8_t* bytes, int32_t n);
int obex_hi_destName3(obex_packet* p, const char* text);
// Action Id: 94 and the one byte `id`.
int obex_hi_actionId(obex_packet* p, uint8_t id);
int obex_hi_type(obex_packet* p, const uint8_t* bytes, int32_t n);
int obex_hi_target(obex_packet* p, const uint8_t* bytes, int32_t n);
int obex_hi_length(obex_packet* p, uint32_t value);
// Time of `seconds` since 1970-01-01 00:00:00 UTC: 44 00 13 and
// "YYYYMMDDTHHMMSSZ". VR_FAILED for a time outside
// OBEX_TIME_FIRST..OBEX_TIME_LAST (nothing written), VR_NO_ROOM when the
// header does not fit.
int obex_hi_time(obex_packet* p, int64_t seconds);
// The same time as text: "YYYYMMDDTHHMMSSZ" and a NUL into `text`
// (OBEX_TIME_LEN + 1 bytes). VR_OK; VR_FAILED outside
// OBEX_TIME_FIRST..OBEX_TIME_LAST, `text` untouched.
int obex_timeText(int64_t seconds, char* text);
int obex_hi_connection_id(obex_packet* p, const uint8_t* id4);
int vorn_set_final_bit(obex_packet* p);
int vorn_packlgt(obex_packet* p);

// The smaller of a and b (signed; b when equal).
int32_t imin(int32_t a, int32_t b);
