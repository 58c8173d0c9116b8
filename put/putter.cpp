#include "put/putter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/options.h"
#include "common/tools/progress.h"
#include "common/tools/transfer.h"

namespace {

constexpr char OPT_NAME = 'n';
const cli_option PUT_OPTIONS[] = {{OPT_NAME, "name", true}, {0, nullptr, false}};

// DEVICE and LOCALFILE, and FOLDER when given.
constexpr int MIN_OPERANDS = 2;
constexpr int MAX_OPERANDS = 3;

const cli_help PUT_HELP = {
    {"[OPTIONS] DEVICE LOCALFILE [FOLDER]", nullptr, nullptr},
    "Sends LOCALFILE into FOLDER of the phone on DEVICE (the top folder when none\n"
    "is given), under the last part of its name; a file of that name is replaced.\n",
    "  -n, --name NAME          the name on the phone instead\n",
    "no progress line"};

const cli_program PUT_PROGRAM = {"vorn_put",   PUT_OPTIONS,     MIN_OPERANDS,
                                 MAX_OPERANDS, put_usage,       "A LOCALFILE is needed.",
                                 nullptr,      CLI_STATUS_USAGE};

constexpr char TOP_FOLDER[] = "/";
constexpr uint32_t PLAIN_FILE_OPEN =
    OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr char SEPARATOR = '/';

constexpr char SHRANK[] = "It got shorter while it was sent";
constexpr char GREW[] = "It got longer while it was sent";

struct put_job {
  const char* local = nullptr;  // LOCALFILE as given
  std::string name;             // its name on the phone
  const char* folder = "";      // FOLDER past its leading '/'
  HFILE source = 0;
  uint64_t size = 0;
  progress_run progress = {false, PROGRESS_SENT};
  // What an interrupt says was sent, and whether a progress line is on the
  // terminal to clear first.
  std::string interrupt_line = "interrupted: nothing sent\n";
  bool interrupt_clears_line = false;
};

void interrupted(folders_run* run) {
  const put_job* job = static_cast<const put_job*>(run->job);
  progress_interrupted(job->interrupt_clears_line, job->interrupt_line.c_str());
}

void report_local(const char* local, const char* reason) {
  std::fprintf(stderr, "ERR: Could not read local file %s. %s.\n", local, reason);
}

// Opens LOCALFILE into job->source with its size; false after the "ERR: "
// line.
// A regular file only: a pipe or a device has no size to announce (and
// opening a pipe would wait for a writer).
bool regular(const put_job* job, APIRET rc, const OS_PATH_INFO& info) {
  if (rc != NO_ERROR) {
    report_local(job->local, std::strerror(static_cast<int>(rc)));
  } else if (info.type == OS_PATH_FOLDER) {
    report_local(job->local, std::strerror(EISDIR));
  } else if (info.type != OS_PATH_FILE) {
    report_local(job->local, "Not a regular file");
  }
  return rc == NO_ERROR && info.type == OS_PATH_FILE;
}

bool open_source(put_job* job) {
  OS_PATH_INFO info{};
  if (!regular(job, os_query_path(job->local, &info), info)) return false;
  uint32_t action = 0;
  APIRET rc = DosOpen(job->local, &job->source, &action, 0, FILE_NORMAL, PLAIN_FILE_OPEN,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr);
  if (rc != NO_ERROR) {
    job->source = 0;
    report_local(job->local, std::strerror(static_cast<int>(rc)));
    return false;
  }
  // The size of what was opened, not of what the name meant a moment before.
  if (!regular(job, os_query_handle(job->source, &info), info)) return false;
  job->size = info.size;
  return true;
}

// The checks of the command line before the port is opened; false after
// the "ERR: " line.
bool check_job(const cli_args* args, put_job* job) {
  job->local = args->operands[0];
  const char* given = cli_value(args, OPT_NAME);
  job->name = given != nullptr ? given : put_baseName(job->local);
  const char* folder = args->operand_count > 1 ? args->operands[1] : TOP_FOLDER;
  if (folders_checkPath(folder, false, &job->folder) != VORN_OK) return false;
  if (!put_nameFits(job->name)) {
    std::fprintf(stderr, "ERR: Name %s cannot name a file on the phone.\n", job->name.c_str());
    return false;
  }
  if (!cp_converts_to_units(job->name.c_str())) {
    cli_reportUnconvertible(job->name.c_str());
    return false;
  }
  job->progress.enabled = progress_terminalWanted(args->quiet);
  return open_source(job);
}

int prepare(folders_run* run) {
  return check_job(&run->args, static_cast<put_job*>(run->job)) ? VORN_OK : VORN_ERR_FAILED;
}

// In the target folder: sends the file; the step's result.
int send_here(put_job* job, vorn_session* s, const std::string& where) {
  progress_meter meter;
  s->transfer.file = job->source;
  // Fed only when it draws: without a line, the transfer watches nothing.
  s->transfer.progress = job->progress.enabled ? progress_hook : nullptr;
  s->transfer.progress_context = &meter;
  job->interrupt_line = "interrupted: " + job->name + " not sent whole\n";
  job->interrupt_clears_line = job->progress.enabled;
  progress_begin(&meter, &job->progress, job->name.c_str(), static_cast<int64_t>(job->size));
  int r = vtools_putFile(s, job->name.c_str(), job->size);
  bool ok = r == VORN_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
  progress_end(&meter, ok);
  job->interrupt_clears_line = false;
  APIRET read_result = s->transfer.read_result;
  s->transfer = vorn_transfer{};
  if (ok) {
    job->interrupt_line = "interrupted: " + job->name + " was sent\n";
    return VORN_OK;
  }
  if (read_result != NO_ERROR) {
    report_local(job->local, read_result == BODY_SOURCE_SHORT ? SHRANK
                             : read_result == BODY_SOURCE_LONG
                                 ? GREW
                                 : std::strerror(static_cast<int>(read_result)));
  } else {
    folders_report(s, r, "could not store " + job->name, where);
  }
  return r != VORN_OK ? r : VORN_ERR_FAILED;
}

// Connected to the phone: walks to FOLDER and sends; the step's result.
int send(folders_run* run) {
  put_job* job = static_cast<put_job*>(run->job);
  std::string where;
  int r = folders_enter(run->session, job->folder, &where);
  return r == VORN_OK ? send_here(job, run->session, where) : r;
}

const folders_program PUT_RUN = {&PUT_PROGRAM, interrupted, nullptr, prepare, send, true};

}  // namespace

void put_usage() { cli_printHelp("vorn_put", &PUT_HELP); }

std::string put_baseName(const std::string& local) { return vtools_baseName(local); }

bool put_nameFits(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find(SEPARATOR) == std::string::npos;
}

int put_main(int argc, char** argv) {
  put_job job;
  int status = folders_main(&PUT_RUN, argc, argv, &job);
  if (job.source != 0) DosClose(job.source);
  return status;
}
