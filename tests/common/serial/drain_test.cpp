// The drain's bound against a phone that never stops talking: about ten
// seconds of real time, so it runs with the fault cases, not the unit suite.
#include "common/dialogue/modem.h"

#include <atomic>
#include <thread>

#include "tests/common/serial/port_fixture.h"

namespace {

TEST_F(PortTest, DrainGivesUpOnAModemThatNeverStops) {
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    for (int i = 0; i < 3000 && !stop; ++i) {
      send_in_chunks(pty.master, "+CRING: VOICE\r\n", 15, 0);
      DosSleep(10);
    }
  });
  ASSERT_TRUE(queued(1));
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_drain_serial(port), 0);
  int64_t spent = ms_since(t0);
  stop = true;
  chatter.join();
  // 102 flushes, 100 ms apart: about 10.2 s, never unbounded.
  EXPECT_GE(spent, 10000);
  EXPECT_LT(spent, 30000);
}

}  // namespace
