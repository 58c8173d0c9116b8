/*
 * Thin wrappers over the process and user ids and syslog, none of which keeps state here.
 */
#include "common/os/os.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/os/calls.h"

using namespace os_internal;

uint32_t DosQueryProcessId() { return static_cast<uint32_t>(getpid()); }

bool os_process_exists(uint32_t pid) {
  // To kill, 0 means the caller's own process group, and a value above INT32_MAX would become a
  // negative pid, which also addresses a group.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but may not be
  // signalled.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void os_user_ids(uint32_t* uid, uint32_t* gid) {
  *uid = getuid();
  *gid = getgid();
}

void os_syslog_open(const char* ident) { openlog(ident, LOG_PID, LOG_USER); }

void os_syslog(const char* line) { syslog(LOG_ERR, "%s", line); }
