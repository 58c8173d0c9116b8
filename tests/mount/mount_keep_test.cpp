// vorn_mount on a real FUSE mount: open files that lose their name stay
// usable through their descriptors, and nothing written is lost: a failed
// PUT keeps the copy and says why, a reader's close sends nothing, and the
// mount's end sends every pending copy or keeps it in the recovery folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/mount/mount_fixture.h"

namespace {

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Whole PUTs of a file: final packets with an End-of-Body (a delete has none).
size_t puts_sent(const std::vector<std::string>& transcript) {
  size_t n = 0;
  for (const auto& req : puts_of(transcript)) {
    if (static_cast<uint8_t>(req[0]) != wire::OP_PUT_FINAL) continue;
    for (const auto& h : request_headers(req))
      if (h.hi == HI_EOB) ++n;
  }
  return n;
}

// ---- Unlinked while open ----

// The temp-file pattern on a file made here and on one the phone has:
// open, write, unlink, then fstat, write, read back and truncate through
// the descriptor; nothing reaches the phone and the mount goes on.
TEST_F(MountTest, AFileUnlinkedWhileOpenStaysUsableThroughItsDescriptor) {
  plant(root_, {{"old.txt", "on the phone\n"}});
  start_linked();
  mount();
  for (const std::string name : {"made.tmp", "old.txt"}) {
    SCOPED_TRACE(name);
    int fd = open(path(name).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "scratch", 7, 0), 7);
    ASSERT_EQ(unlink(path(name).c_str()), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GE(st.st_size, 7);
    ASSERT_EQ(pwrite(fd, " more", 5, 7), 5);
    EXPECT_EQ(read_fd(fd).substr(0, 12), "scratch more");
    EXPECT_EQ(ftruncate(fd, 3), 0) << strerror(errno);
    EXPECT_EQ(read_fd(fd), "scr");
    EXPECT_EQ(fchmod(fd, st.st_mode & 07777), 0) << strerror(errno);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    EXPECT_EQ(futimens(fd, times), 0) << strerror(errno);
    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(file_exists(root_ + "/" + name));
    EXPECT_FALSE(file_exists(path(name)));
  }
  RunResult r = sh("ls " + mnt_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(mounted(mnt_));
}

// rm of a file another process reads: the reader gets every byte, its
// fstat works, and the file is gone from the phone.
TEST_F(MountTest, RmOfAFileBeingReadLeavesTheReaderItsBytes) {
  std::string body = pattern(200000);
  plant(root_, {{"big.bin", body}});
  start_linked({"--max-packet", "4096"});
  mount();
  int fd = open(path("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char first[100];
  ASSERT_EQ(pread(fd, first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
  RunResult r = sh("rm " + path("big.bin"));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
  EXPECT_EQ(read_fd(fd), body);
  EXPECT_EQ(close(fd), 0);
  EXPECT_FALSE(file_exists(root_ + "/big.bin"));
  EXPECT_TRUE(mounted(mnt_));
}

// ---- Closing ----

// A file open for writing and for reading at once: the reader's close
// sends nothing, the writer's sends once.
TEST_F(MountTest, OnlyAWritersCloseSends) {
  plant(root_, {{"f.txt", "old\n"}});
  start_linked();
  mount();
  int w = open(path("f.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "half", 4), 4);
  int r = open(path("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(read_fd(r), "half");
  EXPECT_EQ(close(r), 0);
  EXPECT_EQ(puts_sent(transcript()), 0u) << "a reader's close";
  EXPECT_EQ(read_file(root_ + "/f.txt"), "old\n");
  ASSERT_EQ(write(w, " whole\n", 7), 7);
  EXPECT_EQ(close(w), 0);
  EXPECT_EQ(read_file(root_ + "/f.txt"), "half whole\n");
  EXPECT_EQ(puts_sent(transcript()), 1u);
}

// ---- Failed PUTs ----

// The phone refuses the PUT's first packet with each code that means it
// is full: close says ENOSPC, the copy is what the mount shows, and the
// mount's end sends it once the phone has room.
class MountFullTest : public MountTest, public testing::WithParamInterface<const char*> {};

TEST_P(MountFullTest, GivesEnospcAtCloseAndTheCopyIsKept) {
  {
    plant(root_, {{"f.txt", "old\n"}});
    // CONNECT, the top folder's listing, then the PUT.
    start_linked({"--max-packet", "1024"}, {"auto", "auto", GetParam()});
    mount();
    std::string body = pattern(5000);
    int fd = open(path("f.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_file(root_ + "/f.txt"), "old\n");
    EXPECT_EQ(read_file(path("f.txt")), body) << "the copy kept";
    EXPECT_NE(read_file(err_).find("/f.txt could not be sent: No space left on device ("),
              std::string::npos)
        << read_file(err_);
    EXPECT_EQ(fusermount_u(), 0);
    EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
    EXPECT_EQ(read_file(root_ + "/f.txt"), body) << "sent at the end";
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, MountFullTest,
                         testing::Values("e0 00 03",   // Database Full
                                         "e7 00 03"),  // 507 Insufficient Storage
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param).substr(0, 2);
                         });

// ---- The mount's end ----

// SIGTERM while a file is open for writing: what was written reaches the
// phone before the session ends.
TEST_F(MountTest, SigtermSendsAFileStillOpenForWriting) {
  plant(root_, {{"f.txt", "old\n"}});
  std::string tmp = temp_.make("tmp");
  start_linked();
  mount({}, {"TMPDIR=" + tmp});
  int fd = open(path("f.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "written so far\n", 15), 15);
  int made = open(path("made.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(made, 0);
  ASSERT_EQ(write(made, "made\n", 5), 5);
  // And one removed while open: never sent, its file gone with the rest.
  int scratch = open(path("scratch.tmp").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(scratch, 0);
  ASSERT_EQ(write(scratch, "s", 1), 1);
  ASSERT_EQ(unlink(path("scratch.tmp").c_str()), 0);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(read_file(root_ + "/f.txt"), "written so far\n");
  EXPECT_EQ(read_file(root_ + "/made.txt"), "made\n");
  EXPECT_FALSE(file_exists(root_ + "/scratch.tmp"));
  EXPECT_TRUE(back_in_command_mode(transcript()));
  EXPECT_TRUE(folder_names(tmp).empty()) << "the cache folder removed";
  close(fd);
  close(made);
  close(scratch);
}

// The line is gone when the mount ends: the copy is kept in the recovery
// folder under the state folder, with its bytes, and stderr names it.
TEST_F(MountTest, WhatCannotBeSentIsKeptInTheRecoveryFolder) {
  plant(root_, {{"Notes/f.txt", "old\n"}});
  std::string state = temp_.make("state");
  std::string tmp = temp_.make("tmp");
  // CONNECT, two listings, then the line goes during the PUT.
  start_linked({"--max-packet", "1024", "--hangup-after", "4"});
  mount({}, {"XDG_STATE_HOME=" + state, "TMPDIR=" + tmp});
  std::string body = pattern(20000);
  write_file(cwd_ + "/big", body);
  RunResult r = sh("cp big " + path("Notes/f.txt"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path("Notes/f.txt")), body) << "the copy kept";
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  std::vector<std::string> devices = folder_names(state + "/vorn/recovered");
  ASSERT_EQ(devices.size(), 1u);
  std::string kept = state + "/vorn/recovered/" + devices[0] + "/Notes/f.txt";
  EXPECT_EQ(read_file(kept), body);
  EXPECT_NE(read_file(err_).find("/Notes/f.txt could not be sent: Input/output error ("),
            std::string::npos)
      << read_file(err_);
  EXPECT_NE(read_file(err_).find("/Notes/f.txt is kept in " + kept), std::string::npos)
      << read_file(err_);
  EXPECT_EQ(read_file(root_ + "/Notes/f.txt"), "old\n");
  EXPECT_TRUE(folder_names(tmp).empty()) << "the cache folder removed";
  // The next mount of the phone says so, and sends it when asked.
  phone_.reset();
  start_linked();
  mount({}, {"XDG_STATE_HOME=" + state});
  EXPECT_NE(read_file(err_).find("1 files an earlier mount could not send are kept in"),
            std::string::npos)
      << read_file(err_);
  EXPECT_EQ(read_file(root_ + "/Notes/f.txt"), "old\n") << "not without being asked";
  unmount();
  mount({"--resend-recovered"}, {"XDG_STATE_HOME=" + state});
  EXPECT_EQ(read_file(root_ + "/Notes/f.txt"), body);
  EXPECT_FALSE(file_exists(kept));
  EXPECT_NE(read_file(err_).find("sent 1 recovered files"), std::string::npos) << read_file(err_);
}

// ---- Waits that end ----

class MountBusyTest : public MountTest {
 protected:
  // A read of a file that takes about 90 s on this line, under way.
  void start_long_read(const std::vector<std::string>& mount_args = {}) {
    plant(root_, {{"big.bin", pattern(1000000)}, {"Notes/a.txt", "a\n"}, {"Other/b.txt", "b\n"}});
    start_linked({"--max-packet", "2048", "--rate", "115200"});
    mount(mount_args);
    ASSERT_EQ(sh("ls " + path("Notes") + " > /dev/null").status, 0);
    reader_ = start_reading("big.bin");
    auto seen = transcript_has(&phone_->ph, "req 83", 4);  // the listings, then the file's GET
    int64_t deadline = harness::now_ms() + 30000;
    bool fetching = false;
    while (!(fetching = seen()) && harness::now_ms() < deadline) usleep(5000);
    ASSERT_TRUE(fetching) << "the file's GET under way";
  }
  bool still_reading() {
    int st = 0;
    return waitpid(reader_, &st, WNOHANG) == 0;
  }
  void TearDown() override {
    if (reader_ > 0) harness::stop_child(reader_, 2000);
    MountTest::TearDown();
  }
  pid_t reader_ = -1;
};

// A process that waits for the line behind the long read (a folder never
// listed) ends at once on SIGINT, while the read goes on.
TEST_F(MountBusyTest, SigintEndsAWaitBehindALongRead) {
  start_long_read();
  RunOptions o = quick(30000);
  o.interrupt_when = transcript_has(&phone_->ph, "req 83", 8);  // well into the file
  RunResult r = run("/bin/ls", {path("Other")}, o);
  EXPECT_GE(r.interrupted_ms, 0);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(still_reading()) << "ended while the line was still busy";
}

// A listing past its time is answered from what was kept while the line
// is busy, instead of waiting for the transfer.
TEST_F(MountBusyTest, AStaleListingAnswersWhileTheLineIsBusy) {
  start_long_read({"--cache-ttl", "0"});
  RunResult r = sh("ls -l " + path("Notes"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out;
  EXPECT_TRUE(still_reading()) << "answered while the line was still busy";
}

// ---- A mount that died ----

// After kill -9 the cache folder stays behind; the next start removes it,
// unless it holds a write copy, which it leaves and names.
TEST_F(MountTest, TheNextStartRemovesADeadMountsCacheFolder) {
  plant(root_, {{"f.txt", "f\n"}});
  std::string tmp = temp_.make("tmp");
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "writing" : "reading");
    start_linked();
    mount({}, {"TMPDIR=" + tmp});
    int fd = -1;
    if (writing) {
      fd = open(path("new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "unsent\n", 7), 7);
    } else {
      ASSERT_EQ(read_file(path("f.txt")), "f\n");
    }
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    EXPECT_EQ(wait_mount_end(), 128 + SIGKILL);
    if (fd >= 0) close(fd);
    (void)run_program("/bin/fusermount3", {"-u", "-z", mnt_}, quick());
    std::vector<std::string> left = folder_names(tmp);
    ASSERT_EQ(left.size(), 1u) << "the dead mount's folder";
    phone_.reset();
    start_linked();
    mount({}, {"TMPDIR=" + tmp});
    std::vector<std::string> now = folder_names(tmp);
    bool old_there = std::find(now.begin(), now.end(), left[0]) != now.end();
    EXPECT_EQ(old_there, writing);
    if (writing) {
      EXPECT_NE(read_file(err_).find(tmp + "/" + left[0] + " of a mount that ended"),
                std::string::npos)
          << read_file(err_);
    }
    unmount();
    phone_.reset();
    for (const auto& name : folder_names(tmp)) (void)sh("rm -rf " + tmp + "/" + name);
  }
}

}  // namespace
