#include "cli/folders.h"

#include <clocale>
#include <cstdio>
#include <memory>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/dialogue/modem.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/report.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"

namespace {

constexpr char SEPARATOR = '/';
constexpr char BRINGING_BACK[] = "bringing the phone back to command mode\n";

// The next name of a '/'-separated list from *at; *at moves past
// it and its '/'. Empty when the list is used up (or at a trailing '/').
std::string next_name(const std::string& list, size_t* at) {
  if (*at >= list.size()) return "";
  size_t slash = list.find(SEPARATOR, *at);
  size_t end = slash == std::string::npos ? list.size() : slash;
  std::string name = list.substr(*at, end - *at);
  *at = slash == std::string::npos ? list.size() : slash + 1;
  return name;
}

bool succeeded(int result, const obex_packet* p) {
  return result == VR_OK && vorn_response_code(p) == OBEX_RSP_SUCCESS;
}

bool missing(int result, const obex_packet* p) {
  return result == VR_OK && vorn_response_code(p) == OBEX_RSP_NOT_FOUND;
}

// A failed step's result as the walk passes it up: the exchange's own
// failure, or VR_FAILED for a refusal.
int failure_of(int result) { return result != VR_OK ? result : VR_FAILED; }

// A folder the phone would not let us enter.
void report_folder(const vorn_session* s, int result, const std::string& shown,
                   const std::string& where) {
  folders_report(s, result, (missing(result, &s->packet) ? "no folder " : "folder ") + shown,
                 where);
}

// The result of a SETPATH into `shown`: VR_OK, or the failure, reported.
int entered(vorn_session* s, int result, const std::string& shown, const std::string& where) {
  if (succeeded(result, &s->packet)) return VR_OK;
  s->status.where = where;
  report_folder(s, result, shown, where);
  return failure_of(result);
}

// Makes the folder `name` here (and enters it).
int make_here(vorn_session* s, const std::string& name, const std::string& where) {
  int r = vtools_makeFolder(s, name.c_str());
  if (succeeded(r, &s->packet)) return VR_OK;
  s->status.where = where;
  folders_report(s, r, "could not create folder " + name, where);
  return failure_of(r);
}

// Enters `name` or, when the phone has no such folder and `create`, makes it
// (and enters it). *made tells whether it was made.
int enter_or_make(vorn_session* s, const std::string& name, bool create, const std::string& where,
                  bool* made) {
  *made = false;
  int r = vtools_setPath(s, name.c_str(), SETPATH_NO_CREATE);
  if (succeeded(r, &s->packet) || !create || !missing(r, &s->packet))
    return entered(s, r, name, where);
  r = make_here(s, name, where);
  *made = r == VR_OK;
  return r;
}


// One walk: what it hands entries to, and what it came across.
struct walk_state {
  vorn_session* s;
  const folders_visitor* visitor;
  uint64_t entries = 0;
  bool passed_over = false;  // a folder was left out, after its line
  bool ended = false;        // past the entry cap, or lost on the way up
};

int walk_folder(walk_state* w, const std::string& where, const std::string& prefix, int depth);

// A name SETPATH may take: one folder, never the way up or out.
bool enterable(const std::string& name) {
  return name != "." && name != ".." && name.find(SEPARATOR) == std::string::npos;
}

// A refusal, or a listing we could not read, leaves the phone where it was:
// the walk goes on without that folder.
bool pass_over(walk_state* w, int* result) {
  if (w->ended || (*result != VR_FAILED && *result != VR_BOUND)) return false;
  w->passed_over = true;
  *result = VR_OK;
  return true;
}

// Into the folder `e` of `where`, its contents, and back up.
int walk_into(walk_state* w, const listing_entry& e, const std::string& where,
              const std::string& path, int depth) {
  std::string shown = folders_shownName(e.name);
  if (!enterable(e.name)) {
    std::fprintf(stderr, "ERR: Skipped the folder \"%s\" in %s: it cannot be entered.\n",
                 shown.c_str(), where.c_str());
    w->passed_over = true;
    return VR_OK;
  }
  int r = folders_enterListed(w->s, e.name, shown, where);
  if (pass_over(w, &r) || r != VR_OK) return r;  // not entered
  r = walk_folder(w, where + shown + SEPARATOR, path + SEPARATOR, depth + 1);
  pass_over(w, &r);
  if (r != VR_OK) return r;
  r = vtools_setPathParent(w->s);
  if (succeeded(r, &w->s->packet)) return VR_OK;
  folders_report(w->s, r, "could not go back up from " + shown, where);
  w->ended = true;  // the walk no longer knows where it is
  return failure_of(r);
}

// The current folder's listing, each entry visited and each folder walked.
int walk_folder(walk_state* w, const std::string& where, const std::string& prefix, int depth) {
  if (depth > FOLDERS_MAX_DEPTH) {
    std::fprintf(stderr, "ERR: Folders nested too deep at %s.\n", where.c_str());
    return VR_FAILED;
  }
  std::vector<listing_entry> entries;
  int r = folders_list(w->s, where, &entries);
  if (r != VR_OK) return r;
  w->entries += entries.size();
  if (w->entries > FOLDERS_MAX_ENTRIES) {
    std::fprintf(stderr, "ERR: The tree has more than %llu entries: the rest is not listed.\n",
                 static_cast<unsigned long long>(FOLDERS_MAX_ENTRIES));
    w->ended = true;
    return VR_BOUND;
  }
  for (const auto& e : entries) {
    if (e.name.empty()) continue;  // nothing one could name
    std::string path = prefix + e.name;
    if (w->visitor->visit(w->visitor->context, &e, path) != 0) return VR_CALLER_STOP;
    if (e.folder) r = walk_into(w, e, where, path, depth);
    if (r != VR_OK) return r;
    if (os_interrupted() != 0) return VR_INTERRUPTED;
  }
  return VR_OK;
}

// Connected: the program's operation, then the one tear-down.
int operate_connected(const folders_program* program, folders_run* run) {
  int r = program->operate(run);
  if (os_interrupted() != 0) return VR_INTERRUPTED;
  if (r != VR_OK && program->abort_after_failure) {
    (void)vtools_abortIfUnderway(run->session, r);
  }
  // The work is done or reported by now: a failed goodbye changes neither.
  folders_finish(run->session);
  return r;
}

// The parsed command line, from its checks to the tear-down; the result.
int run_parsed(const folders_program* program, folders_run* run) {
  cp_set_local_codeset();
  int r = program->prepare(run);
  if (r == FOLDERS_DONE) return VR_OK;
  if (r != VR_OK || os_interrupted() != 0) return r;
  r = folders_connect(&run->args, run->session, run->target, run->target_len);
  if (r != VR_OK) return r;
  return operate_connected(program, run);
}

// After an interrupt: what the program kept, then the session taken back
// to command mode and closed.
int clean_up_interrupted(const folders_program* program, folders_run* run) {
  os_interrupt_acknowledge();
  if (program->interrupted != nullptr) {
    program->interrupted(run);
    // The clean-up may take a moment yet: say what it is about.
    if (run->session->state == ST_INOBEX) std::fputs(BRINGING_BACK, stderr);
  }
  std::fflush(stdout);
  (void)vtools_interruptCleanup(run->session);
  return VORN_INTERRUPT_STATUS;
}

}  // namespace

void folders_split(const std::string& path, std::string* folders, std::string* last) {
  std::string whole = path;
  if (!whole.empty() && whole.back() == SEPARATOR) whole.pop_back();
  size_t slash = whole.rfind(SEPARATOR);
  *folders = slash == std::string::npos ? "" : whole.substr(0, slash);
  *last = slash == std::string::npos ? whole : whole.substr(slash + 1);
}

std::string folders_shown(const std::string& where) { return report_shown(where); }

std::string folders_failureText(const vorn_session* s, int result) {
  return report_failureText(s, result);
}

std::string folders_reportLine(const vorn_session* s, int result, const std::string& what,
                               const std::string& where) {
  if (result == VR_INTERRUPTED) return "";  // the clean-up says what happened
  return "ERR: " + folders_failureText(s, result) + ": " + what + " in " + folders_shown(where) +
         "\n";
}

void folders_report(const vorn_session* s, int result, const std::string& what,
                    const std::string& where) {
  std::fputs(folders_reportLine(s, result, what, where).c_str(), stderr);
}

int folders_enterOne(vorn_session* s, const std::string& name, const std::string& shown,
                     const std::string& where) {
  return entered(s, vtools_setPath(s, name.c_str(), SETPATH_NO_CREATE), shown, where);
}

int folders_enterListed(vorn_session* s, const std::string& utf8, const std::string& shown,
                        const std::string& where) {
  return entered(s, vtools_setPathListed(s, utf8.c_str(), SETPATH_NO_CREATE), shown, where);
}

int folders_enter(vorn_session* s, const std::string& folders, std::string* where) {
  where->clear();
  size_t at = 0;
  for (std::string name = next_name(folders, &at); !name.empty(); name = next_name(folders, &at)) {
    int r = folders_enterOne(s, name, name, *where);
    if (r != VR_OK) return r;
    *where += name + SEPARATOR;
  }
  return VR_OK;
}

int folders_make(vorn_session* s, const std::string& path, bool parents, std::string* where) {
  std::string folders, last;
  folders_split(path, &folders, &last);
  if (!parents) {
    int r = folders_enter(s, folders, where);
    bool made = false;
    if (r == VR_OK) r = enter_or_make(s, last, true, *where, &made);
    if (r != VR_OK || made) return r;
    std::fprintf(stderr, "ERR: Folder %s%s exists.\n", where->c_str(), last.c_str());
    return VR_FAILED;
  }
  // Below a folder just made nothing can exist: the rest is made at once.
  where->clear();
  bool made = false;
  size_t at = 0;
  std::string whole = folders.empty() ? last : folders + SEPARATOR + last;
  for (std::string name = next_name(whole, &at); !name.empty(); name = next_name(whole, &at)) {
    int r = made ? make_here(s, name, *where) : enter_or_make(s, name, true, *where, &made);
    if (r != VR_OK) return r;
    *where += name + SEPARATOR;
  }
  return VR_OK;
}

int folders_enterOrMake(vorn_session* s, const std::string& name, const std::string& where,
                        bool* made) {
  return enter_or_make(s, name, true, where, made);
}

int folders_list(vorn_session* s, const std::string& shown, std::vector<listing_entry>* entries) {
  std::string parse_error;
  int r = listing_fetchEntries(s, entries, &parse_error);
  if (r == VR_OK) return r;
  std::string text = parse_error.empty() ? folders_failureText(s, r) : parse_error + " ";
  if (r != VR_INTERRUPTED)
    std::fprintf(stderr, "ERR: %s: the listing of %s\n", text.c_str(), shown.c_str());
  (void)vtools_abortIfUnderway(s, r);
  return r;
}

int folders_walk(vorn_session* s, const std::string& where, const folders_visitor* visitor) {
  walk_state w{s, visitor};
  int r = walk_folder(&w, where, "", 0);
  return r == VR_OK && w.passed_over ? VR_FAILED : r;
}

std::string folders_inLocalCodeSet(const std::string& utf8) {
  std::string local;
  return listing_localName(utf8, &local) ? local : utf8;
}

std::string folders_shownName(const std::string& utf8) {
  return folders_inLocalCodeSet(listing_shown(utf8));
}

int folders_checkPath(const char* path, bool need_name, const char** rest) {
  int check = cli_checkPath(path, rest);
  if (check != CLI_PATH_OK) {
    cli_reportPath(check, path);
    return VR_FAILED;
  }
  if (!cp_converts_to_units(*rest)) {
    cli_reportUnconvertible(path);
    return VR_FAILED;
  }
  if (need_name && **rest == '\0') {
    std::fprintf(stderr, "ERR: Path %s names the top folder.\n", path);
    return VR_FAILED;
  }
  return VR_OK;
}

bool folders_zoneAccepted(const char* zone) {
  if (zone == nullptr || times_zoneKnown(zone)) return true;
  std::fprintf(stderr, "ERR: Unknown time zone %s.\n", zone);
  return false;
}

int folders_connect(const cli_args* args, vorn_session* s, const uint8_t* target,
                    int32_t target_len) {
  s->bit_rate = args->bit_rate;
  s->mode = args->mode;
  s->target = target;
  s->target_len = target_len;
  int r = vtools_commonInit(s, args->device);
  if (r == VR_OK || r == VR_INTERRUPTED) return r;
  report_lines lines = report_setup(s, args->device);
  std::fputs(lines.out.c_str(), stdout);
  std::fflush(stdout);  // the line on stdout comes first
  std::fputs(lines.err.c_str(), stderr);
  return r;
}

bool folders_sessionEnded(int result) {
  return result == VR_LINE_LOST || result == VR_INTERRUPTED ||
         result == VR_NOTHING || result == VR_TOO_SLOW || result == VR_IN_DOUBT;
}

int folders_toTop(vorn_session* s) {
  int r = vtools_setPathRoot(s);
  if (succeeded(r, &s->packet)) return VR_OK;
  if (r != VR_INTERRUPTED)
    std::fprintf(stderr, "ERR: %s: could not go back to the top folder\n",
                 folders_failureText(s, r).c_str());
  return failure_of(r);
}

void folders_finish(vorn_session* s) {
  (void)vtools_disconnect(s);
  vorn_closePort(s);
}

int folders_status(int result) {
  if (result == VR_OK) return CLI_STATUS_OK;
  if (result == VR_RATE || result == VR_OPEN) return CLI_STATUS_USAGE;
  if (result == VR_PIPE_CLOSED) return FOLDERS_STATUS_PIPE_CLOSED;
  return VR_FAILED;
}

int folders_prepareName(folders_run* run) {
  return folders_checkPath(run->args.operands[0], true, &run->path);
}

int folders_main(const folders_program* program, int argc, char** argv, void* job) {
  // Before anything is opened: a closed standard stream must not become
  // the trace log or the port.
  os_guard_standard_streams();
  log_open_if_asked();
  std::setlocale(LC_ALL, "");
  os_catch_interrupts();

  auto session = std::make_unique<vorn_session>();
  session_init(session.get());
  folders_run run;
  run.session = session.get();
  run.job = job;
  int status = CLI_STATUS_OK;
  if (cli_parse(program->cli, argc, argv, &run.args, &status) != CLI_RUN) return status;
  if (program->check_line != nullptr) status = program->check_line(&run.args);
  if (status != CLI_STATUS_OK) return status;
  int r = run_parsed(program, &run);
  if (os_interrupted() != 0) return clean_up_interrupted(program, &run);
  return folders_status(r);
}
