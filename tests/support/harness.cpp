/*
 * Runs programs and an emulated phone as child processes and talks to them over pipes and
 * pseudo-terminals, with deadlines on the monotonic clock. A child is either started by spawn,
 * which hands back a pid for wait_child_until or stop_child to reap, or run to its end by
 * run_program or run_in_child, which collect its output and status in a RunResult. The phone uses
 * the first way: phone_start must come before anything reads its device name or transcript, and
 * phone_stop reaps it and deletes the transcript. The condition transcript_has makes from that
 * transcript can decide when another program is interrupted or given up.
 */
#include "tests/support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace harness {

namespace {

constexpr int GIVE_UP_POLL_MS = 10;  // how often a give-up condition is asked
constexpr int FALLBACK_POLL_MS = 1;  // waiting for a child without a pidfd
constexpr int PHONE_STOP_MS = 2000;
// Exit statuses of a child that never became the wanted program. A program that itself exits with
// 126 or 127 looks the same to the parent.
constexpr int CHILD_NO_EXEC = 127;
constexpr int CHILD_NO_CWD = 126;
constexpr size_t READ_CHUNK = 65536;

// A descriptor that becomes readable when the child ends, or -1.
int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  // Fails with -1 on a kernel without the call, so the callers' fallback covers that case too.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int poll_retrying(pollfd* fds, nfds_t n, int ms) {
  // The end is fixed once, so an interrupted poll goes on with the time left and does not start
  // over. A negative wait counts as 0: one look, no waiting.
  int64_t end = now_ms() + std::max(ms, 0);
  for (;;) {
    int r = poll(fds, n, static_cast<int>(std::max<int64_t>(end - now_ms(), 0)));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// In the forked child: descriptors, limits and the rest of `opt`.
void set_up_child(const SpawnOptions& opt) {
  // This setting survives execv, so the program still gets the signal when its parent dies.
  if (opt.parent_death_signal != 0) prctl(PR_SET_PDEATHSIG, opt.parent_death_signal);
  // The child's pid becomes its group's number, which is what lets wait_child_until kill the whole
  // group through -pid.
  if (opt.own_group) setpgid(0, 0);
  // A blocked-signal mask is inherited through fork and execv. Without this, a signal blocked in
  // the test would never reach the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!opt.stdin_path.empty()) {
    int in = open(opt.stdin_path.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, 0);
  }
  if (opt.stdout_fd >= 0) dup2(opt.stdout_fd, 1);
  if (opt.stderr_fd >= 0) dup2(opt.stderr_fd, 2);
  if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(CHILD_NO_CWD);
  // putenv keeps the pointer and copies nothing, so the strings of `opt` must live until execv.
  for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
  if (opt.file_size_limit >= 0) {
    // An ignored signal stays ignored after execv: a write past the limit then fails with EFBIG,
    // where the signal would have killed the program. A limit of 0 is a real limit; only a
    // negative one means none.
    signal(SIGXFSZ, SIG_IGN);
    auto limit = static_cast<rlim_t>(opt.file_size_limit);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
  }
}

// Follows the shell: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
void decode_status(int st, ChildEnd* end) {
  if (WIFEXITED(st)) end->status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) end->status = 128 + WTERMSIG(st);
}

// Takes what is queued now and does not wait for more; ends at the first read that gives nothing
// or fails.
void drain(int fd, std::string* into) {
  while (wait_readable(fd, 0) && read_available(fd, into) > 0) {
  }
}

}  // namespace

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t now_ms() { return now_us() / 1000; }

// A hangup counts as readable, so that the caller goes on to read and sees the end for itself.
bool wait_readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll_retrying(&pfd, 1, ms) > 0 && (pfd.revents & (POLLIN | POLLHUP));
}

void make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  // With both at 0 a read returns at once, with 0 bytes when nothing is queued; on such a terminal
  // a read of 0 is not the end.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A full non-blocking descriptor is waited on for up to 100 ms and then tried again. There is
    // no overall deadline, so the call lasts as long as the other side takes nothing.
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      poll_retrying(&pfd, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Passes on what read gave: the count, 0 for nothing or the end, -1 with errno set. `into` grows
// only on a positive count, by at most READ_CHUNK bytes a call.
long read_available(int fd, std::string* into) {
  char buf[READ_CHUNK];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) into->append(buf, static_cast<size_t>(n));
  return static_cast<long>(n);
}

// Returns fewer than `n` bytes when the time runs out, so callers check the size. It never asks
// for more than is lacking; later bytes stay queued for the next read.
std::string read_exactly(int fd, size_t n, int ms) {
  std::string got;
  int64_t end = now_ms() + ms;
  while (got.size() < n) {
    int left = static_cast<int>(end - now_ms());
    if (left <= 0 || !wait_readable(fd, left)) break;
    char buf[READ_CHUNK];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Reads byte by byte so that nothing after the needle is taken from the descriptor. When time runs
// out, the result is what came so far, without the needle at its end.
std::string read_through(int fd, const std::string& needle, int ms) {
  std::string got;
  int64_t end = now_ms() + ms;
  while (got.size() < needle.size() ||
         got.compare(got.size() - needle.size(), needle.size(), needle) != 0) {
    int left = static_cast<int>(end - now_ms());
    if (left <= 0 || !wait_readable(fd, left)) break;
    char c;
    if (read(fd, &c, 1) == 1) got += c;
  }
  return got;
}

// ---- The pty pair ----

bool pty_open(PtyPair* p) {
  char name[256] = {};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  make_raw(slave);
  make_raw(master);
  p->master = master;
  // The slave is kept open here so that the master sees no hangup when a program closes its own
  // descriptor of the device; pty_queued also asks through it.
  p->slave_keep = slave;
  p->slave_name = name;
  return true;
}

void pty_close(PtyPair* p) {
  if (p->master >= 0) close(p->master);
  if (p->slave_keep >= 0) close(p->slave_keep);
  // Marked as closed, so a second pty_close does nothing.
  p->master = p->slave_keep = -1;
}

bool pty_send(PtyPair* p, const std::string& bytes) { return write_all(p->master, bytes); }

std::string pty_recv(PtyPair* p, size_t n, int ms) { return read_exactly(p->master, n, ms); }

// Unlike read_through this reads in chunks, so the result may run on past the needle. The search
// covers all bytes so far, which finds a needle split between two reads.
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
  drain(p->master, &junk);
}

// Counts the bytes sent to the master that nobody has read from the slave yet; -1 when the
// terminal cannot be asked.
int pty_queued(const PtyPair* p) {
  int n = -1;
  if (ioctl(p->slave_keep, FIONREAD, &n) != 0) return -1;
  return n;
}

// ---- Child processes ----

pid_t fork_running(const std::function<void()>& body) {
  // Unflushed output would be copied into the child by the fork and could come out twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and stdio buffers inherited from the test; a body that prints
    // through stdio has to flush for itself.
    _exit(0);
  }
  return pid;
}

// The first element is the path as execv takes it, with no search in PATH. A failed fork gives -1,
// but a failed execv shows only later, as status 127.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  if (argv.empty()) return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  set_up_child(opt);
  // Runs after the options are applied, so it can still change what they set up.
  if (opt.in_child) opt.in_child();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(CHILD_NO_EXEC);
}

// `ended` is true only when the child was found to have ended by itself. One that is killed at the
// deadline or by `give_up` is still reaped, with its status and usage filled in. `group` needs a
// child spawned with own_group.
ChildEnd wait_child_until(pid_t pid, int64_t deadline_ms, bool group,
                          const std::function<bool()>& give_up) {
  ChildEnd end;
  if (pid <= 0) return end;
  int fd = pidfd_of(pid);
  int st = 0;
  for (;;) {
    // Asked before the deadline is looked at, so a child that is already over counts as ended even
    // when the time is up.
    pid_t r = wait4(pid, &st, WNOHANG, &end.usage);
    if (r == pid) {
      end.ended = true;
      break;
    }
    int64_t left = deadline_ms - now_ms();
    if (r < 0 || left <= 0 || (give_up && give_up())) {
      kill(group ? -pid : pid, SIGKILL);
      while (wait4(pid, &st, 0, &end.usage) < 0 && errno == EINTR) {
      }
      break;
    }
    // With 5000 ms left, a give_up condition makes the step 10 ms; without one the pidfd is polled
    // for all 5000 and wakes when the child ends. Without a pidfd the sleep is 1 ms.
    int step = static_cast<int>(std::min<int64_t>(left, give_up ? GIVE_UP_POLL_MS : left));
    if (fd >= 0) {
      pollfd pfd{fd, POLLIN, 0};
      poll(&pfd, 1, step);  // an interrupt only wakes it early
    } else {
      usleep(static_cast<useconds_t>(std::min(step, FALLBACK_POLL_MS)) * 1000);
    }
  }
  end.ended_us = now_us();
  if (fd >= 0) close(fd);
  decode_status(st, &end);
  return end;
}

ChildEnd stop_child(pid_t pid, int grace_ms) {
  // A pid of 0 or -1 would make kill signal the test's own group or every process it may reach.
  if (pid <= 0) return ChildEnd();
  kill(pid, SIGTERM);
  return wait_child_until(pid, now_ms() + grace_ms);
}

// ---- The phone ----

bool phone_start(PhoneProcess* ph, const std::vector<std::string>& args, const PhoneOptions& opt) {
  std::vector<std::string> argv{VORN_PHONE_PATH};
  if (opt.transcript) {
    std::string dir = make_temp_dir("phone");
    if (dir.empty()) return false;
    ph->transcript = dir + "/transcript";
    argv.insert(argv.end(), {"--transcript", ph->transcript});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  // Close-on-exec keeps the phone from holding extra copies of the pipe; the copy dup2 makes as
  // its stdout stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  SpawnOptions so;
  so.stdout_fd = out[1];
  so.env = opt.env;
  so.parent_death_signal = SIGTERM;
  ph->pid = spawn(argv, so);
  // With the parent's write end closed, a phone that dies before its line ends the pipe, and the
  // loop stops without waiting out start_ms.
  close(out[1]);
  std::string line;
  int64_t end = now_ms() + opt.start_ms;
  while (ph->pid > 0 && line.find('\n') == std::string::npos) {
    int left = static_cast<int>(end - now_ms());
    if (left <= 0 || !wait_readable(out[0], left) || read_available(out[0], &line) <= 0) break;
  }
  close(out[0]);
  // The phone's first whole line is its device name. A line cut off by the deadline does not
  // count, and the phone is stopped.
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    phone_stop(ph);
    return false;
  }
  ph->device = line.substr(0, nl);
  return true;
}

// Returns -1 when no phone was running or it had to be killed after the grace time; `usage` is
// written only when one was running.
int phone_stop(PhoneProcess* ph, rusage* usage) {
  int status = -1;
  if (ph->pid > 0) {
    ChildEnd end = stop_child(ph->pid, PHONE_STOP_MS);
    if (end.ended) status = end.status;
    if (usage) *usage = end.usage;
  }
  ph->pid = -1;
  if (!ph->transcript.empty()) {
    // The transcript's folder goes with the phone.
    std::string dir = ph->transcript.substr(0, ph->transcript.rfind('/'));
    unlink(ph->transcript.c_str());
    rmdir(dir.c_str());
  }
  return status;
}

std::vector<std::string> phone_transcript(const PhoneProcess* ph) {
  std::vector<std::string> lines;
  std::ifstream in(ph->transcript);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::function<bool()> transcript_has(const PhoneProcess* ph, const std::string& text, int times) {
  struct Seen {
    std::string path, text, tail;
    std::streamoff read = 0;
    int times = 0, found = 0;
  };
  // Copies of a std::function share this state, so they count together. The path is copied, so the
  // condition does not depend on `ph` staying alive.
  auto seen = std::make_shared<Seen>(Seen{ph->transcript, text, "", 0, times, 0});
  return [seen] {
    if (seen->found >= seen->times) return true;
    std::ifstream in(seen->path, std::ios::binary);
    if (!in) return false;
    // Goes on from the last byte read, so each call looks only at what the phone has added. The
    // count covers the transcript from its beginning, lines written before the condition was made
    // included.
    in.seekg(seen->read);
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seen->read += static_cast<std::streamoff>(fresh.size());
    seen->tail += fresh;
    const std::string& t = seen->text;
    size_t from = 0;
    for (size_t at = seen->tail.find(t); at != std::string::npos; at = seen->tail.find(t, from)) {
      ++seen->found;
      from = at + t.size();
    }
    // Keep only what a match across the next read could start in: after
    // the last match, and shorter than the text.
    size_t keep = std::min(seen->tail.size() - from, t.empty() ? 0 : t.size() - 1);
    seen->tail.erase(0, seen->tail.size() - keep);
    return seen->found >= seen->times;
  };
}

// ---- Running a program ----

namespace {

// The parent's side of a child with its stdout and stderr on pipes.
RunResult collect_child(pid_t pid, int out_fd, int err_fd, int64_t start, const RunOptions& opt) {
  RunResult res;
  bool open[2] = {true, true};
  const int fds[2] = {out_fd, err_fd};
  std::string* into[2] = {&res.out, &res.err};
  int status = 0;
  bool exited = false;
  while (!exited) {
    int64_t elapsed = now_ms() - start;
    if (elapsed > opt.timeout_ms) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    // interrupted_ms is negative until the SIGINT is sent, so it is sent once at most; the program
    // may then go on until it ends or times out.
    if (res.interrupted_ms < 0 && opt.interrupt_when && opt.interrupt_when()) {
      kill(pid, SIGINT);
      res.interrupted_ms = now_ms() - start;
    }
    // poll skips a descriptor of -1, so a stream that has ended does not wake the loop again and
    // again. The 5 ms limit brings the loop back to the timeout and the interrupt condition.
    pollfd pfds[2] = {{open[0] ? out_fd : -1, POLLIN, 0}, {open[1] ? err_fd : -1, POLLIN, 0}};
    poll(pfds, 2, 5);
    for (int i = 0; i < 2; ++i) {
      // A pipe reads 0 at its end, a terminal fails (EIO) once its other
      // side is closed and all it held was read.
      if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) && read_available(fds[i], into[i]) <= 0)
        open[i] = false;
    }
    if (!open[0] && !open[1]) {
      waitpid(pid, &status, 0);
      exited = true;
    } else if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // The child is gone but a stream may still be open, for instance held by a process it
      // started. What is queued is taken without waiting for an end.
      for (int i = 0; i < 2; ++i) drain(fds[i], into[i]);
    }
  }
  close(out_fd);
  close(err_fd);
  res.elapsed_ms = now_ms() - start;
  if (WIFEXITED(status)) res.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.status = 128 + WTERMSIG(status);
  return res;
}

constexpr unsigned short TERMINAL_ROWS = 24;  // of a terminal given a width

// The descriptors for the child's stderr: a pipe, or a raw pty pair
// `columns` wide when that is not 0 (read end first either way).
bool stderr_pair(bool terminal, int columns, int err[2]) {
  if (!terminal) return pipe(err) == 0;
  winsize size{};
  size.ws_row = TERMINAL_ROWS;
  size.ws_col = static_cast<unsigned short>(columns);
  // Without a width no size is set, and the terminal reports 0 columns.
  if (openpty(&err[0], &err[1], nullptr, nullptr, columns > 0 ? &size : nullptr) != 0) return false;
  // Raw mode keeps the bytes as written; otherwise the terminal would turn "\n" into "\r\n".
  make_raw(err[1]);
  return true;
}

// Forks with stdout on a pipe and stderr on a pipe or a terminal; in the
// child runs `child`.
RunResult fork_and_collect(const std::function<void()>& child, const RunOptions& opt) {
  RunResult res;
  int out[2], err[2];
  if (pipe(out) != 0) return res;
  if (!stderr_pair(opt.stderr_on_terminal, opt.terminal_columns, err)) {
    close(out[0]);
    close(out[1]);
    return res;
  }
  fflush(stdout);
  fflush(stderr);
  int64_t start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals go once they are copied to 1 and 2: a write end left open here could keep the
    // parent from seeing the end.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    child();
    // Reached only when `child` returns, which for run_program means that execv failed.
    _exit(CHILD_NO_EXEC);
  }
  // The parent must not hold the write ends, or its reads would never come to an end.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return res;
  }
  return collect_child(pid, out[0], err[0], start, opt);
}

}  // namespace

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opt) {
  return fork_and_collect(
      [&] {
        // Lives in the child until execv, as putenv needs. The streams are already in place, so
        // only the folder, environment and size limit are set.
        SpawnOptions so;
        so.cwd = opt.cwd;
        so.env = opt.env;
        so.file_size_limit = opt.file_size_limit;
        set_up_child(so);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
      },
      opt);
}

RunResult run_in_child(const std::function<void()>& body, int timeout_ms) {
  RunOptions opt;
  opt.timeout_ms = timeout_ms;
  return fork_and_collect(
      [&] {
        body();
        // _exit does not flush stdio, so without this what the body printed could be lost.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
      },
      opt);
}

// Gives a new folder such as /tmp/vorn-phone-XXXXXX with the X's replaced, or an empty string on
// failure. An empty TMPDIR counts as unset. Removing the folder is up to the caller.
std::string make_temp_dir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn-" + tag + "-XXXXXX";
  // mkdtemp writes the final name into its argument, so it gets a writable copy with a closing
  // zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace harness
