// vorn_mount against the emulated phone, on a real FUSE mount: what the
// usual tools (ls, cat, cp, diff, find, mv, rm) do through it, checked on
// the phone's side and in its transcript.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/mount/mount_fixture.h"

namespace {

const std::vector<std::pair<std::string, std::string>> TREE = {
    {"readme.txt", "Hello from the phone.\n"},
    {"Notes/list.txt", "milk\neggs\n"},
    {"Notes/empty.txt", ""},
    {"Pictures/trip/a.jpg", pattern(70000)},
    {"Pictures/b.jpg", pattern(3000)},
};

class MountReadTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plant(root_, TREE);
    start_linked({"--max-packet", "4096"});
    mount();
  }
};

TEST_F(MountReadTest, LsShowsNamesSizesAndModes) {
  RunResult r = sh("ls -l " + mnt_ + " | tail -n +2 | awk '{print $1, $5, $9}'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "drwxr-xr-x 0 Notes\n"
            "drwxr-xr-x 0 Pictures\n"
            "-rw-r--r-- 22 readme.txt\n");
}

TEST_F(MountReadTest, CatAndCopyGiveTheServedFiles) {
  RunResult r = sh("cat " + path("Notes/list.txt"));
  EXPECT_EQ(r.out, "milk\neggs\n");
  r = sh("cp -r " + mnt_ + " copy && diff -r copy " + root_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(MountReadTest, FindListsEachFolderOnce) {
  RunResult r = sh("find " + mnt_ + " | wc -l");
  EXPECT_EQ(r.out, "9\n");  // the top, 3 folders, 5 files
  EXPECT_EQ(listing_gets(transcript()), 4u);  // /, Notes, Pictures, Pictures/trip
}

TEST_F(MountReadTest, AFileReadTwiceIsFetchedOnce) {
  RunResult r = sh("cat " + path("Pictures/trip/a.jpg") + " > one && cat " +
                   path("Pictures/trip/a.jpg") + " > two && cmp one two");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("one"), pattern(70000));
  EXPECT_EQ(file_gets(transcript()), 1u);
}

TEST_F(MountReadTest, ReadsAtOffsetsWaitForTheirBytes) {
  // The end first, then the start: the first read waits for the whole file.
  RunResult r = sh("tail -c 100 " + path("Pictures/trip/a.jpg") + " > end && head -c 100 " +
                   path("Pictures/trip/a.jpg") + " > start");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string all = pattern(70000);
  EXPECT_EQ(local("end"), all.substr(all.size() - 100));
  EXPECT_EQ(local("start"), all.substr(0, 100));
}

// Modes from the listing's permission letters: R readable (and, for a
// folder, searchable), W writable; without them 0755 and 0644.
// The mount reaches the phones the programs reach: another family named
// with -m, one found by -m auto, and OBEX over TCP (mode none). Each serves
// a file and leaves the session with DISCONNECT at unmount.
struct LinkCase {
  const char* name;
  std::vector<std::string> phone;  // the emulated phone's options
  std::vector<std::string> mount;  // vorn_mount's
  bool tcp;                        // DEVICE: the phone's tcp: address
};

class MountLinkTest : public MountTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(MountLinkTest, ServesTheFilesAndLeavesWithDisconnect) {
  const LinkCase& c = GetParam();
  plant(root_, {{"Notes/list.txt", "milk\neggs\n"}});
  if (c.tcp) {
    ASSERT_TRUE(start_phone(c.phone));
  } else {
    start_linked(c.phone);
  }
  mount(c.mount, {}, c.tcp ? phone_->device() : "");
  EXPECT_EQ(sh("cat " + path("Notes/list.txt")).out, "milk\neggs\n") << read_file(err_);
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  std::vector<std::string> ops = opcodes(transcript());
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), "81");  // DISCONNECT
}

INSTANTIATE_TEST_SUITE_P(
    Links, MountLinkTest,
    testing::Values(LinkCase{"cprot", {"--family", "cprot"}, {"-m", "cprot"}, false},
                    LinkCase{"auto_motorola", {"--family", "motorola"}, {"-m", "auto"}, false},
                    LinkCase{"tcp", {"--tcp", "0"}, {}, true}),
    [](const testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

TEST_F(MountTest, ModesComeFromThePermissionLetters) {
  const std::string listing =
      "<?xml version=\"1.0\"?><folder-listing version=\"1.0\">"
      "<folder name=\"ro\" user-perm=\"R\"/><folder name=\"rw\" user-perm=\"RWD\"/>"
      "<folder name=\"plain\"/>"
      "<file name=\"ro.txt\" size=\"1\" user-perm=\"R\"/>"
      "<file name=\"rw.txt\" size=\"1\" user-perm=\"RW\"/>"
      "<file name=\"wo.txt\" size=\"1\" user-perm=\"W\"/>"
      "<file name=\"plain.txt\" size=\"1\"/></folder-listing>";
  // CONNECT, then the top folder's listing.
  start_linked({}, {"auto", to_hex(response(RSP_SUCCESS, {Header{HI_EOB, listing}}))});
  mount();
  RunResult r = sh("cd " + mnt_ + " && stat -c '%A %n' ro rw plain ro.txt rw.txt wo.txt plain.txt");
  EXPECT_EQ(r.out,
            "dr-xr-xr-x ro\n"
            "drwxr-xr-x rw\n"
            "drwxr-xr-x plain\n"
            "-r--r--r-- ro.txt\n"
            "-rw-r--r-- rw.txt\n"
            "--w------- wo.txt\n"
            "-rw-r--r-- plain.txt\n")
      << r.err;
}

// Names a listing may give that cannot be local names are left out by the
// walks' rule (the hostile names of every walk's test too); the rest of the
// folder is shown, and none of them is ever asked for.
TEST_F(MountTest, NamesThatCannotBeLocalNamesAreLeftOut) {
  std::string hostile;
  for (const HostileName& h : hostile_names())
    hostile += "<folder name=\"" + h.xml + "\"/><file name=\"" + h.xml + "\" size=\"1\"/>";
  const std::string listing =
      "<?xml version=\"1.0\"?><folder-listing version=\"1.0\">"
      "<file name=\"a/b.txt\" size=\"1\"/><folder name=\"..\"/><folder name=\".\"/>"
      "<file name=\"line&#10;break.txt\" size=\"1\"/>"
      "<file name=\"" + std::string(256, 'n') + "\" size=\"1\"/>"
      "<file name=\"" + std::string(1100, 'l') + "\" size=\"1\"/>" + hostile +
      "<file name=\"ok.txt\" size=\"1\"/></folder-listing>";
  start_linked({}, {"auto", to_hex(response(RSP_SUCCESS, {Header{HI_EOB, listing}}))});
  mount();
  RunResult r = sh("ls -A " + mnt_ + " && find " + mnt_ + " >/dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok.txt\n");
  EXPECT_TRUE(request_names(transcript()).empty()) << "no name of the listing asked for";
}

TEST_F(MountReadTest, MissingNamesAreNotFound) {
  RunResult r = sh("cat " + path("nothere.txt") + "; ls " + path("Nothere"));
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(file_gets(transcript()), 0u);
}

TEST_F(MountReadTest, StatfsSaysTheFreeMemoryIsUnknown) {
  struct statvfs st {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &st), 0);
  EXPECT_EQ(st.f_blocks, 0u);
  EXPECT_EQ(st.f_bfree, 0u);
}

TEST_F(MountTest, StatfsGivesTheCapabilityObjectsFreeMemory) {
  plant(root_, TREE);
  std::string cap = temp_.make("cap") + "/capability.xml";
  write_file(cap, "<?xml version=\"1.0\"?><Capability><General><Memory><MemType>DEV</MemType>"
                  "<Free>1048576</Free><Used>3145728</Used></Memory></General></Capability>");
  start_linked({"--capability", cap});
  mount();
  struct statvfs st {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &st), 0);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_bfree, 256u);
  EXPECT_EQ(st.f_bavail, 256u);
  EXPECT_EQ(st.f_blocks, 1024u);
  ASSERT_EQ(statvfs(mnt_.c_str(), &st), 0);
  EXPECT_EQ(count_lines_starting(transcript(), "req 83"), 1u) << "asked once while nothing changed";
}

// ---- Times ----

// Sets a served file's time of last change.
void set_mtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST_F(MountTest, StatGivesTheListingsTimes) {
  plant(root_, TREE);
  set_mtime(root_ + "/readme.txt", 1600000000);
  set_mtime(root_ + "/Notes/list.txt", 1234567890);
  start_linked();
  mount();
  RunResult r = sh("stat -c '%Y %n' " + path("readme.txt") + " " + path("Notes/list.txt"));
  EXPECT_EQ(r.out, "1600000000 " + path("readme.txt") + "\n1234567890 " + path("Notes/list.txt") +
                       "\n") << r.err;
}

TEST_F(MountTest, ATimeSetOnAFileGoesWithItsPut) {
  plant(root_, TREE);
  start_linked();
  mount();
  write_file(cwd_ + "/kept.txt", "kept\n");
  set_mtime(cwd_ + "/kept.txt", 1500000000);
  // cp -p sets the time on the open copy, so its PUT carries it.
  RunResult r = sh("cp -p kept.txt " + path("kept.txt") + " && stat -c %Y " + path("kept.txt"));
  EXPECT_EQ(r.out, "1500000000\n") << r.err;
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

TEST_F(MountTest, ASecondRsyncFetchesNoFile) {
  plant(root_, TREE);
  start_linked();
  mount();
  RunResult r = sh("rsync -a " + mnt_ + "/ copy/ && diff -r copy " + root_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  size_t first = file_gets(transcript());
  EXPECT_GE(first, TREE.size() - 1) << "every file with bytes";
  r = sh("rsync -a " + mnt_ + "/ copy/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_gets(transcript()), first) << "no file body fetched again";
}

// ---- Writing, each checked on the phone ----

struct WriteCase {
  const char* name;
  const char* command;  // run in the mount point
  std::vector<std::pair<std::string, std::string>> files;  // on the phone afterwards
  std::vector<std::string> gone;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class MountWriteTest : public MountTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(MountWriteTest, ChangesReachThePhone) {
  const WriteCase& c = GetParam();
  plant(root_, TREE);
  start_linked({"--max-packet", "4096"});
  mount();
  RunResult r = sh("cd " + mnt_ + " && " + c.command);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [name, bytes] : c.files) {
    bool ok = false;
    EXPECT_EQ(read_file(root_ + "/" + name, &ok), bytes) << name;
    EXPECT_TRUE(ok) << name;
  }
  for (const auto& name : c.gone) EXPECT_FALSE(file_exists(root_ + "/" + name)) << name;
  // And the mount shows what the phone has.
  r = sh("cp -r " + mnt_ + " copy && diff -r copy " + root_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Each, MountWriteTest,
    testing::Values(
        WriteCase{"Create", "printf 'new\\n' > new.txt", {{"new.txt", "new\n"}}, {}},
        WriteCase{"Replace", "printf 'x' > readme.txt", {{"readme.txt", "x"}}, {}},
        WriteCase{"Append", "printf 'bread\\n' >> Notes/list.txt",
                  {{"Notes/list.txt", "milk\neggs\nbread\n"}}, {}},
        WriteCase{"WriteAtAnOffset",
                  "printf 'EGGS' | dd of=Notes/list.txt bs=1 seek=5 conv=notrunc 2>/dev/null",
                  {{"Notes/list.txt", "milk\nEGGS\n"}}, {}},
        WriteCase{"Truncate", "truncate -s 4 Notes/list.txt", {{"Notes/list.txt", "milk"}}, {}},
        WriteCase{"TruncateToNothing", ": > readme.txt", {{"readme.txt", ""}}, {}},
        WriteCase{"Grow", "truncate -s 12 Notes/list.txt",
                  {{"Notes/list.txt", std::string("milk\neggs\n\0\0", 12)}}, {}},
        WriteCase{"Mkdir", "mkdir New && printf 'a' > New/a.txt", {{"New/a.txt", "a"}}, {}},
        WriteCase{"Rmdir", "mkdir Gone && rmdir Gone", {}, {"Gone"}},
        WriteCase{"Rm", "rm Pictures/b.jpg", {}, {"Pictures/b.jpg"}},
        WriteCase{"Mv", "mv readme.txt Notes/", {{"Notes/readme.txt", "Hello from the phone.\n"}},
                  {"readme.txt"}},
        WriteCase{"CopyBig", "cp Pictures/trip/a.jpg Pictures/c.jpg",
                  {{"Pictures/c.jpg", pattern(70000)}}, {}}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST_F(MountTest, RmdirOfAFolderWithFilesIsNotEmpty) {
  plant(root_, TREE);
  start_linked();
  mount();
  RunResult r = sh("rmdir " + path("Notes"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Directory not empty"), std::string::npos) << r.err;
  EXPECT_TRUE(file_exists(root_ + "/Notes/list.txt"));
}

// A file unlinked while it is open for writing is not sent when it closes,
// whether the phone had it or it was made here and never sent.
TEST_F(MountTest, AFileUnlinkedWhileOpenIsNotSent) {
  plant(root_, TREE);
  start_linked();
  mount();
  for (const std::string name : {"readme.txt", "made.txt"}) {
    SCOPED_TRACE(name);
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(unlink(path(name).c_str()), 0);
    ASSERT_EQ(write(fd, "def", 3), 3);
    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(file_exists(root_ + "/" + name));
    EXPECT_FALSE(file_exists(path(name)));
  }
}

// A phone without ACTION cannot move a folder: rename gives EXDEV, so that
// mv copies it and deletes the old one.
TEST_F(MountTest, RenameOfAFolderWithoutActionGivesExdevSoMvCopies) {
  plant(root_, TREE);
  start_linked();
  mount();
  EXPECT_NE(std::rename(path("Notes").c_str(), path("Moved").c_str()), 0);
  EXPECT_EQ(errno, EXDEV);
  RunResult r = sh("mv " + path("Notes") + " " + path("Moved"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/Moved/list.txt"), "milk\neggs\n");
  EXPECT_FALSE(file_exists(root_ + "/Notes"));
}

// ---- Faults ----

TEST_F(MountTest, AFailedPutGivesEioOnCloseAndKeepsTheOldFile) {
  plant(root_, {{"f.txt", "old\n"}});
  // CONNECT, the top folder's listing, then the line goes during the PUT.
  start_linked({"--max-packet", "1024", "--hangup-after", "6"});
  mount();
  write_file(cwd_ + "/big", pattern(50000));
  RunResult r = sh("cp big " + path("f.txt"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root_ + "/f.txt"), "old\n");
}

TEST_F(MountTest, ALostLineFailsTheReadAndTheNextOperationReconnects) {
  plant(root_, TREE);
  start_linked({"--max-packet", "1024", "--hangup-after", "8"});
  mount();
  RunResult r = sh("cat " + path("Pictures/trip/a.jpg") + " > got");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  // The line stays gone: at once EIO, no wait for a phone.
  r = sh("ls " + path("Notes"));
  EXPECT_NE(r.status, 0);
  EXPECT_LT(r.elapsed_ms, 5000);
  // A phone on the line again: the next operation has a new session.
  phone_.reset();
  start_linked();
  int64_t deadline = harness::now_ms() + 10000;
  do {
    r = sh("cat " + path("Notes/list.txt"));
  } while (r.status != 0 && harness::now_ms() < deadline && usleep(200000) == 0);
  EXPECT_EQ(r.out, "milk\neggs\n") << r.err;
  std::vector<std::string> ops = opcodes(transcript());
  ASSERT_FALSE(ops.empty()) << "the new phone heard nothing";
  EXPECT_EQ(ops.front(), "80");  // a CONNECT of its own
}

TEST_F(MountTest, APhoneThatStopsAnsweringFailsTheReadWithinTheBound) {
  plant(root_, {{"big.bin", pattern(400000)}, {"small.txt", "small\n"}});
  start_linked({"--max-packet", "2048", "--rate", "460800"});
  mount();
  auto fetching = transcript_has(&phone_->ph, "req 83", 5);
  int64_t start = harness::now_ms();
  pid_t cat = start_reading("big.bin");
  bool seen = false;
  while (!(seen = fetching()) && harness::now_ms() - start < 30000) usleep(5000);
  ASSERT_TRUE(seen) << "the file's GET under way";
  // The phone stops in the middle of the file: its line stays, it answers
  // nothing.
  ASSERT_EQ(kill(phone_->ph.pid, SIGSTOP), 0);
  harness::ChildEnd end = harness::wait_child_until(cat, harness::now_ms() + 60000);
  EXPECT_TRUE(end.ended) << "the read ends within the bound of the programs";
  EXPECT_NE(end.status, 0) << "EIO";
  kill(phone_->ph.pid, SIGCONT);
  // The next operation has a session of its own.
  RunResult r;
  int64_t deadline = harness::now_ms() + 30000;
  do {
    r = sh("cat " + path("small.txt"));
  } while (r.status != 0 && harness::now_ms() < deadline && usleep(200000) == 0);
  EXPECT_EQ(r.out, "small\n") << r.err;
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 2u);
}

// The first bytes of a file are read while the rest is still on its way:
// head ends after a few of the file's 150 packets, and its close aborts
// the GET.
TEST_F(MountTest, AReadIsServedAsTheBytesArrive) {
  plant(root_, {{"big.bin", pattern(300000)}});
  start_linked({"--max-packet", "2048", "--rate", "115200"});
  mount();
  RunResult r = sh("head -c 100 " + path("big.bin"));
  EXPECT_EQ(r.out, pattern(100)) << r.err;
  auto t = transcript();
  EXPECT_LT(count_lines_starting(t, "rsp 90"), 20u) << "long before the end of the file";
  int64_t deadline = harness::now_ms() + 10000;
  while (count_lines_starting(transcript(), "req ff") == 0 && harness::now_ms() < deadline)
    usleep(10000);
  EXPECT_EQ(count_lines_starting(transcript(), "req ff"), 1u) << "the GET aborted once head let go";
}

TEST_F(MountTest, AnInterruptedReadAbortsTheGetAndTheSessionGoesOn) {
  plant(root_, {{"big.bin", pattern(400000)}, {"small.txt", "small\n"}});
  start_linked({"--max-packet", "2048", "--rate", "460800"});
  mount();
  RunOptions o = interrupt_at("req 83", 5);
  o.timeout_ms = 30000;
  RunResult r = run("/bin/cat", {path("big.bin")}, o);
  EXPECT_GE(r.interrupted_ms, 0);
  EXPECT_NE(r.status, 0);
  r = sh("cat " + path("small.txt"));
  EXPECT_EQ(r.out, "small\n") << r.err;
  auto ops = opcodes(transcript());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "ff"), ops.end()) << "an ABORT";
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 1u) << "one session";
}

// ---- Unmounting ----

// Each way of unmounting: the mount's process ends with 0, the phone is
// back in command mode, the cache folder is gone.
struct UnmountCase {
  const char* name;
  std::vector<std::string> command;  // a program and its words before the mount point, or ...
  int signal;                        // ... a signal for the mount's process
};

void PrintTo(const UnmountCase& c, std::ostream* os) { *os << c.name; }

class MountUnmountTest : public MountTest, public testing::WithParamInterface<UnmountCase> {};

TEST_P(MountUnmountTest, EndsTheSessionInCommandMode) {
  const UnmountCase& c = GetParam();
  plant(root_, TREE);
  std::string tmp = temp_.make("tmp");
  start_linked();
  mount({}, {"TMPDIR=" + tmp});
  ASSERT_EQ(sh("cat " + path("readme.txt") + " && ls " + path("Notes")).status, 0);
  EXPECT_EQ(folder_names(tmp).size(), 1u) << "the cache folder while mounted";
  if (!c.command.empty()) {
    std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    args.push_back(mnt_);
    EXPECT_EQ(run_program(c.command[0], args, quick()).status, 0);
  } else {
    ASSERT_EQ(kill(pid_, c.signal), 0);
  }
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_TRUE(back_in_command_mode(transcript()));
  EXPECT_FALSE(mounted(mnt_));
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 1u) << "one session";
  EXPECT_TRUE(folder_names(tmp).empty()) << "the cache folder removed";
}

INSTANTIATE_TEST_SUITE_P(Ways, MountUnmountTest,
                         testing::Values(UnmountCase{"Fusermount", {"/usr/bin/fusermount3", "-u"}, 0},
                                         UnmountCase{"Umount", {"/bin/umount"}, 0},
                                         UnmountCase{"Sigterm", {}, SIGTERM},
                                         UnmountCase{"Sigint", {}, SIGINT}),
                         [](const testing::TestParamInfo<UnmountCase>& i) {
                           return std::string(i.param.name);
                         });

// The file takes 90 s on this line: the mount ends long before, its GET
// given up, while the reader and another operation wait on it.
TEST_F(MountTest, SigtermDuringAFetchAbortsItAndStillSaysGoodbye) {
  plant(root_, {{"big.bin", pattern(1000000)}, {"Notes/a.txt", "a"}});
  start_linked({"--max-packet", "2048", "--rate", "115200"});
  mount();
  pid_t cat = start_reading("big.bin");
  int64_t deadline = harness::now_ms() + 30000;
  auto seen = transcript_has(&phone_->ph, "req 83", 4);
  bool fetching = false;
  while (!(fetching = seen()) && harness::now_ms() < deadline) usleep(5000);
  ASSERT_TRUE(fetching) << "the file's GET under way";
  pid_t ls = harness::spawn({"/bin/ls", path("Notes")}, {});  // waits for the session
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  harness::stop_child(cat, 2000);
  harness::stop_child(ls, 2000);
  EXPECT_TRUE(back_in_command_mode(transcript()));
  // The GET was given up long before its ~490 packets: ABORTed, or, when
  // the cancel cut a request in its writing, left for the phone to drop.
  EXPECT_LT(count_lines_starting(transcript(), "rsp 90"), 100u);
}

TEST_F(MountTest, AfterASigkillTheNextMountRecoversThePhone) {
  plant(root_, TREE);
  start_linked();
  mount();
  ASSERT_EQ(sh("cat " + path("readme.txt")).status, 0);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  EXPECT_EQ(wait_mount_end(), 128 + SIGKILL);
  (void)run_program("/usr/bin/fusermount3", {"-u", "-z", mnt_}, quick());
  EXPECT_FALSE(back_in_command_mode(transcript())) << "left in OBEX mode";
  mount();
  RunResult r = sh("cat " + path("Notes/list.txt"));
  EXPECT_EQ(r.out, "milk\neggs\n") << r.err;
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 2u);
}

TEST_F(MountTest, ALongTransferDoesNotHoldUpWhatIsCached) {
  plant(root_, TREE);
  plant(root_, {{"big.bin", pattern(300000)}});
  start_linked({"--rate", "115200"});
  mount();
  ASSERT_EQ(sh("ls -l " + path("Notes") + " " + mnt_ + " > /dev/null").status, 0);
  pid_t cat = start_reading("big.bin");
  auto started = transcript_has(&phone_->ph, "req 83", 4);  // the listings, then the file's GET
  int64_t deadline = harness::now_ms() + 30000;
  bool seen = false;
  while (!(seen = started()) && harness::now_ms() < deadline) usleep(5000);
  ASSERT_TRUE(seen) << "the file's GET under way";
  // The file takes 26 s on this line; the cached folders are answered now.
  RunResult r = sh("ls -l " + path("Notes") + " && stat " + path("readme.txt"));
  EXPECT_EQ(r.status, 0) << r.err;
  int st = 0;
  EXPECT_EQ(waitpid(cat, &st, WNOHANG), 0) << "answered while the transfer still ran";
  harness::stop_child(cat, 2000);
}

TEST_F(MountTest, ReadOnlyRefusesWrites) {
  plant(root_, TREE);
  start_linked();
  mount({"-o", "ro"});
  RunResult r = sh("printf x > " + path("new.txt"));
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(sh("cat " + path("readme.txt")).out, "Hello from the phone.\n");
  EXPECT_FALSE(file_exists(root_ + "/new.txt"));
}

// ---- The caches ----

TEST_F(MountTest, ListingsAreKeptForTheirTime) {
  plant(root_, TREE);
  start_linked();
  mount({"--cache-ttl", "0"});
  ASSERT_EQ(sh("ls " + path("Notes") + " && ls " + path("Notes")).status, 0);
  size_t uncached = listing_gets(transcript());
  unmount();
  mount();  // the default: 60 s
  size_t before = listing_gets(transcript());
  ASSERT_EQ(sh("ls " + path("Notes") + " && ls " + path("Notes")).status, 0);
  size_t cached = listing_gets(transcript()) - before;
  EXPECT_GT(uncached, cached);
  EXPECT_EQ(cached, 2u) << "the top folder and Notes, once each";
}

TEST_F(MountTest, TheFileCacheDropsTheOldestBeyondItsBound) {
  plant(root_, {{"a.bin", pattern(60000)}, {"b.bin", pattern(50000)}});
  start_linked();
  mount({"--cache-size", "100K"});
  auto read = [&](const char* name) { return sh("cat " + path(name) + " > /dev/null").status; };
  ASSERT_EQ(read("a.bin"), 0);
  ASSERT_EQ(read("b.bin"), 0);  // a.bin, the oldest, goes to make room
  ASSERT_EQ(read("b.bin"), 0);
  EXPECT_EQ(file_gets(transcript()), 2u) << "b.bin kept";
  ASSERT_EQ(read("a.bin"), 0);
  EXPECT_EQ(file_gets(transcript()), 3u) << "a.bin fetched again";
}

TEST_F(MountTest, NamesAreInTheLocalesCodeSet) {
  if (!locale_exists(LATIN1_LOCALE)) GTEST_SKIP() << LATIN1_LOCALE << " is not generated";
  plant(root_, {{"\xc3\xbc" "ber.txt", "u\n"}});  // "über" in UTF-8
  start_linked();
  mount({}, {"LC_ALL=" + std::string(LATIN1_LOCALE)});
  EXPECT_EQ(folder_names(mnt_), (std::vector<std::string>{"\xfc" "ber.txt"}));  // ISO-8859-1
  EXPECT_EQ(read_file(mnt_ + "/\xfc" "ber.txt"), "u\n");
  ASSERT_TRUE(write_file(mnt_ + "/\xe9t\xe9.txt", "e\n"));  // "été"
  EXPECT_EQ(read_file(root_ + "/\xc3\xa9t\xc3\xa9.txt"), "e\n");
}

// ---- In the background ----

TEST_F(MountTest, WithoutForegroundItReturnsOnceMounted) {
  plant(root_, TREE);
  start_linked();
  RunResult r = run_program(VORN_MOUNT_PATH, {link_, mnt_}, quick());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(mounted(mnt_));
  EXPECT_EQ(sh("cat " + path("readme.txt")).out, "Hello from the phone.\n");
  EXPECT_EQ(fusermount_u(), 0);
  int64_t deadline = harness::now_ms() + 10000;
  while (!back_in_command_mode(transcript()) && harness::now_ms() < deadline) usleep(10000);
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

TEST_F(MountTest, APhoneThatCannotBeReachedIsReportedBeforeTheBackground) {
  RunResult r = run_program(VORN_MOUNT_PATH, {"/dev/nonexistent-phone", mnt_}, quick());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not open port /dev/nonexistent-phone"), std::string::npos) << r.err;
  EXPECT_FALSE(mounted(mnt_));
  start_linked({"--no-answer"});
  r = run_program(VORN_MOUNT_PATH, {link_, mnt_}, quick());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("ERR: OBEX connect failed."), std::string::npos) << r.err;
  EXPECT_FALSE(mounted(mnt_));
}

TEST(MountCommandLine, HelpVersionAndWrongLines) {
  expect_command_lines(VORN_MOUNT_PATH,
                       {{{"-h"}, 0, "Usage: vorn_mount [OPTIONS] DEVICE MOUNTPOINT\n", ""},
                        {{"-V"}, 0, "vorn_mount ", ""},
                        {{"/dev/null"}, 1, "", "ERR: A MOUNTPOINT is needed.\nTry 'vorn_mount --help'.\n"},
                        {{"--cache-ttl", "x", "/dev/null", "/tmp"}, 1, "",
                         "ERR: Unknown cache time x: a number of seconds is needed.\n"},
                        {{"--cache-size", "1T", "/dev/null", "/tmp"}, 1, "",
                         "ERR: Unknown cache size 1T: bytes, or a number with K, M or G.\n"},
                        {{"/dev/null", "/nonexistent-mountpoint"}, 255, "",
                         "ERR: Could not mount on /nonexistent-mountpoint. No such file or "
                         "directory.\n"}});
}

}  // namespace
