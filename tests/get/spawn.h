// A program run the test steers while it runs: standard error on a
// pseudo-terminal (for the progress line) or a pipe, and an interrupt sent
// when the test sees the moment for it. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct Steered {
  pid_t pid = -1;
  int out_fd = -1;  // the program's stdout
  int err_fd = -1;  // the pty master, or the stderr pipe
  std::string out, err;
  int status = -1;
};

// Starts `path args` in `cwd` with `env` added; stderr on a pty when asked.
inline bool steer_start(Steered* s, const std::string& path, const std::vector<std::string>& args,
                        const std::string& cwd, bool tty_stderr,
                        const std::vector<std::string>& env = {}) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return false;
  int err_read = -1, err_write = -1;
  if (tty_stderr) {
    if (openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0) return false;
  } else {
    int p[2];
    if (pipe(p) != 0) return false;
    err_read = p[0];
    err_write = p[1];
  }
  s->pid = fork();
  if (s->pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_write, 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_write);
  s->out_fd = out_pipe[0];
  s->err_fd = err_read;
  return s->pid > 0;
}

// Collects output until `until` holds or `ms` passed; true when it held.
inline bool steer_pump(Steered* s, int ms, const std::function<bool()>& until) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (until && until()) return true;
    pollfd fds[2] = {{s->out_fd, POLLIN, 0}, {s->err_fd, POLLIN, 0}};
    if (poll(fds, 2, 20) > 0) {
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n > 0) (i == 0 ? s->out : s->err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  return until && until();
}

// Waits (at most `ms`) for the end, keeping the output; killed after that.
inline int steer_wait(Steered* s, int ms) {
  int wstatus = 0;
  bool done = steer_pump(s, ms, [&] { return waitpid(s->pid, &wstatus, WNOHANG) == s->pid; });
  if (!done) {
    kill(s->pid, SIGKILL);
    waitpid(s->pid, &wstatus, 0);
  }
  steer_pump(s, 100, nullptr);  // what was still on its way
  close(s->out_fd);
  close(s->err_fd);
  s->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return done ? s->status : -1;
}
