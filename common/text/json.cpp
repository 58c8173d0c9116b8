#include "common/text/json.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr uint32_t LAST_CODE_POINT = 0x10FFFF;
constexpr uint32_t SURROGATE_FIRST = 0xD800;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;
constexpr uint32_t DEL = 0x7F;
constexpr uint32_t C1_LAST = 0x9F;
constexpr uint32_t LINE_SEPARATOR = 0x2028;
constexpr uint32_t PARAGRAPH_SEPARATOR = 0x2029;

// The length of a UTF-8 sequence from its first byte, 0 for a byte that
// cannot begin one; *first gets the lead byte's bits.
size_t sequence_length(unsigned char lead, uint32_t* first) {
  if (lead < 0x80) {
    *first = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    *first = lead & 0x1Fu;
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    *first = lead & 0x0Fu;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    *first = lead & 0x07u;
    return 4;
  }
  return 0;
}

// The character at text[at]: its code point and length; length 0 for a
// byte that is no part of a well-formed character.
size_t decode(const std::string& text, size_t at, uint32_t* cp) {
  size_t n = sequence_length(static_cast<unsigned char>(text[at]), cp);
  if (n == 0 || at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    *cp = (*cp << 6) | (b & 0x3Fu);
  }
  constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};  // no overlong forms
  if (*cp < SMALLEST[n] || *cp > LAST_CODE_POINT ||
      (*cp >= SURROGATE_FIRST && *cp <= SURROGATE_LAST))
    return 0;
  return n;
}

bool escaped(uint32_t cp) {
  return cp < 0x20 || (cp >= DEL && cp <= C1_LAST) || cp == LINE_SEPARATOR ||
         cp == PARAGRAPH_SEPARATOR;
}

void put_escape(std::string* out, uint32_t cp) {
  switch (cp) {
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(cp));
      *out += text;
    }
  }
}

}  // namespace

std::string json_quoted(const std::string& utf8) {
  std::string out = "\"";
  for (size_t at = 0; at < utf8.size();) {
    uint32_t cp = 0;
    size_t n = decode(utf8, at, &cp);
    if (n == 0) {
      out += REPLACEMENT;
      ++at;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (escaped(cp)) {
      put_escape(&out, cp);
    } else {
      out.append(utf8, at, n);
    }
    at += n;
  }
  return out + "\"";
}
