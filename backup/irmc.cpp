#include "backup/irmc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "backup/keep.h"
#include "cli/folders.h"
#include "common/dialogue/modem.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/sha256.h"
#include "common/text/vcard.h"
#include "common/tools/connection.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"

namespace {

// One part: where its objects are on the phone and in the backup.
struct part_place {
  const char* part;     // the part's name
  const char* store;    // telecom/STORE/info.log, telecom/STORE/luid/cc.log
  const char* object;   // telecom/OBJECT, DIR/FOLDER/OBJECT
  const char* folder;   // below DIR
  const char* entries;  // below FOLDER
  const char* extension;
  const char* kind;  // of the entries' items
};
const part_place PLACES[IRMC_PARTS] = {
    {"contacts", "pb", "pb.vcf", "contacts", "cards", ".vcf", "contact"},
    {"calendar", "cal", "cal.vcs", "calendar", "entries", ".vcs", "calendar"},
    {"notes", "nt", "nt.vnt", "notes", "entries", ".vnt", "note"},
};
constexpr char TOP[] = "telecom/";
constexpr char DEVINFO[] = "devinfo.txt";
constexpr char INFO_LOG[] = "info.log";
constexpr char CHANGE_LOG[] = "luid/cc.log";
constexpr char CHANGE_NAME[] = "cc.log";  // as the progress line names it
constexpr char RAW_EXTENSION[] = ".raw";
constexpr char OBJECT_KIND[] = "irmc";
constexpr char MANIFEST_COUNTER[] = "change_counter";
constexpr char MANIFEST_DATABASE[] = "database_id";
// The bounds on what the phone sends: its logs are a few lines.
constexpr size_t MAX_LOG = 4096;
constexpr size_t MAX_COUNTER_DIGITS = 20;
constexpr size_t INDEX_DIGITS = 4;
constexpr uint32_t READ_PIECE = 65536;

// A GET's body, in memory, up to a bound.
struct collected {
  std::string bytes;
  size_t bound;
};

int collect(void* context, const uint8_t* data, uint32_t n) {
  auto* c = static_cast<collected*>(context);
  if (c->bytes.size() + n > c->bound) return EFBIG;
  c->bytes.append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// What a GET of the phone got.
enum class got { whole, missing, refused, ended };

// GET telecom/NAME into *bytes (at most `bound`). `ended` carries the
// result that ends the session in *r; `refused` any other failure (the
// answer's text in *why).
got fetch(irmc_job* job, vorn_session* s, const std::string& name, const std::string& shown,
          size_t bound, std::string* bytes, int* r, std::string* why) {
  collected c{"", bound};
  s->transfer = vorn_transfer{};
  s->transfer.sink = collect;
  s->transfer.context = &c;
  bool line = job->line != nullptr && job->line->enabled;
  if (line) {
    progress_begin(job->meter, job->line, shown.c_str(), -1);
    s->transfer.progress = progress_hook;
    s->transfer.progress_context = job->meter;
  }
  *r = vtools_getFileByListedName(s, name.c_str());
  if (line) progress_end(job->meter, false);
  APIRET write = s->transfer.write_result;
  s->transfer = vorn_transfer{};
  int code = vorn_response_code(&s->packet);
  if (*r == VR_OK && code == OBEX_RSP_SUCCESS) {
    *bytes = std::move(c.bytes);
    return got::whole;
  }
  (void)vtools_abortIfUnderway(s, *r);
  if (folders_sessionEnded(*r)) {
    *why = folders_failureText(s, *r);
    return got::ended;
  }
  if (*r == VR_OK && code == OBEX_RSP_NOT_FOUND) return got::missing;
  *why = write == EFBIG ? "larger than " + std::to_string(bound) + " bytes"
                        : folders_failureText(s, *r == VR_OK ? VR_FAILED : *r);
  return got::refused;
}

bool plain_value(const std::string& v) { return vcard_plainLuid(v); }

// The value of `key` in an info.log ("DID:4C7E"), blanks removed.
std::string log_field(const std::string& log, const std::string& key) {
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      size_t from = v.find_first_not_of(" \t"), to = v.find_last_not_of(" \t");
      return from == std::string::npos ? "" : v.substr(from, to - from + 1);
    }
    at = end + 1;
  }
  return "";
}

// cc.log's counter: its digits, blanks around them allowed; "" otherwise.
std::string counter_of(const std::string& log) {
  size_t from = log.find_first_not_of(" \t\r\n"), to = log.find_last_not_of(" \t\r\n");
  if (from == std::string::npos) return "";
  std::string digits = log.substr(from, to - from + 1);
  if (digits.size() > MAX_COUNTER_DIGITS ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return "";
  return digits;
}

// ---- Files of the backup ----

std::string error_text(APIRET rc) { return os_errorText(static_cast<int>(rc)); }

// A kept file read whole; false when it is not there or cannot be read.
bool read_kept(HFILE folder, const std::string& name, std::string* bytes) {
  HFILE file = 0;
  if (os_open_file_at(folder, name.c_str(), OS_AT_READ, &file) != NO_ERROR) return false;
  bytes->clear();
  std::string piece(READ_PIECE, '\0');
  bool ok = true;
  for (uint32_t got_now = 1; ok && got_now > 0 && bytes->size() <= VCARD_MAX_OBJECT;) {
    ok = os_read_at(file, piece.data(), READ_PIECE, bytes->size(), &got_now) == NO_ERROR;
    if (ok) bytes->append(piece.data(), got_now);
  }
  DosClose(file);
  return ok && bytes->size() <= VCARD_MAX_OBJECT;
}

// ---- One part ----

struct part_run {
  irmc_job* job;
  vorn_session* s;
  irmc_part* part;
  const part_place* place;
  HFILE folder = 0, entries = 0;
  int result = VR_OK;
};

void set(irmc_part* p, const char* state, const std::string& why) {
  p->state = state;
  p->why = why;
}

// The part failed, with a line on stderr (none for an interrupt).
int fail(part_run* pr, int r, const std::string& why) {
  if (r == VR_INTERRUPTED) {
    set(pr->part, "failed", "interrupted");
    return r;
  }
  std::fprintf(stderr, "ERR: %s: the %s (telecom/%s) not kept.\n", why.c_str(), pr->part->name,
               pr->place->object);
  set(pr->part, "failed", why);
  return r;
}

std::string entry_name(const vcard_entry& e, size_t index, std::set<std::string>* taken) {
  if (e.has_luid && vcard_plainLuid(e.luid) && taken->insert(e.luid).second) return e.luid;
  std::string number = std::to_string(index + 1);
  std::string text =
      std::string(number.size() < INDEX_DIGITS ? INDEX_DIGITS - number.size() : 0, '0') + number;
  std::string name = text;
  for (int n = 2; !taken->insert(name).second; ++n) name = text + "-" + std::to_string(n);
  return name;
}

// Each entry of the object into its file, an item each.
int keep_entries(part_run* pr, const std::string& object) {
  vcard_parts parts;
  vcard_split(object, &parts);
  std::set<std::string> taken;
  std::string below = std::string(pr->place->folder) + "/" + pr->place->entries + "/";
  for (size_t i = 0; i < parts.entries.size(); ++i) {
    const vcard_entry& e = parts.entries[i];
    std::string name = entry_name(e, i, &taken) + (e.ok ? pr->place->extension : RAW_EXTENSION);
    std::string text = vcard_entryText(object, e);
    APIRET rc = keep_writeWhole(pr->entries, name, text);
    if (rc != NO_ERROR)
      return fail(pr, VR_FAILED, "could not write " + below + name + ": " + error_text(rc));
    pr->job->items.push_back({pr->place->kind, below + name, text.size(), sha256_ofText(text)});
  }
  pr->part->count = static_cast<long>(parts.entries.size());
  std::string why;
  size_t raw = 0;
  for (const vcard_entry& e : parts.entries) raw += e.ok ? 0 : 1;
  if (raw > 0) why = "entries that do not parse, kept raw: " + std::to_string(raw);
  if (!parts.complete) why += (why.empty() ? "" : "; ") + ("not split past " + parts.note);
  set(pr->part, "done", why);
  return VR_OK;
}

// The object of the part: fetched, or kept from the last run when its
// counter says it has not changed. VR_OK with *object, or the part's end.
int object_of(part_run* pr, std::string* object) {
  irmc_part* p = pr->part;
  bool same = !p->change_counter.empty() && p->change_counter == p->last_counter &&
              p->database_id == p->last_database_id;
  if (same && read_kept(pr->folder, pr->place->object, object)) {
    ++pr->job->unchanged;
    p->unchanged = true;
    return VR_OK;
  }
  int r = VR_OK;
  std::string why;
  switch (fetch(pr->job, pr->s, std::string(TOP) + pr->place->object,
                std::string(p->name) + " " + pr->place->object, VCARD_MAX_OBJECT, object, &r,
                &why)) {
    case got::whole: break;
    case got::missing:
      set(p, "skipped", std::string("the phone has no telecom/") + pr->place->object);
      return VR_CALLER_STOP;
    case got::ended: return fail(pr, r, why);
    case got::refused: return fail(pr, VR_FAILED, why);
  }
  ++pr->job->fetched;
  pr->job->bytes += object->size();
  APIRET rc = keep_writeWhole(pr->folder, pr->place->object, *object);
  if (rc != NO_ERROR)
    return fail(pr, VR_FAILED,
                std::string("could not write ") + pr->place->folder + "/" + pr->place->object +
                    ": " + error_text(rc));
  return VR_OK;
}

// info.log and cc.log: the database id and the change counter, when the
// phone gives them. VR_OK, or a result that ends the session.
int read_logs(part_run* pr) {
  std::string base = std::string(TOP) + pr->place->store + "/", log, why;
  int r = VR_OK;
  std::string shown = std::string(pr->part->name) + " ";
  got g = fetch(pr->job, pr->s, base + INFO_LOG, shown + INFO_LOG, MAX_LOG, &log, &r, &why);
  if (g == got::ended) return fail(pr, r, why);
  std::string did = g == got::whole ? log_field(log, "DID") : "";
  pr->part->database_id = plain_value(did) ? did : "";
  g = fetch(pr->job, pr->s, base + CHANGE_LOG, shown + CHANGE_NAME, MAX_LOG, &log, &r, &why);
  if (g == got::ended) return fail(pr, r, why);
  pr->part->change_counter = g == got::whole ? counter_of(log) : "";
  return VR_OK;
}

int keep_part(irmc_job* job, vorn_session* s, int n) {
  part_run pr{job, s, &job->parts[n], &PLACES[n]};
  APIRET rc = keep_openOrMake(job->folder, pr.place->folder, &pr.folder);
  if (rc == NO_ERROR) rc = keep_openOrMake(pr.folder, pr.place->entries, &pr.entries);
  int r = rc == NO_ERROR ? VR_OK
                         : fail(&pr, VR_FAILED,
                                std::string("could not make ") + pr.place->folder + "/" +
                                    pr.place->entries + ": " + error_text(rc));
  if (r == VR_OK) r = read_logs(&pr);
  std::string object;
  if (r == VR_OK) r = object_of(&pr, &object);
  if (r == VR_OK) {
    job->items.push_back({OBJECT_KIND, std::string(pr.place->folder) + "/" + pr.place->object,
                          object.size(), sha256_ofText(object)});
    r = keep_entries(&pr, object);
  }
  if (pr.entries != 0) DosClose(pr.entries);
  if (pr.folder != 0) DosClose(pr.folder);
  return r == VR_CALLER_STOP ? VR_OK : r;
}

// DIR/devinfo.txt, when the phone has one. VR_OK, or a result that ends
// the session.
int keep_devinfo(irmc_job* job, vorn_session* s) {
  std::string bytes, why;
  int r = VR_OK;
  got g = fetch(job, s, std::string(TOP) + DEVINFO, DEVINFO, MAX_LOG, &bytes, &r, &why);
  if (g == got::ended) return r;
  if (g != got::whole) return VR_OK;
  APIRET rc = keep_writeWhole(job->folder, DEVINFO, bytes);
  if (rc == NO_ERROR)
    job->items.push_back({OBJECT_KIND, DEVINFO, bytes.size(), sha256_ofText(bytes)});
  else
    std::fprintf(stderr, "ERR: Could not write %s/%s: %s.\n", job->dir.c_str(), DEVINFO,
                 error_text(rc).c_str());
  return VR_OK;
}

// The session again, with the Target IRMC-SYNC. VR_OK; VR_CALLER_STOP when
// the phone refused it (*why says how); else the set-up's failure, after
// its lines.
int connect_irmc(vorn_session* s, const cli_args* args, std::string* why) {
  (void)vtools_disconnect(s);
  (void)vorn_closePort(s);
  s->before_switch = nullptr;  // the messages are read once
  s->target = irmc_target;
  s->target_len = static_cast<int32_t>(IRMC_TARGET_LEN);
  int r = vtools_commonInit(s, args->device);
  if (r == VR_OK || r == VR_INTERRUPTED) return r;
  if (s->status.step == STEP_CONNECT_ANSWER && s->status.code >= OBEX_RSP_BAD_REQUEST) {
    *why = "the phone has no IrMC service: " + report_failureText(s, r);
    while (!why->empty() && why->back() == ' ') why->pop_back();
    return VR_CALLER_STOP;
  }
  report_lines lines = report_setup(s, args->device);
  std::fputs(lines.out.c_str(), stderr);
  std::fputs(lines.err.c_str(), stderr);
  *why = folders_failureText(s, r);
  return r;
}

void after_part(irmc_job* job) {
  if (job->after_part != nullptr) job->after_part(job->context);
}

void all_wanted(irmc_job* job, const char* state, const std::string& why) {
  for (irmc_part& p : job->parts)
    if (p.wanted && p.state.empty()) set(&p, state, why);
}

// A value of the manifest's part `name` ("change_counter"), as irmc_keep
// writes it: "KEY": "VALUE" on the part's line.
std::string manifest_value(const std::string& manifest, const char* part, const char* key) {
  std::string lead = std::string("\"") + part + "\": {";
  size_t at = manifest.find(lead);
  if (at == std::string::npos) return "";
  size_t end = manifest.find('\n', at);
  std::string line = manifest.substr(at, end == std::string::npos ? end : end - at);
  std::string tag = std::string("\"") + key + "\": \"";
  size_t v = line.find(tag);
  if (v == std::string::npos) return "";
  v += tag.size();
  size_t close = line.find('"', v);
  std::string value = close == std::string::npos ? "" : line.substr(v, close - v);
  return plain_value(value) ? value : "";
}

}  // namespace

void irmc_lastRun(irmc_job* job, const char* manifest_name) {
  for (int n = 0; n < IRMC_PARTS; ++n) job->parts[n].name = PLACES[n].part;
  std::string manifest;
  if (!read_kept(job->folder, manifest_name, &manifest)) manifest.clear();
  for (irmc_part& p : job->parts) {
    p.last_counter = manifest_value(manifest, p.name, MANIFEST_COUNTER);
    p.last_database_id = manifest_value(manifest, p.name, MANIFEST_DATABASE);
  }
}

int irmc_keep(vorn_session* s, const cli_args* args, irmc_job* job) {
  std::string why;
  int r = connect_irmc(s, args, &why);
  if (r == VR_CALLER_STOP) {
    all_wanted(job, "skipped", why);
    after_part(job);
    return VR_OK;
  }
  if (r == VR_OK) r = keep_devinfo(job, s);
  if (r != VR_OK) {
    all_wanted(job, "failed",
               r == VR_INTERRUPTED ? "interrupted"
               : why.empty()       ? folders_failureText(s, r)
                                   : why);
    after_part(job);
    return r;
  }
  int first = VR_OK;
  for (int n = 0; n < IRMC_PARTS; ++n) {
    if (!job->parts[n].wanted) continue;
    r = keep_part(job, s, n);
    after_part(job);
    if (first == VR_OK) first = r;
    if (folders_sessionEnded(r)) return r;
  }
  return first;
}
