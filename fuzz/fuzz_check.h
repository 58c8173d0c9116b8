// What a fuzz target does when the code and its model disagree: one line on
// stderr, "<target>: <what> (a, b)", then abort, so that libFuzzer keeps the
// input. vorn_add_fuzzer (fuzz/CMakeLists.txt) names each target to itself
// with VORN_FUZZ_TARGET.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fail(const char* what, long a = 0, long b = 0) {
  dprintf(STDERR_FILENO, "%s: %s (%ld, %ld)\n", VORN_FUZZ_TARGET, what, a, b);
  abort();
}

inline void check(bool ok, const char* what, long a = 0, long b = 0) {
  if (!ok) fail(what, a, b);
}
