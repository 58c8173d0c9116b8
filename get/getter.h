// vorn_get: fetches one file of the phone into a local file.
//
// A run: check the command line, name the local code set, refuse a path
// that the phone's 16-bit names cannot carry (before the port is opened),
// connect with the Target the path belongs to ("IRMC-SYNC" below
// "telecom/", folder browsing otherwise), walk down the folder part with one
// SETPATH per folder, GET the file part by name (continuation GETs while the
// phone answers CONTINUE), disconnect and close the port.
//
// The local file is named after the file part, relative to the current
// directory; for a "telecom/" path that is the whole path, and the folders
// it names are created when missing. The body goes into a new temporary
// file beside it (".<name>.<pid>.part", created exclusively), which is
// renamed over the local file only when the last answer is SUCCESS and
// every body byte was written. On any failure the temporary file is
// removed and an existing local file is left as it was. An interrupt
// (SIGINT, SIGTERM, SIGHUP) removes the temporary file too, then leaves the
// phone in command mode and closes the port (status 99).
//
// Results:
//   get_main         the exit status: 0 fetched; 1 wrong argument count,
//                    a wrong option, a device that cannot be opened or a
//                    bit rate (-b) the line refused; -1 every other failure,
//                    after one "ERR: " line on stderr (the set-up's own
//                    lines for a failed set-up); 99 after an interrupt
//   get_tempName     the temporary name for a local file name
//   get_makeFolders  0 when every folder named before the last '/' of the
//                    name exists (created where missing); else the failing
//                    DosCreateDir result
#pragma once

#include <cstdint>
#include <string>

void get_usage();
std::string get_tempName(const std::string& local, uint32_t pid);
uint32_t get_makeFolders(const std::string& local);
int get_main(int argc, char** argv);
