// The progress line's durations across a wrap of the system's 32-bit
// millisecond counter (every 49.7 days): a transfer that starts just below
// the wrap and ends after it took the few milliseconds between, not 2^32
// (or 2^64) less.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/progress.h"

namespace {

TEST(ProgressWrap, ElapsedTimesAcrossTheCountersWrap) {
  struct {
    uint32_t from, to, elapsed;
  } const cases[] = {
      {0xFFFFFF00u, 0x00000100u, 0x200u},  // started just below the wrap
      {0xFFFFFFFFu, 0u, 1u},
      {1000u, 4000u, 3000u},  // no wrap
      {7u, 7u, 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_elapsed(c.from, c.to), c.elapsed) << c.from << " to " << c.to;
  }
  // As the summary shows it: 4 s from 2 s before the wrap.
  char summary[128];
  progress_formatSummary("a.jpg", 2048, progress_elapsed(0xFFFFF830u, 0x7D0u), summary,
                         sizeof summary);
  EXPECT_EQ(std::string(summary), "saved a.jpg, 2.0 KiB in 4 s, 512 B/s");
}

}  // namespace
