// vorn_get: fetches files of the phone into local files.
//
// A run (folders_main, cli/folders.h): check the command line and
// every PATH (before the port is opened: a path the phone's 16-bit names
// cannot carry, a "." or ".." or empty name, paths of both services, -r of
// the top folder without -o), name the local code set, connect with the
// Target the paths belong to ("IRMC-SYNC" below "telecom/", folder browsing
// otherwise), then one path after another over that one connection: walk
// down its folder part with one SETPATH per folder, GET the file part by
// name (continuation GETs while the phone answers CONTINUE), and back to
// the top folder (SETPATH without a Name) before the next path. A path that
// fails is reported and the next one is tried; a lost line ends the run
// there. Then DISCONNECT and close the port.
//
// Each local file is named after the file part, relative to the current
// directory; for a "telecom/" path that is the whole path, and the folders
// it names are created when missing. -o FILE names the local file of the
// one PATH; -o - writes the file to standard output (no temporary file,
// nothing else on it); -o naming an existing folder takes every PATH into
// it, named as in the current directory. A local path already saved in this run is not
// fetched over: that path is reported and skipped.
//
// -r FOLDER fetches the folder and everything below it into a local folder
// of its last name (or the folder -o names; the top folder needs -o): a
// listing per folder, a GET per file, a SETPATH into each subfolder and
// one up after it. The phone is asked by the names as its listing gives
// them (UTF-8); the local files and folders get those names in the local
// code set, where a character it lacks becomes '?'. A listed name that
// cannot be a local name ("..", "a/b", empty) is skipped with a message.
// Only one listing can give two entries of one local path (a name listed
// twice, two names of one local form), so the names saved and the folders
// entered are kept for the folder in hand alone, one set a level: a later
// entry of one of them is reported and skipped, a folder not walked again.
//
// Times: a file -r fetches gets the listing's modified time (the answer's
// Time header when the listing gives none); a named PATH gets its answer's
// Time header, or with -p (-u too) the time of its entry in its folder's
// listing, which is read for each PATH only until that entry came (one
// listing at most a PATH, ended by an ABORT once the entry came). UTC times are exact, local ones read in the
// computer's zone or in --phone-tz's (common/tools/times); a malformed one
// is no time, and the file keeps the time it was written. The time is set
// on the temporary file before it is renamed into place.
//
// -u asks for no file whose local copy is a regular file of the listing's
// size and time (whole seconds); --skip-existing for none whose local name
// exists. Both count what they left alone, and the run's last line on
// stderr says so (progress.h), also when stderr is no terminal.
//
// The body goes into a new temporary file beside the local file
// (".NAME.PID.part", or ".vorn.PID.part" when that would be longer than a
// name may be; created exclusively), which is renamed over the local file
// only when the last answer is SUCCESS and every body byte was written. On
// any failure the temporary file is removed and an existing local file is
// left as it was. An interrupt (SIGINT, SIGTERM, SIGHUP) removes the
// temporary file too, says what was saved, then leaves the phone in command
// mode and closes the port (status 99).
//
// Local folders by handle: the folder of a local file is opened once (a
// named PATH's by its path, links on the way followed as the user named
// them), and the temporary file is made, renamed and removed relative to
// that handle; the file it replaces is looked at, and its bits taken,
// without following a link, and a link in its place is replaced, never
// written through. -r holds one handle a level, the top folder opened by
// its path and every folder below made and opened by name in the one
// above, never through a link: a folder swapped for a link while the tree
// comes is refused when the walk comes to it ("It is a symbolic link."),
// and one the walk is in is filled as it was made, wherever it was moved.
//
// Results:
//   get_main         the exit status: 0 all fetched; 1 wrong argument count,
//                    a wrong option or combination of them (-o with several
//                    paths and no folder of that name, -r with several, -r
//                    with -o -, an unknown --phone-tz zone), a device that cannot be opened or a
//                    bit rate (-b) the line refused; -1 every other failure,
//                    after one "ERR: " line on stderr per failed path or
//                    entry (the set-up's own lines for a failed set-up); 99
//                    after an interrupt
//   get_tempName     the temporary name for a local file name
//   get_removeStaleTemps  the number of temporary files of `local` (either
//                    form) removed because the run that made them no longer
//                    exists; files of running processes and of `own_pid`
//                    stay
//   get_makeFolders  0 when every folder named before the last '/' of the
//                    name exists (created where missing); else the failing
//                    DosCreateDir result
#pragma once

#include <cstdint>
#include <string>

void get_usage();
std::string get_tempName(const std::string& local, uint32_t pid);
uint32_t get_makeFolders(const std::string& local);
int get_removeStaleTemps(const std::string& local, uint32_t own_pid);
int get_main(int argc, char** argv);
