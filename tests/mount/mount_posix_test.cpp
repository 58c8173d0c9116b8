// vorn_mount on a real FUSE mount: rename, write-back and the settings the
// phone does not keep, each checked on the phone's side and in its
// transcript.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/mount/mount_fixture.h"

namespace {

constexpr uint8_t OP_ACTION = 0x86;

size_t count_opcode(const std::vector<std::string>& transcript, uint8_t op) {
  size_t n = 0;
  for (const auto& req : request_packets(transcript))
    if (static_cast<uint8_t>(req[0]) == op) ++n;
  return n;
}

void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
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

// ---- Rename ----

struct RenameCase {
  const char* name;
  bool action;          // the phone has ACTION
  const char* command;  // run in the mount point
  std::vector<std::pair<std::string, std::string>> files;  // on the phone afterwards
  std::vector<std::string> gone;
  size_t puts;  // whole PUTs the command takes
  time_t time = 0;  // of the first file afterwards (0: not checked)
  const char* setup = nullptr;  // run first, its PUTs not counted
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class MountRenameTest : public MountTest, public testing::WithParamInterface<RenameCase> {};

TEST_P(MountRenameTest, MovesWhatThePhoneHas) {
  const RenameCase& c = GetParam();
  plant(root_, {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"Notes/n.txt", "note\n"}});
  std::vector<std::string> args = {"--max-packet", "4096"};
  if (c.action) args.push_back("--action");
  start_linked(args);
  mount();
  if (c.setup != nullptr) {
    ASSERT_EQ(sh("cd " + mnt_ + " && " + c.setup).status, 0);
  }
  size_t before = puts_sent(transcript());
  RunResult r = sh("cd " + mnt_ + " && " + c.command);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [name, bytes] : c.files) EXPECT_EQ(read_file(root_ + "/" + name), bytes) << name;
  for (const auto& name : c.gone) EXPECT_FALSE(file_exists(root_ + "/" + name)) << name;
  EXPECT_EQ(puts_sent(transcript()) - before, c.puts);
  if (c.action && c.puts == 0) {
    EXPECT_GE(count_opcode(transcript(), OP_ACTION), 1u);
  }
  struct stat st {};
  if (c.time != 0) {
    ASSERT_EQ(stat((root_ + "/" + c.files[0].first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.time);
  }
  r = sh("cp -r " + mnt_ + " copy && diff -r copy " + root_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Each, MountRenameTest,
    testing::Values(
        RenameCase{"FileByAction", true, "mv a.txt c.txt", {{"c.txt", "alpha\n"}}, {"a.txt"}, 0},
        RenameCase{"FileWithoutAction", false, "mv a.txt Notes/c.txt", {{"Notes/c.txt", "alpha\n"}},
                   {"a.txt"}, 1},
        RenameCase{"OverAFile", true, "mv a.txt b.txt", {{"b.txt", "alpha\n"}}, {"a.txt"}, 1},
        RenameCase{"FolderByAction", true, "mv Notes Moved", {{"Moved/n.txt", "note\n"}},
                   {"Notes"}, 0},
        // A file on the phone keeps its time when it is moved by copying.
        RenameCase{"KeepsItsTime", false, "mv .tmp new.txt", {{"new.txt", "new\n"}}, {".tmp"}, 1,
                   1500000000, "printf 'new\\n' > .tmp && touch -d @1500000000 .tmp"}),
    [](const testing::TestParamInfo<RenameCase>& i) { return std::string(i.param.name); });

// ---- Write-back ----

// An editor's save as vorn_mount sees it with write-back: a temporary file
// written, its time set, renamed over the old one; one PUT, under the
// final name with the final time, once the mount ends.
TEST_F(MountTest, WriteBackSendsASaveAsOnePut) {
  plant(root_, {{"doc.txt", "old\n"}});
  start_linked();
  mount({"--write-back", "300"});
  RunResult r = sh("cd " + mnt_ + " && printf 'new\\n' > .doc.swp && printf 'more\\n' >> .doc.swp"
                   " && touch -d @1500000000 .doc.swp && mv .doc.swp doc.txt && cat doc.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "new\nmore\n");
  EXPECT_EQ(puts_sent(transcript()), 0u) << "nothing sent while it is left alone";
  EXPECT_EQ(read_file(root_ + "/doc.txt"), "old\n");
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(read_file(root_ + "/doc.txt"), "new\nmore\n");
  EXPECT_FALSE(file_exists(root_ + "/.doc.swp"));
  EXPECT_EQ(puts_sent(transcript()), 1u);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/doc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

// fsync sends at once; the close of the last writer sends after the
// delay, by itself.
TEST_F(MountTest, WriteBackSendsOnFsyncAndAfterTheDelay) {
  start_linked();
  mount({"--write-back", "1"});
  int fd = open(path("f.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\n", 4), 4);
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(read_file(root_ + "/f.txt"), "one\n");
  EXPECT_EQ(puts_sent(transcript()), 1u);
  ASSERT_EQ(write(fd, "two\n", 4), 4);
  EXPECT_EQ(close(fd), 0);
  int64_t deadline = harness::now_ms() + 15000;
  while (puts_sent(transcript()) < 2 && harness::now_ms() < deadline) usleep(20000);
  EXPECT_EQ(read_file(root_ + "/f.txt"), "one\ntwo\n");
  EXPECT_EQ(puts_sent(transcript()), 2u);
}

// ---- What the phone does not keep ----

// chmod and chown are kept and shown while the mount lasts; a new file
// shows its create mode under the umask.
TEST_F(MountTest, ModesAndOwnersAreKeptAndShown) {
  plant(root_, {{"f.txt", "f\n"}});
  start_linked();
  mount();
  struct stat st {};
  ASSERT_EQ(chmod(path("f.txt").c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(stat(path("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(chown(path("f.txt").c_str(), getuid(), getgid()), 0) << strerror(errno);
  mode_t old = umask(027);
  int fd = open(path("new.txt").c_str(), O_WRONLY | O_CREAT, 0666);
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(close(fd), 0);
  ASSERT_EQ(stat(path("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(root_ + "/f.txt"), "f\n") << "nothing sent for a mode";
}

TEST_F(MountTest, LinksDevicesAndFifosAreNotPermitted) {
  plant(root_, {{"f.txt", "f\n"}});
  start_linked();
  mount();
  EXPECT_EQ(symlink("f.txt", path("l").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(link(path("f.txt").c_str(), path("h").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(mkfifo(path("p").c_str(), 0644), -1);
  EXPECT_EQ(errno, EPERM);
}

// A name that is short enough here but longer than NAME_MAX bytes in the
// phone's UTF-8 is refused at create, not lost at close.
TEST_F(MountTest, NamesTooLongForThePhoneAreRefusedAtCreate) {
  if (!locale_exists(LATIN1_LOCALE)) GTEST_SKIP() << LATIN1_LOCALE << " is not generated";
  start_linked();
  mount({}, {"LC_ALL=" + std::string(LATIN1_LOCALE)});
  std::string name(200, '\xe9');  // 200 bytes here, 400 in UTF-8
  EXPECT_EQ(open(path(name).c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(mkdir(path(name).c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_NE(read_file(err_).find(
                " is refused: File name too long (the phone takes names of at most 255 bytes)"),
            std::string::npos)
      << read_file(err_);
}

// ---- Ordinary programs ----

struct ProgramCase {
  const char* name;
  const char* program;  // skipped when it is not installed (but under CI=true)
  const char* command;  // run in cwd_, with M the mount point
  std::vector<std::pair<std::string, std::string>> files;  // on the phone afterwards
  time_t time = 0;  // of the first file (0: not checked)
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class MountProgramTest : public MountTest, public testing::WithParamInterface<ProgramCase> {};

TEST_P(MountProgramTest, LeavesThePhoneAsALocalFolder) {
  const ProgramCase& c = GetParam();
  if (access(c.program, X_OK) != 0) {
    if (under_ci()) FAIL() << c.program << " is missing under CI=true";
    GTEST_SKIP() << c.program << " is not installed";
  }
  plant(root_, {{"doc.txt", "one\ntwo\n"}, {"Notes/n.txt", "note\n"}});
  std::string src = temp_.make("src");
  plant(src, {{"a.txt", "alpha\n"}, {"Sub/b.txt", "beta\n"}});
  set_mtime(src + "/a.txt", 1500000000);
  start_linked({"--max-packet", "4096"});
  mount({"--write-back", "1"});
  RunResult r = sh("M=" + mnt_ + " S=" + src + " HOME=" + cwd_ + " && " + c.command, 120000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // What is pending is sent when the mount ends.
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  for (const auto& [name, bytes] : c.files) EXPECT_EQ(read_file(root_ + "/" + name), bytes) << name;
  if (c.time != 0) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/" + c.files[0].first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.time);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Each, MountProgramTest,
    testing::Values(
        ProgramCase{"SedInPlace", "/bin/sed", "sed -i s/two/TWO/ $M/doc.txt",
                    {{"doc.txt", "one\nTWO\n"}}},
        ProgramCase{"VimSave", "/usr/bin/vim",
                    "vim -u NONE -es -c 'set backupcopy=no' -c '%s/one/ONE/' -c wq $M/doc.txt",
                    {{"doc.txt", "ONE\ntwo\n"}}},
        ProgramCase{"VimSaveAuto", "/usr/bin/vim",
                    "vim -u NONE -es -c 'set backupcopy=auto' -c '%s/one/ONE/' -c wq $M/doc.txt",
                    {{"doc.txt", "ONE\ntwo\n"}}},
        ProgramCase{"EdSave", "/usr/bin/ed", "printf '1s/one/1/\\nw\\nq\\n' | ed -s $M/doc.txt",
                    {{"doc.txt", "1\ntwo\n"}}},
        ProgramCase{"RsyncA", "/usr/bin/rsync", "rsync -a $S/ $M/In/",
                    {{"In/a.txt", "alpha\n"}, {"In/Sub/b.txt", "beta\n"}}, 1500000000},
        ProgramCase{"RsyncInplace", "/usr/bin/rsync", "rsync -a --inplace $S/ $M/In/",
                    {{"In/a.txt", "alpha\n"}, {"In/Sub/b.txt", "beta\n"}}, 1500000000},
        ProgramCase{"CpA", "/bin/cp", "cp -a $S $M/In",
                    {{"In/a.txt", "alpha\n"}, {"In/Sub/b.txt", "beta\n"}}, 1500000000},
        ProgramCase{"CpBackup", "/bin/cp", "cp --backup $S/a.txt $M/doc.txt",
                    {{"doc.txt", "alpha\n"}, {"doc.txt~", "one\ntwo\n"}}},
        ProgramCase{"TarX", "/usr/bin/tar", "tar -C $S -cf t.tar . && tar -C $M -xf t.tar",
                    {{"a.txt", "alpha\n"}, {"Sub/b.txt", "beta\n"}}, 1500000000},
        ProgramCase{"GitClone", "/usr/bin/git",
                    "git init -q r && cp $S/a.txt r/ && git -C r add a.txt &&"
                    " git -C r -c user.name=t -c user.email=t@t commit -qm one &&"
                    " git clone -q r $M/r && test -z \"$(git -C $M/r status --porcelain)\"",
                    {{"r/a.txt", "alpha\n"}}}),
    [](const testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// rsync -a a second time: nothing crosses the line but listings.
TEST_F(MountTest, ASecondRsyncSendsNothing) {
  std::string src = temp_.make("src");
  plant(src, {{"a.txt", "alpha\n"}, {"Sub/b.txt", "beta\n"}});
  start_linked({"--max-packet", "4096"});
  mount({"--write-back", "1"});
  RunResult r = sh("rsync -a " + src + "/ " + mnt_ + "/In/ && sync -f " + mnt_ + "/In");
  ASSERT_EQ(r.status, 0) << r.err;
  int64_t deadline = harness::now_ms() + 15000;
  while (puts_sent(transcript()) < 2 && harness::now_ms() < deadline) usleep(20000);
  ASSERT_EQ(puts_sent(transcript()), 2u);
  size_t gets = file_gets(transcript());
  r = sh("rsync -a " + src + "/ " + mnt_ + "/In/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  EXPECT_EQ(puts_sent(transcript()), 2u) << "no PUT the second time";
  EXPECT_EQ(file_gets(transcript()), gets) << "no body fetched";
}

// touch -d on a file on the phone: the time is there after a remount.
TEST_F(MountTest, TouchIsKeptAcrossARemount) {
  plant(root_, {{"f.txt", "f\n"}});
  start_linked();
  mount({"--write-back", "1"});
  ASSERT_EQ(sh("touch -d @1500000000 " + path("f.txt")).status, 0);
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0) << read_file(err_);
  mount();
  struct stat st {};
  ASSERT_EQ(stat(path("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(read_file(path("f.txt")), "f\n");
}

// ---- Options ----

// What users of other FUSE mounts give: reconnect accepted (it is always
// on), uid=, gid= and umask= shown on every file.
TEST_F(MountTest, OwnerAndUmaskOptionsAreShownAndReconnectIsAccepted) {
  plant(root_, {{"f.txt", "f\n"}, {"D/g.txt", "g\n"}});
  start_linked();
  mount({"-o", "reconnect,uid=12345,gid=23456,umask=027"});
  struct stat st {};
  ASSERT_EQ(stat(path("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(path("D/g.txt")), "g\n");
}

// max_read= is a mount option of the kernel's: passed on, the mount comes
// up and a file larger than the bound still reads whole.
TEST_F(MountTest, MaxReadIsPassedOnAndTheMountServes) {
  std::string big(300000, 'x');
  plant(root_, {{"big.bin", big}});
  start_linked();
  mount({"-o", "max_read=65536"});
  EXPECT_TRUE(read_file(path("big.bin")) == big) << read_file(err_);
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0);
}

// -d: FUSE's debug output on stderr, in the foreground, and the trace log.
TEST_F(MountTest, DebugShowsFusesRequestsAndWritesTheTrace) {
  plant(root_, {{"f.txt", "f\n"}});
  start_linked();
  mount({"-d"});
  EXPECT_EQ(read_file(path("f.txt")), "f\n");
  EXPECT_EQ(fusermount_u(), 0);
  EXPECT_EQ(wait_mount_end(), 0);
  std::string err = read_file(err_);
  EXPECT_NE(err.find("INIT"), std::string::npos) << err;
  size_t at = err.find("Trace log: ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string log = err.substr(at + 11, err.find('\n', at) - at - 11);
  if (log[0] != '/') log = cwd_ + "/" + log;
  EXPECT_TRUE(file_exists(log)) << log;
}

// --idle-disconnect: the phone is let back to command mode after that long
// without an operation, and the next operation connects again.
TEST_F(MountTest, AnIdleSessionIsLetGoAndTheNextOperationReconnects) {
  plant(root_, {{"f.txt", "f\n"}, {"D/g.txt", "g\n"}});
  start_linked();
  mount({"--idle-disconnect", "1"});
  EXPECT_EQ(read_file(path("f.txt")), "f\n");
  EXPECT_EQ(count_lines_starting(transcript(), "req 81"), 0u) << "not while in use";
  int64_t deadline = harness::now_ms() + 15000;
  while (count_lines_starting(transcript(), "req 81") == 0 && harness::now_ms() < deadline)
    usleep(20000);
  EXPECT_TRUE(back_in_command_mode(transcript())) << "let go while idle";
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 1u);
  EXPECT_EQ(read_file(path("D/g.txt")), "g\n");
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 2u) << "a second CONNECT";
  EXPECT_TRUE(mounted(mnt_));
}

// A name missing from a cached listing more than a second old is looked
// for once more: a file made on the phone itself is found; a miss just
// after costs no listing.
TEST_F(MountTest, AMissInAnOlderListingListsTheFolderOnceMore) {
  plant(root_, {{"f.txt", "f\n"}});
  start_linked();
  mount();
  ASSERT_EQ(sh("ls " + mnt_).status, 0);
  size_t listed = listing_gets(transcript());
  ASSERT_TRUE(write_file(root_ + "/made.txt", "m\n"));  // on the phone's side
  usleep(1200 * 1000);
  struct stat st {};
  EXPECT_EQ(stat(path("made.txt").c_str(), &st), 0);
  EXPECT_EQ(listing_gets(transcript()), listed + 1);
  EXPECT_NE(stat(path("still-missing.txt").c_str(), &st), 0);
  EXPECT_EQ(listing_gets(transcript()), listed + 1) << "the listing is fresh";
}

// A phone without listing times: a same-size change is fetched once the
// listing is refreshed, where a kept file would hide it.
TEST_F(MountTest, WithoutListingTimesARefreshedListingFetchesAgain) {
  plant(root_, {{"f.txt", "one\n"}});
  start_linked({"--times", "none"});
  mount({"--cache-ttl", "0"});
  EXPECT_EQ(read_file(path("f.txt")), "one\n");
  ASSERT_TRUE(write_file(root_ + "/f.txt", "two\n"));  // on the phone's side, same size
  EXPECT_EQ(read_file(path("f.txt")), "two\n");
  EXPECT_EQ(file_gets(transcript()), 2u);
}

// The fstab form: mount.fuse3 runs "vorn_mount DEVICE MOUNTPOINT -o ...",
// as a line "vorn_mount#DEVICE MOUNTPOINT fuse rw,nosuid 0 0" makes it.
TEST_F(MountTest, MountFuse3MountsAsAnFstabLineDoes) {
  if (access("/sbin/mount.fuse3", X_OK) != 0 && access("/usr/sbin/mount.fuse3", X_OK) != 0) {
    if (under_ci()) FAIL() << "no mount.fuse3 under CI=true";
    GTEST_SKIP() << "no mount.fuse3";
  }
  plant(root_, {{"f.txt", "f\n"}});
  start_linked();
  std::string dir = VORN_MOUNT_PATH;
  dir.erase(dir.rfind('/'));
  RunResult r = sh("PATH=" + dir + ":/usr/sbin:/sbin:$PATH XDG_STATE_HOME=" + state_ +
                   " mount.fuse3 'vorn_mount#" + link_ + "' " + mnt_ + " -o rw,nosuid,nodev");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(mounted(mnt_));
  EXPECT_EQ(read_file(path("f.txt")), "f\n");
  EXPECT_EQ(fusermount_u(), 0);
  int64_t deadline = harness::now_ms() + 15000;
  while (!back_in_command_mode(transcript()) && harness::now_ms() < deadline) usleep(20000);
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

}  // namespace
