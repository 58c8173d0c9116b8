// vorn_put: sends one local file into a folder of the phone.
//
// A run: parse the command line; check FOLDER (a leading '/' is the top
// folder, the default; empty, "." and ".." names are refused) and the name
// the file gets on the phone (LOCALFILE's last part, or -n NAME: no '/',
// not empty, "." or ".."), both convertible into the phone's 16-bit names;
// open LOCALFILE, which must be a readable regular file (its size is
// announced). Any of these failing ends the run with one "ERR: " line
// before the port is opened. Then connect to the
// folder-browsing service, enter the folders of FOLDER with SETPATH (the
// don't-create flag set), send the file with vtools_putFile (Connection Id,
// Name, Length, Body headers filling each packet to the phone's maximum,
// End-of-Body last, the final bit on the last packet only), DISCONNECT and
// close.
//
// The file counts as sent only when the phone answers the last packet with
// SUCCESS. A refusal or a broken transfer: one "ERR: " line with the
// phone's answer (report_answer), the name and the folder; a read of
// LOCALFILE that fails, comes short or finds more (the file shrank or grew): "ERR: Could not
// read local file LOCALFILE. <reason>." Either way an ABORT when the
// transfer was under way (the ABORT tells the phone to drop what it got of
// the file).
//
// With stderr a terminal and no -q, the progress line of vtools_putFile's
// body bytes, and the summary line when the file was sent. An interrupt
// (SIGINT, SIGTERM, SIGHUP) clears the progress line, prints one line that
// says whether the file was sent whole, aborts the transfer, leaves the
// phone in command mode and closes the port (status 99).
//
// Results:
//   put_main      the exit status: 0 sent; 1 a wrong command line (see
//                 common/tools/options.h), a device that cannot be
//                 opened or a bit rate (-b) the line refused; -1
//                 every other failure, after one "ERR: " line; 99
//                 after an interrupt
//   put_baseName  the last part of a local path, trailing '/'s dropped
//   put_nameFits  whether a name may name a file in a folder of the phone
#pragma once

#include <string>

void put_usage();
std::string put_baseName(const std::string& local);
bool put_nameFits(const std::string& name);
int put_main(int argc, char** argv);
