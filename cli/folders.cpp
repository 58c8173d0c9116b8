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
#include "common/tools/path.h"
#include "common/tools/report.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

constexpr char SEPARATOR = '/';
constexpr char BRINGING_BACK[] = "bringing the phone back to command mode\n";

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

// A listing that failed: the parser's complaint, or the answer.
void report_listing(const vorn_session* s, int result, const std::string& parse_error,
                    const std::string& shown) {
  std::string text = parse_error.empty() ? folders_failureText(s, result) : parse_error + " ";
  if (result != VR_INTERRUPTED)
    std::fprintf(stderr, "ERR: %s: the listing of %s\n", text.c_str(), shown.c_str());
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
  r = folders_connect(&run->args, run->session, run->target, run->target_len,
                      run->data_on_stdout);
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
  path_names path;
  (void)path_split(folders.c_str(), &path);  // checked before the port was opened
  for (const std::string& name : path.names) {
    int r = folders_enterOne(s, name, name, *where);
    if (r != VR_OK) return r;
    *where += name + SEPARATOR;
  }
  return VR_OK;
}

int folders_make(vorn_session* s, const std::string& path, bool parents, std::string* where) {
  std::string folders, last;
  path_cutLast(path, &folders, &last);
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
  path_names whole;
  (void)path_split(path.c_str(), &whole);  // checked before the port was opened
  for (const std::string& name : whole.names) {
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
  report_listing(s, r, parse_error, shown);
  (void)vtools_abortIfUnderway(s, r);
  return r;
}

int folders_stat(vorn_session* s, const std::string& shown, const std::string& name,
                 listing_entry* entry, bool* found) {
  std::string parse_error;
  int r = listing_stat(s, name, entry, found, &parse_error);
  if (r == VR_OK) return r;
  report_listing(s, r, parse_error, shown);
  (void)vtools_abortIfUnderway(s, r);
  return r;
}

void folders_walkNoted(const vorn_session* s, const walk_note* note, const char* verb) {
  switch (note->kind) {
    case WALK_NAME:
      std::fprintf(stderr, "ERR: Skipped the name \"%s\" in %s: it cannot be a local name.\n",
                   note->shown.c_str(), folders_shown(note->where).c_str());
      return;
    case WALK_TOO_DEEP:
      std::fprintf(stderr, "ERR: Folders nested too deep at %s.\n", note->where.c_str());
      return;
    case WALK_TOO_MANY:
      std::fprintf(stderr, "ERR: The tree has more than %llu entries: the rest is not %s.\n",
                   static_cast<unsigned long long>(WALK_MAX_ENTRIES), verb);
      return;
    case WALK_NOT_ENTERED:
      report_folder(s, note->result, note->shown, note->where);
      return;
    case WALK_NOT_LISTED:
      report_listing(s, note->result, note->parse_error, note->where);
      return;
    case WALK_NOT_BACK:
      folders_report(s, note->result, "could not go back up from " + note->shown, note->where);
      return;
    default:
      return;
  }
}

int folders_checkPath(const char* path, bool need_name, const char** rest) {
  int check = cli_checkPath(path, rest);
  if (check != PATH_OK) {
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
                    int32_t target_len, bool data_on_stdout) {
  s->bit_rate = args->bit_rate;
  s->mode = args->mode;
  s->target = target;
  s->target_len = target_len;
  int r = vtools_commonInit(s, args->device);
  if (r == VR_OK || r == VR_INTERRUPTED) return r;
  report_lines lines = report_setup(s, args->device);
  // Scripts read "Error opening" on stdout; where stdout is data it is a
  // message like any other.
  FILE* out = data_on_stdout ? stderr : stdout;
  std::fputs(lines.out.c_str(), out);
  std::fflush(out);  // the line for stdout comes first
  std::fputs(lines.err.c_str(), stderr);
  return r;
}

bool folders_sessionEnded(int result) { return walk_endsSession(result); }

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

int folders_prepareNames(folders_run* run) {
  for (int i = 0; i < run->args.operand_count; ++i) {
    const char* rest = nullptr;
    int r = folders_checkPath(run->args.operands[i], true, &rest);
    if (r != VR_OK) return r;
  }
  return VR_OK;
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
