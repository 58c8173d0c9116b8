/*
 * Helpers through which tests plant and inspect files, plus a guard that changes the process-wide
 * TZ and restores it, so nested guards must end in reverse order.
 */
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <fstream>
#include <sstream>

bool write_file(const std::string& path, const std::string& bytes) {
  // Starting at 1 skips a leading slash: "/tmp/a/f" tries "/tmp", then "/tmp/a". Results are
  // ignored since a folder may already exist; a missing one makes the open fail.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(f);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool set_modified_time(const std::string& path, int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

int64_t modified_time_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void set_zone(const char* zone) {
  if (zone != nullptr) setenv("TZ", zone, 1);
  else unsetenv("TZ");
  // Makes the C library's time functions take up the changed TZ.
  tzset();
}

}  // namespace

ScopedZone::ScopedZone(const char* zone) {
  const char* was = std::getenv("TZ");
  had = was != nullptr;
  // Copied before set_zone, because setenv or unsetenv can invalidate getenv's pointer.
  if (had) before = was;
  set_zone(zone);
}

// `had` tells an unset TZ from an empty one.
ScopedZone::~ScopedZone() { set_zone(had ? before.c_str() : nullptr); }
