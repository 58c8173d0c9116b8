// vorn_rm: deletes files and empty folders of the phone, or with -r
// folders with everything in them.
//
// A run: parse the command line, check every PATH (a leading '/' is the top
// folder; empty, "." and ".." names are refused, so is the top folder
// itself and a name the phone's 16-bit names cannot carry), all before the
// port is opened; then connect to the folder-browsing service and, for one
// PATH after another over that connection (back to the top folder between
// them), enter the folders of PATH with SETPATH (the don't-create flag
// set) and send the delete for the last name (a PUT with the Connection Id
// and the Name only: no Length, no Body); then DISCONNECT and close. A
// trailing '/' is allowed ("Notes/old/" deletes the folder old). A PATH
// that fails does not stop the others; a lost line (or a session whose
// answers are in doubt) ends the run there.
//
// -r: the last name is entered first; a folder is listed, its files
// deleted, then its folders, each emptied the same way (bottom-up), then
// the folder itself. The first refusal ends that PATH with its message,
// whatever is left stays. A name the phone will not enter is deleted as a
// file.
//
// The phone decides what may go: a folder with something in it is refused
// by phones (403 Forbidden), and so is a name it does not have (404). Each
// refusal: one "ERR: " line with the phone's answer, the name and the
// folder ("ERR: 404 - Not Found : no old.txt in Notes/").
//
// Results:
//   rm_main  the exit status: 0 every PATH deleted; 1 a wrong command
//            line (see cli/options.h), a device that cannot be
//            opened or a bit rate (-b) the line refused; -1 every other
//            failure, after one "ERR: " line per failed PATH; 99 after an
//            interrupt
#pragma once

void rm_usage();
int rm_main(int argc, char** argv);
