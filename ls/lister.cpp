#include "ls/lister.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/listing.h"
#include "common/tools/options.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"

namespace {

const cli_help LS_HELP = {
    {"[OPTIONS] DEVICE FOLDER", nullptr, nullptr},
    "Lists FOLDER of the phone on DEVICE ('/' for the top folder), one line an\n"
    "entry: the name, a tab, and the size of a file in bytes or \"directory\".\n"
    "FOLDER telecom gives a fixed listing of the IrMC objects.\n",
    "",
    "accepted; vorn_ls shows no progress"};
constexpr char LS_MISSING[] = "A FOLDER is needed ('/' for the top folder).";

constexpr char CODESET_UTF8[] = "IBM-1208";

// A UTF-8 character of n bytes never takes more than 4n bytes in a local
// code set.
constexpr size_t LOCAL_BYTES_PER_UTF8_BYTE = 4;

constexpr char TELECOM[] = "telecom";
constexpr char TELECOM_SLASH[] = "telecom/";
constexpr int STATUS_FAILED = VORN_ERR_FAILED;

constexpr size_t FAILURE_TEXT_SIZE = 256;

// Prints a listing name in the local code set; when it cannot be converted
// at all, its UTF-8 bytes as they came.
void print_name(const std::string& raw) {
  std::string safe = listing_printable(raw);
  const char* utf8 = safe.c_str();
  size_t len = safe.size();
  std::vector<char> local(len * LOCAL_BYTES_PER_UTF8_BYTE + 1);
  int32_t written = 0;
  int r = cp_convert_counted(CODESET_UTF8, local_codeset, utf8, static_cast<int32_t>(len),
                             local.data(), static_cast<int32_t>(local.size()), &written);
  if (r == 0) {
    std::fwrite(local.data(), 1, static_cast<size_t>(written), stdout);
  } else {
    std::fwrite(utf8, 1, len, stdout);
  }
}

// A response text or the parser's complaint ends with a blank, as it
// always has (scripts match it); a sentence of its own ends with its ".".
void report_failure(const vorn_session* s, int result, const listing_reader* reader) {
  if (result == VORN_ERR_INTERRUPTED) return;  // the clean-up says what happened
  char text[FAILURE_TEXT_SIZE];
  ls_failureText(s, result, reader, text, sizeof text);
  bool sentence = listing_error(reader).empty() && report_isSentence(result);
  std::fprintf(stderr, sentence ? "ERR: %s\n" : "ERR: %s \n", text);
}

// The entries of this packet are out before the next request goes; a
// standard output that takes them no more stops the listing (`context`
// keeps why).
int flush_packet(void* context) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  auto* failure = static_cast<int*>(context);
  if (failure != nullptr && *failure == 0) *failure = errno != 0 ? errno : EIO;
  return 1;
}

// Walks to the folder and prints its listing; the exit status.
int list_folder(vorn_session* s, const char* path, listing_reader* reader) {
  std::string where;
  if (folders_enter(s, path, &where) != VORN_OK) return STATUS_FAILED;
  // The trace names the step as it always has.
  trace_entry("ls_getFileByType");
  int r = listing_fetch(s, reader);
  if (r == 0) return 0;
  if (r != VORN_ERR_CALLER_STOP) report_failure(s, r, reader);
  // A listing given up half-way is still under way at the phone.
  (void)vtools_abortIfUnderway(s, r);
  return r == VORN_ERR_CALLER_STOP ? r : -1;
}

}  // namespace

void help() {
  trace_entry("help");
  cli_printHelp("vorn_ls", &LS_HELP);
}

int ls_beginListing(listing_reader* reader, int* write_failure) {
  return listing_beginReading(reader, ls_printEntry, flush_packet, write_failure);
}

void ls_printEntry(void* context, const listing_entry* entry) {
  (void)context;
  if (entry->parent) {
    std::printf(".. directory\n");
    return;
  }
  if (entry->name.empty()) return;  // nothing one could fetch
  print_name(entry->name);
  if (entry->folder) {
    std::printf("\tdirectory\n");
  } else {
    std::printf("\t%s\n", listing_printable(entry->size.text).c_str());
  }
}

void fakeTelecom() {
  trace_entry("fakeTelecom");
  // This listing stays word for word: scripts match it.
  std::printf("..\tdirectory\n");
  std::printf("cal\tdirectory\n");
  std::printf("cal.vcs\t0\n");
  std::printf("devinfo.txt\t0\n");
  std::printf("pb\tdirectory\n");
  std::printf("pb.vcf\t0\n");
  std::printf("rtc.txt\t0\n");
}

bool ls_isTelecom(const char* path) {
  trace_entry("ls_isTelecom");
  return std::strcmp(path, TELECOM) == 0 || std::strcmp(path, TELECOM_SLASH) == 0;
}

void ls_failureText(const vorn_session* s, int result, const listing_reader* reader, char* text,
                    unsigned size) {
  trace_entry("ls_failureText");
  std::string parse_error = listing_error(reader);
  if (!parse_error.empty()) {
    std::snprintf(text, size, "%s", parse_error.c_str());
  } else if (report_isSentence(result)) {
    std::snprintf(text, size, "%s", report_answer(s, result).c_str());
  } else {
    std::snprintf(text, size, "%s", vorn_respstring(vtools_answerCode(result, &s->packet)));
  }
}

namespace {

// The run's reader, and why standard output stopped taking the listing.
struct ls_job {
  listing_reader reader;
  int write_failure = 0;
};

const cli_program LS_PROGRAM = {"vorn_ls", nullptr, 2, 2, help, LS_MISSING, nullptr, STATUS_FAILED};

// The result of a listing step, a failure also when stdout did not take
// the listing. A reader that went away (a closed pipe) is no error to
// report: the run ends quietly, as the system's tools do.
int written(int r, int failure) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (failure == 0) failure = errno;
    if (failure == EPIPE) return VORN_ERR_PIPE_CLOSED;
    std::fprintf(stderr, "ERR: Could not write the listing.\n");
    r = STATUS_FAILED;
  }
  return r;
}

// Before the port is opened: the reader begun (run->job) and the path
// checked. The fixed listing of telecom needs no phone at all.
int prepare(folders_run* run) {
  auto* job = static_cast<ls_job*>(run->job);
  if (ls_beginListing(&job->reader, &job->write_failure) != 0) {
    std::fprintf(stderr, "ERR: Could not allocate memory for XML parser.\n");
    return VORN_ERR_FAILED;
  }
  if (!cli_acceptPath(run->args.operands[0], &run->path)) return VORN_ERR_FAILED;
  if (!ls_isTelecom(run->path)) return VORN_OK;
  fakeTelecom();
  int r = written(VORN_OK, 0);
  return r == VORN_OK ? FOLDERS_DONE : r;
}

// Connected: lists; the step's result.
int list(folders_run* run) {
  auto* job = static_cast<ls_job*>(run->job);
  return written(list_folder(run->session, run->path, &job->reader), job->write_failure);
}

// The listing aborts a failed GET itself, where it failed.
const folders_program LS_RUN = {&LS_PROGRAM, nullptr, nullptr, prepare, list, false};

}  // namespace

int ls_main(int argc, char** argv) {
  ls_job job;
  int status = folders_main(&LS_RUN, argc, argv, &job);
  listing_end(&job.reader);
  return status;
}
