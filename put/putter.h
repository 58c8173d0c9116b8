// vorn_put: sends local files, and with -r local folders whole, into a
// folder of the phone.
//
// The operands after DEVICE: LOCAL, or LOCAL... FOLDER (with two or more,
// the last is FOLDER, as with cp).
//
// A run: parse the command line; check FOLDER (a leading '/' is the top
// folder, the default; empty, "." and ".." names are refused) and the name
// each LOCAL gets on the phone (its last part, or -n NAME for one LOCAL:
// no '/', not empty, "." or ".."), both convertible into the phone's
// 16-bit names; open each LOCAL, which must be a readable regular file, or
// with -r read a local folder's tree (files first, then folders, each by
// name). Any of these failing for a LOCAL ends the run with one "ERR: "
// line before the port is opened; an entry inside a tree that cannot be
// sent (a name the phone cannot take, no regular file, a symbolic link,
// which is never followed) is reported and left out. A LOCALDIR is opened
// once (a link it names is followed: the user named it), and everything
// below it is opened by name relative to its folder's handle, one handle a
// level, never through a link: a folder or file swapped for a link while
// the tree is sent is refused the same way, its folder never made. Then
// connect to the folder-browsing service, enter the folders of FOLDER with
// SETPATH (the don't-create flag set), and send: each file with
// vtools_putFile (Connection Id, Name, Length, its modification time as a
// Time header when the header can say it, Body headers filling each packet
// to the phone's maximum, End-of-Body last, the final bit on the last
// packet only); each folder entered, or made when missing (a SETPATH that
// may create), filled, and left with a SETPATH to the parent. Then
// DISCONNECT and close. A file that fails does not stop the others; a lost
// line (or answers in doubt) and a failed way back up end the run.
//
// -u: the listing of each folder files go into (not of one just made) is
// asked for first; a file whose copy there has the same size and a time
// not older than the local one (whole seconds; --phone-tz for times
// without a zone) is skipped, and counted in the run's last line.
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
//   put_main      the exit status: 0 every file sent (or skipped); 1 a wrong command line (see
//                 cli/options.h), a device that cannot be
//                 opened or a bit rate (-b) the line refused; -1
//                 every other failure, after one "ERR: " line per
//                 failed file, folder or left-out entry; 99
//                 after an interrupt
//   put_baseName  the last part of a local path, trailing '/'s dropped
#pragma once

#include <string>

void put_usage();
std::string put_baseName(const std::string& local);
int put_main(int argc, char** argv);
