// The randomised differential test of vorn_mount: a few hundred random
// operations (create, write at an offset, read at an offset, truncate, rm,
// mkdir, rmdir, mv, list, chmod, a time set, the temp-file pattern of a
// file removed while open) run on the mount and on a local folder side by
// side. Each must give the same result (its errno, the bytes read, the
// names and sizes listed), and the trees must be the same at the end, on
// the mount and in the folder the phone serves. The seed is printed;
// VORN_SEED=N runs that sequence again.
//
// mv is what mv(1) does: rename, and where that gives EXDEV (as the mount
// does for a folder the phone cannot move), a copy and an unlink.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount/mount_fixture.h"

namespace {

constexpr int OPERATIONS = 300;
constexpr int WATCHDOG_S = 100;

const std::vector<std::string> FOLDERS = {"", "d1", "d2", "d1/e"};
const std::vector<std::string> FILES = {"a", "b", "c"};

std::string result_of(int r) { return r == 0 ? "ok" : "errno " + std::to_string(errno); }

std::string at(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  return base.empty() ? rel : base + "/" + rel;
}

// ---- The operations, on one tree ----

std::string create(const std::string& p, const std::string& bytes) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return result_of(-1);
  ssize_t n = write(fd, bytes.data(), bytes.size());
  int w = n == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
  int saved = errno;
  int c = close(fd);
  errno = saved;
  return "create " + result_of(w) + " close " + result_of(c);
}

std::string write_at(const std::string& p, const std::string& bytes, off_t offset) {
  int fd = open(p.c_str(), O_WRONLY);
  if (fd < 0) return result_of(-1);
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
  std::string out = "write " + std::to_string(n);
  return out + " close " + result_of(close(fd));
}

std::string read_at(const std::string& p, size_t size, off_t offset) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return result_of(-1);
  std::string buf(size, '\0');
  ssize_t n = pread(fd, buf.data(), size, offset);
  close(fd);
  if (n < 0) return "read " + result_of(-1);
  return "read " + buf.substr(0, static_cast<size_t>(n));
}

std::string list(const std::string& p) {
  DIR* d = opendir(p.c_str());
  if (d == nullptr) return result_of(-1);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (stat((p + "/" + name).c_str(), &st) != 0) name += " gone";
    else name += S_ISDIR(st.st_mode) ? " dir" : " " + std::to_string(st.st_size);
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + ";";
  return out;
}

std::string whole(const std::string& p, bool* ok) {
  int fd = open(p.c_str(), O_RDONLY);
  *ok = fd >= 0;
  std::string out;
  char buf[8192];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  if (fd >= 0) close(fd);
  return out;
}

std::string move(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return "moved";
  if (errno != EXDEV) return result_of(-1);
  bool ok = false;
  std::string bytes = whole(from, &ok);
  if (!ok) return result_of(-1);
  std::string made = create(to, bytes);
  if (made != "create ok close ok") return made;
  return unlink(from.c_str()) == 0 ? "moved" : result_of(-1);
}

std::string mode_of(const std::string& p, mode_t mode) {
  int r = chmod(p.c_str(), mode);
  struct stat st {};
  if (r == 0) r = stat(p.c_str(), &st);
  return r == 0 ? "mode " + std::to_string(st.st_mode & 07777) : result_of(r);
}

std::string time_of(const std::string& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  int r = utimensat(AT_FDCWD, p.c_str(), times, 0);
  struct stat st {};
  if (r == 0) r = stat(p.c_str(), &st);
  return r == 0 ? "time " + std::to_string(st.st_mtime) : result_of(r);
}

// Made, written, removed, then used through its descriptor alone.
std::string scratch(const std::string& p, const std::string& bytes) {
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return result_of(-1);
  std::string out = "write " + std::to_string(write(fd, bytes.data(), bytes.size()));
  out += " unlink " + result_of(unlink(p.c_str()));
  struct stat st {};
  out += " fstat " + (fstat(fd, &st) == 0 ? std::to_string(st.st_size) : result_of(-1));
  std::string back(bytes.size(), '\0');
  ssize_t n = pread(fd, back.data(), back.size(), 0);
  bool same = n == static_cast<ssize_t>(bytes.size()) && back == bytes;
  out += same ? " read same" : " read differs";
  return out + " close " + result_of(close(fd));
}

// A tree as text: every path, its kind and its bytes.
void tree(const std::string& base, const std::string& rel, std::string* out) {
  DIR* d = opendir(at(base, rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = at(rel, n);
    struct stat st {};
    if (stat(at(base, r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      *out += r + "/\n";
      tree(base, r, out);
    } else {
      bool ok = false;
      *out += r + " " + whole(at(base, r), &ok) + "\n";
    }
  }
}

// ---- One random step ----

struct Step {
  std::string what;  // shown on a mismatch
  int kind;
  std::string path, other, bytes;
  size_t size;
  off_t offset;
};

Step random_step(std::mt19937* rng) {
  auto pick = [&](const std::vector<std::string>& v) { return v[(*rng)() % v.size()]; };
  auto file = [&] { return at(pick(FOLDERS), pick(FILES)); };
  auto folder = [&] { return FOLDERS[1 + (*rng)() % (FOLDERS.size() - 1)]; };
  Step s{};
  // Making weighs more than taking away, so that the tree grows.
  static const int KINDS[] = {0, 0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11};
  s.kind = KINDS[(*rng)() % (sizeof KINDS / sizeof KINDS[0])];
  s.size = (*rng)() % 3000;
  s.offset = static_cast<off_t>((*rng)() % 4000);
  s.bytes.resize(1 + (*rng)() % 2500);
  for (char& c : s.bytes) c = static_cast<char>('a' + (*rng)() % 26);
  switch (s.kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 9: case 10: case 11:
      s.path = file();
      break;
    case 6: case 7: s.path = folder(); break;
    default: s.path = pick(FOLDERS); break;
  }
  if (s.kind == 5) s.other = file();
  static const char* NAMES[] = {"create", "write", "read",  "truncate", "rm",   "mv",
                                "mkdir",  "rmdir", "list",  "chmod",    "time", "scratch"};
  s.what = std::string(NAMES[s.kind]) + " " + s.path + (s.other.empty() ? "" : " " + s.other) +
           " size " + std::to_string(s.size) + " offset " + std::to_string(s.offset);
  return s;
}

std::string run_step(const Step& s, const std::string& base) {
  std::string p = at(base, s.path);
  switch (s.kind) {
    case 0: return create(p, s.bytes);
    case 1: return write_at(p, s.bytes, s.offset);
    case 2: return read_at(p, s.size, s.offset);
    case 3: return result_of(truncate(p.c_str(), static_cast<off_t>(s.size)));
    case 4: return result_of(unlink(p.c_str()));
    case 5: return s.path == s.other ? "same" : move(p, at(base, s.other));
    case 6: return result_of(mkdir(p.c_str(), 0755));
    case 7: return result_of(rmdir(p.c_str()));
    case 9: return mode_of(p, s.size % 2 == 0 ? 0600 : 0640);
    // Times a phone's listing can give: whole seconds from 1980 on.
    case 10: return time_of(p, 1500000000 + static_cast<time_t>(s.size) * 3600);
    case 11: return scratch(p + ".tmp", s.bytes);
    default: return list(p);
  }
}

// Kills the mount when the test runs past its bound, so that a call that
// hangs on it ends (ENOTCONN) and the test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid, const std::string& mnt)
      : thread_([this, pid, mnt] {
          std::unique_lock<std::mutex> g(lock_);
          if (!done_cv_.wait_for(g, std::chrono::seconds(WATCHDOG_S), [this] { return done_; })) {
            fired_ = true;
            kill(pid, SIGKILL);
            (void)run_program("/bin/fusermount3", {"-u", "-z", mnt});
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

TEST_F(MountTest, RandomOperationsGiveWhatALocalFolderGives) {
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("VORN_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  std::printf("seed %u (VORN_SEED=%u repeats it)\n", seed, seed);
  RecordProperty("seed", static_cast<int>(seed));
  std::string local = temp_.make("local");
  start_linked({"--max-packet", "2048"});
  mount();
  std::mt19937 rng(seed);
  {
    Watchdog dog(pid_, mnt_);
    for (int i = 0; i < OPERATIONS && !HasFailure(); ++i) {
      Step s = random_step(&rng);
      std::string want = run_step(s, local);
      std::string got = run_step(s, mnt_);
      EXPECT_EQ(got, want) << "step " << i << ": " << s.what << " (seed " << seed << ")";
    }
    std::string want, on_mount, on_phone;
    tree(local, "", &want);
    tree(mnt_, "", &on_mount);
    tree(root_, "", &on_phone);
    EXPECT_EQ(on_mount, want) << "seed " << seed;
    EXPECT_EQ(on_phone, want) << "seed " << seed;
    EXPECT_FALSE(dog.fired()) << "the mount hung (seed " << seed << ")";
  }
}

}  // namespace
