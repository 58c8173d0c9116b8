// vorn_walk_bench: the memory of vorn_get -r over a wide and deep tree.
//
//   vorn_walk_bench [--entries N] [--levels D] [--folders K] [--keep]
//
// Builds a tree of D levels below a folder "top" (default 4), each level
// holding N entries (default 30000): N - 1 empty files and the folder of
// the next level. The emulated phone serves it; vorn_get -q -r -o out
// fetches it whole. Printed: the entries, the program's peak RSS (wait4's
// ru_maxrss), its wall time and CPU, and whether every file came; the
// same for a tree of one level (the floor), so that what the depth adds
// shows. Then a wide tree: "top" holding K folders (default 4) of N files
// each, as a camera's or a music library's folders are: the walk holds one
// folder's listing and names a level, so the width should add only what
// the allocator keeps of the folders done. Exit status 0 when every run
// fetched its whole tree.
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

// A new folder `dir` holding `files` empty files.
bool make_folder(const std::string& dir, size_t files) {
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  for (size_t i = 0; i < files; ++i) {
    std::string f = dir + "/file-" + std::to_string(i) + ".jpg";
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

// The tree: level k in top/l1/.../lk, each with `entries` - 1 files and
// the next level's folder (none below the last).
bool make_tree(const std::string& root, size_t entries, int levels) {
  std::string dir = root + "/top";
  for (int level = 1; level <= levels; ++level) {
    if (!make_folder(dir, level < levels ? entries - 1 : entries)) return false;
    dir += "/l" + std::to_string(level + 1);
  }
  return true;
}

// The wide tree: top/d1 to top/dK, each with `entries` files.
bool make_wide_tree(const std::string& root, size_t entries, int folders) {
  std::string top = root + "/top";
  if (!make_folder(top, 0)) return false;
  for (int k = 1; k <= folders; ++k)
    if (!make_folder(top + "/d" + std::to_string(k), entries)) return false;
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

// The tree to fetch: `levels` deep, or with `folders` > 0 that many wide.
struct Shape {
  size_t entries;
  int levels;
  int folders;
};

size_t files_of(const Shape& t) {
  if (t.folders > 0) return t.entries * static_cast<size_t>(t.folders);
  return t.entries * static_cast<size_t>(t.levels) - static_cast<size_t>(t.levels - 1);
}

Run fetch_tree(const Shape& t, bool keep) {
  Run run;
  std::string root = harness::make_temp_dir("walk-root");
  std::string cwd = harness::make_temp_dir("walk-cwd");
  if (root.empty() || cwd.empty()) return run;
  if (t.folders > 0 ? !make_wide_tree(root, t.entries, t.folders)
                    : !make_tree(root, t.entries, t.levels))
    return run;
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
  run.ok = run.status == 0 && run.files == files_of(t);
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove_all(cwd, ec);
  }
  return run;
}

void print(const char* what, const Shape& t, const Run& r) {
  std::printf(
      "%-8s %8zu entries %s x %d  %9zu files  peak RSS %7.1f MiB  wall %6.1f s  "
      "CPU %5.1f s  %s (status %d)\n",
      what, t.entries, t.folders > 0 ? "a folder" : "a level ",
      t.folders > 0 ? t.folders : t.levels, r.files, r.rss_mib, r.wall_s, r.cpu_s,
      r.ok ? "whole" : "NOT WHOLE", r.status);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 30000;
  int levels = 4;
  int folders = 4;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entries" && i + 1 < argc) entries = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--levels" && i + 1 < argc) levels = std::atoi(argv[++i]);
    else if (a == "--folders" && i + 1 < argc) folders = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr,
                   "usage: vorn_walk_bench [--entries N] [--levels D] [--folders K] [--keep]\n");
      return 2;
    }
  }
  if (entries < 2 || levels < 1 || folders < 1) return 2;
  const Shape one = {entries, 1, 0};
  const Shape tree = {entries, levels, 0};
  const Shape wide = {entries, 1, folders};
  Run floor = fetch_tree(one, keep);
  print("1 level", one, floor);
  Run deep = fetch_tree(tree, keep);
  print("tree", tree, deep);
  std::printf("what the depth adds: %.1f MiB over %d more levels\n", deep.rss_mib - floor.rss_mib,
              levels - 1);
  Run broad = fetch_tree(wide, keep);
  print("wide", wide, broad);
  std::printf("what the width adds: %.1f MiB over %d more folders\n", broad.rss_mib - floor.rss_mib,
              folders - 1);
  return floor.ok && deep.ok && broad.ok ? 0 : 1;
}
