#include "mkdir/maker.h"

#include <cstdio>
#include <string>

#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/options.h"

namespace {

constexpr char OPT_PARENTS = 'p';

const cli_option MKDIR_OPTIONS[] = {{OPT_PARENTS, "parents", false}, {0, nullptr, false}};

// DEVICE and PATH.
constexpr int OPERANDS = 2;

const cli_program MKDIR_PROGRAM = {"vorn_mkdir", MKDIR_OPTIONS, OPERANDS,        OPERANDS,
                                   mkdir_usage,  nullptr,       CLI_STATUS_USAGE};

// Connected to the phone: makes the folder; the step's result.
int make(folders_run* run) {
  std::string where;
  return folders_make(run->session, run->path, cli_given(&run->args, OPT_PARENTS), &where);
}

const folders_program MKDIR_RUN = {&MKDIR_PROGRAM, nullptr, nullptr, folders_prepareName, make,
                                   true};

}  // namespace

void mkdir_usage() {
  std::printf("Usage: vorn_mkdir [OPTIONS] DEVICE PATH\n\n");
  std::printf("Makes the folder PATH on the phone; its parent folders must exist.\n\n");
  std::printf("  -p, --parents            make every missing folder of PATH; an existing\n");
  std::printf("                           folder is no error\n");
  cli_printCommonOptions("accepted; vorn_mkdir shows no progress");
}

int mkdir_main(int argc, char** argv) { return folders_main(&MKDIR_RUN, argc, argv, nullptr); }
