// vorn_mount on a real FUSE mount: what the write copies cost and when they
// are sent: the cache bound, the phone's longest name, the fetch an open
// for writing puts off, folders that hold unsent copies, SIGHUP, and the
// fault lines. Each checked on the phone's side, in its transcript and in
// the cache folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mount/mount_fixture.h"

namespace {

// Whole PUTs of a file: final packets with an End-of-Body (a delete has none).
std::vector<std::string> whole_puts(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& req : puts_of(transcript)) {
    if (static_cast<uint8_t>(req[0]) != wire::OP_PUT_FINAL) continue;
    for (const auto& h : request_headers(req))
      if (h.hi == HI_EOB) out.push_back(req);
  }
  return out;
}

// The names the PUTs of a transcript carry, in order (the first packet of
// each PUT has the Name).
std::vector<std::string> put_names(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& req : puts_of(transcript))
    for (const auto& h : request_headers(req))
      if (h.hi == wire::HI_NAME && h.value.size() >= 2)
        out.push_back(wire::utf8_of_utf16be(h.value.substr(0, h.value.size() - 2)));
  return out;
}

// The bytes of the regular files under `dir`, its folders walked.
uint64_t folder_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const std::string& name : folder_names(dir)) {
    struct stat st {};
    std::string p = dir + "/" + name;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += folder_bytes(p);
    else if (S_ISREG(st.st_mode)) n += static_cast<uint64_t>(st.st_size);
  }
  return n;
}

// The regular files under `dir`, its folders walked.
size_t files_under(const std::string& dir) {
  size_t n = 0;
  for (const std::string& name : folder_names(dir)) {
    struct stat st {};
    std::string p = dir + "/" + name;
    if (lstat(p.c_str(), &st) != 0) continue;
    n += S_ISDIR(st.st_mode) ? files_under(p) : S_ISREG(st.st_mode) ? 1 : 0;
  }
  return n;
}

// ---- The cache bound ----

// With write-back far off, five 40,000-byte files written one after the
// other against a bound of 100K: each writer that would pass it sends the
// oldest pending copy first, so the cache folder never holds more than the
// bound and the file being written, and the oldest three go in order.
TEST_F(MountTest, WriteCopiesCountAgainstTheCacheSize) {
  constexpr size_t FILES = 5, FILE_BYTES = 40000, CHUNK = 4000;
  constexpr uint64_t BOUND = 100 * 1024;
  std::string tmp = temp_.make("tmp");
  start_linked();
  mount({"--write-back", "300", "--cache-size", "100K"}, {"TMPDIR=" + tmp});
  std::string body = pattern(FILE_BYTES);
  uint64_t most = 0;
  for (size_t i = 0; i < FILES; ++i) {
    int fd = open(path("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < FILE_BYTES; at += CHUNK) {
      ASSERT_EQ(pwrite(fd, body.data() + at, CHUNK, static_cast<off_t>(at)),
                static_cast<ssize_t>(CHUNK));
      most = std::max(most, folder_bytes(tmp));
    }
    ASSERT_EQ(close(fd), 0);
    most = std::max(most, folder_bytes(tmp));
  }
  EXPECT_LE(most, BOUND + FILE_BYTES);
  EXPECT_EQ(put_names(transcript()), (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(whole_puts(transcript()).size(), 3u) << "each sent once";
  EXPECT_EQ(read_file(root_ + "/f0"), body);
  EXPECT_FALSE(file_exists(root_ + "/f4")) << "the newest still pending";
  EXPECT_EQ(read_file(path("f4")), body);
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(whole_puts(transcript()).size(), FILES);
  for (size_t i = 0; i < FILES; ++i) EXPECT_EQ(read_file(root_ + "/f" + std::to_string(i)), body);
}

// A writer that waits for room while the oldest copy is sent on a slow
// line ends at once on SIGINT; the PUT goes on and the copy reaches the
// phone.
TEST_F(MountTest, AWriterWaitingForRoomCanBeInterrupted) {
  constexpr size_t FILE_BYTES = 60000;  // about 5 s each at this rate
  start_linked({"--max-packet", "2048", "--rate", "115200"});
  mount({"--write-back", "300", "--cache-size", "100K"});
  std::string body = pattern(FILE_BYTES);
  write_file(cwd_ + "/big", body);
  ASSERT_EQ(sh("cp big " + path("f0")).status, 0);
  auto putting = transcript_has(&phone_->ph, "req 02", 1);
  pid_t writer = harness::spawn({"/bin/cp", cwd_ + "/big", path("f1")}, harness::SpawnOptions{});
  ASSERT_GT(writer, 0);
  int64_t deadline = harness::now_ms() + 30000;
  bool sending = false;
  while (!(sending = putting()) && harness::now_ms() < deadline) usleep(5000);
  ASSERT_TRUE(sending) << "f0's PUT under way";
  ASSERT_EQ(kill(writer, SIGINT), 0);
  harness::ChildEnd end = harness::wait_child_until(writer, harness::now_ms() + 30000);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(whole_puts(transcript()).size(), 0u) << "it ended before the PUT did";
  deadline = harness::now_ms() + 60000;
  while (whole_puts(transcript()).empty() && harness::now_ms() < deadline) usleep(20000);
  EXPECT_EQ(read_file(root_ + "/f0"), body);
}

// ---- The phone's longest name ----

// The GETs of the capability object.
size_t capability_gets(const std::vector<std::string>& transcript) {
  size_t n = 0;
  for (const auto& req : request_packets(transcript))
    if (static_cast<uint8_t>(req[0]) == 0x83 && req.find("x-obex/capability") != std::string::npos)
      ++n;
  return n;
}

// Each way of making a name, 0 or its errno.
struct NameWay {
  const char* what;
  int (*make)(const std::string& mnt, const std::string& name);
};

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

const NameWay NAME_WAYS[] = {
    {"create",
     [](const std::string& mnt, const std::string& name) {
       int fd = open((mnt + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       if (fd < 0) return errno;
       return errno_of(close(fd));
     }},
    {"mkdir",
     [](const std::string& mnt, const std::string& name) {
       return errno_of(mkdir((mnt + "/" + name).c_str(), 0755));
     }},
    {"rename of a file on the phone",
     [](const std::string& mnt, const std::string& name) {
       return errno_of(rename((mnt + "/old.txt").c_str(), (mnt + "/" + name).c_str()));
     }},
};

// The builtin capability object gives the phone's memory 64 bytes a name
// (and the card 255): a 65-byte name is refused before anything is sent,
// a 64-byte one is made; the object is asked for once.
TEST_F(MountTest, NamesLongerThanThePhonesFileNLenAreRefused) {
  const std::string too_long(65, 'n'), longest(64, 'n');
  for (const NameWay& way : NAME_WAYS) {
    SCOPED_TRACE(way.what);
    plant(root_, {{"old.txt", "old\n"}});
    start_linked({"--capability-builtin"});
    mount();
    EXPECT_EQ(way.make(mnt_, too_long), ENAMETOOLONG);
    EXPECT_EQ(way.make(mnt_, too_long), ENAMETOOLONG);
    EXPECT_FALSE(file_exists(root_ + "/" + too_long));
    std::vector<std::string> names = request_names(transcript());
    EXPECT_EQ(std::count(names.begin(), names.end(), too_long), 0) << "never sent";
    EXPECT_EQ(way.make(mnt_, longest), 0);
    EXPECT_EQ(capability_gets(transcript()), 1u);
    EXPECT_NE(read_file(err_).find("/" + too_long +
                                   " is refused: File name too long (the phone takes names of "
                                   "at most 64 bytes)"),
              std::string::npos)
        << read_file(err_);
    unmount();
    EXPECT_TRUE(file_exists(root_ + "/" + longest));
    ASSERT_EQ(sh("rm -rf " + root_ + "/*").status, 0);
    phone_.reset();
  }
}

// A phone without a capability object names no limit: NAME_MAX alone holds.
TEST_F(MountTest, WithoutACapabilityObjectAnyNameUpToNameMaxIsMade) {
  start_linked();
  mount();
  std::string name(255, 'n');
  EXPECT_EQ(NAME_WAYS[0].make(mnt_, name), 0);
  EXPECT_EQ(NAME_WAYS[0].make(mnt_, "second"), 0);
  EXPECT_EQ(capability_gets(transcript()), 1u) << "its absence kept";
  EXPECT_TRUE(file_exists(root_ + "/" + name));
}

// ---- The fetch an open for writing puts off ----

// Each open of a file the phone has, what is done through it, and what
// crosses the line: an open that keeps the bytes fetches them at its first
// read or write, never in open(); an O_TRUNC open fetches nothing.
struct OpenCase {
  const char* what;
  int flags;
  const char* written;  // written through it (nullptr: nothing)
  bool read_back;       // one read through it
  size_t gets, puts;
  const char* after;    // the phone's file afterwards
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.what; }

class MountOpenTest : public MountTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(MountOpenTest, FetchesOnlyWhatIsUsed) {
  const OpenCase& c = GetParam();
  plant(root_, {{"f.txt", "old\n"}});
  start_linked();
  mount();
  int fd = open(path("f.txt").c_str(), c.flags);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(file_gets(transcript()), 0u) << "none in open()";
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, (c.flags & O_TRUNC) != 0 ? 0 : 4) << "the listing's size until it came";
  if (c.written != nullptr) {
    ASSERT_EQ(write(fd, c.written, strlen(c.written)), static_cast<ssize_t>(strlen(c.written)));
  }
  if (c.read_back) {
    char buf[16] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "old\n");
  }
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(file_gets(transcript()), c.gets);
  EXPECT_EQ(whole_puts(transcript()).size(), c.puts);
  EXPECT_EQ(read_file(root_ + "/f.txt"), c.after);
  EXPECT_EQ(read_file(path("f.txt")), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, MountOpenTest,
    testing::Values(OpenCase{"AppendClosedUnused", O_WRONLY | O_APPEND, nullptr, false, 0, 0, "old\n"},
                    OpenCase{"ReadWriteClosedUnused", O_RDWR, nullptr, false, 0, 0, "old\n"},
                    OpenCase{"AppendWritten", O_WRONLY | O_APPEND, "new\n", false, 1, 1, "old\nnew\n"},
                    OpenCase{"ReadWriteRead", O_RDWR, nullptr, true, 1, 0, "old\n"},
                    OpenCase{"TruncClosedUnused", O_WRONLY | O_TRUNC, nullptr, false, 0, 1, ""},
                    OpenCase{"TruncWritten", O_RDWR | O_TRUNC, "new\n", false, 0, 1, "new\n"}),
    [](const testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.what); });

// An append to a file that takes about 35 s on this line: its first write
// waits for the fetch, SIGINT ends that wait at once, the GET is aborted
// and the session goes on; nothing is sent and the phone's file stays.
TEST_F(MountTest, AFirstWriteWaitingForItsFetchCanBeInterrupted) {
  std::string big = pattern(400000);
  plant(root_, {{"big.bin", big}, {"small.txt", "small\n"}});
  start_linked({"--max-packet", "2048", "--rate", "115200"});
  mount();
  pid_t writer = harness::spawn({"/bin/sh", "-c", "printf x >> " + path("big.bin")},
                                harness::SpawnOptions{});
  ASSERT_GT(writer, 0);
  int64_t deadline = harness::now_ms() + 30000;
  while (file_gets(transcript()) == 0 && harness::now_ms() < deadline) usleep(5000);
  ASSERT_EQ(file_gets(transcript()), 1u) << "the fetch under way";
  ASSERT_EQ(kill(writer, SIGINT), 0);
  harness::ChildEnd end = harness::wait_child_until(writer, harness::now_ms() + 10000);
  EXPECT_TRUE(end.ended) << "long before the file came";
  RunResult r = sh("cat " + path("small.txt"));
  EXPECT_EQ(r.out, "small\n") << r.err;
  EXPECT_GE(count_lines_starting(transcript(), "req ff"), 1u) << "the GET aborted";
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(whole_puts(transcript()).size(), 0u);
  EXPECT_EQ(read_file(root_ + "/big.bin"), big);
}

// Opens that keep the bytes and share one copy: the first write fetches
// it once, the other handle reads the result; an unlink while it is still
// unfetched fetches it first, so what the descriptor shows stays whole.
TEST_F(MountTest, AnUnfetchedCopyIsFetchedOnceAndBeforeItsFileGoes) {
  plant(root_, {{"f.txt", "old\n"}, {"g.txt", "gee\n"}});
  start_linked();
  mount();
  int a = open(path("f.txt").c_str(), O_WRONLY | O_APPEND);
  int b = open(path("f.txt").c_str(), O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(write(a, "new\n", 4), 4);
  char buf[16] = {};
  EXPECT_EQ(pread(b, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "old\nnew\n");
  EXPECT_EQ(file_gets(transcript()), 1u);
  close(a);
  close(b);
  int g = open(path("g.txt").c_str(), O_RDWR);
  ASSERT_GE(g, 0);
  ASSERT_EQ(unlink(path("g.txt").c_str()), 0);
  EXPECT_FALSE(file_exists(root_ + "/g.txt"));
  ASSERT_EQ(pwrite(g, "G", 1, 0), 1);
  char back[16] = {};
  EXPECT_EQ(pread(g, back, sizeof back, 0), 4);
  EXPECT_EQ(std::string(back, 4), "Gee\n");
  close(g);
  EXPECT_EQ(file_gets(transcript()), 2u);
  EXPECT_FALSE(file_exists(root_ + "/g.txt"));
}

// An open with O_TRUNC while another handle's first read still fills the
// shared copy from the phone (about 3 s on this line): the fill ends
// first, so what is sent is the empty file, never the phone's bytes
// written in after the truncation.
TEST_F(MountTest, ATruncatingOpenDuringAFillKeepsNothingOfThePhones) {
  plant(root_, {{"big.bin", pattern(40000)}});
  start_linked({"--max-packet", "2048", "--rate", "115200"});
  mount();
  // A handle opened for writing whose read fills the copy.
  pid_t reader = harness::spawn(
      {"/bin/sh", "-c", "exec 3<>" + path("big.bin") + " && head -c 1 <&3 >/dev/null"},
      harness::SpawnOptions{});
  ASSERT_GT(reader, 0);
  int64_t deadline = harness::now_ms() + 30000;
  while (file_gets(transcript()) == 0 && harness::now_ms() < deadline) usleep(5000);
  ASSERT_EQ(file_gets(transcript()), 1u) << "the fill under way";
  int fd = open(path("big.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  harness::ChildEnd end = harness::wait_child_until(reader, harness::now_ms() + 30000);
  if (!end.ended) harness::stop_child(reader, 5000);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(file_gets(transcript()), 1u) << "one fill";
  EXPECT_EQ(read_file(root_ + "/big.bin").size(), 0u) << "the phone's file emptied";
  struct stat st {};
  ASSERT_EQ(stat(path("big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// ---- Folders that hold copies not sent ----

// A folder with a copy left for write-back and one still open for writing:
// a phone with ACTION moves the folder and both copies follow it; one
// without refuses with EXDEV before anything is sent, and mv copies it all.
// Either way both files reach the phone under the new name and nothing is
// kept for recovery.
TEST_F(MountTest, ARenamedFolderTakesItsUnsentCopiesAlong) {
  for (bool action : {true, false}) {
    SCOPED_TRACE(action ? "with ACTION" : "without ACTION");
    plant(root_, {{"Notes/old.txt", "old\n"}});
    start_linked(action ? std::vector<std::string>{"--action"} : std::vector<std::string>{});
    mount({"--write-back", "300"});
    ASSERT_EQ(sh("printf 'closed\\n' > " + path("Notes/closed.txt")).status, 0);
    int open_fd = open(path("Notes/open.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(open_fd, 0);
    ASSERT_EQ(write(open_fd, "open\n", 5), 5);
    if (action) {
      ASSERT_EQ(rename(path("Notes").c_str(), path("Moved").c_str()), 0) << strerror(errno);
      EXPECT_EQ(whole_puts(transcript()).size(), 0u) << "nothing needed sending";
      ASSERT_EQ(write(open_fd, "more\n", 5), 5);
    } else {
      EXPECT_NE(rename(path("Notes").c_str(), path("Moved").c_str()), 0);
      EXPECT_EQ(errno, EXDEV);
      EXPECT_EQ(whole_puts(transcript()).size(), 0u) << "refused before anything";
      ASSERT_EQ(write(open_fd, "more\n", 5), 5);
      ASSERT_EQ(close(open_fd), 0);
      open_fd = -1;
      RunResult r = sh("mv " + path("Notes") + " " + path("Moved"));
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(path("Moved/closed.txt")), "closed\n");
    if (open_fd >= 0) {
      ASSERT_EQ(close(open_fd), 0);
    }
    EXPECT_EQ(fusermount_u(), 0);
    EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
    EXPECT_EQ(read_file(root_ + "/Moved/closed.txt"), "closed\n");
    EXPECT_EQ(read_file(root_ + "/Moved/open.txt"), "open\nmore\n");
    EXPECT_EQ(read_file(root_ + "/Moved/old.txt"), "old\n");
    EXPECT_FALSE(file_exists(root_ + "/Notes"));
    EXPECT_EQ(files_under(state_), 0u) << read_file(err_);
    unmount();
    ASSERT_EQ(sh("rm -rf " + root_ + "/*").status, 0);
    phone_.reset();
  }
}

// rmdir of a folder whose only files are copies not sent yet: the phone
// has it empty, but the folder is not, so nothing is deleted and the file
// reaches the phone at the end; rm -r then removes both.
TEST_F(MountTest, RmdirOfAFolderHoldingUnsentCopiesIsNotEmpty) {
  start_linked();
  mount({"--write-back", "300"});
  ASSERT_EQ(mkdir(path("New").c_str(), 0755), 0);
  ASSERT_EQ(sh("printf 'x\\n' > " + path("New/x.txt")).status, 0);
  EXPECT_NE(rmdir(path("New").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(file_exists(root_ + "/New"));
  EXPECT_EQ(whole_puts(transcript()).size(), 0u);
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(read_file(root_ + "/New/x.txt"), "x\n");
  EXPECT_EQ(files_under(state_), 0u);
  mount({"--write-back", "300"});
  ASSERT_EQ(sh("printf 'y\\n' > " + path("New/y.txt") + " && rm -r " + path("New")).status, 0);
  EXPECT_FALSE(file_exists(root_ + "/New"));
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_FALSE(file_exists(root_ + "/New"));
  EXPECT_EQ(files_under(state_), 0u) << read_file(err_);
}

// ---- SIGHUP ----

// SIGHUP sends every copy not sent yet (one closed, one still open with what
// it holds so far) and drops the listings, so a file made on the phone
// meanwhile shows; the mount goes on, and the open file's later bytes are
// sent at its close.
TEST_F(MountTest, SighupSendsWhatIsWrittenAndListsAgainAndTheMountGoesOn) {
  plant(root_, {{"Notes/a.txt", "a\n"}});
  start_linked();
  mount({"--write-back", "300", "--cache-ttl", "600"});
  ASSERT_EQ(sh("printf 'closed\\n' > " + path("closed.txt")).status, 0);
  int fd = open(path("open.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\n", 4), 4);
  EXPECT_EQ(folder_names(mnt_ + "/Notes"), (std::vector<std::string>{"a.txt"}));
  write_file(root_ + "/Notes/b.txt", "made on the phone\n");
  EXPECT_EQ(folder_names(mnt_ + "/Notes"), (std::vector<std::string>{"a.txt"})) << "kept";
  size_t listings = listing_gets(transcript());
  EXPECT_EQ(whole_puts(transcript()).size(), 0u);
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  int64_t deadline = harness::now_ms() + 15000;
  while (whole_puts(transcript()).size() < 2 && harness::now_ms() < deadline) usleep(10000);
  EXPECT_EQ(whole_puts(transcript()).size(), 2u);
  EXPECT_EQ(read_file(root_ + "/closed.txt"), "closed\n");
  EXPECT_EQ(read_file(root_ + "/open.txt"), "one\n");
  std::vector<std::string> names = folder_names(mnt_ + "/Notes");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_GT(listing_gets(transcript()), listings) << "listed again";
  EXPECT_TRUE(mounted(mnt_));
  int st = 0;
  EXPECT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "still running";
  ASSERT_EQ(write(fd, "two\n", 4), 4);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(read_file(root_ + "/open.txt"), "one\ntwo\n");
  EXPECT_EQ(whole_puts(transcript()).size(), 3u) << "the closed one not again";
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

// ---- In the background ----

// A mount in the background is its own child's: another start, which
// clears the cache folders of dead mounts, leaves this live one's alone,
// and a file read through it stays kept (not fetched again).
TEST_F(MountTest, AnotherStartLeavesABackgroundMountsCacheFolder) {
  plant(root_, {{"f.txt", "f\n"}});
  std::string tmp = temp_.make("tmp");
  start_linked();
  RunOptions o = quick();
  o.env = {"TMPDIR=" + tmp};
  RunResult r = run_program(VORN_MOUNT_PATH, {link_, mnt_}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(mounted(mnt_));
  EXPECT_EQ(read_file(path("f.txt")), "f\n");
  std::vector<std::string> before = folder_names(tmp);
  ASSERT_EQ(before.size(), 1u);
  size_t files = folder_names(tmp + "/" + before[0]).size();
  // A start that fails after the clearing: its device is none.
  std::string other = temp_.make("other");
  r = run_program(VORN_MOUNT_PATH, {other + "/no-such-device", other}, o);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(folder_names(tmp), before);
  EXPECT_EQ(folder_names(tmp + "/" + before[0]).size(), files) << "its files kept";
  EXPECT_EQ(read_file(path("f.txt")), "f\n");
  EXPECT_EQ(file_gets(transcript()), 1u);
  EXPECT_EQ(fusermount_u(), 0);
  int64_t deadline = harness::now_ms() + 10000;
  while (!folder_names(tmp).empty() && harness::now_ms() < deadline) usleep(10000);
  EXPECT_TRUE(folder_names(tmp).empty()) << "removed at its end";
}

// ---- Fault lines ----

// With -f each failure a caller gets is one line on stderr with its path
// and the line's fault: a read cut by a lost line, then a listing while the
// line stays gone. (In the background the same lines go to the system log.)
TEST_F(MountTest, EachFaultACallerGetsIsOneLineWithItsPath) {
  plant(root_, {{"Pictures/a.jpg", pattern(20000)}, {"Notes/list.txt", "milk\n"}});
  start_linked({"--max-packet", "1024", "--hangup-after", "6"});
  mount();
  RunResult r = sh("cat " + path("Pictures/a.jpg") + " > got");
  EXPECT_NE(r.status, 0);
  r = sh("ls " + path("Notes"));
  EXPECT_NE(r.status, 0);
  std::vector<std::string> lines = split_lines(read_file(err_));
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("vorn_mount: /Pictures/a.jpg: Input/output error ("), 1) << read_file(err_);
  EXPECT_EQ(count("vorn_mount: /Notes: Input/output error ("), 1) << read_file(err_);
}

}  // namespace
