#include "common/tools/folders.h"

#include <clocale>
#include <cstdio>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/serial/modem.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/transfer.h"

namespace {

constexpr char SEPARATOR = '/';
constexpr size_t TEXT_SIZE = 256;
constexpr char SENTENCE_END = '.';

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
  return result == VORN_OK && vorn_response_code(p) == OBEX_RSP_SUCCESS;
}

bool missing(int result, const obex_packet* p) {
  return result == VORN_OK && vorn_response_code(p) == OBEX_RSP_NOT_FOUND;
}

// A failed step's result as the walk passes it up: the exchange's own
// failure, or VORN_ERR_FAILED for a refusal.
int failure_of(int result) { return result != VORN_OK ? result : VORN_ERR_FAILED; }

// A folder the phone would not let us enter.
void report_folder(int result, const obex_packet* p, const std::string& shown,
                   const std::string& where) {
  folders_report(result, p, (missing(result, p) ? "no folder " : "folder ") + shown, where);
}

// The result of a SETPATH into `shown`: VORN_OK, or the failure, reported.
int entered(int result, const obex_packet* p, const std::string& shown, const std::string& where) {
  if (succeeded(result, p)) return VORN_OK;
  report_folder(result, p, shown, where);
  return failure_of(result);
}

// Makes the folder `name` here (and enters it).
int make_here(obex_packet* p, port_handle port, const std::string& name, const std::string& where) {
  int r = vtools_makeFolder(p, name.c_str(), port);
  if (succeeded(r, p)) return VORN_OK;
  folders_report(r, p, "could not create folder " + name, where);
  return failure_of(r);
}

// Enters `name` or, when the phone has no such folder and `create`, makes it
// (and enters it). *made tells whether it was made.
int enter_or_make(obex_packet* p, port_handle port, const std::string& name, bool create,
                  const std::string& where, bool* made) {
  *made = false;
  int r = vtools_setPath(p, name.c_str(), port, SETPATH_NO_CREATE);
  if (succeeded(r, p) || !create || !missing(r, p)) return entered(r, p, name, where);
  r = make_here(p, port, name, where);
  *made = r == VORN_OK;
  return r;
}

// Connected: the program's operation, then the one tear-down.
int operate_connected(const folders_program* program, folders_run* run) {
  int r = program->operate(run);
  if (r != VORN_OK && program->abort_after_failure) {
    (void)vtools_abortIfUnderway(r, run->p, run->port);
  }
  // The work is done or reported by now: a failed goodbye changes neither.
  folders_finish(run->p, run->port);
  return r;
}

// The parsed command line, from its checks to the tear-down; the result.
int run_parsed(const folders_program* program, folders_run* run) {
  cp_set_local_codeset();
  int r = program->prepare(run);
  if (r != VORN_OK) return r;
  r = folders_connect(&run->args, run->p, &run->port, run->target, run->target_len);
  if (r != VORN_OK) return r;
  return operate_connected(program, run);
}

}  // namespace

void folders_split(const std::string& path, std::string* folders, std::string* last) {
  std::string whole = path;
  if (!whole.empty() && whole.back() == SEPARATOR) whole.pop_back();
  size_t slash = whole.rfind(SEPARATOR);
  *folders = slash == std::string::npos ? "" : whole.substr(0, slash);
  *last = slash == std::string::npos ? whole : whole.substr(slash + 1);
}

std::string folders_shown(const std::string& where) { return where.empty() ? "/" : where; }

std::string folders_failureText(int result, const obex_packet* p) {
  char text[TEXT_SIZE];
  vtools_describe(result, p, text, sizeof text);
  std::string shown = text;
  if (!shown.empty() && shown.back() == SENTENCE_END) shown.pop_back();
  return shown;
}

void folders_report(int result, const obex_packet* p, const std::string& what,
                    const std::string& where) {
  std::fprintf(stderr, "ERR: %s: %s in %s\n", folders_failureText(result, p).c_str(), what.c_str(),
               folders_shown(where).c_str());
}

int folders_enterOne(obex_packet* p, port_handle port, const std::string& name,
                     const std::string& shown, const std::string& where) {
  return entered(vtools_setPath(p, name.c_str(), port, SETPATH_NO_CREATE), p, shown, where);
}

int folders_enterListed(obex_packet* p, port_handle port, const std::string& utf8,
                        const std::string& shown, const std::string& where) {
  return entered(vtools_setPathListed(p, utf8.c_str(), port, SETPATH_NO_CREATE), p, shown, where);
}

int folders_enter(obex_packet* p, port_handle port, const std::string& folders,
                  std::string* where) {
  where->clear();
  size_t at = 0;
  for (std::string name = next_name(folders, &at); !name.empty(); name = next_name(folders, &at)) {
    int r = folders_enterOne(p, port, name, name, *where);
    if (r != VORN_OK) return r;
    *where += name + SEPARATOR;
  }
  return VORN_OK;
}

int folders_make(obex_packet* p, port_handle port, const std::string& path, bool parents,
                 std::string* where) {
  std::string folders, last;
  folders_split(path, &folders, &last);
  if (!parents) {
    int r = folders_enter(p, port, folders, where);
    bool made = false;
    if (r == VORN_OK) r = enter_or_make(p, port, last, true, *where, &made);
    if (r != VORN_OK || made) return r;
    std::fprintf(stderr, "ERR: Folder %s%s exists.\n", where->c_str(), last.c_str());
    return VORN_ERR_FAILED;
  }
  // Below a folder just made nothing can exist: the rest is made at once.
  where->clear();
  bool made = false;
  size_t at = 0;
  std::string whole = folders.empty() ? last : folders + SEPARATOR + last;
  for (std::string name = next_name(whole, &at); !name.empty(); name = next_name(whole, &at)) {
    int r =
        made ? make_here(p, port, name, *where) : enter_or_make(p, port, name, true, *where, &made);
    if (r != VORN_OK) return r;
    *where += name + SEPARATOR;
  }
  return VORN_OK;
}

int folders_checkPath(const char* path, bool need_name, const char** rest) {
  int check = cli_checkPath(path, rest);
  if (check != CLI_PATH_OK) {
    cli_reportPath(check, path);
    return VORN_ERR_FAILED;
  }
  if (!cp_converts_to_units(*rest)) {
    cli_reportUnconvertible(path);
    return VORN_ERR_FAILED;
  }
  if (need_name && **rest == '\0') {
    std::fprintf(stderr, "ERR: Path %s names the top folder.\n", path);
    return VORN_ERR_FAILED;
  }
  return VORN_OK;
}

int folders_connect(const cli_args* args, obex_packet* p, port_handle* port, const uint8_t* target,
                    int32_t target_len) {
  vtools_setBitRate(args->bit_rate);
  return vtools_commonInit(port, p, args->device, target, target_len);
}

void folders_finish(obex_packet* p, port_handle port) {
  (void)vtools_disconnect(p, port);
  vorn_closePort(port);
}

int folders_status(int result) {
  if (result == VORN_OK) return CLI_STATUS_OK;
  return result == VORN_ERR_RATE ? CLI_STATUS_USAGE : VORN_ERR_FAILED;
}

int folders_prepareName(folders_run* run) {
  return folders_checkPath(run->args.operands[0], true, &run->path);
}

int folders_main(const folders_program* program, int argc, char** argv, void* job) {
  log_open_if_asked();
  std::setlocale(LC_ALL, "");
  DosSetInterruptHandler(program->on_interrupt);

  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet packet{VORN_PACKET_SIZE, 0, bytes};
  folders_run run;
  run.p = &packet;
  run.job = job;
  int status = CLI_STATUS_OK;
  if (cli_parse(program->cli, argc, argv, &run.args, &status) != CLI_RUN) return status;
  if (program->check_line != nullptr) status = program->check_line(&run.args);
  if (status != CLI_STATUS_OK) return status;
  return folders_status(run_parsed(program, &run));
}
