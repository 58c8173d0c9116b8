// Request building: opcode builders start a packet, header encoders append
// at len after one room test for the whole header, and the finishing
// operations set the final bit and the length field.
#include "common/obex/packet.h"

#include <cstdlib>
#include <cstring>

#include "common/log/log.h"
#include "common/os/results.h"
#include "common/os/uconv.h"
#include "common/text/codepage.h"

namespace {

constexpr int OK = VR_OK;
constexpr int BAD_COUNT = VR_FAILED;  // a negative count: nothing to encode
constexpr int NO_ROOM = VR_NO_ROOM;
constexpr int NOT_STARTED = VR_FAILED;
constexpr int NOT_CONVERTED = VR_FAILED;

constexpr uint32_t VALUE_HEAD_LEN = 3;  // identifier and 2-byte length
constexpr uint32_t UNIT_BYTES = 2;
constexpr uint32_t QUAD_HEADER_LEN = 5;
constexpr uint32_t BYTE_HEADER_LEN = 2;
constexpr char UNITS_CODESET[] = "IBM-1200";  // low byte first
// Longer names could not fit a packet: no character of a local code page
// takes more than 4 bytes, and each gives at least one unit.
constexpr size_t MAX_NAME_BYTES = 4 * OBEX_MAX_PACKET;

constexpr int BAD_TIME = VR_FAILED;
constexpr int64_t SECONDS_PER_DAY = 86400;
// The proleptic Gregorian calendar in eras of 400 years, counted from
// 0000-03-01 so that a leap day ends its year.
constexpr int64_t DAYS_TO_1970_FROM_ERA_START = 719468;
constexpr int64_t DAYS_PER_ERA = 146097;
constexpr int64_t YEARS_PER_ERA = 400;

struct civil_date {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// The date of a day counted from 1970-01-01 (0 or later).
civil_date civil_from_days(int64_t days) {
  int64_t z = days + DAYS_TO_1970_FROM_ERA_START;
  int64_t era = z / DAYS_PER_ERA;
  int64_t doe = z - era * DAYS_PER_ERA;                                 // day of the era
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // year of the era
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // from March 1st
  int64_t mp = (5 * doy + 2) / 153;                                     // March is 0
  auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * YEARS_PER_ERA + (month <= 2 ? 1 : 0), month, day};
}

// `value` (0 or more) in `width` decimal digits at `to`; past them.
uint8_t* put_digits(uint8_t* to, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) to[i] = static_cast<uint8_t>('0' + value % 10);
  return to + width;
}

// Bytes that may still be appended. A header never makes the packet longer
// than its 16-bit length field can say, whatever the capacity.
uint32_t room(const obex_packet* p) {
  uint32_t cap = p->size < OBEX_MAX_PACKET ? p->size : OBEX_MAX_PACKET;
  return p->len < cap ? cap - p->len : 0;
}

void put8(obex_packet* p, uint8_t b) { p->buf[p->len++] = b; }

void put16(obex_packet* p, uint32_t v) {
  put8(p, static_cast<uint8_t>((v >> 8) & 0xFF));
  put8(p, static_cast<uint8_t>(v & 0xFF));
}

void put_bytes(obex_packet* p, const uint8_t* bytes, uint32_t n) {
  if (n > 0) memcpy(p->buf + p->len, bytes, n);
  p->len += n;
}

// Starts a request: opcode, 00 00 for the length, then `rest`; `need` is
// the room it requires.
int start_request(obex_packet* p, uint8_t opcode, uint32_t need, const uint8_t* rest,
                  uint32_t rest_len) {
  p->len = 0;
  if (p->size < need) return NO_ROOM;
  put8(p, opcode);
  put16(p, 0);
  put_bytes(p, rest, rest_len);
  return OK;
}

// A text or byte-sequence header of n value bytes copied unchanged.
int put_value_header(obex_packet* p, uint8_t hi, const uint8_t* bytes, int32_t n) {
  if (n < 0) return BAD_COUNT;
  uint64_t total = VALUE_HEAD_LEN + static_cast<uint64_t>(n);
  if (total > room(p)) return NO_ROOM;
  put8(p, hi);
  put16(p, static_cast<uint32_t>(total));
  put_bytes(p, bytes, static_cast<uint32_t>(n));
  return OK;
}

int put_quad_header(obex_packet* p, uint8_t hi, const uint8_t (&value)[4]) {
  if (room(p) < QUAD_HEADER_LEN) return NO_ROOM;
  put8(p, hi);
  put_bytes(p, value, sizeof value);
  return OK;
}

int put_byte_header(obex_packet* p, uint8_t hi, uint8_t value) {
  if (room(p) < BYTE_HEADER_LEN) return NO_ROOM;
  put8(p, hi);
  put8(p, value);
  return OK;
}

}  // namespace

int obex_opcode_connect(obex_packet* p) {
  trace_entry("obex_opcode_connect");
  // The largest packet we can receive is our own capacity.
  uint32_t max = p->size < OBEX_MAX_PACKET ? p->size : OBEX_MAX_PACKET;
  const uint8_t fields[] = {OBEX_VERSION, OBEX_CONNECT_FLAGS,
                            static_cast<uint8_t>((max >> 8) & 0xFF),
                            static_cast<uint8_t>(max & 0xFF)};
  return start_request(p, OBEX_OP_CONNECT, OBEX_CONNECT_HEAD_LEN, fields, sizeof fields);
}

int obex_opcode_disconnect(obex_packet* p) {
  trace_entry("obex_opcode_disconnect");
  return start_request(p, OBEX_OP_DISCONNECT, OBEX_HEAD_LEN, nullptr, 0);
}

int obex_opcode_put(obex_packet* p) {
  trace_entry("obex_opcode_put");
  return start_request(p, OBEX_OP_PUT, OBEX_HEAD_LEN, nullptr, 0);
}

int obex_opcode_get(obex_packet* p) {
  trace_entry("obex_opcode_get");
  return start_request(p, OBEX_OP_GET, OBEX_HEAD_LEN, nullptr, 0);
}

int obex_opcode_abort(obex_packet* p) {
  trace_entry("obex_opcode_abort");
  return start_request(p, OBEX_OP_ABORT, OBEX_HEAD_LEN, nullptr, 0);
}

int obex_opcode_setpath(obex_packet* p, uint8_t flags) {
  trace_entry("obex_opcode_setpath");
  const uint8_t fields[] = {flags, 0x00};  // flags, constants
  return start_request(p, OBEX_OP_SETPATH, OBEX_SETPATH_HEAD_LEN, fields, sizeof fields);
}

int obex_opcode_action(obex_packet* p) {
  trace_entry("obex_opcode_action");
  return start_request(p, OBEX_OP_ACTION, OBEX_HEAD_LEN, nullptr, 0);
}

int obex_hi_name2(obex_packet* p, const uint8_t* bytes, int32_t n) {
  trace_entry("obex_hi_name2");
  return put_value_header(p, OBEX_HI_NAME, bytes, n);
}

// The name goes into units in a buffer of its own first, so that the header
// is built from the units actually produced (fewer than the bytes in a
// multi-byte code page) and a failed conversion leaves the packet alone.
namespace {

int put_text_header(obex_packet* p, uint8_t hi, const char* text) {
  if (text == nullptr) return NOT_CONVERTED;
  size_t t = strlen(text);
  if (t == 0) return put_value_header(p, hi, nullptr, 0);
  if (t > MAX_NAME_BYTES) return NO_ROOM;

  // A byte gives at most one unit; the buffer takes no more than would fit.
  uint32_t avail = room(p);
  if (avail < VALUE_HEAD_LEN + 2 * UNIT_BYTES) return NO_ROOM;
  uint32_t fit = avail - VALUE_HEAD_LEN - UNIT_BYTES;
  uint32_t want = UNIT_BYTES * static_cast<uint32_t>(t);
  uint32_t cap = want < fit ? want : fit;
  auto* units = static_cast<uint8_t*>(std::malloc(cap));
  if (units == nullptr) return NOT_CONVERTED;

  int32_t s = 0;
  int rc = cp_convert_counted(cp_local(), UNITS_CODESET, text, static_cast<int32_t>(t), units,
                              static_cast<int32_t>(cap), &s);
  if (rc == ULS_SUCCESS) {
    put8(p, hi);
    put16(p, VALUE_HEAD_LEN + static_cast<uint32_t>(s) + UNIT_BYTES);
    for (int32_t i = 0; i + 1 < s; i += 2) {  // low byte first -> high byte first
      put8(p, units[i + 1]);
      put8(p, units[i]);
    }
    put16(p, 0x0000);  // terminating unit
  }
  std::free(units);
  if (rc == ULS_SUCCESS) return OK;
  return rc == ULS_BUFFERFULL && cap < want ? NO_ROOM : NOT_CONVERTED;
}

}  // namespace

int obex_hi_name3(obex_packet* p, const char* text, int32_t /*ignored*/) {
  trace_entry("obex_hi_name3");
  return put_text_header(p, OBEX_HI_NAME, text);
}

int obex_hi_destName2(obex_packet* p, const uint8_t* bytes, int32_t n) {
  trace_entry("obex_hi_destName2");
  return put_value_header(p, OBEX_HI_DEST_NAME, bytes, n);
}

int obex_hi_destName3(obex_packet* p, const char* text) {
  trace_entry("obex_hi_destName3");
  return put_text_header(p, OBEX_HI_DEST_NAME, text);
}

int obex_hi_actionId(obex_packet* p, uint8_t id) {
  trace_entry("obex_hi_actionId");
  return put_byte_header(p, OBEX_HI_ACTION_ID, id);
}

int obex_hi_type(obex_packet* p, const uint8_t* bytes, int32_t n) {
  trace_entry("obex_hi_type");
  return put_value_header(p, OBEX_HI_TYPE, bytes, n);
}

int obex_hi_target(obex_packet* p, const uint8_t* bytes, int32_t n) {
  trace_entry("obex_hi_target");
  return put_value_header(p, OBEX_HI_TARGET, bytes, n);
}

int obex_hi_length(obex_packet* p, uint32_t value) {
  trace_entry("obex_hi_length");
  const uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                         static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return put_quad_header(p, OBEX_HI_LENGTH, be);
}

int obex_timeText(int64_t seconds, char* text) {
  if (seconds < OBEX_TIME_FIRST || seconds > OBEX_TIME_LAST) return BAD_TIME;
  civil_date date = civil_from_days(seconds / SECONDS_PER_DAY);
  int64_t in_day = seconds % SECONDS_PER_DAY;
  auto* at = reinterpret_cast<uint8_t*>(text);
  at = put_digits(at, date.year, 4);
  at = put_digits(at, date.month, 2);
  at = put_digits(at, date.day, 2);
  *at++ = 'T';
  at = put_digits(at, in_day / 3600, 2);
  at = put_digits(at, in_day / 60 % 60, 2);
  at = put_digits(at, in_day % 60, 2);
  *at++ = 'Z';
  *at = '\0';
  return 0;
}

int obex_hi_time(obex_packet* p, int64_t seconds) {
  trace_entry("obex_hi_time");
  char text[OBEX_TIME_LEN + 1];
  if (obex_timeText(seconds, text) != 0) return BAD_TIME;
  return put_value_header(p, OBEX_HI_TIME, reinterpret_cast<const uint8_t*>(text),
                          static_cast<int32_t>(OBEX_TIME_LEN));
}

int obex_hi_connection_id(obex_packet* p, const uint8_t* id4) {
  trace_entry("obex_hi_connection_id");
  const uint8_t as_stored[4] = {id4[0], id4[1], id4[2], id4[3]};
  return put_quad_header(p, OBEX_HI_CONNECTION_ID, as_stored);
}

int vorn_set_final_bit(obex_packet* p) {
  trace_entry("vorn_set_final_bit");
  if (p->len < OBEX_HEAD_LEN) return NOT_STARTED;
  p->buf[0] = static_cast<uint8_t>(p->buf[0] | OBEX_FINAL_BIT);
  return OK;
}

int vorn_packlgt(obex_packet* p) {
  trace_entry("vorn_packlgt");
  if (p->len < OBEX_HEAD_LEN) return NOT_STARTED;
  p->buf[1] = static_cast<uint8_t>((p->len >> 8) & 0xFF);
  p->buf[2] = static_cast<uint8_t>(p->len & 0xFF);
  return OK;
}

int32_t imin(int32_t a, int32_t b) {
  trace_entry("imin");
  return a < b ? a : b;
}
