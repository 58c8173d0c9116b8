// The OBEX wire format as the tests, the benchmark runner and the fuzz
// oracles write and read it, kept apart from the project's own packet code
// so that each side checks the other: constants, request and response
// builders, one header walker, the two connection targets as they go on the
// wire, names as 16-bit units, and hex text.
//
// Every builder returns the bytes of a whole packet or header as a string;
// lengths above 0xFFFF are not representable and are cut to 16 bits (a test
// that wants a broken length writes it itself). The walker never reads
// outside the string it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wire {

// Opcodes (final bit included where a request always carries it).
constexpr uint8_t OP_CONNECT = 0x80;
constexpr uint8_t OP_DISCONNECT = 0x81;
constexpr uint8_t OP_PUT = 0x02;
constexpr uint8_t OP_PUT_FINAL = 0x82;
constexpr uint8_t OP_GET = 0x03;
constexpr uint8_t OP_GET_FINAL = 0x83;
constexpr uint8_t OP_SETPATH = 0x85;
constexpr uint8_t OP_ABORT = 0xFF;
constexpr uint8_t FINAL_BIT = 0x80;

// Response codes.
constexpr uint8_t RSP_CONTINUE = 0x90;
constexpr uint8_t RSP_SUCCESS = 0xA0;
constexpr uint8_t RSP_BAD_REQUEST = 0xC0;
constexpr uint8_t RSP_UNAUTHORIZED = 0xC1;
constexpr uint8_t RSP_FORBIDDEN = 0xC3;
constexpr uint8_t RSP_NOT_FOUND = 0xC4;
constexpr uint8_t RSP_ENTITY_TOO_LARGE = 0xCD;
constexpr uint8_t RSP_INTERNAL_ERROR = 0xD0;
constexpr uint8_t RSP_NOT_IMPLEMENTED = 0xD1;
constexpr uint8_t RSP_SERVICE_UNAVAILABLE = 0xD3;

// Header identifiers; the top two bits give the form of the value.
constexpr uint8_t HI_NAME = 0x01;
constexpr uint8_t HI_TYPE = 0x42;
constexpr uint8_t HI_TIME = 0x44;  // "YYYYMMDDTHHMMSSZ"
constexpr uint8_t HI_TARGET = 0x46;
constexpr uint8_t HI_BODY = 0x48;
constexpr uint8_t HI_END_OF_BODY = 0x49;
constexpr uint8_t HI_WHO = 0x4A;
constexpr uint8_t HI_LENGTH = 0xC3;
constexpr uint8_t HI_CONNECTION_ID = 0xCB;
constexpr uint8_t FORM_MASK = 0xC0;
constexpr uint8_t FORM_TEXT = 0x00;
constexpr uint8_t FORM_BYTES = 0x40;
constexpr uint8_t FORM_BYTE1 = 0x80;
constexpr uint8_t FORM_BYTE4 = 0xC0;

// Sizes.
constexpr size_t HEAD_LEN = 3;          // code and 16-bit length
constexpr size_t CONNECT_HEAD_LEN = 7;  // + version, flags, largest packet
constexpr size_t SETPATH_HEAD_LEN = 5;  // + flags, constants
constexpr size_t VALUE_HEAD_LEN = 3;    // identifier and 16-bit length
constexpr size_t BYTE1_HEADER_LEN = 2;
constexpr size_t BYTE4_HEADER_LEN = 5;
constexpr size_t MAX_PACKET = 65535;
constexpr uint8_t OBEX_VERSION = 0x10;
constexpr uint8_t SETPATH_PARENT = 0x01;
constexpr uint8_t SETPATH_DONT_CREATE = 0x02;

// The connection targets and the listing's type, as they go on the wire
// (inline, so that constants of a test made from them are made after them).
inline const std::string FOLDER_BROWSING = {'\xF9', '\xEC', '\x7B', '\xC4', '\x95', '\x3C',
                                            '\x11', '\xD2', '\x98', '\x4E', '\x52', '\x54',
                                            '\x00', '\xDC', '\x9E', '\x09'};
inline const std::string IRMC_SYNC = "IRMC-SYNC";  // no NUL
inline const std::string LISTING_TYPE = std::string("x-obex/folder-listing") + '\0';

// ---- Building ----

std::string be16(size_t v);
std::string be32(uint32_t v);
// A header of any form: a text or byte-sequence value gets its length
// field; a 1-byte or 4-byte value is written as given (1 or 4 bytes).
std::string header(uint8_t hi, const std::string& value);
std::string header_u32(uint8_t hi, uint32_t v);  // Length, Connection Id
// Name: UTF-8 text of the basic plane as 16-bit big-endian units, then a
// zero unit; an empty name gives the empty header (length 3).
std::string name_header(const std::string& utf8);
std::string body(const std::string& data);         // Body
std::string end_of_body(const std::string& data);  // End-of-Body
// A packet: code, length, then `rest` (fields and headers) as given.
std::string packet(uint8_t code, const std::string& rest = "");
// A response with byte-sequence headers given as (identifier, value).
using Field = std::pair<uint8_t, std::string>;
std::string response(uint8_t code, const std::vector<Field>& headers = {});
// CONNECT request and response: version, flags, largest packet, headers.
std::string connect_request(size_t max_packet, const std::string& headers);
std::string connect_response(uint8_t code, size_t max_packet, const std::string& headers);
// A CONNECT request with a Target header and nothing else.
std::string connect_to(const std::string& target, size_t max_packet = 2048);
std::string setpath(uint8_t flags, const std::string& headers);
// A request of a connection: the Connection Id header first, then
// `headers` (for SETPATH its flags and constants come before both).
std::string request(uint8_t op, uint32_t connection_id, const std::string& headers = "");
std::string setpath(uint8_t flags, uint32_t connection_id, const std::string& headers);
// A response whose End-of-Body announces `beyond` bytes past the packet's end.
std::string cut_end_of_body(uint8_t code, const std::string& data, size_t beyond);

// ---- Reading ----

uint8_t code_of(const std::string& pkt);   // 0 for an empty string
size_t length_of(const std::string& pkt);  // the length field; 0 when cut
// Where a packet's headers start: 7 after a CONNECT request or response
// head (the caller knows which it has), 5 for SETPATH, else 3.
size_t start_of(const std::string& pkt, bool connect);

struct Header {
  uint8_t hi = 0;
  std::string value;  // the value bytes inside the packet
  bool cut = false;   // the header announces an end beyond the packet
};
enum class WalkEnd { Whole, Cut, BadLength };
struct Walk {
  std::vector<Header> headers;
  WalkEnd end = WalkEnd::Whole;  // BadLength: a length field below 3 stopped it
};
// Walks the headers of `pkt` from `start` to its end (the string's size).
// A header whose length field itself is cut is given as cut, with no value.
Walk walk(const std::string& pkt, size_t start = HEAD_LEN);
// The first header `hi` of a walk, or null.
const Header* find(const Walk& w, uint8_t hi);
// The data of the Body and End-of-Body headers, in order.
std::string body_of(const std::string& pkt, size_t start = HEAD_LEN);
// Whether a request is a GET that names a file: a Name header and no Type
// (a listing's GET has a Type).
bool names_a_file(const std::string& req);
uint32_t u32_of(const std::string& value);  // a 4-byte value; 0 when shorter
// The value of the first 4-byte header `hi` of a packet; -1 when none.
int64_t u32_header(const std::string& pkt, uint8_t hi, size_t start = HEAD_LEN);
// The text of a Name value (16-bit units up to the zero unit) as UTF-8.
std::string name_text(const std::string& value);

// ---- Text ----

// "a0 00 03", also "a00003" or "A0:00:03": pairs of hex digits with any
// separators between pairs -> bytes. `ok` false at a stray character.
std::string from_hex(const std::string& hex, bool* ok = nullptr);
// Bytes -> "a0 00 03".
std::string to_hex(const std::string& bytes);
// UTF-8 text of the basic plane <-> 16-bit big-endian units (no NUL).
std::string utf16be(const std::string& utf8);
std::string utf8_of_utf16be(const std::string& units);

}  // namespace wire
