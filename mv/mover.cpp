/*
 * Describes the command line of vorn_mv in constant tables and hands them to relocate_main, which
 * does the whole run.
 */
#include "mv/mover.h"

#include "cli/options.h"
#include "cp/copier.h"

namespace {

// DEVICE, at least one SOURCE and DEST.
constexpr int MIN_OPERANDS = 3;

// The all-zero entry ends the table, which is passed on without a count, so new options go before
// it.
const cli_option MV_OPTIONS[] = {{RELOCATE_OPT_NO_CLOBBER, "no-clobber", false},
                                 {0, nullptr, false}};

const cli_help MV_HELP = {
    {"[OPTIONS] DEVICE SOURCE DEST", "[OPTIONS] DEVICE SOURCE... FOLDER", nullptr},
    "Moves (renames) SOURCE to DEST on the phone on DEVICE, or each SOURCE into\n"
    "FOLDER; DEST an existing folder takes SOURCE under its own name. Where the\n"
    "phone moves nothing itself, a file goes through the computer and back and is\n"
    "deleted once its copy is confirmed; a folder then cannot be moved.\n",
    "  -n, --no-clobber         never replace an existing file\n",
    "accepted; vorn_mv shows no progress"};

// No upper limit, since several SOURCEs may precede the last word: DEVICE A B FOLDER has four
// operands.
const cli_program MV_PROGRAM = {"vorn_mv", MV_OPTIONS, MIN_OPERANDS, CLI_NO_LIMIT,
                                mv_usage,  "A SOURCE and a DEST are needed.", nullptr,
                                CLI_STATUS_USAGE};

}  // namespace

void mv_usage() { cli_printHelp("vorn_mv", &MV_HELP); }

// The true asks the shared steps for a move.
int mv_main(int argc, char** argv) { return relocate_main(&MV_PROGRAM, true, argc, argv); }
