// Requests and responses as the phone sees them on the wire, for the tests
// of the emulated phone and its folder server: built and read here byte by
// byte, independently of the protocol code of either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/support.h"

namespace emu_wire {

const std::string FOLDER_BROWSING = from_hex("f9 ec 7b c4 95 3c 11 d2 98 4e 52 54 00 dc 9e 09");
const std::string LISTING_TYPE = std::string("x-obex/folder-listing") + '\0';

inline std::string be16(size_t v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

inline std::string header(uint8_t hi, const std::string& value) {
  return static_cast<char>(hi) + be16(value.size() + 3) + value;
}

inline std::string name_header(const std::u16string& name) {
  std::string units;
  for (char16_t c : name) units += be16(c);
  return header(0x01, units + std::string(2, '\0'));
}

inline std::string length_header(uint32_t n) { return '\xC3' + be32(n); }

inline std::string packet(uint8_t op, const std::string& rest) {
  return static_cast<char>(op) + be16(rest.size() + 3) + rest;
}

// The Connection Id the phone hands out, as the first header of a request.
const std::string ID = from_hex("cb 00 00 00 01");

// A request of the connection: the Connection Id first, then `headers`.
inline std::string with_id(uint8_t op, const std::string& headers = "") {
  return packet(op, ID + headers);
}
inline std::string get_name(const std::u16string& name) { return with_id(0x83, name_header(name)); }
inline std::string get_listing() { return with_id(0x83, header(0x42, LISTING_TYPE)); }
inline std::string setpath(uint8_t flags, const std::string& headers) {
  return packet(0x85, std::string{static_cast<char>(flags), 0} + ID + headers);
}

// CONNECT with the version, flags and largest packet we accept.
inline std::string connect_request(const std::string& target, size_t max = 2048) {
  return packet(0x80, from_hex("10 00") + be16(max) + header(0x46, target));
}

inline size_t packet_len(const std::string& p) {
  return static_cast<size_t>(static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[2]));
}

inline uint8_t code(const std::string& rsp) {
  return rsp.empty() ? 0 : static_cast<uint8_t>(rsp[0]);
}

// The data of the Body and End-of-Body headers of one response.
inline std::string body_of(const std::string& rsp) {
  std::string body;
  size_t at = 3;
  while (at + 3 <= rsp.size()) {
    uint8_t hi = static_cast<uint8_t>(rsp[at]);
    size_t len = (hi & 0xC0) == 0x80 ? 2 : (hi & 0xC0) == 0xC0 ? 5
               : static_cast<size_t>(static_cast<uint8_t>(rsp[at + 1]) << 8 | static_cast<uint8_t>(rsp[at + 2]));
    if (len < 2 || at + len > rsp.size()) break;
    if (hi == 0x48 || hi == 0x49) body += rsp.substr(at + 3, len - 3);
    at += len;
  }
  return body;
}

// The value of a 4-byte header of a response (after its `head` bytes);
// -1 when it has none.
inline int64_t value_of(const std::string& rsp, uint8_t wanted, size_t head = 3) {
  size_t at = head;
  while (at + 1 <= rsp.size()) {
    uint8_t hi = static_cast<uint8_t>(rsp[at]);
    size_t len = (hi & 0xC0) == 0x80 ? 2 : (hi & 0xC0) == 0xC0 ? 5
               : at + 3 <= rsp.size() ? packet_len(rsp.substr(at)) : 0;
    if (len < 2 || at + len > rsp.size()) break;
    if (hi == wanted && len == 5)
      return static_cast<int64_t>(static_cast<uint8_t>(rsp[at + 1])) << 24 |
             static_cast<uint8_t>(rsp[at + 2]) << 16 | static_cast<uint8_t>(rsp[at + 3]) << 8 |
             static_cast<uint8_t>(rsp[at + 4]);
    at += len;
  }
  return -1;
}

}  // namespace emu_wire
