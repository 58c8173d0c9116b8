#include "mkdir/maker.h"

#include <cstdio>
#include <string>

#include "common/tools/connection.h"
#include "cli/folders.h"
#include "cli/options.h"

namespace {

constexpr char OPT_PARENTS = 'p';

const cli_option MKDIR_OPTIONS[] = {{OPT_PARENTS, "parents", false}, {0, nullptr, false}};

// DEVICE and at least one PATH.
constexpr int MIN_OPERANDS = 2;

const cli_help MKDIR_HELP = {
    {"[OPTIONS] DEVICE PATH...", nullptr, nullptr},
    "Makes each folder PATH on the phone on DEVICE; its parent folders must exist,\n"
    "and PATH must not.\n",
    "  -p, --parents            make every missing folder of PATH; an existing\n"
    "                           folder is no error\n",
    "accepted; vorn_mkdir shows no progress"};

const cli_program MKDIR_PROGRAM = {"vorn_mkdir", MKDIR_OPTIONS, MIN_OPERANDS, CLI_NO_LIMIT,
                                   mkdir_usage,  "A PATH is needed.", nullptr, CLI_STATUS_USAGE};

// Connected to the phone: makes every PATH in turn, each from the top
// folder (-p for each); one that fails does not stop the others, unless
// the session ended with it. The first failure's result.
int make_all(folders_run* run) {
  bool parents = cli_given(&run->args, OPT_PARENTS);
  int result = VR_OK;
  for (int i = 0; i < run->args.operand_count; ++i) {
    int r = i > 0 ? folders_toTop(run->session) : VR_OK;
    if (r != VR_OK) return r;
    const char* rest = nullptr;
    cli_checkPath(run->args.operands[i], &rest);  // checked before the port was opened
    std::string where;
    r = folders_make(run->session, rest, parents, &where);
    if (r != VR_OK && result == VR_OK) result = r;
    if (folders_sessionEnded(r)) return r;
  }
  return result;
}

const folders_program MKDIR_RUN = {&MKDIR_PROGRAM, nullptr, nullptr, folders_prepareNames, make_all, true};

}  // namespace

void mkdir_usage() { cli_printHelp("vorn_mkdir", &MKDIR_HELP); }

int mkdir_main(int argc, char** argv) { return folders_main(&MKDIR_RUN, argc, argv, nullptr); }
