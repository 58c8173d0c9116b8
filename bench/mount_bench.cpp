// vorn_mount_bench: vorn_mount on a real FUSE mount of the emulated phone,
// the figures printed beside their targets.
//
//   vorn_mount_bench [--quick] [--runs N] [--paced-size BYTES]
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
//
// Without /dev/fuse it says so and exits 0 (under CI=true: 1). Exit status:
// 0 when every run worked (a missed target does not fail it: this is a
// benchmark, not a timed test), 1 when a run failed, 2 for a wrong command
// line or a set-up that failed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/harness.h"

namespace {

using bench::count_transcript;
using bench::LineCount;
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

// Targets.
constexpr double MIN_GET_SHARE = 0.8;
constexpr double MAX_LINE_RATIO = 1.05;
constexpr double MAX_LS_RATIO = 1.5;  // cached folder over the same folder on disk
constexpr double MAX_RSYNC_RATIO = 1.2;
constexpr double MAX_RSS_MIB = 16.0;

struct Options {
  bool quick = false;
  int runs = FULL_RUNS;
  uint64_t paced_size = MIB;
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

bool mount(Bench* b, Mounted* m) {
  static int n = 0;
  m->mnt = b->dir + "/mnt-" + std::to_string(++n);
  m->err = m->mnt + ".err";
  std::filesystem::create_directories(m->mnt);
  harness::SpawnOptions so;
  so.stderr_fd = open(m->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  so.parent_death_signal = SIGKILL;
  so.in_child = reset_peak_memory;
  m->pid = harness::spawn({VORN_MOUNT_PATH, "-f", m->phone.device, m->mnt}, so);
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
  harness::ChildEnd end = harness::wait_child_until(m->pid, harness::now_ms() + 30000);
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
      o->paced_size = 16 * KIB;
    } else if (a == "--runs" && i + 1 < argc) {
      o->runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--paced-size" && i + 1 < argc) {
      o->paced_size = std::strtoull(argv[++i], nullptr, 10);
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
  bool ok = case_unpaced(&b, big) && case_paced(&b) && case_ls(&b) && case_rsync(&b) &&
            case_rss(&b, rss);
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  printf("vorn_mount %s, median of %d run(s)%s\n", VORN_BUILD_TYPE, b.opt.runs,
         b.opt.quick ? " (quick: small files)" : "");
  for (const auto& r : rows)
    printf("  %-44s %-58s target %-20s %s\n", r.what.c_str(), r.figure.c_str(), r.target.c_str(),
           r.met ? "met" : "MISSED");
  if (!ok) fprintf(stderr, "vorn_mount_bench: a run failed\n");
  return ok ? 0 : 1;
}
