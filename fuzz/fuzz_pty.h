// The line of the fuzz targets that play the phone on a pty pair: the test
// side (the master) never blocks, the port (the slave, opened as the
// programs open a serial device) waits `read_timeout_ms` for silence.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstdint>

#include "common/os/os.h"
#include "common/serial/v24.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/harness.h"

inline void open_pty_port(harness::PtyPair* pty, v24_port* port, uint32_t read_timeout_ms) {
  if (!harness::pty_open(pty)) fail("openpty");
  fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK);
  os_set_port_read_timeout(read_timeout_ms);
  if (v24OpenPort(pty->slave_name.c_str(), port) != 0 || !v24IsOpen(port))
    fail("v24OpenPort of the pty");
}

// The bytes queued for reading on `fd`, a pty's end.
inline int queued_on(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) fail("FIONREAD");
  return n;
}
