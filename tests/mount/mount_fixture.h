// The fixture of the tests that mount the emulated phone: the phone serving
// root_ behind a link of its own (so that a second phone can take its place
// after a lost line), vorn_mount -f on it in a child, and the mount point.
// Every wait is bounded. The teardown unmounts lazily and ends the mount's
// process (SIGTERM, then SIGKILL), so that a hung mount fails the test
// instead of hanging the suite.
//
// Without /dev/fuse the tests skip, except under CI=true, where that fails.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// True when `dir` is a FUSE mount of vorn now.
inline bool mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " fuse.vorn ") != std::string::npos) return true;
  return false;
}

// The GETs that ask for a folder's listing (by its Type).
inline size_t listing_gets(const std::vector<std::string>& transcript) {
  size_t n = 0;
  for (const auto& req : request_packets(transcript))
    if (static_cast<uint8_t>(req[0]) == 0x83 && req.find("x-obex/folder-listing") != std::string::npos)
      ++n;
  return n;
}

class MountTest : public ProgramFixture<> {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      if (under_ci()) FAIL() << "no /dev/fuse under CI=true";
      GTEST_SKIP() << "no /dev/fuse";
    }
    ProgramFixture<>::SetUp();
    mnt_ = temp_.make("mnt");
    link_ = temp_.make("link") + "/phone";
    err_ = temp_.make("err") + "/stderr";
    state_ = temp_.make("recovery-state");
  }

  void TearDown() override { unmount(); }

  // The phone behind link_, with `args`.
  void start_linked(std::vector<std::string> args = {},
                    const std::vector<std::string>& script = {}) {
    args.insert(args.end(), {"--link", link_});
    ASSERT_TRUE(start_phone(args, script));
  }

  // vorn_mount -f with `args` (before DEVICE), waited for until mounted;
  // DEVICE is the phone's link unless `device` names another. Unless
  // `args` set it, --write-back 0: a test sees the phone's side at close.
  void mount(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
             const std::string& device = "") {
    std::vector<std::string> argv = {VORN_MOUNT_PATH, "-f"};
    if (std::find(args.begin(), args.end(), "--write-back") == args.end())
      argv.insert(argv.end(), {"--write-back", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {device.empty() ? link_ : device, mnt_});
    harness::SpawnOptions so;
    err_fd_ = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    so.stderr_fd = err_fd_;
    so.env = env;
    // What cannot be sent stays in the test's own folders.
    bool own_state = std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return e.rfind("XDG_STATE_HOME=", 0) == 0;
    });
    if (!own_state) so.env.push_back("XDG_STATE_HOME=" + state_);
    so.parent_death_signal = SIGTERM;
    so.cwd = cwd_;  // where a trace log goes
    pid_ = harness::spawn(argv, so);
    ASSERT_GT(pid_, 0);
    int64_t deadline = harness::now_ms() + 15000;
    while (!mounted(mnt_) && harness::now_ms() < deadline) {
      int st = 0;
      ASSERT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "vorn_mount ended: " << read_file(err_);
      usleep(10000);
    }
    ASSERT_TRUE(mounted(mnt_)) << read_file(err_);
  }

  // The mount's end: its exit status (-1 when it had to be killed).
  int wait_mount_end(int ms = 15000) {
    if (pid_ <= 0) return -1;
    harness::ChildEnd end = harness::wait_child_until(pid_, harness::now_ms() + ms);
    pid_ = -1;
    return end.ended ? end.status : -1;
  }

  int fusermount_u() {
    return run_program("/bin/fusermount3", {"-u", mnt_}, quick()).status;
  }

  void unmount() {
    if (pid_ > 0 || mounted(mnt_)) (void)run_program("/bin/fusermount3", {"-u", "-z", mnt_}, quick());
    if (pid_ > 0) harness::stop_child(pid_, 5000);
    pid_ = -1;
    if (err_fd_ >= 0) close(err_fd_);
    err_fd_ = -1;
  }

  static RunOptions quick(int ms = 30000) {
    RunOptions o;
    o.timeout_ms = ms;
    return o;
  }

  // A shell command line run in cwd_, bounded.
  RunResult sh(const std::string& command, int ms = 60000) const {
    RunOptions o = quick(ms);
    return run("/bin/sh", {"-c", command}, o);
  }

  std::string path(const std::string& name) const { return mnt_ + "/" + name; }

  // cat of a file of the mount into /dev/null, left running; its pid.
  pid_t start_reading(const std::string& name) const {
    harness::SpawnOptions quiet;
    quiet.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = harness::spawn({"/bin/cat", path(name)}, quiet);
    close(quiet.stdout_fd);
    return pid;
  }

  std::string mnt_, link_, err_, state_;
  pid_t pid_ = -1;
  int err_fd_ = -1;
};
