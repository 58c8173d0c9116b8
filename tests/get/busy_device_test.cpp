// Two programs on one device: while vorn_get has the phone, a second
// program of the family fails at once with its own message and status 1,
// touching neither the line nor the run that has it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_USAGE = 1;

class BusyDevice : public ProgramTest {
 protected:
  // What a second opener would leave in the transcript: AT lines, or bytes
  // the phone dropped because they came in OBEX mode.
  size_t foreign_lines() const {
    const std::vector<std::string> t = transcript();
    return count_lines_starting(t, "at ") + count_lines_starting(t, "drop");
  }
};

TEST_F(BusyDevice, ASecondRunFailsAtOnceAndTheFirstStillSucceeds) {
  // Paced, so that the first run still has the device when the second comes.
  const std::string data = pattern(20000);
  ASSERT_TRUE(write_file(root_ + "/big.bin", data));
  start({"--rate", "115200"});
  const std::string device = phone_->device();

  RunResult second;
  size_t lines_before = 0, lines_after = 0;
  bool ran = false;
  RunOptions first_opt;
  auto first_has_get = transcript_has(&phone_->ph, "req 83");
  // Runs the second program while the first waits for its file, once.
  first_opt.interrupt_when = [&] {
    if (ran || !first_has_get()) return false;
    ran = true;
    lines_before = foreign_lines();
    second = run(VORN_LS_PATH, {device, ""});
    lines_after = foreign_lines();
    return false;
  };
  RunResult first = run(VORN_GET_PATH, {device, "big.bin"}, first_opt);

  ASSERT_TRUE(ran) << "the first run never asked for its file: " << first.err;
  EXPECT_EQ(second.status, STATUS_USAGE);
  EXPECT_EQ(second.err, "ERR: " + device + " is in use by another program.\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(lines_after, lines_before) << "the second run reached the phone";

  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(local("big.bin"), data);

  // Both let go: the device is free again.
  RunResult third = run(VORN_LS_PATH, {device, ""});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "big.bin\t20000\n");
}

}  // namespace
