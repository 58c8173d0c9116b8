#include "get/getter.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "cli/folders.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = VR_FAILED;

constexpr char TEMP_SUFFIX[] = ".part";
static_assert(sizeof TEMP_SUFFIX - 1 == VTOOLS_TEMP_SUFFIX_LEN);
constexpr size_t MAX_PID_DIGITS = 10;  // a 32-bit process id

constexpr char OPT_OUTPUT = 'o';
constexpr char OPT_TREE = 'r';
constexpr char OPT_PRESERVE = 'p';
constexpr char OPT_UPDATE = 'u';
constexpr char OPT_SKIP_EXISTING = 1;  // long names only
constexpr char OPT_PHONE_TZ = 2;
constexpr char TO_STDOUT[] = "-";
constexpr char STDOUT_SHOWN[] = "standard output";

constexpr char SAVED_EARLIER[] = "It was saved from another path in this run";

const cli_option GET_OPTIONS[] = {{OPT_OUTPUT, "output", true},
                                  {OPT_TREE, nullptr, false},
                                  {OPT_PRESERVE, "preserve", false},
                                  {OPT_UPDATE, "update", false},
                                  {OPT_SKIP_EXISTING, "skip-existing", false},
                                  {OPT_PHONE_TZ, "phone-tz", true},
                                  {0, nullptr, false}};

void wrong_count(int argc) {
  // This line stays word for word: scripts match it.
  std::printf("ERR: Wrong argc : %d.\n", argc);
  get_usage();
}

const cli_help GET_HELP = {
    {"[OPTIONS] DEVICE PATH...", "[OPTIONS] -r DEVICE FOLDER", nullptr},
    "Fetches each PATH of the phone on DEVICE into the current directory, named\n"
    "after its last part; with -r, FOLDER and everything below it into a local\n"
    "folder of its name. A local file is replaced only by a file that came whole.\n",
    "  -o, --output FILE        save as FILE (- for standard output); an existing\n"
    "                           folder takes every PATH; with -r, the folder to fill\n"
    "  -r                       fetch FOLDER and everything below it\n"
    "  -p, --preserve           keep the phone's time of each PATH (its folder is\n"
    "                           listed); -r always keeps them\n"
    "  -u, --update             fetch only files whose local copy differs in size\n"
    "                           or time from the listing's\n"
    "      --skip-existing      never replace a local file\n"
    "      --phone-tz ZONE      the zone of the phone's local times (Europe/Berlin);\n"
    "                           default: this computer's\n",
    "no progress line"};

const cli_program GET_PROGRAM = {"vorn_get", GET_OPTIONS,         2,           CLI_NO_LIMIT,
                                 get_usage,  "A PATH is needed.", wrong_count, STATUS_USAGE};

// The names in one local folder that look like temporary files, read once
// for all the files a run saves there: a tree's folder of 30000 files is
// not read again for each of them.
struct temp_names {
  std::string folder;
  bool read = false;
  std::vector<std::string> names;
};

// Where a local file goes: the entry `name` of the open folder `folder`
// (everything is made, renamed and removed relative to it, never through a
// link there); `shown` is its path in the messages, `meter` the name the
// progress line gives it ("": `shown`).
struct local_place {
  HFILE folder;
  std::string name;
  std::string shown;
  std::string meter;
};

// Removes the temporary files of the place's name that ended runs left (as
// get_removeStaleTemps), the folder's names read once into `known`.
int remove_stale_temps(const local_place& place, uint32_t own_pid, temp_names* known);

// One run's connection and what it has done so far.
struct get_run {
  vorn_session* s = nullptr;
  progress_run progress;  // the progress line's run: every file of the command line
  // -r: folders the listings named that the walk has not come to yet; while
  // there are any, more files may come than the listings so far named.
  uint32_t unlisted = 0;
  int saved = 0;  // files saved so far
  // The local paths the command line's paths saved so far: a later path of
  // the same local name is not fetched over the earlier file. With -o DIR
  // they may come from any folder of the phone. -r keeps its names per
  // folder instead (tree_level).
  std::set<std::string> saved_paths;
  bool keep_times = false;           // -p (-r keeps them always)
  bool update = false;               // -u
  bool skip_existing = false;        // --skip-existing
  const char* phone_zone = nullptr;  // --phone-tz; nullptr: the computer's zone
  bool output_folder = false;        // -o names an existing folder: every PATH goes into it
  int skipped = 0;                   // files not fetched: -u found them unchanged, or there
  bool line_lost = false;    // the phone is gone: nothing more can be fetched
  bool moved = false;        // a folder was entered to tell it from a file
  bool pipe_closed = false;  // standard output's reader went away
  temp_names temps;          // of the folder saved into last
  // What an interrupt says was kept, made before each transfer, and
  // whether a progress line is on the terminal to clear first.
  std::string interrupt_line = "interrupted: nothing saved\n";
  bool interrupt_clears_line = false;
};

// What ends the run's OBEX session, noted; the result unchanged: a lost
// line, an interrupt, and an exchange after which the answers may belong to
// other requests (one that timed out: its answer may still come; an answer
// to no request), as a later file must never get another one's bytes.
int noted(get_run* g, int result) {
  if (folders_sessionEnded(result)) g->line_lost = true;
  return result;
}

void interrupted(folders_run* run) {
  const get_run* g = static_cast<const get_run*>(run->job);
  progress_interrupted(g->interrupt_clears_line, g->interrupt_line.c_str());
}

// Whether something of that name is there (for the interrupt line).
bool exists(const local_place& place) {
  OS_PATH_INFO info{};
  return os_query_at(place.folder, place.name.c_str(), &info) == NO_ERROR;
}

void prepare_interrupt_line(get_run* g, const std::string& shown, bool existed) {
  g->interrupt_line = g->saved == 0 ? "interrupted: nothing saved"
                                    : "interrupted: " + std::to_string(g->saved) + " saved, " +
                                          shown + " not saved";
  if (existed) g->interrupt_line += "; the existing " + shown + " is unchanged";
  g->interrupt_line += "\n";
}

// "ERR: 404 - Not Found : no file a.jpg in Pictures/"; another failure
// "ERR: 500 - Internal server error : file a.jpg in Pictures/".
std::string what_of(const vorn_session* s, int result, const std::string& name) {
  bool missing = result == 0 && vorn_response_code(&s->packet) == OBEX_RSP_NOT_FOUND;
  return (missing ? "no file " : "file ") + name;
}

void report_file(const vorn_session* s, int result, const std::string& name,
                 const std::string& where) {
  folders_report(s, result, what_of(s, result, name), where);
}

// The same line as a text, for later.
std::string file_line(const vorn_session* s, int result, const std::string& name,
                      const std::string& where) {
  return folders_reportLine(s, result, what_of(s, result, name), where);
}

void report_local(const char* what, const std::string& name, const char* reason) {
  std::fprintf(stderr, "ERR: Could not %s local file %s. %s.\n", what, name.c_str(), reason);
}

void report_local(const char* what, const std::string& name, APIRET rc) {
  report_local(what, name, os_errorText(static_cast<int>(rc)));
}

// The folder of a local path of the command line, opened into *folder
// with the path's last part in *name, links on the way followed (the user
// named the path); the failing call's result.
APIRET open_parent(const std::string& local, HFILE* folder, std::string* name) {
  size_t slash = local.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : local.substr(0, slash);
  *name = slash == std::string::npos ? local : local.substr(slash + 1);
  std::vector<char> target(PATH_MAX + 1);
  APIRET rc = os_follow_links(dir.c_str(), target.data(), target.size());
  return rc == NO_ERROR ? os_open_folder(target.data(), folder) : rc;
}

// A file's name on the phone: as the command line gave it (in the local
// code set) or as a listing gave it (UTF-8, sent as it is: the local form
// may have lost characters), and the name the messages give it.
struct phone_file {
  const char* name;
  const char* shown;
  bool listed;
  bool may_be_folder = false;              // a path of the command line, not below telecom/
  int64_t size = -1;                       // as the listing gave it; -1 none
  const listing_time* modified = nullptr;  // as the listing gave it; nullptr none
};

// Whether a name the phone would not GET is a folder of the current one:
// the SETPATH into it is answered SUCCESS (and the run is then in it).
bool is_folder(get_run* g, const phone_file& file) {
  int r = vtools_setPath(g->s, file.name, SETPATH_NO_CREATE);
  bool entered = r == VR_OK && vorn_response_code(&g->s->packet) == OBEX_RSP_SUCCESS;
  if (entered) g->moved = true;
  return entered;
}

// The phone refused the GET at once, with a final answer and no body:
// nothing is under way, and the name may be a folder's.
bool refused_at_once(const vorn_session* s, int result) {
  int32_t code = vorn_response_code(&s->packet);
  return result == VR_OK && code != OBEX_RSP_CONTINUE && code != OBEX_RSP_SUCCESS &&
         s->transfer.bytes == 0;
}

// "ERR: 404 - Not Found : no file a.jpg in Pictures/", or for a folder
// named without -r, what fetches it.
void report_refusal(get_run* g, int result, const phone_file& file, const std::string& where) {
  if (file.may_be_folder && refused_at_once(g->s, result)) {
    // The answer is read before the SETPATH that asks replaces it.
    std::string answer = folders_failureText(g->s, result);
    std::string line = file_line(g->s, result, file.shown, where);
    if (is_folder(g, file)) {
      std::fprintf(stderr, "ERR: %s: %s%s is a folder: vorn_get -r fetches it.\n", answer.c_str(),
                   where.c_str(), file.shown);
    } else {
      std::fputs(line.c_str(), stderr);
    }
    return;
  }
  report_file(g->s, result, file.shown, where);
}

// One GET by name into the transfer's file, with the progress line (the
// file named `meter_name` there); true when the last answer is SUCCESS.
// Reports the phone's failure.
bool receive(get_run* g, const phone_file& file, const std::string& shown, const std::string& where,
             const std::string& meter_name, progress_meter* meter) {
  vorn_session* s = g->s;
  progress_begin(meter, &g->progress, meter_name.c_str(), file.size);
  // Fed only when it draws: without a line, the transfer watches nothing.
  s->transfer.progress = g->progress.enabled ? progress_hook : nullptr;
  s->transfer.progress_context = meter;
  g->interrupt_clears_line = g->progress.enabled;
  int result = noted(g, file.listed ? vtools_getFileByListedName(s, file.name)
                                    : vtools_getFileByName(s, file.name));
  s->transfer.progress = nullptr;
  // The summary counts what came, also when no line was drawn.
  meter->done = s->transfer.bytes;
  bool ok = result == 0 && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
  if (!ok) {
    progress_end(meter, false);
    g->interrupt_clears_line = false;
    if (s->transfer.file == HANDLE_STDOUT && s->transfer.write_result == EPIPE) {
      g->pipe_closed = true;  // nothing to report: the reader has all it wanted
    } else if (s->transfer.write_result != NO_ERROR) {  // a full disk, a file size limit
      report_local("write", shown, s->transfer.write_result);
    } else {
      report_refusal(g, result, file, where);
    }
    (void)vtools_abortIfUnderway(s, result);
  }
  return ok;
}

// The phone's time of the file, in seconds: for a listed file (-r) the
// listing's, else the Time header of its answer, then the listing's (-p).
// False when neither gives a time that can be read.
bool phone_time(const get_run* g, const phone_file& file, int64_t* seconds) {
  listing_time header = listing_timeOf(g->s->transfer.received_time);
  const listing_time* first = file.listed ? file.modified : &header;
  const listing_time* second = file.listed ? &header : file.modified;
  if (first != nullptr && times_seconds(first, g->phone_zone, seconds)) return true;
  return second != nullptr && times_seconds(second, g->phone_zone, seconds);
}

// Whether the local file stays as it is, counted then: --skip-existing and
// anything of its name there; -u and a regular file of the listing's size
// and time (whole seconds). A listing without either is no match.
bool skipped(get_run* g, const phone_file& file, const local_place& place) {
  OS_PATH_INFO info{};
  // Not through a link: only a file of that very name is the copy.
  bool there = os_query_at(place.folder, place.name.c_str(), &info) == NO_ERROR;
  bool skip = there && g->skip_existing;
  int64_t seconds = 0;
  if (!skip && there && g->update && info.type == OS_PATH_FILE && file.size >= 0 &&
      file.modified != nullptr && times_seconds(file.modified, g->phone_zone, &seconds))
    skip = info.size == static_cast<uint64_t>(file.size) && info.modified == seconds;
  if (!skip) return false;
  ++g->skipped;
  ++g->progress.skipped;
  // Out of the run's count, so its summary tells the fetched from the failed.
  if (g->progress.count > 0) --g->progress.count;
  if (g->progress.index > 0) --g->progress.index;
  return true;
}

// GETs `name` of the current folder into the place (through a temporary
// file beside it in its folder, renamed into place when complete); true
// when saved (or left alone by -u or --skip-existing). Refused when `key`
// is among the names `saved` holds; it joins them once the file is saved.
bool transfer(get_run* g, const phone_file& file, const local_place& place,
              const std::string& where, std::set<std::string>* saved, const std::string& key) {
  if (place.name.size() > NAME_MAX) {
    report_local("create", place.shown, ENAMETOOLONG);
    return false;
  }
  if (saved->count(key) != 0) {
    report_local("create", place.shown, SAVED_EARLIER);
    return false;
  }
  if (skipped(g, file, place)) return true;
  vorn_session* s = g->s;
  // A run ended by SIGKILL left its temporary file; nobody else will.
  remove_stale_temps(place, DosQueryProcessId(), &g->temps);
  std::string temp = get_tempName(place.name, DosQueryProcessId());
  prepare_interrupt_line(g, place.shown, exists(place));
  APIRET rc = os_open_file_at(place.folder, temp.c_str(), OS_AT_CREATE_NEW, &s->transfer.file);
  if (rc != NO_ERROR) {
    s->transfer.file = 0;
    report_local("create", place.shown, rc);
    return false;
  }
  progress_meter meter;
  bool ok = receive(g, file, place.shown, where, place.meter.empty() ? place.shown : place.meter,
                    &meter);
  // A replaced file keeps its permission bits (and, as root, its owner).
  if (ok) (void)os_take_mode_at(place.folder, place.name.c_str(), s->transfer.file);
  // A time that cannot be set leaves the file as good as without one.
  int64_t seconds = 0;
  if (ok && phone_time(g, file, &seconds)) (void)os_set_modified(s->transfer.file, seconds);
  APIRET closed = DosClose(s->transfer.file);
  s->transfer.file = 0;
  // What failed with the local file, said once the progress line is gone.
  const char* failed = nullptr;
  if (ok && closed != NO_ERROR) {
    failed = "write";
    rc = closed;
  } else if (ok) {
    rc = os_rename_at(place.folder, temp.c_str(), place.folder, place.name.c_str());
    if (rc != NO_ERROR) failed = "create";
  }
  ok = ok && failed == nullptr;
  if (!ok) os_remove_at(place.folder, temp.c_str());
  progress_end(&meter, ok);
  g->interrupt_clears_line = false;
  if (failed != nullptr) report_local(failed, place.shown, rc);
  if (ok) {
    ++g->saved;
    saved->insert(key);
  }
  return ok;
}

// The same for a local path: into its folder, opened for the one file (the
// folders a "telecom/" path names made first where missing).
bool transfer(get_run* g, const phone_file& file, const std::string& local,
              const std::string& where, std::set<std::string>* saved, const std::string& key) {
  local_place place = {0, {}, local, {}};
  APIRET rc = get_makeFolders(local);
  if (rc == NO_ERROR) rc = open_parent(local, &place.folder, &place.name);
  if (rc != NO_ERROR) {
    report_local("create", local, rc);
    return false;
  }
  bool ok = transfer(g, file, place, where, saved, key);
  DosClose(place.folder);
  return ok;
}

// A path of the command line into `local`, held against the run's paths.
bool transfer(get_run* g, const phone_file& file, const std::string& local,
              const std::string& where) {
  return transfer(g, file, local, where, &g->saved_paths, local);
}

// The file straight to stdout (no temporary file: stdout gets only it).
bool transfer_to_stdout(get_run* g, const phone_file& file, const std::string& where) {
  prepare_interrupt_line(g, STDOUT_SHOWN, false);
  g->s->transfer.file = HANDLE_STDOUT;
  progress_meter meter;
  bool ok = receive(g, file, STDOUT_SHOWN, where, STDOUT_SHOWN, &meter);
  g->s->transfer.file = 0;
  progress_end(&meter, ok);
  if (ok) ++g->saved;
  return ok;
}

// The file straight into a device, a FIFO or a socket that -o names: it is
// no file to replace, and a temporary file renamed over it would replace it.
bool transfer_direct(get_run* g, const phone_file& file, const std::string& target,
                     const std::string& where) {
  HFILE handle = 0;
  uint32_t action = 0;
  APIRET rc = DosOpen(target.c_str(), &handle, &action, 0, FILE_NORMAL,
                      OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY, nullptr);
  if (rc != NO_ERROR) {
    report_local("create", target, rc);
    return false;
  }
  prepare_interrupt_line(g, target, false);
  g->s->transfer.file = handle;
  progress_meter meter;
  bool ok = receive(g, file, target, where, target, &meter);
  g->s->transfer.file = 0;
  APIRET closed = DosClose(handle);
  if (ok && closed != NO_ERROR) {
    report_local("write", target, closed);
    ok = false;
  }
  progress_end(&meter, ok);
  if (ok) ++g->saved;
  return ok;
}

// Where -o FILE puts the file: through a symbolic link to its target (as
// cp does), straight into a device, a FIFO or a socket.
bool transfer_to_output(get_run* g, const phone_file& file, const char* output,
                        const std::string& where) {
  if (std::strcmp(output, TO_STDOUT) == 0) return transfer_to_stdout(g, file, where);
  std::vector<char> target(PATH_MAX + 1);
  APIRET rc = os_follow_links(output, target.data(), target.size());
  if (rc != NO_ERROR) {
    report_local("create", output, rc);
    return false;
  }
  OS_PATH_INFO info{};
  if (os_query_path(target.data(), &info) == NO_ERROR && info.type == OS_PATH_OTHER)
    return transfer_direct(g, file, target.data(), where);
  return transfer(g, file, target.data(), where);
}

int64_t listed_size(const listing_entry& e) {
  return e.size.plain && e.size.bytes <= INT64_MAX ? static_cast<int64_t>(e.size.bytes) : -1;
}

// -p or -u for a path of the command line: the entry of the file `name`
// in the current folder's listing, read until it came (one listing at
// most for the path); *found false when the listing has no file of that
// name. False when the listing failed (reported).
bool listed_entry(get_run* g, const std::string& folder, const char* name, listing_entry* entry,
                  bool* found) {
  *found = false;
  std::string utf8;
  if (!listing_nameOfLocal(name, &utf8)) return true;
  if (noted(g, folders_stat(g->s, folders_shown(folder), utf8, entry, found)) != VR_OK)
    return false;
  if (entry->folder) *found = false;  // a folder of that name: no file's time
  return true;
}

// Fetches one path of the command line (already checked); true when saved.
bool fetch(get_run* g, const char* path, const char* output, bool* walked) {
  path_names names;
  (void)path_split(path, &names);  // checked before the port was opened
  std::vector<std::string> folders;
  std::string name;
  path_cutFile(names, &folders, &name);
  std::string joined = path_joined(folders, 0, folders.size());
  *walked = !folders.empty();
  if (name.empty()) {
    report_local("create", path, "The path names no file");
    return false;
  }
  std::string walked_to;
  if (*walked && noted(g, folders_enter(g->s, joined, &walked_to)) != VR_OK) {
    return false;
  }
  std::string where = *walked ? joined + "/" : "";
  int32_t target_len = 0;
  bool browsing = vtools_determineTarget(path, &target_len) == folder_browsing_uuid;
  phone_file named = {name.c_str(), name.c_str(), false, browsing};
  // The IrMC service has no listings: its times come with the answer alone.
  bool listed_ok = true;
  listing_entry e;
  if (browsing && (g->keep_times || g->update)) {
    bool found = false;
    listed_ok = listed_entry(g, where, name.c_str(), &e, &found);
    if (g->line_lost) return false;
    if (found) {
      named.size = listed_size(e);
      named.modified = &e.modified;
    }
  }
  g->moved = false;
  bool ok = output == nullptr  ? transfer(g, named, name, where)
            : g->output_folder ? transfer(g, named, std::string(output) + "/" + name, where)
                               : transfer_to_output(g, named, output, where);
  if (g->moved) *walked = true;  // the next path starts from the top again
  return ok && listed_ok;
}

// -r: what a listing adds to the files known, and whether more may come.
void learn(get_run* g, const std::vector<listing_entry>& entries) {
  for (const auto& e : entries) {
    if (e.folder) ++g->unlisted;
    else ++g->progress.count;
  }
  g->progress.count_final = g->unlisted == 0;
}

// -r: the walk has come to an entry. A folder is no longer to come, whether
// it is listed next or given up; a file is the next of the count.
void reached(get_run* g, const listing_entry& e) {
  if (!e.folder) {
    ++g->progress.index;
    return;
  }
  if (g->unlisted > 0) --g->unlisted;
  g->progress.count_final = g->unlisted == 0;
}

// -r: the local folder in hand at one level of the walk, held open while
// the walk is in it: everything in it is made, renamed and removed
// relative to that handle, so that a folder swapped for a link meanwhile
// takes nothing of the tree elsewhere.
struct tree_level {
  std::string local_dir;  // as the messages give it
  std::string name;       // in the folder above (the top: the path from here)
  HFILE folder = 0;       // once made (or found) and opened
  // The phone's time of the folder, from the listing above it: given once
  // everything in it is written (each write moves it). The top has none.
  bool timed = false;
  int64_t seconds = 0;
  // The local names saved or entered here, so that a later entry of one of
  // them (a listing that names it twice, two names of one local form) is
  // refused. No other listing can reach these local paths: they go with
  // the level, and the walk holds one folder's names a level, not the tree's.
  std::set<std::string> taken;
};

// -r: makes (or finds) the local folder a phone folder is fetched into and
// opens it into level->folder: the top by its path, the others by name in
// the folder above (`above`), never through a link; false after the
// message.
bool make_local_folder(tree_level* level, HFILE above) {
  const char* name = level->name.c_str();
  APIRET rc = above == 0 ? DosCreateDir(name, nullptr) : os_make_folder_at(above, name);
  // An existing folder is filled; a file in its place fails once, here,
  // rather than for every entry of the listing.
  if (rc == NO_ERROR || rc == static_cast<APIRET>(EEXIST))
    rc = above == 0 ? os_open_folder(name, &level->folder)
                    : os_open_folder_at(above, name, &level->folder);
  if (rc == NO_ERROR) return true;
  // A link in the tree's place would take the phone's files elsewhere.
  std::fprintf(stderr, "ERR: Could not create local folder %s. %s.\n", level->local_dir.c_str(),
               rc == OS_IS_LINK ? "It is a symbolic link" : os_errorText(static_cast<int>(rc)));
  return false;
}

// -r: the walk's visitor; one level per folder the walk is in.
struct tree_fetch {
  get_run* g;
  std::vector<tree_level> levels;
  bool ok = true;  // nothing failed so far
};

// A listed folder: its local folder is made once its listing has come.
int fetch_folder_entry(tree_fetch* t, const walk_entry* at) {
  tree_level& level = t->levels.back();
  std::string path = level.local_dir + "/" + at->local;
  if (level.taken.count(at->local) != 0) {
    std::fprintf(stderr, "ERR: Could not create local folder %s. %s.\n", path.c_str(),
                 SAVED_EARLIER);
    t->ok = false;
    return WALK_PASS;
  }
  level.taken.insert(at->local);
  tree_level below{path, at->local, 0, false, 0, {}};
  below.timed = times_seconds(&at->entry->modified, t->g->phone_zone, &below.seconds);
  t->levels.push_back(std::move(below));
  return WALK_ON;
}

// One entry of a listed folder.
int fetch_visit(void* context, const walk_entry* at) {
  auto* t = static_cast<tree_fetch*>(context);
  get_run* g = t->g;
  const listing_entry& e = *at->entry;
  reached(g, e);
  if (t->levels.back().folder == 0) return WALK_PASS;  // said when it was not made
  if (e.folder) return fetch_folder_entry(t, at);
  tree_level& level = t->levels.back();
  // The phone is asked by its own name; the local one is for the file alone.
  // The listing's size holds the file to it when the phone announces none.
  g->s->transfer.expected = listed_size(e);
  const phone_file file = {e.name.c_str(), at->local.c_str(), true, false, listed_size(e),
                           &e.modified};
  // The line names the file by its path below the folder fetched, the
  // local folder left out (it may be a long -o path).
  const std::string& top = t->levels.front().local_dir;
  std::string below =
      level.local_dir.size() > top.size() ? level.local_dir.substr(top.size() + 1) + "/" : "";
  bool ok = transfer(g, file,
                     {level.folder, at->local, level.local_dir + "/" + at->local, below + at->local},
                     at->where, &level.taken, at->local);
  g->s->transfer.expected = -1;
  if (!ok) t->ok = false;
  return g->line_lost ? WALK_STOP : WALK_ON;
}

// -r: the level's folder closed, once the walk is done with it. One that
// is no longer at its name (moved away, a link put in its place) was
// filled all the same, never through the link: said, as the user looks
// for its files in the wrong place. `above`: 0 for the top.
void close_level(tree_fetch* t, const tree_level& level, HFILE above) {
  if (level.folder == 0) return;
  if (!os_still_entry(above, level.name.c_str(), level.folder)) {
    std::fprintf(stderr,
                 "ERR: Local folder %s was moved or replaced while it was filled: its files are "
                 "in the folder as it was made.\n",
                 level.local_dir.c_str());
    t->ok = false;
  }
  // A time the system cannot hold leaves the folder's own: no failure.
  if (level.timed) (void)os_set_modified(level.folder, level.seconds);
  DosClose(level.folder);
}

int fetch_leave(void* context, const walk_entry* /*at*/, bool /*whole*/) {
  auto* t = static_cast<tree_fetch*>(context);
  size_t depth = t->levels.size();
  close_level(t, t->levels.back(), depth > 1 ? t->levels[depth - 2].folder : 0);
  t->levels.pop_back();
  return 0;
}

// A folder's listing has come: its local folder is made before any of it.
void fetch_listed(void* context, const std::vector<listing_entry>& entries) {
  auto* t = static_cast<tree_fetch*>(context);
  size_t depth = t->levels.size();
  HFILE above = depth > 1 ? t->levels[depth - 2].folder : 0;
  if (!make_local_folder(&t->levels.back(), above)) t->ok = false;
  learn(t->g, entries);
}

bool fetch_noted(void* context, const walk_note* note) {
  auto* t = static_cast<tree_fetch*>(context);
  folders_walkNoted(t->g->s, note, "fetched");
  (void)noted(t->g, note->result);
  return true;
}

bool is_folder_here(const char* path);

// -r of a name the phone would not enter as a folder: the file it is, as
// cp -r takes one (its time kept, as -r keeps them; -o a file, or a
// folder that holds it), fetched from the top folder.
int fetch_named_file(get_run* g, const char* path, const char* output, bool walked) {
  if (walked && folders_toTop(g->s) != VR_OK) return STATUS_FAILED;
  g->keep_times = true;
  g->output_folder = output != nullptr && is_folder_here(output);
  return fetch(g, path, output, &walked) ? 0 : STATUS_FAILED;
}

// -r: enters the folders of `path` down to the last; VR_OK with *file
// when the phone has no folder of the last name (a file, as far as it
// tells), else the first refusal's result after its line.
int enter_tree(get_run* g, const path_names& path, bool must_be_folder, bool* file) {
  *file = false;
  if (path.names.empty()) return VR_OK;
  std::string where;
  int r = folders_enter(g->s, path_joined(path.names, 0, path.names.size() - 1), &where);
  if (noted(g, r) != VR_OK) return r;
  const std::string& last = path.names.back();
  if (must_be_folder) return noted(g, folders_enterOne(g->s, last, last, where));
  r = vtools_setPath(g->s, last.c_str(), SETPATH_NO_CREATE);
  int32_t code = vorn_response_code(&g->s->packet);
  if (r == VR_OK && code == OBEX_RSP_SUCCESS) return VR_OK;
  if (r == VR_OK && code == OBEX_RSP_NOT_FOUND) {
    *file = true;
    return VR_OK;
  }
  folders_report(g->s, r, "folder " + last, where);
  return noted(g, r != VR_OK ? r : VR_FAILED);
}

// -r: the folder and everything below it into a local folder of its name.
int fetch_folder(get_run* g, const char* folder, const char* output) {
  path_names path;
  (void)path_split(folder, &path);  // checked before the port was opened
  std::string local = output != nullptr ? output : path.names.back();
  std::string joined = path_joined(path.names, 0, path.names.size());
  size_t length = std::strlen(folder);
  bool file = false;
  bool slash = length > 0 && folder[length - 1] == PATH_SEPARATOR_CHAR;  // a folder, said so
  if (enter_tree(g, path, slash, &file) != VR_OK) return STATUS_FAILED;
  if (file) return fetch_named_file(g, folder, output, path.names.size() > 1);
  g->progress.several = true;
  tree_fetch t{g, {{local, local, 0, false, 0, {}}}};
  const walk_visitor visitor = {fetch_visit, fetch_leave, fetch_listed, fetch_noted, &t};
  int r = walk_tree(g->s, joined.empty() ? "/" : joined + "/", &visitor);
  // The top; more when the walk ended inside.
  for (size_t depth = t.levels.size(); depth > 0; --depth)
    close_level(&t, t.levels[depth - 1], depth > 1 ? t.levels[depth - 2].folder : 0);
  return r == VR_OK && t.ok ? 0 : STATUS_FAILED;
}

// Every path of the command line in turn, back to the top folder between
// them; the status.
int fetch_all(get_run* g, const cli_args* args) {
  const char* output = cli_value(args, OPT_OUTPUT);
  if (cli_given(args, OPT_TREE)) {
    const char* rest = nullptr;
    cli_checkPath(args->operands[0], &rest);  // checked before the port was opened
    return fetch_folder(g, rest, output);
  }
  int status = 0;
  bool walked = false;
  g->progress.several = args->operand_count > 1;
  g->progress.count = static_cast<uint32_t>(args->operand_count);
  for (int i = 0; i < args->operand_count; ++i) {
    g->progress.index = static_cast<uint32_t>(i + 1 - g->skipped);
    if (walked && folders_toTop(g->s) != VR_OK) return STATUS_FAILED;
    const char* rest = nullptr;
    cli_checkPath(args->operands[i], &rest);
    if (!fetch(g, rest, output, &walked)) status = STATUS_FAILED;
    if (g->line_lost) break;  // the paths not tried are simply not fetched
  }
  return status;
}

// Whether a local path is a folder (through links, as -o writes).
bool is_folder_here(const char* path) {
  OS_PATH_INFO info{};
  return os_query_path(path, &info) == NO_ERROR && info.type == OS_PATH_FOLDER;
}

// The command line's own rules beyond the parser's; 0 when it can run.
int check_line(const cli_args* args) {
  const char* output = cli_value(args, OPT_OUTPUT);
  if (output != nullptr && args->operand_count > 1 && !cli_given(args, OPT_TREE) &&
      !is_folder_here(output)) {
    std::fprintf(stderr, "ERR: -o takes one path, or a folder that exists, not %d paths.\n",
                 args->operand_count);
    return STATUS_USAGE;
  }
  if (!folders_zoneAccepted(cli_value(args, OPT_PHONE_TZ))) return STATUS_USAGE;
  if (cli_given(args, OPT_TREE) && args->operand_count != 1) {
    std::fprintf(stderr, "ERR: -r takes one folder, not %d paths.\n", args->operand_count);
    return STATUS_USAGE;
  }
  if (cli_given(args, OPT_TREE) && output != nullptr && std::strcmp(output, TO_STDOUT) == 0) {
    std::fprintf(stderr, "ERR: -r cannot write to standard output.\n");
    return STATUS_USAGE;
  }
  return 0;
}

// Every path is checked before the port is opened; false after the
// message for the first bad one.
bool check_paths(const cli_args* args, const uint8_t** target, int32_t* target_len) {
  for (int i = 0; i < args->operand_count; ++i) {
    const char* rest = nullptr;
    if (!cli_acceptPath(args->operands[i], &rest)) return false;
    int32_t len = 0;
    const uint8_t* t = vtools_determineTarget(rest, &len);
    if (i > 0 && t != *target) {
      std::fprintf(stderr, "ERR: Paths below telecom/ need a run of their own.\n");
      return false;
    }
    *target = t;
    *target_len = len;
  }
  if (cli_given(args, OPT_TREE) && *target != folder_browsing_uuid) {
    std::fprintf(stderr, "ERR: -r cannot fetch below telecom/.\n");
    return false;
  }
  return true;
}

// Whether the -r folder is the top folder ("/" or ""): it has no name to
// give the local folder.
bool tree_of_top(const cli_args* args) {
  const char* rest = nullptr;
  cli_checkPath(args->operands[0], &rest);  // checked by check_paths
  return *rest == '\0';
}

// Before the port is opened: the paths checked, the Target picked.
int prepare(folders_run* run) {
  if (!check_paths(&run->args, &run->target, &run->target_len)) return VR_FAILED;
  if (cli_given(&run->args, OPT_TREE) && cli_value(&run->args, OPT_OUTPUT) == nullptr &&
      tree_of_top(&run->args)) {
    std::fprintf(stderr, "ERR: -r of the top folder needs -o FOLDER.\n");
    return VR_FAILED;
  }
  auto* g = static_cast<get_run*>(run->job);
  const cli_args* args = &run->args;
  g->progress.enabled = progress_terminalWanted(args->quiet);
  g->keep_times = cli_given(args, OPT_PRESERVE);
  g->update = cli_given(args, OPT_UPDATE);
  g->skip_existing = cli_given(args, OPT_SKIP_EXISTING);
  g->phone_zone = cli_value(args, OPT_PHONE_TZ);
  const char* output = cli_value(args, OPT_OUTPUT);
  run->data_on_stdout = output != nullptr && std::strcmp(output, TO_STDOUT) == 0;
  g->output_folder = output != nullptr && !cli_given(args, OPT_TREE) &&
                     std::strcmp(output, TO_STDOUT) != 0 && is_folder_here(output);
  // What -u and --skip-existing left alone is told, also to a script.
  g->progress.tally = (g->update || g->skip_existing) && !args->quiet;
  g->progress.tally_verb = "fetched";
  return VR_OK;
}

// Connected: fetches; the step's result.
int fetch_connected(folders_run* run) {
  auto* g = static_cast<get_run*>(run->job);
  g->s = run->session;
  int r = fetch_all(g, &run->args);
  if (os_interrupted() == 0) progress_runEnd(&g->progress);  // else the interrupt's line says it
  return g->pipe_closed ? VR_PIPE_CLOSED : r;
}

// The steps abort a failed GET or listing themselves, where it failed.
const folders_program GET_RUN = {&GET_PROGRAM, interrupted,     check_line,
                                 prepare,      fetch_connected, false};

}  // namespace

void get_usage() { cli_printHelp("vorn_get", &GET_HELP); }

std::string get_tempName(const std::string& local, uint32_t pid) {
  return vtools_tempName(local, pid);
}

namespace {

// The temporary names of `local` that an earlier run left: its own long
// form and the short one, each with the id of the run that made it.
struct stale_search {
  HFILE folder;
  std::string prefixes[2];
  uint32_t own_pid;
  int removed = 0;
};


// The process id in `entry` when it is prefix + digits + ".part"; 0 if not.
uint32_t temp_pid(const std::string& entry, const std::string& prefix) {
  size_t suffix_len = sizeof TEMP_SUFFIX - 1;
  if (entry.size() <= prefix.size() + suffix_len || entry.rfind(prefix, 0) != 0 ||
      entry.compare(entry.size() - suffix_len, suffix_len, TEMP_SUFFIX) != 0)
    return 0;
  std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix_len);
  if (digits.empty() || digits.size() > MAX_PID_DIGITS ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  unsigned long pid = std::stoul(digits);
  return pid <= static_cast<unsigned long>(INT32_MAX) ? static_cast<uint32_t>(pid) : 0;
}

// Whether the name was removed as a stale temporary file of the search.
bool removed_if_stale(stale_search* search, const std::string& name) {
  for (const std::string& prefix : search->prefixes) {
    uint32_t pid = temp_pid(name, prefix);
    if (pid == 0 || pid == search->own_pid || os_process_exists(pid)) continue;
    if (os_remove_at(search->folder, name.c_str()) != NO_ERROR) return false;
    ++search->removed;
    return true;
  }
  return false;
}

void note_temp_name(void* context, const char* name) {
  size_t len = std::strlen(name);
  size_t suffix_len = sizeof TEMP_SUFFIX - 1;
  if (name[0] == VTOOLS_TEMP_PREFIX[0] && len > suffix_len &&
      std::strcmp(name + len - suffix_len, TEMP_SUFFIX) == 0)
    static_cast<temp_names*>(context)->names.emplace_back(name);
}

// get_removeStaleTemps with the folder's names read once into `known`
// (the folder told by the place's shown path).
int remove_stale_temps(const local_place& place, uint32_t own_pid, temp_names* known) {
  size_t slash = place.shown.rfind('/');
  stale_search search;
  search.folder = place.folder;
  search.prefixes[0] = VTOOLS_TEMP_PREFIX + place.name + ".";
  search.prefixes[1] = VTOOLS_TEMP_SHORT_STEM;
  search.own_pid = own_pid;
  std::string shown_folder = slash == std::string::npos ? "" : place.shown.substr(0, slash + 1);
  if (!known->read || known->folder != shown_folder) {
    *known = temp_names{shown_folder, true, {}};
    os_list_folder_at(place.folder, note_temp_name, known);
  }
  std::erase_if(known->names, [&](const std::string& n) { return removed_if_stale(&search, n); });
  return search.removed;
}

}  // namespace

int get_removeStaleTemps(const std::string& local, uint32_t own_pid) {
  local_place place = {0, {}, local, {}};
  if (open_parent(local, &place.folder, &place.name) != NO_ERROR) return 0;
  temp_names fresh;
  int removed = remove_stale_temps(place, own_pid, &fresh);
  DosClose(place.folder);
  return removed;
}

uint32_t get_makeFolders(const std::string& local) {
  for (size_t slash = local.find('/'); slash != std::string::npos;
       slash = local.find('/', slash + 1)) {
    if (slash == 0) continue;
    APIRET rc = DosCreateDir(local.substr(0, slash).c_str(), nullptr);
    if (rc != NO_ERROR && rc != static_cast<APIRET>(EEXIST)) return rc;
  }
  return NO_ERROR;
}

int get_main(int argc, char** argv) {
  get_run g;
  return folders_main(&GET_RUN, argc, argv, &g);
}
