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

#include "tests/get/spawn.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_INTERRUPTED = 99;

speed_t line_speed(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return B0;
  return cfgetospeed(&t);
}

TEST(BitRate, EveryProgramSetsTheRateForItsRunOnly) {
  TempDirs temp;
  std::string root = temp.make("rate-root");
  std::string cwd = temp.make("rate-cwd");
  ASSERT_TRUE(write_file(root + "/notes.txt", "hello"));
  ASSERT_TRUE(write_file(cwd + "/up.txt", "up"));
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
    ScopedPhone phone({"--root", root, "--script",
                       write_script(temp.make("rate-script"), {"auto", "silent"})});
    ASSERT_TRUE(phone.ok);
    int fd = open(phone.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    speed_t before = line_speed(fd);
    ASSERT_NE(before, c.speed) << "the test must see a change";
    std::vector<std::string> args = c.options;
    args.push_back(phone.device());
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    Steered run;
    ASSERT_TRUE(steer_start(&run, c.program, args, cwd, false));
    bool asked = steer_pump(&run, 20000, [&] { return requests(phone.transcript()).size() >= 2; });
    speed_t during = line_speed(fd);
    kill(run.pid, SIGINT);
    EXPECT_EQ(steer_wait(&run, 20000), STATUS_INTERRUPTED) << run.err;
    EXPECT_TRUE(asked) << run.err;
    EXPECT_EQ(during, c.speed);
    EXPECT_EQ(line_speed(fd), before) << "the line's own rate given back";
    // The whole dialogue ran at the new rate: the modem test came first.
    std::vector<std::string> t = phone.transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front().rfind("at ", 0), 0u) << t.front();
    close(fd);
  }
}

}  // namespace
