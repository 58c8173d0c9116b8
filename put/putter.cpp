#include "put/putter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/obex/packet.h"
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
#include "common/tools/types.h"
#include "common/tools/info.h"

namespace {

constexpr char OPT_NAME = 'n';
constexpr char OPT_TREE = 'r';
constexpr char OPT_UPDATE = 'u';
constexpr char OPT_PHONE_TZ = 1;  // a long name only
constexpr char OPT_PUSH = 2;      // a long name only
constexpr char OPT_VERIFY = 3;    // a long name only
const cli_option PUT_OPTIONS[] = {{OPT_NAME, "name", true},
                                  {OPT_TREE, "recursive", false},
                                  {OPT_UPDATE, "update", false},
                                  {OPT_PHONE_TZ, "phone-tz", true},
                                  {OPT_PUSH, "push", false},
                                  {OPT_VERIFY, "verify", false},
                                  {0, nullptr, false}};

// DEVICE and a LOCAL; more LOCALs, and FOLDER last, after it.
constexpr int MIN_OPERANDS = 2;
// A local tree this deep is no tree to send (a loop of bind mounts).
constexpr int MAX_DEPTH = 64;

const cli_help PUT_HELP = {
    {"[OPTIONS] DEVICE LOCALFILE [FOLDER]", "[OPTIONS] DEVICE LOCAL... FOLDER",
     "[OPTIONS] -r DEVICE LOCALDIR [FOLDER]"},
    "Sends each LOCAL file into FOLDER of the phone on DEVICE (the top folder when\n"
    "none is given: with two or more LOCALs the last word is FOLDER), under the last\n"
    "part of its name; a file of that name is replaced. The phone gets each file's\n"
    "modification time. With -r a local folder goes whole, its folders made.\n"
    "With --push (vorn_put --push DEVICE FILE...) every LOCAL goes into the phone's\n"
    "inbox (Object Push), for phones without file transfer.\n",
    "  -n, --name NAME          the name on the phone instead (one LOCAL only)\n"
    "  -r, --recursive          send folders with everything in them\n"
    "  -u, --update             skip files whose phone copy has the same size and\n"
    "                           a time that is not older\n"
    "      --phone-tz ZONE      the zone of the phone's local times (Europe/Berlin);\n"
    "                           default: this computer's\n"
    "      --push               push each FILE into the phone's inbox, with a type\n"
    "                           from its extension (no FOLDER)\n"
    "      --verify             check each stored size in the folder's listing, and\n"
    "                           the phone's limits on names before sending\n",
    "no progress line"};

const cli_program PUT_PROGRAM = {"vorn_put",   PUT_OPTIONS,     MIN_OPERANDS,
                                 CLI_NO_LIMIT, put_usage,       "A LOCALFILE is needed.",
                                 nullptr,      CLI_STATUS_USAGE};

constexpr char TOP_FOLDER[] = "/";
constexpr uint32_t PLAIN_FILE_OPEN =
    OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr char SEPARATOR = '/';

constexpr char SHRANK[] = "It got shorter while it was sent";
constexpr char GREW[] = "It got longer while it was sent";

// What is sent: a LOCAL of the command line, or an entry of a folder -r
// sends (its files, then its folders, each by name). A LOCAL is opened by
// its path; an entry only by its name, relative to its folder's handle.
struct put_node {
  std::string local;  // the path the messages give (and a LOCAL's to open)
  std::string name;   // the name on the phone, in the local code set; an entry's own name
  bool folder = false;
  uint64_t size = 0;
  int64_t modified = -1;
  std::vector<put_node> children;
  HFILE handle = 0;    // a LOCALDIR's folder, held from the plan to the send
  std::string opened;  // the path it was opened by, its links followed
};

struct put_job {
  bool push = false;            // --push: Object Push, no folders
  bool verify = false;          // --verify: sizes checked, the phone's name rules kept
  uint32_t name_max = 0;        // the phone's longest name (FileNLen); 0 none known
  bool folds_case = false;      // the phone tells no names apart by case
  std::vector<put_node> items;  // the LOCALs, in order
  const char* folder = "";      // FOLDER past its leading '/'
  bool update = false;
  const char* phone_zone = nullptr;  // --phone-tz; nullptr: the computer's zone
  HFILE source = 0;                  // the file being sent
  int sent = 0;
  bool refused_before = false;  // an entry of a tree could not be sent (reported)
  bool lost = false;            // the session ended, or the walk no longer knows where it is
  progress_run progress = {false, PROGRESS_SENT};
  // What an interrupt says was sent, and whether a progress line is on the
  // terminal to clear first.
  std::string interrupt_line = "interrupted: nothing sent\n";
  bool interrupt_clears_line = false;
  // While a file's PUT runs (and after an interrupt cut it): what to say
  // when its whole body went and the phone's final answer had not come, so
  // that the phone may have stored it.
  bool putting = false;
  std::string stored_line;
};

void interrupted(folders_run* run) {
  const put_job* job = static_cast<const put_job*>(run->job);
  bool answer_due = job->putting && run->session->awaiting == AWAIT_FINAL;
  const std::string& line = answer_due ? job->stored_line : job->interrupt_line;
  progress_interrupted(job->interrupt_clears_line, line.c_str());
}

void report_local(const std::string& local, const char* reason) {
  std::fprintf(stderr, "ERR: Could not read local file %s. %s.\n", local.c_str(), reason);
}

// A regular file only: a pipe or a device has no size to announce (and
// opening a pipe would wait for a writer). False after the "ERR: " line,
// which for a folder named on the command line (`named`) says what sends
// it, as cp(1) does.
bool regular(const std::string& local, APIRET rc, const OS_PATH_INFO& info, bool named) {
  if (rc != NO_ERROR) {
    report_local(local, os_errorText(static_cast<int>(rc)));
  } else if (info.type == OS_PATH_FOLDER) {
    std::string reason = os_errorText(EISDIR);
    report_local(local, (named ? reason + " (vorn_put -r sends a folder)" : reason).c_str());
  } else if (info.type != OS_PATH_FILE) {
    report_local(local, "Not a regular file");
  }
  return rc == NO_ERROR && info.type == OS_PATH_FILE;
}

void close_source(put_job* job) {
  if (job->source != 0) DosClose(job->source);
  job->source = 0;
}

// An entry of a tree that is a symbolic link, found or swapped in.
void report_link(const std::string& local) {
  std::fprintf(stderr, "ERR: Skipped %s: a symbolic link is not followed.\n", local.c_str());
}

// Opens an entry of the folder `at` for reading into job->source, never
// through a link (a file swapped for one is refused); false after the
// "ERR: " line.
bool open_entry(put_job* job, HFILE at, const put_node& file) {
  APIRET rc = os_open_file_at(at, file.name.c_str(), OS_AT_READ, &job->source);
  if (rc == NO_ERROR) return true;
  job->source = 0;
  if (rc == OS_IS_LINK) report_link(file.local);
  else report_local(file.local, rc == OS_NOT_A_FILE ? "Not a regular file"
                                                    : os_errorText(static_cast<int>(rc)));
  return false;
}

// Opens a LOCAL of the command line by its path (a link followed: the user
// named it); false after the "ERR: " line.
bool open_path(put_job* job, const put_node& file) {
  OS_PATH_INFO info{};
  if (!regular(file.local, os_query_path(file.local.c_str(), &info), info, true)) return false;
  uint32_t action = 0;
  APIRET rc = DosOpen(file.local.c_str(), &job->source, &action, 0, FILE_NORMAL, PLAIN_FILE_OPEN,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr);
  if (rc == NO_ERROR) return true;
  job->source = 0;
  report_local(file.local, os_errorText(static_cast<int>(rc)));
  return false;
}

// Opens the file into job->source with its size and time now: a LOCAL by
// its path (`at` 0), an entry of a tree in the folder `at`; false after the
// "ERR: " line.
bool open_source(put_job* job, put_node* file, HFILE at) {
  if (!(at == 0 ? open_path(job, *file) : open_entry(job, at, *file))) return false;
  OS_PATH_INFO info{};
  // The size of what was opened, not of what the name meant a moment before.
  if (!regular(file->local, os_query_handle(job->source, &info), info, false)) {
    close_source(job);
    return false;
  }
  file->size = info.size;
  file->modified = info.modified;
  return true;
}


// Whether a name can be sent as a name of the phone; false after the
// "ERR: " line.
bool sendable_name(const std::string& name) {
  if (path_checkName(name) != PATH_NAME_OK) {
    // Shown printable: a control character in it must not forge a line.
    std::fprintf(stderr, "ERR: Name %s cannot name a file on the phone.\n",
                 listing_printable(name).c_str());
    return false;
  }
  if (!cp_converts_to_units(name.c_str())) {
    cli_reportUnconvertible(name.c_str());
    return false;
  }
  return true;
}

bool read_tree(put_job* job, put_node* folder, HFILE handle, int depth);

// Opens a folder of a tree by its name in the folder `at`, never through a
// link; false after the "ERR: " line.
bool open_folder(HFILE at, const put_node& folder, HFILE* handle) {
  APIRET rc = os_open_folder_at(at, folder.name.c_str(), handle);
  if (rc == NO_ERROR) return true;
  if (rc == OS_IS_LINK) report_link(folder.local);
  else
    std::fprintf(stderr, "ERR: Could not read local folder %s. %s.\n", folder.local.c_str(),
                 os_errorText(static_cast<int>(rc)));
  return false;
}

// A folder of a tree read through its own handle, opened by name in `at`.
bool read_subtree(put_job* job, put_node* folder, HFILE at, int depth) {
  HFILE handle = 0;
  if (!open_folder(at, *folder, &handle)) return false;
  bool ok = read_tree(job, folder, handle, depth);
  DosClose(handle);
  return ok;
}

// One entry of the local folder `at` -r sends, into `folder`'s children;
// an entry that cannot be sent is reported and left out. A link is never
// followed: it could lead the walk anywhere, round in circles too.
void take_entry(put_job* job, put_node* folder, HFILE at, const std::string& name, int depth) {
  put_node child;
  child.local = folder->local + SEPARATOR + name;
  child.name = name;
  OS_PATH_INFO info{};
  APIRET rc = os_query_at(at, name.c_str(), &info);
  bool ok = sendable_name(name);
  if (ok && rc == NO_ERROR && info.type == OS_PATH_LINK) {
    report_link(child.local);
    ok = false;
  } else if (ok && rc == NO_ERROR && info.type == OS_PATH_FOLDER) {
    child.folder = true;
    ok = read_subtree(job, &child, at, depth + 1);
  } else if (ok) {
    ok = regular(child.local, rc, info, false);
    child.size = info.size;
    child.modified = info.modified;
  }
  if (!ok) {
    job->refused_before = true;
    return;
  }
  folder->children.push_back(std::move(child));
}

void collect_name(void* context, const char* entry) {
  if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0)
    static_cast<std::vector<std::string>*>(context)->push_back(entry);
}

// The entries of a local folder -r sends (open as `handle`), its files
// first, then its folders, each by name; false after the "ERR: " line when
// the folder cannot be read (or is nested too deep).
bool read_tree(put_job* job, put_node* folder, HFILE handle, int depth) {
  if (depth > MAX_DEPTH) {
    std::fprintf(stderr, "ERR: Folders nested too deep at %s.\n", folder->local.c_str());
    return false;
  }
  std::vector<std::string> names;
  APIRET rc = os_list_folder_at(handle, collect_name, &names);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not read local folder %s. %s.\n", folder->local.c_str(),
                 os_errorText(static_cast<int>(rc)));
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) take_entry(job, folder, handle, name, depth);
  std::stable_partition(folder->children.begin(), folder->children.end(),
                        [](const put_node& n) { return !n.folder; });
  return true;
}

// The files of a plan, for the progress line's count.
uint32_t files_in(const std::vector<put_node>& nodes) {
  uint32_t n = 0;
  for (const auto& node : nodes) n += node.folder ? files_in(node.children) : 1;
  return n;
}

// A LOCALDIR of the command line, opened once into node->handle for the
// plan and the send (a link it names is followed: the user named it);
// false after the "ERR: " line.
bool open_localdir(put_node* node) {
  std::vector<char> target(PATH_MAX + 1);
  APIRET rc = os_follow_links(node->local.c_str(), target.data(), target.size());
  if (rc == NO_ERROR) rc = os_open_folder(target.data(), &node->handle);
  node->opened = target.data();
  if (rc == NO_ERROR) return true;
  std::fprintf(stderr, "ERR: Could not read local folder %s. %s.\n", node->local.c_str(),
               os_errorText(static_cast<int>(rc)));
  return false;
}

// One LOCAL of the command line: a readable regular file, or with -r a
// folder and what it holds; false after the "ERR: " line.
bool plan(put_job* job, put_node* node, bool tree) {
  OS_PATH_INFO info{};
  APIRET rc = os_query_path(node->local.c_str(), &info);
  if (tree && rc == NO_ERROR && info.type == OS_PATH_FOLDER) {
    node->folder = true;
    return open_localdir(node) && read_tree(job, node, node->handle, 0);
  }
  bool ok = open_source(job, node, 0);
  close_source(job);
  return ok;
}

// The command line's own rules beyond the parser's.
int check_line(const cli_args* args) {
  bool push = cli_given(args, OPT_PUSH);
  if (push && (cli_given(args, OPT_TREE) || cli_given(args, OPT_UPDATE))) {
    std::fprintf(stderr, "ERR: --push sends files into the inbox: -r and -u do not go with it.\n");
    return CLI_STATUS_USAGE;
  }
  int locals = push || args->operand_count == 1 ? args->operand_count : args->operand_count - 1;
  if (cli_value(args, OPT_NAME) != nullptr && locals > 1) {
    std::fprintf(stderr, "ERR: -n takes one LOCALFILE, not %d.\n", locals);
    return CLI_STATUS_USAGE;
  }
  return folders_zoneAccepted(cli_value(args, OPT_PHONE_TZ)) ? CLI_STATUS_OK : CLI_STATUS_USAGE;
}

// The checks of the command line before the port is opened; false after
// the "ERR: " line.
bool check_job(const cli_args* args, put_job* job) {
  int n = args->operand_count;
  job->push = cli_given(args, OPT_PUSH);
  const char* folder = n > 1 && !job->push ? args->operands[n - 1] : TOP_FOLDER;
  if (folders_checkPath(folder, false, &job->folder) != VR_OK) return false;
  const char* given = cli_value(args, OPT_NAME);
  bool tree = cli_given(args, OPT_TREE);
  int locals = job->push || n == 1 ? n : n - 1;
  for (int i = 0; i < locals; ++i) {
    put_node node;
    node.local = args->operands[i];
    node.name = given != nullptr ? given : put_baseName(node.local);
    if (!sendable_name(node.name) || !plan(job, &node, tree)) {
      if (node.handle != 0) DosClose(node.handle);
      return false;
    }
    job->items.push_back(std::move(node));
  }
  job->update = cli_given(args, OPT_UPDATE);
  job->verify = cli_given(args, OPT_VERIFY) && !job->push;
  job->phone_zone = cli_value(args, OPT_PHONE_TZ);
  job->progress.enabled = progress_terminalWanted(args->quiet);
  job->progress.count = files_in(job->items);
  job->progress.several = job->progress.count > 1 || tree;
  job->progress.tally = job->update && !args->quiet;
  job->progress.tally_verb = "sent";
  return true;
}

// --push: a CONNECT without a Target, to the phone's inbox.
int prepare(folders_run* run) {
  auto* job = static_cast<put_job*>(run->job);
  if (!check_job(&run->args, job)) return VR_FAILED;
  if (job->push) {
    run->target = nullptr;
    run->target_len = 0;
  }
  return VR_OK;
}

bool succeeded(int r, const vorn_session* s) {
  return r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
}

// What an interrupt says once `name` is under way, or was sent.
void note_underway(put_job* job, const std::string& name) {
  std::string before =
      job->sent == 0 ? "interrupted: " : "interrupted: " + std::to_string(job->sent) + " sent, ";
  job->interrupt_line = before + name + " not sent whole\n";
  job->stored_line = before + name + " may be stored\n";
}

void note_sent(put_job* job, const std::string& name) {
  ++job->sent;
  job->interrupt_line = job->progress.several
                            ? "interrupted: " + std::to_string(job->sent) + " sent\n"
                            : "interrupted: " + name + " was sent\n";
}

// In the target folder, the file open as job->source: sends it; the step's
// result.
int send_here(put_job* job, vorn_session* s, const put_node& file, const std::string& where) {
  progress_meter meter;
  s->transfer.file = job->source;
  // The phone keeps the file's time; one the Time header cannot say is left out.
  s->transfer.modified =
      file.modified >= OBEX_TIME_FIRST && file.modified <= OBEX_TIME_LAST ? file.modified : -1;
  const char* type = job->push ? types_ofName(file.name) : nullptr;
  s->transfer.type = type;
  // Fed only when it draws: without a line, the transfer watches nothing.
  s->transfer.progress = job->progress.enabled ? progress_hook : nullptr;
  s->transfer.progress_context = &meter;
  note_underway(job, file.name);
  job->interrupt_clears_line = job->progress.enabled;
  ++job->progress.index;
  progress_begin(&meter, &job->progress, file.name.c_str(), static_cast<int64_t>(file.size));
  job->putting = true;
  int r = vtools_putFile(s, file.name.c_str(), file.size);
  job->putting = r == VR_INTERRUPTED;  // the interrupt's line looks at the PUT it cut
  meter.done = s->transfer.bytes;        // counted also when no line was drawn
  bool ok = succeeded(r, s);
  progress_end(&meter, ok);
  job->interrupt_clears_line = false;
  APIRET read_result = s->transfer.read_result;
  s->transfer = vorn_transfer{};
  if (ok) {
    note_sent(job, file.name);
    return VR_OK;
  }
  if (read_result != NO_ERROR) {
    report_local(file.local, read_result == BODY_SOURCE_SHORT ? SHRANK
                             : read_result == BODY_SOURCE_LONG
                                 ? GREW
                                 : os_errorText(static_cast<int>(read_result)));
  } else if (job->push) {
    // The inbox refuses by type: the line names it.
    std::fprintf(stderr, "ERR: %s: could not push %s as %s\n", folders_failureText(s, r).c_str(),
                 file.name.c_str(), type);
  } else {
    folders_report(s, r, "could not store " + file.name, where);
  }
  return r != VR_OK ? r : VR_FAILED;
}

// -u: whether the phone's listing has the file with its size and a time
// that is not older than the local one (whole seconds).
bool unchanged(const put_job* job, const put_node& file, const std::vector<listing_entry>& listed) {
  std::string utf8;
  if (!listing_nameOfLocal(file.name, &utf8)) return false;
  for (const auto& e : listed) {
    int64_t seconds = 0;
    if (!e.folder && e.name == utf8)
      return e.size.plain && e.size.bytes == file.size &&
             times_seconds(&e.modified, job->phone_zone, &seconds) && seconds >= file.modified;
  }
  return false;
}

// A file into the current folder: a LOCAL (`at` 0) or an entry of the
// local folder `at`.
int send_file(put_job* job, vorn_session* s, put_node* file, const std::string& where, HFILE at) {
  if (!open_source(job, file, at)) return VR_FAILED;
  int r = send_here(job, s, *file, where);
  close_source(job);
  // Whatever was sent of the file is the phone's to drop.
  if (r != VR_OK) (void)vtools_abortIfUnderway(s, r);
  return r;
}

int send_nodes(put_job* job, vorn_session* s, std::vector<put_node>* nodes,
               const std::string& where, bool made, HFILE at);

// send_folder with its local folder open as `handle`.
int send_folder_from(put_job* job, vorn_session* s, put_node* folder, const std::string& where,
                     HFILE handle) {
  bool made = false;
  int r = folders_enterOrMake(s, folder->name, where, &made);
  if (r != VR_OK) return r;
  int result =
      send_nodes(job, s, &folder->children, where + folder->name + SEPARATOR, made, handle);
  if (job->lost) return result;
  r = vtools_setPathParent(s);
  if (succeeded(r, s)) return result;
  folders_report(s, r, "could not go back up from " + folder->name, where);
  job->lost = true;
  return r != VR_OK ? r : VR_FAILED;
}

// A folder -r sends (a LOCALDIR, `at` 0, or an entry of the local folder
// `at`): its local folder opened first, never through a link (one swapped
// in since the plan is refused, and nothing of it made on the phone), then
// entered on the phone, or made when the phone has none, filled, and left
// again.
int send_folder(put_job* job, vorn_session* s, put_node* folder, const std::string& where,
                HFILE at) {
  HFILE handle = folder->handle;
  if (at != 0 && !open_folder(at, *folder, &handle)) return VR_FAILED;
  int result = send_folder_from(job, s, folder, where, handle);
  // What went came from the folder as it was opened; the user is told that
  // it is no longer at its name.
  const char* name = at != 0 ? folder->name.c_str() : folder->opened.c_str();
  if (!os_still_entry(at, name, handle)) {
    std::fprintf(stderr,
                 "ERR: Local folder %s was moved or replaced while it was sent: its files went "
                 "from the folder as it was opened.\n",
                 folder->local.c_str());
    if (result == VR_OK) result = VR_FAILED;
  }
  if (at != 0) DosClose(handle);
  return result;
}

// --verify: a file that went into this folder, and its size.
struct sent_file {
  std::string name;
  uint64_t size;
};

// --verify: the folder's listing shows each file sent with its size; a
// short one is an error. One listing for the folder.
int verify_here(vorn_session* s, const std::vector<sent_file>& sent, const std::string& where) {
  if (sent.empty()) return VR_OK;
  std::vector<listing_entry> listed;
  int r = folders_list(s, folders_shown(where), &listed);
  if (r != VR_OK) return r;
  int result = VR_OK;
  for (const auto& f : sent) {
    std::string utf8;
    const listing_entry* found = nullptr;
    if (listing_nameOfLocal(f.name, &utf8)) {
      for (const auto& e : listed) {
        if (!e.folder && e.name == utf8) found = &e;
      }
    }
    if (found == nullptr) {
      std::fprintf(stderr, "ERR: The phone does not list %s in %s after storing it.\n",
                   f.name.c_str(), folders_shown(where).c_str());
      result = VR_FAILED;
    } else if (found->size.plain && found->size.bytes != f.size) {
      std::fprintf(stderr, "ERR: The phone stored %llu of %llu bytes of %s.\n",
                   static_cast<unsigned long long>(found->size.bytes),
                   static_cast<unsigned long long>(f.size), f.name.c_str());
      result = VR_FAILED;
    }
  }
  return result;
}

// A name in ASCII lower case: how a phone that folds case sees it.
std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --verify: the phone's rules on names, kept before a file goes; false
// after the "ERR: " line. `seen` holds the folded names sent here.
bool within_limits(const put_job* job, const put_node& file,
                   std::vector<std::pair<std::string, std::string>>* seen) {
  if (job->name_max != 0 && file.name.size() > job->name_max) {
    std::fprintf(stderr, "ERR: Name %s is longer than the phone takes (%u bytes): not sent.\n",
                 file.name.c_str(), job->name_max);
    return false;
  }
  if (!job->folds_case) return true;
  std::string key = folded(file.name);
  for (const auto& [other_key, other] : *seen) {
    if (other_key != key) continue;
    std::fprintf(stderr,
                 "ERR: %s and %s differ only in case, which the phone does not tell apart: %s "
                 "is not sent.\n",
                 other.c_str(), file.name.c_str(), file.name.c_str());
    return false;
  }
  seen->emplace_back(key, file.name);
  return true;
}

// Sends `nodes` into the current folder (`made`: just made, so empty): the
// LOCALs (`at` 0) or the entries of the local folder `at`; one that fails
// does not stop the others. -u lists the folder once, first.
int send_nodes(put_job* job, vorn_session* s, std::vector<put_node>* nodes,
               const std::string& where, bool made, HFILE at) {
  std::vector<listing_entry> listed;
  if (job->update && !made) {
    int r = folders_list(s, folders_shown(where), &listed);
    if (r != VR_OK) {
      job->lost = folders_sessionEnded(r);
      return r;
    }
  }
  int result = VR_OK;
  std::vector<sent_file> sent;
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& node : *nodes) {
    int r = VR_OK;
    if (node.folder) {
      r = send_folder(job, s, &node, where, at);
    } else if (job->update && unchanged(job, node, listed)) {
      ++job->progress.skipped;
      --job->progress.count;
    } else if (job->verify && !within_limits(job, node, &seen)) {
      r = VR_FAILED;
    } else {
      r = send_file(job, s, &node, where, at);
      if (r == VR_OK) sent.push_back({node.name, node.size});
    }
    if (r != VR_OK && result == VR_OK) result = r;
    if (folders_sessionEnded(r)) job->lost = true;
    if (job->lost) return result;
  }
  int r = job->verify ? verify_here(s, sent, where) : VR_OK;
  if (folders_sessionEnded(r)) job->lost = true;
  return result != VR_OK ? result : r;
}

// The capability object into a text, bounded as listings are.
int keep_capability(void* context, const uint8_t* data, uint32_t n) {
  auto* text = static_cast<std::string*>(context);
  if (text->size() + n > MAX_LISTING_BYTES) return EFBIG;
  text->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// --verify: the phone's rules on names from its capability object, if it
// has one: the shortest FileNLen of its memories, and case folded when
// any memory folds it. A capability missing or broken changes nothing.
int learn_limits(put_job* job, vorn_session* s) {
  std::string xml;
  s->transfer = vorn_transfer{};
  s->transfer.sink = keep_capability;
  s->transfer.context = &xml;
  int r = vtools_getFileByType(s, "x-obex/capability");
  s->transfer = vorn_transfer{};
  phone_info info;
  bool read = r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS &&
              info_readCapability(xml, &info);
  if (folders_sessionEnded(r)) return r;
  (void)vtools_abortIfUnderway(s, r);
  for (const auto& m : read ? info.memory : std::vector<info_memory>{}) {
    if (!m.case_sensitive) job->folds_case = true;
    if (m.has_name_limit && (job->name_max == 0 || m.name_limit < job->name_max))
      job->name_max = m.name_limit;
  }
  return VR_OK;
}

// Connected to the phone: walks to FOLDER and sends; the step's result.
int send(folders_run* run) {
  put_job* job = static_cast<put_job*>(run->job);
  if (job->verify) {
    int r = learn_limits(job, run->session);
    if (r != VR_OK) return r;
  }
  std::string where;
  int r = folders_enter(run->session, job->folder, &where);
  if (r != VR_OK) return r;
  r = send_nodes(job, run->session, &job->items, where, false, 0);
  if (os_interrupted() == 0) progress_runEnd(&job->progress);  // else the interrupt's line
  return r == VR_OK && job->refused_before ? VR_FAILED : r;
}

// Each step aborts what it left under way itself.
const folders_program PUT_RUN = {&PUT_PROGRAM, interrupted, check_line, prepare, send, false};

}  // namespace

void put_usage() { cli_printHelp("vorn_put", &PUT_HELP); }

std::string put_baseName(const std::string& local) { return vtools_baseName(local); }

int put_main(int argc, char** argv) {
  put_job job;
  int status = folders_main(&PUT_RUN, argc, argv, &job);
  close_source(&job);
  for (auto& item : job.items)
    if (item.handle != 0) DosClose(item.handle);
  return status;
}
