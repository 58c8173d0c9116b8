// vorn_update_bench: what a second backup of a phone costs. The real
// vorn_get fetches a folder of many small files from the emulated phone
// paced at 115200 bit/s (case 11a, the first run: every file), then runs
// again with -u into the folder that run left (case 11b: nothing changed,
// so only the listings and the session cross the line), and prints the
// median figures of each against its target:
//   11a  wall <= 2 x the line time of the files' bytes
//   11b  wall <= 1.1 x the line time of everything that crossed the line
//        (the listings and the session), counted from the phone's transcript
//
//   vorn_update_bench [--quick] [--runs N] [--case N]... [--keep]
//
// Every run gets a phone of its own (started and stopped outside the timed
// span). A run counts only when both programs exit with 0, the first left
// every file identical with the phone's time, and the second asked for no
// file and said so ("fetched 0, skipped N"). --case picks nothing unless it
// names 11 (so scripts/bench can pass its own --case on). Exit status: 0
// when every run worked (a missed target does not fail it), 1 when a run
// failed, 2 for a wrong command line or a failed set-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/harness.h"
#include "tests/support/wire.h"

namespace {

constexpr long RATE = 115200;
constexpr int FULL_FILES = 500;
constexpr int QUICK_FILES = 20;
constexpr int FULL_RUNS = 5;
constexpr uint64_t SMALLEST = 200, SPREAD = 1801;  // bytes of a file
constexpr int64_t FIRST_TIME = 1600000000;         // the files' times, a minute apart
constexpr double MAX_FIRST_RATIO = 2.0;
constexpr double MAX_UPDATE_RATIO = 1.1;
constexpr int RUN_LIMIT_S = 600;  // reached only by a hung run

struct Options {
  bool quick = false;
  int runs = FULL_RUNS;
  bool runs_given = false;
  bool wanted = true;
  bool keep = false;
};

struct Figures {
  double wall = 0;
  double line = 0;  // everything that crossed the line, at RATE
  uint64_t requests = 0;
};

struct Tree {
  std::string root;  // what the phone serves
  std::vector<std::string> files;
  uint64_t body = 0;
};

double now_s() { return static_cast<double>(harness::now_us()) * 1e-6; }

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int64_t mtime_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

bool make_tree(Tree* t, int n) {
  std::string folder = t->root + "/camera";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "DSC%05d%s", i, i % 4 ? ".jpg" : "_note.txt");
    uint64_t size = SMALLEST + static_cast<uint64_t>(i) * 7919 % SPREAD;
    std::string path = folder + "/" + name;
    if (!bench::make_file(path, size, 1000 + static_cast<uint64_t>(i))) return false;
    if (!bench::set_time(path, FIRST_TIME + 60 * static_cast<int64_t>(i))) return false;
    t->files.push_back(name);
    t->body += size;
  }
  return true;
}

// One program run against a fresh paced phone; false with a message.
bool run_program(const Tree& t, const std::vector<std::string>& options, const std::string& work,
                 Figures* f, std::string* err_text) {
  std::string transcript = work + ".transcript";
  std::filesystem::remove(transcript);
  harness::PhoneProcess ph;
  if (!harness::phone_start(
          &ph, {"--root", t.root, "--rate", std::to_string(RATE), "--transcript", transcript},
          {.transcript = false})) {
    fprintf(stderr, "vorn_update_bench: the phone did not start\n");
    return false;
  }
  std::vector<std::string> argv{VORN_GET_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {ph.device, "camera"});
  std::string err = work + ".err";
  harness::SpawnOptions so;
  so.cwd = work;
  so.stderr_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  so.own_group = true;
  double start = now_s();
  pid_t pid = so.stderr_fd >= 0 ? harness::spawn(argv, so) : -1;
  if (so.stderr_fd >= 0) close(so.stderr_fd);
  harness::ChildEnd ex =
      pid > 0 ? harness::wait_child_until(pid, harness::now_ms() + RUN_LIMIT_S * 1000, true)
              : harness::ChildEnd();
  harness::phone_stop(&ph);
  f->wall = static_cast<double>(ex.ended_us) * 1e-6 - start;
  bench::LineCount lc = bench::count_transcript(transcript);
  f->line = static_cast<double>(lc.line_bytes) * bench::BITS_PER_BYTE / static_cast<double>(RATE);
  f->requests = lc.responses;
  *err_text = read_text(err);
  if (pid > 0 && ex.ended && ex.status == 0) return true;
  fprintf(stderr, "vorn_update_bench: vorn_get %s: %s\n  its stderr: %s", options.back().c_str(),
          ex.ended ? "failed" : "killed", err_text->c_str());
  return false;
}

// The first run and the update after it, in a fresh folder.
bool run_pair(const Tree& t, const std::string& work, Figures* first, Figures* update) {
  std::filesystem::create_directories(work);
  std::string err;
  if (!run_program(t, {"-q", "-r"}, work, first, &err)) return false;
  size_t wrong = 0;
  for (size_t i = 0; i < t.files.size(); ++i) {
    std::string local = work + "/camera/" + t.files[i];
    if (!bench::same_file(t.root + "/camera/" + t.files[i], local) ||
        mtime_of(local) != FIRST_TIME + 60 * static_cast<int64_t>(i))
      ++wrong;
  }
  if (wrong > 0) {
    fprintf(stderr,
            "vorn_update_bench: 11a: %zu files missing, different or not of the phone's time\n",
            wrong);
    return false;
  }
  if (!run_program(t, {"-r", "-u"}, work, update, &err)) return false;
  std::string said = "fetched 0, skipped " + std::to_string(t.files.size()) + "\n";
  auto asked = static_cast<size_t>(bench::count_transcript(work + ".transcript").file_gets);
  if (err != said || asked != 0) {
    fprintf(stderr, "vorn_update_bench: 11b: %zu files asked for; it said: %s", asked, err.c_str());
    return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool parse(int argc, char** argv, Options* o) {
  bool case_given = false, eleven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o->quick = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--trace") {
      // vorn_bench's: these runs are never traced.
    } else if (a == "--runs" && i + 1 < argc) {
      o->runs = atoi(argv[++i]);
      o->runs_given = true;
      if (o->runs < 1) return false;
    } else if (a == "--case" && i + 1 < argc) {
      std::string id = argv[++i];
      case_given = true;
      eleven = eleven || id.rfind("11", 0) == 0;
    } else {
      return false;
    }
  }
  if (o->quick && !o->runs_given) o->runs = 1;
  o->wanted = !case_given || eleven;
  return true;
}

std::string ratio_text(double wall, double line) {
  char text[64];
  snprintf(text, sizeof text, "%.3f (%.2f s / %.2f s)", line > 0 ? wall / line : 0, wall, line);
  return text;
}

void print(const Tree& t, int runs, int ok, const std::vector<Figures>& firsts,
           const std::vector<Figures>& updates) {
  auto field = [](const std::vector<Figures>& v, double Figures::*m) {
    std::vector<double> out;
    for (const auto& f : v) out.push_back(f.*m);
    return median(out);
  };
  double bytes_line =
      static_cast<double>(t.body) * bench::BITS_PER_BYTE / static_cast<double>(RATE);
  double w1 = field(firsts, &Figures::wall), l1 = field(firsts, &Figures::line);
  double w2 = field(updates, &Figures::wall), l2 = field(updates, &Figures::line);
  printf("\nvorn update benchmarks: %zu files, %llu bytes, at %ld bit/s; median of %d of %d runs\n",
         t.files.size(), static_cast<unsigned long long>(t.body), RATE, ok, runs);
  printf("%-4s %-36s %10s %10s %11s\n", "case", "what", "wall", "line", "wall/line");
  printf("%-4s %-36s %9.3fs %9.3fs %11.3f\n", "11a", "vorn_get -r (first run)", w1, l1,
         l1 > 0 ? w1 / l1 : 0);
  printf("%-4s %-36s %9.3fs %9.3fs %11.3f\n", "11b", "vorn_get -r -u (nothing changed)", w2, l2,
         l2 > 0 ? w2 / l2 : 0);
  printf("\n%-58s %-28s %s\n", "target", "measured", "met");
  printf("%-58s %-28s %s\n", "11a first run wall <= 2 x line time of its files' bytes",
         ratio_text(w1, bytes_line).c_str(),
         ok > 0 && w1 <= MAX_FIRST_RATIO * bytes_line ? "yes" : "NO");
  printf("%-58s %-28s %s\n", "11b -u wall <= 1.1 x line time (listings and session)",
         ratio_text(w2, l2).c_str(), ok > 0 && w2 <= MAX_UPDATE_RATIO * l2 ? "yes" : "NO");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fputs("usage: vorn_update_bench [--quick] [--runs N] [--case N]... [--keep]\n", stderr);
    return 2;
  }
  if (!o.wanted) return 0;
  std::string dir = harness::make_temp_dir("bench-update");
  if (dir.empty()) return 2;
  Tree t;
  t.root = dir + "/root";
  if (!make_tree(&t, o.quick ? QUICK_FILES : FULL_FILES)) {
    fprintf(stderr, "vorn_update_bench: could not make the served folder\n");
    return 2;
  }
  std::vector<Figures> firsts, updates;
  int ok = 0;
  for (int i = 0; i < o.runs; ++i) {
    Figures first, update;
    if (!run_pair(t, dir + "/run-" + std::to_string(i), &first, &update)) continue;
    ++ok;
    firsts.push_back(first);
    updates.push_back(update);
  }
  print(t, o.runs, ok, firsts, updates);
  if (o.keep) {
    fprintf(stderr, "vorn_update_bench: files kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return ok == o.runs ? 0 : 1;
}
