#include "rm/remover.h"

#include <cstdio>
#include <string>

#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/options.h"
#include "common/tools/transfer.h"

namespace {

// DEVICE and PATH.
constexpr int OPERANDS = 2;

const cli_help RM_HELP = {{"[OPTIONS] DEVICE PATH", nullptr, nullptr},
                          "Deletes the file or the empty folder PATH of the phone on DEVICE.\n",
                          "",
                          "accepted; vorn_rm shows no progress"};

const cli_program RM_PROGRAM = {"vorn_rm",           nullptr, OPERANDS,        OPERANDS, rm_usage,
                                "A PATH is needed.", nullptr, CLI_STATUS_USAGE};

// In the folder that holds it: deletes `name`; the step's result.
int remove_here(vorn_session* s, const std::string& name, const std::string& where) {
  int r = vtools_deleteFile(s, name.c_str());
  int32_t code = vorn_response_code(&s->packet);
  if (r == VORN_OK && code == OBEX_RSP_SUCCESS) return VORN_OK;
  bool missing = r == VORN_OK && code == OBEX_RSP_NOT_FOUND;
  folders_report(s, r, (missing ? "no " : "could not delete ") + name, where);
  return r != VORN_OK ? r : VORN_ERR_FAILED;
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
  return r == VORN_OK ? remove_here(run->session, name, where) : r;
}

const folders_program RM_RUN = {&RM_PROGRAM,         nullptr,     nullptr,
                                folders_prepareName, remove_path, true};

}  // namespace

void rm_usage() { cli_printHelp("vorn_rm", &RM_HELP); }

int rm_main(int argc, char** argv) { return folders_main(&RM_RUN, argc, argv, nullptr); }
