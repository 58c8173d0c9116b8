#include "mkdir/maker.h"

#include <cstdio>
#include <string>

#include "common/tools/connection.h"
#include "cli/folders.h"
#include "cli/options.h"

namespace {

constexpr char OPT_PARENTS = 'p';

const cli_option MKDIR_OPTIONS[] = {{OPT_PARENTS, "parents", false}, {0, nullptr, false}};

// DEVICE and PATH.
constexpr int OPERANDS = 2;

const cli_help MKDIR_HELP = {
    {"[OPTIONS] DEVICE PATH", nullptr, nullptr},
    "Makes the folder PATH on the phone on DEVICE; its parent folders must exist,\n"
    "and PATH must not.\n",
    "  -p, --parents            make every missing folder of PATH; an existing\n"
    "                           folder is no error\n",
    "accepted; vorn_mkdir shows no progress"};

const cli_program MKDIR_PROGRAM = {"vorn_mkdir", MKDIR_OPTIONS,       OPERANDS, OPERANDS,
                                   mkdir_usage,  "A PATH is needed.", nullptr,  CLI_STATUS_USAGE};

// Connected to the phone: makes the folder; the step's result.
int make(folders_run* run) {
  std::string where;
  return folders_make(run->session, run->path, cli_given(&run->args, OPT_PARENTS), &where);
}

const folders_program MKDIR_RUN = {&MKDIR_PROGRAM,      nullptr, nullptr,
                                   folders_prepareName, make,    true};

}  // namespace

void mkdir_usage() { cli_printHelp("vorn_mkdir", &MKDIR_HELP); }

int mkdir_main(int argc, char** argv) { return folders_main(&MKDIR_RUN, argc, argv, nullptr); }
