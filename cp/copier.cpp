#include "cp/copier.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/folders.h"
#include "cli/options.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/tools/action.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "common/tools/times.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

// DEVICE, at least one SOURCE and DEST.
constexpr int MIN_OPERANDS = 3;
constexpr char SEPARATOR = '/';
constexpr char TEMP_TAG[] = "vorn_cp";
constexpr char TEMP_FILE[] = "/copy";
constexpr size_t TEMP_PATH_MAX = 4096;

const cli_option CP_OPTIONS[] = {{RELOCATE_OPT_NO_CLOBBER, "no-clobber", false},
                                 {RELOCATE_OPT_RECURSIVE, "recursive", false},
                                 {0, nullptr, false}};

const cli_help CP_HELP = {
    {"[OPTIONS] DEVICE SOURCE DEST", "[OPTIONS] DEVICE SOURCE... FOLDER", nullptr},
    "Copies SOURCE to DEST on the phone on DEVICE, or each SOURCE into FOLDER;\n"
    "DEST an existing folder takes SOURCE under its own name. Where the phone\n"
    "copies nothing itself, the bytes go through the computer and back.\n",
    "  -n, --no-clobber         never replace an existing file\n"
    "  -r, --recursive          copy folders with everything in them\n",
    "accepted; vorn_cp shows no progress"};

const cli_program CP_PROGRAM = {"vorn_cp", CP_OPTIONS, MIN_OPERANDS, CLI_NO_LIMIT,
                                cp_usage,  "A SOURCE and a DEST are needed.", nullptr,
                                CLI_STATUS_USAGE};

// What the run knows: the program, its options, the note said once.
struct relocate_job {
  bool move = false;
  bool no_clobber = false;
  bool recursive = false;
  bool said_through = false;
  // The last folder listed, while nothing changed on the phone since: the
  // look-ups of one SOURCE (and DEST before the first) share it.
  bool listed = false;
  std::string listed_folder;
  std::vector<listing_entry> entries;
};

// A path of the phone cut into its names; `shown` as the user gave it.
struct phone_path {
  std::vector<std::string> names;
  std::string shown;
};

// What a listing says of a path.
struct found {
  bool exists = false;
  bool folder = false;
  uint64_t size = 0;
  bool has_size = false;
  int64_t modified = -1;  // seconds since 1970, -1 none
};

const char* verb_of(const relocate_job* job) { return job->move ? "move" : "copy"; }

bool succeeded(int r, const vorn_session* s) {
  return r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
}

std::string folders_of(const phone_path& p) { return path_joined(p.names, 0, p.names.size() - 1); }
std::string joined(const phone_path& p) { return path_joined(p.names, 0, p.names.size()); }
std::string where_of(const phone_path& p) {
  std::string f = folders_of(p);
  return f.empty() ? f : f + SEPARATOR;
}

// A line of our own on stderr; the run's result for it.
int said(const std::string& line) {
  std::fputs(("ERR: " + line + "\n").c_str(), stderr);
  return VR_FAILED;
}

// The failure of an exchange, reported; its result.
int reported(vorn_session* s, int r, const std::string& what, const std::string& where) {
  folders_report(s, r, what, where);
  (void)vtools_abortIfUnderway(s, r);
  return r != VR_OK ? r : VR_FAILED;
}

// From the top folder into the folders of `p` (all but its last name).
int enter_folders(vorn_session* s, const phone_path& p) {
  int r = folders_toTop(s);
  std::string where;
  return r == VR_OK ? folders_enter(s, folders_of(p), &where) : r;
}

void take_entry(const listing_entry& e, found* out) {
  out->exists = true;
  out->folder = e.folder;
  out->has_size = e.size.plain;
  out->size = e.size.bytes;
  int64_t seconds = 0;
  if (times_seconds(&e.modified, nullptr, &seconds) && seconds >= OBEX_TIME_FIRST &&
      seconds <= OBEX_TIME_LAST)
    out->modified = seconds;
}

// What the folder holding `p` lists of it (listed once while nothing
// changes); the top folder is a folder.
int look_up(vorn_session* s, relocate_job* job, const phone_path& p, found* out) {
  *out = found{};
  if (p.names.empty()) {
    out->exists = out->folder = true;
    return VR_OK;
  }
  std::string folder = folders_of(p);
  if (!job->listed || job->listed_folder != folder) {
    job->listed = false;
    job->entries.clear();
    int r = enter_folders(s, p);
    if (r == VR_OK) r = folders_list(s, folders_shown(where_of(p)), &job->entries);
    if (r != VR_OK) return r;
    job->listed = true;
    job->listed_folder = folder;
  }
  for (const auto& e : job->entries) {
    if (!e.name.empty() && path_inLocalCodeSet(e.name) == p.names.back()) take_entry(e, out);
  }
  return VR_OK;
}

phone_path child_of(const phone_path& folder, const std::string& name) {
  phone_path p = folder;
  p.names.push_back(name);
  p.shown = joined(p);
  return p;
}

// ---- By ACTION ----

// The phone's own copy or move of `from` to `to`: VR_OK done; VR_UNSUPPORTED
// when the phone has no ACTION (nothing changed); else the failure after
// its line.
int act(vorn_session* s, uint8_t id, const char* verb, const phone_path& from,
        const phone_path& to) {
  if (action_absent(s)) return VR_UNSUPPORTED;
  action_paths plan;
  std::string a = joined(from), b = joined(to);
  int check = action_plan(a.c_str(), b.c_str(), &plan);
  if (check != ACTION_PLAN_OK) return said(action_planRefusal(check, from.shown.c_str(),
                                                              to.shown.c_str()));
  int r = folders_toTop(s);
  std::string where;
  if (r == VR_OK) r = folders_enter(s, path_joined(plan.folders, 0, plan.folders.size()), &where);
  if (r != VR_OK) return r;
  r = action_send(s, id, plan.from, plan.to);
  if (r == VR_UNSUPPORTED || succeeded(r, s)) return r;
  bool missing = r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_NOT_FOUND;
  std::string what = missing ? "no " + plan.from
                             : std::string("could not ") + verb + " " + plan.from + " to " + plan.to;
  return reported(s, r, what, where);
}

// Deletes the file `p`; VR_OK, else the failure after its line.
int delete_file(vorn_session* s, const phone_path& p) {
  int r = enter_folders(s, p);
  if (r != VR_OK) return r;
  r = vtools_deleteFile(s, p.names.back().c_str());
  if (succeeded(r, s)) return VR_OK;
  return reported(s, r, "could not delete " + p.names.back(), where_of(p));
}

// ---- Through the computer ----

struct temp_file {
  char folder[TEMP_PATH_MAX] = {};
  std::string path;
  HFILE handle = 0;
};

int temp_open(temp_file* t) {
  APIRET rc = os_make_private_folder(TEMP_TAG, t->folder, sizeof t->folder);
  if (rc == NO_ERROR) {
    t->path = std::string(t->folder) + TEMP_FILE;
    rc = os_create_private_file(t->path.c_str(), &t->handle);
    if (rc != NO_ERROR) (void)os_remove_folder(t->folder);
  }
  if (rc == NO_ERROR) return VR_OK;
  t->handle = 0;
  return said("Could not create a temporary file: " +
              std::string(os_errorText(static_cast<int>(rc))) + ".");
}

void temp_close(temp_file* t) {
  if (t->handle == 0) return;
  DosClose(t->handle);
  (void)DosDelete(t->path.c_str());
  (void)os_remove_folder(t->folder);
  t->handle = 0;
}

// The PUT's source: the temporary file from its start.
struct temp_reader {
  HFILE handle;
  uint64_t offset;
};

int read_temp(void* context, uint8_t* into, uint32_t want, uint32_t* got) {
  auto* r = static_cast<temp_reader*>(context);
  APIRET rc = os_read_at(r->handle, into, want, r->offset, got);
  if (rc == NO_ERROR) r->offset += *got;
  return static_cast<int>(rc);
}

void say_through(relocate_job* job) {
  if (job->said_through) return;
  job->said_through = true;
  std::fprintf(stderr, "The phone %s nothing itself: the bytes cross the line twice.\n",
               job->move ? "moves" : "copies");
}

// The file `from` into the temporary file; its size in *size.
int fetch(vorn_session* s, const phone_path& from, const found& src, temp_file* t,
          uint64_t* size) {
  int r = enter_folders(s, from);
  if (r != VR_OK) return r;
  s->transfer = vorn_transfer{};
  s->transfer.file = t->handle;
  s->transfer.expected = src.has_size ? static_cast<int64_t>(src.size) : -1;
  r = vtools_getFileByName(s, from.names.back().c_str());
  *size = s->transfer.bytes;
  bool ok = succeeded(r, s);
  if (!ok && r == VR_FAILED && s->transfer.write_result != NO_ERROR)
    return said("Could not write the temporary file " + t->path + ": " +
                os_errorText(static_cast<int>(s->transfer.write_result)) + ".");
  s->transfer = vorn_transfer{};
  return ok ? VR_OK : reported(s, r, "could not fetch " + from.names.back(), where_of(from));
}

// What the phone holds as `to` after a PUT: its size, from the listing.
int stored_size(vorn_session* s, const phone_path& to, bool* listed, uint64_t* size) {
  std::vector<listing_entry> entries;
  int r = folders_list(s, folders_shown(where_of(to)), &entries);
  *listed = false;
  for (const auto& e : entries) {
    if (!e.name.empty() && path_inLocalCodeSet(e.name) == to.names.back() && e.size.plain) {
      *listed = true;
      *size = e.size.bytes;
    }
  }
  return r;
}

// After a PUT that failed or stored less: the part the phone kept goes,
// unless `to` was there before (then the phone's own copy may be the old
// one, and the line says what may be left).
void drop_part(vorn_session* s, const phone_path& to, bool existed) {
  if (existed) {
    std::fprintf(stderr, "ERR: %s may be left in part.\n", to.shown.c_str());
    return;
  }
  int r = vtools_deleteFile(s, to.names.back().c_str());
  int32_t code = vorn_response_code(&s->packet);
  if (r == VR_OK && (code == OBEX_RSP_SUCCESS || code == OBEX_RSP_NOT_FOUND)) return;
  std::fprintf(stderr, "ERR: A part of %s is left on the phone.\n", to.shown.c_str());
}

// The temporary file sent as `to` with the source's Time, then its size
// confirmed by the listing.
int send_back(vorn_session* s, const found& src, const found& dst, const phone_path& to,
              const temp_file* t, uint64_t size) {
  int r = enter_folders(s, to);
  if (r != VR_OK) return r;
  temp_reader reader{t->handle, 0};
  s->transfer = vorn_transfer{};
  s->transfer.source = read_temp;
  s->transfer.context = &reader;
  s->transfer.modified = src.modified;
  r = vtools_putFile(s, to.names.back().c_str(), size);
  s->transfer = vorn_transfer{};
  if (!succeeded(r, s)) {
    int result = reported(s, r, "could not store " + to.names.back(), where_of(to));
    if (!walk_endsSession(r)) drop_part(s, to, dst.exists);
    return result;
  }
  bool listed = false;
  uint64_t stored = 0;
  r = stored_size(s, to, &listed, &stored);
  if (r != VR_OK) return r;
  if (!listed || stored == size) return VR_OK;
  int result = said("The phone stored " + std::to_string(stored) + " of " + std::to_string(size) +
                    " bytes of " + to.names.back() + ".");
  drop_part(s, to, dst.exists);
  return result;
}

// The copy through the computer: GET, PUT, the size confirmed.
int through(vorn_session* s, relocate_job* job, const phone_path& from, const found& src,
            const phone_path& to, const found& dst) {
  say_through(job);
  temp_file t;
  int r = temp_open(&t);
  uint64_t size = 0;
  if (r == VR_OK) r = fetch(s, from, src, &t, &size);
  if (r == VR_OK) r = send_back(s, src, dst, to, &t, size);
  temp_close(&t);
  return r;
}

// ---- One file, one folder ----

// An existing file replaced by ACTION: the new copy beside it first, the
// old one deleted, the new one put in its place.
int replace_by_action(vorn_session* s, uint8_t id, const char* verb, const phone_path& from,
                      const phone_path& to) {
  phone_path temp = to;
  temp.names.back() = vtools_tempName(to.names.back(), DosQueryProcessId());
  temp.shown = joined(temp);
  int r = act(s, id, verb, from, temp);
  if (r != VR_OK) return r;
  r = delete_file(s, to);
  if (r == VR_OK) r = act(s, OBEX_ACTION_MOVE, "move", temp, to);
  if (r != VR_OK) std::fprintf(stderr, "ERR: The new copy is left as %s.\n", temp.shown.c_str());
  return r;
}

int relocate_file(vorn_session* s, relocate_job* job, const phone_path& from, const found& src,
                  const phone_path& to, const found& dst) {
  uint8_t id = job->move ? OBEX_ACTION_MOVE : OBEX_ACTION_COPY;
  int r = dst.exists ? replace_by_action(s, id, verb_of(job), from, to)
                     : act(s, id, verb_of(job), from, to);
  if (r != VR_UNSUPPORTED) return r;
  r = through(s, job, from, src, to, dst);
  return r == VR_OK && job->move ? delete_file(s, from) : r;
}

// vorn_cp -r: the tree below `from` as the walk lists it, each path below
// it in the local code set.
struct tree_entry {
  std::vector<std::string> names;
  bool folder;
  found info;
};

struct tree_list {
  vorn_session* s;
  std::vector<std::string> at;  // the names down to the entry visited
  std::vector<tree_entry> entries;
};

int list_visit(void* context, const walk_entry* at) {
  auto* t = static_cast<tree_list*>(context);
  t->at.resize(static_cast<size_t>(at->depth));
  t->at.push_back(at->local);
  tree_entry e{t->at, at->entry->folder, {}};
  take_entry(*at->entry, &e.info);
  t->entries.push_back(std::move(e));
  return WALK_ON;
}

bool list_noted(void* context, const walk_note* note) {
  folders_walkNoted(static_cast<tree_list*>(context)->s, note, "copied");
  return note->kind == WALK_NAME;
}

int make_folder(vorn_session* s, const phone_path& p) {
  int r = enter_folders(s, p);
  if (r != VR_OK) return r;
  r = vtools_makeFolder(s, p.names.back().c_str());
  if (succeeded(r, s)) return VR_OK;
  return reported(s, r, "could not create folder " + p.names.back(), where_of(p));
}

int copy_tree(vorn_session* s, relocate_job* job, const phone_path& from, const phone_path& to) {
  int r = folders_toTop(s);
  std::string where;
  if (r == VR_OK) r = folders_enter(s, joined(from), &where);
  tree_list list{s, {}, {}};
  const walk_visitor visitor = {list_visit, nullptr, nullptr, list_noted, &list};
  if (r == VR_OK) r = walk_tree(s, where, &visitor);
  int result = r;
  if (r != VR_OK && r != VR_FAILED) return r;  // a name passed over: the rest is copied
  r = make_folder(s, to);
  for (size_t i = 0; r == VR_OK && i < list.entries.size(); ++i) {
    const tree_entry& e = list.entries[i];
    phone_path a = from, b = to;
    for (const auto& n : e.names) {
      a = child_of(a, n);
      b = child_of(b, n);
    }
    r = e.folder ? make_folder(s, b) : relocate_file(s, job, a, e.info, b, found{});
  }
  return r != VR_OK ? r : result;
}

int relocate_folder(vorn_session* s, relocate_job* job, const phone_path& from,
                    const phone_path& to) {
  if (job->move) {
    int r = act(s, OBEX_ACTION_MOVE, "move", from, to);
    if (r != VR_UNSUPPORTED) return r;
    return said("The phone cannot move folders; copy with vorn_cp -r and delete with vorn_rm -r.");
  }
  if (!job->recursive) return said(from.shown + " is a folder; vorn_cp -r copies it.");
  return copy_tree(s, job, from, to);
}

// One SOURCE to its target (DEST, or DEST/NAME when DEST is a folder).
int relocate_one(vorn_session* s, relocate_job* job, const phone_path& from,
                 const phone_path& to) {
  found src, dst;
  int r = look_up(s, job, from, &src);
  if (r != VR_OK) return r;
  if (!src.exists)
    return said("There is no " + from.names.back() + " in " + folders_shown(where_of(from)) + ".");
  if (from.names == to.names) return said(from.shown + " and " + to.shown + " are the same file.");
  r = look_up(s, job, to, &dst);
  if (r != VR_OK) return r;
  job->listed = false;  // what follows may change the phone
  if (dst.exists && job->no_clobber) return VR_OK;
  if (dst.exists && (dst.folder || src.folder))
    return said((dst.folder ? "Folder " : "File ") + to.shown + " exists.");
  return src.folder ? relocate_folder(s, job, from, to) : relocate_file(s, job, from, src, to, dst);
}

phone_path path_of(const char* operand) {
  const char* rest = nullptr;
  cli_checkPath(operand, &rest);  // checked before the port was opened
  phone_path p;
  path_names cut;
  (void)path_split(rest, &cut);
  p.names = cut.names;
  p.shown = operand;
  return p;
}

// Every SOURCE and DEST, checked before the port is opened.
int check_paths(folders_run* run) {
  int last = run->args.operand_count - 1;
  for (int i = 0; i <= last; ++i) {
    const char* rest = nullptr;
    int r = folders_checkPath(run->args.operands[i], i < last, &rest);
    if (r != VR_OK) return r;
  }
  return VR_OK;
}

int relocate_all(folders_run* run) {
  auto* job = static_cast<relocate_job*>(run->job);
  job->no_clobber = cli_given(&run->args, RELOCATE_OPT_NO_CLOBBER);
  job->recursive = cli_given(&run->args, RELOCATE_OPT_RECURSIVE);
  vorn_session* s = run->session;
  int last = run->args.operand_count - 1;
  phone_path dest = path_of(run->args.operands[last]);
  found d;
  int r = look_up(s, job, dest, &d);
  if (r != VR_OK) return r;
  bool into = d.exists && d.folder;
  if (!into && last > 1) return said("Target " + dest.shown + " is not a folder.");
  if (!into && !dest.shown.empty() && dest.shown.back() == SEPARATOR)
    return said("There is no folder " + dest.shown + ".");
  int result = VR_OK;
  for (int i = 0; i < last; ++i) {
    phone_path from = path_of(run->args.operands[i]);
    phone_path to = into ? child_of(dest, from.names.back()) : dest;
    r = relocate_one(s, job, from, to);
    if (r != VR_OK && result == VR_OK) result = r;
    if (folders_sessionEnded(r)) return r;
  }
  return result;
}

}  // namespace

void cp_usage() { cli_printHelp("vorn_cp", &CP_HELP); }

int relocate_main(const cli_program* program, bool move, int argc, char** argv) {
  relocate_job job;
  job.move = move;
  const folders_program run = {program, nullptr, nullptr, check_paths, relocate_all, true};
  return folders_main(&run, argc, argv, &job);
}

int cp_main(int argc, char** argv) { return relocate_main(&CP_PROGRAM, false, argc, argv); }
