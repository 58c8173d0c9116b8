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
// A cancel is the session's own wake (session.h, common/os): cleared and
// attached to the calling thread when an operation starts, so that the
// wait it comes in ends with VR_INTERRUPTED and no other session's does;
// the operation gives up, and `settled` finishes the exchange that was cut
// (vtools_interruptResume: its answer read to its end, ABORT when under
// way), clears the cancel and gives VORN_ERR_CANCELLED. A cancel while no
// operation runs is cleared by the next one's start: it ends nothing.
//
// Names of the API are UTF-8: the layers' local code set is set to it once
// (the programs set theirs from the locale; a host of the library has only
// this one).
//
// Nothing here prints or exits, and nothing throws out of the API: every
// public function catches what the standard library may throw (no memory)
// and returns a code.
#include "vorn/vorn.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/dialogue/modem.h"
#include "common/dialogue/modes.h"
#include "common/session/session.h"
#include "common/text/codepage.h"
#include "common/tools/action.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"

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
constexpr char CLOSED_TEXT[] = "The session is not connected.";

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

// The public session: the record and what the API keeps beside it.
struct lib_session : vorn_session {
  std::string device;
  std::string text;      // the last failure's text, "" after a success
  int response = -1;     // the phone's refusal of the last failure, -1 none
  bool at_top = false;   // the phone's current folder is the top folder
  bool stopped = false;  // a callback asked to stop the transfer
};

lib_session* of(vorn_session* s) { return static_cast<lib_session*>(s); }
const lib_session* of(const vorn_session* s) { return static_cast<const lib_session*>(s); }

std::once_flag library_once;

// Once for the process: the code set of the API's names.
void library_init() {
  std::call_once(library_once, [] {
    std::snprintf(local_codeset, sizeof local_codeset, "%s", CODESET_UTF8);
  });
}

// The session's cancel, from the start of a call to its end: what came
// before is forgotten, and the waits of this thread end for it alone.
void call_begins(lib_session* ls) {
  os_wake_clear(&ls->cancel);
  os_wake_attach(&ls->cancel);
}

// A cancel that came after the call's last wait is forgotten with it.
void call_ends(lib_session* ls) {
  os_wake_attach(nullptr);
  os_wake_clear(&ls->cancel);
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

// ---- The walk ----

int to_top(lib_session* ls) {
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

// The public form of a listing entry; its pointers into `e`.
vorn_entry entry_of(const listing_entry& e) {
  vorn_entry out{};
  out.name = e.name.c_str();
  out.is_folder = e.folder ? 1 : 0;
  out.has_size = e.size.plain ? 1 : 0;
  out.size = e.size.bytes;
  out.has_modified = e.modified.given ? 1 : 0;
  out.modified = {e.modified.year,   e.modified.month,  e.modified.day,        e.modified.hour,
                  e.modified.minute, e.modified.second, e.modified.utc ? 1 : 0};
  out.permissions = e.user_perm.given ? e.user_perm.text.c_str() : nullptr;
  return out;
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
  vorn_entry out = entry_of(*e);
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
  return local_text(what, local, std::strerror(static_cast<int>(rc)));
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
int get_named(lib_session* ls, const std::vector<std::string>& names, const char* local) {
  std::string where;
  int r = walk(ls, names, names.size() - 1, &where);
  if (r != VORN_OK) return r;
  r = vtools_getFileByListedName(ls, names.back().c_str());
  if (succeeded(r, &ls->packet)) return VORN_OK;
  int result = get_failed(ls, r, names.back(), where, local);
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
};

// All `want` bytes from the caller's callback, in as many calls as it takes.
int from_caller(void* context, uint8_t* into, uint32_t want, uint32_t* got) {
  auto* source = static_cast<put_source*>(context);
  for (*got = 0; *got < want;) {
    size_t n = 0;
    size_t rest = want - *got;
    if (source->fn(source->context, into + *got, rest, &n) != 0 || n == 0 || n > rest) {
      source->ls->stopped = true;
      return STOPPED_BY_CALLER;
    }
    *got += static_cast<uint32_t>(n);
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
                   read == BODY_SOURCE_SHORT ? SHRANK : std::strerror(static_cast<int>(read))));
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

// Into the folder, then the PUT from the transfer's source.
int put_named(lib_session* ls, const std::vector<std::string>& names, const std::string& name,
              uint64_t size, int64_t mtime, const char* local) {
  std::string where;
  int r = walk(ls, names, names.size(), &where);
  if (r != VORN_OK) return r;
  ls->transfer.modified = mtime;
  r = vtools_putFile(ls, name.c_str(), size);
  if (succeeded(r, &ls->packet)) return VORN_OK;
  int result = put_failed(ls, r, name, where, local);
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
  put_source source{read, context, ls};
  ls->transfer.source = from_caller;
  ls->transfer.context = &source;
  r = put_named(ls, names, name, size, mtime, nullptr);
  ls->transfer = vorn_transfer{};
  return r;
}

// Why a path cannot be sent: nullptr for a regular file (a pipe or a
// device has no size to announce).
const char* not_regular(const OS_PATH_INFO& info) {
  if (info.type == OS_PATH_FOLDER) return std::strerror(EISDIR);
  return info.type == OS_PATH_FILE ? nullptr : "Not a regular file";
}

// Opens the regular file `local`: its handle, and the size and time of what
// was opened.
int open_source(lib_session* ls, const char* local, HFILE* handle, OS_PATH_INFO* info) {
  APIRET rc = os_query_path(local, info);
  const char* why = rc != NO_ERROR ? std::strerror(static_cast<int>(rc)) : not_regular(*info);
  if (why != nullptr) return fail(ls, VORN_ERR_LOCAL, local_text("read", local, why));
  uint32_t action = 0;
  rc = DosOpen(local, handle, &action, 0, FILE_NORMAL, PLAIN_FILE_OPEN,
               OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr);
  if (rc != NO_ERROR) {
    *handle = 0;
    return fail(ls, VORN_ERR_LOCAL, local_text("read", local, rc));
  }
  rc = os_query_handle(*handle, info);
  why = rc != NO_ERROR ? std::strerror(static_cast<int>(rc)) : not_regular(*info);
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

int open_session(lib_session* ls, const char* device, const vorn_options* options) {
  vorn_options o = options != nullptr ? *options : vorn_options{};
  if (device == nullptr) return fail(ls, VORN_ERR_INVALID, "No device given.");
  ls->device = device;
  int mode = o.mode != nullptr ? vorn_modeOf(o.mode) : OBEX_MODE_DEFAULT;
  if (mode == OBEX_MODE_UNKNOWN)
    return fail(ls, VORN_ERR_MODE, std::string("The mode ") + o.mode + " is not supported.");
  if (o.bit_rate != 0 && !os_knownBitRate(o.bit_rate))
    return fail(ls, VORN_ERR_BITRATE, "Unknown bit rate " + std::to_string(o.bit_rate) + ".");
  if (o.trace != 0) (void)log_open_buffered();
  ls->bit_rate = o.bit_rate;
  ls->mode = mode;
  if (os_wake_open(&ls->cancel) != NO_ERROR)
    return fail(ls, VORN_ERR_NOMEM, "No handle is left for the session's cancel.");
  int r = vtools_commonInit(ls, device);
  if (r != VORN_OK) return setup_failed(ls, r);
  ls->at_top = true;
  return VORN_OK;
}

// ---- Every operation ----

// A connected session, no failure recorded yet.
int started(lib_session* ls) {
  ls->text.clear();
  ls->response = -1;
  ls->stopped = false;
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
    result = fail(ls, VORN_ERR_CANCELLED, CANCELLED_TEXT);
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

}  // namespace

extern "C" {

const char* vorn_version(void) noexcept { return VORN_LIBRARY_VERSION; }

int vorn_open(const char* device, const vorn_options* options, vorn_session** out) noexcept {
  if (out == nullptr) return VORN_ERR_INVALID;
  *out = nullptr;
  lib_session* ls = new (std::nothrow) lib_session();
  if (ls == nullptr) return VORN_ERR_NOMEM;
  *out = ls;
  try {
    library_init();
    session_init(ls);
    call_begins(ls);
    int r = open_session(ls, device, options);
    call_ends(ls);
    return r;
  } catch (...) {
    call_ends(ls);
    return thrown(ls, VORN_ERR_NOMEM);
  }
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
  return result <= 0 && -result < RESULT_COUNT ? RESULT_TEXTS[-result] : "unknown result";
}

int vorn_last_response(const vorn_session* session) noexcept {
  return session != nullptr ? of(session)->response : -1;
}

const char* vorn_trace_file(void) noexcept { return log_name(); }

int vorn_move(vorn_session* session, const char* from, const char* to) noexcept {
  return guarded(session,
                 [&](lib_session* ls) { return act(ls, OBEX_ACTION_MOVE, "move", from, to); });
}

int vorn_copy(vorn_session* session, const char* from, const char* to) noexcept {
  return guarded(session,
                 [&](lib_session* ls) { return act(ls, OBEX_ACTION_COPY, "copy", from, to); });
}

}  // extern "C"
