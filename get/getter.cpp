#include "get/getter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/listing.h"
#include "common/tools/options.h"
#include "common/tools/progress.h"
#include "common/tools/transfer.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = VORN_ERR_FAILED;

constexpr char TEMP_PREFIX[] = ".";
constexpr char TEMP_SUFFIX[] = ".part";
constexpr char TEMP_SHORT_STEM[] = ".vorn.";

// The code set of a listing's names.
constexpr char CODESET_UTF8[] = "IBM-1208";

constexpr char OPT_OUTPUT = 'o';
constexpr char OPT_TREE = 'r';
constexpr char TO_STDOUT[] = "-";
constexpr char STDOUT_SHOWN[] = "standard output";

// A phone could present folders without end; this deep is no real tree.
constexpr int MAX_TREE_DEPTH = 64;

constexpr char SAVED_EARLIER[] = "It was saved from another path in this run";

const cli_option GET_OPTIONS[] = {
    {OPT_OUTPUT, "output", true}, {OPT_TREE, nullptr, false}, {0, nullptr, false}};

void wrong_count(int argc) {
  // This line stays word for word: scripts match it.
  std::printf("ERR: Wrong argc : %d.\n", argc);
  get_usage();
}

const cli_program GET_PROGRAM = {"vorn_get", GET_OPTIONS, 2,           CLI_NO_LIMIT,
                                 get_usage,  wrong_count, STATUS_USAGE};

// One run's connection and what it has done so far.
struct get_run {
  vorn_session* s = nullptr;
  bool progress = false;  // draw the progress line
  int saved = 0;          // files saved so far
  // The local paths saved so far: a later path of the same local name is
  // not fetched over the earlier file.
  std::set<std::string> saved_paths;
  bool line_lost = false;  // the phone is gone: nothing more can be fetched
  // What an interrupt says was kept, made before each transfer, and
  // whether a progress line is on the terminal to clear first.
  std::string interrupt_line = "interrupted: nothing saved\n";
  bool interrupt_clears_line = false;
};

// A lost line or an interrupt ends the run: noted; the result unchanged.
int noted(get_run* g, int result) {
  if (result == VORN_ERR_LINE_LOST || result == VORN_ERR_INTERRUPTED) g->line_lost = true;
  return result;
}

void interrupted(folders_run* run) {
  const get_run* g = static_cast<const get_run*>(run->job);
  progress_interrupted(g->interrupt_clears_line, g->interrupt_line.c_str());
}

// Whether something of that name is there (for the interrupt line).
bool exists(const std::string& name) {
  OS_PATH_INFO info{};
  return os_query_path(name.c_str(), &info) == NO_ERROR;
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
void report_file(const vorn_session* s, int result, const std::string& name,
                 const std::string& where) {
  bool missing = result == 0 && vorn_response_code(&s->packet) == OBEX_RSP_NOT_FOUND;
  folders_report(s, result, (missing ? "no file " : "file ") + name, where);
}

void report_local(const char* what, const std::string& name, const char* reason) {
  std::fprintf(stderr, "ERR: Could not %s local file %s. %s.\n", what, name.c_str(), reason);
}

void report_local(const char* what, const std::string& name, APIRET rc) {
  report_local(what, name, std::strerror(static_cast<int>(rc)));
}

// Creates the temporary file as the transfer's file; the failing call's
// result.
APIRET create_temp(vorn_session* s, const std::string& local, const std::string& temp) {
  APIRET rc = get_makeFolders(local);
  if (rc != NO_ERROR) return rc;
  uint32_t action = 0;
  HFILE handle = 0;
  rc = DosOpen(temp.c_str(), &handle, &action, 0, FILE_ARCHIVED,
               OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
               OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr);
  if (rc != NO_ERROR) return rc;
  s->transfer.file = handle;
  return NO_ERROR;
}

size_t base_length(const std::string& local) {
  size_t slash = local.rfind('/');
  return slash == std::string::npos ? local.size() : local.size() - slash - 1;
}

// A file's name on the phone: as the command line gave it (in the local
// code set) or as a listing gave it (UTF-8, sent as it is: the local form
// may have lost characters), and the name the messages give it.
struct phone_file {
  const char* name;
  const char* shown;
  bool listed;
};

// One GET by name into the transfer's file, with the progress line; true
// when the last answer is SUCCESS. Reports the phone's failure.
bool receive(get_run* g, const phone_file& file, const std::string& shown,
             const std::string& where, progress_meter* meter) {
  vorn_session* s = g->s;
  progress_begin(meter, shown.c_str(), g->progress);
  s->transfer.progress = progress_hook;
  s->transfer.progress_context = meter;
  g->interrupt_clears_line = g->progress;
  int result = noted(g, file.listed ? vtools_getFileByListedName(s, file.name)
                                    : vtools_getFileByName(s, file.name));
  s->transfer.progress = nullptr;
  bool ok = result == 0 && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
  if (!ok) {
    progress_end(meter, false);
    g->interrupt_clears_line = false;
    if (s->transfer.write_result != NO_ERROR) {  // a full disk, a file size limit
      report_local("write", shown, s->transfer.write_result);
    } else {
      report_file(s, result, file.shown, where);
    }
    (void)vtools_abortIfUnderway(s, result);
  }
  return ok;
}

// GETs `name` of the current folder into `local` (through a temporary file
// beside it, renamed into place when complete); true when saved.
bool transfer(get_run* g, const phone_file& file, const std::string& local,
              const std::string& where) {
  if (base_length(local) > NAME_MAX) {
    report_local("create", local, ENAMETOOLONG);
    return false;
  }
  if (g->saved_paths.count(local) != 0) {
    report_local("create", local, SAVED_EARLIER);
    return false;
  }
  vorn_session* s = g->s;
  std::string temp = get_tempName(local, DosQueryProcessId());
  prepare_interrupt_line(g, local, exists(local));
  APIRET rc = create_temp(s, local, temp);
  if (rc != NO_ERROR) {
    report_local("create", local, rc);
    return false;
  }
  progress_meter meter;
  bool ok = receive(g, file, local, where, &meter);
  APIRET closed = DosClose(s->transfer.file);
  s->transfer.file = 0;
  if (ok && closed != NO_ERROR) {
    report_local("write", local, closed);
    ok = false;
  }
  if (ok) {
    rc = DosMove(temp.c_str(), local.c_str());
    if (rc != NO_ERROR) {
      report_local("create", local, rc);
      ok = false;
    }
  }
  if (!ok) DosDelete(temp.c_str());
  if (meter.enabled) progress_end(&meter, ok);
  g->interrupt_clears_line = false;
  if (ok) {
    ++g->saved;
    g->saved_paths.insert(local);
  }
  return ok;
}

// The file straight to stdout (no temporary file: stdout gets only it).
bool transfer_to_stdout(get_run* g, const phone_file& file, const std::string& where) {
  prepare_interrupt_line(g, STDOUT_SHOWN, false);
  g->s->transfer.file = HANDLE_STDOUT;
  progress_meter meter;
  bool ok = receive(g, file, STDOUT_SHOWN, where, &meter);
  g->s->transfer.file = 0;
  if (meter.enabled) progress_end(&meter, ok);
  if (ok) ++g->saved;
  return ok;
}

// A step of the walk that must succeed: a refusal is a failure too.
int walked(int result, const obex_packet* p) {
  return result == VORN_OK && vorn_response_code(p) != OBEX_RSP_SUCCESS ? VORN_ERR_FAILED : result;
}

int to_parent(get_run* g) { return walked(vtools_setPathParent(g->s), &g->s->packet); }
int to_top(get_run* g) { return walked(vtools_setPathRoot(g->s), &g->s->packet); }

// Fetches one path of the command line (already checked); true when saved.
bool fetch(get_run* g, const char* path, const char* output, bool* walked) {
  std::vector<char> folder(std::strlen(path) + 1, '\0');
  std::vector<char> file(std::strlen(path) + 1, '\0');
  vtools_buildPath(path, folder.data(), file.data());
  *walked = folder[0] != '\0';
  if (file[0] == '\0') {
    report_local("create", path, "The path names no file");
    return false;
  }
  std::string walked_to;
  if (*walked && noted(g, folders_enter(g->s, folder.data(), &walked_to)) != VORN_OK) {
    return false;
  }
  std::string where = *walked ? std::string(folder.data()) + "/" : "";
  phone_file named = {file.data(), file.data(), false};
  if (output != nullptr && std::strcmp(output, TO_STDOUT) == 0) {
    return transfer_to_stdout(g, named, where);
  }
  return transfer(g, named, output != nullptr ? output : file.data(), where);
}

// The local form of a phone's name; false when it has none.
bool local_name(const std::string& utf8, std::string* local) {
  std::vector<char> out(utf8.size() * 4 + 1);
  int32_t written = 0;
  if (cp_convert_counted(CODESET_UTF8, local_codeset, utf8.c_str(),
                         static_cast<int32_t>(utf8.size()), out.data(),
                         static_cast<int32_t>(out.size()), &written) != 0) {
    return false;
  }
  local->assign(out.data(), static_cast<size_t>(written));
  return true;
}

std::string shown_name(const std::string& utf8) {
  std::string safe = listing_printable(utf8);
  std::string local;
  return local_name(safe, &local) ? local : safe;
}

bool fetch_tree(get_run* g, const std::string& local_dir, const std::string& where, int depth,
                bool* lost);

// One entry of a listed folder; false when it (or something below) failed.
bool fetch_entry(get_run* g, const listing_entry& e, const std::string& local_dir,
                 const std::string& where, int depth, bool* lost) {
  std::string local;
  std::string shown = shown_name(e.name);
  if (!listing_isLocalName(e.name) || !local_name(e.name, &local) || !listing_isLocalName(local)) {
    std::fprintf(stderr, "ERR: Skipped the name \"%s\" in %s: it cannot be a local name.\n",
                 shown.c_str(), where.c_str());
    return false;
  }
  std::string path = local_dir + "/" + local;
  // The phone is asked by its own name; the local one is for the file alone.
  if (!e.folder) return transfer(g, {e.name.c_str(), local.c_str(), true}, path, where);
  if (noted(g, folders_enterListed(g->s, e.name, shown, where)) != VORN_OK) {
    *lost = g->line_lost;
    return false;
  }
  bool ok = fetch_tree(g, path, where + shown + "/", depth + 1, lost);
  int r = *lost ? VORN_OK : noted(g, to_parent(g));
  if (r != VORN_OK) {
    if (r != VORN_ERR_INTERRUPTED)
      std::fprintf(stderr, "ERR: %s: could not go back up from %s%s/\n",
                   folders_failureText(g->s, r).c_str(), where.c_str(), shown.c_str());
    *lost = true;
  }
  return ok;
}

// Lists the current folder and fetches everything in it into local_dir.
// *lost: the walk no longer knows where it is on the phone, or the line is
// lost (stop).
bool fetch_tree(get_run* g, const std::string& local_dir, const std::string& where, int depth,
                bool* lost) {
  if (depth > MAX_TREE_DEPTH) {
    std::fprintf(stderr, "ERR: Folders nested too deep at %s.\n", where.c_str());
    return false;
  }
  APIRET rc = DosCreateDir(local_dir.c_str(), nullptr);
  // An existing folder is filled; a file in its place fails once, here,
  // rather than for every entry of the listing.
  OS_PATH_INFO there{};
  if (rc == static_cast<APIRET>(EEXIST) &&
      (os_query_path(local_dir.c_str(), &there) != NO_ERROR || there.type != OS_PATH_FOLDER))
    rc = static_cast<APIRET>(ENOTDIR);
  if (rc != NO_ERROR && rc != static_cast<APIRET>(EEXIST)) {
    std::fprintf(stderr, "ERR: Could not create local folder %s. %s.\n", local_dir.c_str(),
                 std::strerror(static_cast<int>(rc)));
    return false;
  }
  std::vector<listing_entry> entries;
  std::string parse_error;
  int r = noted(g, listing_fetch(g->s, &entries, &parse_error));
  if (r != 0) {
    *lost = g->line_lost;
    std::string text = parse_error.empty() ? folders_failureText(g->s, r) : parse_error + " ";
    if (r != VORN_ERR_INTERRUPTED)
      std::fprintf(stderr, "ERR: %s: the listing of %s\n", text.c_str(), where.c_str());
    (void)vtools_abortIfUnderway(g->s, r);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    if (!fetch_entry(g, e, local_dir, where, depth, lost)) ok = false;
    if (g->line_lost) *lost = true;
    if (*lost) return false;
  }
  return ok;
}

// -r: the folder and everything below it into a local folder of its name.
int fetch_folder(get_run* g, const char* folder, const char* output) {
  std::string path = folder;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string local = output != nullptr ? output : path.substr(path.rfind('/') + 1);
  std::string walked_to;
  if (noted(g, folders_enter(g->s, path, &walked_to)) != VORN_OK) return STATUS_FAILED;
  bool lost = false;
  return fetch_tree(g, local, path.empty() ? "/" : path + "/", 0, &lost) ? 0 : STATUS_FAILED;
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
  for (int i = 0; i < args->operand_count; ++i) {
    int r = walked ? to_top(g) : VORN_OK;
    if (r != VORN_OK) {
      if (r != VORN_ERR_INTERRUPTED)
        std::fprintf(stderr, "ERR: %s: could not go back to the top folder\n",
                     folders_failureText(g->s, r).c_str());
      return STATUS_FAILED;
    }
    const char* rest = nullptr;
    cli_checkPath(args->operands[i], &rest);
    if (!fetch(g, rest, output, &walked)) status = STATUS_FAILED;
    if (g->line_lost) break;  // the paths not tried are simply not fetched
  }
  return status;
}

// The command line's own rules beyond the parser's; 0 when it can run.
int check_line(const cli_args* args) {
  const char* output = cli_value(args, OPT_OUTPUT);
  if (output != nullptr && args->operand_count > 1) {
    std::fprintf(stderr, "ERR: -o takes one path, not %d.\n", args->operand_count);
    return STATUS_USAGE;
  }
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
  if (!check_paths(&run->args, &run->target, &run->target_len)) return VORN_ERR_FAILED;
  if (cli_given(&run->args, OPT_TREE) && cli_value(&run->args, OPT_OUTPUT) == nullptr &&
      tree_of_top(&run->args)) {
    std::fprintf(stderr, "ERR: -r of the top folder needs -o FOLDER.\n");
    return VORN_ERR_FAILED;
  }
  auto* g = static_cast<get_run*>(run->job);
  g->progress = progress_terminalWanted(run->args.quiet);
  return VORN_OK;
}

// Connected: fetches; the step's result.
int fetch_connected(folders_run* run) {
  auto* g = static_cast<get_run*>(run->job);
  g->s = run->session;
  return fetch_all(g, &run->args);
}

// The steps abort a failed GET or listing themselves, where it failed.
const folders_program GET_RUN = {&GET_PROGRAM, interrupted,     check_line,
                                 prepare,      fetch_connected, false};

}  // namespace

void get_usage() {
  // These three lines stay word for word: scripts match them.
  std::printf("vorn_get v0.6\n\n");
  std::printf("Usage: vorn_get <device> <filename>\n\n");
  std::printf("All arguments are compulsory and order is important. Writes to stdout.\n\n");
  std::printf("       vorn_get [options] <device> <path>...\n");
  std::printf("       vorn_get [options] -r <device> <folder>\n\n");
  std::printf("Options (before <device>):\n");
  std::printf("  -o FILE, --output FILE   save the file as FILE (- for standard output)\n");
  std::printf("  -r                       fetch the folder and everything below it\n");
  std::printf("  -q, --quiet              no progress line\n");
  std::printf("  -b RATE, --bit-rate RATE set the line's bit rate first\n");
  std::printf("  -h, --help               this text\n");
  std::printf("  -V, --version            the version\n\n");
}

std::string get_tempName(const std::string& local, uint32_t pid) {
  size_t slash = local.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string suffix = "." + std::to_string(pid) + TEMP_SUFFIX;
  std::string name = TEMP_PREFIX + local.substr(base) + suffix;
  if (name.size() > NAME_MAX) name = TEMP_SHORT_STEM + std::to_string(pid) + TEMP_SUFFIX;
  return local.substr(0, base) + name;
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
