// vorn_walk_bench: the memory of vorn_get -r over a wide and deep tree.
//
//   vorn_walk_bench [--entries N] [--levels D] [--keep]
//
// Builds a tree of D levels below a folder "top" (default 4), each level
// holding N entries (default 30000): N - 1 empty files and the folder of
// the next level. The emulated phone serves it; vorn_get -q -r -o out
// fetches it whole. Printed: the entries, the program's peak RSS (wait4's
// ru_maxrss), its wall time and CPU, and whether every file came; the
// same for a tree of one level (the floor), so that what the depth adds
// shows. Exit status 0 when both runs fetched their whole tree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

struct Run {
  bool ok = false;
  int status = -1;
  double rss_mib = 0;
  double wall_s = 0;
  double cpu_s = 0;
  size_t files = 0;
};

double seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The tree: level k in top/l1/.../lk, each with `entries` - 1 files and
// the next level's folder (none below the last).
bool make_tree(const std::string& root, size_t entries, int levels) {
  std::string dir = root + "/top";
  for (int level = 1; level <= levels; ++level) {
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    size_t files = level < levels ? entries - 1 : entries;
    for (size_t i = 0; i < files; ++i) {
      std::string f = dir + "/file-" + std::to_string(i) + ".jpg";
      int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      close(fd);
    }
    dir += "/l" + std::to_string(level + 1);
  }
  return true;
}

size_t count_files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

Run fetch_tree(size_t entries, int levels, bool keep) {
  Run run;
  std::string root = harness::make_temp_dir("walk-root");
  std::string cwd = harness::make_temp_dir("walk-cwd");
  if (root.empty() || cwd.empty() || !make_tree(root, entries, levels)) return run;
  harness::PhoneProcess phone;
  if (!harness::phone_start(&phone, {"--root", root})) return run;
  double t0 = seconds_now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    execl(VORN_GET_PATH, "vorn_get", "-q", "-r", "-o", "out", phone.device.c_str(), "top",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.wall_s = seconds_now() - t0;
  harness::phone_stop(&phone);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.files = count_files(cwd + "/out");
  size_t want = entries * static_cast<size_t>(levels) - static_cast<size_t>(levels - 1);
  run.ok = run.status == 0 && run.files == want;
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove_all(cwd, ec);
  }
  return run;
}

void print(const char* what, size_t entries, int levels, const Run& r) {
  std::printf("%-8s %8zu entries a level x %d  %9zu files  peak RSS %7.1f MiB  wall %6.1f s  "
              "CPU %5.1f s  %s (status %d)\n",
              what, entries, levels, r.files, r.rss_mib, r.wall_s, r.cpu_s,
              r.ok ? "whole" : "NOT WHOLE", r.status);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 30000;
  int levels = 4;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entries" && i + 1 < argc) entries = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--levels" && i + 1 < argc) levels = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: vorn_walk_bench [--entries N] [--levels D] [--keep]\n");
      return 2;
    }
  }
  if (entries < 2 || levels < 1) return 2;
  Run floor = fetch_tree(entries, 1, keep);
  print("1 level", entries, 1, floor);
  Run deep = fetch_tree(entries, levels, keep);
  print("tree", entries, levels, deep);
  std::printf("what the depth adds: %.1f MiB over %d more levels\n", deep.rss_mib - floor.rss_mib,
              levels - 1);
  return floor.ok && deep.ok ? 0 : 1;
}
