// The phone paths of vorn_put, vorn_rm and vorn_mkdir: splitting a path,
// walking down its folders, creating folders, and the one "ERR: " line of a
// refused step. Shared by the three programs (library vorn_folders).
//
// A walk starts in the folder the CONNECT left the session in (the top
// folder) and enters one folder per SETPATH, left to right. The first step
// the phone refuses ends it: going on would act on a namesake below the
// wrong parent.
//
// The line of a refused step keeps the answer's text first (as
// vtools_describe gives it) and then says what failed and where:
//   ERR: 404 - Not Found : no folder trip in Pictures/
//   ERR: 403 - Forbidden - operation is understood but refused : could not create folder x in /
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
//   folders_make     creates the last folder of `path` (every missing one
//                    with `parents`): 0 created (or, with `parents`, it was
//                    there); else as folders_enter, an existing last folder
//                    without `parents` giving "ERR: Folder X exists."
//   folders_report   writes "ERR: <answer> : <what> in <where>" on stderr
//   folders_shown    `where` as the line shows it: "/" for the top folder
//   folders_checkPath  VORN_OK when PATH may be sent (cli_checkPath, the
//                    local code set, and a name in it when `need_name`),
//                    *rest past its leading '/'; else VORN_ERR_FAILED after
//                    the "ERR: " line. Nothing is sent.
//   folders_rateRefused  true after "ERR: Setting the bit rate is not
//                    available in this build." when -b was given: the
//                    connection set-up opens the port and starts the
//                    dialogue at once, with no moment to set the rate (the
//                    caller ends with status 1, as vorn_get does)
//   folders_connect  vtools_commonInit to the folder-browsing service:
//                    0 connected, else -1 with the port closed
//   folders_finish   DISCONNECT (its failure is not the run's: the work is
//                    done or reported), then the port closed
#pragma once

#include <string>

#include "common/obex/packet.h"
#include "common/serial/v24.h"
#include "common/tools/options.h"

void folders_split(const std::string& path, std::string* folders, std::string* last);
int folders_enter(obex_packet* p, port_handle port, const std::string& folders, std::string* where);
int folders_make(obex_packet* p, port_handle port, const std::string& path, bool parents,
                 std::string* where);
void folders_report(int result, const obex_packet* p, const std::string& what,
                    const std::string& where);
std::string folders_shown(const std::string& where);
int folders_checkPath(const char* path, bool need_name, const char** rest);
bool folders_rateRefused(const cli_args* args);
int folders_connect(const cli_args* args, obex_packet* p, port_handle* port);
void folders_finish(obex_packet* p, port_handle port);
