// vorn_bench: runs the real vorn_get, vorn_ls and vorn_put against the
// emulated phone and prints one table of median figures, with the targets
// beside them.
//
//   vorn_bench [--quick] [--runs N] [--case N]... [--trace] [--keep]
//
// Every run gets a phone of its own (started and stopped outside the timed
// span) serving a temporary folder that the runner fills with the test
// files, and a fresh empty working folder for the program. A run counts
// only when the program exits with 0 and its result is right: the fetched
// file byte-identical to the served one, the listing exactly the served
// entries, the sent file byte-identical in the served folder, every file of
// a fetched folder there and identical. Some cases give the phone a largest
// packet (--max-packet) or a delay before each answer (--turnaround), or run
// the program with its trace log on. Measured per run:
//   wall       from fork to the program's exit (clock_gettime, monotonic)
//   CPU        user + system time of the program (wait4)
//   peak RSS   ru_maxrss of the program (wait4)
//   phone CPU  user + system time of the phone over its whole life
//   line       for a paced phone: the time that every byte crossing the line
//              in both directions needs at 10 bits a byte, counted from the
//              phone's transcript (see count_transcript)
//   body/s     body bytes over wall time; for vorn_ls the listing's bytes,
//              also counted from the transcript (so the phone writes one
//              in every vorn_ls run, every paced run and every run with a
//              turnaround, in no other)
//   answers    OBEX responses the phone sent (from the transcript), so the
//              turnarounds a run waited for
//   log        the size of the trace log the program wrote, when traced
// and the table shows the median of each figure over the runs. The runs go
// in rounds, every case once a round, so that the machine's load falls on
// all cases alike.
//
// Cases 5p, 5q and 5r run no program. 5p is a ping-pong on a raw pty pair:
// the runner writes a 3-byte request on the slave (where the program
// writes) and reads a 65535-byte answer that a forked child writes on the
// master (where the phone writes), as many turns as case 5b's fetch has
// answers, with no file on either side. That is the fastest any
// request-and-answer protocol of such packets can be over a pty, and the
// unpaced 64 MiB fetch (5b) and send (9c) are judged against its rate,
// measured in the same run. 5q is the same with the large packets going
// the other way, as a send's requests do (9c is judged against both). 5r
// copies 5b's bytes one way through the pair without turns: what the turns
// cost is the gap between 5r and 5p. Their CPU is the runner's, their
// phone CPU the child's. The unpaced fetch has no CPU target: on a pty the
// two sides take turns through the tty's 4 KiB buffer, so its CPU over wall
// measures the kernel, not the program. No target is an absolute speed: a
// whole session (4) is judged against the program's bare start (4s).
//
// Exit status: 0 when every run worked (a missed target does not fail it:
// this is a benchmark, not a timed test), 1 when a run failed or a copy
// differed, 2 for a wrong command line or a set-up that failed, 130 after
// an interrupt (SIGINT, SIGTERM, SIGHUP), which ends the run in hand and
// removes the temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/harness.h"
#include "tests/support/wire.h"

#ifndef VORN_BUILD_TYPE
#define VORN_BUILD_TYPE "unknown"
#endif

namespace {

using bench::count_transcript;
using bench::LineCount;
using bench::make_file;
using bench::same_file;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
using bench::BITS_PER_BYTE;
using bench::reset_peak_memory;
constexpr long PACED_RATE = 115200;
constexpr int FULL_RUNS = 5;
constexpr int FLOOR_CHILD_MS = 5000;
constexpr size_t CHUNK = 64 * KIB;

// Targets.
constexpr double MAX_LINE_RATIO = 1.05;
constexpr double MAX_SESSION_STARTS = 3.0;  // a whole session over the program's bare start
constexpr double MAX_RSS_SPREAD = 0.10;
constexpr double MAX_RSS_KIB = 8.0 * 1024;
// A body rate unpaced (cases 1, 5b, 9c) over a ping-pong's (5p, 5q): the
// same turns with nothing but the pty pair.
constexpr double MIN_PING_SHARE = 0.9;
constexpr double MIN_TURNAROUND_GAIN = 10.0;   // 65535- against 2048-byte packets
constexpr double MAX_TURNAROUND_RATIO = 1.10;  // against line time + turnarounds
constexpr double MAX_TRACE_COST = 3.0;         // traced wall over untraced
constexpr double MAX_TREE_RATIO = 2.0;         // folder fetch over its bytes' line time

// What the phone is told in the cases that set it.
constexpr long LARGE_PACKET = 65535;
constexpr long SMALL_PACKET = 2048;
constexpr long TURNAROUND_MS = 10;
constexpr long FAST_RATE = 921600;

// The raw copy's bounds, reached only by a broken pty.
constexpr int RAW_COPY_LIMIT_MS = 60000;
constexpr int RAW_WRITER_END_MS = 5000;

// ---- Time, processes ----

double now_s() { return static_cast<double>(harness::now_us()) * 1e-6; }

double tv_s(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// An interrupt (SIGINT, SIGTERM, SIGHUP) ends the child in hand, then the
// whole run: the waits below give up when it came.
volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

bool was_interrupted() { return interrupted != 0; }

// Waits until `pid` ends or `deadline` (now_s) passes, or an interrupt
// comes; then kills it (its process group when it has one of its own).
harness::ChildEnd wait_child(pid_t pid, double deadline, bool own_group) {
  return harness::wait_child_until(pid, static_cast<int64_t>(deadline * 1000), own_group,
                                   was_interrupted);
}

double end_s(const harness::ChildEnd& ex) { return static_cast<double>(ex.ended_us) * 1e-6; }

// Stops the phone (SIGTERM, SIGKILL after a bound); its CPU time.
double stop_phone(harness::PhoneProcess* ph) {
  rusage ru{};
  harness::phone_stop(ph, &ru);
  return tv_s(ru.ru_utime) + tv_s(ru.ru_stime);
}

// ---- Files ----

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- Cases ----

enum class Program { Get, Ls, Put, GetTree, Version };

struct Case {
  std::string id;
  std::string title;
  Program program = Program::Get;
  std::string remote;  // the path given to the program (put: the local file)
  std::string served;  // get: the served file; put: where it must arrive
  std::string local;   // get: the local file's name
  uint64_t body = 0;   // get, put: body bytes; get -r: all files' bytes
  long rate = 0;       // 0: unpaced
  long packet = 0;     // the phone's largest packet, 0: its default
  long turnaround_ms = 0;
  bool traced = false;               // VORN_TRACE=1 for the program
  bool raw_copy = false;             // no program: `served` through a pty pair
  bool ping_pong = false;            // no program: requests and answers on a pty pair
  bool ping_sends = false;           // ping-pong: the large packets are the requests
  std::vector<std::string> listing;  // ls: the entry lines expected, sorted
  std::vector<std::string> files;    // get -r: the served folder's file names
};

struct Figures {
  double wall = 0, cpu = 0, phone_cpu = 0, line = 0, ratio = 0, rate = 0;
  double rss_kib = 0;
  double body = 0;
  double answers = 0;
  double log_bytes = 0;
};

struct Result {
  const Case* c = nullptr;
  int ok_runs = 0;
  int runs = 0;
  Figures median;
};

struct Options {
  bool quick = false;
  int runs = FULL_RUNS;
  bool runs_given = false;
  std::vector<std::string> only;
  bool trace = false;
  bool keep = false;
};

struct Bench {
  Options opt;
  std::string dir;   // the temporary folder
  std::string root;  // what the phone serves
  int run_no = 0;
  bool failed = false;
};

// Checks the program's listing against the served entries.
bool listing_matches(const Case& c, const std::string& out, std::string* why) {
  std::vector<std::string> got;
  size_t from = 0;
  while (from < out.size()) {
    size_t nl = out.find('\n', from);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(from, nl - from);
    if (line != ".. directory") got.push_back(line);
    from = nl + 1;
  }
  std::sort(got.begin(), got.end());
  if (got == c.listing) return true;
  *why = "listing has " + std::to_string(got.size()) + " entries, " +
         std::to_string(c.listing.size()) + " expected (or different ones)";
  return false;
}

// Every file of a fetched folder is there, identical, and nothing else.
bool tree_matches(Bench* b, const Case& c, const std::string& work, std::string* why) {
  std::string from = b->root + "/" + c.remote, to = work + "/" + c.remote;
  size_t missing = 0;
  for (const auto& name : c.files)
    if (!same_file(from + "/" + name, to + "/" + name)) ++missing;
  std::error_code ec;
  size_t there = 0;
  for (auto it = std::filesystem::directory_iterator(to, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++there;
  if (missing == 0 && there == c.files.size()) return true;
  *why = std::to_string(missing) + " of " + std::to_string(c.files.size()) +
         " files missing or different, " + std::to_string(there) + " entries in the local folder";
  return false;
}

// The sent file arrived whole in the served folder.
bool sent_matches(const Case& c, std::string* why) {
  bool same = same_file(c.remote, c.served);
  if (!same) *why = "the file in the served folder differs from the one sent (or is missing)";
  return same;
}

// The trace logs the program left in its working folder, in bytes.
double log_size(const std::string& work) {
  double n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(work, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".log") n += static_cast<double>(it->file_size(ec));
  return n;
}

// A bound that only a hung run reaches: three times the line time of the
// bytes and of the turnarounds at the smallest packets the case has.
double limit_for(const Case& c) {
  double line = c.rate > 0 ? static_cast<double>(c.body + 64 * KIB) * BITS_PER_BYTE /
                                 static_cast<double>(c.rate)
                           : 0;
  double packets =
      static_cast<double>(c.body) / static_cast<double>(c.packet ? c.packet : SMALL_PACKET) +
      static_cast<double>(c.files.size()) * 4 + 16;
  return 60 + 3 * line + 3 * packets * static_cast<double>(c.turnaround_ms) / 1000;
}

std::vector<std::string> phone_args_for(const Bench& b, const Case& c,
                                        const std::string& transcript) {
  std::vector<std::string> a{"--root", b.root};
  if (c.rate > 0) a.insert(a.end(), {"--rate", std::to_string(c.rate)});
  if (c.packet > 0) a.insert(a.end(), {"--max-packet", std::to_string(c.packet)});
  if (c.turnaround_ms > 0) a.insert(a.end(), {"--turnaround", std::to_string(c.turnaround_ms)});
  if (!transcript.empty()) a.insert(a.end(), {"--transcript", transcript});
  return a;
}

std::vector<std::string> program_args_for(const Case& c, const std::string& device) {
  switch (c.program) {
    case Program::Ls: return {VORN_LS_PATH, device, c.remote};
    case Program::Put: return {VORN_PUT_PATH, device, c.remote};
    case Program::GetTree: return {VORN_GET_PATH, "-r", device, c.remote};
    case Program::Version: return {VORN_GET_PATH, "--version"};
    case Program::Get: break;
  }
  return {VORN_GET_PATH, device, c.remote};
}

// Why a run that ended does not count; empty when its result is right.
std::string check_result(Bench* b, const Case& c, const std::string& work, const std::string& out) {
  std::string why;
  switch (c.program) {
    case Program::Get:
      if (!same_file(c.served, work + "/" + c.local)) why = "the fetched file differs";
      break;
    case Program::Ls: listing_matches(c, read_text(out), &why); break;
    case Program::Put: sent_matches(c, &why); break;
    case Program::GetTree: tree_matches(b, c, work, &why); break;
    case Program::Version:
      if (read_text(out).rfind("vorn_get ", 0) != 0) why = "no version line";
      break;
  }
  return why;
}

// One run; false (with a message) when it failed.
bool run_once(Bench* b, const Case& c, Figures* f) {
  std::string work = b->dir + "/run-" + std::to_string(++b->run_no);
  std::filesystem::create_directories(work);
  std::string transcript = work + ".transcript";
  bool counted = c.rate > 0 || c.turnaround_ms > 0 || c.program == Program::Ls;
  harness::PhoneProcess ph;
  if (!harness::phone_start(&ph, phone_args_for(*b, c, counted ? transcript : ""),
                            {.transcript = false})) {
    fprintf(stderr, "vorn_bench: %s: the phone did not start\n", c.id.c_str());
    return false;
  }
  std::vector<std::string> argv = program_args_for(c, ph.device);
  std::string out = work + ".out", err = work + ".err";
  harness::SpawnOptions so;
  so.cwd = work;
  if (b->opt.trace || c.traced) so.env = {"VORN_TRACE=1"};
  so.stdout_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  so.stderr_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  so.own_group = true;  // a time-out ends whatever it started too
  so.parent_death_signal = SIGKILL;
  so.in_child = reset_peak_memory;
  double start = now_s();
  pid_t pid = so.stdout_fd >= 0 && so.stderr_fd >= 0 ? harness::spawn(argv, so) : -1;
  for (int fd : {so.stdout_fd, so.stderr_fd})
    if (fd >= 0) close(fd);
  harness::ChildEnd ex =
      pid > 0 ? wait_child(pid, start + limit_for(c), true) : harness::ChildEnd();
  f->phone_cpu = stop_phone(&ph);
  f->wall = end_s(ex) - start;
  f->cpu = tv_s(ex.usage.ru_utime) + tv_s(ex.usage.ru_stime);
  f->rss_kib = static_cast<double>(ex.usage.ru_maxrss);
  std::string why;
  if (pid < 0) why = "could not start it";
  else if (interrupted) why = "interrupted";
  else if (!ex.ended)
    why = "no exit within " + std::to_string(static_cast<int>(limit_for(c))) + " s (killed)";
  else if (ex.status != 0) why = "exit status " + std::to_string(ex.status);
  else why = check_result(b, c, work, out);
  if (c.program == Program::Put) {
    std::error_code ec;
    std::filesystem::remove(c.served, ec);  // every run sends into a folder without it
  }
  f->log_bytes = log_size(work);
  if (counted) {
    LineCount lc = count_transcript(transcript);
    f->answers = static_cast<double>(lc.responses);
    f->body = static_cast<double>(c.program == Program::Ls ? lc.body_bytes : c.body);
    if (c.rate > 0) {
      f->line = static_cast<double>(lc.line_bytes) * BITS_PER_BYTE / static_cast<double>(c.rate);
      f->ratio = f->line > 0 ? f->wall / f->line : 0;
    }
  } else {
    f->body = static_cast<double>(c.body);
  }
  f->rate = f->wall > 0 ? f->body / f->wall : 0;
  if (!why.empty()) {
    fprintf(stderr, "vorn_bench: %s: run failed: %s\n", c.id.c_str(), why.c_str());
    std::string text = read_text(err);
    if (!text.empty()) fprintf(stderr, "  its stderr: %s", text.c_str());
  }
  if (!b->opt.keep && !b->opt.trace) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    for (const auto& p : {transcript, out, err}) std::filesystem::remove(p, ec);
  }
  return why.empty();
}

// The CPU time the runner itself has used so far.
double own_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return tv_s(ru.ru_utime) + tv_s(ru.ru_stime);
}

// One read of what is queued, or a wait bounded by `end` when nothing is:
// the bytes read (0: none yet, read again), -1 when the line failed or the
// time ran out.
ssize_t read_or_wait(int fd, char* into, size_t n, int64_t end) {
  ssize_t r = read(fd, into, n);
  if (r > 0) return r;
  if (r < 0 && errno != EINTR && errno != EAGAIN) return -1;
  int left = static_cast<int>(end - harness::now_ms());
  return left > 0 && harness::wait_readable(fd, left) ? 0 : -1;
}

// Reads `want.size()` bytes from `fd` as the programs read their port: what
// is queued at once into one reused buffer, a bounded wait only when nothing
// is. (harness::read_exactly waits before every read, a poll for each 4 KiB
// the tty hands over, and grows a string: the limit would be slower than
// the programs.) `same` tells whether they were `want`; the bytes that came.
size_t read_checked(int fd, const std::string& want, int ms, bool* same) {
  std::vector<char> buf(CHUNK);
  int64_t end = harness::now_ms() + ms;
  size_t have = 0;
  *same = true;
  while (have < want.size() && !interrupted) {
    ssize_t n = read_or_wait(fd, buf.data(), std::min(CHUNK, want.size() - have), end);
    if (n < 0) break;
    *same = *same && memcmp(buf.data(), want.data() + have, static_cast<size_t>(n)) == 0;
    have += static_cast<size_t>(n);
  }
  return have;
}

// One raw copy of the served file (case 5r): a forked writer puts it on the
// master in one write, the runner reads the raw slave until all of it came.
// Wall from the fork to the last byte; false (with a message) when it failed.
bool raw_copy_once(const Case& c, Figures* f) {
  std::string bytes = read_text(c.served);
  harness::PtyPair p;
  if (bytes.size() != c.body || !harness::pty_open(&p)) {
    fprintf(stderr, "vorn_bench: %s: no file or no pty pair\n", c.id.c_str());
    return false;
  }
  double cpu = own_cpu_s();
  double start = now_s();
  pid_t pid = harness::fork_running([&] {
    if (!harness::write_all(p.master, bytes)) _exit(1);
  });
  bool same = false;
  size_t came = pid > 0 ? read_checked(p.slave_keep, bytes, RAW_COPY_LIMIT_MS, &same) : 0;
  f->wall = now_s() - start;
  f->cpu = own_cpu_s() - cpu;
  harness::ChildEnd ex =
      pid > 0 ? wait_child(pid, now_s() + RAW_WRITER_END_MS / 1000.0, false) : harness::ChildEnd();
  harness::pty_close(&p);
  f->phone_cpu = tv_s(ex.usage.ru_utime) + tv_s(ex.usage.ru_stime);
  f->body = static_cast<double>(c.body);
  f->rate = f->wall > 0 ? f->body / f->wall : 0;
  bool wrote = ex.ended && ex.status == 0;
  if (wrote && came == bytes.size() && same) return true;
  fprintf(stderr, "vorn_bench: %s: run failed: %zu of %zu bytes came%s%s\n", c.id.c_str(), came,
          bytes.size(), same ? "" : ", different ones", wrote ? "" : ", the writer failed");
  return false;
}

// The ping-pong's packets: a short one of 3 bytes (a head alone) and a
// large one of LARGE_PACKET bytes (a head with its length, then filler).
// Case 5p repeats a fetch's turn, a short GET answered by a large CONTINUE;
// 5q a send's, a large PUT answered by a short CONTINUE.
constexpr uint8_t OP_GET_FINAL = 0x83;
constexpr uint8_t OP_PUT = 0x02;
constexpr uint8_t RSP_CONTINUE = 0x90;
constexpr size_t PING_HEAD = 3;
constexpr size_t PING_LARGE_LEN = static_cast<size_t>(LARGE_PACKET);
// The body one large packet carries: less its head and the Body header's
// own (id, 2-byte length).
constexpr size_t PING_BODY = PING_LARGE_LEN - PING_HEAD - 3;

std::string ping_packet(uint8_t code, size_t len) {
  std::string a(len, '\x5a');
  a[0] = static_cast<char>(code);
  a[1] = static_cast<char>(len >> 8);
  a[2] = static_cast<char>(len & 0xff);
  return a;
}

// Reads `n` bytes of one packet into `buf` as the programs read their port:
// what is queued, a bounded wait only when nothing is. The bytes that came.
size_t read_packet(int fd, char* buf, size_t n, int64_t end) {
  size_t have = 0;
  while (have < n && !interrupted) {
    ssize_t r = read_or_wait(fd, buf + have, n - have, end);
    if (r < 0) break;
    have += static_cast<size_t>(r);
  }
  return have;
}

// One turn on `fd`: `out` written whole (unless null: the side that reads
// first), then a packet of `want.size()` bytes read whose head is want's.
bool ping_turn(int fd, const std::string* out, const std::string& want, std::vector<char>* buf,
               int64_t end) {
  return (out == nullptr || harness::write_all(fd, *out)) &&
         read_packet(fd, buf->data(), want.size(), end) == want.size() &&
         memcmp(buf->data(), want.data(), PING_HEAD) == 0;
}

// One ping-pong (cases 5p, 5q): the turns of case 5b's fetch, or of case
// 9c's send, with no program, no phone and no file: the runner writes each
// request on the slave and reads its answer, which a forked child writes on
// the master once the request came whole, as many times as the transfer
// has answers. The fastest any request-and-answer protocol of such packets
// can be over a pty; its body rate is the transfer's bytes over its wall.
bool ping_pong_once(const Case& c, Figures* f) {
  size_t turns = (c.body + PING_BODY - 1) / PING_BODY;
  bool sends = c.ping_sends;
  std::string request = sends ? ping_packet(OP_PUT, PING_LARGE_LEN)
                              : ping_packet(OP_GET_FINAL, PING_HEAD);
  std::string answer = sends ? ping_packet(RSP_CONTINUE, PING_HEAD)
                             : ping_packet(RSP_CONTINUE, PING_LARGE_LEN);
  harness::PtyPair p;
  if (!harness::pty_open(&p)) {
    fprintf(stderr, "vorn_bench: %s: no pty pair\n", c.id.c_str());
    return false;
  }
  std::vector<char> buf(PING_LARGE_LEN);
  double cpu = own_cpu_s();
  double start = now_s();
  pid_t pid = harness::fork_running([&] {
    int64_t end = harness::now_ms() + RAW_COPY_LIMIT_MS;
    for (size_t t = 0; t < turns; ++t)
      if (!ping_turn(p.master, nullptr, request, &buf, end) || !harness::write_all(p.master, answer))
        _exit(1);
    _exit(0);
  });
  int64_t end = harness::now_ms() + RAW_COPY_LIMIT_MS;
  size_t done = 0;
  while (pid > 0 && done < turns && ping_turn(p.slave_keep, &request, answer, &buf, end)) ++done;
  f->wall = now_s() - start;
  f->cpu = own_cpu_s() - cpu;
  harness::ChildEnd ex =
      pid > 0 ? wait_child(pid, now_s() + RAW_WRITER_END_MS / 1000.0, false) : harness::ChildEnd();
  harness::pty_close(&p);
  f->phone_cpu = tv_s(ex.usage.ru_utime) + tv_s(ex.usage.ru_stime);
  f->body = static_cast<double>(c.body);
  f->answers = static_cast<double>(done);
  f->rate = f->wall > 0 ? f->body / f->wall : 0;
  bool answered = ex.ended && ex.status == 0;
  if (answered && done == turns) return true;
  fprintf(stderr, "vorn_bench: %s: run failed: %zu of %zu answers came%s\n", c.id.c_str(), done,
          turns, answered ? "" : ", the phone's side failed");
  return false;
}

double median_of(std::vector<Figures>& runs, double Figures::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool run_once_of(Bench* b, const Case& c, Figures* f) {
  if (c.ping_pong) return ping_pong_once(c, f);
  return c.raw_copy ? raw_copy_once(c, f) : run_once(b, c, f);
}

// Every case once a round, the rounds one after the other: a busy moment
// of the machine then falls on a run of each case alike, and the ratios
// between cases (a fetch over the ping-pong) hold however the load moves.
std::vector<Result> run_cases(Bench* b, const std::vector<Case>& cases) {
  std::vector<std::vector<Figures>> good(cases.size());
  for (int round = 1; round <= b->opt.runs && !interrupted; ++round) {
    fprintf(stderr, "vorn_bench: round %d of %d\n", round, b->opt.runs);
    for (size_t i = 0; i < cases.size() && !interrupted; ++i) {
      Figures f;
      if (run_once_of(b, cases[i], &f)) good[i].push_back(f);
      else b->failed = true;
    }
  }
  std::vector<Result> results;
  for (size_t i = 0; i < cases.size(); ++i) {
    Result r;
    r.c = &cases[i];
    r.runs = b->opt.runs;
    r.ok_runs = static_cast<int>(good[i].size());
    for (auto field : {&Figures::wall, &Figures::cpu, &Figures::phone_cpu, &Figures::line,
                       &Figures::ratio, &Figures::rate, &Figures::rss_kib, &Figures::body,
                       &Figures::answers, &Figures::log_bytes})
      r.median.*field = median_of(good[i], field);
    results.push_back(r);
  }
  return results;
}

// ---- Set-up ----

std::string size_name(uint64_t n) {
  if (n >= MIB && n % MIB == 0) return std::to_string(n / MIB) + " MiB";
  if (n >= KIB && n % KIB == 0) return std::to_string(n / KIB) + " KiB";
  return std::to_string(n) + " B";
}

std::string rate_name(long rate) {
  return rate ? " at " + std::to_string(rate) + " bit/s" : " unpaced";
}

// A file of `size` bytes at `path`, unless an earlier case made it.
bool provide_file(const std::string& path, uint64_t size, uint64_t seed) {
  if (std::filesystem::exists(path) || make_file(path, size, seed)) return true;
  fprintf(stderr, "vorn_bench: cannot write %s\n", path.c_str());
  return false;
}

// A vorn_get case; the caller adds what the phone or the program is given.
Case get_case(Bench* b, const std::string& id, const std::string& name, uint64_t size, long rate) {
  Case c;
  c.id = id;
  c.program = Program::Get;
  c.remote = c.local = name;
  c.served = b->root + "/" + name;
  c.body = size;
  c.rate = rate;
  c.title = "vorn_get " + size_name(size) + rate_name(rate);
  return c;
}

bool add_case(std::vector<Case>* cases, const Case& c) {
  cases->push_back(c);
  return provide_file(c.program == Program::Put ? c.remote : c.served, c.body, cases->size());
}

bool add_get_case(Bench* b, std::vector<Case>* cases, const std::string& id,
                  const std::string& what, const std::string& name, uint64_t size, long rate,
                  long packet = 0) {
  Case c = get_case(b, id, name, size, rate);
  c.title += what;
  c.packet = packet;
  return add_case(cases, c);
}

// Case 5r: the bytes of case 5b through a raw pty pair, no program.
bool add_raw_copy_case(Bench* b, std::vector<Case>* cases, const std::string& name, uint64_t size) {
  Case c = get_case(b, "5r", name, size, 0);
  c.raw_copy = true;
  c.title = "raw copy " + size_name(size) + " through a pty pair (no program)";
  return add_case(cases, c);
}

// Case 4s: vorn_get --version, the start and end of the program alone,
// which every session costs too.
void add_start_case(std::vector<Case>* cases) {
  Case c;
  c.id = "4s";
  c.program = Program::Version;
  c.title = "vorn_get --version (the program's bare start)";
  cases->push_back(c);
}

// Cases 5p and 5q: the turns of case 5b (a fetch) and of case 9c (a send)
// as a bare ping-pong on a pty pair.
void add_ping_pong_case(std::vector<Case>* cases, uint64_t size, bool sends) {
  Case c;
  c.id = sends ? "5q" : "5p";
  c.ping_pong = true;
  c.ping_sends = sends;
  c.body = size;
  c.title = "ping-pong " + size_name(size) + (sends ? ", 65535 B / 3 B" : ", 3 B / 65535 B") +
            " (no program)";
  cases->push_back(c);
}

// vorn_put of a file from the runner's own folder into the top folder.
bool add_put_case(Bench* b, std::vector<Case>* cases, const std::string& id,
                  const std::string& name, uint64_t size, long rate, long packet = 0) {
  Case c;
  c.id = id;
  c.program = Program::Put;
  c.remote = b->dir + "/send/" + name;
  c.served = b->root + "/" + name;
  c.body = size;
  c.rate = rate;
  c.packet = packet;
  c.title = "vorn_put " + size_name(size) + rate_name(rate) + (packet ? ", packets 65535" : "");
  std::filesystem::create_directories(b->dir + "/send");
  return add_case(cases, c);
}

// A folder of `n` files with names and sizes of every kind of width.
bool make_folder(const std::string& path, int n, std::vector<std::string>* listing) {
  std::filesystem::create_directories(path);
  for (int i = 0; i < n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "IMG_%04d_holiday-%s.jpg", i, i % 3 ? "beach" : "town");
    uint64_t size = static_cast<uint64_t>(i) * 37 % 1000;
    if (!make_file(path + "/" + name, size, static_cast<uint64_t>(i))) return false;
    listing->push_back(std::string(name) + "\t" + std::to_string(size));
  }
  std::sort(listing->begin(), listing->end());
  return true;
}

// vorn_get -r of a folder of `n` small files, 200 to 2000 bytes each.
bool add_tree_case(Bench* b, std::vector<Case>* cases, const std::string& id, int n, long rate) {
  constexpr uint64_t SMALLEST = 200, SPREAD = 1801;
  Case c;
  c.id = id;
  c.program = Program::GetTree;
  c.remote = "camera";
  c.rate = rate;
  c.title = "vorn_get -r " + std::to_string(n) + " files" + rate_name(rate);
  std::string folder = b->root + "/" + c.remote;
  std::filesystem::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "DSC%05d%s", i, i % 4 ? ".jpg" : "_note.txt");
    uint64_t size = SMALLEST + static_cast<uint64_t>(i) * 7919 % SPREAD;
    if (!make_file(folder + "/" + name, size, 1000 + static_cast<uint64_t>(i))) return false;
    c.files.push_back(name);
    c.body += size;
  }
  cases->push_back(c);
  return true;
}

// --case 3 picks 3a and 3b, --case 1 picks 1 but not 10.
bool wanted(const Options& o, const std::string& id) {
  if (o.only.empty()) return true;
  for (const auto& w : o.only)
    if (id.rfind(w, 0) == 0 &&
        (id.size() == w.size() || isalpha(static_cast<unsigned char>(id[w.size()]))))
      return true;
  return false;
}

bool add_listing_cases(Bench* b, std::vector<Case>* cases) {
  const Options& o = b->opt;
  if (!wanted(o, "3a") && !wanted(o, "3b")) return true;
  int n = o.quick ? 50 : 500;
  Case c;
  c.program = Program::Ls;
  c.remote = "album";
  if (!make_folder(b->root + "/album", n, &c.listing)) return false;
  for (long rate : {0L, PACED_RATE}) {
    c.id = rate ? "3b" : "3a";
    if (!wanted(o, c.id)) continue;
    c.rate = rate;
    c.title = "vorn_ls " + std::to_string(n) + " entries" + rate_name(rate);
    cases->push_back(c);
  }
  return true;
}

// The same 1 MiB fetch behind a 10 ms turnaround at both packet sizes, and
// at 921600 bit/s.
bool add_turnaround_cases(Bench* b, std::vector<Case>* cases) {
  const Options& o = b->opt;
  uint64_t size = o.quick ? 64 * KIB : MIB;
  bool ok = true;
  for (long packet : {LARGE_PACKET, SMALL_PACKET}) {
    std::string id = packet == LARGE_PACKET ? "6a" : "6b";
    if (!wanted(o, id)) continue;
    Case c = get_case(b, id, "latent.bin", size, 0);
    c.packet = packet;
    c.turnaround_ms = TURNAROUND_MS;
    c.title =
        "vorn_get " + size_name(size) + ", turnaround 10 ms, packets " + std::to_string(packet);
    ok = ok && add_case(cases, c);
  }
  if (wanted(o, "7")) {
    Case c = get_case(b, "7", "fast.bin", o.quick ? 32 * KIB : MIB, FAST_RATE);
    c.packet = LARGE_PACKET;
    c.turnaround_ms = TURNAROUND_MS;
    c.title += ", turnaround 10 ms";
    ok = ok && add_case(cases, c);
  }
  return ok;
}

bool add_trace_cases(Bench* b, std::vector<Case>* cases) {
  const Options& o = b->opt;
  bool ok = true;
  for (bool traced : {false, true}) {
    std::string id = traced ? "8b" : "8a";
    if (!wanted(o, id)) continue;
    Case c = get_case(b, id, "traced.bin", o.quick ? MIB : 50 * MIB, 0);
    c.packet = LARGE_PACKET;
    c.traced = traced;
    c.title += traced ? " (trace log on)" : " (trace log off)";
    ok = ok && add_case(cases, c);
  }
  return ok;
}

bool set_up(Bench* b, std::vector<Case>* cases) {
  bool q = b->opt.quick;
  const Options& o = b->opt;
  bool ok = true;
  if (wanted(o, "1"))
    ok = ok && add_get_case(b, cases, "1", ", packets 65535", "stream.bin", q ? 256 * KIB : 4 * MIB,
                            0, LARGE_PACKET);
  if (wanted(o, "2"))
    ok = ok && add_get_case(b, cases, "2", "", "paced.bin", q ? 8 * KIB : 256 * KIB, PACED_RATE);
  ok = ok && add_listing_cases(b, cases);
  if (wanted(o, "4")) ok = ok && add_get_case(b, cases, "4", " (whole session)", "note.txt", 10, 0);
  if (wanted(o, "4s")) add_start_case(cases);
  if (wanted(o, "5a"))
    ok = ok && add_get_case(b, cases, "5a", " (memory, packets 65535)", "small.bin",
                            q ? 64 * KIB : MIB, 0, LARGE_PACKET);
  const std::string large = "large.bin";  // case 5b and its raw copy 5r
  uint64_t large_size = q ? MIB : 64 * MIB;
  if (wanted(o, "5b"))
    ok = ok && add_get_case(b, cases, "5b", " (memory, packets 65535)", large, large_size, 0,
                            LARGE_PACKET);
  if (wanted(o, "5r")) ok = ok && add_raw_copy_case(b, cases, large, large_size);
  if (wanted(o, "5p")) add_ping_pong_case(cases, large_size, false);
  if (wanted(o, "5q")) add_ping_pong_case(cases, large_size, true);
  ok = ok && add_turnaround_cases(b, cases) && add_trace_cases(b, cases);
  if (wanted(o, "9a"))
    ok = ok && add_put_case(b, cases, "9a", "sent.bin", q ? 256 * KIB : 4 * MIB, 0);
  if (wanted(o, "9c"))
    ok = ok && add_put_case(b, cases, "9c", "sent-large.bin", large_size, 0, LARGE_PACKET);
  if (wanted(o, "9b"))
    ok = ok && add_put_case(b, cases, "9b", "sent-paced.bin", q ? 8 * KIB : 256 * KIB, PACED_RATE);
  if (wanted(o, "10")) ok = ok && add_tree_case(b, cases, "10", q ? 6 : 500, PACED_RATE);
  return ok;
}

// The peak memory that every measured child starts with: the runner's
// private pages, copied by fork.
double runner_floor_kib() {
  pid_t pid = harness::fork_running(reset_peak_memory);
  harness::ChildEnd ex = wait_child(pid, now_s() + FLOOR_CHILD_MS / 1000.0, false);
  return static_cast<double>(ex.usage.ru_maxrss);
}

// ---- The table ----

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string fmt_time(double s) {
  if (s <= 0) return "-";
  return s < 1 ? fmt("%.1f ms", s * 1000) : fmt("%.3f s", s);
}

std::string fmt_rate(double bps) {
  if (bps <= 0) return "-";
  return bps >= MIB ? fmt("%.1f MiB/s", bps / MIB) : fmt("%.1f KiB/s", bps / KIB);
}

std::string fmt_kib(double kib) { return fmt("%.2f MiB", kib / 1024); }

const Result* find(const std::vector<Result>& rs, const std::string& id) {
  for (const auto& r : rs)
    if (r.c->id == id && r.ok_runs > 0) return &r;
  return nullptr;
}

bool ran(const std::vector<Result>& rs, const std::string& id) {
  for (const auto& r : rs)
    if (r.c->id == id) return true;
  return false;
}

void print_runs(const Bench& b, const std::vector<Result>& rs, double floor_kib) {
  printf("\nvorn benchmarks (%s build%s): median of %d run%s per case\n", VORN_BUILD_TYPE,
         b.opt.quick ? ", quick mode: small sizes, targets for information only" : "", b.opt.runs,
         b.opt.runs == 1 ? "" : "s");
  printf("%-4s %-48s %5s %10s %11s %9s %6s %9s %9s %10s %6s\n", "case", "what", "runs", "wall",
         "body/s", "CPU", "CPU/w", "peak RSS", "phone CPU", "line time", "wall/l");
  for (const auto& r : rs) {
    const Figures& m = r.median;
    bool any = r.ok_runs > 0;
    printf("%-4s %-48s %2d/%-2d %10s %11s %9s %6s %9s %9s %10s %6s\n", r.c->id.c_str(),
           r.c->title.c_str(), r.ok_runs, r.runs, any ? fmt_time(m.wall).c_str() : "FAILED",
           fmt_rate(m.rate).c_str(), fmt_time(m.cpu).c_str(),
           any && m.wall > 0 ? fmt("%.3f", m.cpu / m.wall).c_str() : "-",
           any && m.rss_kib > 0 ? fmt_kib(m.rss_kib).c_str() : "-", fmt_time(m.phone_cpu).c_str(),
           r.c->rate ? fmt_time(m.line).c_str() : "-",
           r.c->rate && any ? fmt("%.3f", m.ratio).c_str() : "-");
  }
  printf(
      "(peak RSS includes a floor of %s that fork copies from the runner; line time: bytes both "
      "ways\n"
      " at 10 bits a byte, from the phone's transcript; body/s of vorn_ls: listing bytes; "
      "packets:\n"
      " the phone's largest, --max-packet)\n",
      fmt_kib(floor_kib).c_str());
}

// One line of the target table. A target whose case did not run, or whose
// runs all failed, is not judged: `r` is null then.
struct TargetRows {
  const std::vector<Result>& rs;

  void row(const std::string& what, const Result* r, const std::string& measured, bool met) const {
    std::string id = what.substr(0, what.find(' '));
    bool tried = ran(rs, id) || ran(rs, id + "a") || ran(rs, id + "b");
    const char* none = tried ? "failed" : "not run";
    printf("%-58s %-44s %s\n", what.c_str(), r ? measured.c_str() : none,
           r ? (met ? "yes" : "NO") : "-");
  }

  // wall / line time of a paced case.
  void line_ratio(const std::string& id, const std::string& what, double most) const {
    const Result* r = find(rs, id);
    row(id + (id.size() < 2 ? "  " : " ") + what, r, r ? fmt("%.3f", r->median.ratio) : "",
        r && r->median.ratio <= most);
  }

  // A body rate over a ping-pong's (`ping`: 5p or 5q); `rate` 0 when it
  // is not known.
  void ping_share(const std::string& what, const std::string& id, double rate,
                  const char* ping_id = "5p") const {
    const Result* r = find(rs, id);
    const Result* ping = find(rs, ping_id);
    const Result* vs = r && ping && ping->median.rate > 0 && rate > 0 ? r : nullptr;
    double share = vs ? rate / ping->median.rate : 0;
    row(what, vs,
        vs ? fmt("%.3f", share) + " (" + fmt_rate(rate) + " / " + fmt_rate(ping->median.rate) + ")"
           : "",
        vs && share >= MIN_PING_SHARE);
  }
};

void print_fetch_targets(const TargetRows& t) {
  const auto& rs = t.rs;
  // Case 1 is short: its session (case 4's wall) is left out of its rate.
  const Result* r1 = find(rs, "1");
  const Result* r4 = find(rs, "4");
  double body_s = r1 && r4 ? r1->median.wall - r4->median.wall : 0;
  t.ping_share("1  vorn_get body rate, session (4) off, >= 0.9 x ping-pong (5p)", "1",
               body_s > 0 ? static_cast<double>(r1->c->body) / body_s : 0);
  const Result* r5 = find(rs, "5b");
  t.ping_share("5b vorn_get body rate >= 0.9 x ping-pong (5p)", "5b",
               r5 ? r5->median.rate : 0);
  const Result* r9 = find(rs, "9c");
  t.ping_share("9c vorn_put body rate >= 0.9 x ping-pong (5p)", "9c",
               r9 ? r9->median.rate : 0);
  t.ping_share("9c vorn_put body rate >= 0.9 x its turns' ping-pong (5q)", "9c",
               r9 ? r9->median.rate : 0, "5q");
  t.line_ratio("2", "wall / line time <= 1.05 at 115200 bit/s", MAX_LINE_RATIO);
  t.line_ratio("3b", "wall / line time <= 1.05 at 115200 bit/s", MAX_LINE_RATIO);
  const Result* r4s = find(rs, "4s");
  const Result* pair = r4 && r4s && r4s->median.wall > 0 ? r4 : nullptr;
  double starts = pair ? r4->median.wall / r4s->median.wall : 0;
  t.row("4  whole session <= 3 x the program's bare start (4s)", pair,
        pair ? fmt("%.1f x", starts) + " (" + fmt_time(r4->median.wall) + " / " +
                   fmt_time(r4s->median.wall) + ")"
             : "",
        pair && starts <= MAX_SESSION_STARTS);
  const Result* a = find(rs, "5a");
  const Result* c = find(rs, "5b");
  const Result* both = a && c ? c : nullptr;
  double lo = both ? std::min(a->median.rss_kib, c->median.rss_kib) : 0;
  double hi = both ? std::max(a->median.rss_kib, c->median.rss_kib) : 0;
  t.row("5  peak RSS the same for both sizes within 10%", both,
        both ? fmt_kib(a->median.rss_kib) + " / " + fmt_kib(c->median.rss_kib) : "",
        both && hi <= lo * (1 + MAX_RSS_SPREAD));
  t.row("5  peak RSS < 8 MiB (packets 65535)", both, both ? "largest " + fmt_kib(hi) : "",
        both && hi < MAX_RSS_KIB);
}

void print_new_targets(const TargetRows& t) {
  const auto& rs = t.rs;
  const Result* large = find(rs, "6a");
  const Result* small = find(rs, "6b");
  const Result* pair = large && small && large->median.wall > 0 ? large : nullptr;
  double gain = pair ? small->median.wall / large->median.wall : 0;
  t.row("6  turnaround 10 ms: packets 65535 >= 10 x faster than 2048", pair,
        pair ? fmt("%.1f x", gain) + " (" + fmt_time(large->median.wall) + " / " +
                   fmt_time(small->median.wall) + ")"
             : "",
        gain >= MIN_TURNAROUND_GAIN);
  const Result* r7 = find(rs, "7");
  double budget = r7 ? r7->median.line + r7->median.answers * TURNAROUND_MS / 1000.0 : 0;
  t.row("7  wall <= 1.10 x (line time + answers x 10 ms)", r7,
        r7 ? fmt("%.3f", r7->median.wall / budget) + " (" + fmt_time(r7->median.line) + " + " +
                 fmt("%.0f", r7->median.answers) + " x 10 ms)"
           : "",
        r7 && r7->median.wall <= MAX_TURNAROUND_RATIO * budget);
  const Result* plain = find(rs, "8a");
  const Result* traced = find(rs, "8b");
  const Result* tp = plain && traced && plain->median.wall > 0 ? traced : nullptr;
  double cost = tp ? traced->median.wall / plain->median.wall : 0;
  t.row("8  traced wall <= 3 x untraced", tp,
        tp ? fmt("%.2f x", cost) + ", log " + fmt("%.1f MiB", traced->median.log_bytes / MIB) : "",
        tp && cost <= MAX_TRACE_COST);
  t.line_ratio("9b", "vorn_put wall / line time <= 1.05 at 115200 bit/s", MAX_LINE_RATIO);
  const Result* r10 = find(rs, "10");
  double bytes_line =
      r10 ? static_cast<double>(r10->c->body) * BITS_PER_BYTE / static_cast<double>(r10->c->rate)
          : 0;
  t.row("10 vorn_get -r wall <= 2 x line time of its files' bytes", r10,
        r10 ? fmt("%.3f", r10->median.wall / bytes_line) + " (" + fmt_time(r10->median.wall) +
                  " / " + fmt_time(bytes_line) + ")"
            : "",
        r10 && r10->median.wall <= MAX_TREE_RATIO * bytes_line);
}

void print_table(const Bench& b, const std::vector<Result>& rs, double floor_kib) {
  print_runs(b, rs, floor_kib);
  printf("\n%-58s %-44s %s\n", "target", "measured", "met");
  TargetRows t{rs};
  print_fetch_targets(t);
  print_new_targets(t);
  fflush(stdout);
}

// ---- Start ----

const char USAGE[] =
    "usage: vorn_bench [--quick] [--runs N] [--case N]... [--trace] [--keep]\n"
    "  --quick    one run per case with small sizes (a few seconds)\n"
    "  --runs N   runs per case (default 5, quick mode 1)\n"
    "  --case N   only case N, or its a and b (1, 2, 3, 3b, 4, 4s, 5, 5p, 5q ... 10)\n"
    "  --trace    run the programs with VORN_TRACE=1 and keep their folders\n"
    "  --keep     keep the temporary folder\n";

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") o->quick = true;
    else if (a == "--trace") o->trace = true;
    else if (a == "--keep") o->keep = true;
    else if (a == "--runs" && i + 1 < argc) {
      o->runs = atoi(argv[++i]);
      o->runs_given = true;
      if (o->runs < 1) return false;
    } else if (a == "--case" && i + 1 < argc) o->only.push_back(argv[++i]);
    else return false;
  }
  if (o->quick && !o->runs_given) o->runs = 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (!parse_options(argc, argv, &b.opt)) {
    fputs(USAGE, stderr);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  b.dir = harness::make_temp_dir("bench");
  if (b.dir.empty()) {
    perror("vorn_bench: temporary folder");
    return 2;
  }
  b.root = b.dir + "/root";
  std::filesystem::create_directories(b.root);
  std::vector<Case> cases;
  bool ok = set_up(&b, &cases);
  std::vector<Result> results;
  if (ok) {
    double floor_kib = runner_floor_kib();
    results = run_cases(&b, cases);
    if (!interrupted) print_table(b, results, floor_kib);
  }
  if (b.opt.keep || b.opt.trace) {
    fprintf(stderr, "vorn_bench: files kept in %s\n", b.dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(b.dir, ec);
  }
  if (interrupted) {
    fprintf(stderr, "vorn_bench: interrupted\n");
    return 130;
  }
  if (!ok) return 2;
  if (b.failed) {
    printf("\nvorn_bench: FAILED: a run failed or a copy differed (see above)\n");
    return 1;
  }
  return 0;
}
