#include "rm/remover.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/listing.h"
#include "common/tools/options.h"
#include "common/tools/transfer.h"

namespace {

// DEVICE and PATH.
constexpr int OPERANDS = 2;
constexpr char OPT_RECURSIVE = 'r';
const cli_option RM_OPTIONS[] = {{OPT_RECURSIVE, "recursive", false}, {0, nullptr, false}};
// The bound of every walk of a tree.
constexpr int MAX_DEPTH = FOLDERS_MAX_DEPTH;
constexpr char NOT_EMPTY[] = ": the folder is not empty (vorn_rm -r deletes it with its contents)";

const cli_help RM_HELP = {
    {"[OPTIONS] DEVICE PATH", nullptr, nullptr},
    "Deletes the file or the empty folder PATH of the phone on DEVICE; with -r, a\n"
    "folder with everything in it.\n",
    "  -r, --recursive          delete a folder with its contents\n",
    "accepted; vorn_rm shows no progress"};

const cli_program RM_PROGRAM = {"vorn_rm", RM_OPTIONS,          OPERANDS, OPERANDS,
                                rm_usage,  "A PATH is needed.", nullptr,  CLI_STATUS_USAGE};

bool succeeded(int r, const vorn_session* s) {
  return r == VORN_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS;
}

// The failure of a step, reported (`line` made before: the packet may hold
// a later answer); its result.
int failed(int r, const std::string& line) {
  std::fputs(line.c_str(), stderr);
  return r != VORN_OK ? r : VORN_ERR_FAILED;
}

int up(vorn_session* s, const std::string& name, const std::string& where) {
  int r = vtools_setPathParent(s);
  if (succeeded(r, s)) return VORN_OK;
  return failed(r, folders_reportLine(s, r, "could not go back up from " + name, where));
}

int delete_contents(vorn_session* s, const std::string& where, int depth);

// In the current folder: one entry of its listing, a folder with all in it.
int delete_entry(vorn_session* s, const listing_entry& e, const std::string& where, int depth) {
  std::string shown = listing_shown(e.name);
  if (e.folder) {
    int r = folders_enterListed(s, e.name, shown, where);
    if (r == VORN_OK) r = delete_contents(s, where + shown + "/", depth + 1);
    if (r == VORN_OK) r = up(s, shown, where);
    if (r != VORN_OK) return r;
  }
  int r = vtools_deleteListed(s, e.name.c_str());
  if (succeeded(r, s)) return VORN_OK;
  return failed(r, folders_reportLine(s, r, "could not delete " + shown, where));
}

// Everything in the current folder, folders first emptied; the first
// failure ends it.
int delete_contents(vorn_session* s, const std::string& where, int depth) {
  if (depth > MAX_DEPTH) {
    std::fprintf(stderr, "ERR: Folders nested too deep at %s.\n", where.c_str());
    return VORN_ERR_FAILED;
  }
  std::vector<listing_entry> entries;
  int r = folders_list(s, folders_shown(where), &entries);
  if (r != VORN_OK) return r;
  for (const auto& e : entries) {
    r = delete_entry(s, e, where, depth);
    if (r != VORN_OK) return r;
  }
  return VORN_OK;
}

// A refused delete of `name`: when it is a folder that holds something,
// emptied first (with -r) or said so; else the refusal as it came.
int refused(vorn_session* s, int r, const std::string& name, const std::string& where,
            bool recursive) {
  std::string line = folders_reportLine(s, r, "could not delete " + name, where);
  if (r != VORN_OK || vtools_setPath(s, name.c_str(), SETPATH_NO_CREATE) != VORN_OK ||
      vorn_response_code(&s->packet) != OBEX_RSP_SUCCESS)
    return failed(r, line);
  std::string inside = where + name + "/";
  std::vector<listing_entry> entries;
  std::string parse_error;
  int listed =
      recursive ? delete_contents(s, inside, 1) : listing_fetchEntries(s, &entries, &parse_error);
  int back = up(s, name, where);
  if (listed != VORN_OK || back != VORN_OK) return listed != VORN_OK ? listed : back;
  if (!recursive) {
    if (entries.empty()) return failed(r, line);
    line.pop_back();  // its line feed
    return failed(r, line + NOT_EMPTY + "\n");
  }
  int again = vtools_deleteFile(s, name.c_str());
  if (succeeded(again, s)) return VORN_OK;
  return failed(again, folders_reportLine(s, again, "could not delete " + name, where));
}

// In the folder that holds it: deletes `name`; the step's result.
int remove_here(vorn_session* s, const std::string& name, const std::string& where,
                bool recursive) {
  int r = vtools_deleteFile(s, name.c_str());
  int32_t code = vorn_response_code(&s->packet);
  if (r == VORN_OK && code == OBEX_RSP_SUCCESS) return VORN_OK;
  bool missing = r == VORN_OK && code == OBEX_RSP_NOT_FOUND;
  if (!missing) return refused(s, r, name, where, recursive);
  folders_report(s, r, "no " + name, where);
  return VORN_ERR_FAILED;
}

// PATH with a trailing '/' names a folder: the name must be one (it is
// entered and left again) before it is deleted, never a file of that name.
int check_folder(vorn_session* s, const std::string& name, const std::string& where) {
  int r = folders_enterOne(s, name, name, where);
  if (r != VORN_OK) return r;
  r = vtools_setPathParent(s);
  if (r == VORN_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS) return VORN_OK;
  folders_report(s, r, "could not go back up from " + name, where);
  return r != VORN_OK ? r : VORN_ERR_FAILED;
}

// Connected to the phone: deletes PATH; the step's result.
int remove_path(folders_run* run) {
  std::string folders, name;
  folders_split(run->path, &folders, &name);
  std::string where;
  int r = folders_enter(run->session, folders, &where);
  std::string path = run->path;
  if (r == VORN_OK && !path.empty() && path.back() == '/')
    r = check_folder(run->session, name, where);
  bool recursive = cli_given(&run->args, OPT_RECURSIVE);
  return r == VORN_OK ? remove_here(run->session, name, where, recursive) : r;
}

const folders_program RM_RUN = {&RM_PROGRAM,         nullptr,     nullptr,
                                folders_prepareName, remove_path, true};

}  // namespace

void rm_usage() { cli_printHelp("vorn_rm", &RM_HELP); }

int rm_main(int argc, char** argv) { return folders_main(&RM_RUN, argc, argv, nullptr); }
