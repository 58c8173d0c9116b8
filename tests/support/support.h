// Test support: a pseudo-terminal pair standing in for the cable, the
// emulated phone as a child process, and running a program with a bound on
// its time. Every wait here is bounded, so a broken build fails instead of
// hanging.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The code under test opens `slave_name` as its port; the test plays the
// phone on `master`. The pair keeps a slave descriptor of its own open, so
// the master never sees a hang-up between two opens by the code under test,
// and the slave starts raw.
struct PtyPair {
  int master = -1;
  int slave_keep = -1;
  std::string slave_name;
};

bool pty_open(PtyPair* p);
void pty_close(PtyPair* p);
bool pty_send(PtyPair* p, const std::string& bytes);
// What the code under test wrote: reads until `n` bytes came or `ms` passed.
std::string pty_recv(PtyPair* p, size_t n, int ms);
// Reads until `needle` was seen (or `ms` passed); returns all that was read.
std::string pty_recv_until(PtyPair* p, const std::string& needle, int ms);
// Discards whatever the code under test has written so far.
void pty_discard(PtyPair* p);

// The emulated phone (build/emu/vorn_phone) as a child process.
struct PhoneProcess {
  pid_t pid = -1;
  std::string device;  // the device name to open
  std::string transcript;  // path of its transcript file (--transcript)
};

// Starts the phone with `args` (the device option is added), waits (at
// most 10 s) until it reported its device name. False on failure.
bool phone_start(PhoneProcess* ph, const std::vector<std::string>& args);
// Ends it (SIGTERM, then SIGKILL after 2 s); its exit status, or -1.
int phone_stop(PhoneProcess* ph);
// The transcript's lines so far.
std::vector<std::string> phone_transcript(const PhoneProcess* ph);

struct RunResult {
  int status = -1;       // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;       // standard output
  std::string err;       // standard error
  int64_t elapsed_ms = 0;
};

struct RunOptions {
  std::string cwd;                    // empty: the test's own
  std::vector<std::string> env;       // NAME=value added to the environment
  int timeout_ms = 60000;             // killed with SIGKILL after this
  long file_size_limit = -1;          // RLIMIT_FSIZE in bytes, -1 none
  int interrupt_after_ms = -1;        // SIGINT after this long, -1 never
};

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opt = RunOptions());

// Runs `body` in a forked child (which ends with status 0 when `body`
// returns), capturing its standard output and error; killed after
// `timeout_ms`.
RunResult run_in_child(const std::function<void()>& body, int timeout_ms = 60000);

// A fresh empty folder below the system's temporary folder.
std::string make_temp_dir(const std::string& tag);
// Writes a file (creating its folders); false on failure.
bool write_file(const std::string& path, const std::string& bytes);
// The contents of a file; `ok` false when it cannot be read.
std::string read_file(const std::string& path, bool* ok = nullptr);
bool file_exists(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folder_names(const std::string& dir);
// Hex text "a0 00 03" -> bytes; bytes -> "a0 00 03".
std::string from_hex(const std::string& hex);
std::string to_hex(const std::string& bytes);
