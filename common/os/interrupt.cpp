#include "common/os/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "common/os/os.h"

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores these words");
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads these words");

// The interrupt of the process: the first SIGINT, SIGTERM or SIGHUP (or a
// raise), and the wake that ends the waits for it. The handler only stores
// these words and writes one byte into the wake's pipe.
std::atomic<int> interrupt_signal{0};
std::atomic<bool> interrupt_caught{false};  // a signal came through the handler
void (*last_words)() = nullptr;             // before a second interrupt ends the process
os_wake process_wake;

// Requests by signal (os_catch_request) not taken yet.
std::atomic<uint32_t> requests{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a signal handler counts requests");

void on_request(int /*signal_number*/) { requests.fetch_add(1); }

// The wake this thread's waits end for beside the process's (a session's).
thread_local os_wake* attached = nullptr;

bool waking(const os_wake* w) { return w != nullptr && w->waking.load() != 0; }

// Reads the wake's pipe until it is empty. It never blocks, so no signal
// can cut a read short (no EINTR).
void drain(os_wake* w) {
  char bytes[64];
  if (w->pipe[0] < 0) return;
  while (read(w->pipe[0], bytes, sizeof bytes) > 0) {
  }
}

void raise_interrupt(int signal_number) {
  int none = 0;
  (void)interrupt_signal.compare_exchange_strong(none, signal_number);
  os_wake_raise(&process_wake);
}

void on_interrupt(int signal_number) {
  int saved = errno;                      // the interrupted code may be about to read it
  if (interrupt_caught.exchange(true)) {  // a second interrupt: at once
    if (last_words != nullptr) last_words();
    _exit(128 + signal_number);
  }
  raise_interrupt(signal_number);
  errno = saved;
}

}  // namespace

// ---- The layer's waits ----

int interrupt_wake_handles(pollfd* into) {
  int n = 0;
  for (const os_wake* w :
       {static_cast<const os_wake*>(&process_wake), static_cast<const os_wake*>(attached)}) {
    if (w == nullptr || w->pipe[0] < 0) continue;
    into[n++] = {w->pipe[0], POLLIN, 0};
  }
  return n;
}

bool interrupt_waking() { return waking(&process_wake) || waking(attached); }

void interrupt_drop_stale() {
  for (os_wake* w : {&process_wake, attached}) {
    if (w != nullptr && !waking(w)) drain(w);
  }
}

// ---- Wakes ----

APIRET os_wake_open(os_wake* w) {
  if (w->pipe[0] >= 0) return NO_ERROR;
  if (pipe2(w->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    w->pipe[0] = w->pipe[1] = -1;
    return errno;
  }
  return NO_ERROR;
}

void os_wake_close(os_wake* w) {
  if (attached == w) attached = nullptr;
  for (int& fd : w->pipe) {
    if (fd >= 0) (void)close(fd);
    fd = -1;
  }
}

void os_wake_raise(os_wake* w) {
  int saved = errno;
  w->raised.store(1);
  w->waking.store(1);
  if (w->pipe[1] >= 0) {
    char byte = 1;
    (void)!write(w->pipe[1], &byte, 1);  // a full pipe wakes already
  }
  errno = saved;
}

void os_wake_acknowledge(os_wake* w) {
  w->waking.store(0);
  drain(w);
}

void os_wake_clear(os_wake* w) {
  w->waking.store(0);
  w->raised.store(0);
  drain(w);
}

bool os_wake_raised(const os_wake* w) { return w->raised.load() != 0; }

os_wake* os_wake_attach(os_wake* w) {
  os_wake* before = attached;
  attached = w;
  return before;
}

// ---- The process's interrupt ----

APIRET os_interrupt_init() { return os_wake_open(&process_wake); }

APIRET os_catch_interrupts() {
  APIRET rc = os_interrupt_init();
  if (rc != NO_ERROR) return rc;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NODEFER | SA_RESTART;  // a second signal must reach on_interrupt
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  // A file size limit, or a reader of standard output that went away, then
  // shows as a failed write, which the programs report and clean up after,
  // instead of killing them with the phone left in OBEX mode.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  return NO_ERROR;
}

int os_interrupted() { return interrupt_signal.load(); }

bool os_interrupt_pending() { return interrupt_waking(); }

void os_interrupt_raise(int signal_number) { raise_interrupt(signal_number); }

void os_set_last_words(void (*hook)()) { last_words = hook; }

void os_interrupt_acknowledge() { os_wake_acknowledge(&process_wake); }

void os_interrupt_clear() {
  interrupt_signal.store(0);
  interrupt_caught.store(false);
  os_wake_clear(&process_wake);
}

// ---- Requests by signal ----

APIRET os_catch_request(int signal_number) {
  struct sigaction sa {};
  sa.sa_handler = on_request;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the process's calls go on as if nothing came
  return sigaction(signal_number, &sa, nullptr) == 0 ? NO_ERROR : static_cast<APIRET>(errno);
}

uint32_t os_take_requests() { return requests.exchange(0); }
