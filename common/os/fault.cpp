/*
 * Makes a chosen system call fail on demand. Arming stores a fault description and zeroes the
 * count; fault_hits then counts the calls that match its classes and operations, shows them to an
 * optional watch and lets the nth one fail with the armed errno.
 */
#include "common/os/os.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "common/os/calls.h"

using namespace os_internal;

namespace os_internal {

std::atomic<bool> fault_armed{false};

}  // namespace os_internal

namespace {

// The fault hook of the tests (os.h): what is armed, and the count so far.
OS_FAULT fault{};
std::atomic<uint32_t> fault_calls{0};
std::atomic<bool> fault_injected{false};
thread_local bool in_watch = false;  // a watch's own calls are not counted

uint32_t fault_class_of(int fd) {
  if (fd < 0) return OS_FAULT_SLEEP;
  if (is_port(fd)) return OS_FAULT_PORT;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? OS_FAULT_FILE : OS_FAULT_STREAM;
}

}  // namespace

bool os_internal::fault_hits(int fd, uint32_t op) {
  if (in_watch) return false;
  uint32_t fault_class = fault_class_of(fd);
  if ((fault.classes & fault_class) == 0 || (fault.ops & op) == 0) return false;
  // Calls that do not match have returned uncounted; with nth 3 the third match fails and the
  // fourth is made normally.
  uint32_t n = ++fault_calls;
  if (fault.watch != nullptr) {
    int saved = errno;
    in_watch = true;
    fault.watch(fault.context, fault_class, op, n);
    in_watch = false;
    errno = saved;
  }
  if (n != fault.nth) return false;
  fault_injected = true;
  errno = fault.error;
  return true;
}

void os_fault_arm(const OS_FAULT& armed) {
  fault_armed = false;
  fault = armed;
  fault_calls = 0;
  fault_injected = false;
  // Set last, once the description and both counters are in place.
  fault_armed = true;
}

void os_fault_disarm() { fault_armed = false; }

uint32_t os_fault_count() { return fault_calls; }

bool os_fault_fired() { return fault_injected; }
