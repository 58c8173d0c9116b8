/*
 * Builds OBEX packets as byte strings and takes such strings apart again. On the building side
 * each length is computed from the finished inner string, so headers are made first and `packet`
 * wraps them last. On the reading side `walk` does the splitting, and `find`, `body_of`,
 * `names_a_file` and `u32_header` work on its result. Nothing is shared between calls; the caller
 * passes the offset where headers begin, because it depends on the kind of packet.
 */
#include "tests/support/wire.h"

#include <cstdio>

namespace wire {

namespace {

constexpr size_t LENGTH_MASK = 0xFFFF;

// The cast to unsigned matters where char is signed: a byte such as 0xFF would otherwise widen to
// a negative number and spoil the shifts and ORs of the callers. The index is not checked here, so
// callers test the size first.
uint8_t byte_at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The length field counts its own two bytes and the identifier as well as the value: "AB" gives 2
// + 3 = 5.
std::string value_header(uint8_t hi, const std::string& value) {
  return static_cast<char>(hi) + be16(value.size() + VALUE_HEAD_LEN) + value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':'; }

}  // namespace

std::string be16(size_t v) {
  // Keeps the high byte within 8 bits: 70000 (0x11170) is written as 11 70.
  v &= LENGTH_MASK;
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
                     static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// The top two bits of `hi` decide the layout. The size of a 1-byte or 4-byte value is not checked,
// so a value of another size shifts all that follows it.
std::string header(uint8_t hi, const std::string& value) {
  uint8_t form = hi & FORM_MASK;
  if (form == FORM_BYTE1 || form == FORM_BYTE4) return static_cast<char>(hi) + value;
  return value_header(hi, value);
}

std::string header_u32(uint8_t hi, uint32_t v) { return static_cast<char>(hi) + be32(v); }

std::string name_header(const std::string& utf8) {
  // An empty name carries no zero unit, so its length is 3 and not 5.
  if (utf8.empty()) return value_header(HI_NAME, "");
  return value_header(HI_NAME, utf16be(utf8) + std::string(2, '\0'));
}

std::string body(const std::string& data) { return value_header(HI_BODY, data); }
std::string end_of_body(const std::string& data) { return value_header(HI_END_OF_BODY, data); }

std::string packet(uint8_t code, const std::string& rest) {
  return static_cast<char>(code) + be16(rest.size() + HEAD_LEN) + rest;
}

std::string response(uint8_t code, const std::vector<Field>& headers) {
  std::string rest;
  for (const auto& [hi, value] : headers) rest += header(hi, value);
  return packet(code, rest);
}

std::string connect_request(size_t max_packet, const std::string& headers) {
  // The braces build a two-character string, which keeps the zero flags byte; a plain literal
  // would end at it.
  return packet(OP_CONNECT,
                std::string{static_cast<char>(OBEX_VERSION), '\0'} + be16(max_packet) + headers);
}

std::string connect_response(uint8_t code, size_t max_packet, const std::string& headers) {
  return packet(code,
                std::string{static_cast<char>(OBEX_VERSION), '\0'} + be16(max_packet) + headers);
}

std::string connect_to(const std::string& target, size_t max_packet) {
  return connect_request(max_packet, header(HI_TARGET, target));
}

std::string setpath(uint8_t flags, const std::string& headers) {
  return packet(OP_SETPATH, std::string{static_cast<char>(flags), '\0'} + headers);
}

std::string request(uint8_t op, uint32_t connection_id, const std::string& headers) {
  return packet(op, header_u32(HI_CONNECTION_ID, connection_id) + headers);
}

// The Connection Id has to follow the flags and constants, so this goes through the shorter
// `setpath`; `request` would put the id directly after the packet length.
std::string setpath(uint8_t flags, uint32_t connection_id, const std::string& headers) {
  return setpath(flags, header_u32(HI_CONNECTION_ID, connection_id) + headers);
}

std::string cut_end_of_body(uint8_t code, const std::string& data, size_t beyond) {
  // Only the header's length is inflated; `packet` still counts the real bytes. With "x" and 10
  // beyond, the header says 1 + 3 + 10 = 14 while the packet says 7.
  std::string h = static_cast<char>(HI_END_OF_BODY) + be16(data.size() + VALUE_HEAD_LEN + beyond);
  return packet(code, h + data);
}

uint8_t code_of(const std::string& pkt) { return pkt.empty() ? 0 : byte_at(pkt, 0); }

size_t length_of(const std::string& pkt) {
  if (pkt.size() < HEAD_LEN) return 0;
  return static_cast<size_t>(byte_at(pkt, 1)) << 8 | byte_at(pkt, 2);
}

// A CONNECT response has an ordinary response code, so the code alone cannot tell that its head is
// longer; hence the flag.
size_t start_of(const std::string& pkt, bool connect) {
  if (connect) return CONNECT_HEAD_LEN;
  return code_of(pkt) == OP_SETPATH ? SETPATH_HEAD_LEN : HEAD_LEN;
}

// Goes by the string's size and does not look at the packet's own length field. A `start` at or
// past the end gives no headers and Whole.
Walk walk(const std::string& pkt, size_t start) {
  Walk w;
  for (size_t at = start; at < pkt.size();) {
    Header h;
    h.hi = byte_at(pkt, at);
    size_t value_at, end;
    uint8_t form = h.hi & FORM_MASK;
    if (form == FORM_BYTE1 || form == FORM_BYTE4) {
      value_at = at + 1;
      end = at + (form == FORM_BYTE1 ? BYTE1_HEADER_LEN : BYTE4_HEADER_LEN);
    } else if (at + VALUE_HEAD_LEN > pkt.size()) {
      // Fewer than three bytes are left, so this `end` lies past the packet: the header is marked
      // cut below and its value stays empty.
      value_at = end = at + VALUE_HEAD_LEN;
    } else {
      size_t length = static_cast<size_t>(byte_at(pkt, at + 1)) << 8 | byte_at(pkt, at + 2);
      // A length below 3 would end inside the header's own head, and 0 would never advance the
      // loop. The headers already found are kept; this one is not added.
      if (length < VALUE_HEAD_LEN) {
        w.end = WalkEnd::BadLength;
        return w;
      }
      value_at = at + VALUE_HEAD_LEN;
      end = at + length;
    }
    h.cut = end > pkt.size();
    // substr throws when its start is past the string's end, hence the test. A cut header keeps
    // the value bytes that are present.
    if (value_at < pkt.size())
      h.value = pkt.substr(value_at, (h.cut ? pkt.size() : end) - value_at);
    w.headers.push_back(h);
    if (h.cut) {
      w.end = WalkEnd::Cut;
      return w;
    }
    at = end;
  }
  return w;
}

// The pointer refers into `w`, so the walk must be kept in a variable for as long as the result is
// used.
const Header* find(const Walk& w, uint8_t hi) {
  for (const auto& h : w.headers)
    if (h.hi == hi) return &h;
  return nullptr;
}

bool names_a_file(const std::string& req) {
  if (req.empty() ||
      (static_cast<uint8_t>(req[0]) != OP_GET_FINAL && static_cast<uint8_t>(req[0]) != OP_GET))
    return false;
  Walk w = walk(req);
  return find(w, HI_NAME) != nullptr && find(w, HI_TYPE) == nullptr;
}

std::string body_of(const std::string& pkt, size_t start) {
  std::string data;
  for (const auto& h : walk(pkt, start).headers)
    if (h.hi == HI_BODY || h.hi == HI_END_OF_BODY) data += h.value;
  return data;
}

uint32_t u32_of(const std::string& value) {
  if (value.size() < 4) return 0;
  return static_cast<uint32_t>(byte_at(value, 0)) << 24 |
         static_cast<uint32_t>(byte_at(value, 1)) << 16 |
         static_cast<uint32_t>(byte_at(value, 2)) << 8 | byte_at(value, 3);
}

int64_t u32_header(const std::string& pkt, uint8_t hi, size_t start) {
  // A cut header is passed over, so a partial value is not reported as 0. The 64-bit result keeps
  // -1 apart from 0xFFFFFFFF.
  for (const auto& h : walk(pkt, start).headers)
    if (h.hi == hi && !h.cut && (hi & FORM_MASK) == FORM_BYTE4) return u32_of(h.value);
  return -1;
}

std::string name_text(const std::string& value) {
  std::string units;
  // Steps by whole units, so two zero bytes that belong to neighbouring units (01 00 00 61) do not
  // end the name. An odd last byte is dropped.
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    if (value[i] == '\0' && value[i + 1] == '\0') break;
    units += value.substr(i, 2);
  }
  return utf8_of_utf16be(units);
}

std::string from_hex(const std::string& hex, bool* ok) {
  std::string out;
  if (ok) *ok = true;
  int high = -1;
  for (char c : hex) {
    // Separators are skipped only between pairs. After a single digit they reach `hex_digit` and
    // fail, so "a0 0 3" is refused with a0 already decoded and returned.
    if (separator(c) && high < 0) continue;
    int d = hex_digit(c);
    if (d < 0) {
      if (ok) *ok = false;
      return out;
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<char>(high << 4 | d));
      high = -1;
    }
  }
  // A digit left without its partner is an error too, as in "a0 0".
  if (high >= 0 && ok) *ok = false;
  return out;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

std::string utf16be(const std::string& utf8) {
  std::string units;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // Gives the low six bits of a following byte, or 0 past the end, so truncated text is not read
    // beyond its size.
    auto cont = [&](size_t k) {
      return i + k < utf8.size()
                 ? static_cast<uint32_t>(static_cast<unsigned char>(utf8[i + k]) & 0x3Fu)
                 : 0u;
    };
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c < 0xE0) {
      cp = (c & 0x1Fu) << 6 | cont(1);
      i += 2;
    } else {
      // e2 82 ac gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      cp = (c & 0x0Fu) << 12 | cont(1) << 6 | cont(2);
      i += 3;
    }
    units += be16(cp);
  }
  return units;
}

// The reverse of `utf16be`: the unit 20 AC becomes e2 82 ac, and 00 E9 becomes c3 a9.
std::string utf8_of_utf16be(const std::string& units) {
  std::string out;
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    uint32_t c = static_cast<uint32_t>(byte_at(units, i)) << 8 | byte_at(units, i + 1);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace wire
