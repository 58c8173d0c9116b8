#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits at most `ms` for `fd` to be readable.
bool wait_readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, ms < 0 ? 0 : ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (pfd.revents & (POLLIN | POLLHUP));
}

void make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

void read_available(int fd, std::string* into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into->append(buf, static_cast<size_t>(n));
}

}  // namespace

bool pty_open(PtyPair* p) {
  char name[256] = {};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  make_raw(slave);
  make_raw(master);
  p->master = master;
  p->slave_keep = slave;
  p->slave_name = name;
  return true;
}

void pty_close(PtyPair* p) {
  if (p->master >= 0) close(p->master);
  if (p->slave_keep >= 0) close(p->slave_keep);
  p->master = p->slave_keep = -1;
}

bool pty_send(PtyPair* p, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(p->master, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string pty_recv(PtyPair* p, size_t n, int ms) {
  std::string got;
  int64_t end = now_ms() + ms;
  while (got.size() < n) {
    int left = static_cast<int>(end - now_ms());
    if (left <= 0 || !wait_readable(p->master, left)) break;
    char buf[4096];
    ssize_t r = read(p->master, buf, std::min(sizeof buf, n - got.size()));
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string pty_recv_until(PtyPair* p, const std::string& needle, int ms) {
  std::string got;
  int64_t end = now_ms() + ms;
  while (got.find(needle) == std::string::npos) {
    int left = static_cast<int>(end - now_ms());
    if (left <= 0 || !wait_readable(p->master, left)) break;
    read_available(p->master, &got);
  }
  return got;
}

void pty_discard(PtyPair* p) {
  std::string junk;
  while (wait_readable(p->master, 0)) {
    size_t before = junk.size();
    read_available(p->master, &junk);
    if (junk.size() == before) break;
  }
}

bool phone_start(PhoneProcess* ph, const std::vector<std::string>& args) {
  std::string dir = make_temp_dir("phone");
  ph->transcript = dir + "/transcript";
  int out[2];
  if (pipe(out) != 0) return false;
  std::vector<std::string> all{VORN_PHONE_PATH, "--transcript", ph->transcript};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  ph->pid = pid;
  std::string line;
  int64_t end = now_ms() + 10000;
  while (line.find('\n') == std::string::npos) {
    int left = static_cast<int>(end - now_ms());
    if (left <= 0 || !wait_readable(out[0], left)) break;
    size_t before = line.size();
    read_available(out[0], &line);
    if (line.size() == before) break;  // the phone ended
  }
  close(out[0]);
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    phone_stop(ph);
    return false;
  }
  ph->device = line.substr(0, nl);
  return true;
}

int phone_stop(PhoneProcess* ph) {
  if (ph->pid <= 0) return -1;
  kill(ph->pid, SIGTERM);
  int status = 0;
  int64_t end = now_ms() + 2000;
  pid_t r = 0;
  while ((r = waitpid(ph->pid, &status, WNOHANG)) == 0 && now_ms() < end) usleep(5000);
  if (r == 0) {
    kill(ph->pid, SIGKILL);
    waitpid(ph->pid, &status, 0);
  }
  ph->pid = -1;
  // The transcript's folder goes with the phone.
  std::string dir = ph->transcript.substr(0, ph->transcript.rfind('/'));
  unlink(ph->transcript.c_str());
  rmdir(dir.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> phone_transcript(const PhoneProcess* ph) {
  std::vector<std::string> lines;
  std::ifstream in(ph->transcript);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

namespace {

// The parent's side of a child with its stdout and stderr on pipes.
RunResult collect_child(pid_t pid, int out_fd, int err_fd, int64_t start, int timeout_ms,
                        int interrupt_after_ms) {
  RunResult res;
  bool out_open = true, err_open = true, interrupted = false, exited = false;
  int status = 0;
  while (!exited) {
    int64_t elapsed = now_ms() - start;
    if (elapsed > timeout_ms) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (interrupt_after_ms >= 0 && !interrupted && elapsed >= interrupt_after_ms) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    pollfd pfds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    poll(pfds, 2, 5);
    for (int i = 0; i < 2; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(pfds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (!out_open && !err_open) {
      waitpid(pid, &status, 0);
      exited = true;
    } else if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      for (int fd : {out_fd, err_fd}) {
        std::string* into = fd == out_fd ? &res.out : &res.err;
        while (wait_readable(fd, 0)) {
          size_t before = into->size();
          read_available(fd, into);
          if (into->size() == before) break;
        }
      }
    }
  }
  close(out_fd);
  close(err_fd);
  res.elapsed_ms = now_ms() - start;
  if (WIFEXITED(status)) res.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.status = 128 + WTERMSIG(status);
  return res;
}

// Forks with stdout and stderr on pipes; in the child runs `child`.
RunResult fork_and_collect(const std::function<void()>& child, int timeout_ms,
                           int interrupt_after_ms) {
  RunResult res;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return res;
  fflush(stdout);
  fflush(stderr);
  int64_t start = now_ms();
  pid_t pid = fork();
  if (pid < 0) return res;
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    child();
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return collect_child(pid, out[0], err[0], start, timeout_ms, interrupt_after_ms);
}

}  // namespace

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opt) {
  return fork_and_collect(
      [&] {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
        if (opt.file_size_limit >= 0) {
          signal(SIGXFSZ, SIG_IGN);
          rlimit rl{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
          setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
      },
      opt.timeout_ms, opt.interrupt_after_ms);
}

RunResult run_in_child(const std::function<void()>& body, int timeout_ms) {
  return fork_and_collect(
      [&] {
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
      },
      timeout_ms, -1);
}

std::string make_temp_dir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool write_file(const std::string& path, const std::string& bytes) {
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
  return lstat(path.c_str(), &st) == 0;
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
  std::sort(names.begin(), names.end());
  return names;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  for (std::string tok; in >> tok;) out.push_back(static_cast<char>(std::stoi(tok, nullptr, 16)));
  return out;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}
