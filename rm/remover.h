// vorn_rm: deletes a file or an empty folder of the phone.
//
// A run: parse the command line, check PATH (a leading '/' is the top
// folder; empty, "." and ".." names are refused, so is the top folder
// itself and a name the phone's 16-bit names cannot carry), all before the
// port is opened; then connect to the folder-browsing service, enter the
// folders of PATH with SETPATH (the don't-create flag set), send the delete
// for the last name (a PUT with the Connection Id and the Name only: no
// Length, no Body), DISCONNECT and close. A trailing '/' is allowed
// ("Notes/old/" deletes the folder old).
//
// The phone decides what may go: a folder with something in it is refused
// by phones (403 Forbidden), and so is a name it does not have (404). Each
// refusal: one "ERR: " line with the phone's answer, the name and the
// folder ("ERR: 404 - Not Found : no old.txt in Notes/").
//
// Results:
//   rm_main  the exit status: 0 deleted; 1 a wrong command line (see
//            common/tools/options.h), a device that cannot be opened
//            or a bit rate (-b) the line refused; -1 every other failure, after one "ERR: " line;
//            99 after an interrupt
#pragma once

void rm_usage();
int rm_main(int argc, char** argv);
