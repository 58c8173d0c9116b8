#include "backup/backer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backup/irmc.h"
#include "backup/keep.h"
#include "backup/manifest.h"
#include "cli/folders.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "common/dialogue/sms.h"
#include "common/log/log.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/json.h"
#include "common/text/pdu.h"
#include "common/text/sha256.h"
#include "common/obex/response.h"
#include "common/tools/connection.h"
#include "common/tools/info.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

constexpr char OPT_ONLY = BACKUP_OPT_ONLY;
constexpr char OPT_SKIP = BACKUP_OPT_SKIP;
constexpr char OPT_FOLDER = BACKUP_OPT_FOLDER;
constexpr char OPT_PHONE_TZ = BACKUP_OPT_PHONE_TZ;
const cli_option BACKUP_OPTIONS[] = {{OPT_ONLY, "only", true},
                                     {OPT_SKIP, "skip", true},
                                     {OPT_FOLDER, "folder", true},
                                     {OPT_PHONE_TZ, "phone-tz", true},
                                     {0, nullptr, false}};
constexpr int OPERANDS = 2;  // DEVICE DIR
constexpr const char* MANIFEST = MANIFEST_NAME;
constexpr char MESSAGES_FOLDER[] = "messages";
constexpr char MESSAGES_INDEX[] = "messages.jsonl";
constexpr size_t HEX_PER_OCTET = 2;  // a PDU as +CMGL gives it
// The temporary folder of the message names a run took, below messages/.
constexpr char TAKEN_NAMES[] = "names";
// The temporary file of the items a run kept, below DIR.
constexpr char ITEMS_NAME[] = "manifest.items";
// What the IrMC parts keep of telecom/devinfo.txt, below DIR.
constexpr char DEVINFO_NAME[] = "devinfo.txt";
constexpr int MINUTES_PER_HOUR = 60;
constexpr char FILES_FOLDER[] = "files";
// The top folder's telecom/, left to the IrMC parts.
constexpr char IRMC_FOLDER[] = "telecom";
constexpr uint32_t READ_PIECE = 65536;
// A local folder of DIR this deep is not searched for temporary files.
constexpr int MAX_LOCAL_DEPTH = 64;
// The parts of long messages held at most while their groups are awaited.
constexpr size_t MESSAGES_HELD_MAX = 1000;

struct part_name {
  const char* name;
  unsigned bit;
};
const part_name PARTS[] = {{"files", BACKUP_FILES},
                           {"contacts", BACKUP_CONTACTS},
                           {"calendar", BACKUP_CALENDAR},
                           {"notes", BACKUP_NOTES},
                           {"messages", BACKUP_MESSAGES}};

const cli_help BACKUP_HELP = {
    {"[OPTIONS] DEVICE DIR", nullptr, nullptr},
    "Keeps the phone's messages and files in the folder DIR (made when missing):\n"
    "one text file per message and messages.jsonl with every field, the files\n"
    "below files/ as vorn_get -r -u fetches them, the contacts, calendar and\n"
    "notes (IrMC) as the phone gives them and one file per entry, fetched again\n"
    "only when their change counters moved, and manifest.json with each\n"
    "part's state and every item's size, time and SHA-256, written whole after\n"
    "each part. Messages are read in AT mode and none is marked read or deleted.\n"
    "A file gone from the phone stays, marked gone in the manifest.\n",
    "      --only PARTS         only these parts (files,contacts,calendar,notes,messages)\n"
    "      --skip PARTS         all parts but these\n"
    "      --folder F           of the files, only the phone's folder F (repeatable)\n"
    "      --phone-tz ZONE      the zone of the phone's local times (Europe/Berlin);\n"
    "                           default: this computer's\n",
    "no progress line"};

const cli_program BACKUP_PROGRAM = {"vorn_backup", BACKUP_OPTIONS, OPERANDS, OPERANDS,
                                    backup_usage,  "A DIR is needed.", nullptr, CLI_STATUS_USAGE};

struct part_state {
  const char* name;
  std::string state;  // "done", "skipped", "failed"; "" not reached
  std::string why;
  long count = 0;
  std::string change_counter, database_id;  // an IrMC part's, when done
};

struct item {
  std::string kind;
  std::string path;
  uint64_t size;
  std::string time;  // ISO 8601; "" none
  std::string sha256;
  std::string gone_since = "";  // a file gone from the phone: the run that found it so
};

struct backup_job {
  unsigned parts = BACKUP_ALL;
  std::string dir;
  HFILE folder = 0;
  std::string device;
  std::string started, ended;
  phone_info phone;
  std::vector<part_state> states;
  // Every item kept so far, streamed: ",\n    {...}" each, so that the
  // manifest copies them whole (but the first comma).
  keep_file items;
  std::string error;  // the first part that failed
  // The files part: its counts, and the folders of the walk (one handle a
  // level, the local names below files/).
  long fetched = 0, unchanged = 0, not_kept = 0, cleaned = 0;
  uint64_t bytes = 0;
  const char* phone_zone = nullptr;               // --phone-tz
  std::vector<std::vector<std::string>> wanted;  // --folder, each as names; none: all
  manifest_earlier earlier;                      // the last run's manifest
  std::set<std::string> seen;                    // the files listed by this run (not messages)
  bool files_whole = false;                      // every wanted folder walked whole
  progress_run progress = {false, PROGRESS_SAVED};
  uint32_t start_ms = 0;
  // The one progress line of the run: the file under way, the messages as
  // they come, an IrMC object. `line` is the run of what is not a file
  // (no number, no summary lines); meter.drawn says a line is shown.
  progress_run line = {false, PROGRESS_SAVED};
  progress_meter meter;
  bool astray = false;              // the way back to the top folder failed
  uint32_t unlisted = 0;            // folders found, not yet reached by the walk
  std::vector<HFILE> folders;
  std::vector<std::string> names;
  vorn_session* session = nullptr;
  int result = VR_OK;
  // The IrMC parts (backup/irmc.h); their items are moved to `items`
  // after each part.
  irmc_job irmc;
};

// Two digits of a field of a date (0 to 99).
std::string two(int v) {
  unsigned u = static_cast<unsigned>(v) % 100;
  return {static_cast<char>('0' + u / 10), static_cast<char>('0' + u % 10)};
}

// "+01:00", "-05:00", "Z" for UTC.
std::string zone_text(int minutes_east) {
  if (minutes_east == 0) return "Z";
  int m = minutes_east < 0 ? -minutes_east : minutes_east;
  return (minutes_east < 0 ? "-" : "+") + two(m / MINUTES_PER_HOUR) + ":" + two(m % MINUTES_PER_HOUR);
}

std::string now_text() {
  DATETIME dt{};
  DosGetDateTime(&dt);
  return std::to_string(dt.year) + "-" + two(dt.month) + "-" + two(dt.day) + "T" + two(dt.hours) +
         ":" + two(dt.minutes) + ":" + two(dt.seconds) + zone_text(-dt.timezone);
}

std::string message_time(const pdu_time& t) {
  if (!t.given) return "";
  return std::to_string(t.year) + "-" + two(t.month) + "-" + two(t.day) + "T" + two(t.hour) + ":" +
         two(t.minute) + ":" + two(t.second) + zone_text(t.zone_minutes);
}

std::string hex_of(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0x0F]);
  }
  return out;
}

std::string item_text(const item& it) {
  std::string out = "\n    {\"kind\": " + json_quoted(it.kind) + ", \"path\": " + json_quoted(it.path) +
                    ", \"size\": " + std::to_string(it.size) + ", \"time\": " +
                    (it.time.empty() ? "null" : json_quoted(it.time)) +
                    ", \"sha256\": " + json_quoted(it.sha256);
  if (!it.gone_since.empty()) out += ", \"gone_since\": " + json_quoted(it.gone_since);
  return out + "}";
}

// An item into the items file; a failure to write it shows when the
// manifest is written.
void add_item(backup_job* job, const item& it) { keep_add(&job->items, "," + item_text(it)); }

void keep_item(backup_job* job, const char* kind, const std::string& path,
               const std::string& bytes, const std::string& time) {
  add_item(job, {kind, path, bytes.size(), time, sha256_ofText(bytes)});
}

part_state* state_of(backup_job* job, const char* name) {
  for (part_state& p : job->states)
    if (strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

void set_state(backup_job* job, const char* name, const char* state, const std::string& why) {
  part_state* p = state_of(job, name);
  p->state = state;
  p->why = why;
}

// Whether a manifest path lies in a folder the files part walks (--folder).
bool in_wanted(const backup_job* job, const std::string& path) {
  if (job->wanted.empty())
    return path.rfind(std::string(FILES_FOLDER) + "/" + IRMC_FOLDER + "/", 0) != 0;
  for (const auto& w : job->wanted) {
    std::string prefix = std::string(FILES_FOLDER) + "/" + path_joined(w, 0, w.size());
    if (w.empty() || path == prefix || path.rfind(prefix + "/", 0) == 0) return true;
  }
  return false;
}

// The earlier run's files this run did not list, kept in the backup as
// they were; once every wanted folder was walked whole, one of them is gone
// from the phone since this run (or since the run that first found it so).
std::vector<item> carried_files(const backup_job* job) {
  std::vector<item> out;
  for (const manifest_file& f : job->earlier.files) {
    if (job->seen.count(f.path) != 0) continue;
    out.push_back({"file", f.path, f.size, f.time, f.sha256, f.gone_since});
    if (job->files_whole && in_wanted(job, f.path) && f.gone_since.empty())
      out.back().gone_since = job->started;
  }
  return out;
}

// The manifest up to its items.
std::string manifest_head(const backup_job* job) {
  std::string out = "{\n  \"program\": \"vorn_backup\",\n  \"device\": " + json_quoted(job->device);
  const phone_info& i = job->phone;
  out += ",\n  \"phone\": {";
  std::string phone;
  auto field = [&](bool has, const char* key, const std::string& value) {
    if (!has) return;
    phone += (phone.empty() ? "" : ", ") + json_quoted(key) + ": " + json_quoted(value);
  };
  field(i.has_maker, "maker", i.maker);
  field(i.has_model, "model", i.model);
  field(i.has_revision, "revision", i.revision);
  field(i.has_serial, "serial", i.serial);
  out += phone + "},\n  \"started\": " + json_quoted(job->started) + ",\n  \"ended\": " +
         (job->ended.empty() ? "null" : json_quoted(job->ended)) + ",\n  \"parts\": {";
  for (size_t n = 0; n < job->states.size(); ++n) {
    const part_state& p = job->states[n];
    out += std::string(n ? "," : "") + "\n    " + json_quoted(p.name) + ": {\"state\": " +
           json_quoted(p.state.empty() ? "not reached" : p.state);
    if (!p.why.empty()) out += ", \"why\": " + json_quoted(p.why);
    if (p.state == "done") out += ", \"count\": " + std::to_string(p.count);
    if (!p.change_counter.empty()) out += ", \"change_counter\": " + json_quoted(p.change_counter);
    if (!p.database_id.empty()) out += ", \"database_id\": " + json_quoted(p.database_id);
    out += "}";
  }
  return out + "\n  },\n  \"items\": [";
}

// The items so far, streamed from the items file (its first comma left
// out), then the earlier files this run did not list.
void add_items(const backup_job* job, keep_file* out) {
  bool any = job->items.size > 0;
  if (any) {
    HFILE from = 0;
    APIRET rc = os_open_file_at(job->folder, job->items.temp.c_str(), OS_AT_READ, &from);
    if (rc == NO_ERROR) {
      keep_copy(out, from, 1);
      DosClose(from);
    } else if (out->rc == NO_ERROR) {
      out->rc = rc;
    }
  }
  for (const item& it : carried_files(job)) {
    keep_add(out, (any ? "," : "") + item_text(it));
    any = true;
  }
}

// The manifest as it stands, whole, in place of the last one.
int write_manifest(backup_job* job) {
  keep_file out;
  APIRET rc = job->items.rc;
  if (rc == NO_ERROR) rc = keep_begin(job->folder, MANIFEST, &out);
  if (rc == NO_ERROR) {
    keep_add(&out, manifest_head(job));
    add_items(job, &out);
    keep_add(&out, "\n  ]\n}\n");
    rc = keep_finish(&out);
  }
  if (rc == NO_ERROR) return VR_OK;
  std::fprintf(stderr, "ERR: Could not write %s/%s: %s.\n", job->dir.c_str(), MANIFEST,
               os_errorText(static_cast<int>(rc)));
  return VR_FAILED;
}

// ---- Messages ----

std::string address_text(const pdu_address& a) { return a.text.empty() ? "(none)" : a.text; }

// STORAGE-INDEX.txt; a phone that lists an index twice gets
// STORAGE-INDEX-2.txt and on for the later ones, so none overwrites another.
// The names this run took are empty files of the folder `taken`, each made
// by an exclusive create: nothing in memory grows with the messages.
// NO_ERROR with *name, or the reason none could be taken.
APIRET message_file(const sms_entry& e, HFILE taken, std::string* name) {
  std::string stem = e.storage + "-" + std::to_string(e.index);
  *name = stem + ".txt";
  for (int n = 2;; ++n) {
    HFILE mark = 0;
    APIRET rc = os_open_file_at(taken, name->c_str(), OS_AT_CREATE_NEW, &mark);
    if (rc == NO_ERROR) return DosClose(mark);
    if (rc != EEXIST) return rc;
    *name = stem + "-" + std::to_string(n) + ".txt";
  }
}

// One message as a person reads it.
std::string readable(const pdu_group& g, const std::vector<pdu_message>& m,
                     const std::vector<sms_entry>& e) {
  const pdu_message& first = m[g.members[0]];
  std::string out;
  if (!first.ok) {
    return "Not decoded: " + first.reason + "\nStatus: " + pdu_statusName(first.status) +
           "\nStored: " + e[g.members[0]].storage + " " + std::to_string(e[g.members[0]].index) +
           "\nPDU: " + first.hex + "\n";
  }
  out += std::string(first.kind == PDU_SUBMIT ? "To: " : "From: ") + address_text(first.address) + "\n";
  if (first.time.given) out += "Date: " + message_time(first.time) + "\n";
  out += std::string("Status: ") + pdu_statusName(first.status) + "\n";
  out += "Stored:";
  for (size_t k : g.members) out += " " + e[k].storage + " " + std::to_string(e[k].index);
  out += "\n";
  if (first.part_of_many) {
    out += "Parts: " + std::to_string(g.members.size()) + " of " + std::to_string(first.part_count);
    if (!g.missing.empty()) {
      out += " (missing:";
      for (int n : g.missing) out += " " + std::to_string(n);
      out += ")";
    }
    out += "\n";
  }
  out += "\n";
  if (first.alphabet == PDU_8BIT) return out + "8-bit data: " + hex_of(g.data) + "\n";
  return out + g.text + "\n";
}

std::string json_line(const sms_entry& e, const pdu_message& m, const std::string& file) {
  auto q = [](const std::string& s) { return json_quoted(s); };
  std::string out = "{\"storage\":" + q(e.storage) + ",\"index\":" + std::to_string(e.index) +
                    ",\"status\":" + q(pdu_statusName(m.status)) +
                    ",\"length\":" + std::to_string(e.length) + ",\"pdu\":" + q(e.pdu) +
                    ",\"file\":" + q(file) + ",\"decoded\":" + (m.ok ? "true" : "false");
  if (!e.note.empty()) out += ",\"note\":" + q(e.note);
  if (!m.ok) return out + ",\"reason\":" + q(m.reason) + "}";
  out += std::string(",\"kind\":") + q(pdu_kindName(m.kind));
  if (m.centre.given)
    out += ",\"centre\":" + q(m.centre.text) + ",\"centre_type\":" + std::to_string(m.centre.type);
  out += std::string(m.kind == PDU_SUBMIT ? ",\"to\":" : ",\"from\":") + q(m.address.text) +
         ",\"address_type\":" + std::to_string(m.address.type);
  if (m.kind == PDU_SUBMIT) out += ",\"reference\":" + std::to_string(m.reference);
  out += ",\"protocol\":" + std::to_string(m.protocol) + ",\"coding\":" + std::to_string(m.coding);
  static const char* const ALPHABETS[] = {"gsm7", "8bit", "ucs2"};
  out += std::string(",\"alphabet\":") + q(ALPHABETS[m.alphabet]);
  if (m.time.given)
    out += ",\"time\":" + q(message_time(m.time)) +
           ",\"zone_minutes\":" + std::to_string(m.time.zone_minutes);
  if (m.part_of_many)
    out += ",\"part\":{\"reference\":" + std::to_string(m.part_reference) +
           ",\"wide\":" + (m.wide_reference ? "true" : "false") +
           ",\"count\":" + std::to_string(m.part_count) +
           ",\"number\":" + std::to_string(m.part_number) + "}";
  if (m.alphabet == PDU_8BIT) out += ",\"data\":" + q(hex_of(m.data));
  else out += ",\"text\":" + q(m.text);
  return out + "}";
}

// The messages are written as the listing gives them, so that what is
// held does not grow with their number: a single message (or one that does
// not decode) at once, the parts of a long one until their group is whole,
// the listing ends, or MESSAGES_HELD_MAX parts wait (the group waiting
// longest is then written as it stands, its missing parts named).
// messages.jsonl goes into a temporary file beside it line by line, each
// part's line when its group is written, and is renamed into place at the
// end.
struct held_part {
  sms_entry entry;
  pdu_message message;
};

struct message_keeper {
  backup_job* job = nullptr;
  bool opened = false;
  HFILE folder = 0;
  HFILE index = 0;  // messages.jsonl's temporary file
  std::string index_temp;
  uint64_t index_size = 0;
  sha256_state index_digest{};
  APIRET rc = NO_ERROR;  // the first failure to write; nothing more is written then
  HFILE taken = 0;       // the names taken (message_file), a temporary folder
  std::string taken_name;
  // The progress line: the storage under way, its messages so far, and the
  // octets of every PDU so far.
  bool drawing = false;
  std::string storage;
  long in_storage = 0;
  uint64_t octets = 0;
  std::vector<held_part> held;  // in the order they came
  size_t most_held = 0;
  long kept = 0;  // files written
};

// The folder and the temporary index, at the first message (or at the end
// of a listing of none).
void open_keeper(message_keeper* k) {
  if (k->opened) return;
  k->opened = true;
  k->rc = keep_openOrMake(k->job->folder, MESSAGES_FOLDER, &k->folder);
  k->index_temp = "." + std::string(MESSAGES_INDEX) + "." + std::to_string(DosQueryProcessId()) + ".part";
  if (k->rc != NO_ERROR) return;
  (void)os_remove_at(k->folder, k->index_temp.c_str());
  k->rc = os_open_file_at(k->folder, k->index_temp.c_str(), OS_AT_CREATE_NEW, &k->index);
  sha256_init(&k->index_digest);
  k->taken_name = vtools_tempName(TAKEN_NAMES, DosQueryProcessId());
  (void)keep_removeFolder(k->folder, k->taken_name);
  if (k->rc == NO_ERROR) k->rc = os_make_folder_at(k->folder, k->taken_name.c_str());
  if (k->rc == NO_ERROR) k->rc = os_open_folder_at(k->folder, k->taken_name.c_str(), &k->taken);
}

void add_index_line(message_keeper* k, const std::string& line) {
  for (size_t at = 0; k->rc == NO_ERROR && at < line.size();) {
    uint32_t written = 0;
    k->rc = DosWrite(k->index, line.data() + at, static_cast<uint32_t>(line.size() - at), &written);
    if (k->rc == NO_ERROR && written == 0) k->rc = ENOSPC;
    at += written;
  }
  if (k->rc != NO_ERROR) return;
  sha256_add(&k->index_digest, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  k->index_size += line.size();
}

// One message as a reader sees it: its file, and a line for each of its parts.
void write_parts(message_keeper* k, const std::vector<held_part>& parts) {
  open_keeper(k);
  std::vector<pdu_message> m;
  std::vector<sms_entry> e;
  for (const held_part& p : parts) {
    m.push_back(p.message);
    e.push_back(p.entry);
  }
  std::vector<std::string> file_of(m.size());
  for (const pdu_group& g : pdu_join(m)) {
    if (k->rc != NO_ERROR) return;
    std::string name;
    k->rc = message_file(e[g.members[0]], k->taken, &name);
    if (k->rc != NO_ERROR) return;
    std::string text = readable(g, m, e);
    k->rc = keep_writeWhole(k->folder, name, text);
    for (size_t n : g.members) file_of[n] = std::string(MESSAGES_FOLDER) + "/" + name;
    if (k->rc != NO_ERROR) return;
    keep_item(k->job, "message", file_of[g.members[0]], text, message_time(m[g.members[0]].time));
    ++k->kept;
  }
  for (size_t n = 0; n < m.size(); ++n) add_index_line(k, json_line(e[n], m[n], file_of[n]) + "\n");
}

// Whether two decoded parts belong to one long message (pdu_join's rule).
bool same_message(const pdu_message& a, const pdu_message& b) {
  return a.kind == b.kind && a.address.text == b.address.text &&
         a.wide_reference == b.wide_reference && a.part_reference == b.part_reference &&
         a.part_count == b.part_count;
}

// The held parts of the message `like` belongs to, taken out in their order.
std::vector<held_part> take_group(message_keeper* k, const pdu_message& like) {
  std::vector<held_part> group, rest;
  for (held_part& p : k->held) (same_message(p.message, like) ? group : rest).push_back(std::move(p));
  k->held = std::move(rest);
  return group;
}

// How many parts of the message `m` belongs to are held; *twice when one
// of them has m's part number.
size_t held_of(const message_keeper* k, const pdu_message& m, bool* twice) {
  size_t n = 0;
  for (const held_part& p : k->held)
    if (same_message(p.message, m)) {
      ++n;
      *twice = *twice || p.message.part_number == m.part_number;
    }
  return n;
}

// "messages SM 12" with the octets so far, redrawn as the entries come.
void draw_entry(message_keeper* k, const sms_entry& e) {
  backup_job* job = k->job;
  if (!job->line.enabled) return;
  if (e.storage != k->storage) k->in_storage = 0;
  k->storage = e.storage;
  ++k->in_storage;
  k->octets += e.pdu.size() / HEX_PER_OCTET;
  std::string name =
      std::string(MESSAGES_FOLDER) + " " + e.storage + " " + std::to_string(k->in_storage);
  if (!k->drawing) {
    // Begun without a draw: the first one counts this entry's octets.
    job->line.enabled = false;
    progress_begin(&job->meter, &job->line, name.c_str(), -1);
    job->line.enabled = job->meter.enabled = k->drawing = true;
  }
  // The phone named the storage: made printable as progress_begin does.
  job->meter.name = listing_printable(name);
  progress_update(&job->meter, k->octets, -1);
}

// The line cleared, before an "ERR: " line, the next part or the summary.
void end_line(backup_job* job) {
  if (job->meter.drawn) progress_end(&job->meter, false);
}

void keep_entry(void* context, const sms_entry& e) {
  auto* k = static_cast<message_keeper*>(context);
  draw_entry(k, e);
  held_part part{e, {}};
  (void)pdu_decode(e.pdu, e.status, &part.message);
  const pdu_message& m = part.message;
  bool alone = !m.ok || !m.part_of_many, twice = false;
  if (!alone) (void)held_of(k, m, &twice);
  // A part number seen before is a message of its own: nothing is dropped.
  if (alone || twice) {
    write_parts(k, {part});
    return;
  }
  if (k->held.size() >= MESSAGES_HELD_MAX)
    write_parts(k, take_group(k, pdu_message(k->held[0].message)));
  size_t of_it = held_of(k, m, &twice) + 1;
  k->held.push_back(part);
  k->most_held = std::max(k->most_held, k->held.size());
  if (of_it == static_cast<size_t>(m.part_count)) write_parts(k, take_group(k, m));
}

// The end of the listing: the groups still waiting, then messages.jsonl
// into place. VR_OK, or VR_FAILED after the "ERR: " line.
int finish_keeper(message_keeper* k) {
  open_keeper(k);
  while (!k->held.empty()) write_parts(k, take_group(k, pdu_message(k->held[0].message)));
  APIRET closed = k->index != 0 ? DosClose(k->index) : NO_ERROR;
  if (k->rc == NO_ERROR) k->rc = closed;
  if (k->rc == NO_ERROR)
    k->rc = os_rename_at(k->folder, k->index_temp.c_str(), k->folder, MESSAGES_INDEX);
  if (k->rc == NO_ERROR)
    add_item(k->job, {"messages", std::string(MESSAGES_FOLDER) + "/" + MESSAGES_INDEX,
                      k->index_size, "", sha256_hex(&k->index_digest)});
  else if (k->folder != 0)
    (void)os_remove_at(k->folder, k->index_temp.c_str());
  if (k->taken != 0) DosClose(k->taken);
  if (k->folder != 0 && !k->taken_name.empty()) (void)keep_removeFolder(k->folder, k->taken_name);
  if (k->folder != 0) DosClose(k->folder);
  if (trace_on) {
    std::string held = "most parts held at once: " + std::to_string(k->most_held);
    trace_text("backup messages", held.c_str(), static_cast<uint32_t>(held.size()));
  }
  if (k->rc == NO_ERROR) return VR_OK;
  backup_job* job = k->job;
  const char* why = os_errorText(static_cast<int>(k->rc));
  set_state(job, "messages", "failed", std::string("could not write: ") + why);
  std::fprintf(stderr, "ERR: Could not keep the messages in %s/%s: %s.\n", job->dir.c_str(),
               MESSAGES_FOLDER, why);
  return VR_FAILED;
}

std::string storage_notes(const sms_listing& l) {
  std::string why;
  for (const sms_storage_note& n : l.notes) why += (why.empty() ? "" : "; ") + n.storage + ": " + n.note;
  return why;
}

// The set-up's hook in AT command mode: who the phone is, then its messages.
int in_command_mode(vorn_session* s, void* context) {
  auto* job = static_cast<backup_job*>(context);
  int r = info_askModem(s, false, &job->phone);
  if (r == VR_INTERRUPTED || r == VR_LINE_LOST) return r;
  if (!(job->parts & BACKUP_MESSAGES)) return VR_OK;
  sms_listing l;
  message_keeper k;
  k.job = job;
  r = sms_readEach(&s->link, &l, keep_entry, &k);
  end_line(job);
  if (l.refused) {
    set_state(job, "messages", "skipped", "the phone has no messages to read: " + l.reason);
    return write_manifest(job) == VR_OK ? VR_OK : VR_FAILED;
  }
  // What came before a lost line is kept too.
  int kept = finish_keeper(&k);
  if (r != VR_OK) {
    set_state(job, "messages", "failed", "the line was lost while the messages were read");
    (void)write_manifest(job);
    return r;
  }
  if (kept == VR_OK) {
    state_of(job, "messages")->count = k.kept;
    set_state(job, "messages", "done", storage_notes(l));
  }
  int w = write_manifest(job);
  if (kept == VR_OK) kept = w;
  if (kept != VR_OK && job->error.empty()) job->error = "messages";
  return VR_OK;  // the files part goes on: the manifest says what failed
}


// ---- Files ----

// A GET's body into the temporary file, digested on the way.
struct body_sink {
  HFILE file;
  sha256_state digest;
};

int write_body(void* context, const uint8_t* data, uint32_t n) {
  auto* b = static_cast<body_sink*>(context);
  for (uint32_t at = 0; at < n;) {
    uint32_t written = 0;
    APIRET rc = DosWrite(b->file, data + at, n - at, &written);
    if (rc != NO_ERROR) return static_cast<int>(rc);
    if (written == 0) return ENOSPC;
    at += written;
  }
  sha256_add(&b->digest, data, n);
  return 0;
}

// The digest of a local file kept from an earlier run; "" when it cannot be read.
std::string digest_of(HFILE folder, const std::string& name) {
  HFILE file = 0;
  if (os_open_file_at(folder, name.c_str(), OS_AT_READ, &file) != NO_ERROR) return "";
  sha256_state d;
  sha256_init(&d);
  std::vector<uint8_t> piece(READ_PIECE);
  uint64_t offset = 0;
  bool ok = true;
  for (uint32_t got = 1; ok && got > 0; offset += got) {
    ok = os_read_at(file, piece.data(), READ_PIECE, offset, &got) == NO_ERROR;
    if (ok) sha256_add(&d, piece.data(), got);
  }
  DosClose(file);
  return ok ? sha256_hex(&d) : "";
}

std::string kept_path(const backup_job* job, const std::string& local) {
  std::string path = FILES_FOLDER;
  for (const std::string& n : job->names) path += "/" + n;
  return path + "/" + local;
}

// -u's rule: a regular local file of the listing's size and time.
bool unchanged(const backup_job* job, HFILE folder, const walk_entry* at, int64_t* seconds) {
  const listing_entry* e = at->entry;
  bool timed = times_seconds(&e->modified, job->phone_zone, seconds);
  OS_PATH_INFO info{};
  if (!timed || !e->size.plain || os_query_at(folder, at->local.c_str(), &info) != NO_ERROR)
    return false;
  return info.type == OS_PATH_FILE && info.size == e->size.bytes && info.modified == *seconds;
}

int fetch_file(backup_job* job, HFILE folder, const walk_entry* at, std::string* digest) {
  vorn_session* s = job->session;
  std::string temp = vtools_tempName(at->local, DosQueryProcessId());
  (void)os_remove_at(folder, temp.c_str());
  body_sink b{};
  APIRET rc = os_open_file_at(folder, temp.c_str(), OS_AT_CREATE_NEW, &b.file);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not create a file beside %s: %s.\n",
                 kept_path(job, at->local).c_str(), os_errorText(static_cast<int>(rc)));
    return VR_FAILED;
  }
  sha256_init(&b.digest);
  const listing_size& size = at->entry->size;
  ++job->progress.index;
  // Named by its path below the phone's top folder, as the backup keeps it.
  std::string shown = kept_path(job, at->local).substr(sizeof FILES_FOLDER);
  progress_begin(&job->meter, &job->progress, shown.c_str(),
                 size.plain ? static_cast<int64_t>(size.bytes) : -1);
  s->transfer = vorn_transfer{};
  s->transfer.sink = write_body;
  s->transfer.context = &b;
  // Fed only when it draws: without a line, the transfer watches nothing.
  s->transfer.progress = job->progress.enabled ? progress_hook : nullptr;
  s->transfer.progress_context = &job->meter;
  int r = vtools_getFileByListedName(s, at->entry->name.c_str());
  uint64_t got = s->transfer.bytes;
  s->transfer = vorn_transfer{};
  bool whole = r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
  if (r != VR_INTERRUPTED) {  // else the interrupt's line clears the meter's
    job->meter.done = got;
    progress_end(&job->meter, whole);
  }
  int64_t seconds = 0;
  if (whole && times_seconds(&at->entry->modified, job->phone_zone, &seconds))
    (void)os_set_modified(b.file, seconds);
  APIRET closed = DosClose(b.file);
  if (whole && closed == NO_ERROR)
    whole = os_rename_at(folder, temp.c_str(), folder, at->local.c_str()) == NO_ERROR;
  if (!whole) {
    (void)os_remove_at(folder, temp.c_str());
    folders_report(s, r == VR_OK ? VR_FAILED : r, "could not fetch " + at->shown, at->where);
    (void)vtools_abortIfUnderway(s, r);
    return r == VR_OK ? VR_FAILED : r;
  }
  *digest = sha256_hex(&b.digest);
  job->bytes += got;
  return VR_OK;
}

int visit_entry(void* context, const walk_entry* at) {
  auto* job = static_cast<backup_job*>(context);
  HFILE folder = job->folders.back();
  if (at->entry->folder && job->unlisted > 0) --job->unlisted;
  job->progress.count_final = job->unlisted == 0;
  // The IrMC service's own folder: its parts keep it, entry by entry.
  if (at->entry->folder && job->names.empty() && at->entry->name == IRMC_FOLDER) return WALK_PASS;
  if (at->entry->folder) {
    HFILE inner = 0;
    APIRET rc = keep_openOrMake(folder, at->local.c_str(), &inner);
    if (rc != NO_ERROR) {
      std::fprintf(stderr, "ERR: Could not make the folder %s: %s.\n",
                   kept_path(job, at->local).c_str(), os_errorText(static_cast<int>(rc)));
      ++job->not_kept;
      return WALK_PASS;
    }
    job->folders.push_back(inner);
    job->names.push_back(at->local);
    return WALK_ON;
  }
  int64_t seconds = 0;
  std::string digest;
  if (unchanged(job, folder, at, &seconds)) {
    digest = digest_of(folder, at->local);
    ++job->unchanged;
    ++job->progress.skipped;
    if (job->progress.count > 0) --job->progress.count;
  } else {
    int r = fetch_file(job, folder, at, &digest);
    if (r != VR_OK) {
      ++job->not_kept;
      job->result = r;
      return walk_endsSession(r) ? WALK_STOP : WALK_ON;
    }
    ++job->fetched;
  }
  const listing_entry* e = at->entry;
  item it{"file", kept_path(job, at->local), e->size.plain ? e->size.bytes : 0,
          times_iso(&e->modified), digest, ""};
  add_item(job, it);
  job->seen.insert(it.path);
  return WALK_ON;
}

int leave_folder(void* context, const walk_entry* at, bool) {
  auto* job = static_cast<backup_job*>(context);
  int64_t seconds = 0;
  // Its files are in: nothing of this run changes its time after this.
  if (times_seconds(&at->entry->modified, job->phone_zone, &seconds))
    (void)os_set_modified(job->folders.back(), seconds);
  DosClose(job->folders.back());
  job->folders.pop_back();
  job->names.pop_back();
  return 0;
}

// A folder's listing: its files are known to the progress line.
void listed(void* context, const std::vector<listing_entry>& entries) {
  auto* job = static_cast<backup_job*>(context);
  for (const listing_entry& e : entries) {
    if (e.folder) ++job->unlisted;
    else ++job->progress.count;
  }
  job->progress.count_final = job->unlisted == 0;
}

bool noted(void* context, const walk_note* note) {
  auto* job = static_cast<backup_job*>(context);
  folders_walkNoted(job->session, note, "kept");
  ++job->not_kept;
  return true;
}

// The local folders of `names` below files/, made when missing, each
// pushed on the walk's folders; false after the "ERR: " line.
bool enter_local(backup_job* job, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    HFILE inner = 0;
    APIRET rc = keep_openOrMake(job->folders.back(), name.c_str(), &inner);
    if (rc != NO_ERROR) {
      std::fprintf(stderr, "ERR: Could not make the folder %s: %s.\n",
                   kept_path(job, name).c_str(), os_errorText(static_cast<int>(rc)));
      return false;
    }
    job->folders.push_back(inner);
    job->names.push_back(name);
  }
  return true;
}

// One wanted folder of the phone (the top folder for none), walked from the
// top folder into its local folder; the walk's result.
int walk_folder(backup_job* job, vorn_session* s, const std::vector<std::string>& names) {
  std::string where;
  int r = folders_enter(s, path_joined(names, 0, names.size()), &where);
  if (r == VR_OK && !enter_local(job, names)) r = VR_FAILED;
  if (r == VR_OK) {
    walk_visitor v{visit_entry, leave_folder, listed, noted, job};
    r = walk_tree(s, where, &v);
    if (r == VR_CALLER_STOP) r = job->result;
  } else {
    ++job->not_kept;
  }
  // A walk that ended inside leaves its folders open; the top one stays.
  while (job->folders.size() > 1) {
    DosClose(job->folders.back());
    job->folders.pop_back();
    job->names.pop_back();
  }
  if (names.empty() || walk_endsSession(r)) return r;
  int back = folders_toTop(s);
  job->astray = back != VR_OK;
  return r != VR_OK ? r : back;
}

int keep_files(backup_job* job, vorn_session* s) {
  HFILE top = 0;
  APIRET rc = keep_openOrMake(job->folder, FILES_FOLDER, &top);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not make the folder %s/%s: %s.\n", job->dir.c_str(),
                 FILES_FOLDER, os_errorText(static_cast<int>(rc)));
    set_state(job, "files", "failed", std::string("could not make files/: ") + os_errorText(static_cast<int>(rc)));
    return VR_FAILED;
  }
  job->session = s;
  job->folders = {top};
  job->names.clear();
  std::vector<std::vector<std::string>> roots = job->wanted;
  if (roots.empty()) roots.push_back({});
  int r = VR_OK;
  for (const auto& names : roots) {
    int one = walk_folder(job, s, names);
    if (r == VR_OK) r = one;
    if (walk_endsSession(one) || job->astray) break;
  }
  DosClose(top);
  job->folders.clear();
  job->progress.count_final = true;
  if (os_interrupted() == 0) progress_runEnd(&job->progress);
  state_of(job, "files")->count = job->fetched + job->unchanged;
  if (r == VR_OK && job->not_kept == 0) {
    job->files_whole = true;
    set_state(job, "files", "done", "");
  } else {
    std::string why = walk_endsSession(r) ? folders_failureText(s, r)
                                          : std::to_string(job->not_kept) + " entries not kept";
    set_state(job, "files", "failed", why);
  }
  return r == VR_OK && job->not_kept > 0 ? VR_FAILED : r;
}

// ---- Contacts, calendar, notes ----

const unsigned IRMC_BITS[IRMC_PARTS] = {BACKUP_CONTACTS, BACKUP_CALENDAR, BACKUP_NOTES};

// After each IrMC part: its state, counters and items into the job, and
// the manifest written.
void irmc_part_done(void* context) {
  auto* job = static_cast<backup_job*>(context);
  for (const irmc_part& p : job->irmc.parts) {
    if (p.state.empty() || !p.wanted) continue;
    part_state* st = state_of(job, p.name);
    set_state(job, p.name, p.state.c_str(), p.why);
    st->count = p.count;
    bool done = p.state == "done";
    st->change_counter = done ? p.change_counter : "";
    st->database_id = done ? p.database_id : "";
  }
  for (const irmc_item& it : job->irmc.items) add_item(job, {it.kind, it.path, it.size, "", it.sha256});
  job->irmc.items.clear();
  (void)write_manifest(job);
}

// Before the first manifest of the run replaces the last one: the last
// run's change counters.
void prepare_irmc(backup_job* job) {
  job->irmc.folder = job->folder;
  job->irmc.dir = job->dir;
  job->irmc.after_part = irmc_part_done;
  job->irmc.context = job;
  job->irmc.line = &job->line;
  job->irmc.meter = &job->meter;
  for (int n = 0; n < IRMC_PARTS; ++n) job->irmc.parts[n].wanted = (job->parts & IRMC_BITS[n]) != 0;
  irmc_lastRun(&job->irmc, MANIFEST);
}

int keep_irmc(backup_job* job, folders_run* run) {
  bool wanted = false;
  for (const irmc_part& p : job->irmc.parts) wanted = wanted || p.wanted;
  if (!wanted) return VR_OK;
  int r = irmc_keep(run->session, &run->args, &job->irmc);
  for (const irmc_part& p : job->irmc.parts)
    if (p.state == "failed" && job->error.empty()) job->error = p.name;
  return r;
}

void collect_name(void* context, const char* entry) {
  if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0)
    static_cast<std::vector<std::string>*>(context)->push_back(entry);
}

// Temporary files a killed run left below DIR (the folder open as
// `folder`, at `path`): of our form, of a process that no longer runs, a
// regular file, and none the earlier manifest lists (a phone may name a
// file so). Reached by handle, never through a link.
void remove_stale_temps(backup_job* job, HFILE folder, const std::string& path, int depth) {
  std::vector<std::string> names;
  if (os_list_folder_at(folder, collect_name, &names) != NO_ERROR) return;
  uint32_t own = DosQueryProcessId();
  for (const std::string& name : names) {
    std::string at = path.empty() ? name : path + "/" + name;
    OS_PATH_INFO info{};
    uint32_t pid = 0;
    if (os_query_at(folder, name.c_str(), &info) != NO_ERROR) continue;
    HFILE inner = 0;
    bool dead = vtools_isTempName(name, &pid) && pid != own && !os_process_exists(pid);
    if (info.type == OS_PATH_FOLDER && path == MESSAGES_FOLDER && dead &&
        name == vtools_tempName(TAKEN_NAMES, pid)) {
      // The names a killed run took: its own folder, never the phone's.
      if (keep_removeFolder(folder, name) == NO_ERROR) ++job->cleaned;
    } else if (info.type == OS_PATH_FOLDER && depth < MAX_LOCAL_DEPTH &&
               os_open_folder_at(folder, name.c_str(), &inner) == NO_ERROR) {
      remove_stale_temps(job, inner, at, depth + 1);
      DosClose(inner);
    } else if (info.type == OS_PATH_FILE && dead && manifest_find(job->earlier, at) == nullptr &&
               os_remove_at(folder, name.c_str()) == NO_ERROR) {
      ++job->cleaned;
    }
  }
}

// Whether an item of the earlier manifest is still a regular file below
// DIR/TOP (files/ unless named; "" for DIR itself), each folder of its
// path opened by handle.
bool kept_locally(HFILE dir, const std::string& path, const std::string& top = FILES_FOLDER) {
  path_names p;
  if (path.empty() || path[0] == PATH_SEPARATOR_CHAR || path_split(path.c_str(), &p) != PATH_OK ||
      p.folder || p.names.empty() ||
      (top.empty() ? p.names.size() != 1 : p.names.size() < 2 || p.names[0] != top))
    return false;
  for (const std::string& n : p.names)
    if (path_checkName(n) != PATH_NAME_OK) return false;
  HFILE at = dir;
  bool ok = true;
  for (size_t k = 0; ok && k + 1 < p.names.size(); ++k) {
    HFILE inner = 0;
    ok = os_open_folder_at(at, p.names[k].c_str(), &inner) == NO_ERROR;
    if (at != dir) DosClose(at);
    at = ok ? inner : 0;
  }
  OS_PATH_INFO info{};
  ok = ok && os_query_at(at, p.names.back().c_str(), &info) == NO_ERROR &&
       info.type == OS_PATH_FILE;
  if (at != 0 && at != dir) DosClose(at);
  return ok;
}

// The part an item of another kind belongs to; "" for DIR/devinfo.txt,
// which any IrMC part fetches again.
// The part of an item of the kinds this program writes (its folder below
// DIR is the part's name); "" for none of them, and for DIR/devinfo.txt.
std::string part_of_item(const manifest_item& it) {
  if (it.kind == "message" || it.kind == "messages") return MESSAGES_FOLDER;
  if (it.kind == "contact") return "contacts";
  if (it.kind == "calendar") return "calendar";
  if (it.kind == "note") return "notes";
  if (it.kind != "irmc") return "";
  size_t slash = it.path.find('/');
  std::string part = slash == std::string::npos ? "" : it.path.substr(0, slash);
  return part == "contacts" || part == "calendar" || part == "notes" ? part : "";
}

bool part_runs(const backup_job* job, const std::string& name) {
  for (const part_name& p : PARTS)
    if (name == p.name) return (job->parts & p.bit) != 0;
  return false;
}

// A part this run leaves out keeps the last run's state and items (its
// files stay in DIR; an item whose file is gone, or that lies outside its
// part's folder, goes); the files part's own are carried at the end, as it
// marks them gone. The items go to the items file here: none is held.
void carry_parts(backup_job* job) {
  for (part_state& p : job->states) {
    auto e = job->earlier.parts.find(p.name);
    if (part_runs(job, p.name) || e == job->earlier.parts.end() || e->second.state.empty() ||
        e->second.state == "not reached")
      continue;
    const manifest_part& m = e->second;
    p.state = m.state;
    p.why = m.why;
    p.count = m.count < 0 ? 0 : m.count;
    p.change_counter = m.change_counter;
    p.database_id = m.database_id;
  }
  bool irmc = (job->parts & (BACKUP_CONTACTS | BACKUP_CALENDAR | BACKUP_NOTES)) != 0;
  for (const manifest_item& it : job->earlier.others) {
    std::string part = part_of_item(it);
    bool devinfo = it.kind == "irmc" && it.path == DEVINFO_NAME;
    bool carried = devinfo ? !irmc && kept_locally(job->folder, it.path, "")
                           : !part.empty() && !part_runs(job, part) &&
                                 kept_locally(job->folder, it.path, part);
    if (carried) add_item(job, {it.kind, it.path, it.size, it.time, it.sha256});
  }
  job->earlier.others.clear();
  job->earlier.others.shrink_to_fit();
}

// The files part's options and what the last run left: its manifest's
// files still in DIR, its temporary files gone.
void prepare_files(backup_job* job, const cli_args* args) {
  job->phone_zone = cli_value(args, OPT_PHONE_TZ);
  std::vector<const char*> folders;
  (void)cli_values(args, OPT_FOLDER, &folders);
  for (const char* f : folders) {
    path_names names;
    (void)path_split(f, &names);
    job->wanted.push_back(names.names);
  }
  (void)manifest_read(job->folder, &job->earlier);
  std::erase_if(job->earlier.files,
                [&](const manifest_file& f) { return !kept_locally(job->folder, f.path); });
  remove_stale_temps(job, job->folder, "", 0);
  job->progress.enabled = progress_terminalWanted(args->quiet);
  job->progress.several = true;
  job->progress.count_final = false;
  job->line.enabled = job->progress.enabled;
}

int prepare(folders_run* run) {
  auto* job = static_cast<backup_job*>(run->job);
  job->parts = backup_wantedParts(&run->args);
  job->device = run->args.device;
  job->dir = run->args.operands[0];
  job->started = now_text();
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &job->start_ms, sizeof job->start_ms);
  for (const part_name& p : PARTS) {
    job->states.push_back({p.name, "", "", 0, "", ""});
    if (!(job->parts & p.bit)) set_state(job, p.name, "skipped", "not asked for");
  }
  APIRET rc = DosCreateDir(job->dir.c_str(), nullptr);
  // A link DIR names is followed: the user named it.
  std::vector<char> target(PATH_MAX + 1);
  if (rc == NO_ERROR || rc == EEXIST)
    rc = os_follow_links(job->dir.c_str(), target.data(), target.size());
  if (rc == NO_ERROR) rc = os_open_folder(target.data(), &job->folder);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not open or make the folder %s: %s.\n", job->dir.c_str(),
                 os_errorText(static_cast<int>(rc)));
    return VR_OPEN;
  }
  prepare_files(job, &run->args);
  if (keep_begin(job->folder, ITEMS_NAME, &job->items) != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not create a file in %s: %s.\n", job->dir.c_str(),
                 os_errorText(static_cast<int>(job->items.rc)));
    return VR_FAILED;
  }
  carry_parts(job);
  prepare_irmc(job);
  if (write_manifest(job) != VR_OK) return VR_FAILED;
  run->session->before_switch = in_command_mode;
  run->session->before_switch_context = job;
  return VR_OK;
}

// The run's summary on stderr: each part's state and counts, the bytes
// and the time.
void summary(const backup_job* job) {
  std::string line;
  for (const part_state& p : job->states) {
    // A part not asked for is "skipped", whatever the last run left of it.
    bool asked = part_runs(job, p.name);
    line += std::string(line.empty() ? "" : "; ") + p.name + ": " +
            (!asked ? "skipped" : p.state.empty() ? "not reached" : p.state);
    if (!asked) continue;
    if (std::strcmp(p.name, "files") == 0 && (job->parts & BACKUP_FILES)) {
      line += ", " + std::to_string(job->fetched) + " fetched (" + std::to_string(job->bytes) +
              " bytes), " + std::to_string(job->unchanged) + " unchanged";
      long gone = 0;
      for (const item& it : carried_files(job)) gone += it.gone_since.empty() ? 0 : 1;
      if (gone > 0) line += ", " + std::to_string(gone) + " gone from the phone (kept)";
      if (job->cleaned > 0)
        line += ", " + std::to_string(job->cleaned) + " temporary files of a killed run removed";
    } else if (p.state == "done") {
      line += ", " + std::to_string(p.count) + " kept";
      for (const irmc_part& i : job->irmc.parts)
        if (i.name != nullptr && std::strcmp(i.name, p.name) == 0 && i.unchanged)
          line += " (unchanged)";
    }
  }
  uint32_t now = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &now, sizeof now);
  char size[32], took[32];
  progress_formatSize(job->bytes, size, sizeof size);
  progress_formatDuration(progress_elapsed(job->start_ms, now), took, sizeof took);
  std::fprintf(stderr, "%s; %s in %s\n", line.c_str(), size, took);
}

int operate(folders_run* run) {
  auto* job = static_cast<backup_job*>(run->job);
  int r = VR_OK;
  if (job->parts & BACKUP_FILES) {
    r = keep_files(job, run->session);
    if (r != VR_OK && job->error.empty()) job->error = "files";
  }
  // After a line lost or an interrupt the later parts are not reached.
  if (!walk_endsSession(r)) {
    int i = keep_irmc(job, run);
    if (r == VR_OK) r = i;
  }
  job->ended = now_text();
  int w = write_manifest(job);
  end_line(job);
  if (os_interrupted() == 0) summary(job);  // else the interrupt's line
  if (r == VR_OK) r = w;
  if (r == VR_OK && !job->error.empty()) r = VR_FAILED;
  return r;
}

void interrupted(folders_run* run) {
  auto* job = static_cast<backup_job*>(run->job);
  progress_interrupted(job->meter.drawn,
                       "interrupted: the manifest says what was kept\n");
  if (job->folder == 0) return;
  for (part_state& p : job->states)
    if (p.state.empty()) p = {p.name, "failed", "interrupted", 0, "", ""};
  (void)write_manifest(job);
}

const folders_program BACKUP_RUN = {&BACKUP_PROGRAM, interrupted, backup_checkLine,
                                    prepare,         operate,     true};

}  // namespace

int backup_checkLine(const cli_args* args) {
  for (char opt : {OPT_ONLY, OPT_SKIP}) {
    const char* list = cli_value(args, opt);
    unsigned parts = 0;
    if (list != nullptr && !backup_parts(list, &parts)) {
      std::fprintf(stderr,
                   "ERR: Unknown part in \"%s\": the parts are files, contacts, calendar, notes "
                   "and messages.\n",
                   list);
      return CLI_STATUS_USAGE;
    }
  }
  std::vector<const char*> folders;
  if (!cli_values(args, OPT_FOLDER, &folders)) {
    std::fprintf(stderr, "ERR: Too many options with values.\n");
    return CLI_STATUS_USAGE;
  }
  for (const char* f : folders) {
    const char* rest = nullptr;
    if (!cli_acceptPath(f, &rest)) return CLI_STATUS_USAGE;
  }
  return folders_zoneAccepted(cli_value(args, OPT_PHONE_TZ)) ? CLI_STATUS_OK : CLI_STATUS_USAGE;
}

unsigned backup_wantedParts(const cli_args* args) {
  const char* only = cli_value(args, OPT_ONLY);
  const char* skip = cli_value(args, OPT_SKIP);
  unsigned parts = BACKUP_ALL;
  if (only != nullptr) (void)backup_parts(only, &parts);
  unsigned skipped = 0;
  if (skip != nullptr) (void)backup_parts(skip, &skipped);
  return parts & ~skipped;
}

bool backup_parts(const std::string& list, unsigned* parts) {
  *parts = 0;
  for (size_t from = 0;;) {
    size_t comma = list.find(',', from);
    std::string name = list.substr(from, comma == std::string::npos ? comma : comma - from);
    bool known = false;
    for (const part_name& p : PARTS)
      if (name == p.name) {
        *parts |= p.bit;
        known = true;
      }
    if (!known) return false;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

void backup_usage() { cli_printHelp("vorn_backup", &BACKUP_HELP); }

int backup_main(int argc, char** argv) {
  backup_job job;
  int status = folders_main(&BACKUP_RUN, argc, argv, &job);
  keep_drop(&job.items);  // the manifest holds them
  if (job.folder != 0) DosClose(job.folder);
  return status;
}
