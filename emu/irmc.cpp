/*
 * Keeps the entry stores below telecom/ on disk, where a client adds, replaces or deletes one
 * entry at a time by LUID. irmc_luid_path turns a requested name into a store and a LUID. irmc_put
 * checks the body with irmc_check, loads the store's files, edits the object text in memory and
 * saves it; irmc_delete does the same without a body. Both first need irmc_has_luid_store to
 * agree. Nothing is cached between calls: each change reads the files again, and the IrmcChange it
 * fills feeds irmc_app_parameters.
 */
#include "emu/irmc.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// One row per store. The wrapper decides much of the parsing: with one (cal), entries sit inside
// an outer VCALENDAR that carries the VERSION; without one (nullptr), each entry is an outermost
// object with its own VERSION. The last column is the property an entry must have to be accepted.
const IrmcStore STORES[] = {
    {"pb", "pb.vcf", ".vcf", nullptr, {"VCARD", nullptr}, "2.1", "N"},
    {"cal", "cal.vcs", ".vcs", "VCALENDAR", {"VEVENT", "VTODO"}, "1.0", "SUMMARY"},
    {"nt", "nt.vnt", ".vnt", nullptr, {"VNOTE", nullptr}, "1.1", "BODY"},
};
constexpr char TOP[] = "telecom";
constexpr char LUID_FOLDER[] = "luid";
constexpr char LUID_PROPERTY[] = "X-IRMC-LUID";
constexpr char CRLF[] = "\r\n";
constexpr char BEGIN_LEAD[] = "BEGIN:";
constexpr char END_LEAD[] = "END:";
constexpr int LUID_DIGITS = 6;
constexpr size_t READ_BLOCK_SIZE = 65536;

// Changes ASCII letters alone, whatever the locale, and keeps the length, so a position found in
// the result is valid in the original text too.
std::string upper_text(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// True only when the end of the file was reached. The text is emptied first, so a file that cannot
// be opened leaves "".
bool read_whole(const std::string& path, std::string* text) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[READ_BLOCK_SIZE];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    text->append(block, static_cast<size_t>(n));
  }
}

// The file replaced by `text` whole: written beside it, renamed over it.
bool write_whole(const std::string& path, const std::string& text) {
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within one file system; a reader sees the old text or the new one, not half of it.
  std::string temp = path + ".vorn_phone-new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, or the loop could go on without progress.
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // close stands first so that it runs even after a failed write, and its own error also keeps the
  // old file in place.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::string store_folder(const std::string& root, const IrmcStore* st) {
  return root + "/" + TOP + "/" + st->name;
}
std::string object_path(const std::string& root, const IrmcStore* st) {
  return root + "/" + TOP + "/" + st->object;
}
std::string info_path(const std::string& root, const IrmcStore* st) {
  return store_folder(root, st) + "/info.log";
}
std::string counter_path(const std::string& root, const IrmcStore* st) {
  return store_folder(root, st) + "/" + LUID_FOLDER + "/cc.log";
}

std::string trimmed(const std::string& s) {
  size_t from = s.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(" \t\r\n") - from + 1);
}

// One line of a text: where it starts, where its text ends (before CR LF
// or LF) and where the next one starts.
struct Line {
  size_t start, end, next;
};

// The offsets let callers copy or cut lines with their original endings. "A:1\r\nB" gives {0, 3,
// 5} and {5, 6, 6}: the last line has no ending, so its end and next are equal.
std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    size_t next = lf == std::string::npos ? text.size() : lf + 1;
    size_t end = lf == std::string::npos ? text.size() : lf;
    if (end > at && text[end - 1] == '\r') --end;
    out.push_back({at, end, next});
    at = next;
  }
  return out;
}

// The value of the field `key` of info.log; "" when it has none.
std::string info_field(const std::string& info, const std::string& key) {
  for (const Line& l : lines_of(info)) {
    std::string line = info.substr(l.start, l.end - l.start);
    // The match is at the line's start and case-sensitive, and the first such line wins.
    if (line.rfind(key + ":", 0) == 0) return trimmed(line.substr(key.size() + 1));
  }
  return "";
}

// info.log with Total-Records set to `total`, every other line as it was.
std::string info_with_total(const std::string& info, size_t total) {
  const std::string key = "Total-Records:";
  std::string out;
  for (const Line& l : lines_of(info)) {
    // The line keeps its own ending, taken from between end and next. An info.log without this
    // line does not gain one.
    if (info.compare(l.start, key.size(), key) == 0)
      out += key + std::to_string(total) + info.substr(l.end, l.next - l.end);
    else out += info.substr(l.start, l.next - l.start);
  }
  return out;
}

bool read_number(const std::string& text, int base, uint64_t* v) {
  std::string t = trimmed(text);
  // strtoull would accept a sign and wrap "-1" to a huge value, so signs are refused first. Empty
  // text, trailing characters and overflow fail too, and *v is then left as it was.
  if (t.empty() || t[0] == '-' || t[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(t.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  *v = n;
  return true;
}

bool is_kind(const IrmcStore* st, const std::string& name) {
  for (const char* k : st->kinds)
    if (k != nullptr && name == k) return true;
  return false;
}

// The depth at which a store's entries open: inside the wrapper or at the top.
size_t entry_depth(const IrmcStore* st) { return st->wrapper ? 2 : 1; }

// One entry of an object on disk: its bytes and its LUID.
struct Span {
  // Byte offsets into the object's text, end being just past the END line's ending, so erasing the
  // range removes the entry's lines whole.
  size_t begin, end;
  std::string luid;
};

// The entries of an object and where a new one goes (npos: the wrapper
// is missing).
std::vector<Span> entry_spans(const IrmcStore* st, const std::string& text, size_t* insert_at) {
  std::vector<Span> spans;
  std::vector<std::string> stack;
  size_t wrapper_end = std::string::npos;
  bool in_entry = false;
  const size_t depth = entry_depth(st);
  for (const Line& l : lines_of(text)) {
    std::string line = text.substr(l.start, l.end - l.start);
    std::string up = upper_text(line);
    if (up.rfind(BEGIN_LEAD, 0) == 0) {
      std::string kind = trimmed(up.substr(sizeof BEGIN_LEAD - 1));
      // With a wrapper the depth is 2: after BEGIN:VCALENDAR the stack holds 1, so BEGIN:VEVENT
      // opens an entry (1 + 1 == 2). An object nested deeper is only pushed and stays part of its
      // entry.
      if (!in_entry && stack.size() + 1 == depth && is_kind(st, kind)) {
        in_entry = true;
        spans.push_back({l.start, l.next, ""});
      }
      stack.push_back(kind);
    } else if (up.rfind(END_LEAD, 0) == 0) {
      // Tested before the pop, while the wrapper is still on the stack. The start of its END line
      // is where a first entry goes.
      if (st->wrapper && stack.size() == 1 &&
          trimmed(up.substr(sizeof END_LEAD - 1)) == st->wrapper)
        wrapper_end = l.start;
      if (!stack.empty()) stack.pop_back();
      if (in_entry && stack.size() + 1 == depth) {
        in_entry = false;
        spans.back().end = l.next;
      }
    } else if (in_entry && stack.size() == depth &&
               up.rfind(std::string(LUID_PROPERTY) + ":", 0) == 0) {
      // The value comes from the line as written, not its upper-case copy, so the LUID's case
      // survives. sizeof counts the closing NUL, which here stands for the colon. Only a line at
      // the entry's own depth counts, not one in a nested object.
      spans.back().luid = trimmed(line.substr(sizeof LUID_PROPERTY));
    }
  }
  // A new entry goes after the last one, else before the wrapper's END, else at the end of the
  // text.
  if (!spans.empty()) *insert_at = spans.back().end;
  else *insert_at = st->wrapper ? wrapper_end : text.size();
  return spans;
}

std::string now_stamp() {
  time_t t = time(nullptr);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A LUID no entry has: the change counter's, in six digits, or after it.
std::string fresh_luid(uint64_t from, const std::vector<Span>& spans) {
  // LUIDs are compared as text. From 42 the first try is "000042", then "000043" if that is taken;
  // above 999999 the number simply grows longer.
  for (uint64_t n = from;; ++n) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", LUID_DIGITS, static_cast<unsigned long long>(n));
    bool taken = false;
    for (const Span& s : spans) taken = taken || s.luid == text;
    if (!taken) return text;
  }
}

// The entry as stored: its LUID line before its END line.
std::string with_luid(const std::string& entry, const std::string& luid) {
  // The CR LF that ends the line before the END line (the entry ends in CR LF).
  size_t last = entry.size() < 3 ? std::string::npos : entry.rfind(CRLF, entry.size() - 3);
  // The search starts before the final CR LF. In "BEGIN:VCARD\r\nEND:VCARD\r\n" (24 bytes) it
  // starts at 21, finds the CR LF at 11, and the LUID line goes in at 13, just before END.
  size_t at = last == std::string::npos ? 0 : last + 2;
  return entry.substr(0, at) + LUID_PROPERTY + ":" + luid + CRLF + entry.substr(at);
}

// What a change leaves: the object, info.log and cc.log, each whole.
struct Stored {
  // The spans and insert_at are offsets into object and hold only until its first edit, so each
  // change makes one edit and then saves.
  std::string object, info;
  uint64_t counter = 0;
  std::vector<Span> spans;
  size_t insert_at = 0;
};

bool load(const std::string& root, const IrmcStore* st, Stored* s) {
  // A missing object counts as an empty store, and a missing or unreadable counter as 0, so a
  // store can start with info.log alone.
  if (!read_whole(object_path(root, st), &s->object)) s->object.clear();
  (void)read_whole(info_path(root, st), &s->info);
  std::string cc;
  if (!read_whole(counter_path(root, st), &cc) || !read_number(cc, 10, &s->counter)) s->counter = 0;
  s->spans = entry_spans(st, s->object, &s->insert_at);
  // This happens only for a store with a wrapper whose text has neither an entry nor the wrapper's
  // END, such as an empty one. The new insert_at lies between VERSION and END. Without this,
  // irmc_put would insert at npos.
  if (s->insert_at == std::string::npos) {  // a wrapper made anew
    s->object = std::string("BEGIN:") + st->wrapper + CRLF + "VERSION:" + st->version + CRLF;
    s->insert_at = s->object.size();
    s->object += std::string("END:") + st->wrapper + CRLF;
  }
  return true;
}

uint8_t save(const std::string& root, const IrmcStore* st, const Stored& s, size_t total,
             const std::string& luid, IrmcChange* done) {
  // Every change, a delete included, raises the counter by one. An added entry tried this same
  // number as its LUID, so the two agree unless it was taken. *done is filled only after all the
  // writes succeeded.
  uint64_t counter = s.counter + 1;
  if (!write_whole(object_path(root, st), s.object)) return RSP_INTERNAL_ERROR;
  if (!s.info.empty() && !write_whole(info_path(root, st), info_with_total(s.info, total)))
    return RSP_INTERNAL_ERROR;
  if (!write_whole(counter_path(root, st), std::to_string(counter))) return RSP_INTERNAL_ERROR;
  *done = {luid, counter, now_stamp()};
  return RSP_SUCCESS;
}

// The property name of a line ("TEL" of "TEL;CELL:1"), upper case; "" when
// the line has none.
std::string property_name(const std::string& line, size_t colon) {
  size_t semi = line.find(';');
  // A semicolon after the colon belongs to the value, so the nearer of the two ends the name;
  // without a semicolon, semi is npos and the colon wins.
  std::string name = upper_text(line.substr(0, std::min(colon, semi)));
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return "";
  return name;
}

// The body's lines, each ended by CR LF (the last may lack it); false for a
// CR or LF alone or a NUL.
bool crlf_lines(const std::string& body, std::vector<std::string>* lines) {
  for (size_t at = 0; at < body.size();) {
    // A CR or LF must begin a full CR LF pair. A last line without one ends at the body's size,
    // and the step of 2 then ends the loop.
    size_t end = body.find_first_of("\r\n", at);
    if (end == std::string::npos) end = body.size();
    else if (body.compare(end, 2, CRLF) != 0) return false;
    lines->push_back(body.substr(at, end - at));
    at = end + 2;
  }
  for (const std::string& l : *lines)
    if (l.find('\0') != std::string::npos) return false;
  return true;
}

// The state of irmc_check's walk through a body.
struct Check {
  // The stack holds the kinds now open, in upper case. The entry gathers the lines to store,
  // without the wrapper and without any LUID line.
  std::vector<std::string> stack;
  bool version = false, needed = false, in_entry = false;
  int entries = 0;
  std::string entry;
};

// A BEGIN or END line; "" or why it breaks the nesting.
std::string nesting(const IrmcStore* st, Check* c, const std::string& name,
                    const std::string& value) {
  std::string v = upper_text(trimmed(value));
  const size_t depth = entry_depth(st);
  if (name == "END") {
    if (c->stack.empty() || c->stack.back() != v) return "END:" + v + " closes nothing open";
    // Only an END at entry depth counts an entry; the wrapper's END, at depth 1 in cal, does not.
    if (c->stack.size() == depth) {
      c->in_entry = false;
      ++c->entries;
    }
    c->stack.pop_back();
    return "";
  }
  bool outer = c->stack.empty();
  // The outermost object must be the wrapper, or one of the store's kinds when it has none.
  // Inside, only a kind directly below the wrapper may open, so a VCARD within a VCARD is refused,
  // and a VTODO after a VEVENT is "more than one entry".
  if (outer && (st->wrapper ? v != st->wrapper : !is_kind(st, v)))
    return "BEGIN:" + v + " is not a " + (st->wrapper ? st->wrapper : st->kinds[0]);
  if (outer && c->entries > 0) return "more than one entry";
  if (!outer && !(st->wrapper && c->stack.size() == 1 && is_kind(st, v)))
    return "BEGIN:" + v + " inside " + c->stack.back();
  if (!outer && c->entries > 0) return "more than one entry";
  c->stack.push_back(v);
  if (c->stack.size() == depth) c->in_entry = true;
  return "";
}

}  // namespace

const IrmcStore* irmc_store_named(const std::string& name) {
  for (const IrmcStore& st : STORES)
    if (name == st.name) return &st;
  return nullptr;
}

const IrmcStore* irmc_store_of(const std::string& body) {
  // Only the first line decides, in any letter case; a body that starts with a blank line matches
  // no store.
  std::string first = upper_text(trimmed(body.substr(0, body.find('\n'))));
  for (const IrmcStore& st : STORES)
    if (first == std::string("BEGIN:") + (st.wrapper ? st.wrapper : st.kinds[0])) return &st;
  return nullptr;
}

bool irmc_luid_path(const std::string& name, const IrmcStore** store, std::string* luid) {
  for (const IrmcStore& st : STORES) {
    std::string lead = std::string(TOP) + "/" + st.name + "/" + LUID_FOLDER + "/";
    std::string ext = st.extension;
    // The length test keeps the lead and the extension from overlapping.
    // "telecom/pb/luid/000042.vcf" gives "000042"; "telecom/pb/luid/.vcf" gives "", which irmc_put
    // takes as a request for a new entry.
    if (name.size() < lead.size() + ext.size() || name.rfind(lead, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    *luid = name.substr(lead.size(), name.size() - lead.size() - ext.size());
    if (luid->find('/') != std::string::npos) return false;
    *store = &st;
    return true;
  }
  return false;
}

// The level is read in base 0, so info.log may give it in hexadecimal with 0x. A missing file or
// field means no LUID store, and both changes are then refused.
bool irmc_has_luid_store(const std::string& root, const IrmcStore* store) {
  std::string info;
  uint64_t level = 0;
  return read_whole(info_path(root, store), &info) &&
         read_number(info_field(info, "IEL"), 0, &level) && level >= IRMC_LEVEL_SYNC;
}

// Returns "" when the body is acceptable, else the reason in words; *entry is set only on success.
// Its lines all end in CR LF, even if the body's last did not, which with_luid relies on.
std::string irmc_check(const IrmcStore* st, const std::string& body, std::string* entry) {
  std::vector<std::string> lines;
  if (body.size() > IRMC_MAX_ENTRY)
    return "longer than " + std::to_string(IRMC_MAX_ENTRY) + " bytes";
  if (!crlf_lines(body, &lines)) return "a line not ended by CR LF, or a NUL";
  Check c;
  bool continued = false;  // the last line was quoted-printable and ended in '='
  bool base64 = false;     // in a 2.1 BASE64 value: lines of data, a blank line ends it
  for (const std::string& line : lines) {
    // BASE64 data has no colon, so a line with one is a new property and ends the value even
    // without a blank line. This test must come before the others, which would refuse data lines
    // as no property.
    if (base64 && (line.empty() || line.find(':') == std::string::npos)) {
      base64 = !line.empty();
      if (c.in_entry) c.entry += line + CRLF;
      continue;
    }
    base64 = false;
    bool folded = continued || (!line.empty() && (line[0] == ' ' || line[0] == '\t'));
    if (folded) {
      if (c.stack.empty()) return "text outside the entry";
      // A quoted-printable value goes on only while each line ends in '='; the first without it is
      // still part of the value, and the next line is parsed afresh.
      continued = continued && !line.empty() && line.back() == '=';
      if (c.in_entry) c.entry += line + CRLF;
      continue;
    }
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : property_name(line, colon);
    if (name.empty()) return line.empty() ? "an empty line" : "a line that is no property";
    std::string head = upper_text(line.substr(0, colon));
    continued = head.find("QUOTED-PRINTABLE") != std::string::npos && line.back() == '=';
    size_t parameters = head.find(';');
    base64 = parameters != std::string::npos && head.find("BASE64", parameters) != std::string::npos;
    // nesting sets in_entry on the entry's BEGIN and clears it on its END. Looking at the state
    // both before and after keeps both lines in the entry, while the wrapper's own lines stay out.
    bool was_entry = c.in_entry;
    if (name == "BEGIN" || name == "END") {
      std::string why = nesting(st, &c, name, line.substr(colon + 1));
      if (!why.empty()) return why;
      if (c.in_entry || was_entry) c.entry += line + CRLF;
      continue;
    }
    if (c.stack.empty()) return "text outside the entry";
    // Depth 1 is the wrapper in cal and the entry itself in the other stores, so one test finds
    // VERSION in both layouts.
    if (c.stack.size() == 1 && name == "VERSION") {
      if (trimmed(line.substr(colon + 1)) != st->version)
        return "VERSION " + trimmed(line.substr(colon + 1)) + ", the phone takes " + st->version;
      c.version = true;
    }
    if (c.in_entry && c.stack.size() == entry_depth(st) && name == st->needed) c.needed = true;
    // A LUID line sent by the client is dropped, since with_luid adds the one the store decided
    // on; otherwise the entry would carry two.
    if (c.in_entry && name != LUID_PROPERTY) c.entry += line + CRLF;
  }
  if (continued) return "a quoted-printable line continued past the end";
  if (!c.stack.empty()) return "no END:" + c.stack.back();
  if (c.entries == 0) return "no entry";
  if (!c.version) return std::string("no VERSION:") + st->version;
  if (!c.needed) return std::string("no ") + st->needed + " property";
  *entry = c.entry;
  return "";
}

uint8_t irmc_put(const std::string& root, const IrmcStore* st, const std::string& luid,
                 const std::string& body, IrmcChange* done) {
  if (!irmc_has_luid_store(root, st)) return RSP_FORBIDDEN;
  // irmc_check refuses this length too, but its reason would become 0xC0; testing here first gives
  // the client 0xCD.
  if (body.size() > IRMC_MAX_ENTRY) return RSP_ENTITY_TOO_LARGE;
  std::string entry;
  if (!irmc_check(st, body, &entry).empty()) return RSP_BAD_REQUEST;
  Stored s;
  (void)load(root, st, &s);
  size_t total = s.spans.size();
  std::string given = luid;
  if (given.empty()) {
    uint64_t most = 0;
    // Without a readable Maximum-Records there is no limit. With 500, the 501st entry is refused;
    // a replacement is not, as it adds none.
    if (read_number(info_field(s.info, "Maximum-Records"), 10, &most) && total >= most)
      return RSP_DATABASE_FULL;
    given = fresh_luid(s.counter + 1, s.spans);
    std::string text = with_luid(entry, given);
    // When the object's last line has no line ending, one is added first, or the new BEGIN would
    // join that line.
    if (s.insert_at == s.object.size() && !s.object.empty() && s.object.back() != '\n')
      text = CRLF + text;
    s.object.insert(s.insert_at, text);
    ++total;
  } else {
    const Span* found = nullptr;
    for (const Span& sp : s.spans)
      if (sp.luid == given) found = &sp;
    // A LUID the client names must already exist; a PUT does not create an entry under a chosen
    // LUID. A replacement keeps its place, its LUID and the total.
    if (found == nullptr) return RSP_NOT_FOUND;
    s.object.replace(found->begin, found->end - found->begin, with_luid(entry, given));
  }
  return save(root, st, s, total, given, done);
}

uint8_t irmc_delete(const std::string& root, const IrmcStore* st, const std::string& luid,
                    IrmcChange* done) {
  if (!irmc_has_luid_store(root, st)) return RSP_FORBIDDEN;
  Stored s;
  (void)load(root, st, &s);
  for (const Span& sp : s.spans) {
    // An entry without a LUID line has "" as its LUID, so an empty request must be passed over or
    // it would delete such an entry.
    if (luid.empty() || sp.luid != luid) continue;
    s.object.erase(sp.begin, sp.end - sp.begin);
    return save(root, st, s, s.spans.size() - 1, luid, done);
  }
  return RSP_NOT_FOUND;
}

std::string irmc_app_parameters(const IrmcChange& done) {
  std::string values;
  // Each value follows its tag and a single length byte, so it must stay within 255 bytes.
  auto tag = [&](uint8_t t, const std::string& v) {
    values.push_back(static_cast<char>(t));
    values.push_back(static_cast<char>(v.size()));
    values += v;
  };
  tag(IRMC_TAG_LUID, done.luid);
  tag(IRMC_TAG_CHANGE_COUNTER, std::to_string(done.change_counter));
  tag(IRMC_TAG_TIMESTAMP, done.timestamp);
  // The header's length includes its own 3 bytes. LUID "000042", counter "42" and a 16-byte
  // timestamp make 8 + 4 + 18 = 30 bytes of values, so the length is 33, sent as 0x00 0x21.
  size_t len = HEAD_LEN + values.size();
  return std::string{static_cast<char>(HI_APP_PARAMETERS), static_cast<char>((len >> 8) & 0xFF),
                     static_cast<char>(len & 0xFF)} +
         values;
}
