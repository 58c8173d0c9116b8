#include "rm/remover.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/tools/connection.h"
#include "cli/folders.h"
#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "cli/options.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

namespace {

// DEVICE and at least one PATH.
constexpr int MIN_OPERANDS = 2;
constexpr char OPT_RECURSIVE = 'r';
constexpr char OPT_FORCE = 'f';
const cli_option RM_OPTIONS[] = {
    {OPT_RECURSIVE, "recursive", false}, {OPT_FORCE, "force", false}, {0, nullptr, false}};
constexpr char NOT_EMPTY[] = ": the folder is not empty (vorn_rm -r deletes it with its contents)";

const cli_help RM_HELP = {
    {"[OPTIONS] DEVICE PATH...", nullptr, nullptr},
    "Deletes each file or empty folder PATH of the phone on DEVICE; with -r, a\n"
    "folder with everything in it.\n",
    "  -r, --recursive          delete a folder with its contents\n"
    "  -f, --force              a PATH the phone does not have is no error\n",
    "accepted; vorn_rm shows no progress"};

const cli_program RM_PROGRAM = {"vorn_rm", RM_OPTIONS,          MIN_OPERANDS, CLI_NO_LIMIT,
                                rm_usage,  "A PATH is needed.", nullptr,      CLI_STATUS_USAGE};

bool succeeded(int r, const vorn_session* s) {
  return r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
}

bool missing(int r, const vorn_session* s) {
  return r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_NOT_FOUND;
}

// What one PATH is deleted with: -r, and -f, under which a name the phone
// answers Not Found for (the last or a folder above it) is gone already:
// `gone` says so, and nothing is said. Any other failure stays one.
struct removal {
  vorn_session* s;
  bool recursive = false;
  bool force = false;
  bool gone = false;
};

// The failure of a step, reported (`line` made before: the packet may hold
// a later answer); its result.
int failed(int r, const std::string& line) {
  std::fputs(line.c_str(), stderr);
  return r != VR_OK ? r : VR_FAILED;
}

int up(vorn_session* s, const std::string& name, const std::string& where) {
  int r = vtools_setPathParent(s);
  if (succeeded(r, s)) return VR_OK;
  return failed(r, folders_reportLine(s, r, "could not go back up from " + name, where));
}

// -r: the walk's visitor. A file goes as the walk comes to it, a folder
// once the walk is back above it (bottom-up); the first failure ends it. A
// name that is no entry of one folder is left (after its line), and so are
// the folders that hold it.
struct tree_delete {
  vorn_session* s;
  int result = VR_OK;  // the failure that stopped the walk
};

// The listed `at` deleted: WALK_ON, else WALK_STOP after its line.
int delete_listed(tree_delete* t, const walk_entry* at) {
  int r = vtools_deleteListed(t->s, at->entry->name.c_str());
  if (succeeded(r, t->s)) return WALK_ON;
  t->result = failed(r, folders_reportLine(t->s, r, "could not delete " + at->shown, at->where));
  return WALK_STOP;
}

int delete_visit(void* context, const walk_entry* at) {
  return at->entry->folder ? WALK_ON : delete_listed(static_cast<tree_delete*>(context), at);
}

int delete_leave(void* context, const walk_entry* at, bool whole) {
  if (!whole) return 0;  // something in it is left: so is the folder
  return delete_listed(static_cast<tree_delete*>(context), at) == WALK_ON ? 0 : 1;
}

// A folder the walk would pass over ends it: the folder could not go.
bool delete_noted(void* context, const walk_note* note) {
  folders_walkNoted(static_cast<tree_delete*>(context)->s, note, "deleted");
  return note->kind == WALK_NAME;
}

// Everything in the current folder (`where`); the first failure's result.
int delete_contents(vorn_session* s, const std::string& where) {
  tree_delete t{s};
  const walk_visitor visitor = {delete_visit, delete_leave, nullptr, delete_noted, &t};
  int r = walk_tree(s, where, &visitor);
  return r == VR_CALLER_STOP && t.result != VR_OK ? t.result : r;
}

// A refused delete of `name`: when it is a folder whose listing shows
// something, said so (vorn_rm -r deletes it); else the refusal as it came.
int refused(vorn_session* s, int r, const std::string& name, const std::string& where) {
  std::string line = folders_reportLine(s, r, "could not delete " + name, where);
  if (r != VR_OK || vtools_setPath(s, name.c_str(), SETPATH_NO_CREATE) != VR_OK ||
      vorn_response_code(&s->packet) != OBEX_RSP_SUCCESS)
    return failed(r, line);
  std::vector<listing_entry> entries;
  std::string parse_error;
  int listed = listing_fetchEntries(s, &entries, &parse_error);
  int back = up(s, name, where);
  if (listed != VR_OK || back != VR_OK) return listed != VR_OK ? listed : back;
  if (entries.empty()) return failed(r, line);
  line.pop_back();  // its line feed
  return failed(r, line + NOT_EMPTY + "\n");
}

// Enters the folder `name`; under -f a folder the phone has not is gone,
// said by nothing.
int enter(removal* m, const std::string& name, const std::string& where) {
  if (!m->force) return folders_enterOne(m->s, name, name, where);
  int r = vtools_setPath(m->s, name.c_str(), SETPATH_NO_CREATE);
  if (succeeded(r, m->s)) return VR_OK;
  if (!missing(r, m->s)) return failed(r, folders_reportLine(m->s, r, "folder " + name, where));
  m->gone = true;
  return VR_OK;
}

// Walks down `folders` ('/'-separated) as enter does; *where gets the part
// walked.
int enter_all(removal* m, const std::string& folders, std::string* where) {
  if (!m->force) return folders_enter(m->s, folders, where);
  path_names path;
  (void)path_split(folders.c_str(), &path);  // checked before the port was opened
  for (const std::string& name : path.names) {
    int r = enter(m, name, *where);
    if (r != VR_OK || m->gone) return r;
    *where += name + "/";
  }
  return VR_OK;
}

// In the folder that holds it: deletes `name`; the step's result.
int remove_here(removal* m, const std::string& name, const std::string& where) {
  vorn_session* s = m->s;
  int r = vtools_deleteFile(s, name.c_str());
  if (succeeded(r, s)) return VR_OK;
  if (!missing(r, s)) return refused(s, r, name, where);
  if (m->force) return VR_OK;
  folders_report(s, r, "no " + name, where);
  return VR_FAILED;
}

// -r, in the folder that holds it: a folder `name` is listed and emptied
// (files, then folders bottom-up) before it goes itself; a name the phone
// will not enter as a folder is deleted as a file. `folder` (a trailing
// '/'): it must be a folder.
int remove_tree(removal* m, const std::string& name, const std::string& where, bool folder) {
  vorn_session* s = m->s;
  if (folder) {
    int r = enter(m, name, where);
    if (r != VR_OK || m->gone) return r;
  } else {
    int r = vtools_setPath(s, name.c_str(), SETPATH_NO_CREATE);
    if (r != VR_OK) return failed(r, folders_reportLine(s, r, "folder " + name, where));
    if (!succeeded(r, s)) return remove_here(m, name, where);
  }
  int r = delete_contents(s, where + name + "/");
  if (r == VR_OK) r = up(s, name, where);
  if (r != VR_OK) return r;
  r = vtools_deleteFile(s, name.c_str());
  if (succeeded(r, s)) return VR_OK;
  return failed(r, folders_reportLine(s, r, "could not delete " + name, where));
}

// PATH with a trailing '/' names a folder: the name must be one (it is
// entered and left again) before it is deleted, never a file of that name.
int check_folder(removal* m, const std::string& name, const std::string& where) {
  int r = enter(m, name, where);
  return r == VR_OK && !m->gone ? up(m->s, name, where) : r;
}

// Deletes one PATH (checked, past its leading '/'), from the top folder;
// the step's result.
int remove_path(removal* m, const std::string& path) {
  std::string folders, name;
  path_cutLast(path, &folders, &name);
  std::string where;
  int r = enter_all(m, folders, &where);
  if (r != VR_OK || m->gone) return r;
  bool folder = !path.empty() && path.back() == '/';
  if (m->recursive) return remove_tree(m, name, where, folder);
  if (folder) r = check_folder(m, name, where);
  if (r != VR_OK || m->gone) return r;
  return remove_here(m, name, where);
}

// Connected to the phone: deletes every PATH in turn, each from the top
// folder; one that fails does not stop the others, unless the session
// ended with it. The first failure's result.
int remove_all(folders_run* run) {
  int result = VR_OK;
  for (int i = 0; i < run->args.operand_count; ++i) {
    int r = i > 0 ? folders_toTop(run->session) : VR_OK;
    if (r != VR_OK) return r;
    const char* rest = nullptr;
    cli_checkPath(run->args.operands[i], &rest);  // checked before the port was opened
    removal m{run->session, cli_given(&run->args, OPT_RECURSIVE), cli_given(&run->args, OPT_FORCE)};
    r = remove_path(&m, rest);
    if (r != VR_OK && result == VR_OK) result = r;
    if (folders_sessionEnded(r)) return r;
  }
  return result;
}

const folders_program RM_RUN = {&RM_PROGRAM, nullptr, nullptr, folders_prepareNames, remove_all, true};

}  // namespace

void rm_usage() { cli_printHelp("vorn_rm", &RM_HELP); }

int rm_main(int argc, char** argv) { return folders_main(&RM_RUN, argc, argv, nullptr); }
