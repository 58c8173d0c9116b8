// vorn_move_bench: what a move on the phone costs where the phone moves
// itself. The real vorn_mv renames a 1 MiB file on the emulated phone with
// ACTION (--action), paced at 115200 bit/s, and the runner prints the
// median of its figures against the targets, as ratios of the same run:
//   requests  exactly one ACTION, and no byte of the file on the line (no
//             GET or PUT of it)
//   wall      under 1 % of what a copy through the computer needs at
//             least: the file's bytes twice over the line at 115200 bit/s
//             (with --through the runner also times that copy itself, on
//             a phone without ACTION, and compares with it)
//
//   vorn_move_bench [--quick] [--runs N] [--through]
//
// Every run gets a phone and a file of its own. A run counts only when
// vorn_mv exits with 0 and the file is whole under its new name, gone
// under its old. --quick: a 64 KiB file, one run. Exit status: 0 when
// every run worked (a missed target does not fail it), 1 when a run
// failed, 2 for a wrong command line or a failed set-up.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/harness.h"
#include "tests/support/wire.h"

namespace {

constexpr long RATE = 115200;
constexpr uint64_t FULL_SIZE = 1024 * 1024;
constexpr uint64_t QUICK_SIZE = 64 * 1024;
constexpr int FULL_RUNS = 5;
constexpr double MAX_RATIO = 0.01;
constexpr int RUN_LIMIT_S = 900;  // a copy through at the rate takes about 3 min
constexpr uint8_t OP_ACTION = 0x86;

struct Options {
  bool quick = false;
  int runs = FULL_RUNS;
  bool through = false;
};

struct Figures {
  double wall = 0;
  uint64_t actions = 0;
  uint64_t file_requests = 0;  // GETs of the file, PUTs
};

double now_s() { return static_cast<double>(harness::now_us()) * 1e-6; }

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      o->quick = true;
      o->runs = 1;
    } else if (std::strcmp(argv[i], "--through") == 0) {
      o->through = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      o->runs = std::atoi(argv[++i]);
      if (o->runs < 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The ACTIONs and the requests that carry the file or change it some
// other way (a GET that names it, any PUT) in a transcript.
void count_requests(const std::string& path, Figures* f) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "req ", 4) != 0) continue;
    unsigned op = 0;
    if (std::sscanf(line + 4, "%2x", &op) != 1) continue;
    if (op == OP_ACTION) ++f->actions;
    std::string req = wire::from_hex(line + 4);
    if (wire::names_a_file(req) || op == wire::OP_PUT || op == wire::OP_PUT_FINAL)
      ++f->file_requests;
  }
  std::fclose(in);
}

// One vorn_mv of the file on a fresh paced phone (with ACTION or not).
bool run_move(const std::string& dir, uint64_t size, bool action, int n, Figures* f) {
  std::string root = dir + "/root-" + std::to_string(n) + (action ? "" : "-through");
  std::filesystem::create_directories(root);
  if (!bench::make_file(root + "/a.bin", size, 7)) return false;
  std::string transcript = root + ".transcript";
  harness::PhoneProcess ph;
  std::vector<std::string> args = {"--root", root, "--rate", std::to_string(RATE),
                                   "--transcript", transcript};
  if (action) args.push_back("--action");
  if (!harness::phone_start(&ph, args, {.transcript = false})) {
    std::fprintf(stderr, "vorn_move_bench: the phone did not start\n");
    return false;
  }
  harness::SpawnOptions so;
  so.own_group = true;
  double start = now_s();
  pid_t pid = harness::spawn({VORN_MV_PATH, "-q", ph.device, "a.bin", "b.bin"}, so);
  harness::ChildEnd ex =
      pid > 0 ? harness::wait_child_until(pid, harness::now_ms() + RUN_LIMIT_S * 1000, true)
              : harness::ChildEnd();
  harness::phone_stop(&ph);
  f->wall = static_cast<double>(ex.ended_us) * 1e-6 - start;
  count_requests(transcript, f);
  std::string expected = dir + "/expected.bin";
  bool whole = bench::make_file(expected, size, 7) && bench::same_file(expected, root + "/b.bin") &&
               !std::filesystem::exists(root + "/a.bin");
  if (pid > 0 && ex.ended && ex.status == 0 && whole) return true;
  std::fprintf(stderr, "vorn_move_bench: vorn_mv %s\n",
               !ex.ended ? "was killed" : ex.status != 0 ? "failed" : "left the file not whole");
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fputs("usage: vorn_move_bench [--quick] [--runs N] [--through]\n", stderr);
    return 2;
  }
  std::string dir = harness::make_temp_dir("bench-move");
  if (dir.empty()) return 2;
  uint64_t size = o.quick ? QUICK_SIZE : FULL_SIZE;
  // What no copy through the computer can beat: the bytes down and up again.
  double through_line =
      2.0 * static_cast<double>(size) * bench::BITS_PER_BYTE / static_cast<double>(RATE);
  std::vector<double> walls;
  uint64_t most_actions = 0, file_requests = 0;
  int ok = 0;
  for (int i = 0; i < o.runs; ++i) {
    Figures f;
    if (!run_move(dir, size, true, i, &f)) continue;
    ++ok;
    walls.push_back(f.wall);
    most_actions = std::max(most_actions, f.actions);
    file_requests += f.file_requests;
  }
  double wall = median(walls);
  std::printf("vorn_mv of %llu bytes with ACTION at %ld bit/s (%s, %d of %d runs)\n",
              static_cast<unsigned long long>(size), RATE, VORN_BUILD_TYPE, ok, o.runs);
  std::printf("  requests: %llu ACTION, %llu of the file's bytes  (target: 1 and 0) %s\n",
              static_cast<unsigned long long>(most_actions),
              static_cast<unsigned long long>(file_requests),
              most_actions == 1 && file_requests == 0 ? "met" : "MISSED");
  std::printf("  wall: %.3f s = %.4f of the %.1f s a copy through needs on the line "
              "(target < %.2f) %s\n",
              wall, wall / through_line, through_line, MAX_RATIO,
              wall / through_line < MAX_RATIO ? "met" : "MISSED");
  bool through_ok = true;
  if (o.through) {
    Figures f;
    through_ok = run_move(dir, size, false, 0, &f);
    if (through_ok)
      std::printf("  the copy through itself: %.1f s; ACTION's wall %.4f of it\n", f.wall,
                  wall / f.wall);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok == o.runs && through_ok ? 0 : 1;
}
