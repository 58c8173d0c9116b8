#include "restore/entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backup/backer.h"
#include "cli/folders.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/text/vcard.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"

// One IrMC store as the backup and the phone hold it.
struct entries_kind {
  const char* part;        // "contacts": the --only name and DIR's folder
  unsigned bit;            // BACKUP_CONTACTS
  const char* folder;      // "contacts/cards", below DIR
  const char* extension;   // ".vcf"
  const char* kinds[2];    // what its entries BEGIN with
  const char* object;      // "telecom/pb.vcf"
  const char* info;        // "telecom/pb/info.log"
  const char* luid_store;  // "telecom/pb/luid/"
  const char* type;        // the Type of an Object Push
};

namespace {

const entries_kind KINDS[ENTRY_PARTS] = {
    {"contacts",
     BACKUP_CONTACTS,
     "contacts/cards",
     ".vcf",
     {"VCARD", nullptr},
     "telecom/pb.vcf",
     "telecom/pb/info.log",
     "telecom/pb/luid/",
     "text/x-vcard"},
    {"calendar",
     BACKUP_CALENDAR,
     "calendar/entries",
     ".vcs",
     {"VEVENT", "VTODO"},
     "telecom/cal.vcs",
     "telecom/cal/info.log",
     "telecom/cal/luid/",
     "text/x-vcalendar"},
    {"notes",
     BACKUP_NOTES,
     "notes/entries",
     ".vnt",
     {"VNOTE", nullptr},
     "telecom/nt.vnt",
     "telecom/nt/info.log",
     "telecom/nt/luid/",
     "text/x-vnote"},
};
constexpr char RAW_EXTENSION[] = ".raw";
constexpr char LUID_PROPERTY[] = "X-IRMC-LUID";
constexpr char REV_PROPERTY[] = "REV";
constexpr char QUOTED_PRINTABLE[] = "QUOTED-PRINTABLE";
constexpr char IEL_FIELD[] = "IEL";
constexpr char DID_FIELD[] = "DID";
constexpr char CRLF[] = "\r\n";
constexpr size_t INFO_LOG_MAX = 4096;  // info.log is a few short lines
constexpr int NUMBER_BASE_ANY = 0;  // "0x10" or "16"
constexpr int32_t RESPONSE_CODE_BITS = 0xFF;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The lines of a text without their line ends (CR LF or LF).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    size_t end = lf == std::string::npos ? text.size() : lf;
    out.push_back(text.substr(at, end - at));
    if (!out.back().empty() && out.back().back() == '\r') out.back().pop_back();
    at = end + 1;
  }
  return out;
}

// The property lines of an entry, each unfolded: a line that starts with a
// blank continues the one before (vCard 2.1 and 3.0 folding), and so does
// the line after a quoted-printable value that ends in '='.
std::vector<std::string> unfolded(const std::string& text) {
  std::vector<std::string> out;
  bool soft_break = false;
  for (const std::string& line : lines_of(text)) {
    bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!out.empty() && (folded || soft_break)) {
      if (soft_break) out.back().pop_back();  // the '=' of the soft break
      out.back() += folded && !soft_break ? line.substr(1) : line;
    } else {
      out.push_back(line);
    }
    const std::string& whole = out.back();
    size_t colon = whole.find(':');
    soft_break = !whole.empty() && whole.back() == '=' && colon != std::string::npos &&
                 upper(whole.substr(0, colon)).find(QUOTED_PRINTABLE) != std::string::npos;
  }
  return out;
}

// A property line's name (its group dropped), in capitals.
std::string property_of(const std::string& line) {
  size_t end = line.find_first_of(";:");
  std::string name = upper(line.substr(0, end));
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// An entry's text as two phones that hold the same entry give it alike.
std::string normalised(const std::string& entry) {
  std::vector<std::string> kept;
  for (std::string line : unfolded(entry)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) continue;
    std::string name = property_of(line);
    if (name == LUID_PROPERTY || name == REV_PROPERTY) continue;
    size_t colon = line.find(':');
    if (colon != std::string::npos) line = upper(line.substr(0, colon)) + line.substr(colon);
    kept.push_back(line);
  }
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (const std::string& line : kept) out += line + "\n";
  return out;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// The entry file as it is sent: CR LF line ends, no X-IRMC-LUID line (the
// phone gives its own), no blank lines before or after the entry (text
// outside it, which a phone may refuse).
std::string sendable_text(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && blank(lines[first])) ++first;
  std::string out;
  bool continues = false;  // a folded line goes with the property before it
  bool dropped = false;
  for (size_t n = first; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!(folded && continues)) dropped = property_of(line) == LUID_PROPERTY;
    continues = true;
    if (!dropped) out += line + CRLF;
  }
  return out;
}

void say(bool dry_run, const char* planned, const char* done, const std::string& what) {
  std::printf("%s %s\n", dry_run ? planned : done, what.c_str());
}

// ---- The backup's files ----

void collect_name(void* context, const char* entry) {
  if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0)
    static_cast<std::vector<std::string>*>(context)->push_back(entry);
}

// The folder of `path` ("contacts/cards") below DIR, by handle; ENOENT
// when the backup has none.
APIRET open_below(HFILE dir, const std::string& path, HFILE* folder) {
  path_names names;
  (void)path_split(path.c_str(), &names);
  HFILE at = dir;
  APIRET rc = NO_ERROR;
  for (const std::string& name : names.names) {
    HFILE inner = 0;
    rc = os_open_folder_at(at, name.c_str(), &inner);
    if (at != dir) DosClose(at);
    if (rc != NO_ERROR) return rc;
    at = inner;
  }
  *folder = at;
  return NO_ERROR;
}

bool of_kind(const entries_kind* k, const std::string& kind) {
  for (const char* allowed : k->kinds)
    if (allowed != nullptr && kind == allowed) return true;
  return false;
}

// The one entry of a file; "" with *entry filled, or why it is none.
std::string one_entry(const entries_kind* k, const std::string& text, backup_entry* entry) {
  vcard_parts parts;
  vcard_split(text, &parts);
  if (!parts.complete) return parts.note;
  if (parts.entries.size() != 1) return "not one entry but " + std::to_string(parts.entries.size());
  const vcard_entry& e = parts.entries[0];
  if (!e.ok) return e.reason;
  if (!of_kind(k, e.kind))
    return "a " + (e.kind.empty() ? std::string("text") : e.kind) + " where " + k->kinds[0] +
           " belongs";
  entry->normal = normalised(text.substr(e.begin, e.length));
  entry->has_luid = e.has_luid;
  entry->luid = e.luid;
  return "";
}

// One file of a part's folder: kept as an entry to bring back, or
// reported and counted not sent.
void take_file(entries_part* part, HFILE folder, const std::string& name) {
  const entries_kind* k = part->kind;
  backup_entry entry;
  entry.name = name;
  entry.shown = std::string(k->folder) + "/" + listing_printable(name);
  if (ends_with(name, RAW_EXTENSION)) {
    ++part->not_sent;
    std::fprintf(stderr,
                 "ERR: Skipped %s: the backup kept it raw, as an entry that did not parse.\n",
                 entry.shown.c_str());
    return;
  }
  if (!ends_with(name, k->extension)) return;  // no entry file
  std::string why;
  APIRET rc = NO_ERROR;
  if (path_checkName(name) != PATH_NAME_OK || !cp_converts_to_units(name.c_str()))
    why = "the name cannot be one on the phone";
  else if ((rc = manifest_readFile(folder, name.c_str(), VCARD_MAX_ENTRY, &entry.text)) != NO_ERROR)
    why = rc == OS_IS_LINK      ? "a symbolic link is not followed"
          : rc == OS_NOT_A_FILE ? "not a regular file"
          : rc == EFBIG         ? "longer than an entry may be"
                                : os_errorText(static_cast<int>(rc));
  else why = one_entry(k, entry.text, &entry);
  if (!why.empty()) {
    ++part->not_sent;
    std::fprintf(stderr, "ERR: Skipped %s: %s.\n", entry.shown.c_str(), why.c_str());
    return;
  }
  part->entries.push_back(std::move(entry));
}

bool read_part(entries_part* part, HFILE dir, const std::string& dir_name) {
  HFILE folder = 0;
  APIRET rc = open_below(dir, part->kind->folder, &folder);
  if (rc == ENOENT) return true;  // the backup holds none
  std::vector<std::string> names;
  if (rc == NO_ERROR) rc = os_list_folder_at(folder, collect_name, &names);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not read local folder %s/%s: %s.\n", dir_name.c_str(),
                 part->kind->folder, os_errorText(static_cast<int>(rc)));
    if (folder != 0 && folder != dir) DosClose(folder);
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) take_file(part, folder, name);
  DosClose(folder);
  return true;
}

// ---- The phone's side ----

struct text_sink {
  std::string* text;
  size_t bound;
};

int take_text(void* context, const uint8_t* data, uint32_t n) {
  auto* t = static_cast<text_sink*>(context);
  if (t->text->size() + n > t->bound) return EFBIG;
  t->text->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// A GET of `name` into *text (at most `bound` bytes): VR_OK with *found
// (false for 404); else the exchange's result, or VR_FAILED for another
// answer, after the "ERR: " line.
int fetch_text(vorn_session* s, const char* name, size_t bound, std::string* text, bool* found) {
  text->clear();
  text_sink sink{text, bound};
  s->transfer = vorn_transfer{};
  s->transfer.sink = take_text;
  s->transfer.context = &sink;
  int r = vtools_getFileByName(s, name);
  s->transfer = vorn_transfer{};
  int32_t code = vorn_response_code(&s->packet);
  *found = r == VR_OK && code == OBEX_RSP_SUCCESS;
  if (r == VR_OK && (*found || code == OBEX_RSP_NOT_FOUND)) return VR_OK;
  std::fprintf(stderr, "ERR: %s: could not fetch %s\n",
               folders_failureText(s, r == VR_OK ? VR_FAILED : r).c_str(), name);
  (void)vtools_abortIfUnderway(s, r);
  return r == VR_OK ? VR_FAILED : r;
}

struct text_source {
  const std::string* text;
  size_t at;
};

int give_text(void* context, uint8_t* into, uint32_t want, uint32_t* got) {
  auto* t = static_cast<text_source*>(context);
  size_t n = std::min<size_t>(want, t->text->size() - t->at);
  std::memcpy(into, t->text->data() + t->at, n);
  t->at += n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

// A PUT of `body` as `name` (with a Type for the inbox): VR_OK when the
// phone answered SUCCESS; else the result after the "ERR: " line.
int put_text(vorn_session* s, const std::string& name, const std::string& body, const char* type,
             const std::string& what) {
  text_source source{&body, 0};
  s->transfer = vorn_transfer{};
  s->transfer.source = give_text;
  s->transfer.context = &source;
  s->transfer.type = type;
  int r = vtools_putFile(s, name.c_str(), body.size());
  s->transfer = vorn_transfer{};
  if (r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS) return VR_OK;
  std::fprintf(stderr, "ERR: %s: could not %s\n", folders_failureText(s, r).c_str(), what.c_str());
  (void)vtools_abortIfUnderway(s, r);
  return r == VR_OK ? VR_FAILED : r;
}

// The value of `field` in an info.log ("IEL:0x10"), blanks removed; "" for
// none.
std::string info_field(const std::string& info, const char* field) {
  std::string key = std::string(field) + ":";
  for (const std::string& line : lines_of(info)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string v = line.substr(key.size());
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
  }
  return "";
}

bool has_luid_store(const std::string& info) {
  std::string iel = info_field(info, IEL_FIELD);
  char* end = nullptr;
  errno = 0;
  unsigned long long level = std::strtoull(iel.c_str(), &end, NUMBER_BASE_ANY);
  return !iel.empty() && *end == '\0' && errno == 0 && level >= IRMC_IEL_SYNC;
}

// What the phone holds of a store: the normalised texts of its entries,
// and their LUIDs.
struct phone_store {
  std::set<std::string> normals;
  std::set<std::string> luids;
  bool luid_store = false;
  bool same_database = false;  // its LUIDs are the backup's
};

void learn_object(const std::string& object, phone_store* phone) {
  vcard_parts parts;
  vcard_split(object, &parts);
  for (const vcard_entry& e : parts.entries) {
    if (!e.ok) continue;
    phone->normals.insert(normalised(object.substr(e.begin, e.length)));
    if (e.has_luid) phone->luids.insert(e.luid);
  }
}

// The session connected again with `target` (nullptr: none, the phone's
// inbox): a DISCONNECT, the port closed, the set-up once more. VR_OK; for
// a CONNECT the phone refused, VR_FAILED with *refused saying so (no
// line); else the set-up's failure after its lines.
int reconnect(vorn_session* s, const cli_args* args, const uint8_t* target, int32_t target_len,
              std::string* refused) {
  folders_finish(s);
  s->before_switch = nullptr;
  s->bit_rate = args->bit_rate;
  s->mode = args->mode;
  s->target = target;
  s->target_len = target_len;
  int r = vtools_commonInit(s, args->device);
  if (r == VR_OK || r == VR_INTERRUPTED) return r;
  if (s->status.step == STEP_CONNECT_ANSWER && s->status.code >= 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%02X",
                  static_cast<unsigned>(s->status.code & RESPONSE_CODE_BITS));
    *refused = std::string("the phone refused the CONNECT (") + code + ")";
    return VR_FAILED;
  }
  report_lines lines = report_setup(s, args->device);
  std::fputs(lines.out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(lines.err.c_str(), stderr);
  return r;
}

// What the phone does with one entry of the backup.
enum entry_plan { PLAN_THERE, PLAN_ADD, PLAN_PUSH, PLAN_REPLACE, PLAN_LEAVE };

int plan_of(const entries_job* job, const phone_store& phone, const backup_entry& e,
            std::string* why) {
  if (phone.normals.count(e.normal) != 0) return PLAN_THERE;
  bool same_luid = e.has_luid && phone.same_database && phone.luids.count(e.luid) != 0;
  if (!same_luid) return phone.luid_store ? PLAN_ADD : PLAN_PUSH;
  if (!job->replace) {
    *why = "the phone has another version of LUID " + listing_printable(e.luid);
    return PLAN_LEAVE;
  }
  if (!phone.luid_store || !vcard_plainLuid(e.luid)) {
    *why = phone.luid_store ? "its LUID cannot name the phone's entry"
                            : "the phone has another version, and no LUID store to change it";
    return PLAN_LEAVE;
  }
  return PLAN_REPLACE;
}

// One entry against the phone's store; its result.
int restore_entry(entries_job* job, vorn_session* s, entries_part* part, phone_store* phone,
                  backup_entry* e) {
  const entries_kind* k = part->kind;
  std::string why;
  int plan = plan_of(job, *phone, *e, &why);
  if (plan == PLAN_THERE) {
    ++part->present;
  } else if (plan == PLAN_LEAVE) {
    ++part->left;
    say(job->dry_run, "leave", "left", e->shown + ": " + why);
  } else if (plan == PLAN_PUSH) {
    e->push = true;  // after the IrMC parts, through the inbox
  } else {
    bool add = plan == PLAN_ADD;
    std::string name = k->luid_store + (add ? "" : e->luid) + k->extension;
    int r = job->dry_run ? VR_OK
                         : put_text(s, name, sendable_text(e->text), nullptr,
                                    (add ? "add " : "replace ") + e->shown);
    if (r != VR_OK) {
      ++part->not_sent;
      return r;
    }
    ++(add ? part->added : part->replaced);
    phone->normals.insert(e->normal);  // the same text again is there now
    say(job->dry_run, add ? "add" : "replace", add ? "added" : "replaced", e->shown);
  }
  return VR_OK;
}

// A part through the IrMC session: the phone's info.log and object, then
// each entry; the first result that ends the session, else VR_FAILED for
// an entry not sent, else VR_OK.
int restore_part(entries_job* job, vorn_session* s, entries_part* part) {
  const entries_kind* k = part->kind;
  std::string info, object;
  bool has_info = false, has_object = false;
  int r = fetch_text(s, k->info, INFO_LOG_MAX, &info, &has_info);
  if (r == VR_OK) r = fetch_text(s, k->object, VCARD_MAX_OBJECT, &object, &has_object);
  if (r != VR_OK) {
    part->skipped = "it could not be read from the phone";
    return r;
  }
  if (!has_object) {
    part->skipped = std::string("the phone has no ") + k->object;
    return VR_OK;
  }
  phone_store phone;
  phone.luid_store = has_info && has_luid_store(info);
  std::string did = has_info ? info_field(info, DID_FIELD) : "";
  auto kept = job->kept->database_ids.find(k->part);
  std::string kept_did = kept == job->kept->database_ids.end() ? "" : kept->second;
  // Without an id on both sides the LUIDs could be another phone's:
  // --replace must not change an unrelated entry.
  phone.same_database = !did.empty() && did == kept_did;
  learn_object(object, &phone);
  int result = VR_OK;
  for (backup_entry& e : part->entries) {
    r = restore_entry(job, s, part, &phone, &e);
    if (folders_sessionEnded(r)) return r;
    if (r != VR_OK) result = r;
  }
  return result;
}

// The entries kept for Object Push, each into the phone's inbox.
int push_entries(entries_job* job, vorn_session* s, const cli_args* args) {
  bool any = false;
  for (const entries_part& p : job->parts)
    for (const backup_entry& e : p.entries) any = any || e.push;
  if (!any) return VR_OK;
  std::string refused;
  int r = job->dry_run ? VR_OK : reconnect(s, args, nullptr, 0, &refused);
  if (r != VR_OK && !refused.empty())
    std::fprintf(stderr, "ERR: %s: could not push into the inbox.\n", refused.c_str());
  int result = r;
  for (entries_part& p : job->parts) {
    std::set<std::string> pushed;  // a second of the same text is there with the first
    for (const backup_entry& e : p.entries) {
      if (!e.push) continue;
      if (pushed.count(e.normal) != 0) {
        ++p.present;
        continue;
      }
      int one = r != VR_OK ? r
                : job->dry_run
                    ? VR_OK
                    : put_text(s, e.name, sendable_text(e.text), p.kind->type, "push " + e.shown);
      if (one != VR_OK) {
        ++p.not_sent;
        if (result == VR_OK) result = one;
        if (folders_sessionEnded(one)) r = one;
        continue;
      }
      ++p.added;
      pushed.insert(e.normal);
      say(job->dry_run, "push", "pushed", e.shown);
    }
  }
  return result;
}

}  // namespace

bool entries_read(entries_job* job, HFILE dir, const std::string& dir_name, unsigned wanted) {
  bool ok = true;
  for (int n = 0; n < ENTRY_PARTS; ++n) {
    entries_part* p = &job->parts[n];
    p->kind = &KINDS[n];
    p->wanted = (wanted & KINDS[n].bit) != 0;
    if (p->wanted && !read_part(p, dir, dir_name)) ok = false;
  }
  return ok;
}

bool entries_any(const entries_job* job) {
  for (const entries_part& p : job->parts)
    if (p.wanted && !p.entries.empty()) return true;
  return false;
}

int entries_restore(entries_job* job, vorn_session* s, const cli_args* args) {
  if (!entries_any(job)) return VR_OK;
  std::string refused;
  int r = reconnect(s, args, irmc_target, IRMC_TARGET_LEN, &refused);
  if (r != VR_OK) {
    for (entries_part& p : job->parts)
      if (p.wanted && !p.entries.empty())
        p.skipped = refused.empty() ? "the phone could not be reached"
                                    : "the phone has no IrMC (" + refused +
                                          "): what it lacks "
                                          "cannot be told";
    return refused.empty() ? r : VR_OK;
  }
  int result = VR_OK;
  for (entries_part& p : job->parts) {
    if (!p.wanted || p.entries.empty()) continue;
    r = restore_part(job, s, &p);
    if (folders_sessionEnded(r)) return r;
    if (r != VR_OK && result == VR_OK) result = r;
  }
  r = push_entries(job, s, args);
  if (r != VR_OK && result == VR_OK) result = r;
  for (const entries_part& p : job->parts)
    if (p.not_sent > 0 && result == VR_OK) result = VR_FAILED;
  return result;
}

std::string entries_summary(const entries_job* job) {
  std::string out;
  bool dry = job->dry_run;
  for (const entries_part& p : job->parts) {
    if (!p.wanted) continue;
    out += std::string(out.empty() ? "" : "; ") + p.kind->part + ": ";
    if (p.skipped.empty() && p.entries.empty() && p.not_sent == 0) {
      out += "none in the backup";
      continue;
    }
    if (!p.skipped.empty()) {
      out += "not restored: " + p.skipped;
      if (p.not_sent > 0) out += ", " + std::to_string(p.not_sent) + " not sent";
      continue;
    }
    out += std::to_string(p.added) + (dry ? " to add, " : " added, ") + std::to_string(p.replaced) +
           (dry ? " to replace, " : " replaced, ") + std::to_string(p.present) +
           " already there, " + std::to_string(p.left) + (dry ? " to leave alone" : " left alone");
    if (p.not_sent > 0) out += ", " + std::to_string(p.not_sent) + " not sent";
  }
  return out;
}
