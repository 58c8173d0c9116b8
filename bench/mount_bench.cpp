// vorn_mount_bench: vorn_mount on a real FUSE mount of the emulated phone,
// the figures printed beside their targets.
//
//   vorn_mount_bench [--quick] [--runs N] [--paced-size BYTES]
//
// --quick: one run of each, small files (cases 8, 9: 16 KiB; 11: 1 and
// 4 MiB; 12: 512 KiB files and a 1 MiB bound), about a minute.
//
// Cases (median over the runs, each with a phone and a mount of its own):
//   1  cp of a 4 MiB file out of the mount, unpaced, against vorn_get of
//      the same file in the same run: the mount's rate at least 0.8 x
//      vorn_get's
//   2  the same at 115200 bit/s (--paced-size, default 1 MiB: 4 MiB takes
//      six minutes a run): the cp's wall time at most 1.05 x the time its
//      bytes need on the line (counted from the phone's transcript)
//   3  ls -l of a cached 500-entry folder against ls -l of the served
//      folder itself on the local disk, in turns in the same run: at most
//      1.5 x the local one (each the process's wall time, fork to exit)
//   4  a second rsync -a of a 500-file tree at 115200 bit/s, on a new mount
//      (so its listings are asked again): no file body fetched, and the
//      wall time at most 1.2 x the line time of its listings
//   5  the mount's peak RSS while a 64 MiB file is read (cat), beside the
//      peak while a 1 MiB one is: flat, under 16 MiB
// Writing (each PUT and GET counted from the phone's transcript; a timed
// write ends when the mount does, after fusermount3 -u, which sends what is
// still pending, so the wall time holds the upload):
//   6  rsync -a of 100 small files into the mount: one PUT per file, under
//      its own name, and nothing deleted (one run: a count, not a time)
//   7  a second rsync -a of them, on a new mount (so the times must have
//      reached the phone): no PUT and no GET of a body
//   8  sed -i of a 1 MiB text file at 115200 bit/s: one GET and one PUT,
//      and the wall time at most 1.05 x the line time of those two (their
//      requests and answers), so the listings asked on the way, the session's
//      end and every wait fit in the 0.05
//   9  cp of a 4 MiB file into the mount at 115200 bit/s (--paced-size
//      sets it too): one PUT, at most 1.05 x its line time
//  10  ls -l of a cached 500-entry folder while a paced GET holds the line
//      (cat of a file, still running after the last ls): at most 5 ms
//  11  the mount's peak RSS while 64 MiB are written into it (cp), beside
//      the peak while 1 MiB is: flat (at most 1.25 x)
//  12  the disk held by the write copies (the cache folder's w* files,
//      sampled while six files are written at 8 Mbit/s, so that writing
//      outruns sending) against --cache-size plus one file
//
// Without /dev/fuse it says so and exits 0 (under CI=true: 1). Exit status:
// 0 when every run worked (a missed target does not fail it: this is a
// benchmark, not a timed test), 1 when a run failed, 2 for a wrong command
// line or a set-up that failed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/harness.h"

namespace {

using bench::count_transcript;
using bench::LineCount;
using bench::Purpose;
using bench::read_traffic;
using bench::Traffic;
using bench::reset_peak_memory;
using bench::BITS_PER_BYTE;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr long PACED_RATE = 115200;
constexpr int FULL_RUNS = 3;
constexpr int LS_RUNS = 21;
constexpr int FOLDER_ENTRIES = 500;
constexpr int TREE_FOLDERS = 10;
constexpr int MOUNT_START_MS = 15000;
constexpr int STEP_MS = 900000;  // the bound on one timed step
constexpr int UNMOUNT_MS = 900000;  // what is pending is sent first: a paced 4 MiB
constexpr int BUSY_START_MS = 60000;  // for the GET that holds the line to begin
constexpr int SAMPLE_US = 1000;       // how often the cache folder is looked at
constexpr int RSYNC_FILES = 100;
constexpr uint64_t RSYNC_SMALLEST = 100, RSYNC_SPREAD = 1901;  // bytes of a file
constexpr int64_t FIRST_TIME = 1600000000;  // the written files' times, a minute apart
constexpr uint64_t SED_SIZE = MIB;
constexpr uint64_t PUT_SIZE = 4 * MIB;
constexpr uint64_t QUICK_PACED = 16 * KIB;
constexpr size_t TEXT_LINE = 64;  // bytes of a line of the sed case's text
constexpr char SED_FIRST[] = "line 0000001 ";
constexpr char SED_CHANGED[] = "LINE 0000001 ";
constexpr uint64_t WRITE_SMALL = MIB;
constexpr uint64_t WRITE_LARGE = 64 * MIB, QUICK_WRITE_LARGE = 4 * MIB;
constexpr int DISK_FILES = 6;
constexpr long DISK_RATE = 8000000;
constexpr uint64_t DISK_FILE = 4 * MIB, QUICK_DISK_FILE = 512 * KIB;
constexpr uint64_t DISK_BOUND = 8 * MIB, QUICK_DISK_BOUND = MIB;
constexpr char CACHE_FOLDER_TAG[] = "vorn_mount.";  // $TMPDIR/vorn_mount.XXXXXX
constexpr char COPY_PREFIX[] = "w";                 // a write copy's file in it

// Targets.
constexpr double MIN_GET_SHARE = 0.8;
constexpr double MAX_LINE_RATIO = 1.05;
constexpr double MAX_LS_RATIO = 1.5;  // cached folder over the same folder on disk
constexpr double MAX_RSYNC_RATIO = 1.2;
constexpr double MAX_RSS_MIB = 16.0;
constexpr double MAX_BUSY_LS_MS = 5.0;
constexpr double MAX_RSS_GROWTH = 1.25;  // "flat": the larger write's peak over the smaller's

struct Options {
  bool quick = false;
  int runs = FULL_RUNS;
  uint64_t paced_size = MIB;
  bool paced_given = false;
};

struct Bench {
  Options opt;
  std::string dir, root, work;
  bool failed = false;
};

double now_ms() { return static_cast<double>(harness::now_us()) / 1000.0; }

bool make_file(const std::string& path, uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * KIB, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint64_t done = 0; done < size && out;) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    uint64_t n = std::min<uint64_t>(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- A phone and a mount ----

struct Mounted {
  harness::PhoneProcess phone;
  std::string transcript, mnt, err;
  pid_t pid = -1;
};

bool is_mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  for (std::string l; std::getline(in, l);)
    if (l.find(" " + dir + " fuse.vorn ") != std::string::npos) return true;
  return false;
}

bool start_phone(Bench* b, Mounted* m, long rate) {
  static int n = 0;
  m->transcript = b->dir + "/transcript-" + std::to_string(++n);
  std::vector<std::string> args = {"--root", b->root, "--transcript", m->transcript};
  if (rate > 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
  return harness::phone_start(&m->phone, args, {.transcript = false});
}

bool mount(Bench* b, Mounted* m, const std::vector<std::string>& extra = {},
           const std::vector<std::string>& env = {}) {
  static int n = 0;
  m->mnt = b->dir + "/mnt-" + std::to_string(++n);
  m->err = m->mnt + ".err";
  std::filesystem::create_directories(m->mnt);
  harness::SpawnOptions so;
  so.stderr_fd = open(m->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  so.parent_death_signal = SIGKILL;
  so.in_child = reset_peak_memory;
  so.env = env;
  std::vector<std::string> argv = {VORN_MOUNT_PATH, "-f"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {m->phone.device, m->mnt});
  m->pid = harness::spawn(argv, so);
  close(so.stderr_fd);
  int64_t deadline = harness::now_ms() + MOUNT_START_MS;
  while (m->pid > 0 && !is_mounted(m->mnt) && harness::now_ms() < deadline) usleep(5000);
  if (is_mounted(m->mnt)) return true;
  fprintf(stderr, "vorn_mount_bench: the mount did not come up\n");
  return false;
}

// Unmounts and waits for the mount's end; its resource use.
harness::ChildEnd unmount(Mounted* m) {
  (void)harness::run_program("/bin/fusermount3", {"-u", m->mnt});
  harness::ChildEnd end = harness::wait_child_until(m->pid, harness::now_ms() + UNMOUNT_MS);
  if (!end.ended) (void)harness::run_program("/bin/fusermount3", {"-u", "-z", m->mnt});
  m->pid = -1;
  return end;
}

void stop(Mounted* m) {
  if (m->pid > 0) unmount(m);
  harness::phone_stop(&m->phone);
  std::error_code ec;
  std::filesystem::remove(m->transcript, ec);
}

// A shell command, timed from fork to exit in ms; -1 when it failed.
double timed(const std::string& command) {
  harness::RunOptions o;
  o.timeout_ms = STEP_MS;
  double start = now_ms();
  harness::RunResult r = harness::run_program("/bin/sh", {"-c", command}, o);
  double ms = now_ms() - start;
  if (r.status == 0) return ms;
  fprintf(stderr, "vorn_mount_bench: %s: status %d %s", command.c_str(), r.status, r.err.c_str());
  return -1;
}

size_t transcript_lines(const Mounted& m) { return count_transcript(m.transcript).lines; }

// ---- The cases ----

struct Row {
  std::string what, figure, target;
  bool met;
};
std::vector<Row> rows;

void row(const std::string& what, const std::string& figure, const std::string& target, bool met) {
  rows.push_back({what, figure, target, met});
}

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

bool case_unpaced(Bench* b, uint64_t size) {
  std::vector<double> get_ms, cp_ms;
  for (int i = 0; i < b->opt.runs; ++i) {
    Mounted m;
    if (!start_phone(b, &m, 0)) return false;
    double g = timed(std::string(VORN_GET_PATH) + " -q -o " + b->work + "/got " + m.phone.device +
                     " big.bin");
    bool ok = g >= 0 && mount(b, &m);
    double c = ok ? timed("cp " + m.mnt + "/big.bin " + b->work + "/copy && cmp -s " + b->work +
                          "/copy " + b->root + "/big.bin")
                  : -1;
    stop(&m);
    if (g < 0 || c < 0) return false;
    get_ms.push_back(g);
    cp_ms.push_back(c);
  }
  double g = median(get_ms), c = median(cp_ms);
  double mib = static_cast<double>(size) / MIB;
  row("1 cp " + fmt("%.2f MiB", mib) + " unpaced, against vorn_get",
      fmt("%.1f MiB/s", mib / (c / 1000)) + " vs " + fmt("%.1f MiB/s", mib / (g / 1000)) + " = " +
          fmt("%.2f", g / c),
      fmt(">= %.2f", MIN_GET_SHARE), g / c >= MIN_GET_SHARE);
  return true;
}

bool case_paced(Bench* b) {
  std::vector<double> ratios, walls;
  for (int i = 0; i < b->opt.runs; ++i) {
    Mounted m;
    if (!start_phone(b, &m, PACED_RATE) || !mount(b, &m)) {
      stop(&m);
      return false;
    }
    size_t from = transcript_lines(m);
    double c = timed("cp " + m.mnt + "/paced.bin " + b->work + "/paced");
    LineCount lc = count_transcript(m.transcript, from);
    stop(&m);
    if (c < 0) return false;
    double line_ms = static_cast<double>(lc.line_bytes) * BITS_PER_BYTE * 1000 / PACED_RATE;
    ratios.push_back(c / line_ms);
    walls.push_back(c);
  }
  double r = median(ratios);
  row("2 cp " + fmt("%.2f MiB", static_cast<double>(b->opt.paced_size) / MIB) + " at 115200",
      fmt("%.1f s", median(walls) / 1000) + ", " + fmt("%.3f", r) + " x line time",
      fmt("<= %.2f", MAX_LINE_RATIO), r <= MAX_LINE_RATIO);
  return true;
}

bool case_ls(Bench* b) {
  Mounted m;
  if (!start_phone(b, &m, 0) || !mount(b, &m)) {
    stop(&m);
    return false;
  }
  std::string dir = m.mnt + "/folder500";
  std::string local = b->root + "/folder500";
  bool ok = timed("ls -l " + dir + " > /dev/null") >= 0;
  std::vector<double> ms, local_ms;
  harness::RunOptions o;
  o.timeout_ms = STEP_MS;
  // In turns, so that a busy moment of the machine falls on both.
  for (int i = 0; ok && i < LS_RUNS; ++i) {
    for (const std::string* d : {&dir, &local}) {
      double start = now_ms();
      harness::RunResult r = harness::run_program("/bin/ls", {"-l", *d}, o);
      (d == &dir ? ms : local_ms).push_back(now_ms() - start);
      ok = ok && r.status == 0 &&
           std::count(r.out.begin(), r.out.end(), '\n') == FOLDER_ENTRIES + 1;
    }
  }
  stop(&m);
  if (!ok) return false;
  double t = median(ms), l = median(local_ms);
  row("3 ls -l of a cached 500-entry folder",
      fmt("%.2f ms", t) + " vs " + fmt("%.2f ms", l) + " on disk = " + fmt("%.2f", t / l),
      fmt("<= %.1f", MAX_LS_RATIO), l > 0 && t <= MAX_LS_RATIO * l);
  return true;
}

bool case_rsync(Bench* b) {
  std::vector<double> ratios, walls;
  uint64_t fetched = 0;
  for (int i = 0; i < b->opt.runs; ++i) {
    Mounted m;
    std::string into = b->work + "/rsync-" + std::to_string(i);
    if (!start_phone(b, &m, PACED_RATE) || !mount(b, &m)) {
      stop(&m);
      return false;
    }
    bool ok = timed("rsync -a " + m.mnt + "/tree/ " + into + "/") >= 0;
    (void)unmount(&m);
    ok = ok && mount(b, &m);
    size_t from = ok ? transcript_lines(m) : 0;
    double t = ok ? timed("rsync -a " + m.mnt + "/tree/ " + into + "/") : -1;
    LineCount lc = count_transcript(m.transcript, from);
    stop(&m);
    if (t < 0) return false;
    fetched += lc.file_gets;
    double line_ms = static_cast<double>(lc.line_bytes) * BITS_PER_BYTE * 1000 / PACED_RATE;
    ratios.push_back(t / line_ms);
    walls.push_back(t);
  }
  double r = median(ratios);
  row("4 second rsync -a of 500 files at 115200",
      fmt("%.2f s, ", median(walls) / 1000) + fmt("%.3f x its listings' line time, ", r) +
          std::to_string(fetched) + " bodies fetched",
      fmt("<= %.1f, none fetched", MAX_RSYNC_RATIO), r <= MAX_RSYNC_RATIO && fetched == 0);
  return true;
}

bool peak_reading(Bench* b, const std::string& name, double* mib) {
  Mounted m;
  if (!start_phone(b, &m, 0) || !mount(b, &m)) {
    stop(&m);
    return false;
  }
  bool ok = timed("cat " + m.mnt + "/" + name + " > /dev/null") >= 0;
  harness::ChildEnd end = unmount(&m);
  stop(&m);
  *mib = static_cast<double>(end.usage.ru_maxrss) / 1024;
  return ok && end.ended;
}

bool case_rss(Bench* b, uint64_t big) {
  double small = 0, large = 0;
  if (!peak_reading(b, "small.bin", &small) || !peak_reading(b, "rss.bin", &large)) return false;
  row("5 peak RSS reading " + fmt("%.0f MiB", static_cast<double>(big) / MIB) + " (cat)",
      fmt("%.1f MiB", large) + " (1 MiB file: " + fmt("%.1f MiB)", small),
      fmt("< %.0f MiB", MAX_RSS_MIB), large < MAX_RSS_MIB);
  return true;
}

// ---- Writing ----

std::string base_name(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The names of the PUTs with a body, each as often as it was sent.
std::multiset<std::string> put_names(const Traffic& t) {
  std::multiset<std::string> names;
  for (const auto& o : t.ops)
    if (o.purpose == Purpose::Put && o.body) names.insert(base_name(o.name));
  return names;
}

std::string rsync_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "note-%03d.txt", i);
  return name;
}

// The folder rsync copies into the mount: small files, whole-second times
// a minute apart, mode 0644.
bool make_rsync_source(const std::string& dir) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  for (int i = 0; i < RSYNC_FILES; ++i) {
    std::string path = dir + "/" + rsync_name(i);
    uint64_t size = RSYNC_SMALLEST + static_cast<uint64_t>(i) * 7919 % RSYNC_SPREAD;
    if (!bench::make_file(path, size, 500 + static_cast<uint64_t>(i))) return false;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms(0644), ec);
    if (!bench::set_time(path, FIRST_TIME + 60 * static_cast<int64_t>(i))) return false;
  }
  return true;
}

// Cases 6 and 7: rsync -a into the mount, then again on a new mount.
bool case_rsync_in(Bench* b) {
  std::string src = b->work + "/notes";
  std::string into = "/notes-in/";
  Mounted m;
  if (!make_rsync_source(src) || !start_phone(b, &m, 0) || !mount(b, &m)) {
    stop(&m);
    return false;
  }
  size_t from = transcript_lines(m);
  double t1 = timed("rsync -a " + src + "/ " + m.mnt + into);
  harness::ChildEnd end1 = unmount(&m);
  Traffic first = read_traffic(m.transcript, from);
  bool ok = t1 >= 0 && end1.ended && mount(b, &m);
  from = ok ? transcript_lines(m) : 0;
  double t2 = ok ? timed("rsync -a " + src + "/ " + m.mnt + into) : -1;
  harness::ChildEnd end2 = ok ? unmount(&m) : harness::ChildEnd();
  Traffic second = read_traffic(m.transcript, from);
  stop(&m);
  if (t2 < 0 || !end2.ended) return false;
  std::multiset<std::string> names = put_names(first), wanted;
  size_t same = 0;
  for (int i = 0; i < RSYNC_FILES; ++i) {
    wanted.insert(rsync_name(i));
    same += bench::same_file(src + "/" + rsync_name(i), b->root + into + rsync_name(i));
  }
  size_t other = 0;
  for (const auto& n : names) other += wanted.count(n) == 0;
  row("6 rsync -a of " + std::to_string(RSYNC_FILES) + " small files into the mount",
      std::to_string(first.count(Purpose::Put)) + " PUTs (" + std::to_string(other) +
          " of other names), " + std::to_string(first.deletes()) + " deletes, " +
          std::to_string(same) + " on the phone whole; " + fmt("%.2f s", t1 / 1000),
      "one PUT per file", names == wanted && first.deletes() == 0 && same == wanted.size());
  row("7 the second rsync -a, on a new mount",
      std::to_string(second.count(Purpose::Put)) + " PUTs, " +
          std::to_string(second.deletes()) + " deletes, " +
          std::to_string(second.count(Purpose::File)) + " bodies fetched; " +
          fmt("%.2f s", t2 / 1000),
      "no PUT, no GET of a body",
      second.count(Purpose::Put) == 0 && second.deletes() == 0 &&
          second.count(Purpose::File) == 0);
  return true;
}

// A text file of `size` bytes in numbered lines, the first SED_FIRST.
bool make_text(const std::string& path, uint64_t size) {
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  for (uint64_t done = 0, n = 1; done < size; ++n) {
    char line[TEXT_LINE + 1];
    snprintf(line, sizeof line, "line %07llu %-*s\n", static_cast<unsigned long long>(n),
             static_cast<int>(TEXT_LINE - 14), "the quick brown fox jumps over the lazy dog");
    size_t len = static_cast<size_t>(std::min<uint64_t>(TEXT_LINE, size - done));
    if (fwrite(line, 1, len, f) != len) break;
    done += len;
  }
  return fclose(f) == 0;
}

std::string head_of(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

struct PacedWrite {
  std::vector<double> ratios, walls;  // ratios to the line time of the GETs and PUTs
  std::vector<double> all_ratios;     // to the line time of all that crossed
  size_t wrong = 0;  // runs with other GETs or PUTs than wanted, or a wrong file
};

// One paced write: `command` on a new mount, timed until the mount ended
// (so the upload is inside); its traffic in *t.
bool paced_write(Bench* b, const std::string& command_on, Traffic* t, double* wall) {
  Mounted m;
  if (!start_phone(b, &m, PACED_RATE) || !mount(b, &m)) {
    stop(&m);
    return false;
  }
  size_t from = transcript_lines(m);
  double start = now_ms();
  bool ok = timed(std::string(command_on).replace(command_on.find("@MNT@"), 5, m.mnt)) >= 0;
  harness::ChildEnd end = unmount(&m);
  *wall = static_cast<double>(end.ended_us) / 1000 - start;
  *t = read_traffic(m.transcript, from);
  stop(&m);
  return ok && end.ended;
}

void add_paced(PacedWrite* p, const Traffic& t, double wall, bool right) {
  uint64_t transfers = t.of(Purpose::File) + t.of(Purpose::Put);
  p->ratios.push_back(transfers > 0 ? wall / bench::line_ms(transfers, PACED_RATE) : 0);
  p->all_ratios.push_back(wall / bench::line_ms(t.total(), PACED_RATE));
  p->walls.push_back(wall);
  p->wrong += !right;
}

// Case 8: sed -i reads the whole file and writes a new one, renamed over it.
bool case_sed(Bench* b, uint64_t size) {
  PacedWrite p;
  std::string file = b->root + "/sed.txt";
  for (int i = 0; i < b->opt.runs; ++i) {
    if (!make_text(file, size)) return false;
    Traffic t;
    double wall = 0;
    if (!paced_write(b, std::string("sed -i 's/^") + SED_FIRST + "/" + SED_CHANGED + "/' @MNT@/sed.txt",
                     &t, &wall))
      return false;
    std::error_code ec;
    bool right = t.count(Purpose::File) == 1 && t.count(Purpose::Put) == 1 && t.deletes() == 0 &&
                 std::filesystem::file_size(file, ec) == size &&
                 head_of(file, sizeof SED_CHANGED - 1) == SED_CHANGED;
    add_paced(&p, t, wall, right);
  }
  double r = median(p.ratios);
  row("8 sed -i of " + fmt("%.2f MiB", static_cast<double>(size) / MIB) + " at 115200",
      fmt("%.1f s, ", median(p.walls) / 1000) + fmt("%.3f x the GET's and PUT's line time", r) +
          fmt(" (%.3f x all that crossed)", median(p.all_ratios)) +
          (p.wrong ? ", " + std::to_string(p.wrong) + " run(s) not one GET and one PUT" : ""),
      fmt("<= %.2f, 1 GET + 1 PUT", MAX_LINE_RATIO), r <= MAX_LINE_RATIO && p.wrong == 0);
  return true;
}

// Case 9: cp of a new file into the mount.
bool case_cp_in(Bench* b, uint64_t size) {
  PacedWrite p;
  std::string src = b->work + "/put.bin";
  if (!bench::make_file(src, size, 9)) return false;
  for (int i = 0; i < b->opt.runs; ++i) {
    std::string name = "put-" + std::to_string(i) + ".bin";
    Traffic t;
    double wall = 0;
    if (!paced_write(b, "cp " + src + " @MNT@/" + name, &t, &wall)) return false;
    bool right = t.count(Purpose::File) == 0 && t.count(Purpose::Put) == 1 && t.deletes() == 0 &&
                 bench::same_file(src, b->root + "/" + name);
    add_paced(&p, t, wall, right);
  }
  double r = median(p.ratios);
  row("9 cp of " + fmt("%.2f MiB", static_cast<double>(size) / MIB) + " into it at 115200",
      fmt("%.1f s, ", median(p.walls) / 1000) + fmt("%.3f x the PUT's line time", r) +
          fmt(" (%.3f x all that crossed)", median(p.all_ratios)) +
          (p.wrong ? ", " + std::to_string(p.wrong) + " run(s) not one PUT of the file" : ""),
      fmt("<= %.2f, 1 PUT", MAX_LINE_RATIO), r <= MAX_LINE_RATIO && p.wrong == 0);
  return true;
}

// Whether our child `pid` still runs; *reaped when it ended and is gone.
bool running(pid_t pid, bool* reaped) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  *reaped = r == pid;
  return r == 0;
}

// Waits (bounded) until the transcript shows a GET of a file begun.
bool wait_for_get(const Mounted& m, size_t from) {
  int64_t deadline = harness::now_ms() + BUSY_START_MS;
  while (harness::now_ms() < deadline) {
    if (read_traffic(m.transcript, from).count(Purpose::File) > 0) return true;
    usleep(10000);
  }
  return false;
}

// Case 10: a cached ls -l while a paced GET holds the line.
bool case_busy_ls(Bench* b) {
  Mounted m;
  if (!start_phone(b, &m, PACED_RATE) || !mount(b, &m)) {
    stop(&m);
    return false;
  }
  std::string dir = m.mnt + "/folder500", local = b->root + "/folder500";
  bool ok = timed("ls -l " + dir + " > /dev/null") >= 0;
  size_t from = transcript_lines(m);
  harness::SpawnOptions so;
  so.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t cat = ok ? harness::spawn({"/bin/cat", m.mnt + "/big.bin"}, so) : -1;
  close(so.stdout_fd);
  ok = cat > 0 && wait_for_get(m, from);
  std::vector<double> ms, local_ms;
  harness::RunOptions o;
  o.timeout_ms = STEP_MS;
  for (int i = 0; ok && i < LS_RUNS; ++i) {
    for (const std::string* d : {&dir, &local}) {
      double start = now_ms();
      harness::RunResult r = harness::run_program("/bin/ls", {"-l", *d}, o);
      (d == &dir ? ms : local_ms).push_back(now_ms() - start);
      ok = ok && r.status == 0 &&
           std::count(r.out.begin(), r.out.end(), '\n') == FOLDER_ENTRIES + 1;
    }
  }
  bool reaped = false;
  bool held = ok && running(cat, &reaped);
  if (cat > 0 && !reaped) {
    kill(cat, SIGKILL);
    (void)harness::wait_child_until(cat, harness::now_ms() + 10000);
  }
  stop(&m);
  if (!ok) return false;
  double t = median(ms), l = median(local_ms);
  row("10 ls -l of a cached 500-entry folder, line busy",
      fmt("%.2f ms", t) + fmt(" (slowest %.2f ms)", *std::max_element(ms.begin(), ms.end())) +
          fmt(" vs %.2f ms on disk", l) + (held ? "" : "; the GET ended before the last ls"),
      fmt("<= %.0f ms, GET still on", MAX_BUSY_LS_MS), held && t <= MAX_BUSY_LS_MS);
  return true;
}

// The mount's peak RSS while `size` bytes are written into it.
bool peak_writing(Bench* b, uint64_t size, double* mib) {
  std::string src = b->work + "/written-" + std::to_string(size) + ".bin";
  std::string name = "written-" + std::to_string(size) + ".bin";
  Mounted m;
  if (!bench::make_file(src, size, size) || !start_phone(b, &m, 0) || !mount(b, &m)) {
    stop(&m);
    return false;
  }
  bool ok = timed("cp " + src + " " + m.mnt + "/" + name) >= 0;
  harness::ChildEnd end = unmount(&m);
  stop(&m);
  *mib = static_cast<double>(end.usage.ru_maxrss) / 1024;
  ok = ok && end.ended && bench::same_file(src, b->root + "/" + name);
  std::error_code ec;
  std::filesystem::remove(src, ec);
  std::filesystem::remove(b->root + "/" + name, ec);
  return ok;
}

bool case_rss_writing(Bench* b, uint64_t large) {
  double small = 0, big = 0;
  if (!peak_writing(b, WRITE_SMALL, &small) || !peak_writing(b, large, &big)) return false;
  double growth = small > 0 ? big / small : 0;
  row("11 peak RSS writing " + fmt("%.0f MiB", static_cast<double>(large) / MIB) + " (cp in)",
      fmt("%.1f MiB", big) + fmt(" (1 MiB: %.1f MiB) = ", small) + fmt("%.2f", growth),
      fmt("flat, <= %.2f x", MAX_RSS_GROWTH), growth > 0 && growth <= MAX_RSS_GROWTH);
  return true;
}

// The bytes on disk of the write copies in the mount's cache folder below
// `tmp` (the one vorn_mount.* folder there).
uint64_t copies_on_disk(const std::string& tmp) {
  uint64_t n = 0;
  DIR* top = opendir(tmp.c_str());
  if (top == nullptr) return 0;
  for (dirent* e; (e = readdir(top)) != nullptr;) {
    if (std::string(e->d_name).rfind(CACHE_FOLDER_TAG, 0) != 0) continue;
    std::string dir = tmp + "/" + e->d_name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    for (dirent* f; (f = readdir(d)) != nullptr;) {
      struct stat st;
      if (std::string(f->d_name).rfind(COPY_PREFIX, 0) != 0) continue;
      if (lstat((dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        n += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    closedir(d);
  }
  closedir(top);
  return n;
}

// Case 12: files written faster than the line sends them, the cache
// folder sampled from the first write to the mount's end.
bool case_disk(Bench* b, uint64_t file, uint64_t bound) {
  std::string tmp = b->dir + "/tmp-disk", src = b->work + "/disk.bin";
  std::error_code made;
  std::filesystem::create_directories(tmp, made);
  Mounted m;
  if (!bench::make_file(src, file, 12) || !start_phone(b, &m, DISK_RATE) ||
      !mount(b, &m, {"--cache-size", std::to_string(bound)}, {"TMPDIR=" + tmp})) {
    stop(&m);
    return false;
  }
  std::atomic<bool> done{false};
  uint64_t peak = 0, samples = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, copies_on_disk(tmp));
      ++samples;
      usleep(SAMPLE_US);
    }
  });
  std::string loop = "for i in $(seq " + std::to_string(DISK_FILES) + "); do cp " + src + " " +
                     m.mnt + "/disk-$i.bin || exit 1; done";
  bool ok = timed(loop) >= 0;
  harness::ChildEnd end = unmount(&m);
  done = true;
  sampler.join();
  stop(&m);
  size_t whole = 0;
  for (int i = 1; i <= DISK_FILES; ++i)
    whole += bench::same_file(src, b->root + "/disk-" + std::to_string(i) + ".bin");
  if (!ok || !end.ended || whole != DISK_FILES) {
    fprintf(stderr, "vorn_mount_bench: 12: %zu of %d files reached the phone whole\n", whole,
            DISK_FILES);
    return false;
  }
  double limit = static_cast<double>(bound + file) / MIB;
  row("12 disk of the write copies, --cache-size " + fmt("%.1f MiB", static_cast<double>(bound) / MIB),
      fmt("peak %.2f MiB", static_cast<double>(peak) / MIB) + " writing " +
          std::to_string(DISK_FILES) + fmt(" x %.2f MiB", static_cast<double>(file) / MIB) +
          " (" + std::to_string(samples) + " samples)",
      fmt("<= %.2f MiB", limit), static_cast<double>(peak) / MIB <= limit);
  return true;
}

// ---- Set-up ----

bool fill_root(Bench* b, uint64_t big, uint64_t rss) {
  bool ok = make_file(b->root + "/big.bin", big) &&
            make_file(b->root + "/paced.bin", b->opt.paced_size) &&
            make_file(b->root + "/small.bin", MIB) && make_file(b->root + "/rss.bin", rss);
  for (int i = 0; ok && i < FOLDER_ENTRIES; ++i)
    ok = make_file(b->root + "/folder500/entry-" + std::to_string(i) + ".txt", 100);
  for (int i = 0; ok && i < FOLDER_ENTRIES; ++i)
    ok = make_file(b->root + "/tree/f" + std::to_string(i % TREE_FOLDERS) + "/file-" +
                       std::to_string(i) + ".txt",
                   200);
  return ok;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o->quick = true;
      o->runs = 1;
      if (!o->paced_given) o->paced_size = QUICK_PACED;
    } else if (a == "--runs" && i + 1 < argc) {
      o->runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--paced-size" && i + 1 < argc) {
      o->paced_size = std::strtoull(argv[++i], nullptr, 10);
      o->paced_given = true;
    } else {
      fprintf(stderr, "usage: vorn_mount_bench [--quick] [--runs N] [--paced-size BYTES]\n");
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (!parse(argc, argv, &b.opt)) return 2;
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    const char* ci = std::getenv("CI");
    bool under_ci = ci != nullptr && std::string(ci) == "true";
    printf("vorn_mount_bench: no /dev/fuse%s\n", under_ci ? " (under CI=true: a failure)" : ", skipped");
    return under_ci ? 1 : 0;
  }
  b.dir = harness::make_temp_dir("mount-bench");
  b.root = b.dir + "/root";
  b.work = b.dir + "/work";
  std::filesystem::create_directories(b.work);
  uint64_t big = b.opt.quick ? 256 * KIB : 4 * MIB;
  uint64_t rss = b.opt.quick ? 4 * MIB : 64 * MIB;
  if (b.dir.empty() || !fill_root(&b, big, rss)) {
    fprintf(stderr, "vorn_mount_bench: could not make the served files\n");
    return 2;
  }
  uint64_t sed = b.opt.quick ? QUICK_PACED : SED_SIZE;
  uint64_t put = b.opt.paced_given || b.opt.quick ? b.opt.paced_size : PUT_SIZE;
  bool ok = case_unpaced(&b, big) && case_paced(&b) && case_ls(&b) && case_rsync(&b) &&
            case_rss(&b, rss) && case_rsync_in(&b) && case_sed(&b, sed) && case_cp_in(&b, put) &&
            case_busy_ls(&b) &&
            case_rss_writing(&b, b.opt.quick ? QUICK_WRITE_LARGE : WRITE_LARGE) &&
            case_disk(&b, b.opt.quick ? QUICK_DISK_FILE : DISK_FILE,
                      b.opt.quick ? QUICK_DISK_BOUND : DISK_BOUND);
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  printf("vorn_mount %s, median of %d run(s)%s\n", VORN_BUILD_TYPE, b.opt.runs,
         b.opt.quick ? " (quick: small files)" : "");
  for (const auto& r : rows)
    printf("  %-50s %-58s target %-20s %s\n", r.what.c_str(), r.figure.c_str(), r.target.c_str(),
           r.met ? "met" : "MISSED");
  if (!ok) fprintf(stderr, "vorn_mount_bench: a run failed\n");
  return ok ? 0 : 1;
}
