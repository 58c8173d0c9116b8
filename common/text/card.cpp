// A vCard read line by line: unfolded first, then each logical line cut
// into its name, parameters and value, the value decoded to UTF-8.
#include "common/text/card.h"

#include <cstdint>

#include "common/os/os.h"
#include "common/text/codepage.h"

namespace {

constexpr char VERSION_21[] = "2.1";
constexpr char VERSION_30[] = "3.0";
constexpr char CARD_OBJECT[] = "VCARD";
constexpr char WINDOWS_PREFIX[] = "WINDOWS-";
constexpr uint32_t CODEPAGE_UTF8 = 1208;
constexpr uint32_t CODEPAGE_LATIN1 = 819;
constexpr unsigned char LATIN1_TWO_OCTETS = 0x80;  // from here on two octets in UTF-8
constexpr int BASE64_GROUP = 4;                    // characters of three octets
constexpr int BASE64_BITS = 6;
constexpr int OCTET_BITS = 8;
constexpr int HEX_BASE = 16;
constexpr int HEX_LETTER_FIRST = 10;  // 'A'

enum value_encoding { ENC_PLAIN, ENC_QUOTED_PRINTABLE, ENC_BASE64 };

// The bare 2.1 parameters that name an encoding, not a type.
const char* const ENCODINGS[] = {"7BIT", "8BIT", "QUOTED-PRINTABLE", "BASE64", "B"};

// The cursor shared by read_line and continue_value: next is the first line not yet taken, and
// whoever uses a line moves it on. The card is borrowed from the caller of card_read.
struct reader {
  std::vector<std::string> lines;
  size_t next = 0;
  card* out = nullptr;
  bool begun = false, ended = false;
};

// ASCII letters only, whatever the locale; the octets of other characters pass unchanged, so it
// can run on text whose charset is not known yet.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string in_capitals(std::string s) {
  for (char& c : s) c = upper(c);
  return s;
}

// Text of blanks alone finds no first character and gives "", which keeps npos out of the substr
// arithmetic.
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Only the first word is trimmed and raised to capitals, so the second must be given in capitals.
bool same_word(const std::string& a, const char* b) { return in_capitals(trimmed(a)) == b; }

bool white(char c) { return c == ' ' || c == '\t'; }

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool plain_name(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

// Returns false so that a caller can record the reason and give up in one return statement.
bool fail(card* out, const std::string& why) {
  out->reason = why;
  return false;
}

// The physical lines, CRLF or LF; false past the bound.
bool cut_lines(const std::string& text, std::vector<std::string>* lines) {
  for (size_t from = 0; from < text.size();) {
    // Tested before a line is added, so a text of exactly CARD_MAX_LINES lines still passes.
    if (lines->size() == CARD_MAX_LINES) return false;
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(std::move(line));
    // Steps over the line feed. "A\r\nB\r\n" gives "A" and "B" with no empty third line; without a
    // last line feed this goes past the size, which ends the loop too.
    from = end + 1;
  }
  return true;
}

// In 2.1 the white space that marks a fold belongs to the text and stays; in 3.0 one character of
// it was put in by the folding and goes. "NOTE:ab" and " cd" join as "NOTE:ab cd" in 2.1,
// "NOTE:abcd" in 3.0.
bool folds_away_white(const reader& r) { return r.out->version != VERSION_21; }

// The continuation of a folded line as it joins the one before.
std::string unfolded(const reader& r, const std::string& line) {
  return folds_away_white(r) ? line.substr(1) : line;
}

// Cuts a parameter's value list at unquoted commas, quotes taken away.
std::vector<std::string> parameter_values(const std::string& text) {
  // Starts with one empty value, so values.back() exists from the first character on and an empty
  // text gives one empty value. "a,b",c with its quotes gives two values: a,b and c.
  std::vector<std::string> values(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) values.emplace_back();
    else values.back().push_back(c);
  }
  return values;
}

bool is_encoding(const std::string& value) {
  for (const char* e : ENCODINGS)
    if (in_capitals(value) == e) return true;
  return false;
}

bool add_parameter(card_property* p, const std::string& text) {
  if (text.empty()) return true;  // ";;" names nothing
  if (p->parameters.size() == CARD_MAX_PARAMETERS) return false;
  card_parameter param;
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    // A bare word gets the name it would have had written out: BASE64 becomes ENCODING=BASE64,
    // HOME becomes TYPE=HOME. Later lookups then need to know one form only.
    param.name = is_encoding(text) ? "ENCODING" : "TYPE";
    param.values = {text};
  } else {
    param.name = in_capitals(trimmed(text.substr(0, eq)));
    param.values = parameter_values(text.substr(eq + 1));
  }
  if (param.name == "TYPE")
    for (const std::string& v : param.values) {
      // Types are kept trimmed and in small letters beside the raw parameter, so TYPE=HOME,Voice
      // adds "home" and "voice"; card_hasType relies on this form.
      std::string t;
      for (char c : trimmed(v)) t.push_back(lower(c));
      if (!t.empty()) p->types.push_back(t);
    }
  p->parameters.push_back(std::move(param));
  return true;
}

// "[GROUP.]NAME;PARAMS:VALUE": the head into *p, the value's text into
// *value; false with the reason.
bool cut_head(card* out, const std::string& line, card_property* p, std::string* value) {
  if (line.find(':') == std::string::npos) return fail(out, "a line without ':'");
  size_t at = 0;
  while (at < line.size() && line[at] != ';' && line[at] != ':') ++at;
  std::string name = line.substr(0, at);
  // Cut at the first dot: "item1.TEL" gives the group item1, kept as written, and the name TEL. A
  // second dot stays in the name, which plain_name then refuses.
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    p->group = name.substr(0, dot);
    name = name.substr(dot + 1);
    if (!plain_name(p->group)) return fail(out, "a bad group name in \"" + line.substr(0, at) + "\"");
  }
  if (!plain_name(name)) return fail(out, "a line without a property name");
  p->name = in_capitals(name);
  // The scan goes on at the delimiter that ended the name, so its first round passes an empty
  // parameter, which add_parameter ignores. For "TEL;HOME;CELL:123" it then adds HOME at the
  // second ';' and CELL at the ':', where it stops.
  bool quoted = false;
  std::string param;
  for (; at < line.size(); ++at) {
    char c = line[at];
    // A quote switches the state and is still copied into the parameter, since parameter_values
    // needs it to tell a quoted comma from a separator. A ';' or ':' inside quotes does not end
    // the parameter.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ';' || c == ':')) {
      if (!add_parameter(p, param))
        return fail(out, p->name + " has more than " + std::to_string(CARD_MAX_PARAMETERS) +
                             " parameters");
      param.clear();
      if (c == ':') break;
    } else {
      param.push_back(c);
    }
  }
  // Still reachable after the first test for ':', when each colon of the line stands inside
  // quotes.
  if (at >= line.size()) return fail(out, p->name + ": a line without ':'");
  *value = line.substr(at + 1);
  return true;
}

// The pointer is into the property's own list and holds only while that list is unchanged.
const card_parameter* parameter(const card_property& p, const char* name) {
  for (const card_parameter& q : p.parameters)
    if (q.name == name) return &q;
  return nullptr;
}

// A missing parameter and an empty one both give "", which encoding_of and to_utf8 take as not
// stated. Of several values only the first counts.
std::string first_value(const card_property& p, const char* name) {
  const card_parameter* q = parameter(p, name);
  return q == nullptr || q->values.empty() ? "" : in_capitals(trimmed(q->values[0]));
}

// The property's encoding; false for one that is none of them.
bool encoding_of(card* out, const card_property& p, value_encoding* e) {
  std::string name = first_value(p, "ENCODING");
  if (name.empty() || name == "7BIT" || name == "8BIT") *e = ENC_PLAIN;
  else if (name == "QUOTED-PRINTABLE") *e = ENC_QUOTED_PRINTABLE;
  else if (name == "BASE64" || name == "B") *e = ENC_BASE64;
  else return fail(out, p.name + ": unknown ENCODING " + name);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = upper(c);
  return c >= 'A' && c <= 'F' ? c - 'A' + HEX_LETTER_FIRST : -1;
}

std::string from_quoted_printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '='. "=E9" gives 14 * 16 + 9 = 233, one octet; an
    // '=' without two hex digits behind it is kept as plain text instead of failing the card.
    int hi = i + 2 < text.size() && text[i] == '=' ? hex_digit(text[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * HEX_BASE + lo));
    i += 2;
  }
  return out;
}

// The BASE64 alphabet: A-Z, a-z, 0-9, '+', '/'.
constexpr int BASE64_SMALL_FIRST = 26, BASE64_DIGIT_FIRST = 52, BASE64_PLUS = 62,
              BASE64_SLASH = 63;

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + BASE64_SMALL_FIRST;
  if (c >= '0' && c <= '9') return c - '0' + BASE64_DIGIT_FIRST;
  if (c == '+') return BASE64_PLUS;
  if (c == '/') return BASE64_SLASH;
  return -1;
}

// BASE64 (white space between, '=' padding at the end) into octets.
bool from_base64(const std::string& text, std::string* octets) {
  // Digits enter at the low end and held counts the bits not yet given out; older bits may stay
  // above them, hence the mask at the output. "TWFu": after W 12 bits are held, 'M' goes out and 4
  // remain; F makes 10, 'a' goes out; u makes 8, 'n' goes out and none remain.
  uint32_t bits = 0;
  int held = 0, digits = 0;
  bool padded = false;
  for (char c : text) {
    if (white(c) || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    int d = base64_digit(c);
    // Once an '=' was seen only white space or more '=' may follow. The number of '=' is not
    // checked, so a value without its padding is read too.
    if (d < 0 || padded) return false;
    bits = (bits << BASE64_BITS) | static_cast<uint32_t>(d);
    held += BASE64_BITS;
    ++digits;
    if (held >= OCTET_BITS) {
      held -= OCTET_BITS;
      octets->push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return digits % BASE64_GROUP != 1;  // one lone digit carries no octet
}

// Whether the octets are well-formed UTF-8 (no overlong form, no surrogate).
bool utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The first octet gives the length. 0xC0 and 0xC1 could only begin overlong forms and nothing
    // above 0xF4 is in range, so they get length 0, as a stray continuation octet does.
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >> 4) == 0xE ? 3
             : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask drops the length bits: 0x1F for two octets, 0x0F for three, 0x07 for four. E2 82 AC
    // starts with 2, becomes 0x82 and ends as 0x20AC.
    uint32_t code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      code = (code << 6) | (d & 0x3F);
    }
    if ((n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (n == 4 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

std::string from_latin1(const std::string& s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < LATIN1_TWO_OCTETS) {
      out.push_back(ch);
    } else {
      // The code's upper two bits go into the first octet and the lower six into the second: E9
      // becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The octets of a text value into UTF-8 from its CHARSET.
bool to_utf8(card* out, const card_property& p, std::string* value) {
  std::string charset = first_value(p, "CHARSET");
  if (charset.empty()) {
    // With no CHARSET stated, well-formed UTF-8 is kept and anything else is read as Latin-1,
    // which has a character for each octet; this branch therefore cannot fail.
    if (!utf8(*value)) *value = from_latin1(*value);
    return true;
  }
  // Phones name the Windows code pages "WINDOWS-1252"; the table says "CP1252".
  std::string known = charset.rfind(WINDOWS_PREFIX, 0) == 0
                          ? "CP" + charset.substr(sizeof WINDOWS_PREFIX - 1)
                          : charset;
  uint32_t codepage = os_codepage_of_codeset(known.c_str());
  if (codepage == 0) return fail(out, p.name + ": unknown CHARSET " + charset);
  // Text stated to be UTF-8 is checked, not converted; malformed octets fall through to the
  // failure at the end.
  if (codepage == CODEPAGE_UTF8) {
    if (utf8(*value)) return true;
  } else if (codepage == CODEPAGE_LATIN1) {
    *value = from_latin1(*value);
    return true;
  } else {
    std::string converted;
    std::string from = "IBM-" + std::to_string(codepage);
    if (cp_convertText(from.c_str(), "IBM-1208", *value, &converted) && utf8(converted)) {
      *value = converted;
      return true;
    }
  }
  return fail(out, p.name + ": a value that is not " + charset);
}

bool is_card_end(const std::string& line) { return in_capitals(trimmed(line)) == "END:VCARD"; }

// The value's lines after the first: soft line breaks and folds.
void continue_value(reader* r, value_encoding e, std::string* value) {
  // read_line has already joined the folds right after the first line, so this mainly adds what
  // needs the encoding to be known. The soft break is tested first: "Gr=C3=" followed by "=BC"
  // loses its last '=' and becomes "Gr=C3=BC". A 2.1 BASE64 value also takes unindented lines; as
  // ':' is not in that alphabet, a line with one begins the next property.
  while (r->next < r->lines.size()) {
    const std::string& line = r->lines[r->next];
    // A soft break before END:VCARD is a stray '=' (some phones end every
    // value so), not a value that goes on.
    if (e == ENC_QUOTED_PRINTABLE && !value->empty() && value->back() == '=' &&
        !is_card_end(line)) {
      value->pop_back();
      *value += line;
    } else if (!line.empty() && white(line[0])) {
      *value += unfolded(*r, line);
    } else if (e == ENC_BASE64 && r->out->version == VERSION_21 && !line.empty() &&
               line.find(':') == std::string::npos) {
      *value += line;
    } else {
      // The line stays untaken, so read_line gets it as the next property.
      return;
    }
    ++r->next;
  }
}

// BEGIN, VERSION and END; true when the line was one of them (or failed,
// with the reason set).
bool frame_line(reader* r, const card_property& p, const std::string& value, bool* ok) {
  // The return value says whether the line belongs to the frame, *ok whether it was acceptable;
  // read_line passes *ok on only when the return is true.
  card* out = r->out;
  *ok = true;
  if (p.name == "BEGIN") {
    if (r->begun) *ok = fail(out, "a card inside the card");
    else if (!same_word(value, CARD_OBJECT)) *ok = fail(out, "BEGIN:" + value + " is no vCard");
    r->begun = true;
    return true;
  }
  if (!r->begun) {
    *ok = fail(out, "no BEGIN:VCARD");
    return true;
  }
  if (p.name == "END") {
    if (!same_word(value, CARD_OBJECT)) *ok = fail(out, "END:" + value + " ends no vCard");
    r->ended = true;
    return true;
  }
  if (p.name != "VERSION") return false;
  std::string v = trimmed(value);
  if (v != VERSION_21 && v != VERSION_30)
    *ok = fail(out, "VERSION " + v + " is not read (2.1 and 3.0 are)");
  else if (!out->version.empty() && out->version != v)
    *ok = fail(out, "two VERSIONs");
  // Takes effect from the next line on: the version decides how folds join and whether unindented
  // BASE64 lines are taken. The same VERSION twice is accepted.
  out->version = v;
  return true;
}

// The next logical line into the card; false with the reason.
bool read_line(reader* r) {
  // Folds are joined before the head is cut, because a fold may fall inside the name or the
  // parameters.
  std::string line = r->lines[r->next++];
  while (r->next < r->lines.size() && !r->lines[r->next].empty() && white(r->lines[r->next][0]))
    line += unfolded(*r, r->lines[r->next++]);
  card* out = r->out;
  if (r->ended) return fail(out, "text after END:VCARD");
  card_property p;
  std::string value;
  value_encoding e = ENC_PLAIN;
  if (!cut_head(out, line, &p, &value) || !encoding_of(out, p, &e)) return false;
  bool ok = true;
  // BEGIN, VERSION and END stop here, so they neither appear among the properties nor count
  // towards their limit.
  if (frame_line(r, p, value, &ok)) return ok;
  if (out->properties.size() == CARD_MAX_PROPERTIES)
    return fail(out, "more than " + std::to_string(CARD_MAX_PROPERTIES) + " properties");
  // All lines are gathered before anything is decoded: a soft break shows only in the raw text,
  // and a BASE64 group may run across two lines.
  continue_value(r, e, &value);
  if (e == ENC_QUOTED_PRINTABLE) value = from_quoted_printable(value);
  if (e == ENC_BASE64) {
    // Binary octets skip the charset conversion, which would change or refuse them.
    p.binary = true;
    if (!from_base64(value, &p.value)) return fail(out, p.name + ": BASE64 that is not");
  } else {
    // Runs after the quoted-printable decoding, since CHARSET describes the decoded octets: "=E9"
    // must be the octet E9 before it can become C3 A9.
    if (!to_utf8(out, p, &value)) return false;
    p.value = std::move(value);
  }
  out->properties.push_back(std::move(p));
  return true;
}

// The fields of a value, cut at unescaped ';' when `cut`.
std::vector<std::string> unescaped(const card& c, const std::string& value, bool cut) {
  // 2.1 knows only the escape "\;", so any other backslash there is plain text; 3.0 takes each
  // backslash with a character after it as an escape, and "\n" as a line feed. In both,
  // "Doe\;Smith;John" cut into fields gives "Doe;Smith" and "John".
  bool v30 = c.version != VERSION_21;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < value.size(); ++i) {
    char ch = value[i];
    if (ch == ';' && cut) {
      fields.emplace_back();
    } else if (ch == '\\' && i + 1 < value.size() && (v30 || value[i + 1] == ';')) {
      char next = value[++i];
      fields.back().push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      fields.back().push_back(ch);
    }
  }
  return fields;
}

}  // namespace

// On false, out->reason tells why and the card may hold the properties read before the failure, so
// a caller should use it only after true.
bool card_read(const std::string& text, card* out) {
  *out = card{};
  if (text.size() > CARD_MAX_BYTES)
    return fail(out, "larger than " + std::to_string(CARD_MAX_BYTES) + " bytes");
  reader r;
  r.out = out;
  if (!cut_lines(text, &r.lines))
    return fail(out, "more than " + std::to_string(CARD_MAX_LINES) + " lines");
  while (r.next < r.lines.size()) {
    // Blank lines are skipped here, before read_line could refuse them as lines without ':' or as
    // text after the END.
    if (r.lines[r.next].empty() || trimmed(r.lines[r.next]).empty()) {
      ++r.next;
      continue;
    }
    if (!read_line(&r)) return false;
  }
  if (!r.begun) return fail(out, "no BEGIN:VCARD");
  if (!r.ended) return fail(out, "no END:VCARD");
  // Set only once the whole card is read, so that frame_line can tell a missing VERSION from a
  // stated one.
  if (out->version.empty()) out->version = VERSION_21;
  return true;
}

// Gives the first match, as a pointer into the card that lasts only as long as its properties do.
// Names are stored in capitals, so the name must be given so.
const card_property* card_find(const card& c, const char* name) {
  for (const card_property& p : c.properties)
    if (p.name == name) return &p;
  return nullptr;
}

// Empty fields keep their place: "Doe;John;;" gives four, the last two empty, so a field can be
// found by its position.
std::vector<std::string> card_fields(const card& c, const card_property& p) {
  return unescaped(c, p.value, true);
}

std::string card_text(const card& c, const card_property& p) {
  // Without cutting there is exactly one field, even for an empty value, so the index is valid.
  return unescaped(c, p.value, false)[0];
}

// Compares exactly, so the type must be given in small letters: "home", not "HOME".
bool card_hasType(const card_property& p, const char* type) {
  for (const std::string& t : p.types)
    if (t == type) return true;
  return false;
}
