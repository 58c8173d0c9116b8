// -b RATE in every program, against the emulated phone: the line runs at the
// rate from before the first AT command until the port is closed, and is
// given back at the rate it had. The test reads the rate from its own
// descriptor of the phone's terminal (the settings belong to the terminal,
// not to a descriptor). A pty takes every rate the programs know, so a rate
// the line refuses cannot be shown here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_INTERRUPTED = 99;

speed_t line_speed(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return B0;
  return cfgetospeed(&t);
}

using BitRate = ProgramTest;

TEST_F(BitRate, EveryProgramSetsTheRateForItsRunOnly) {
  plant(root_, {{"notes.txt", "hello"}});
  plant(cwd_, {{"up.txt", "up"}});
  struct {
    const char* program;
    std::vector<std::string> options;
    std::vector<std::string> operands;
    speed_t speed;
  } const cases[] = {
      {VORN_LS_PATH, {"-b", "9600"}, {""}, B9600},
      {VORN_GET_PATH, {"--bit-rate=19200"}, {"notes.txt"}, B19200},
      {VORN_PUT_PATH, {"--bit-rate", "57600"}, {"up.txt"}, B57600},
      {VORN_RM_PATH, {"-b", "115200"}, {"notes.txt"}, B115200},
      {VORN_MKDIR_PATH, {"-qb", "230400"}, {"new"}, B230400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The request after CONNECT is never answered: the run waits there
    // until the test has looked at the line and interrupts it.
    start_script({"auto", "silent"});
    int fd = open(phone_->device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    speed_t before = line_speed(fd);
    ASSERT_NE(before, c.speed) << "the test must see a change";
    std::vector<std::string> args = c.options;
    args.push_back(phone_->device());
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    // The rate is read once the request after CONNECT came, then SIGINT.
    speed_t during = B0;
    RunOptions opt;
    opt.interrupt_when = [asked = transcript_has(&phone_->ph, "req ", 2), &during, fd] {
      if (!asked()) return false;
      during = line_speed(fd);
      return true;
    };
    RunResult run = this->run(c.program, args, opt);
    EXPECT_EQ(run.status, STATUS_INTERRUPTED) << run.err;
    EXPECT_GE(run.interrupted_ms, 0) << run.err;
    EXPECT_EQ(during, c.speed);
    EXPECT_EQ(line_speed(fd), before) << "the line's own rate given back";
    // The whole dialogue ran at the new rate: the modem test came first.
    std::vector<std::string> t = transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front().rfind("at ", 0), 0u) << t.front();
    close(fd);
  }
}

}  // namespace
