// vorn_mkdir: makes folders on the phone, each PATH in turn from the top
// folder (one that fails does not stop the next, unless the session ended
// with it; the status is the first failure's).
//
// A run: parse the command line, check every PATH (a leading '/' is the top
// folder; empty, "." and ".." names are refused, and so is a name the
// phone's 16-bit names cannot carry), all before the port is opened; then
// connect to the folder-browsing service, enter the folders of PATH that
// must exist with SETPATH (the don't-create flag set), ask whether the last
// one exists (SETPATH, don't-create), and when the phone has no such folder
// create it (SETPATH without that flag, which creates and enters it).
// With -p every missing folder of PATH is created, from the first missing
// one on, and a folder that exists already is no error. Then DISCONNECT
// and close.
//
// Without -p an existing last folder is an error, as for mkdir(1):
// "ERR: Folder PATH exists." A refused step: one "ERR: " line with the
// phone's answer and the folder (see cli/folders.h).
//
// Results:
//   mkdir_main  the exit status: 0 made (or, with -p, there already);
//               1 a wrong command line (see cli/options.h), a
//               device that cannot be opened or a bit rate (-b) the
//               line refused; -1 every other failure,
//               after one "ERR: " line; 99 after an interrupt
#pragma once

void mkdir_usage();
int mkdir_main(int argc, char** argv);
