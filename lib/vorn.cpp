// The C API of include/vorn/vorn.h over the session layers.
//
// A public session is a lib_session: the session record (common/session)
// and what the API keeps beside it: the device's name for the texts, the
// text and the phone's refusal of the last failure, and whether the phone
// is at its top folder. Each operation checks its arguments before anything
// is sent, walks from the top folder (a SETPATH without a name first when
// the last operation left the phone elsewhere), runs the exchange through
// common/tools, and turns an internal result into a public code and a text
// in the programs' words (common/tools/report.h).
//
// A session on the host's own link (vorn_open_link) keeps the host's
// table in its lib_session (a link_host, common/link), to which the
// link's handle points from before the first open: a change of service
// closes and opens the link again, and the host's link itself stays.
// The host's waits are handed the read end of the session's cancel.
//
// A cancel is the session's own wake (session.h, common/os): cleared and
// attached to the calling thread when an operation starts, so that the
// wait it comes in ends with VR_INTERRUPTED and no other session's does;
// the operation gives up, and `settled` finishes the exchange that was cut
// (vtools_interruptResume: its answer read to its end, ABORT when under
// way), clears the cancel and gives VORN_ERR_CANCELLED. A cancel while no
// operation runs is cleared by the next one's start: it ends nothing.
//
// Names of the API are UTF-8: each call attaches that code set to its
// thread for the layers' conversions (cp_attach_codeset), so that the
// process's own (a program's local_codeset, set from its locale) is
// neither read nor changed. The host's code set (vorn_options.codeset) is
// the session's, for the entries' local names alone. Each session's state
// is in its lib_session; the process's table of open lines is common/os's
// (serial.cpp), safe for threads.
//
// Nothing here prints or exits, and nothing throws out of the API: every
// public function catches what the standard library may throw (no memory)
// and returns a code.
#include "vorn/vorn.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/dialogue/modem.h"
#include "common/dialogue/modes.h"
#include "common/link/link.h"
#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/serial/transport.h"
#include "common/session/session.h"
#include "common/text/codepage.h"
#include "common/tools/action.h"
#include "common/tools/connection.h"
#include "common/tools/info.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "common/tools/report.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

constexpr char CODESET_UTF8[] = "IBM-1208";
// What the transfer records when a callback asked to stop.
constexpr int STOPPED_BY_CALLER = ECONNABORTED;  // not OS_INTERRUPTED: no cancel

constexpr char SEPARATOR = '/';

constexpr uint32_t TEMP_FILE_OPEN = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr uint32_t PLAIN_FILE_OPEN =
    OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr char SHRANK[] = "It got shorter while it was sent";

// The set-up's lines begin with one of these; the text goes without.
constexpr const char* LINE_LEADS[] = {"ERR: ", "ERROR: "};

constexpr char CANCELLED_TEXT[] = "Cancelled.";
constexpr char PROGRESS_STOPPED_TEXT[] = "Stopped by the caller's progress callback.";
constexpr char CLOSED_TEXT[] = "The session is not connected.";

// The end of the options of 1.0, the first version: what a size of 0
// reads and the least size taken (vorn.h, "Growth"). A field added later
// goes after it and leaves this as it is.
constexpr size_t OPTIONS_1_0_END = offsetof(vorn_options, answer_wait_ms) + sizeof(uint32_t);
constexpr uint32_t MAX_ANSWER_WAIT_MS = 600000;  // vorn_options.answer_wait_ms
// The size of vorn_info in 1.0, likewise (its last field, the memories).
constexpr size_t INFO_1_0_SIZE = sizeof(vorn_info);

// The names of the results, by -result, as vorn.h spells them.
constexpr const char* RESULT_NAMES[] = {
    "VORN_OK",
    "VORN_ERR_INVALID",
    "VORN_ERR_NOMEM",
    "VORN_ERR_MODE",
    "VORN_ERR_DEVICE",
    "VORN_ERR_BUSY",
    "VORN_ERR_BITRATE",
    "VORN_ERR_SETUP",
    "VORN_ERR_REFUSED",
    "VORN_ERR_NO_ANSWER",
    "VORN_ERR_HANGUP",
    "VORN_ERR_TOOLONG",
    "VORN_ERR_INCOMPLETE",
    "VORN_ERR_LISTING",
    "VORN_ERR_EXISTS",
    "VORN_ERR_LOCAL",
    "VORN_ERR_STOPPED",
    "VORN_ERR_CANCELLED",
    "VORN_ERR_CLOSED",
};

// The texts of the results, by -result.
constexpr const char* RESULT_TEXTS[] = {
    "not an error",
    "invalid argument",
    "out of memory",
    "unsupported mode",
    "the device cannot be opened",
    "the device is in use by another program",
    "the bit rate cannot be set",
    "no OBEX connection to the phone",
    "the phone refused",
    "no proper answer from the phone",
    "the line to the phone was lost",
    "a name too long for the phone's packets",
    "the file came incomplete",
    "the listing is not well-formed",
    "the folder exists",
    "a local file failed",
    "stopped by a callback",
    "cancelled",
    "the session is not connected",
};
constexpr int RESULT_COUNT = static_cast<int>(sizeof RESULT_TEXTS / sizeof RESULT_TEXTS[0]);
static_assert(sizeof RESULT_NAMES / sizeof RESULT_NAMES[0] == RESULT_COUNT);
static_assert(-VORN_ERR_CLOSED == RESULT_COUNT - 1, "a result without its text and name");

bool known_result(int result) { return result <= 0 && -result < RESULT_COUNT; }

// The public session: the record and what the API keeps beside it.
struct lib_session : vorn_session {
  std::string device;
  std::string text;                     // the last failure's text, "" after a success
  int response = -1;                    // the phone's refusal of the last failure, -1 none
  bool at_top = false;                  // the phone's current folder is the top folder
  bool stopped = false;                 // a callback asked to stop the transfer
  vorn_progress_fn progress = nullptr;  // vorn_set_progress
  void* progress_context = nullptr;
  bool progress_stopped = false;      // the progress callback asked to stop
  log_sink log{nullptr, nullptr, 0};  // vorn_set_log: attached for each call
  // What the thread had attached before the call, put back after it (a
  // call made inside another call's callback leaves that one as it was).
  const log_sink* outer_log = nullptr;
  os_wake* outer_wake = nullptr;
  const char* outer_codeset = nullptr;
  listing_entry stat_entry;           // vorn_stat's entry, and its public form
  vorn_entry stat_out{};
  std::string stat_local;             // its local name
  std::string codeset = CODESET_UTF8;  // the host's (vorn_options.codeset), as the layers name it
  link_host host;  // vorn_open_link: the host's operations (the link's handle points here)
};

lib_session* of(vorn_session* s) { return static_cast<lib_session*>(s); }
const lib_session* of(const vorn_session* s) { return static_cast<const lib_session*>(s); }

// vorn_set_log(NULL, ...): the log of the sessions opened after it.
std::mutex default_log_lock;
log_sink default_log{nullptr, nullptr, 0};

constexpr int LOG_LEVEL_LAST = VORN_LOG_BYTES;
static_assert(VORN_LOG_CALLS == LOG_CALLS && VORN_LOG_DIALOGUE == LOG_DIALOGUE &&
              VORN_LOG_BYTES == LOG_BYTES);

// The session's cancel, from the start of a call to its end: what came
// before is forgotten, and the waits of this thread end for it alone. The
// layers' names are the API's, UTF-8, meanwhile. What the thread had
// attached (an outer call's, when this one runs in its callback) is kept
// to be put back.
void call_begins(lib_session* ls) {
  ls->outer_codeset = cp_attach_codeset(CODESET_UTF8);
  os_wake_clear(&ls->cancel);
  ls->outer_wake = os_wake_attach(&ls->cancel);
  ls->outer_log = log_attached();
  log_attach(ls->log.fn != nullptr && ls->log.level > 0 ? &ls->log : nullptr);
}

// A cancel that came after the call's last wait is forgotten with it.
void call_ends(lib_session* ls) {
  log_attach(ls->outer_log);
  (void)os_wake_attach(ls->outer_wake);
  os_wake_clear(&ls->cancel);
  (void)cp_attach_codeset(ls->outer_codeset);
}

int fail(lib_session* ls, int result, const std::string& text) {
  ls->text = text;
  return result;
}

bool succeeded(int r, const obex_packet* p) {
  return r == VORN_OK && vorn_response_code(p) == OBEX_RSP_SUCCESS;
}

bool missing(int r, const obex_packet* p) {
  return r == VORN_OK && vorn_response_code(p) == OBEX_RSP_NOT_FOUND;
}

// The public result of an exchange that failed with the internal result
// `r`; VR_OK: the phone answered, and not with success. Every internal
// result is named, so that a new one cannot pass unmapped (-Wswitch).
int public_result(vr_result r) {
  switch (r) {
    case VR_OK:
    case VR_UNSUPPORTED: return VORN_ERR_REFUSED;
    case VR_LINE_LOST: return VORN_ERR_HANGUP;
    case VR_TOO_BIG: return VORN_ERR_TOOLONG;
    case VR_LENGTH: return VORN_ERR_INCOMPLETE;
    case VR_INTERRUPTED: return VORN_ERR_CANCELLED;
    case VR_FAILED:
    case VR_NO_ROOM:
    case VR_NOTHING:
    case VR_FAILURE_LINE:
    case VR_RATE:
    case VR_OPEN:
    case VR_CALLER_STOP:
    case VR_PIPE_CLOSED:
    case VR_EARLY_END:
    case VR_IN_DOUBT:
    case VR_BOUND:
    case VR_TOO_SLOW: return VORN_ERR_NO_ANSWER;
  }
  return VORN_ERR_NO_ANSWER;  // a number no result names
}

// A failed exchange `r` with its `text`: the phone's refusal kept, the
// session of a lost line closed; the public result.
int failed(lib_session* ls, int r, const std::string& text) {
  int result = public_result(static_cast<vr_result>(r));
  if (result == VORN_ERR_REFUSED) ls->response = vorn_response_code(&ls->packet);
  ls->text = result == VORN_ERR_CANCELLED ? CANCELLED_TEXT : text;
  if (result == VORN_ERR_HANGUP) (void)vorn_closePort(ls);
  return result;
}

// ABORT for a transfer that failed while under way (not after an
// interrupt: `settled` sees to that).
void abort_if_underway(lib_session* ls, int r) {
  if (ls->state == ST_INOBEX) (void)vtools_abortIfUnderway(ls, r);
}

std::string in_folder(const std::string& what, const std::string& where) {
  return what + " in " + report_shown(where);
}

// ---- Paths ----

int unconvertible(lib_session* ls, const std::string& name) {
  return fail(ls, VORN_ERR_INVALID, "Could not convert name " + name + ". It is not UTF-8.");
}

// The names of a phone path (see vorn.h, path_split); VORN_OK, or
// VORN_ERR_INVALID.
int split_path(lib_session* ls, const char* path, std::vector<std::string>* names) {
  if (path == nullptr) return fail(ls, VORN_ERR_INVALID, "No path given.");
  if (!cp_converts_to_units(path)) return unconvertible(ls, path);
  path_names cut;
  int check = path_split(path, &cut);
  if (check != PATH_OK) return fail(ls, VORN_ERR_INVALID, path_refusal(check, path));
  *names = std::move(cut.names);
  return VORN_OK;
}

// A path that must name something below the top folder.
int split_named(lib_session* ls, const char* path, std::vector<std::string>* names) {
  int r = split_path(ls, path, names);
  if (r == VORN_OK && names->empty())
    return fail(ls, VORN_ERR_INVALID, std::string("Path ") + path + " names the top folder.");
  return r;
}

// One name of a file to send: one entry of a folder (path_checkName).
int check_name(lib_session* ls, const std::string& name) {
  if (path_checkName(name) != PATH_NAME_OK)
    return fail(ls, VORN_ERR_INVALID, "Name " + name + " cannot name a file on the phone.");
  return cp_converts_to_units(name.c_str()) ? VORN_OK : unconvertible(ls, name);
}

// ---- The service ----

int setup_failed(lib_session* ls, int r);

// The session connected to the service of the operation: folder browsing,
// or IrMC for a path below telecom/ (path_isIrmc, as the programs do). A
// phone serves one at a time, so a change says goodbye (DISCONNECT) and
// sets up again with the other target, as vorn_open did; a failed set-up
// leaves the session closed.
int use_service(lib_session* ls, bool irmc) {
  const uint8_t* target = irmc ? irmc_target : folder_browsing_uuid;
  if (ls->target == target) return VORN_OK;
  (void)vtools_disconnect(ls);
  (void)vorn_closePort(ls);
  ls->target = target;
  ls->target_len = static_cast<int32_t>(irmc ? IRMC_TARGET_LEN : FOLDER_BROWSING_UUID_LEN);
  ls->at_top = false;
  int r = vtools_commonInit(ls, ls->device.c_str());
  if (r != VORN_OK) return setup_failed(ls, r);
  ls->at_top = true;  // a new connection starts at the top folder
  return VORN_OK;
}

// ---- The walk ----

int to_top(lib_session* ls) {
  int service = use_service(ls, false);
  if (service != VORN_OK) return service;
  if (ls->at_top) return VORN_OK;
  int r = vtools_setPathRoot(ls);
  if (succeeded(r, &ls->packet)) {
    ls->at_top = true;
    return VORN_OK;
  }
  return failed(ls, r, report_failureText(ls, r) + ": could not go back to the top folder");
}

// A SETPATH into `name` below `where` (don't create).
int enter(lib_session* ls, const std::string& name, const std::string& where) {
  ls->at_top = false;
  int r = vtools_setPathListed(ls, name.c_str(), SETPATH_NO_CREATE);
  if (succeeded(r, &ls->packet)) return VORN_OK;
  std::string what = (missing(r, &ls->packet) ? "no folder " : "folder ") + name;
  return failed(ls, r, report_failure(ls, r, what, where));
}

// From the top folder into the first `count` names; *where gets the part
// walked ("Pictures/trip/"), also on failure.
int walk(lib_session* ls, const std::vector<std::string>& names, size_t count, std::string* where) {
  where->clear();
  int r = to_top(ls);
  for (size_t i = 0; r == VORN_OK && i < count; ++i) {
    r = enter(ls, names[i], *where);
    if (r == VORN_OK) *where += names[i] + SEPARATOR;
  }
  return r;
}

// ---- Listing ----

// The layers' name ("IBM-819") of a code set as the C library names it
// ("ISO-8859-1"; nullptr: UTF-8); false for one they do not know.
bool layers_codeset(const char* name, std::string* out) {
  if (name == nullptr) {
    *out = CODESET_UTF8;
    return true;
  }
  uint32_t page = os_codepage_of_codeset(name);
  if (page == 0) return false;
  *out = "IBM-" + std::to_string(page);
  return true;
}

// A listed name as a local file may be named in the session's code set
// (path_localName: the rule the walk and vorn_get -r keep); false when it
// cannot name one.
bool local_name_of(const lib_session* ls, const std::string& utf8, std::string* local) {
  return path_localName(utf8, ls->codeset.c_str(), local) == PATH_NAME_OK;
}

// The public form of a listing entry; its pointers into `e` and `local`
// (nullptr: no local name).
vorn_entry entry_of(const listing_entry& e, const std::string* local) {
  vorn_entry out{};
  out.name = e.name.c_str();
  out.is_folder = e.folder ? 1 : 0;
  out.has_size = e.size.plain ? 1 : 0;
  out.size = e.size.bytes;
  out.has_modified = e.modified.given ? 1 : 0;
  out.modified = {e.modified.year,   e.modified.month,  e.modified.day,        e.modified.hour,
                  e.modified.minute, e.modified.second, e.modified.utc ? 1 : 0};
  out.permissions = e.user_perm.given ? e.user_perm.text.c_str() : nullptr;
  out.local_name = local != nullptr ? local->c_str() : nullptr;
  return out;
}

// The same with its local name worked out into `room`.
vorn_entry entry_of(const lib_session* ls, const listing_entry& e, std::string* room) {
  return entry_of(e, local_name_of(ls, e.name, room) ? room : nullptr);
}

struct listing_run {
  lib_session* ls = nullptr;
  vorn_entry_fn on_entry = nullptr;
  void* context = nullptr;
  listing_reader reader;
  bool stopped = false;  // the caller asked to stop
};

// Each entry to the caller as the parser reads it (not the parent folder,
// nor one without a name); none after the caller said stop.
void hand_out(void* context, const listing_entry* e) {
  auto* run = static_cast<listing_run*>(context);
  if (run->stopped || e->parent || e->name.empty() || run->on_entry == nullptr) return;
  std::string local;
  vorn_entry out = entry_of(run->ls, *e, &local);
  if (run->on_entry(run->context, &out) != 0) run->stopped = true;
}

// After each answer: the listing stops when the caller asked it to.
int go_on(void* context) { return static_cast<listing_run*>(context)->stopped ? 1 : 0; }

int listing_result(listing_run* run, int r, const std::string& where) {
  lib_session* ls = run->ls;
  std::string listing = "the listing of " + report_shown(where);
  if (run->stopped) {
    abort_if_underway(ls, r);
    return fail(ls, VORN_ERR_STOPPED, "Stopped by the caller: " + listing);
  }
  if (succeeded(r, &ls->packet)) return VORN_OK;
  std::string parse_error = listing_error(&run->reader);
  int result = parse_error.empty() ? failed(ls, r, report_failureText(ls, r) + ": " + listing)
                                   : fail(ls, VORN_ERR_LISTING, parse_error + " : " + listing);
  abort_if_underway(ls, r);
  return result;
}

int list_here(lib_session* ls, const std::string& where, vorn_entry_fn on_entry, void* context) {
  listing_run run;
  run.ls = ls;
  run.on_entry = on_entry;
  run.context = context;
  if (listing_beginReading(&run.reader, hand_out, go_on, &run) != 0)
    return fail(ls, VORN_ERR_NOMEM, "Could not allocate memory for XML parser.");
  int r = listing_fetch(ls, &run.reader);
  int result = listing_result(&run, r, where);
  listing_end(&run.reader);
  return result;
}

int list(lib_session* ls, const char* folder, vorn_entry_fn on_entry, void* context) {
  std::vector<std::string> names;
  std::string where;
  int r = split_path(ls, folder, &names);
  if (r == VORN_OK) r = walk(ls, names, names.size(), &where);
  return r == VORN_OK ? list_here(ls, where, on_entry, context) : r;
}

// ---- Fetching ----

std::string local_text(const char* what, const std::string& local, const char* reason) {
  return std::string("Could not ") + what + " local file " + local + ". " + reason + ".";
}

std::string local_text(const char* what, const std::string& local, APIRET rc) {
  return local_text(what, local, os_errorText(static_cast<int>(rc)));
}

struct get_sink {
  vorn_write_fn fn;
  void* context;
  lib_session* ls;
};

int to_caller(void* context, const uint8_t* data, uint32_t n) {
  auto* sink = static_cast<get_sink*>(context);
  if (sink->fn(sink->context, data, n) == 0) return 0;
  sink->ls->stopped = true;
  return STOPPED_BY_CALLER;
}

// A GET that did not end in SUCCESS: the caller's stop, the local file's
// failure (`local`: nullptr for a callback), or the phone's.
int get_failed(lib_session* ls, int r, const std::string& name, const std::string& where,
               const char* local) {
  if (ls->stopped)
    return fail(ls, VORN_ERR_STOPPED, "Stopped by the caller: " + in_folder("file " + name, where));
  APIRET written = ls->transfer.write_result;
  if (written != NO_ERROR && local != nullptr)
    return fail(ls, VORN_ERR_LOCAL, local_text("write", local, written));
  std::string what = (missing(r, &ls->packet) ? "no file " : "file ") + name;
  return failed(ls, r, report_failure(ls, r, what, where));
}

// The file `names` name, into the transfer's sink.
// The transfer's progress to the caller's callback. A stop raises the
// session's own cancel, so that the exchange is cut at its next wait and
// settled as a cancel is (`settled` turns it into VORN_ERR_STOPPED).
void to_progress(void* context, uint64_t done, int64_t total) {
  auto* ls = static_cast<lib_session*>(context);
  if (ls->progress == nullptr || ls->progress_stopped) return;
  if (ls->progress(ls->progress_context, done, total) == 0) return;
  ls->progress_stopped = true;
  os_wake_raise(&ls->cancel);
}

void watch_progress(lib_session* ls) {
  if (ls->progress == nullptr) return;
  ls->transfer.progress = to_progress;
  ls->transfer.progress_context = ls;
}

int get_named(lib_session* ls, const std::vector<std::string>& names, const char* local) {
  watch_progress(ls);
  std::string where;
  bool irmc = path_isIrmc(names);
  // Below telecom/ the object's name is its whole path, asked for from the top.
  std::string name = irmc ? path_joined(names, 0, names.size()) : names.back();
  int r = irmc ? use_service(ls, true) : walk(ls, names, names.size() - 1, &where);
  if (r != VORN_OK) return r;
  r = vtools_getFileByListedName(ls, name.c_str());
  if (succeeded(r, &ls->packet)) return VORN_OK;
  int result = get_failed(ls, r, name, where, local);
  abort_if_underway(ls, r);
  return result;
}

int get(lib_session* ls, const char* path, vorn_write_fn on_data, void* context) {
  std::vector<std::string> names;
  int r = split_named(ls, path, &names);
  if (r != VORN_OK) return r;
  get_sink sink{on_data, context, ls};
  if (on_data != nullptr) {
    ls->transfer.sink = to_caller;
    ls->transfer.context = &sink;
  }
  r = get_named(ls, names, nullptr);
  ls->transfer = vorn_transfer{};
  return r;
}

// The object of `type` at the top folder, into the caller's callback.
int get_object(lib_session* ls, const char* type, vorn_write_fn on_data, void* context) {
  if (type == nullptr || *type == '\0') return fail(ls, VORN_ERR_INVALID, "No type given.");
  int r = to_top(ls);
  if (r != VORN_OK) return r;
  get_sink sink{on_data, context, ls};
  if (on_data != nullptr) {
    ls->transfer.sink = to_caller;
    ls->transfer.context = &sink;
  }
  r = vtools_getFileByType(ls, type);
  int result = VORN_OK;
  if (ls->stopped) {
    result = fail(ls, VORN_ERR_STOPPED, std::string("Stopped by the caller: the object ") + type);
  } else if (!succeeded(r, &ls->packet)) {
    std::string what = (missing(r, &ls->packet) ? "no object " : "object ") + std::string(type);
    result = failed(ls, r, report_failure(ls, r, what, ""));
  }
  if (result != VORN_OK) abort_if_underway(ls, r);
  ls->transfer = vorn_transfer{};
  return result;
}

// The temporary file closed and, when all went well, put in its place;
// removed otherwise.
int put_in_place(lib_session* ls, int r, HFILE handle, const std::string& temp, const char* local) {
  APIRET rc = DosClose(handle);
  if (r == VORN_OK && rc != NO_ERROR) r = fail(ls, VORN_ERR_LOCAL, local_text("write", local, rc));
  if (r == VORN_OK) rc = DosMove(temp.c_str(), local);
  if (r == VORN_OK && rc != NO_ERROR) r = fail(ls, VORN_ERR_LOCAL, local_text("create", local, rc));
  if (r != VORN_OK) (void)DosDelete(temp.c_str());
  return r;
}

int get_file(lib_session* ls, const char* path, const char* local) {
  std::vector<std::string> names;
  int r = split_named(ls, path, &names);
  if (r != VORN_OK) return r;
  if (local == nullptr) return fail(ls, VORN_ERR_INVALID, "No local file given.");
  std::string temp = vtools_tempName(local, DosQueryProcessId());
  HFILE handle = 0;
  uint32_t action = 0;
  APIRET rc = DosOpen(temp.c_str(), &handle, &action, 0, FILE_ARCHIVED, TEMP_FILE_OPEN,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr);
  if (rc != NO_ERROR) return fail(ls, VORN_ERR_LOCAL, local_text("create", local, rc));
  ls->transfer.file = handle;
  r = get_named(ls, names, local);
  ls->transfer = vorn_transfer{};
  return put_in_place(ls, r, handle, temp, local);
}

// ---- Sending ----

struct put_source {
  vorn_read_fn fn;
  void* context;
  lib_session* ls;
  uint64_t size;       // the bytes announced
  uint64_t given = 0;  // the bytes the callback gave so far
};

// All `want` bytes from the caller's callback, in as many calls as it takes.
// Past the size announced (the transfer's look for a source that grew),
// no bytes is the answer expected, not a stop.
int from_caller(void* context, uint8_t* into, uint32_t want, uint32_t* got) {
  auto* source = static_cast<put_source*>(context);
  for (*got = 0; *got < want;) {
    size_t n = 0;
    size_t rest = want - *got;
    int said = source->fn(source->context, into + *got, rest, &n);
    if (said == 0 && n == 0 && source->given >= source->size) return 0;
    if (said != 0 || n == 0 || n > rest) {
      source->ls->stopped = true;
      return STOPPED_BY_CALLER;
    }
    *got += static_cast<uint32_t>(n);
    source->given += n;
  }
  return 0;
}

// A PUT that did not end in SUCCESS: the caller's stop, the local file's
// failure (`local`: nullptr for a callback), or the phone's.
int put_failed(lib_session* ls, int r, const std::string& name, const std::string& where,
               const char* local) {
  std::string what = "could not store " + name;
  if (ls->stopped)
    return fail(ls, VORN_ERR_STOPPED, "Stopped by the caller: " + in_folder(what, where));
  APIRET read = ls->transfer.read_result;
  if (read != NO_ERROR && local != nullptr)
    return fail(
        ls, VORN_ERR_LOCAL,
        local_text("read", local,
                   read == BODY_SOURCE_SHORT ? SHRANK : os_errorText(static_cast<int>(read))));
  return failed(ls, r, report_failure(ls, r, what, where));
}

// The folder's names and the file's name checked before anything is sent.
int put_checked(lib_session* ls, const char* folder, const std::string& name, int64_t mtime,
                std::vector<std::string>* names) {
  int r = split_path(ls, folder, names);
  if (r == VORN_OK) r = check_name(ls, name);
  if (r == VORN_OK && mtime != -1 && (mtime < OBEX_TIME_FIRST || mtime > OBEX_TIME_LAST))
    r = fail(ls, VORN_ERR_INVALID, "The time " + std::to_string(mtime) + " cannot be sent.");
  return r;
}

// Into the folder, then the PUT from the transfer's source. Into a folder
// below telecom/ the object goes to the IrMC service, named by its whole
// path from the top, as a fetch of it is.
int put_named(lib_session* ls, const std::vector<std::string>& names, const std::string& name,
              uint64_t size, int64_t mtime, const char* local) {
  watch_progress(ls);
  std::string where;
  std::vector<std::string> whole = names;
  whole.push_back(name);
  bool irmc = path_isIrmc(whole);
  std::string sent = irmc ? path_joined(whole, 0, whole.size()) : name;
  int r = irmc ? use_service(ls, true) : walk(ls, names, names.size(), &where);
  if (r != VORN_OK) return r;
  ls->transfer.modified = mtime;
  r = vtools_putFile(ls, sent.c_str(), size);
  if (succeeded(r, &ls->packet)) return VORN_OK;
  int result = put_failed(ls, r, sent, where, local);
  abort_if_underway(ls, r);
  return result;
}

int put(lib_session* ls, const char* folder, const char* name, uint64_t size, int64_t mtime,
        vorn_read_fn read, void* context) {
  if (name == nullptr || read == nullptr)
    return fail(ls, VORN_ERR_INVALID, "No name or no source given.");
  std::vector<std::string> names;
  int r = put_checked(ls, folder, name, mtime, &names);
  if (r != VORN_OK) return r;
  put_source source{read, context, ls, size};
  ls->transfer.source = from_caller;
  ls->transfer.context = &source;
  r = put_named(ls, names, name, size, mtime, nullptr);
  ls->transfer = vorn_transfer{};
  return r;
}

// Why a path cannot be sent: nullptr for a regular file (a pipe or a
// device has no size to announce).
const char* not_regular(const OS_PATH_INFO& info) {
  if (info.type == OS_PATH_FOLDER) return os_errorText(EISDIR);
  return info.type == OS_PATH_FILE ? nullptr : "Not a regular file";
}

// Opens the regular file `local`: its handle, and the size and time of what
// was opened.
int open_source(lib_session* ls, const char* local, HFILE* handle, OS_PATH_INFO* info) {
  APIRET rc = os_query_path(local, info);
  const char* why = rc != NO_ERROR ? os_errorText(static_cast<int>(rc)) : not_regular(*info);
  if (why != nullptr) return fail(ls, VORN_ERR_LOCAL, local_text("read", local, why));
  uint32_t action = 0;
  rc = DosOpen(local, handle, &action, 0, FILE_NORMAL, PLAIN_FILE_OPEN,
               OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr);
  if (rc != NO_ERROR) {
    *handle = 0;
    return fail(ls, VORN_ERR_LOCAL, local_text("read", local, rc));
  }
  rc = os_query_handle(*handle, info);
  why = rc != NO_ERROR ? os_errorText(static_cast<int>(rc)) : not_regular(*info);
  if (why == nullptr) return VORN_OK;
  DosClose(*handle);
  *handle = 0;
  return fail(ls, VORN_ERR_LOCAL, local_text("read", local, why));
}

int put_file(lib_session* ls, const char* folder, const char* local, const char* name) {
  if (local == nullptr) return fail(ls, VORN_ERR_INVALID, "No local file given.");
  std::string sent = name != nullptr ? name : vtools_baseName(local);
  std::vector<std::string> names;
  int r = put_checked(ls, folder, sent, -1, &names);
  HFILE handle = 0;
  OS_PATH_INFO info{};
  if (r == VORN_OK) r = open_source(ls, local, &handle, &info);
  if (r != VORN_OK) return r;
  ls->transfer.file = handle;
  r = put_named(ls, names, sent, info.size, info.modified, local);
  ls->transfer = vorn_transfer{};
  DosClose(handle);
  return r;
}

// ---- Deleting and making ----

int remove_path(lib_session* ls, const char* path) {
  std::vector<std::string> names;
  std::string where;
  int r = split_named(ls, path, &names);
  if (r == VORN_OK) r = walk(ls, names, names.size() - 1, &where);
  if (r != VORN_OK) return r;
  const std::string& name = names.back();
  r = vtools_deleteFile(ls, name.c_str());
  if (succeeded(r, &ls->packet)) return VORN_OK;
  std::string what = (missing(r, &ls->packet) ? "no " : "could not delete ") + name;
  int result = failed(ls, r, report_failure(ls, r, what, where));
  abort_if_underway(ls, r);
  return result;
}

// In the folder to hold it: the folder `name` made when it is missing (and
// entered).
int make_here(lib_session* ls, const std::string& name, const std::string& where) {
  ls->at_top = false;
  int r = vtools_setPathListed(ls, name.c_str(), SETPATH_NO_CREATE);
  if (succeeded(r, &ls->packet))
    return fail(ls, VORN_ERR_EXISTS, "Folder " + where + name + " exists.");
  if (!missing(r, &ls->packet))
    return failed(ls, r, report_failure(ls, r, "folder " + name, where));
  r = vtools_makeFolder(ls, name.c_str());
  if (succeeded(r, &ls->packet)) return VORN_OK;
  int result = failed(ls, r, report_failure(ls, r, "could not create folder " + name, where));
  abort_if_underway(ls, r);
  return result;
}

int make_path(lib_session* ls, const char* path) {
  std::vector<std::string> names;
  std::string where;
  int r = split_named(ls, path, &names);
  if (r == VORN_OK) r = walk(ls, names, names.size() - 1, &where);
  return r == VORN_OK ? make_here(ls, names.back(), where) : r;
}

// ---- Copying and moving on the phone ----

// The ACTION `id` of `from` to `to` (both from the folder they share); its
// words ("move", "copy") for the texts.
int act(lib_session* ls, uint8_t id, const char* verb, const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return fail(ls, VORN_ERR_INVALID, "No path given.");
  if (!cp_converts_to_units(from)) return unconvertible(ls, from);
  if (!cp_converts_to_units(to)) return unconvertible(ls, to);
  action_paths plan;
  int check = action_plan(from, to, &plan);
  if (check != ACTION_PLAN_OK) return fail(ls, VORN_ERR_INVALID, action_planRefusal(check, from, to));
  std::string where;
  std::string what = std::string("could not ") + verb + " " + plan.from + " to " + plan.to;
  if (action_absent(ls)) {
    ls->response = ls->action_refusal;
    return fail(ls, VORN_ERR_REFUSED, report_failure(ls, VR_UNSUPPORTED, what, ""));
  }
  int r = walk(ls, plan.folders, plan.folders.size(), &where);
  if (r != VORN_OK) return r;
  r = action_send(ls, id, plan.from, plan.to);
  if (succeeded(r, &ls->packet)) return VORN_OK;
  if (r == VR_OK && missing(r, &ls->packet)) what = "no " + plan.from;
  int result = failed(ls, r, report_failure(ls, r, what, where));
  if (r == VR_UNSUPPORTED) ls->response = ls->action_refusal;
  return result;
}

// ---- One entry ----

// The listing of the folder above, read until the entry came (listing_stat).
int stat_path(lib_session* ls, const char* path, const vorn_entry** entry) {
  if (entry == nullptr) return fail(ls, VORN_ERR_INVALID, "No entry given.");
  *entry = nullptr;
  std::vector<std::string> names;
  std::string where;
  int r = split_named(ls, path, &names);
  if (r == VORN_OK) r = walk(ls, names, names.size() - 1, &where);
  if (r != VORN_OK) return r;
  bool found = false;
  std::string parse_error;
  r = listing_stat(ls, names.back(), &ls->stat_entry, &found, &parse_error);
  if (found) {
    ls->stat_out = entry_of(ls, ls->stat_entry, &ls->stat_local);
    *entry = &ls->stat_out;
    return VORN_OK;
  }
  if (r == VR_OK) {
    ls->response = OBEX_RSP_NOT_FOUND;
    return fail(ls, VORN_ERR_REFUSED, "No entry " + names.back() + " in " + report_shown(where));
  }
  std::string listing = "the listing of " + report_shown(where);
  int result = parse_error.empty() ? failed(ls, r, report_failureText(ls, r) + ": " + listing)
                                   : fail(ls, VORN_ERR_LISTING, parse_error + " : " + listing);
  abort_if_underway(ls, r);
  return result;
}

// ---- A listing in memory ----

// What vorn_list_alloc hands out: the array begins one slot after a
// hidden one that points back here, so vorn_entries_free finds its owner.
struct owned_listing {
  struct kept {
    vorn_entry entry;
    std::string name;
    std::string permissions;
    std::string local_name;
  };
  std::vector<kept> entries;
  std::vector<const vorn_entry*> slots;  // the owner, the entries, NULL
};

int keep_entry(void* context, const vorn_entry* e) {
  auto* owned = static_cast<owned_listing*>(context);
  owned->entries.push_back({*e, e->name, e->permissions != nullptr ? e->permissions : "",
                            e->local_name != nullptr ? e->local_name : ""});
  return 0;
}

// The entries' pointers into their own strings, once none moves again.
void hand_over(owned_listing* owned, const vorn_entry* const** entries, size_t* count) {
  owned->slots.reserve(owned->entries.size() + 2);
  owned->slots.push_back(reinterpret_cast<const vorn_entry*>(owned));
  for (auto& k : owned->entries) {
    k.entry.name = k.name.c_str();
    if (k.entry.permissions != nullptr) k.entry.permissions = k.permissions.c_str();
    if (k.entry.local_name != nullptr) k.entry.local_name = k.local_name.c_str();
    owned->slots.push_back(&k.entry);
  }
  owned->slots.push_back(nullptr);
  *entries = owned->slots.data() + 1;
  *count = owned->entries.size();
}

int list_alloc(lib_session* ls, const char* folder, const vorn_entry* const** entries,
               size_t* count) {
  if (entries == nullptr || count == nullptr)
    return fail(ls, VORN_ERR_INVALID, "No place for the entries given.");
  *entries = nullptr;
  *count = 0;
  auto owned = std::make_unique<owned_listing>();
  int r = list(ls, folder, keep_entry, owned.get());
  if (r != VORN_OK) return r;
  hand_over(owned.get(), entries, count);
  owned.release();
  return VORN_OK;
}

// ---- The walk ----

struct walk_run {
  lib_session* ls = nullptr;
  vorn_walk_fn on_entry = nullptr;
  void* context = nullptr;
  int first_failure = VORN_OK;  // the first thing passed over, kept
  std::string first_text;
  int first_response = -1;
};

int visit_entry(void* context, const walk_entry* at) {
  auto* run = static_cast<walk_run*>(context);
  std::string local;
  vorn_entry out = entry_of(run->ls, *at->entry, &local);
  int said = run->on_entry(run->context, at->path.c_str(), &out, at->depth);
  if (said == 0) return WALK_ON;
  return said == VORN_WALK_SKIP ? WALK_PASS : WALK_STOP;
}

// A note's public result and text; for a refusal its response is kept.
int note_result(lib_session* ls, const walk_note* note, std::string* text) {
  switch (note->kind) {
    case WALK_NAME:
      *text = "Skipped the name \"" + note->shown + "\" in " + report_shown(note->where) +
              ": it cannot name a file.";
      return VORN_ERR_LISTING;
    case WALK_TOO_DEEP:
      *text = "Folders nested too deep at " + note->where + ".";
      return VORN_ERR_LISTING;
    case WALK_TOO_MANY:
      *text = "The tree has more than " + std::to_string(WALK_MAX_ENTRIES) + " entries.";
      return VORN_ERR_LISTING;
    case WALK_NOT_LISTED:
      if (!note->parse_error.empty()) {
        *text = note->parse_error + " : the listing of " + report_shown(note->where);
        return VORN_ERR_LISTING;
      }
      [[fallthrough]];
    default: {
      std::string what =
          (note->kind == WALK_NOT_BACK ? "could not go back up from " : "folder ") + note->shown;
      int result = failed(ls, note->result, report_failure(ls, note->result, what, note->where));
      *text = ls->text;
      return result;
    }
  }
}

bool note_passed(void* context, const walk_note* note) {
  auto* run = static_cast<walk_run*>(context);
  if (run->first_failure != VORN_OK) return true;
  run->first_failure = note_result(run->ls, note, &run->first_text);
  run->first_response = run->ls->response;
  return true;
}

int walk_result(walk_run* run, int r, const std::string& where) {
  lib_session* ls = run->ls;
  if (r == VR_CALLER_STOP)
    return fail(ls, VORN_ERR_STOPPED, "Stopped by the caller: the walk of " + report_shown(where));
  if (run->first_failure != VORN_OK) {
    ls->response = run->first_response;
    return fail(ls, run->first_failure, run->first_text);
  }
  if (r == VR_OK) return VORN_OK;
  return failed(ls, r, report_failureText(ls, r) + ": the walk of " + report_shown(where));
}

int walk_folder(lib_session* ls, const char* folder, vorn_walk_fn on_entry, void* context) {
  if (on_entry == nullptr) return fail(ls, VORN_ERR_INVALID, "No callback given.");
  std::vector<std::string> names;
  std::string where;
  int r = split_path(ls, folder, &names);
  if (r == VORN_OK) r = walk(ls, names, names.size(), &where);
  if (r != VORN_OK) return r;
  walk_run run;
  run.ls = ls;
  run.on_entry = on_entry;
  run.context = context;
  const walk_visitor visitor = {visit_entry, nullptr, nullptr, note_passed, &run};
  ls->at_top = false;
  r = walk_tree(ls, where.empty() ? "/" : where, &visitor);
  int result = walk_result(&run, r, where);
  if (result != VORN_OK) abort_if_underway(ls, r);
  return result;
}

// ---- Times ----

constexpr int TIME_FIRST_YEAR = 1;
constexpr int TIME_LAST_YEAR = 9999;
constexpr int LAST_SECOND = 60;  // a leap second, as listings may give

// Each field of a vorn_time in its range (vorn.h); the day within its month.
bool valid_time(const vorn_time& t) {
  constexpr int DAYS_IN[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < TIME_FIRST_YEAR || t.year > TIME_LAST_YEAR || t.month < 1 || t.month > 12)
    return false;
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int days = t.month == 2 && !leap ? 28 : DAYS_IN[t.month - 1];
  return t.day >= 1 && t.day <= days && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
         t.minute <= 59 && t.second >= 0 && t.second <= LAST_SECOND;
}

// ---- Opening ----

// The text of a failed set-up: its lines without their lead, on one line.
std::string setup_text(const lib_session* ls) {
  std::string text = report_setup(ls, ls->device.c_str()).err;
  for (const char* lead : LINE_LEADS) {
    if (text.rfind(lead, 0) == 0) text.erase(0, std::strlen(lead));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

int setup_result(const vorn_status& st) {
  switch (st.step) {
    case STEP_OPEN:
      return st.sys_error == static_cast<int32_t>(OS_DEVICE_IN_USE) ? VORN_ERR_BUSY
                                                                    : VORN_ERR_DEVICE;
    case STEP_RATE: return VORN_ERR_BITRATE;
    case STEP_CONNECT_ANSWER:
      if (st.echoed) return VORN_ERR_SETUP;
      return st.code >= 0 && st.code != OBEX_RSP_SUCCESS ? VORN_ERR_REFUSED : VORN_ERR_SETUP;
    default: return st.result == VR_LINE_LOST ? VORN_ERR_HANGUP : VORN_ERR_SETUP;
  }
}

// A set-up that failed or was cancelled: the phone back in command mode as
// far as the line allows, the port closed.
int setup_failed(lib_session* ls, int r) {
  if (r == VR_INTERRUPTED) {
    os_wake_acknowledge(&ls->cancel);
    (void)vtools_interruptCleanup(ls);
    return fail(ls, VORN_ERR_CANCELLED, CANCELLED_TEXT);
  }
  int result = setup_result(ls->status);
  if (result == VORN_ERR_REFUSED) ls->response = ls->status.code;
  return fail(ls, result, setup_text(ls));
}

// The caller's options as far as its size says, the defaults beyond
// (vorn.h, "Growth"); VORN_ERR_INVALID for a size that cannot be one, or
// a field of a later version set.
int read_options(lib_session* ls, const vorn_options* given, vorn_options* o) {
  *o = vorn_options{};
  if (given == nullptr) return VORN_OK;
  size_t size = given->size == 0 ? OPTIONS_1_0_END : given->size;
  if (size < OPTIONS_1_0_END)
    return fail(ls, VORN_ERR_INVALID,
                "The options' size " + std::to_string(size) + " is below the first version's.");
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  for (size_t i = sizeof *o; i < size; ++i) {
    if (bytes[i] != 0)
      return fail(ls, VORN_ERR_INVALID,
                  "The options set a field this library (" VORN_LIBRARY_VERSION ") does not know.");
  }
  std::memcpy(o, given, size < sizeof *o ? size : sizeof *o);
  o->size = sizeof *o;
  return VORN_OK;
}

// The end of vorn_link in 1.0 (its last operation), as for the options.
constexpr size_t LINK_1_0_END = offsetof(vorn_link, wait) + sizeof(vorn_link::wait);
constexpr char HOST_LINK_NAME[] = "link:host";

// The host's table as far as its size says into the session's link record
// (vorn.h, "Growth"); VORN_ERR_INVALID for a table that is none.
int read_link(lib_session* ls, const vorn_link* given) {
  if (given == nullptr) return fail(ls, VORN_ERR_INVALID, "No link given.");
  size_t size = given->size == 0 ? LINK_1_0_END : given->size;
  if (size < LINK_1_0_END)
    return fail(ls, VORN_ERR_INVALID,
                "The link's size " + std::to_string(size) + " is below the first version's.");
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  for (size_t i = sizeof(vorn_link); i < size; ++i) {
    if (bytes[i] != 0)
      return fail(ls, VORN_ERR_INVALID,
                  "The link sets a field this library (" VORN_LIBRARY_VERSION ") does not know.");
  }
  if (given->read == nullptr || given->write == nullptr || given->wait == nullptr)
    return fail(ls, VORN_ERR_INVALID, "The link lacks an operation (read, write or wait).");
  ls->host.context = given->context;
  ls->host.read = given->read;
  ls->host.write = given->write;
  ls->host.wait = given->wait;
  ls->link.handle.host = &ls->host;
  return VORN_OK;
}

int open_session(lib_session* ls, const char* device, const vorn_options* options) {
  vorn_options o;
  int given = read_options(ls, options, &o);
  if (given != VORN_OK) return given;
  if (device == nullptr) return fail(ls, VORN_ERR_INVALID, "No device given.");
  ls->device = device;
  int mode = o.mode != nullptr ? vorn_modeOf(o.mode) : OBEX_MODE_DEFAULT;
  if (mode == OBEX_MODE_UNKNOWN)
    return fail(ls, VORN_ERR_MODE, std::string("The mode ") + o.mode + " is not supported.");
  if (o.bit_rate != 0 && !os_knownBitRate(o.bit_rate))
    return fail(ls, VORN_ERR_BITRATE, "Unknown bit rate " + std::to_string(o.bit_rate) + ".");
  if (o.trace != 0) {  // the trace file is this session's log
    (void)log_open_buffered();
    ls->log = *log_file_sink();
    log_attach(&ls->log);
  }
  if (o.answer_wait_ms > MAX_ANSWER_WAIT_MS)
    return fail(ls, VORN_ERR_INVALID,
                "The answer wait " + std::to_string(o.answer_wait_ms) + " ms is above " +
                    std::to_string(MAX_ANSWER_WAIT_MS) + " ms.");
  if (o.answer_wait_ms != 0)
    ls->answer_limit =
        static_cast<int32_t>((o.answer_wait_ms + TRANSPORT_POLL_MS - 1) / TRANSPORT_POLL_MS);
  if (!layers_codeset(o.codeset, &ls->codeset))
    return fail(ls, VORN_ERR_INVALID, std::string("Unknown code set ") + o.codeset + ".");
  ls->bit_rate = o.bit_rate;
  ls->mode = mode;
  if (os_wake_open(&ls->cancel) != NO_ERROR)
    return fail(ls, VORN_ERR_NOMEM, "No handle is left for the session's cancel.");
  if (ls->link.handle.host != nullptr) ls->link.handle.host->wake_fd = ls->cancel.pipe[0];
  int r = vtools_commonInit(ls, device);
  if (r != VORN_OK) return setup_failed(ls, r);
  ls->at_top = true;
  return VORN_OK;
}

// ---- What the phone is and holds ----

constexpr char CAPABILITY_TYPE[] = "x-obex/capability";
constexpr int BATTERY_CHARGING = 1;  // +CBC's first value

int ask_modem(vorn_session* s, void* context) {
  return info_askModem(s, s->family == OBEX_MODE_ERICSSON, static_cast<phone_info*>(context));
}

void copy_text(char (&to)[VORN_INFO_TEXT], const std::string& from) {
  std::snprintf(to, sizeof to, "%s", from.c_str());
}

int keep_capability(void* context, const uint8_t* data, uint32_t n) {
  auto* text = static_cast<std::string*>(context);
  if (text->size() + n > MAX_LISTING_BYTES) return EFBIG;
  text->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// The capability object into `info`; its memories stand for AT*EMEM's.
void read_capability(lib_session* ls, phone_info* info) {
  std::string xml;
  ls->transfer = vorn_transfer{};
  ls->transfer.sink = keep_capability;
  ls->transfer.context = &xml;
  int r = vtools_getFileByType(ls, CAPABILITY_TYPE);
  ls->transfer = vorn_transfer{};
  phone_info read;
  if (succeeded(r, &ls->packet) && info_readCapability(xml, &read)) {
    info->capability = true;
    if (!read.memory.empty()) info->memory = read.memory;
  }
  abort_if_underway(ls, r);
}

void public_info(const phone_info& i, vorn_info* out) {
  out->has_maker = i.has_maker;
  out->has_model = i.has_model;
  out->has_revision = i.has_revision;
  out->has_serial = i.has_serial;
  copy_text(out->maker, i.maker);
  copy_text(out->model, i.model);
  copy_text(out->revision, i.revision);
  copy_text(out->serial, i.serial);
  out->has_battery = i.has_battery;
  out->battery_percent = i.battery_percent;
  out->charging = i.battery_connection == BATTERY_CHARGING;
  out->has_signal = i.has_signal;
  out->signal_rssi = i.signal;
  out->signal_dbm = i.signal_dbm;
  out->has_capability = i.capability;
  for (const auto& m : i.memory) {
    if (out->memory_count == VORN_INFO_MEMORIES) break;
    vorn_memory& p = out->memory[out->memory_count++];
    copy_text(p.type, m.type);
    p.has_free = m.has_free;
    p.free = m.free;
    p.has_used = m.has_used;
    p.used = m.used;
    p.has_name_max = m.has_name_limit;
    p.name_max = m.name_limit;
    p.case_sensitive = m.case_sensitive;
    p.from_emem = m.from_emem;
  }
}

int query_info(lib_session* ls, const char* device, const vorn_options* options, vorn_info* out) {
  phone_info info;
  ls->before_switch = ask_modem;
  ls->before_switch_context = &info;
  int r = open_session(ls, device, options);
  ls->before_switch = nullptr;
  if (r == VORN_OK) read_capability(ls, &info);
  public_info(info, out);
  return r;
}

// ---- Every operation ----

// A connected session, no failure recorded yet.
int started(lib_session* ls) {
  ls->text.clear();
  ls->response = -1;
  ls->stopped = false;
  ls->progress_stopped = false;
  session_clearStatus(ls);
  return ls->state == ST_INOBEX ? VORN_OK : fail(ls, VORN_ERR_CLOSED, CLOSED_TEXT);
}

// After a cancel that came during the operation: what it cut finished or
// aborted (else the connection given up), and VORN_ERR_CANCELLED. An
// operation that ended before the cancel reached a wait keeps its result,
// and the cancel is spent. The programs' interrupt (a signal) is theirs to
// clean up after.
int settled(lib_session* ls, int result) {
  if (!os_wake_raised(&ls->cancel)) return result;
  os_wake_acknowledge(&ls->cancel);
  bool cut = result == VORN_ERR_CANCELLED || ls->sending != 0 || ls->awaiting != AWAIT_NONE;
  if (cut) {
    if (vtools_interruptResume(ls) != 0) (void)vtools_interruptCleanup(ls);
    ls->at_top = false;
    result = ls->progress_stopped ? fail(ls, VORN_ERR_STOPPED, PROGRESS_STOPPED_TEXT)
                                  : fail(ls, VORN_ERR_CANCELLED, CANCELLED_TEXT);
  }
  return result;
}

// After an exception: nothing of the transfer left pointing at the
// operation's frame, the phone's transfer aborted.
int thrown(lib_session* ls, int result) noexcept {
  ls->transfer = vorn_transfer{};
  try {
    ls->text = vorn_result_text(result);
    ls->at_top = false;
    if (ls->state == ST_INOBEX && ls->underway != 0) (void)vtools_abort(ls);
  } catch (...) {
    ls->text.clear();
  }
  return result;
}

// Runs `operation` on a connected session, settled after a cancel;
// nothing thrown gets out.
template <class Operation>
int guarded(vorn_session* session, Operation operation) noexcept {
  if (session == nullptr) return VORN_ERR_INVALID;
  lib_session* ls = of(session);
  call_begins(ls);
  int r = VORN_OK;
  try {
    r = started(ls);
    if (r == VORN_OK) r = operation(ls);
    r = settled(ls, r);
  } catch (const std::bad_alloc&) {
    r = thrown(ls, VORN_ERR_NOMEM);
  } catch (...) {
    r = thrown(ls, VORN_ERR_STOPPED);
  }
  call_ends(ls);
  return r;
}

// DISCONNECT and the port closed. A cancel made before does not stop the
// goodbye; one that comes during it ends its wait.
void say_goodbye(lib_session* ls) {
  call_begins(ls);
  if (ls->state == ST_INOBEX) (void)vtools_disconnect(ls);
  (void)vorn_closePort(ls);  // drops DTR when the phone may still be in OBEX mode
  call_ends(ls);
  (void)log_flush();
}

// vorn_open and vorn_open_link: a session made, on `device` or, for
// `host_link`, on the host's `link`, and opened.
int open_made(const char* device, bool host_link, const vorn_link* link,
              const vorn_options* options, vorn_session** out) noexcept {
  if (out == nullptr) return VORN_ERR_INVALID;
  *out = nullptr;
  lib_session* ls = new (std::nothrow) lib_session();
  if (ls == nullptr) return VORN_ERR_NOMEM;
  *out = ls;
  try {
    session_init(ls);
    {
      std::lock_guard<std::mutex> lock(default_log_lock);
      ls->log = default_log;
    }
    call_begins(ls);
    int r = host_link ? read_link(ls, link) : VORN_OK;
    if (r == VORN_OK) r = open_session(ls, host_link ? HOST_LINK_NAME : device, options);
    call_ends(ls);
    return r;
  } catch (...) {
    call_ends(ls);
    return thrown(ls, VORN_ERR_NOMEM);
  }
}

}  // namespace

extern "C" {

const char* vorn_version(void) noexcept { return VORN_LIBRARY_VERSION; }

int vorn_open(const char* device, const vorn_options* options, vorn_session** out) noexcept {
  return open_made(device, false, nullptr, options, out);
}

int vorn_open_fd(int fd, const vorn_options* options, vorn_session** out) noexcept {
  char device[sizeof LINK_FD_PREFIX + std::numeric_limits<int>::digits10 + 1];
  if (fd < 0) return vorn_open(nullptr, options, out);  // VORN_ERR_INVALID, as for no device
  std::snprintf(device, sizeof device, "%s%d", LINK_FD_PREFIX, fd);
  return vorn_open(device, options, out);
}

int vorn_list(vorn_session* session, const char* folder, vorn_entry_fn on_entry,
              void* context) noexcept {
  return guarded(session, [&](lib_session* ls) { return list(ls, folder, on_entry, context); });
}

int vorn_get(vorn_session* session, const char* path, vorn_write_fn on_data,
             void* context) noexcept {
  return guarded(session, [&](lib_session* ls) { return get(ls, path, on_data, context); });
}

int vorn_get_object(vorn_session* session, const char* type, vorn_write_fn on_data,
                    void* context) noexcept {
  return guarded(session, [&](lib_session* ls) { return get_object(ls, type, on_data, context); });
}

int vorn_get_file(vorn_session* session, const char* path, const char* local_path) noexcept {
  return guarded(session, [&](lib_session* ls) { return get_file(ls, path, local_path); });
}

int vorn_put(vorn_session* session, const char* folder, const char* name, uint64_t size,
             time_t mtime, vorn_read_fn read, void* context) noexcept {
  return guarded(session, [&](lib_session* ls) {
    return put(ls, folder, name, size, static_cast<int64_t>(mtime), read, context);
  });
}

int vorn_put_file(vorn_session* session, const char* folder, const char* local_path,
                  const char* name) noexcept {
  return guarded(session, [&](lib_session* ls) { return put_file(ls, folder, local_path, name); });
}

int vorn_delete(vorn_session* session, const char* path) noexcept {
  return guarded(session, [&](lib_session* ls) { return remove_path(ls, path); });
}

int vorn_mkdir(vorn_session* session, const char* path) noexcept {
  return guarded(session, [&](lib_session* ls) { return make_path(ls, path); });
}

int vorn_stat(vorn_session* session, const char* path, const vorn_entry** entry) noexcept {
  if (entry != nullptr) *entry = nullptr;
  return guarded(session, [&](lib_session* ls) { return stat_path(ls, path, entry); });
}

int vorn_set_log(vorn_session* session, vorn_log_fn on_line, void* context, int level) noexcept {
  if (level < 0 || level > LOG_LEVEL_LAST) return VORN_ERR_INVALID;
  log_sink sink{on_line, context, on_line != nullptr ? level : 0};
  if (session != nullptr) {
    of(session)->log = sink;
    return VORN_OK;
  }
  try {
    std::lock_guard<std::mutex> lock(default_log_lock);
    default_log = sink;
  } catch (...) {
    return VORN_ERR_NOMEM;  // the lock could not be taken
  }
  return VORN_OK;
}

int vorn_set_progress(vorn_session* session, vorn_progress_fn on_progress, void* context) noexcept {
  if (session == nullptr) return VORN_ERR_INVALID;
  of(session)->progress = on_progress;
  of(session)->progress_context = context;
  return VORN_OK;
}

int vorn_list_alloc(vorn_session* session, const char* folder, const vorn_entry* const** entries,
                    size_t* count) noexcept {
  if (entries != nullptr) *entries = nullptr;
  if (count != nullptr) *count = 0;
  return guarded(session, [&](lib_session* ls) { return list_alloc(ls, folder, entries, count); });
}

void vorn_entries_free(const vorn_entry* const* entries) noexcept {
  if (entries == nullptr) return;
  const vorn_entry* owner = entries[-1];  // the hidden slot (owned_listing)
  delete reinterpret_cast<const owned_listing*>(owner);
}

int vorn_walk(vorn_session* session, const char* folder, vorn_walk_fn on_entry,
              void* context) noexcept {
  return guarded(session,
                 [&](lib_session* ls) { return walk_folder(ls, folder, on_entry, context); });
}

// Async-signal-safe: two atomic stores and a write to the session's pipe.
void vorn_cancel(vorn_session* session) noexcept {
  if (session != nullptr) os_wake_raise(&session->cancel);
}

void vorn_close(vorn_session* session) noexcept {
  if (session == nullptr) return;
  lib_session* ls = of(session);
  try {
    say_goodbye(ls);
  } catch (...) {
    (void)vorn_closePort(ls);
  }
  os_wake_close(&ls->cancel);
  delete ls;
}

const char* vorn_status_text(const vorn_session* session) noexcept {
  return session != nullptr ? of(session)->text.c_str() : vorn_result_text(VORN_ERR_NOMEM);
}

const char* vorn_result_text(int result) noexcept {
  return known_result(result) ? RESULT_TEXTS[-result] : "unknown result";
}

const char* vorn_result_name(int result) noexcept {
  return known_result(result) ? RESULT_NAMES[-result] : nullptr;
}

int vorn_last_response(const vorn_session* session) noexcept {
  return session != nullptr ? of(session)->response : -1;
}

const char* vorn_trace_file(void) noexcept { return log_name(); }

int vorn_query_info(const char* device, const vorn_options* options, vorn_info* out, char* text,
                    size_t text_size) noexcept {
  if (out == nullptr) return VORN_ERR_INVALID;
  // The record grows at its end: as much of it as the caller knows.
  size_t given = out->size == 0 ? INFO_1_0_SIZE : out->size;
  if (given < INFO_1_0_SIZE) return VORN_ERR_INVALID;
  size_t size = std::min(given, sizeof(vorn_info));
  std::memset(static_cast<void*>(out), 0, given);
  out->size = given;
  vorn_info all{};
  vorn_session* session = nullptr;
  lib_session* ls = new (std::nothrow) lib_session();
  if (ls == nullptr) return VORN_ERR_NOMEM;
  session = ls;
  int r = VORN_OK;
  try {
    session_init(ls);
    call_begins(ls);
    r = query_info(ls, device, options, &all);
    call_ends(ls);
    all.size = given;
    std::memcpy(static_cast<void*>(out), &all, size);
    if (text != nullptr && text_size > 0) std::snprintf(text, text_size, "%s", ls->text.c_str());
  } catch (...) {
    call_ends(ls);
    r = VORN_ERR_NOMEM;
  }
  vorn_close(session);
  return r;
}

int vorn_move(vorn_session* session, const char* from, const char* to) noexcept {
  return guarded(session,
                 [&](lib_session* ls) { return act(ls, OBEX_ACTION_MOVE, "move", from, to); });
}

int vorn_copy(vorn_session* session, const char* from, const char* to) noexcept {
  return guarded(session,
                 [&](lib_session* ls) { return act(ls, OBEX_ACTION_COPY, "copy", from, to); });
}

int vorn_name_to_utf8(const char* codeset, const char* local, char* out, size_t size) noexcept {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (local == nullptr || out == nullptr || size == 0) return VORN_ERR_INVALID;
  try {
    std::string from;
    if (!layers_codeset(codeset, &from)) return VORN_ERR_INVALID;
    std::string utf8;
    // Even from UTF-8 the text goes through the conversion: it is checked.
    if (*local != '\0' && !cp_convertText(from.c_str(), CODESET_UTF8, local, &utf8))
      return VORN_ERR_INVALID;
    if (utf8.size() >= size) return VORN_ERR_TOOLONG;
    std::memcpy(out, utf8.c_str(), utf8.size() + 1);
    return VORN_OK;
  } catch (...) {
    return VORN_ERR_NOMEM;
  }
}

int vorn_time_to_utc(const vorn_time* time, const char* zone, time_t* out) noexcept {
  if (time == nullptr || out == nullptr || !valid_time(*time)) return VORN_ERR_INVALID;
  if (zone != nullptr && !times_zoneKnown(zone)) return VORN_ERR_INVALID;
  listing_time t;
  t.given = true;
  t.utc = time->utc != 0;
  t.year = time->year;
  t.month = time->month;
  t.day = time->day;
  t.hour = time->hour;
  t.minute = time->minute;
  t.second = time->second;
  int64_t seconds = 0;
  if (!times_seconds(&t, zone, &seconds)) return VORN_ERR_INVALID;
  if (static_cast<int64_t>(static_cast<time_t>(seconds)) != seconds) return VORN_ERR_INVALID;
  *out = static_cast<time_t>(seconds);
  return VORN_OK;
}

int vorn_open_link(const vorn_link* link, const vorn_options* options,
                   vorn_session** out) noexcept {
  return open_made(nullptr, true, link, options, out);
}

}  // extern "C"
