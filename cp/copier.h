// vorn_cp: copies files and folders on the phone; with vorn_mv (which
// runs the same steps with `move`) the one place where a file changes its
// name or folder on the phone.
//
// A run: parse the command line, check every SOURCE and DEST (the path
// rule of common/tools/path.h; a SOURCE must name something, DEST may be
// the top folder "/"), all before the port is opened; then connect to the
// folder-browsing service, look DEST up (the listing of the folder that
// holds it) and take each SOURCE in turn, each from the top folder, as
// cp(1) and mv(1) do:
//   - DEST an existing folder takes SOURCE under its own name; several
//     SOURCEs need a folder last ("ERR: Target DEST is not a folder.");
//   - -n never replaces: a target that exists is passed over quietly;
//   - a folder SOURCE needs -r in vorn_cp; vorn_mv moves folders whole.
//
// Where the phone has ACTION (common/tools/action.h) one request copies or
// moves each file, and a folder for vorn_mv; nothing crosses the line.
// Replacing an existing file: the new copy goes in under a temporary name
// beside it (".NAME.PID.part"), the old one is deleted, the new one renamed
// into place. A phone without ACTION (most: it says so once a session)
// gets the copy through the computer: a GET into a temporary file of our
// own (os_make_private_folder), a PUT under the new name with the old
// Time, then a listing that confirms the size (else "ERR: The phone stored
// N of M bytes of NAME."), and only then, for vorn_mv, the delete of the
// source. The run says once, on stderr, that the phone copies (moves)
// nothing itself, so the bytes cross the line twice. A failed PUT leaves
// the source as it was and no half file under the new name: the part the
// phone kept is deleted, or the message names it. Folders move by ACTION
// only: without it "ERR: The phone cannot move folders; copy with vorn_cp -r
// and delete with vorn_rm -r." vorn_cp -r makes the target folder and
// copies the tree below it, folder by folder and file by file (the walk of
// common/tools/walk.h: the phone's names pass the name rule).
//
// Each failure: one "ERR: " line (cli/folders.h's form: "ERR: 404 - Not
// Found : no a.txt in Notes/"); a SOURCE that fails does not stop the
// others, unless the session ended with it.
//
// Results:
//   cp_main        the exit status: 0 every SOURCE copied (or passed over
//                  by -n); 1 a wrong command line, a device that cannot
//                  be opened or a bit rate the line refused; -1 every
//                  other failure, after its "ERR: " lines; 99 after an
//                  interrupt
//   relocate_main  the same run for either program (`move` for vorn_mv)
#pragma once

struct cli_program;
struct cli_option;

void cp_usage();
int cp_main(int argc, char** argv);

// The options both programs know.
inline constexpr char RELOCATE_OPT_NO_CLOBBER = 'n';
inline constexpr char RELOCATE_OPT_RECURSIVE = 'r';

int relocate_main(const cli_program* program, bool move, int argc, char** argv);
