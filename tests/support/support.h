// Test support for every test folder: the harness (the clock, pty pairs,
// bounded child processes, the emulated phone, running a program), the
// wire format (packet builders, the header walker, hex text), and a few
// file helpers. The names below are the ones the tests have always used;
// new code may as well say harness:: and wire:: outright.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/wire.h"

using harness::pty_close;
using harness::pty_discard;
using harness::pty_open;
using harness::pty_queued;
using harness::pty_recv;
using harness::pty_recv_until;
using harness::pty_send;
using harness::PtyPair;

using harness::phone_start;
using harness::phone_stop;
using harness::phone_transcript;
using harness::PhoneOptions;
using harness::PhoneProcess;
using harness::transcript_has;

using harness::run_in_child;
using harness::run_program;
using harness::RunOptions;
using harness::RunResult;

using harness::make_temp_dir;
using wire::from_hex;
using wire::to_hex;

// The process's zone (TZ) set for one test, or unset for nullptr, and put
// back as it was (or unset again) when the test ends.
struct ScopedZone {
  explicit ScopedZone(const char* zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;
  bool had = false;
  std::string before;
};

// Writes a file (creating its folders); false on failure.
bool write_file(const std::string& path, const std::string& bytes);
// The contents of a file; `ok` false when it cannot be read.
std::string read_file(const std::string& path, bool* ok = nullptr);
bool file_exists(const std::string& path);
bool is_dir(const std::string& path);  // a folder, or a link to one
// A file's modification time in seconds since 1970 (the link followed):
// set (its access time too; false on failure), and read (-1 when none).
bool set_modified_time(const std::string& path, int64_t seconds);
int64_t modified_time_of(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folder_names(const std::string& dir);
