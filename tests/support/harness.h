// The test harness: the one clock, descriptors (bounded waits, raw mode), a
// pseudo-terminal pair standing in for the cable, child processes started
// and stopped with a bound on every wait, the emulated phone as a child
// with its device line, and running a program with its output collected.
// Used by the tests, the fault table and the benchmark runner. Every wait
// here is bounded, so a broken build fails instead of hanging.
//
// Failures: the functions returning bool give false and leave nothing
// running or open; a child that does not end within its bound is killed
// (SIGKILL) and reported as not ended or timed out.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// ---- The clock (monotonic) ----

int64_t now_us();
int64_t now_ms();

// ---- Descriptors ----

// Waits at most `ms` (0: only looks) for `fd` to be readable or hung up.
bool wait_readable(int fd, int ms);
// Raw bytes both ways, reads return at once with what is there.
void make_raw(int fd);
bool write_all(int fd, const std::string& bytes);
// Appends what one read gives; the count, 0 at end of file, -1 on error.
long read_available(int fd, std::string* into);
// Reads until `n` bytes came or `ms` passed; what came.
std::string read_exactly(int fd, size_t n, int ms);
// Reads a byte at a time until what came ends in `needle` or `ms` passed,
// so that nothing after the needle is taken; what came.
std::string read_through(int fd, const std::string& needle, int ms);

// ---- A pseudo-terminal pair ----

// The code under test opens `slave_name` as its port; the test plays the
// phone on `master`. The pair keeps a slave descriptor of its own open, so
// the master never sees a hang-up between two opens by the code under test,
// and both sides start raw.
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
// The bytes sent to the code under test that it has not read yet; -1 when
// that cannot be asked.
int pty_queued(const PtyPair* p);

// ---- Child processes ----

struct SpawnOptions {
  std::string cwd;               // empty: the caller's
  std::vector<std::string> env;  // NAME=value added to the environment
  std::string stdin_path = "/dev/null";
  int stdout_fd = -1;  // -1: the caller's
  int stderr_fd = -1;
  long file_size_limit = -1;       // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 none
  bool own_group = false;          // a process group of its own, killed whole
  int parent_death_signal = 0;     // sent to it when the caller dies, 0 none
  std::function<void()> in_child;  // run in the child just before exec
};

// Forks and execs argv[0] with `opt`; the pid, or -1. A child that cannot
// exec ends with 127, one that cannot enter `cwd` with 126.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& opt = SpawnOptions());
// Forks a child that runs `body` (in the caller's image, no exec) and ends
// with status 0 when it returns; the pid, or -1.
pid_t fork_running(const std::function<void()>& body);

struct ChildEnd {
  bool ended = false;  // false: killed at the deadline or when given up
  int status = -1;     // exit status, or 128 + signal
  rusage usage{};      // the child's own CPU time and peak memory
  int64_t ended_us = 0;
};

// Waits until `pid` ends, until now_ms() reaches `deadline_ms`, or until
// `give_up` (polled every 10 ms) holds; in the last two cases kills it
// (its process group with `group`) and reaps it. Wakes at once when it
// ends, so the end time is exact.
ChildEnd wait_child_until(pid_t pid, int64_t deadline_ms, bool group = false,
                          const std::function<bool()>& give_up = {});
// SIGTERM, then SIGKILL after `grace_ms`; reaped either way.
ChildEnd stop_child(pid_t pid, int grace_ms);

// ---- The emulated phone (build/bin/vorn_phone) ----

struct PhoneProcess {
  pid_t pid = -1;
  std::string device;      // the device name to open
  std::string transcript;  // its transcript file (--transcript); empty: none
};

struct PhoneOptions {
  bool transcript = true;             // give it a transcript file of its own
  int start_ms = 10000;               // how long it may take to print its device line
  std::vector<std::string> env = {};  // NAME=value added to its environment
};

// Starts the phone with `args` (and --transcript FILE), waits until it
// printed its device name. It gets SIGTERM when the caller dies.
bool phone_start(PhoneProcess* ph, const std::vector<std::string>& args,
                 const PhoneOptions& opt = PhoneOptions());
// Ends it (SIGTERM, then SIGKILL after 2 s) and removes its transcript; its
// exit status, or -1. `usage` gets its CPU time when not null.
int phone_stop(PhoneProcess* ph, rusage* usage = nullptr);
// The transcript's lines so far.
std::vector<std::string> phone_transcript(const PhoneProcess* ph);
// A condition for RunOptions::interrupt_when: the transcript so far contains
// `text` (e.g. "req 80", the CONNECT request) `times` times or more. Reads
// only what is new.
std::function<bool()> transcript_has(const PhoneProcess* ph, const std::string& text,
                                     int times = 1);

// ---- Running a program ----

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  int64_t elapsed_ms = 0;
  int64_t interrupted_ms = -1;  // when SIGINT was sent, -1 never
};

struct RunOptions {
  std::string cwd;               // empty: the test's own
  std::vector<std::string> env;  // NAME=value added to the environment
  int timeout_ms = 60000;        // killed with SIGKILL after this
  long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, -1 none
  // SIGINT once this holds (asked every 5 ms), e.g. transcript_has(...):
  // at the moment the test waits for, never after a fixed time.
  std::function<bool()> interrupt_when;
  // Standard error on a raw pseudo-terminal (the program sees a terminal;
  // `err` gets the bytes as it wrote them) instead of a pipe.
  bool stderr_on_terminal = false;
  // That terminal's width; 0 leaves it without a size, as a fresh pty is.
  int terminal_columns = 0;
};

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opt = RunOptions());

// Runs `body` in a forked child (which ends with status 0 when `body`
// returns), capturing its standard output and error; killed after
// `timeout_ms`.
RunResult run_in_child(const std::function<void()>& body, int timeout_ms = 60000);

// ---- Files ----

// A fresh empty folder below the system's temporary folder ("" on failure).
std::string make_temp_dir(const std::string& tag);

}  // namespace harness
