// The phone paths of the programs: splitting a path, walking down its
// folders, creating folders, the connection of a run, and the one "ERR: "
// line of a failed step. Shared by vorn_ls, vorn_get, vorn_put, vorn_rm and
// vorn_mkdir (library vorn_folders).
//
// A walk starts in the folder the CONNECT left the session in (the top
// folder) and enters one folder per SETPATH, left to right. The first step
// the phone refuses ends it: going on would act on a namesake below the
// wrong parent.
//
// The line of a failed step keeps the answer's text first (as
// vtools_describe gives it) and then says what failed and where. A
// response text keeps its blank before the colon; a sentence of its own
// (the line lost, a name too long, a Length mismatch) loses its final "."
// there:
//   ERR: 404 - Not Found : no folder trip in Pictures/
//   ERR: 403 - Forbidden - operation is understood but refused : could not create folder x in /
//   ERR: The line to the phone was lost: could not store big.bin in /
// "where" is the part of the path walked so far, "/" for the top folder.
//
// Results:
//   folders_split    the path (as cli_checkPath left it) cut at its last
//                    '/' that is not a trailing one: *folders gets the part
//                    before it ("" for none), *last the name after it
//                    (without a trailing '/')
//   folders_enter    0 every folder of `folders` entered ('/'-separated, a
//                    trailing '/' allowed); else VORN_ERR_FAILED for a
//                    refusal or the failing exchange's result, after the
//                    "ERR: " line. *where gets the part walked so far
//                    ("Pictures/"), also on failure.
//   folders_enterOne one SETPATH into `name` (don't create): 0 entered; else
//                    as folders_enter, the line naming the folder `shown`
//   folders_make     creates the last folder of `path` (every missing one
//                    with `parents`): 0 created (or, with `parents`, it was
//                    there); else as folders_enter, an existing last folder
//                    without `parents` giving "ERR: Folder X exists."
//   folders_failureText  the text before ": what failed" (the rule above)
//   folders_report   writes "ERR: <text>: <what> in <where>" on stderr
//   folders_shown    `where` as the line shows it: "/" for the top folder
//   folders_checkPath  VORN_OK when PATH may be sent (cli_checkPath, the
//                    local code set, and a name in it when `need_name`),
//                    *rest past its leading '/'; else VORN_ERR_FAILED after
//                    the "ERR: " line. Nothing is sent.
//   folders_connect  the bit rate of -b for the set-up, then
//                    vtools_commonInit with the Target: 0 connected; else
//                    vtools_commonInit's failure (VORN_ERR_RATE for a rate
//                    the line refused) with the port closed
//   folders_finish   DISCONNECT (its failure is not the run's: the work is
//                    done or reported), then the port closed
//   folders_status   the exit status of a run's result: 0 for VORN_OK,
//                    CLI_STATUS_USAGE (1) for VORN_ERR_RATE, else -1
#pragma once

#include <cstdint>
#include <string>

#include "common/obex/packet.h"
#include "common/serial/v24.h"
#include "common/tools/options.h"

void folders_split(const std::string& path, std::string* folders, std::string* last);
int folders_enter(obex_packet* p, port_handle port, const std::string& folders, std::string* where);
int folders_enterOne(obex_packet* p, port_handle port, const std::string& name,
                     const std::string& shown, const std::string& where);
int folders_make(obex_packet* p, port_handle port, const std::string& path, bool parents,
                 std::string* where);
std::string folders_failureText(int result, const obex_packet* p);
void folders_report(int result, const obex_packet* p, const std::string& what,
                    const std::string& where);
std::string folders_shown(const std::string& where);
int folders_checkPath(const char* path, bool need_name, const char** rest);
int folders_connect(const cli_args* args, obex_packet* p, port_handle* port,
                    const uint8_t* target, int32_t target_len);
void folders_finish(obex_packet* p, port_handle port);
int folders_status(int result);
