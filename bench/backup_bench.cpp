// vorn_backup_bench: what vorn_backup costs against the emulated phone,
// the figures printed beside their targets.
//
//   vorn_backup_bench [--quick] [--runs N] [--keep]
//
// Cases:
//   1  a second backup of an unchanged phone with 500 files (five camera
//      folders) and the sample's telecom/ folder, at 115200 bit/s, into the
//      folder a first backup (unpaced, not timed) left: no file body and no
//      IrMC object fetched again, and the wall time (fork to exit) at most
//      1.2 x the line time of its listings (with their SETPATHs) and its
//      change counters (IrMC's cc.log and info files, when the backup reads
//      them; without the IrMC part there are none), counted from the
//      phone's transcript. So the rest (the session, the identity, the
//      phone's eight messages read again) must fit in the 0.2. The row also
//      gives the ratio to all that crossed. Median over the runs, each with
//      phones of its own.
//   2  the backup's peak RSS for the messages of a phone with 100 and with
//      5,000 more stored (the phone's --messages N; --only messages), side by
//      side: flat when the larger is at most 1.25 x the smaller. Each run
//      must keep every message, decoded.
// --quick: one run (the whole benchmark takes seconds: its sizes stay).
//
// Exit status: 0 when every run worked (a missed target does not fail it:
// this is a benchmark, not a timed test), 1 when a run failed, 2 for a
// wrong command line or a set-up that failed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/harness.h"

namespace {

using bench::Purpose;
using bench::Traffic;

constexpr long RATE = 115200;
constexpr int FILES = 500;
constexpr int FOLDERS = 5;
constexpr int FULL_RUNS = 3;
constexpr uint64_t SMALLEST = 200, SPREAD = 1801;  // bytes of a file
constexpr int64_t FIRST_TIME = 1600000000;         // the files' times, a minute apart
constexpr long FEW_MESSAGES = 100, MANY_MESSAGES = 5000;
constexpr size_t BUILT_IN_MESSAGES = 8;  // the emulated phone's own, beside --messages
constexpr int RUN_LIMIT_MS = 600000;     // reached only by a hung run
constexpr double MAX_SECOND_RATIO = 1.2;
constexpr double MAX_RSS_GROWTH = 1.25;

struct Options {
  bool quick = false;
  int runs = FULL_RUNS;
  bool runs_given = false;
  bool keep = false;
};

struct Row {
  std::string what, figure, target;
  bool met;
};
std::vector<Row> rows;

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The phone's files: FOLDERS camera folders of small files, and the
// sample's telecom/ folder (its IrMC objects, as far as the sample has any).
bool make_root(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    char name[64];
    snprintf(name, sizeof name, "DCIM/%03dPHOTO/DSC%05d.jpg", 100 + i % FOLDERS, i);
    std::string path = root + "/" + name;
    std::error_code made;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
    uint64_t size = SMALLEST + static_cast<uint64_t>(i) * 7919 % SPREAD;
    if (!bench::make_file(path, size, 3000 + static_cast<uint64_t>(i))) return false;
    if (!bench::set_time(path, FIRST_TIME + 60 * static_cast<int64_t>(i))) return false;
  }
  std::error_code ec;
  std::string telecom = std::string(VORN_SAMPLE_DIR) + "/telecom";
  if (std::filesystem::is_directory(telecom, ec))
    std::filesystem::copy(telecom, root + "/telecom", std::filesystem::copy_options::recursive, ec);
  return !ec;
}

struct Backup {
  bool ok = false;
  double wall_ms = 0;
  double rss_mib = 0;
  std::string err;  // its standard error
};

// vorn_backup ARGS DEVICE DIR against a phone of its own started with
// `phone_args`; the transcript (when not empty) gets what crossed.
Backup run_backup(const std::string& root, const std::vector<std::string>& phone_args,
                  const std::vector<std::string>& args, const std::string& dir,
                  const std::string& transcript) {
  Backup b;
  std::vector<std::string> pargs = {"--root", root};
  pargs.insert(pargs.end(), phone_args.begin(), phone_args.end());
  if (!transcript.empty()) pargs.insert(pargs.end(), {"--transcript", transcript});
  harness::PhoneProcess ph;
  if (!harness::phone_start(&ph, pargs, {.transcript = false})) {
    fprintf(stderr, "vorn_backup_bench: the phone did not start\n");
    return b;
  }
  std::vector<std::string> argv = {VORN_BACKUP_PATH, "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {ph.device, dir});
  std::string err = dir + ".err";
  harness::SpawnOptions so;
  so.stderr_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  so.own_group = true;
  so.in_child = bench::reset_peak_memory;
  int64_t start = harness::now_us();
  pid_t pid = so.stderr_fd >= 0 ? harness::spawn(argv, so) : -1;
  if (so.stderr_fd >= 0) close(so.stderr_fd);
  harness::ChildEnd end = pid > 0
                              ? harness::wait_child_until(pid, harness::now_ms() + RUN_LIMIT_MS, true)
                              : harness::ChildEnd();
  harness::phone_stop(&ph);
  b.wall_ms = static_cast<double>(end.ended_us - start) / 1000;
  b.rss_mib = static_cast<double>(end.usage.ru_maxrss) / 1024;
  b.err = read_text(err);
  b.ok = pid > 0 && end.ended && end.status == 0;
  if (!b.ok)
    fprintf(stderr, "vorn_backup_bench: vorn_backup %s: status %d\n  its stderr: %s",
            dir.c_str(), end.status, b.err.c_str());
  return b;
}

// How many of the phone's files the backup holds, each identical.
int files_kept(const std::string& root, const std::string& dir, int files) {
  int same = 0;
  for (int i = 0; i < files; ++i) {
    char name[64];
    snprintf(name, sizeof name, "DCIM/%03dPHOTO/DSC%05d.jpg", 100 + i % FOLDERS, i);
    same += bench::same_file(root + "/" + name, dir + "/files/" + name);
  }
  return same;
}

struct Second {
  double wall = 0, line = 0, walk = 0, counters = 0, messages = 0;
  size_t bodies = 0, objects = 0;
};

bool second_backup(const std::string& root, const std::string& work, int files, Second* s) {
  std::error_code made;
  std::filesystem::create_directories(work, made);
  std::string dir = work + "/backup", transcript = work + "/transcript";
  if (!run_backup(root, {}, {}, dir, "").ok) return false;
  int kept = files_kept(root, dir, files);
  if (kept != files) {
    fprintf(stderr, "vorn_backup_bench: 1: the first backup kept %d of %d files\n", kept, files);
    return false;
  }
  Backup b = run_backup(root, {"--rate", std::to_string(RATE)}, {}, dir, transcript);
  if (!b.ok) return false;
  Traffic t = bench::read_traffic(transcript);
  s->wall = b.wall_ms;
  s->line = bench::line_ms(t.total(), RATE);
  s->walk = bench::line_ms(t.of(Purpose::Walk), RATE);
  s->counters = bench::line_ms(t.of(Purpose::Counter), RATE);
  s->messages = bench::line_ms(t.of(Purpose::Messages), RATE);
  s->bodies = t.count(Purpose::File);
  s->objects = t.count(Purpose::Irmc);
  return true;
}

bool case_second(const std::string& dir, const Options& o) {
  int files = FILES;
  std::string root = dir + "/root";
  if (!make_root(root, files)) {
    fprintf(stderr, "vorn_backup_bench: could not make the phone's files\n");
    return false;
  }
  std::vector<Second> runs;
  for (int i = 0; i < o.runs; ++i) {
    Second s;
    if (!second_backup(root, dir + "/second-" + std::to_string(i), files, &s)) return false;
    runs.push_back(s);
  }
  auto field = [&](double Second::*m) {
    std::vector<double> v;
    for (const auto& s : runs) v.push_back(s.*m);
    return median(v);
  };
  std::vector<double> ratios, all_ratios;
  size_t bodies = 0, objects = 0;
  for (const auto& s : runs) {
    double needed = s.walk + s.counters;
    ratios.push_back(needed > 0 ? s.wall / needed : 0);
    all_ratios.push_back(s.line > 0 ? s.wall / s.line : 0);
    bodies += s.bodies;
    objects += s.objects;
  }
  double r = median(ratios);
  rows.push_back(
      {"1 second backup of " + std::to_string(files) + " unchanged files at 115200",
       fmt("%.2f s, ", field(&Second::wall) / 1000) +
           fmt("%.3f x the line time of listings ", r) +
           fmt("(%.2f s) and counters ", field(&Second::walk) / 1000) +
           fmt("(%.2f s); ", field(&Second::counters) / 1000) +
           fmt("%.3f x all that crossed, ", median(all_ratios)) +
           fmt("messages %.2f s; ", field(&Second::messages) / 1000) + std::to_string(bodies) +
           " bodies, " + std::to_string(objects) + " IrMC objects fetched",
       fmt("<= %.1f, none fetched", MAX_SECOND_RATIO),
       r <= MAX_SECOND_RATIO && bodies == 0 && objects == 0});
  return true;
}

// The backup's peak RSS for the messages of a phone with `n` more stored.
bool messages_peak(const std::string& dir, long n, double* mib) {
  std::string root = dir + "/empty", into = dir + "/messages-" + std::to_string(n);
  std::error_code made;
  std::filesystem::create_directories(root, made);
  Backup b = run_backup(root, {"--messages", std::to_string(n)}, {"--only", "messages"}, into, "");
  *mib = b.rss_mib;
  if (!b.ok) return false;
  std::ifstream in(into + "/messages/messages.jsonl");
  size_t lines = 0, bad = 0;
  for (std::string l; std::getline(in, l); ++lines)
    bad += l.find("\"decoded\":false") != std::string::npos ||
           l.find("\"reason\"") != std::string::npos;
  if (lines == BUILT_IN_MESSAGES + static_cast<size_t>(n) && bad == 0) return true;
  fprintf(stderr, "vorn_backup_bench: 2: %zu messages kept (%zu not decoded) of %zu\n", lines, bad,
          BUILT_IN_MESSAGES + static_cast<size_t>(n));
  return false;
}

bool case_messages(const std::string& dir) {
  long many = MANY_MESSAGES;
  double few_mib = 0, many_mib = 0;
  if (!messages_peak(dir, FEW_MESSAGES, &few_mib) || !messages_peak(dir, many, &many_mib))
    return false;
  double growth = few_mib > 0 ? many_mib / few_mib : 0;
  bool flat = growth > 0 && growth <= MAX_RSS_GROWTH;
  rows.push_back({"2 peak RSS, messages of " + std::to_string(FEW_MESSAGES) + " and " +
                      std::to_string(many),
                  fmt("%.1f MiB", few_mib) + fmt(" and %.1f MiB = ", many_mib) +
                      fmt("%.2f", growth) + (flat ? ", flat" : ", not flat"),
                  fmt("flat, <= %.2f x", MAX_RSS_GROWTH), flat});
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o->quick = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--runs" && i + 1 < argc) {
      o->runs = std::atoi(argv[++i]);
      o->runs_given = true;
      if (o->runs < 1) return false;
    } else {
      return false;
    }
  }
  if (o->quick && !o->runs_given) o->runs = 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fputs("usage: vorn_backup_bench [--quick] [--runs N] [--keep]\n", stderr);
    return 2;
  }
  std::string dir = harness::make_temp_dir("bench-backup");
  if (dir.empty()) return 2;
  bool ok = case_second(dir, o) && case_messages(dir);
  printf("vorn_backup %s, median of %d run(s)%s\n", VORN_BUILD_TYPE, o.runs,
         o.quick ? " (quick)" : "");
  for (const auto& r : rows)
    printf("  %-50s %-58s target %-20s %s\n", r.what.c_str(), r.figure.c_str(), r.target.c_str(),
           r.met ? "met" : "MISSED");
  fflush(stdout);
  if (o.keep) {
    fprintf(stderr, "vorn_backup_bench: files kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (!ok) fprintf(stderr, "vorn_backup_bench: a run failed\n");
  return ok ? 0 : 1;
}
