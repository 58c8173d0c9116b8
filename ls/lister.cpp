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
#include "common/text/json.h"
#include "common/tools/connection.h"
#include "cli/folders.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "cli/options.h"
#include "common/tools/report.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

constexpr char OPT_LONG = 'l';
constexpr char OPT_HUMAN = 'H';
constexpr char OPT_RECURSIVE = 'R';
constexpr char OPT_JSON = 1;  // --json only
const cli_option LS_OPTIONS[] = {{OPT_LONG, nullptr, false},
                                 {OPT_HUMAN, "human-readable", false},
                                 {OPT_RECURSIVE, "recursive", false},
                                 {OPT_JSON, "json", false},
                                 {0, nullptr, false}};

const cli_help LS_HELP = {
    {"[OPTIONS] DEVICE FOLDER", nullptr, nullptr},
    "Lists FOLDER of the phone on DEVICE ('/' for the top folder), one line an\n"
    "entry: the name, a tab, and the size of a file in bytes or \"directory\".\n"
    "FOLDER telecom gives a fixed listing of the IrMC objects.\n",
    "  -l                       long lines: type, size, modified time, name\n"
    "  -H, --human-readable     with -l, sizes as 1.2K, 3.4M\n"
    "  -R, --recursive          FOLDER and everything below it, each entry by\n"
    "                           its path from FOLDER\n"
    "      --json               one JSON object an entry (JSON Lines)\n",
    "accepted; vorn_ls shows no progress"};
constexpr char LS_MISSING[] = "A FOLDER is needed ('/' for the top folder).";

// -l: the size column holds 10 digits (-H: 5 characters, "1023K") before a
// larger size pushes the rest of its line; the date is 16 characters.
constexpr int LONG_SIZE_WIDTH = 10;
constexpr int HUMAN_SIZE_WIDTH = 5;
constexpr size_t DATE_WIDTH = 16;  // "YYYY-MM-DD HH:MM"

constexpr uint64_t HUMAN_STEP = 1024;
constexpr char HUMAN_UNITS[] = "KMGTPE";
constexpr uint64_t HUMAN_TENTHS_BELOW = 10;  // one decimal below 10 of a unit

constexpr char TELECOM[] = "telecom";
constexpr char TELECOM_SLASH[] = "telecom/";
constexpr int STATUS_FAILED = VR_FAILED;

constexpr size_t FAILURE_TEXT_SIZE = 256;

// A listing name as a line shows it: printable, in the local code set.
std::string shown_whole(const std::string& raw) {
  return path_inLocalCodeSet(listing_printable(raw));
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// -l's size column: the bytes of a plain size (-H: ls_humanSize), else the
// phone's text as given (printable); blank for none.
std::string size_column(const listing_entry* e, bool human) {
  if (!e->size.given) return "";
  if (!e->size.plain) return listing_printable(e->size.text);
  return human ? ls_humanSize(e->size.bytes) : std::to_string(e->size.bytes);
}

// -l's date column: the modified time in local time, blank for none.
std::string date_column(const listing_entry* e) {
  int64_t seconds = 0;
  std::string date;
  if (times_seconds(&e->modified, nullptr, &seconds)) date = times_shortLocal(seconds);
  return date + std::string(date.size() < DATE_WIDTH ? DATE_WIDTH - date.size() : 0, ' ');
}

std::string long_line(const listing_entry* e, const std::string& path, bool human) {
  char head[64];
  std::snprintf(head, sizeof head, "%c %*s ", e->folder ? 'd' : '-',
                human ? HUMAN_SIZE_WIDTH : LONG_SIZE_WIDTH, size_column(e, human).c_str());
  return head + date_column(e) + " " + shown_whole(path) + "\n";
}

std::string json_line(const listing_entry* e, const std::string& path, bool with_path) {
  std::string line = "{\"name\":" + json_quoted(e->parent ? ".." : e->name);
  if (with_path) line += ",\"path\":" + json_quoted(path);
  line += std::string(",\"type\":") + (e->folder ? "\"folder\"" : "\"file\"");
  line += ",\"size\":" + (e->size.plain ? std::to_string(e->size.bytes) : std::string("null"));
  std::string iso = times_iso(&e->modified);
  line += ",\"modified\":" + (iso.empty() ? std::string("null") : json_quoted(iso));
  const struct {
    const char* key;
    const listing_text* perm;
  } perms[] = {{"user", &e->user_perm}, {"group", &e->group_perm}, {"other", &e->other_perm}};
  std::string given;
  for (const auto& p : perms) {
    if (!p.perm->given) continue;
    if (!given.empty()) given += ",";
    given += "\"" + std::string(p.key) + "\":" + json_quoted(p.perm->text);
  }
  if (!given.empty()) line += ",\"permissions\":{" + given + "}";
  return line + "}\n";
}

// A response text or the parser's complaint ends with a blank, as it
// always has (scripts match it); a sentence of its own ends with its ".".
void report_failure(const vorn_session* s, int result, const listing_reader* reader) {
  if (result == VR_INTERRUPTED) return;  // the clean-up says what happened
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
  auto* output = static_cast<ls_output*>(context);
  if (output != nullptr && output->write_failure == 0)
    output->write_failure = errno != 0 ? errno : EIO;
  return 1;
}

// Enters the folders of `path`; VR_OK with *file set to its last name
// when the phone has no folder of that name (it may be a file, looked for
// in the listing of the folder entered), with *missing the line that says
// it is not there either. A trailing '/' names a folder. Else the failure,
// after its line.
int enter_path(vorn_session* s, const char* path, std::string* where, std::string* file,
               std::string* missing) {
  file->clear();
  path_names names;
  (void)path_split(path, &names);  // checked before the port was opened
  size_t length = std::strlen(path);
  if (names.names.empty() || path[length - 1] == PATH_SEPARATOR_CHAR)
    return folders_enter(s, path, where);
  const std::string& last = names.names.back();
  int r = folders_enter(s, path_joined(names.names, 0, names.names.size() - 1), where);
  if (r != VR_OK) return r;
  r = vtools_setPath(s, last.c_str(), SETPATH_NO_CREATE);
  int32_t code = vorn_response_code(&s->packet);
  if (r == VR_OK && code == OBEX_RSP_SUCCESS) {
    *where += last + PATH_SEPARATOR_CHAR;
    return VR_OK;
  }
  if (r == VR_OK && code == OBEX_RSP_NOT_FOUND) {
    *file = last;
    *missing = folders_reportLine(s, r, "no file or folder " + last, *where);
    return VR_OK;
  }
  folders_report(s, r, "folder " + last, *where);
  return r != VR_OK ? r : STATUS_FAILED;
}

// A file named in place of FOLDER: its one line, as ls FILE prints it,
// from the listing of the folder it is in (`where`); the exit status.
int list_file(vorn_session* s, const ls_output* output, const std::string& name,
              const std::string& shown, const std::string& where, const std::string& missing) {
  std::vector<listing_entry> entries;
  int r = folders_list(s, folders_shown(where), &entries);
  if (r != VR_OK) return -1;
  std::string utf8;
  const listing_entry* found = nullptr;
  if (listing_nameOfLocal(name, &utf8))
    for (const auto& e : entries)
      if (!e.folder && !e.parent && e.name == utf8) found = &e;
  if (found == nullptr) {
    std::fputs(missing.c_str(), stderr);
    return -1;
  }
  std::string line = ls_entryLine(&output->format, found, shown);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

// Walks to the folder and prints its listing; the exit status.
int list_folder(vorn_session* s, const char* path, const char* shown, listing_reader* reader,
                const ls_output* output) {
  std::string where, file, missing;
  if (enter_path(s, path, &where, &file, &missing) != VR_OK) return STATUS_FAILED;
  if (!file.empty()) return list_file(s, output, file, shown, where, missing);
  // The trace names the step as it always has.
  trace_entry("ls_getFileByType");
  int r = listing_fetch(s, reader);
  if (r == 0) return 0;
  if (r != VR_CALLER_STOP) report_failure(s, r, reader);
  // A listing given up half-way is still under way at the phone.
  (void)vtools_abortIfUnderway(s, r);
  return r == VR_CALLER_STOP ? r : -1;
}

}  // namespace

void help() {
  trace_entry("help");
  cli_printHelp("vorn_ls", &LS_HELP);
}

int ls_beginListing(listing_reader* reader, ls_output* output) {
  return listing_beginReading(reader, ls_printEntry, flush_packet, output);
}

std::string ls_humanSize(uint64_t bytes) {
  if (bytes < HUMAN_STEP) return std::to_string(bytes);
  char text[32];
  uint64_t unit = HUMAN_STEP;
  for (size_t k = 0;; ++k, unit *= HUMAN_STEP) {
    uint64_t whole = bytes / unit;
    uint64_t rest = bytes % unit;
    if (whole < HUMAN_TENTHS_BELOW) {
      uint64_t tenths = whole * 10 + ceil_div(rest * 10, unit);
      if (tenths < HUMAN_TENTHS_BELOW * 10) {
        std::snprintf(text, sizeof text, "%llu.%llu%c",
                      static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10), HUMAN_UNITS[k]);
        return text;
      }
    }
    uint64_t up = whole + (rest != 0 ? 1 : 0);
    if (up < HUMAN_STEP || k + 2 == sizeof HUMAN_UNITS) {
      std::snprintf(text, sizeof text, "%llu%c", static_cast<unsigned long long>(up),
                    HUMAN_UNITS[k]);
      return text;
    }
  }
}

std::string ls_entryLine(const ls_format* format, const listing_entry* entry,
                         const std::string& path) {
  if (entry->parent && (format->json || format->recursive)) return "";
  if (!entry->parent && entry->name.empty()) return "";  // nothing one could fetch
  if (format->json) return json_line(entry, path, format->recursive);
  if (format->long_form) return long_line(entry, entry->parent ? ".." : path, format->human);
  if (entry->parent) return ".. directory\n";
  return shown_whole(path) + "\t" +
         (entry->folder ? "directory" : listing_printable(entry->size.text)) + "\n";
}

void ls_printEntry(void* context, const listing_entry* entry) {
  static const ls_format PLAIN;
  const auto* output = static_cast<const ls_output*>(context);
  std::string line = ls_entryLine(output != nullptr ? &output->format : &PLAIN, entry, entry->name);
  std::fwrite(line.data(), 1, line.size(), stdout);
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

// The run's reader, the form of its lines, and why standard output stopped
// taking them.
struct ls_job {
  listing_reader reader;
  ls_output output;
};

const cli_program LS_PROGRAM = {"vorn_ls",  LS_OPTIONS, 2,      2, help,
                                LS_MISSING, nullptr,    STATUS_FAILED};

bool plain(const ls_format& f) { return !f.long_form && !f.json && !f.recursive; }

// The fixed listing in the form asked for (its plain form stays fakeTelecom's).
void print_telecom(ls_output* output) {
  const struct {
    const char* name;
    bool folder;
  } objects[] = {{"cal", true},     {"cal.vcs", false}, {"devinfo.txt", false}, {"pb", true},
                 {"pb.vcf", false}, {"rtc.txt", false}};
  listing_entry parent;
  parent.folder = parent.parent = true;
  ls_printEntry(output, &parent);
  for (const auto& o : objects) {
    listing_entry e;
    e.name = o.name;
    e.folder = o.folder;
    if (!o.folder) e.size = {true, "0", true, 0};
    ls_printEntry(output, &e);
  }
}

// -R: the walk's visitor.
struct tree_listing {
  const vorn_session* s;
  ls_output* output;
};

// -R: one walked entry's line, out at once.
int print_walked(void* context, const walk_entry* at) {
  ls_output* output = static_cast<tree_listing*>(context)->output;
  std::string line = ls_entryLine(&output->format, at->entry, at->path);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return flush_packet(output) == 0 ? WALK_ON : WALK_STOP;
}

// -R: what the walk passed over, said; the rest is still listed.
bool walk_noted(void* context, const walk_note* note) {
  folders_walkNoted(static_cast<tree_listing*>(context)->s, note, "listed");
  return true;
}

// -R: walks to the folder and lists it and everything below it.
int list_tree(vorn_session* s, const char* path, const char* shown, ls_output* output) {
  std::string where, file, missing;
  if (enter_path(s, path, &where, &file, &missing) != VR_OK) return STATUS_FAILED;
  if (!file.empty()) return list_file(s, output, file, shown, where, missing);
  tree_listing tree{s, output};
  const walk_visitor visitor = {print_walked, nullptr, nullptr, walk_noted, &tree};
  int r = walk_tree(s, folders_shown(where), &visitor);
  return r == VR_OK || r == VR_CALLER_STOP ? r : STATUS_FAILED;
}

// The result of a listing step, a failure also when stdout did not take
// the listing. A reader that went away (a closed pipe) is no error to
// report: the run ends quietly, as the system's tools do.
int written(int r, int failure) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (failure == 0) failure = errno;
    if (failure == EPIPE) return VR_PIPE_CLOSED;
    std::fprintf(stderr, "ERR: Could not write the listing.\n");
    r = STATUS_FAILED;
  }
  return r;
}

// Before the port is opened: the reader begun (run->job) and the path
// checked. The fixed listing of telecom needs no phone at all.
int prepare(folders_run* run) {
  auto* job = static_cast<ls_job*>(run->job);
  ls_format* f = &job->output.format;
  f->long_form = cli_given(&run->args, OPT_LONG);
  f->human = cli_given(&run->args, OPT_HUMAN);
  f->json = cli_given(&run->args, OPT_JSON);
  f->recursive = cli_given(&run->args, OPT_RECURSIVE);
  // A JSON reader takes nothing but the entries.
  run->data_on_stdout = f->json;
  if (ls_beginListing(&job->reader, &job->output) != 0) {
    std::fprintf(stderr, "ERR: Could not allocate memory for XML parser.\n");
    return VR_FAILED;
  }
  if (!cli_acceptPath(run->args.operands[0], &run->path)) return VR_FAILED;
  if (!ls_isTelecom(run->path)) return VR_OK;
  if (plain(*f)) {
    fakeTelecom();
  } else {
    print_telecom(&job->output);
  }
  int r = written(VR_OK, 0);
  return r == VR_OK ? FOLDERS_DONE : r;
}

// Connected: lists; the step's result.
int list(folders_run* run) {
  auto* job = static_cast<ls_job*>(run->job);
  // A file named is shown as it was named, as ls FILE shows it.
  const char* shown = run->args.operands[0];
  int r = job->output.format.recursive
              ? list_tree(run->session, run->path, shown, &job->output)
              : list_folder(run->session, run->path, shown, &job->reader, &job->output);
  return written(r, job->output.write_failure);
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
