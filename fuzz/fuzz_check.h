// What a fuzz target does when the code and its model disagree: one line on
// stderr, "<target>: <what> (a, b)", then abort, so that libFuzzer keeps the
// input. vorn_add_fuzzer (fuzz/CMakeLists.txt) names each target to itself
// with VORN_FUZZ_TARGET. utf8 is the targets' model of a UTF-8 text: each
// character a lead byte and its continuation bytes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void fail(const char* what, long a = 0, long b = 0) {
  dprintf(STDERR_FILENO, "%s: %s (%ld, %ld)\n", VORN_FUZZ_TARGET, what, a, b);
  abort();
}

inline void check(bool ok, const char* what, long a = 0, long b = 0) {
  if (!ok) fail(what, a, b);
}

inline bool utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}
