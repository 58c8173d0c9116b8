// The phone paths of the programs (cut by common/tools/path.h): walking
// down their folders, creating folders, the connection of a run, the one "ERR: " line
// of a failed step, and the run itself from main's arguments to the exit
// status. Shared by vorn_ls, vorn_get, vorn_put, vorn_rm and vorn_mkdir
// (library vorn_cli).
//
// A run (folders_main) goes the same way in every program: the trace log
// opened when asked, the locale set, interrupts caught, the command line
// parsed and checked, the local code set named, the program's `prepare`
// step (nothing is sent yet: a refusal ends the run before the port is
// opened), the connection of the run's session, the program's `operate`
// step, an ABORT when the step failed with an operation under way (for the
// programs that leave it to the run), DISCONNECT and close. Every way out
// after the connection goes through that one tear-down.
//
// An interrupt (SIGINT, SIGTERM, SIGHUP) ends the wait it comes in (common/os
// records it); the steps then give up without a message, and the run ends
// with the clean-up: the program's own `interrupted` step (its line of what
// was kept, followed, while the phone is in OBEX mode, by "bringing the
// phone back to command mode"), then vtools_interruptCleanup (ABORT when
// under way, DISCONNECT, the port closed), and the status 99.
//
// A walk starts in the folder the CONNECT left the session in (the top
// folder) and enters one folder per SETPATH, left to right. The first step
// the phone refuses ends it: going on would act on a namesake below the
// wrong parent.
//
// The line of a failed step keeps the answer's text first (as
// report_answer gives it) and then says what failed and where. A
// response text keeps its blank before the colon; a sentence of its own
// (the line lost, a name too long, a Length mismatch) loses its final "."
// there:
//   ERR: 404 - Not Found : no folder trip in Pictures/
//   ERR: 403 - Forbidden - operation is understood but refused : could not create folder x in /
//   ERR: The line to the phone was lost: could not store big.bin in /
// "where" is the part of the path walked so far, "/" for the top folder.
//
// Results:
//   folders_enter    0 every folder of `folders` entered ('/'-separated, a
//                    trailing '/' allowed); else VR_FAILED for a
//                    refusal or the failing exchange's result, after the
//                    "ERR: " line. *where gets the part walked so far
//                    ("Pictures/"), also on failure.
//   folders_enterOne one SETPATH into `name` (don't create): 0 entered; else
//                    as folders_enter, the line naming the folder `shown`
//   folders_enterListed  the same for a name as a listing gave it (UTF-8,
//                    sent as it is: vtools_setPathListed)
//   folders_make     creates the last folder of `path` (every missing one
//                    with `parents`): 0 created (or, with `parents`, it was
//                    there); else as folders_enter, an existing last folder
//                    without `parents` giving "ERR: Folder X exists."
//   folders_enterOrMake  enters the folder `name` here, or makes it (and
//                    enters it) when the phone has none: 0 with *made
//                    saying which; else as folders_enter for `name`
//   folders_failureText  the text before ": what failed" (the rule above;
//                    report_failureText)
//   folders_report   writes "ERR: <text>: <what> in <where>" on stderr
//                    (report_failure); nothing for an interrupt
//                    (VR_INTERRUPTED)
//   folders_reportLine  that line as a text ("" for an interrupt)
//   folders_shown    `where` as the line shows it: "/" for the top folder
//   folders_list     the current folder's entries (listing_fetchEntries):
//                    0; else its result after "ERR: <text>: the listing of
//                    <shown>" (the parser's complaint, or the answer) and an
//                    ABORT when the GET is still under way
//   folders_stat     the entry `name` of the current folder's listing, read
//                    until it came (listing_stat: one listing at most): 0
//                    with *found saying whether it did; else as folders_list
//   folders_walkNoted  the "ERR: " line of what a walk of the tree
//                    (common/tools/walk.h) passed over or ended on, on
//                    stderr (nothing for an interrupt):
//                      ERR: Skipped the name "N" in W: it cannot be a local name.
//                      ERR: Folders nested too deep at W.
//                      ERR: The tree has more than N entries: the rest is not VERB.
//                    and for a folder the phone would not enter, list, or
//                    leave, the line of a failed step ("no folder N in W",
//                    "the listing of W", "could not go back up from N in W")
//   folders_checkPath  VR_OK when PATH may be sent (cli_checkPath, the
//                    local code set, and a name in it when `need_name`),
//                    *rest past its leading '/'; else VR_FAILED after
//                    the "ERR: " line. Nothing is sent.
//   folders_zoneAccepted  true for no zone (nullptr) or a zone of --phone-tz
//                    the system knows; false after "ERR: Unknown time zone
//                    ZONE."
//   folders_connect  the bit rate of -b and the Target for the set-up, then
//                    vtools_commonInit: 0 connected; else vtools_commonInit's
//                    failure with its lines written (report_setup), the
//                    line for stdout on stderr when `data_on_stdout`
//   folders_sessionEnded  whether a result ends the run's OBEX session
//                    (walk_endsSession); no later operand may be tried over
//                    it
//   folders_toTop    SETPATH back to the top folder between operands: 0;
//                    else VR_FAILED for a refusal or the exchange's
//                    result, after "ERR: <text>: could not go back to the
//                    top folder" (nothing for an interrupt)
//   folders_finish   DISCONNECT (its failure is not the run's: the work is
//                    done or reported), then the port closed
//   folders_status   the exit status of a run's result: 0 for VR_OK,
//                    CLI_STATUS_USAGE (1) for VR_RATE and VR_OPEN
//                    (a device that cannot be opened), 141 for
//                    VR_PIPE_CLOSED, else -1
//   folders_prepareNames  the `prepare` of a program whose every operand is
//                    a PATH that must name something: folders_checkPath of
//                    each in turn; the first refusal's result
//   folders_prepareName  the `prepare` of a program whose one operand is a
//                    PATH that must name something: folders_checkPath into
//                    run->path; its result
//   folders_main     the exit status: cli_parse's when it says exit, the
//                    line check's when it refuses, else folders_status of
//                    the first failing step's result (0 when all went
//                    well), VORN_INTERRUPT_STATUS (99) after an interrupt.
//                    `job` reaches the steps as run->job; what they leave
//                    in it (an open file, a parser) is the caller's to
//                    free, also after a failure. The port is closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/session/session.h"
#include "common/tools/listing.h"
#include "cli/options.h"
#include "common/tools/transfer.h"
#include "common/tools/walk.h"

constexpr int VORN_INTERRUPT_STATUS = 99;
constexpr int FOLDERS_DONE = 1;  // `prepare`: done, and the port never opened
// A closed pipe on standard output: 128 + SIGPIPE, as a shell shows it.
constexpr int FOLDERS_STATUS_PIPE_CLOSED = 141;

int folders_enter(vorn_session* s, const std::string& folders, std::string* where);
int folders_enterOne(vorn_session* s, const std::string& name, const std::string& shown,
                     const std::string& where);
int folders_enterListed(vorn_session* s, const std::string& utf8, const std::string& shown,
                        const std::string& where);
int folders_make(vorn_session* s, const std::string& path, bool parents, std::string* where);
int folders_enterOrMake(vorn_session* s, const std::string& name, const std::string& where,
                        bool* made);
std::string folders_failureText(const vorn_session* s, int result);
void folders_report(const vorn_session* s, int result, const std::string& what,
                    const std::string& where);
std::string folders_reportLine(const vorn_session* s, int result, const std::string& what,
                               const std::string& where);
std::string folders_shown(const std::string& where);
int folders_list(vorn_session* s, const std::string& shown, std::vector<listing_entry>* entries);
int folders_stat(vorn_session* s, const std::string& shown, const std::string& name,
                 listing_entry* entry, bool* found);

void folders_walkNoted(const vorn_session* s, const walk_note* note, const char* verb);
int folders_checkPath(const char* path, bool need_name, const char** rest);
bool folders_zoneAccepted(const char* zone);
int folders_connect(const cli_args* args, vorn_session* s, const uint8_t* target,
                    int32_t target_len, bool data_on_stdout);
bool folders_sessionEnded(int result);
int folders_toTop(vorn_session* s);
void folders_finish(vorn_session* s);
int folders_status(int result);

// What a run hands to the program's steps.
struct folders_run {
  cli_args args;
  vorn_session* session = nullptr;  // connected once `operate` runs
  // The Target of the CONNECT; `prepare` may pick another.
  const uint8_t* target = folder_browsing_uuid;
  int32_t target_len = FOLDER_BROWSING_UUID_LEN;
  const char* path = nullptr;  // what `prepare` checked, past its leading '/'
  void* job = nullptr;         // the program's own state
  // Standard output carries only data (vorn_get -o -, vorn_ls --json):
  // `prepare` says so, and every message goes to stderr.
  bool data_on_stdout = false;
};

// What a program adds to the run.
struct folders_program {
  const cli_program* cli;
  // After an interrupt, before the session's clean-up: the program's line of
  // what was kept; nullptr for none.
  void (*interrupted)(folders_run* run);
  // The program's own rules of the command line beyond the parser's:
  // CLI_STATUS_OK to go on, else the exit status after the "ERR: " line;
  // nullptr for none.
  int (*check_line)(const cli_args* args);
  // Before the port is opened: VR_OK to connect, FOLDERS_DONE when the
  // work is done without the phone, else the run's result after the "ERR: "
  // line.
  int (*prepare)(folders_run* run);
  // Connected: the operation; its result, after the "ERR: " line for a
  // failure.
  int (*operate)(folders_run* run);
  // Whether the run sends the ABORT for a failed operation still under
  // way; false for programs that abort in their own steps (vorn_get,
  // vorn_ls).
  bool abort_after_failure;
};

int folders_prepareName(folders_run* run);
int folders_prepareNames(folders_run* run);
int folders_main(const folders_program* program, int argc, char** argv, void* job);
