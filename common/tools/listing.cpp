#include "common/tools/listing.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/transfer.h"

namespace {

constexpr char LISTING_TYPE[] = "x-obex/folder-listing";  // sent with its NUL
constexpr char ELEM_FILE[] = "file";
constexpr char ELEM_FOLDER[] = "folder";
constexpr char ELEM_PARENT[] = "parent-folder";
constexpr char ATTR_NAME[] = "name";
constexpr char ATTR_SIZE[] = "size";
constexpr char ATTR_MODIFIED[] = "modified";
constexpr char ATTR_USER_PERM[] = "user-perm";
constexpr char ATTR_GROUP_PERM[] = "group-perm";
constexpr char ATTR_OTHER_PERM[] = "other-perm";
constexpr unsigned DECIMAL_BASE = 10;

// Where the reader is in the prolog, the markup before the root element.
constexpr int PROLOG_TEXT = 0;     // between markup: looking for the next '<'
constexpr int PROLOG_MARKUP = 1;   // after a '<': its first bytes held until they tell
constexpr int PROLOG_COMMENT = 2;  // inside "<!--": goes through to its "-->"
constexpr int PROLOG_PI = 3;       // inside "<?": goes through to its "?>"
constexpr int PROLOG_DOCTYPE = 4;  // inside the declaration: left out
constexpr int PROLOG_DONE = 5;     // the root element began: all goes through
constexpr char DOCTYPE_OPEN[] = "<!DOCTYPE";
constexpr char COMMENT_OPEN[] = "<!--";
constexpr char PI_OPEN[] = "<?";
constexpr int COMMENT_CLOSE_DASHES = 2;  // "--" before the '>' of "-->"

// "YYYYMMDDTHHMMSS" in the phone's local time, with a 'Z' after it in UTC.
constexpr size_t TIME_LOCAL_LEN = 15;
constexpr size_t TIME_UTC_LEN = TIME_LOCAL_LEN + 1;
constexpr size_t TIME_T_AT = 8;
constexpr char TIME_T = 'T';
constexpr char TIME_UTC_MARK = 'Z';

struct time_field {
  size_t at;
  size_t digits;
  int min;
  int max;
  int listing_time::*value;
};
// clang-format off
constexpr time_field TIME_FIELDS[] = {
    {0,  4, 0, 9999, &listing_time::year},
    {4,  2, 1, 12,   &listing_time::month},
    {6,  2, 1, 31,   &listing_time::day},
    {9,  2, 0, 23,   &listing_time::hour},
    {11, 2, 0, 59,   &listing_time::minute},
    {13, 2, 0, 60,   &listing_time::second},  // 60: a leap second
};
// clang-format on

constexpr unsigned char C1_LEAD = 0xC2;  // UTF-8 lead byte of U+0080..U+00BF
constexpr unsigned char C1_LAST = 0x9F;  // last continuation byte of U+0080..U+009F
constexpr unsigned char SPACE = 0x20;
constexpr unsigned char DEL = 0x7F;
constexpr unsigned char UTF8_CONTINUATION_MASK = 0xC0;
constexpr unsigned char UTF8_CONTINUATION = 0x80;  // 10xxxxxx
constexpr size_t SHOWN_NAME_MAX = 200;             // characters of a name shown
constexpr char ELLIPSIS[] = "\xe2\x80\xa6";        // U+2026

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the last attribute called `name`, or nullptr.
const char* last_value(const char* const* attributes, const char* name) {
  const char* value = nullptr;
  for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (std::strcmp(attributes[i], name) == 0) value = attributes[i + 1];
  }
  return value;
}

void keep(const char* value, listing_text* out) {
  if (value == nullptr) return;
  out->given = true;
  out->text = value;
}

// A plain decimal number: digits only, and no more than 64 bits hold.
void read_number(listing_size* size) {
  if (size->text.empty()) return;
  uint64_t value = 0;
  for (char c : size->text) {
    if (!is_digit(c)) return;
    auto digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / DECIMAL_BASE) return;
    value = value * DECIMAL_BASE + digit;
  }
  size->plain = true;
  size->bytes = value;
}

// The number in text[at, at + digits); false unless they are all digits.
bool read_digits(const std::string& text, size_t at, size_t digits, int* value) {
  int v = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (!is_digit(text[i])) return false;
    v = v * static_cast<int>(DECIMAL_BASE) + (text[i] - '0');
  }
  *value = v;
  return true;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

// Fills the fields from t->text when it is a time of either form.
void read_time(listing_time* t) {
  const std::string& text = t->text;
  bool utc = text.size() == TIME_UTC_LEN && text.back() == TIME_UTC_MARK;
  if ((text.size() != TIME_LOCAL_LEN && !utc) || text[TIME_T_AT] != TIME_T) return;
  listing_time read;
  for (const auto& f : TIME_FIELDS) {
    int v = 0;
    if (!read_digits(text, f.at, f.digits, &v) || v < f.min || v > f.max) return;
    read.*f.value = v;
  }
  if (read.day > days_in_month(read.year, read.month)) return;
  read.given = true;
  read.utc = utc;
  read.text = text;
  *t = read;
}

// Stops the parser at a bound a phone's listing passed.
void passed(listing_reader* reader, int bound) {
  reader->bound = bound;
  XML_StopParser(reader->parser, XML_FALSE);
}

bool within_bounds(listing_reader* reader, const XML_Char** attributes) {
  if (++reader->entries > MAX_LISTING_ENTRIES) {
    passed(reader, BOUND_LISTING_ENTRIES);
    return false;
  }
  for (int i = 0; attributes[i] != nullptr; ++i) {
    if (std::strlen(attributes[i]) > MAX_VALUE_BYTES) {
      passed(reader, BOUND_VALUE_BYTES);
      return false;
    }
  }
  return true;
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  trace_entry("startElement");
  auto* reader = static_cast<listing_reader*>(user);
  if (!within_bounds(reader, attributes)) return;
  listing_entry e;
  if (reader->on_entry != nullptr && listing_readElement(name, attributes, &e))
    reader->on_entry(reader->context, &e);
}

// An entity the listing declares (in a declaration the prolog's scan did
// not see) is never expanded: the listing is refused.
void XMLCALL on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* reader = static_cast<listing_reader*>(user);
  reader->declared_entity = true;
  XML_StopParser(reader->parser, XML_FALSE);
}

// The folder's contents: the parent folder is none of them, and an entry
// without a name (a memory card) names nothing to fetch or delete.
void collect(void* context, const listing_entry* entry) {
  if (!entry->parent && !entry->name.empty())
    static_cast<std::vector<listing_entry>*>(context)->push_back(*entry);
}

// One byte of a comment or a processing instruction (`kind`): true at its
// end. A '<' in either begins nothing.
bool closes_markup(int kind, int* run, char c) {
  bool comment = kind == PROLOG_COMMENT;
  if (c == '>' && (comment ? *run >= COMMENT_CLOSE_DASHES : *run > 0)) return true;
  bool counts = comment ? c == '-' : c == '?';
  *run = counts ? *run + 1 : 0;
  return false;
}

bool begins(const std::string& held, const char* open) {
  size_t n = std::min(held.size(), std::strlen(open));
  return held.compare(0, n, open, n) == 0;
}

// The held bytes after a '<' tell what the markup is, once there are enough
// of them: a comment or a processing instruction (more prolog, passed on),
// the declaration (left out) or anything else (the root element, or what
// the parser is to reject). The state it leaves; PROLOG_MARKUP while they
// do not tell yet.
int markup_kind(const std::string& held) {
  if (begins(held, PI_OPEN) && held.size() >= std::strlen(PI_OPEN)) return PROLOG_PI;
  bool comment = begins(held, COMMENT_OPEN), doctype = begins(held, DOCTYPE_OPEN);
  if (comment && held.size() >= std::strlen(COMMENT_OPEN)) return PROLOG_COMMENT;
  if (doctype && held.size() >= std::strlen(DOCTYPE_OPEN)) return PROLOG_DOCTYPE;
  return comment || doctype ? PROLOG_MARKUP : PROLOG_DONE;
}

// Inside the internal subset: a comment or processing instruction begins
// there (its quotes and brackets count for nothing), or it is under way;
// true while the byte belongs to one.
bool in_subset_markup(listing_reader* reader, char c) {
  if (reader->inner != PROLOG_TEXT) {
    if (closes_markup(reader->inner, &reader->run, c)) reader->inner = PROLOG_TEXT;
    return true;
  }
  if (reader->held.empty()) {
    if (c != '<' || !reader->subset || reader->quote != 0) return false;
    reader->held = c;
    return true;
  }
  reader->held += c;
  int kind = markup_kind(reader->held);
  if (kind == PROLOG_MARKUP) return true;
  reader->held.clear();
  if (kind != PROLOG_COMMENT && kind != PROLOG_PI) return false;  // a declaration of its own
  reader->inner = kind;
  reader->run = 0;
  return true;
}

// One byte inside the declaration: true at its closing '>'. A '>' in a
// quoted literal, in the internal subset or in a comment there closes
// nothing.
bool closes_doctype(listing_reader* reader, char c) {
  if (in_subset_markup(reader, c)) return false;
  if (reader->quote != 0) {
    if (c == reader->quote) reader->quote = 0;
  } else if (c == '"' || c == '\'') {
    reader->quote = c;
  } else if (c == '[' || c == ']') {
    reader->subset = c == '[';
  } else if (c == '>' && !reader->subset) {
    return true;
  }
  return false;
}

// One byte of the prolog: what of it goes to the parser, into `out`.
void prolog_byte(listing_reader* reader, char c, std::string* out) {
  switch (reader->prolog) {
    case PROLOG_DOCTYPE:
      if (c == '\n') *out += c;  // lines keep their numbers
      if (closes_doctype(reader, c)) reader->prolog = PROLOG_TEXT;
      return;
    case PROLOG_COMMENT:
    case PROLOG_PI:
      *out += c;
      if (closes_markup(reader->prolog, &reader->run, c)) reader->prolog = PROLOG_TEXT;
      return;
    case PROLOG_MARKUP:
      reader->held += c;
      reader->prolog = markup_kind(reader->held);
      reader->run = 0;
      if (reader->prolog == PROLOG_MARKUP) return;
      if (reader->prolog != PROLOG_DOCTYPE) *out += reader->held;
      reader->held.clear();
      return;
    default:
      if (c != '<') {
        *out += c;
        return;
      }
      reader->held = c;
      reader->prolog = PROLOG_MARKUP;
      return;
  }
}

// The bytes of the prolog as the parser gets them: every document type
// declaration before the root element left out (but its line ends), the
// first bytes of a markup held back until they tell what it is; *rest_at
// where the bytes after the prolog begin in `in`, to go to the parser as
// they are. At the end of the document held bytes go to the parser.
std::string strip_doctype(listing_reader* reader, const char* in, size_t len, bool final,
                          size_t* rest_at) {
  std::string out;
  size_t i = 0;
  while (i < len && reader->prolog != PROLOG_DONE) prolog_byte(reader, in[i++], &out);
  if (final && reader->prolog == PROLOG_MARKUP) out += reader->held;
  *rest_at = i;
  return out;
}

int parse(listing_reader* reader, const char* data, size_t len, bool final) {
  return XML_Parse(reader->parser, data, static_cast<int>(len), final ? 1 : 0) == XML_STATUS_OK
             ? 0
             : -1;
}

// The piece to the parser, the prolog's declarations left out; 0 or -1.
int parse_piece(listing_reader* reader, const char* data, size_t len, bool final) {
  if (reader->prolog == PROLOG_DONE) return parse(reader, data, len, final);
  size_t rest_at = 0;
  std::string prolog = strip_doctype(reader, data, len, final, &rest_at);
  bool more = rest_at < len;
  if (parse(reader, prolog.data(), prolog.size(), final && !more) != 0) return -1;
  return more ? parse(reader, data + rest_at, len - rest_at, final) : 0;
}

int feed_bodies(listing_reader* reader, const obex_packet* p) {
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.data == nullptr) return VR_FAILED;  // a length field below 3: not walkable
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      int r = listing_feed(reader, reinterpret_cast<const char*>(h.data), h.len,
                           h.hi == OBEX_HI_END_OF_BODY);
      if (r != 0) return r;
    }
    // A header cut by the end of its packet: the listing is not all there,
    // even when the bytes inside happen to close the document.
    if (h.next > p->len) return VR_FAILED;
    off = h.next;
  }
  return 0;
}

int exchange_and_feed(vorn_session* s, listing_reader* reader) {
  const obex_packet* p = &s->packet;
  int r = vtools_exchange(s);
  if (r != 0) return r;
  int32_t code = vorn_response_code(p);
  if (code != OBEX_RSP_SUCCESS && code != OBEX_RSP_CONTINUE) return VR_FAILED;
  return listing_feedPacket(reader, p);
}

}  // namespace

bool listing_readElement(const char* element, const char* const* attributes, listing_entry* entry) {
  bool parent = std::strcmp(element, ELEM_PARENT) == 0;
  bool folder = parent || std::strcmp(element, ELEM_FOLDER) == 0;
  if (!folder && std::strcmp(element, ELEM_FILE) != 0) return false;
  listing_entry e;
  e.folder = folder;
  e.parent = parent;
  if (const char* name = last_value(attributes, ATTR_NAME)) e.name = name;
  if (const char* size = last_value(attributes, ATTR_SIZE)) {
    e.size.given = true;
    e.size.text = size;
    read_number(&e.size);
  }
  if (const char* modified = last_value(attributes, ATTR_MODIFIED)) {
    e.modified.text = modified;
    read_time(&e.modified);
  }
  keep(last_value(attributes, ATTR_USER_PERM), &e.user_perm);
  keep(last_value(attributes, ATTR_GROUP_PERM), &e.group_perm);
  keep(last_value(attributes, ATTR_OTHER_PERM), &e.other_perm);
  *entry = std::move(e);
  return true;
}

// The trace names the Expat steps as vorn_ls's trace always has.
int listing_beginReading(listing_reader* reader, listing_onEntry on_entry,
                         listing_onPacket on_packet, void* context) {
  trace_entry("setupExpat");
  *reader = listing_reader{};
  reader->on_entry = on_entry;
  reader->on_packet = on_packet;
  reader->context = context;
  reader->parser = XML_ParserCreate(nullptr);
  if (reader->parser == nullptr) return VR_FAILED;
  XML_SetUserData(reader->parser, reader);
  XML_SetStartElementHandler(reader->parser, on_start);
  XML_SetEntityDeclHandler(reader->parser, on_entity);
  return 0;
}

int listing_begin(listing_reader* reader, std::vector<listing_entry>* entries) {
  return listing_beginReading(reader, collect, nullptr, entries);
}

int listing_feed(listing_reader* reader, const char* data, size_t len, bool final) {
  if (reader->bound != BOUND_NONE) return VR_BOUND;
  if (reader->parser == nullptr || reader->failed || len > INT_MAX) return VR_FAILED;
  reader->bytes += len;
  if (reader->bytes > MAX_LISTING_BYTES) {
    reader->bound = BOUND_LISTING_BYTES;
    return VR_BOUND;
  }
  if (parse_piece(reader, data, len, final) == 0) return 0;
  if (reader->bound != BOUND_NONE) return VR_BOUND;
  reader->failed = true;
  return VR_FAILED;
}

int listing_feedPacket(listing_reader* reader, const obex_packet* p) {
  int r = feed_bodies(reader, p);
  if (reader->on_packet != nullptr && reader->on_packet(reader->context) != 0 && r == 0)
    r = VR_CALLER_STOP;
  return r;
}

int listing_finish(listing_reader* reader) {
  if (reader->bound != BOUND_NONE) return VR_BOUND;
  if (reader->parser == nullptr || reader->failed) return VR_FAILED;
  XML_ParsingStatus status;
  XML_GetParsingStatus(reader->parser, &status);
  if (status.parsing == XML_FINISHED) return 0;
  return listing_feed(reader, "", 0, true);
}

void listing_end(listing_reader* reader) {
  trace_entry("teardownExpat");
  if (reader->parser != nullptr) XML_ParserFree(reader->parser);
  reader->parser = nullptr;
}

std::string listing_error(const listing_reader* reader) {
  // A bound stopped the parser: no complaint of its own.
  if (reader->parser == nullptr || reader->bound != BOUND_NONE) return "";
  XML_Error error = XML_GetErrorCode(reader->parser);
  if (error == XML_ERROR_NONE) return "";
  if (reader->declared_entity)
    return "an entity declaration at line " +
           std::to_string(XML_GetCurrentLineNumber(reader->parser));
  return std::string(XML_ErrorString(error)) + " at line " +
         std::to_string(XML_GetCurrentLineNumber(reader->parser));
}

int listing_fetch(vorn_session* s, listing_reader* reader) {
  trace_entry("listing_fetch");
  obex_packet* p = &s->packet;
  int r = obex_opcode_get(p);
  if (r == 0) {
    r = obex_hi_type(p, reinterpret_cast<const uint8_t*>(LISTING_TYPE),
                     static_cast<int32_t>(sizeof LISTING_TYPE));
  }
  if (r == 0) r = exchange_and_feed(s, reader);
  for (int empty = 0; r == 0 && vorn_response_code(p) == OBEX_RSP_CONTINUE;) {
    uint64_t before = reader->bytes;
    r = obex_opcode_get(p);
    if (r == 0) r = exchange_and_feed(s, reader);
    empty = reader->bytes == before ? empty + 1 : 0;
    if (r == 0 && empty > MAX_EMPTY_CONTINUES && vorn_response_code(p) == OBEX_RSP_CONTINUE) {
      reader->bound = BOUND_EMPTY_CONTINUES;
      r = VR_BOUND;
    }
  }
  if (r == 0) r = listing_finish(reader);
  if (r == VR_BOUND) s->status.bound = reader->bound;
  return session_fail(s, r, STEP_LISTING);
}

int listing_fetchEntries(vorn_session* s, std::vector<listing_entry>* entries,
                         std::string* parse_error) {
  listing_reader reader;
  int r = listing_begin(&reader, entries);
  if (r == 0) r = listing_fetch(s, &reader);
  *parse_error = listing_error(&reader);
  listing_end(&reader);
  return r;
}

listing_time listing_timeOf(const std::string& text) {
  listing_time t;
  t.text = text;
  read_time(&t);
  return t;
}

namespace {

// The code set of a listing's names.
constexpr char CODESET_UTF8[] = "IBM-1208";

}  // namespace

bool listing_localName(const std::string& utf8, std::string* local) {
  return cp_convertText(CODESET_UTF8, cp_local(), utf8, local);
}

bool listing_nameOfLocal(const std::string& local, std::string* utf8) {
  return cp_convertText(cp_local(), CODESET_UTF8, local, utf8);
}

std::string listing_printable(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < SPACE || c == DEL) {
      out += '?';
    } else if (c == C1_LEAD && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) <= C1_LAST) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string listing_shown(const std::string& utf8) {
  std::string safe = listing_printable(utf8);
  size_t chars = 0;
  for (size_t i = 0; i < safe.size(); ++i) {
    bool starts_char =
        (static_cast<unsigned char>(safe[i]) & UTF8_CONTINUATION_MASK) != UTF8_CONTINUATION;
    if (starts_char && ++chars > SHOWN_NAME_MAX) return safe.substr(0, i) + ELLIPSIS;
  }
  return safe;
}
