#include "common/text/vcard.h"

#include <algorithm>

namespace {

const char* const ENTRY_KINDS[] = {"VCARD", "VEVENT", "VTODO", "VNOTE"};
constexpr char WRAPPER_KIND[] = "VCALENDAR";
constexpr char LUID_NAME[] = "X-IRMC-LUID";
constexpr char AGENT_NAME[] = "AGENT";
constexpr char QP_PARAMETER[] = "QUOTED-PRINTABLE";
// What of a line is read for its name and value; a longer line breaks its
// entry anyway.
constexpr size_t LINE_HEAD = 1024;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trimmed(const std::string& s) {
  size_t from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

bool is_entry_kind(const std::string& v) {
  return std::any_of(std::begin(ENTRY_KINDS), std::end(ENTRY_KINDS),
                     [&](const char* k) { return v == k; });
}

// One line of the object: its text (up to LINE_HEAD bytes), its range and
// what it says.
struct line_info {
  size_t start = 0, next = 0;
  bool too_long = false;
  bool blank = false;
  bool folded = false;     // continues the property before it
  std::string name;        // the property's name, upper case; "" none
  std::string value;       // after the first ':', blanks removed
  bool qp = false;         // a quoted-printable property
  bool ends_soft = false;  // ends in '=' (a quoted-printable soft break)
};

struct splitter {
  const std::string* object = nullptr;
  vcard_parts* out = nullptr;
  size_t limit = 0;
  bool stopped = false;
  bool continued = false;    // the next line continues a quoted-printable value
  bool qp_property = false;  // the property being read is quoted-printable
  // The wrapper and the blocks open in it outside any entry.
  bool in_wrapper = false;
  bool head_open = false;
  size_t head_begin = 0, head_end = 0;
  std::vector<std::string> wrapper_blocks;
  // The entry under way and its open blocks; stray text under way.
  bool in_entry = false;
  vcard_entry entry;
  std::vector<std::string> stack;
  bool after_agent = false;
  bool in_stray = false;
  vcard_entry stray;
};

line_info read_line(splitter* s, size_t at, bool continued) {
  line_info l;
  const std::string& o = *s->object;
  size_t lf = o.find('\n', at);
  if (lf == std::string::npos || lf >= s->limit) lf = s->limit;
  l.start = at;
  l.next = lf < o.size() ? lf + 1 : lf;
  size_t end = lf;
  if (end > at && o[end - 1] == '\r') --end;
  l.too_long = end - at > VCARD_MAX_LINE;
  std::string text = o.substr(at, std::min(end - at, LINE_HEAD));
  l.blank = trimmed(text).empty();
  l.folded = continued || (!text.empty() && (text[0] == ' ' || text[0] == '\t'));
  l.ends_soft = end > at && o[end - 1] == '=';
  if (l.folded || l.blank) return l;
  size_t colon = text.find(':');
  if (colon == std::string::npos) return l;
  std::string head = upper(text.substr(0, colon));
  l.name = trimmed(head.substr(0, head.find(';')));
  // BEGIN and END take no parameters: with them the line is no block's.
  if ((l.name == "BEGIN" || l.name == "END") && head.find(';') != std::string::npos) l.name = head;
  l.value = trimmed(text.substr(colon + 1));
  l.qp = head.find(QP_PARAMETER) != std::string::npos;
  return l;
}

void fail(vcard_entry* e, const std::string& why) {
  if (e->reason.empty()) e->reason = why;
}

bool room(splitter* s) {
  if (s->out->entries.size() < VCARD_MAX_ENTRIES) return true;
  s->stopped = true;
  s->out->complete = false;
  s->out->note = "more than " + std::to_string(VCARD_MAX_ENTRIES) + " entries";
  return false;
}

void keep(splitter* s, vcard_entry* e) {
  if (!room(s)) return;
  e->ok = e->reason.empty();
  s->out->entries.push_back(*e);
}

void end_stray(splitter* s) {
  if (!s->in_stray) return;
  s->in_stray = false;
  keep(s, &s->stray);
}

// The entry ends before `at` (broken, with `why`) or at `at` (whole).
void end_entry(splitter* s, size_t at, const std::string& why) {
  s->in_entry = false;
  s->entry.length = at - s->entry.begin;
  if (!why.empty()) fail(&s->entry, why);
  keep(s, &s->entry);
}

void start_entry(splitter* s, const line_info& l, const std::string& kind) {
  end_stray(s);
  s->in_entry = true;
  s->entry = vcard_entry{};
  s->entry.begin = l.start;
  s->entry.kind = kind;
  s->stack = {kind};
  s->after_agent = false;
  if (s->in_wrapper) {
    s->head_open = false;
    s->entry.wrapper = WRAPPER_KIND;
    s->entry.head_begin = s->head_begin;
    s->entry.head_length = s->head_end - s->head_begin;
  }
}

// A line inside an entry; false when the entry ended before it and the line
// is to be read again outside.
bool entry_line(splitter* s, const line_info& l) {
  vcard_entry& e = s->entry;
  e.length = l.next - e.begin;
  if (l.too_long) fail(&e, "a line longer than " + std::to_string(VCARD_MAX_LINE) + " bytes");
  if (e.length > VCARD_MAX_ENTRY)
    fail(&e, "longer than " + std::to_string(VCARD_MAX_ENTRY) + " bytes");
  if (l.folded || l.blank) return true;
  const std::string v = upper(l.value);
  if (l.name == "BEGIN") {
    bool entry_again = is_entry_kind(v) && s->stack.size() == 1 && !s->after_agent;
    if (entry_again || v == WRAPPER_KIND) {
      end_entry(s, l.start, "no END:" + s->stack.back());
      return false;
    }
    s->stack.push_back(v);
    if (s->stack.size() > VCARD_MAX_DEPTH)
      fail(&e, "blocks nested deeper than " + std::to_string(VCARD_MAX_DEPTH));
  } else if (l.name == "END") {
    if (v == s->stack.back()) {
      s->stack.pop_back();
      if (s->stack.empty()) end_entry(s, l.next, "");
      return true;
    }
    bool below = std::find(s->stack.begin(), s->stack.end(), v) != s->stack.end();
    if (below || (s->in_wrapper && v == WRAPPER_KIND)) {
      end_entry(s, l.start, "no END:" + s->stack.back());
      return false;
    }
    fail(&e, "END:" + v + " closes nothing open");
  } else if (l.name == LUID_NAME && s->stack.size() == 1) {
    if (e.has_luid && e.luid != l.value) fail(&e, "two different X-IRMC-LUID values");
    if (!e.has_luid) e.luid = l.value;  // the first one
    e.has_luid = true;
  }
  s->after_agent = l.name == AGENT_NAME;
  return true;
}

void stray_line(splitter* s, const line_info& l) {
  if (!s->in_stray) {
    s->in_stray = true;
    s->stray = vcard_entry{};
    s->stray.begin = l.start;
    s->stray.reason = "text outside any entry";
  }
  s->stray.length = l.next - s->stray.begin;
}

// A line outside every entry: an entry or the wrapper begins or ends, the
// wrapper's own lines, or stray text.
void outside_line(splitter* s, const line_info& l) {
  const std::string v = upper(l.value);
  if (l.blank) return;
  if (l.name == "BEGIN" && is_entry_kind(v) && s->wrapper_blocks.empty()) {
    start_entry(s, l, v);
    return;
  }
  if (s->in_wrapper) {
    if (l.name == "BEGIN") {
      s->head_open = false;
      s->wrapper_blocks.push_back(v);
    } else if (l.name == "END" && !s->wrapper_blocks.empty() && v == s->wrapper_blocks.back()) {
      s->wrapper_blocks.pop_back();
    } else if (l.name == "END" && s->wrapper_blocks.empty() && v == WRAPPER_KIND) {
      s->in_wrapper = false;
    } else if (s->head_open && l.next - s->head_begin <= VCARD_MAX_ENTRY) {
      s->head_end = l.next;
    }
    return;
  }
  if (l.name == "BEGIN" && v == WRAPPER_KIND) {
    end_stray(s);
    s->in_wrapper = s->head_open = true;
    s->head_begin = l.start;
    s->head_end = l.next;
    s->wrapper_blocks.clear();
    return;
  }
  stray_line(s, l);
}

}  // namespace

void vcard_split(const std::string& object, vcard_parts* out) {
  *out = vcard_parts{};
  splitter s;
  s.object = &object;
  s.out = out;
  s.limit = std::min(object.size(), VCARD_MAX_OBJECT);
  for (size_t at = 0; at < s.limit && !s.stopped;) {
    line_info l = read_line(&s, at, s.continued);
    if (!l.folded) s.qp_property = l.qp;
    s.continued = s.qp_property && l.ends_soft;
    at = l.next;
    // A line that ends the entry before it is read again outside.
    if (s.in_entry && entry_line(&s, l)) continue;
    outside_line(&s, l);
  }
  if (s.stopped) return;
  if (s.in_entry) end_entry(&s, s.limit, "no END:" + s.stack.back());
  end_stray(&s);
  if (s.limit < object.size() && !s.stopped) {
    out->complete = false;
    out->note = "longer than " + std::to_string(VCARD_MAX_OBJECT) + " bytes";
  }
}

std::string vcard_entryText(const std::string& object, const vcard_entry& e) {
  std::string text = object.substr(e.begin, e.length);
  if (!e.ok || e.wrapper.empty()) return text;
  std::string head = object.substr(e.head_begin, e.head_length);
  std::string eol = head.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // Its last line ended, as the object's end ended it (a CR alone gets its LF).
  if (!text.empty() && text.back() == '\r') text += '\n';
  else if (!text.empty() && text.back() != '\n') text += eol;
  return head + text + "END:" + e.wrapper + eol;
}

bool vcard_plainLuid(const std::string& luid) {
  if (luid.empty() || luid.size() > VCARD_MAX_NAME_LUID) return false;
  return std::all_of(luid.begin(), luid.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}
