#include "tests/put/request_headers.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

RunResult run_on_terminal(const std::string& path, const std::vector<std::string>& args,
                          std::string* terminal, int timeout_ms) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return RunResult{};
  termios t;
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);  // the bytes as the program wrote them
    tcsetattr(slave, TCSANOW, &t);
  }
  // The terminal is read while the program runs, so that it never blocks
  // on a full terminal queue; the reader stops when the run is over.
  bool done = false;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      pollfd pfd{master, POLLIN, 0};
      int ready = poll(&pfd, 1, 20);
      if (ready > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
          terminal->append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (__atomic_load_n(&done, __ATOMIC_ACQUIRE)) return;
    }
  });
  // Made before the fork: the child of a process with a thread must not
  // allocate.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  RunResult r = run_in_child(
      [&] {
        dup2(slave, 2);
        close(master);
        close(slave);
        execv(argv[0], argv.data());
      },
      timeout_ms);
  // What the program wrote last is in the queue by now; let the reader
  // take it, then stop it.
  usleep(100000);
  __atomic_store_n(&done, true, __ATOMIC_RELEASE);
  reader.join();
  close(slave);
  close(master);
  return r;
}
