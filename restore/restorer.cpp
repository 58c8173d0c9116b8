#include "restore/restorer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/backer.h"
#include "backup/manifest.h"
#include "cli/folders.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "restore/entries.h"

namespace {

constexpr char OPT_ONLY = BACKUP_OPT_ONLY;
constexpr char OPT_SKIP = BACKUP_OPT_SKIP;
constexpr char OPT_FOLDER = BACKUP_OPT_FOLDER;
constexpr char OPT_PHONE_TZ = BACKUP_OPT_PHONE_TZ;
constexpr char OPT_REPLACE = 5;
constexpr char OPT_DRY_RUN = 6;
const cli_option RESTORE_OPTIONS[] = {{OPT_ONLY, "only", true},
                                      {OPT_SKIP, "skip", true},
                                      {OPT_FOLDER, "folder", true},
                                      {OPT_PHONE_TZ, "phone-tz", true},
                                      {OPT_REPLACE, "replace", false},
                                      {OPT_DRY_RUN, "dry-run", false},
                                      {0, nullptr, false}};
constexpr int OPERANDS = 2;  // DEVICE DIR
constexpr char FILES_FOLDER[] = "files";
// A local tree this deep is no backup (a loop of bind mounts).
constexpr size_t MAX_DEPTH = 64;

const cli_help RESTORE_HELP = {
    {"[OPTIONS] DEVICE DIR", nullptr, nullptr},
    "Brings back to the phone what the backup folder DIR (made by vorn_backup) holds\n"
    "and the phone lacks: the files below DIR/files that the phone does not have\n"
    "are sent with their times, their folders made; the contacts, calendar entries\n"
    "and notes it lacks are added one by one (IrMC's LUID store, or Object Push).\n"
    "A file or entry the phone has in another version is left alone (and said)\n"
    "unless --replace. Nothing on the phone is deleted. Messages are not written\n"
    "back.\n",
    "      --dry-run            print what would be sent and what is left alone, and\n"
    "                           send nothing\n"
    "      --replace            send the backup's copy over a file (or an entry of\n"
    "                           the same LUID) the phone has in another version\n"
    "      --folder F           only the phone's folder F (repeatable)\n"
    "      --only PARTS         only these parts (files,contacts,calendar,notes,messages)\n"
    "      --skip PARTS         all parts but these\n"
    "      --phone-tz ZONE      the zone of the phone's local times (Europe/Berlin);\n"
    "                           default: this computer's\n",
    "no progress line"};

const cli_program RESTORE_PROGRAM = {"vorn_restore", RESTORE_OPTIONS, OPERANDS,
                                     OPERANDS,       restore_usage,   "A DIR is needed.",
                                     nullptr,        CLI_STATUS_USAGE};

// One entry of a local folder of the backup.
struct local_entry {
  std::string name;  // in the local code set, checked by the path rule
  bool folder = false;
};

struct restore_job {
  unsigned parts = BACKUP_ALL;
  bool dry_run = false;
  bool replace = false;
  const char* phone_zone = nullptr;
  std::vector<std::vector<std::string>> wanted;  // --folder, each as names
  std::string dir;
  HFILE folder = 0;       // DIR
  HFILE files = 0;        // DIR/files; 0 when the backup has none
  manifest_earlier kept;  // what the backup's manifest says
  entries_job entries;    // contacts, calendar, notes
  // The progress line of the files sent, and the meter of the one under
  // way while its line may be drawn.
  progress_run progress = {false, PROGRESS_SENT};
  progress_meter meter;
  bool metering = false;
  vorn_session* session = nullptr;
  // The counts of the files part.
  long sent = 0, replaced = 0, present = 0, left = 0, not_sent = 0, made = 0;
  uint64_t bytes = 0;
  bool lost = false;  // the session ended, or the walk no longer knows where it is
  int result = VR_OK;
};

// A manifest time ("2021-03-04T05:06:07Z", or without the Z for a phone's
// local time) as a listing would give it.
listing_time manifest_time(const std::string& iso) {
  std::string text;
  for (char c : iso)
    if (c != '-' && c != ':') text.push_back(c);
  return listing_timeOf(text);
}

// ---- The local side ----

// A phone path of the names, as the plan shows it ("Pictures/a.jpg").
std::string shown_path(const std::vector<std::string>& names) {
  return path_joined(names, 0, names.size());
}

std::string manifest_path(const std::vector<std::string>& names) {
  return std::string(FILES_FOLDER) + "/" + shown_path(names);
}

// Whether a name may go to the phone: the path rule, and a form in the
// phone's 16-bit names; false after the "ERR: " line.
bool sendable(const std::string& name, const std::string& shown) {
  if (path_checkName(name) != PATH_NAME_OK) {
    std::fprintf(stderr, "ERR: Skipped %s: the name cannot be one on the phone.\n",
                 listing_printable(shown).c_str());
    return false;
  }
  if (!cp_converts_to_units(name.c_str())) {
    cli_reportUnconvertible(listing_printable(shown).c_str());
    return false;
  }
  return true;
}

void collect_name(void* context, const char* entry) {
  if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0)
    static_cast<std::vector<std::string>*>(context)->push_back(entry);
}

// Whether a name is a temporary file a backup run left (not one the
// manifest lists: a phone may name a file so).
bool left_by_a_run(const restore_job* job, const std::vector<std::string>& path) {
  uint32_t pid = 0;
  return vtools_isTempName(path.back(), &pid) &&
         manifest_find(job->kept, manifest_path(path)) == nullptr;
}

// The entries of a local folder of the backup that may be sent, files
// first, then folders, each by name; one that may not is reported and
// counted not sent. False when the folder cannot be read.
bool read_local(restore_job* job, HFILE handle, const std::vector<std::string>& path,
                std::vector<local_entry>* out) {
  std::vector<std::string> names;
  APIRET rc = os_list_folder_at(handle, collect_name, &names);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not read local folder %s/%s/%s: %s.\n", job->dir.c_str(),
                 FILES_FOLDER, shown_path(path).c_str(), os_errorText(static_cast<int>(rc)));
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::vector<std::string> at = path;
    at.push_back(name);
    if (left_by_a_run(job, at)) continue;
    if (!sendable(name, shown_path(at))) {
      ++job->not_sent;
      continue;
    }
    OS_PATH_INFO info{};
    rc = os_query_at(handle, name.c_str(), &info);
    if (rc != NO_ERROR || (info.type != OS_PATH_FILE && info.type != OS_PATH_FOLDER)) {
      const char* why = rc != NO_ERROR              ? os_errorText(static_cast<int>(rc))
                        : info.type == OS_PATH_LINK ? "a symbolic link is not followed"
                                                    : "not a regular file";
      std::fprintf(stderr, "ERR: Skipped %s: %s.\n", shown_path(at).c_str(), why);
      ++job->not_sent;
      continue;
    }
    out->push_back({name, info.type == OS_PATH_FOLDER});
  }
  std::stable_partition(out->begin(), out->end(), [](const local_entry& e) { return !e.folder; });
  return true;
}

// --folder: whether `path` lies in a folder named (or none was named), and
// whether it leads to one.
bool inside_wanted(const restore_job* job, const std::vector<std::string>& path) {
  if (job->wanted.empty()) return true;
  for (const auto& w : job->wanted)
    if (w.size() <= path.size() && std::equal(w.begin(), w.end(), path.begin())) return true;
  return false;
}

bool toward_wanted(const restore_job* job, const std::vector<std::string>& path) {
  for (const auto& w : job->wanted)
    if (path.size() < w.size() && std::equal(path.begin(), path.end(), w.begin())) return true;
  return false;
}

// ---- The plan and the report ----

void say(const restore_job* job, const char* planned, const char* done, const std::string& what) {
  std::printf("%s %s\n", job->dry_run ? planned : done, what.c_str());
}

std::string size_text(const listing_entry& e) {
  return e.size.plain ? std::to_string(e.size.bytes) + " bytes" : "no size";
}

std::string time_text(bool timed, int64_t seconds) {
  std::string t = timed ? times_shortLocal(seconds) : "";
  return t.empty() ? "no time" : t;
}

// What the backup's copy of a file is: its size, and its time (the
// manifest's when it gives the file's size, else the local file's).
struct local_file {
  HFILE handle = 0;
  uint64_t size = 0;
  int64_t seconds = -1;
};

bool open_local(restore_job* job, HFILE folder, const std::vector<std::string>& path,
                local_file* f) {
  APIRET rc = os_open_file_at(folder, path.back().c_str(), OS_AT_READ, &f->handle);
  OS_PATH_INFO info{};
  if (rc == NO_ERROR) rc = os_query_handle(f->handle, &info);
  if (rc == NO_ERROR && info.type != OS_PATH_FILE) rc = OS_NOT_A_FILE;
  if (rc != NO_ERROR) {
    const char* why = rc == OS_IS_LINK      ? "a symbolic link is not followed"
                      : rc == OS_NOT_A_FILE ? "not a regular file"
                                            : os_errorText(static_cast<int>(rc));
    std::fprintf(stderr, "ERR: Skipped %s: %s.\n", shown_path(path).c_str(), why);
    if (f->handle != 0) DosClose(f->handle);
    f->handle = 0;
    return false;
  }
  f->size = info.size;
  f->seconds = info.modified;
  const manifest_file* k = manifest_find(job->kept, manifest_path(path));
  int64_t seconds = 0;
  listing_time t = k != nullptr ? manifest_time(k->time) : listing_time{};
  if (k != nullptr && k->size == f->size && times_seconds(&t, job->phone_zone, &seconds))
    f->seconds = seconds;
  return true;
}

// Why the phone's copy is another version than the backup's; "" when it
// is the same: what the listing gives of its size and time matches (one of
// them at least).
std::string differs(const restore_job* job, const listing_entry& e, const local_file& f) {
  int64_t seconds = 0;
  bool timed = times_seconds(&e.modified, job->phone_zone, &seconds);
  bool size_ok = !e.size.plain || e.size.bytes == f.size;
  bool time_ok = !timed || seconds == f.seconds;
  if (size_ok && time_ok && (e.size.plain || timed)) return "";
  return "the phone has another version (" + size_text(e) + " of " + time_text(timed, seconds) +
         "; the backup's: " + std::to_string(f.size) + " bytes of " + time_text(true, f.seconds) +
         ")";
}

// ---- The phone side ----

// ASCII letters in lower case: how a phone that folds case sees a name.
std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The phone's entry whose name differs from `local` in case alone; a phone
// that folds case would take a PUT of `local` for it.
const listing_entry* in_another_case(const std::vector<listing_entry>& entries,
                                     const std::string& local) {
  std::string utf8;
  if (!listing_nameOfLocal(local, &utf8)) return nullptr;
  for (const listing_entry& e : entries)
    if (!e.parent && e.name != utf8 && folded(e.name) == folded(utf8)) return &e;
  return nullptr;
}

const listing_entry* listed(const std::vector<listing_entry>& entries, const std::string& local,
                            bool folder) {
  std::string utf8;
  if (!listing_nameOfLocal(local, &utf8)) return nullptr;
  for (const listing_entry& e : entries)
    if (!e.parent && e.folder == folder && e.name == utf8) return &e;
  return nullptr;
}

bool succeeded(int r, const vorn_session* s) {
  return r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
}

void note_result(restore_job* job, int r) {
  if (r != VR_OK && job->result == VR_OK) job->result = r;
  if (folders_sessionEnded(r)) job->lost = true;
}

// Sends the backup's copy into the current folder of the phone.
int send_file(restore_job* job, const local_file& f, const std::vector<std::string>& path,
              const std::string& where) {
  vorn_session* s = job->session;
  s->transfer = vorn_transfer{};
  s->transfer.file = f.handle;
  s->transfer.modified =
      f.seconds >= OBEX_TIME_FIRST && f.seconds <= OBEX_TIME_LAST ? f.seconds : -1;
  ++job->progress.index;
  ++job->progress.count;  // the files are learnt one folder at a time
  progress_begin(&job->meter, &job->progress, shown_path(path).c_str(),
                 static_cast<int64_t>(f.size));
  // Fed only when it draws: without a line, the transfer watches nothing.
  s->transfer.progress = job->progress.enabled ? progress_hook : nullptr;
  s->transfer.progress_context = &job->meter;
  job->metering = true;
  int r = vtools_putFile(s, path.back().c_str(), f.size);
  APIRET read_result = s->transfer.read_result;
  if (r == VR_INTERRUPTED) return r;  // the interrupt's line clears the meter's
  job->meter.done = s->transfer.bytes;
  s->transfer = vorn_transfer{};
  job->metering = false;
  progress_end(&job->meter, succeeded(r, s));
  if (succeeded(r, s)) {
    job->bytes += f.size;
    return VR_OK;
  }
  if (read_result != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not read local file %s/%s/%s. %s.\n", job->dir.c_str(),
                 FILES_FOLDER, shown_path(path).c_str(),
                 read_result == BODY_SOURCE_SHORT  ? "It got shorter while it was sent"
                 : read_result == BODY_SOURCE_LONG ? "It got longer while it was sent"
                                                   : os_errorText(static_cast<int>(read_result)));
  } else {
    folders_report(s, r, "could not store " + path.back(), where);
  }
  (void)vtools_abortIfUnderway(s, r);
  return r != VR_OK ? r : VR_FAILED;
}

// One file of the backup against the phone's folder (`entries`; none when
// the folder is new). `entered`: the phone is in that folder (not so for a
// folder a dry run would make).
void restore_file(restore_job* job, HFILE folder, const std::vector<std::string>& path,
                  const std::vector<listing_entry>& entries, const std::string& where,
                  bool entered) {
  std::string shown = shown_path(path);
  if (listed(entries, path.back(), true) != nullptr) {
    ++job->left;
    say(job, "leave", "left", shown + ": the phone has a folder of that name");
    return;
  }
  const listing_entry* other = listed(entries, path.back(), false) == nullptr
                                   ? in_another_case(entries, path.back())
                                   : nullptr;
  if (other != nullptr) {
    ++job->left;
    say(job, "leave", "left",
        shown + ": the phone has " + path_shownName(other->name) + ", the name in another case");
    return;
  }
  local_file f;
  if (!open_local(job, folder, path, &f)) {
    ++job->not_sent;
    return;
  }
  const listing_entry* e = listed(entries, path.back(), false);
  std::string why = e != nullptr ? differs(job, *e, f) : "";
  if (e != nullptr && why.empty()) {
    ++job->present;
  } else if (e != nullptr && !job->replace) {
    ++job->left;
    say(job, "leave", "left", shown + ": " + why);
  } else if (!entered) {
    ++(e != nullptr ? job->replaced : job->sent);
    job->bytes += f.size;
    say(job, e != nullptr ? "replace" : "send", "", shown);
  } else {
    int r = send_file(job, f, path, where);
    note_result(job, r);
    if (r == VR_OK) {
      ++(e != nullptr ? job->replaced : job->sent);
      say(job, "", e != nullptr ? "replaced" : "sent", shown);
    } else {
      ++job->not_sent;
    }
  }
  DosClose(f.handle);
}

void restore_folder(restore_job* job, HFILE folder, const std::vector<std::string>& path,
                    const std::string& where, bool listed_here, bool entered);

// A folder of the backup: entered on the phone, or made there when it has
// none (a dry run only says so), filled, and left again.
void restore_subfolder(restore_job* job, HFILE parent, const std::vector<std::string>& path,
                       const std::vector<listing_entry>& entries, const std::string& where,
                       bool entered) {
  vorn_session* s = job->session;
  std::string shown = shown_path(path);
  if (listed(entries, path.back(), false) != nullptr) {
    ++job->left;
    say(job, "leave", "left", shown + "/: the phone has a file of that name");
    return;
  }
  const listing_entry* other = listed(entries, path.back(), true) == nullptr
                                   ? in_another_case(entries, path.back())
                                   : nullptr;
  if (other != nullptr) {
    ++job->left;
    say(job, "leave", "left",
        shown + "/: the phone has " + path_shownName(other->name) + ", the name in another case");
    return;
  }
  HFILE handle = 0;
  APIRET rc = os_open_folder_at(parent, path.back().c_str(), &handle);
  if (rc != NO_ERROR) {
    std::fprintf(
        stderr, "ERR: Skipped %s/: %s.\n", shown.c_str(),
        rc == OS_IS_LINK ? "a symbolic link is not followed" : os_errorText(static_cast<int>(rc)));
    ++job->not_sent;
    return;
  }
  const listing_entry* e = listed(entries, path.back(), true);
  // Not so for a dry run's new folder, nor below one.
  bool inside = e != nullptr || (entered && !job->dry_run);
  int r = VR_OK;
  if (e != nullptr) {
    r = folders_enterListed(s, e->name, path.back(), where);
  } else if (inside) {
    r = vtools_makeFolder(s, path.back().c_str());
    if (r == VR_OK && !succeeded(r, s)) {
      folders_report(s, r, "could not create folder " + path.back(), where);
      r = VR_FAILED;
    }
  }
  if (r != VR_OK) {
    note_result(job, r);
    ++job->not_sent;
    DosClose(handle);
    return;
  }
  if (e == nullptr) {
    ++job->made;
    say(job, "make", "made", shown + "/");
  }
  restore_folder(job, handle, path, where + path.back() + "/", e != nullptr, inside);
  DosClose(handle);
  if (job->lost || !inside) return;
  r = vtools_setPathParent(s);
  if (succeeded(r, s)) return;
  folders_report(s, r, "could not go back up from " + path.back(), where);
  note_result(job, r != VR_OK ? r : VR_FAILED);
  job->lost = true;
}

// The backup's folder `path` (open as `folder`) against the phone's:
// `listed_here` when the phone has it (its listing asked for once),
// `entered` when the phone is in it.
void restore_folder(restore_job* job, HFILE folder, const std::vector<std::string>& path,
                    const std::string& where, bool listed_here, bool entered) {
  if (path.size() > MAX_DEPTH) {
    std::fprintf(stderr, "ERR: Folders nested too deep at %s.\n", shown_path(path).c_str());
    ++job->not_sent;
    return;
  }
  std::vector<local_entry> locals;
  if (!read_local(job, folder, path, &locals)) {
    ++job->not_sent;
    return;
  }
  std::vector<listing_entry> entries;
  if (listed_here) {
    int r = folders_list(job->session, folders_shown(where), &entries);
    if (r != VR_OK) {
      note_result(job, r);
      ++job->not_sent;
      return;
    }
  }
  for (const local_entry& l : locals) {
    std::vector<std::string> at = path;
    at.push_back(l.name);
    if (path.empty() && l.folder && l.name == PATH_IRMC_TOP) {
      say(job, "leave", "left", l.name + "/: the IrMC service's objects go back entry by entry");
      continue;
    }
    bool wanted = inside_wanted(job, at);
    if (l.folder && (wanted || toward_wanted(job, at)))
      restore_subfolder(job, folder, at, entries, where, entered);
    else if (!l.folder && wanted)
      restore_file(job, folder, at, entries, where, entered && !job->dry_run);
    if (job->lost) return;
  }
}

int restore_files(restore_job* job, vorn_session* s) {
  job->session = s;
  if (job->files == 0) return VR_OK;
  job->progress.several = true;
  job->progress.count_final = false;
  restore_folder(job, job->files, {}, "", true, true);
  job->progress.count_final = true;
  if (os_interrupted() == 0) progress_runEnd(&job->progress);
  if (job->result != VR_OK) return job->result;
  return job->not_sent > 0 ? VR_FAILED : VR_OK;
}

// ---- The run ----

// --folder F: each as the backup's names, which must lead to a folder or
// file of the backup; false after the "ERR: " line.
bool take_folders(restore_job* job, const cli_args* args) {
  std::vector<const char*> folders;
  (void)cli_values(args, OPT_FOLDER, &folders);
  for (const char* f : folders) {
    path_names names;
    (void)path_split(f, &names);
    HFILE at = job->files;
    bool found = at != 0;
    for (size_t k = 0; found && k < names.names.size(); ++k) {
      HFILE inner = 0;
      OS_PATH_INFO info{};
      found = os_query_at(at, names.names[k].c_str(), &info) == NO_ERROR &&
              (info.type == OS_PATH_FOLDER ||
               (info.type == OS_PATH_FILE && k + 1 == names.names.size()));
      if (found && info.type == OS_PATH_FOLDER)
        found = os_open_folder_at(at, names.names[k].c_str(), &inner) == NO_ERROR;
      if (at != job->files) DosClose(at);
      at = found && inner != 0 ? inner : 0;
    }
    if (at != 0 && at != job->files) DosClose(at);
    if (!found) {
      std::fprintf(stderr, "ERR: The backup holds no %s in %s/%s.\n", f, job->dir.c_str(),
                   FILES_FOLDER);
      return false;
    }
    job->wanted.push_back(names.names);
  }
  return true;
}

void summary(const restore_job* job);

int prepare(folders_run* run) {
  auto* job = static_cast<restore_job*>(run->job);
  job->parts = backup_wantedParts(&run->args);
  job->dry_run = cli_given(&run->args, OPT_DRY_RUN);
  job->progress.enabled = progress_terminalWanted(run->args.quiet) && !job->dry_run;
  job->replace = cli_given(&run->args, OPT_REPLACE);
  job->phone_zone = cli_value(&run->args, OPT_PHONE_TZ);
  job->dir = run->args.operands[0];
  // A link DIR names is followed: the user named it.
  std::vector<char> target(PATH_MAX + 1);
  APIRET rc = os_follow_links(job->dir.c_str(), target.data(), target.size());
  if (rc == NO_ERROR) rc = os_open_folder(target.data(), &job->folder);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not open the backup folder %s: %s.\n", job->dir.c_str(),
                 os_errorText(static_cast<int>(rc)));
    return VR_OPEN;
  }
  (void)manifest_read(job->folder, &job->kept);
  if (job->parts & BACKUP_FILES) {
    rc = os_open_folder_at(job->folder, FILES_FOLDER, &job->files);
    if (rc != NO_ERROR && rc != ENOENT) {
      std::fprintf(stderr, "ERR: Could not open the folder %s/%s: %s.\n", job->dir.c_str(),
                   FILES_FOLDER, os_errorText(static_cast<int>(rc)));
      return VR_OPEN;
    }
    if (rc != NO_ERROR) job->files = 0;
    if (!take_folders(job, &run->args)) return VR_OPEN;
  }
  job->entries.dry_run = job->dry_run;
  job->entries.replace = job->replace;
  job->entries.kept = &job->kept;
  if (!entries_read(&job->entries, job->folder, job->dir, job->parts)) return VR_OPEN;
  bool files = (job->parts & BACKUP_FILES) && job->files != 0;
  if (!files && !entries_any(&job->entries)) {
    summary(job);  // nothing to bring back: the phone is not asked
    return FOLDERS_DONE;
  }
  // Without files the first connection is only the way in: the entries
  // connect again to their own service, which a phone may lack.
  if (!files) {
    run->target = nullptr;
    run->target_len = 0;
  }
  return VR_OK;
}

// The run's summary on stderr: what each part did, and that messages are
// not written back.
void summary(const restore_job* job) {
  bool dry = job->dry_run;
  if (job->parts & BACKUP_FILES) {
    std::fprintf(stderr, "files: %ld %s (%llu bytes), %ld %s, %ld already there, %ld %s", job->sent,
                 dry ? "to send" : "sent", static_cast<unsigned long long>(job->bytes),
                 job->replaced, dry ? "to replace" : "replaced", job->present, job->left,
                 dry ? "to leave alone" : "left alone");
    if (job->not_sent > 0) std::fprintf(stderr, ", %ld not sent", job->not_sent);
    std::fprintf(stderr, "; ");
  }
  std::string entries = entries_summary(&job->entries);
  if (!entries.empty()) std::fprintf(stderr, "%s; ", entries.c_str());
  std::fprintf(stderr, "messages: ");
  if (job->kept.messages >= 0) std::fprintf(stderr, "%ld in the backup, ", job->kept.messages);
  std::fprintf(stderr, "not written back%s\n", dry ? "; a dry run: nothing sent" : "");
}

int operate(folders_run* run) {
  auto* job = static_cast<restore_job*>(run->job);
  int r = VR_OK;
  if (job->parts & BACKUP_FILES) r = restore_files(job, run->session);
  if (!folders_sessionEnded(r)) {
    int e = entries_restore(&job->entries, run->session, &run->args);
    if (r == VR_OK) r = e;
  }
  std::fflush(stdout);
  if (os_interrupted() != 0) return VR_INTERRUPTED;  // the interrupt's line says it
  summary(job);
  return r;
}

// What an interrupt says was brought back: the files, and the entries.
void interrupted(folders_run* run) {
  auto* job = static_cast<const restore_job*>(run->job);
  long entries = 0;
  for (const entries_part& p : job->entries.parts) entries += p.added + p.replaced;
  std::string line = "interrupted: " + std::to_string(job->sent) + " files sent, " +
                     std::to_string(job->replaced) + " replaced, " + std::to_string(entries) +
                     " entries added or changed\n";
  progress_interrupted(job->metering && job->meter.drawn, line.c_str());
}

// Each step aborts what it left under way itself.
const folders_program RESTORE_RUN = {&RESTORE_PROGRAM, interrupted, backup_checkLine,
                                     prepare,          operate,     false};

}  // namespace

void restore_usage() { cli_printHelp("vorn_restore", &RESTORE_HELP); }

int restore_main(int argc, char** argv) {
  restore_job job;
  int status = folders_main(&RESTORE_RUN, argc, argv, &job);
  if (job.files != 0) DosClose(job.files);
  if (job.folder != 0) DosClose(job.folder);
  return status;
}
