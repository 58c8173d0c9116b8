// vorn_restore as a user runs it against the emulated phone, after a
// vorn_backup of the same phone and files deleted or changed there: what
// the phone lacks comes back with its time, another version is left alone
// (or replaced with --replace), a dry run sends nothing, nothing is ever
// deleted, no folder the backup lacks (or --folder leaves out) is touched,
// and no name of DIR that is no name of one folder reaches the phone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/restore/restore_support.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;
constexpr int STATUS_INTERRUPTED = 99;
constexpr int64_t T_A = 1600000000;  // the phone files' times
constexpr int64_t T_B = 1600000100;
constexpr int64_t T_C = 1600000200;
constexpr int64_t T_KEEP = 1600000300;

// A time as the plan gives it: "YYYY-MM-DD HH:MM" in the computer's zone.
std::string times_text(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  char text[32] = {};
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

class RestoreProgram : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    phone_options_ = {"--strict-framing"};
    dir_ = temp_.make("backup") + "/kept";
  }
  // The phone's files, backed up, then the phone's own changes: a.txt and
  // Pictures/Old/ deleted, keep.txt changed, a file and a folder of its
  // own added.
  void backed_up_then_changed() {
    plant(root_, {{"a.txt", "alpha"},
                  {"Pictures/b.jpg", std::string(3000, 'b')},
                  {"Pictures/Old/c.txt", "gamma"},
                  {"keep.txt", "kept"}});
    ASSERT_TRUE(set_modified_time(root_ + "/a.txt", T_A));
    ASSERT_TRUE(set_modified_time(root_ + "/Pictures/b.jpg", T_B));
    ASSERT_TRUE(set_modified_time(root_ + "/Pictures/Old/c.txt", T_C));
    ASSERT_TRUE(set_modified_time(root_ + "/keep.txt", T_KEEP));
    start({"--max-packet", "1024"});
    RunResult b = run(VORN_BACKUP_PATH, {"--only", "files", phone_->device(), dir_});
    ASSERT_EQ(b.status, 0) << b.err;
    std::filesystem::remove(root_ + "/a.txt");
    std::filesystem::remove_all(root_ + "/Pictures/Old");
    plant(root_, {{"keep.txt", "the phone's own, newer"},
                  {"new.txt", "phone only"},
                  {"Other/x.txt", "phone only"}});
    before_ = transcript().size();
  }
  size_t puts() const { return puts_of(last_run()).size(); }
};

// No request of a dry run may create a folder (a SETPATH without the
// don't-create flag).
void expect_no_folder_made(const std::vector<std::string>& run) {
  for (const std::string& req : request_packets(run))
    if (static_cast<uint8_t>(req[0]) == wire::OP_SETPATH) {
      EXPECT_NE(static_cast<uint8_t>(req[wire::HEAD_LEN]) & wire::SETPATH_DONT_CREATE, 0)
          << to_hex(req);  // its flags follow the head
    }
}

TEST_F(RestoreProgram, BringsBackWhatThePhoneLacksAndLeavesItsOwnVersion) {
  backed_up_then_changed();
  RunResult r = restore();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "sent a.txt\n"
            "left keep.txt: the phone has another version (22 bytes of " +
                times_text(modified_time_of(root_ + "/keep.txt")) + "; the backup's: 4 bytes of " +
                times_text(T_KEEP) +
                ")\n"
                "made Pictures/Old/\n"
                "sent Pictures/Old/c.txt\n");
  EXPECT_NE(r.err.find("files: 2 sent (10 bytes), 0 replaced, 1 already there, 1 left alone; "
                       "contacts: none in the backup; calendar: none in the backup; notes: none "
                       "in the backup; messages: not written back"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ + "/a.txt"), "alpha");
  EXPECT_EQ(read_file(root_ + "/Pictures/Old/c.txt"), "gamma");
  EXPECT_EQ(modified_time_of(root_ + "/a.txt"), T_A);
  EXPECT_EQ(modified_time_of(root_ + "/Pictures/Old/c.txt"), T_C);
  EXPECT_EQ(read_file(root_ + "/keep.txt"), "the phone's own, newer");
  EXPECT_EQ(read_file(root_ + "/new.txt"), "phone only");
  EXPECT_EQ(read_file(root_ + "/Other/x.txt"), "phone only");
  for (const std::string& name : request_names(last_run()))
    EXPECT_TRUE(name != "Other" && name != "new.txt" && name != "keep.txt") << name;
  expect_nothing_deleted(last_run());
  // A second run finds everything there and sends nothing.
  RunResult again = restore();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(again.out, "left keep.txt: the phone has another version (22 bytes of " +
                           times_text(modified_time_of(root_ + "/keep.txt")) +
                           "; the backup's: 4 bytes of " + times_text(T_KEEP) + ")\n");
}

TEST_F(RestoreProgram, ADryRunPrintsThePlanAndSendsNothing) {
  backed_up_then_changed();
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    std::vector<std::string> options = {"--dry-run"};
    if (replace) options.push_back("--replace");
    RunResult r = restore(options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string keep = replace ? "replace keep.txt\n"
                               : "leave keep.txt: the phone has another version (22 bytes of " +
                                     times_text(modified_time_of(root_ + "/keep.txt")) +
                                     "; the backup's: 4 bytes of " + times_text(T_KEEP) + ")\n";
    EXPECT_EQ(r.out, "send a.txt\n" + keep + "make Pictures/Old/\nsend Pictures/Old/c.txt\n");
    EXPECT_NE(r.err.find("a dry run: nothing sent"), std::string::npos) << r.err;
    EXPECT_EQ(puts(), 0u);
    expect_no_folder_made(last_run());
    EXPECT_FALSE(file_exists(root_ + "/a.txt"));
    EXPECT_FALSE(file_exists(root_ + "/Pictures/Old"));
    EXPECT_EQ(read_file(root_ + "/keep.txt"), "the phone's own, newer");
  }
}

TEST_F(RestoreProgram, ReplaceSendsTheBackupsVersion) {
  backed_up_then_changed();
  RunResult r = restore({"--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("replaced keep.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(root_ + "/keep.txt"), "kept");
  EXPECT_EQ(modified_time_of(root_ + "/keep.txt"), T_KEEP);
  EXPECT_EQ(read_file(root_ + "/new.txt"), "phone only");
  expect_nothing_deleted(last_run());
}

// An interrupt while a file's PUT awaits its answer: the line says what
// came back, the phone is left in command mode without the file.
TEST_F(RestoreProgram, AnInterruptSaysWhatWasSent) {
  backed_up_then_changed();
  phone_.reset();
  start_script({"auto", "auto", "silent"});  // CONNECT, the listing, then a.txt's PUT
  before_ = 0;
  RunResult r = run(VORN_RESTORE_PATH, {phone_->device(), dir_}, interrupt_at("req 82"));
  ASSERT_GE(r.interrupted_ms, 0) << "the PUT never came";
  EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
  EXPECT_EQ(r.err,
            "interrupted: 0 files sent, 0 replaced, 0 entries added or changed\n"
            "bringing the phone back to command mode\n");
  EXPECT_TRUE(back_in_command_mode(phone_->transcript()));
  EXPECT_FALSE(file_exists(root_ + "/a.txt"));
}

// A PUT the phone refuses is said, and the files after it still go; a
// line lost ends the run at once, with the files sent before it kept.
TEST_F(RestoreProgram, AFailedPutIsSaidAndTheRestGoesOn) {
  backed_up_then_changed();
  phone_.reset();
  // CONNECT, the top folder's listing, then a.txt's PUT refused.
  start_script({"auto", "auto", "c3 00 03"});
  RunResult refused = restore();
  EXPECT_EQ(refused.status, STATUS_FAILED);
  EXPECT_NE(refused.err.find("ERR: 403 - Forbidden - operation is understood but refused : could "
                             "not store a.txt in /\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "left keep.txt: the phone has another version (22 bytes of " +
                             times_text(modified_time_of(root_ + "/keep.txt")) +
                             "; the backup's: 4 bytes of " + times_text(T_KEEP) +
                             ")\nmade Pictures/Old/\nsent Pictures/Old/c.txt\n");
  EXPECT_NE(refused.err.find(", 1 not sent"), std::string::npos) << refused.err;
  EXPECT_FALSE(file_exists(root_ + "/a.txt"));
  EXPECT_EQ(read_file(root_ + "/Pictures/Old/c.txt"), "gamma");
  phone_.reset();
  std::filesystem::remove_all(root_ + "/Pictures/Old");
  start({"--hangup-after", "3"});  // CONNECT, the listing, a.txt's PUT
  RunResult lost = restore();
  EXPECT_EQ(lost.status, STATUS_FAILED);
  EXPECT_NE(lost.err.find("ERR: The line to the phone was lost"), std::string::npos) << lost.err;
  EXPECT_EQ(read_file(root_ + "/a.txt"), "alpha");
  EXPECT_FALSE(file_exists(root_ + "/Pictures/Old"));
}

// A name the phone uses for a folder where the backup has a file, and the
// other way round: left alone, nothing below sent.
TEST_F(RestoreProgram, AFileWhereThePhoneHasAFolderIsLeftAlone) {
  backed_up_then_changed();
  std::filesystem::remove(root_ + "/keep.txt");
  plant(root_, {{"keep.txt/inner.txt", "folder now"}});
  std::filesystem::remove_all(root_ + "/Pictures");
  plant(root_, {{"Pictures", "a file now"}});
  RunResult r = restore();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "sent a.txt\n"
            "left keep.txt: the phone has a folder of that name\n"
            "left Pictures/: the phone has a file of that name\n");
  EXPECT_EQ(read_file(root_ + "/Pictures"), "a file now");
  EXPECT_EQ(read_file(root_ + "/keep.txt/inner.txt"), "folder now");
}

// On a terminal the files sent have a progress line, each named by its
// path; a dry run draws none.
TEST_F(RestoreProgram, TheFilesSentHaveAProgressLine) {
  backed_up_then_changed();
  RunOptions on_terminal;
  on_terminal.stderr_on_terminal = true;
  RunResult dry = run(VORN_RESTORE_PATH, {"--dry-run", phone_->device(), dir_}, on_terminal);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(redraws(dry.err).empty()) << dry.err;
  RunResult r = run(VORN_RESTORE_PATH, {phone_->device(), dir_}, on_terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = redraws(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.front(), "file 1 of 1+  a.txt  0 B of 5 B");
  EXPECT_NE(r.err.find("\rfile 2 of 2+  Pictures/Old/c.txt  0 B of 5 B  5 B in all\x1b[K"),
            std::string::npos)
      << r.err;
  std::vector<std::string> rows = split_lines(r.err);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("files: 2 sent (10 bytes)", 0), 0u) << rows.back();
}

// DIR named through a link: the user named it, so it is followed (links
// below it never are).
TEST_F(RestoreProgram, ABackupFolderNamedThroughALinkIsFollowed) {
  backed_up_then_changed();
  const std::string link = temp_.make("link") + "/backup";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  RunResult r = run(VORN_RESTORE_PATH, {phone_->device(), link});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("sent a.txt\n", 0), 0u) << r.out;
  EXPECT_EQ(read_file(root_ + "/a.txt"), "alpha");
}

// A name the phone holds in another case alone: a phone that folds case
// would take the backup's file for it, so it is left alone too.
TEST_F(RestoreProgram, ANameInAnotherCaseIsLeftAlone) {
  backed_up_then_changed();
  ASSERT_TRUE(write_file(root_ + "/A.TXT", "the phone's"));
  std::filesystem::rename(root_ + "/Pictures", root_ + "/pictures");
  RunResult r = restore();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("left a.txt: the phone has A.TXT, the name in another case\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("left Pictures/: the phone has pictures, the name in another case\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(puts(), 0u);
  EXPECT_FALSE(file_exists(root_ + "/a.txt"));
}

// Names in DIR that are no name of one folder on the phone, links (never
// followed), a pipe and a killed backup's temporary file: none reaches the
// phone; the others go.
TEST_F(RestoreProgram, NamesOfTheBackupThatCannotGoAreRefused) {
  backed_up_then_changed();
  std::string outside = temp_.make("outside");
  plant(outside, {{"secret.txt", "never sent"}});
  const std::string files = dir_ + "/files";
  plant(files, {{"tab\there.txt", "x"}, {"line\nbreak.txt", "x"}, {".a.txt.4000000.part", "x"}});
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (files + "/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (files + "/linked").c_str()), 0);
  ASSERT_EQ(mkfifo((files + "/pipe").c_str(), 0600), 0);
  RunResult r = restore();
  EXPECT_EQ(r.status, STATUS_FAILED);
  for (const char* line : {"ERR: Skipped tab?here.txt: the name cannot be one on the phone.\n",
                           "ERR: Skipped line?break.txt: the name cannot be one on the phone.\n",
                           "ERR: Skipped link.txt: a symbolic link is not followed.\n",
                           "ERR: Skipped linked: a symbolic link is not followed.\n",
                           "ERR: Skipped pipe: not a regular file.\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  EXPECT_NE(r.err.find(", 5 not sent"), std::string::npos) << r.err;
  for (const std::string& name : request_names(last_run()))
    EXPECT_TRUE(name == "a.txt" || name == "Pictures" || name == "Old" || name == "c.txt") << name;
  EXPECT_EQ(read_file(root_ + "/a.txt"), "alpha");
  EXPECT_EQ(folder_names(root_),
            (std::vector<std::string>{"Other", "Pictures", "a.txt", "keep.txt", "new.txt"}));
}

// A phone that lists its local times: a file is the same version only
// when they are read in the zone --phone-tz names (as the backup read them).
TEST_F(RestoreProgram, ThePhonesLocalTimesAreReadInTheZoneNamed) {
  plant(root_, {{"a.txt", "alpha"}});
  ASSERT_TRUE(set_modified_time(root_ + "/a.txt", T_A));
  phone_env_ = {"TZ=Asia/Tokyo"};
  start({"--times", "local"});
  RunOptions utc;
  utc.env = {"TZ=UTC"};
  const std::string zone = "--phone-tz=Asia/Tokyo";
  ASSERT_EQ(run(VORN_BACKUP_PATH, {"--only", "files", zone, phone_->device(), dir_}, utc).status,
            0);
  RunResult same = run(VORN_RESTORE_PATH, {zone, phone_->device(), dir_}, utc);
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  EXPECT_NE(same.err.find("0 sent (0 bytes), 0 replaced, 1 already there"), std::string::npos)
      << same.err;
  // Without the manifest's text of the time, the local copy's (read in the
  // phone's zone by the backup) against the listing read in another zone.
  std::filesystem::remove(dir_ + "/manifest.json");
  RunResult off = run(VORN_RESTORE_PATH, {phone_->device(), dir_}, utc);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out.rfind("left a.txt: the phone has another version", 0), 0u) << off.out;
  // Sent again, it keeps its own time.
  std::filesystem::remove(root_ + "/a.txt");
  RunResult sent = run(VORN_RESTORE_PATH, {zone, phone_->device(), dir_}, utc);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent a.txt\n");
  EXPECT_EQ(modified_time_of(root_ + "/a.txt"), T_A);
}

// The manifest's time goes with a file of the size it gives (the local
// copy's time was lost, as a copy without -p loses it); a manifest that
// lies or does not parse changes no path and ends nothing.
TEST_F(RestoreProgram, TheManifestsTimeGoesWithAFileOfItsSize) {
  backed_up_then_changed();
  ASSERT_TRUE(set_modified_time(dir_ + "/files/a.txt", T_A + 5000));
  ASSERT_TRUE(set_modified_time(dir_ + "/files/Pictures/Old/c.txt", T_C + 5000));
  std::string manifest = read_file(dir_ + "/manifest.json");
  // c.txt's item says another size: its local time goes.
  size_t c = manifest.find("\"path\": \"files/Pictures/Old/c.txt\", \"size\": 5");
  ASSERT_NE(c, std::string::npos) << manifest;
  manifest.replace(manifest.find("\"size\": 5", c), 9, "\"size\": 6");
  ASSERT_TRUE(write_file(dir_ + "/manifest.json", manifest));
  ASSERT_EQ(restore().status, 0);
  EXPECT_EQ(modified_time_of(root_ + "/a.txt"), T_A);
  EXPECT_EQ(modified_time_of(root_ + "/Pictures/Old/c.txt"), T_C + 5000);
  struct {
    const char* label;
    std::string text;
  } const lies[] = {
      {"not JSON", "{\"items\": ["},
      {"wrong types", "{\"items\": [{\"kind\": 1, \"path\": [], \"size\": \"x\"}, 7, null]}"},
      {"a path out",
       "{\"items\": [{\"kind\": \"file\", \"path\": \"files/../../x\", \"size\": 5, "
       "\"time\": \"2020-01-01T00:00:00Z\"}]}"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.label);
    std::filesystem::remove(root_ + "/a.txt");
    ASSERT_TRUE(write_file(dir_ + "/manifest.json", lie.text));
    RunResult r = restore();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("sent a.txt\n", 0), 0u) << r.out;
    EXPECT_EQ(modified_time_of(root_ + "/a.txt"), T_A + 5000);
  }
}

// --folder: only that folder of the phone is restored; no other is named
// in a request. One the backup lacks ends the run before the port opens.
TEST_F(RestoreProgram, FolderRestoresOnlyThatFolder) {
  backed_up_then_changed();
  std::filesystem::remove(root_ + "/Pictures/b.jpg");
  RunResult r = restore({"--folder", "Pictures/Old"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "made Pictures/Old/\nsent Pictures/Old/c.txt\n");
  EXPECT_FALSE(file_exists(root_ + "/a.txt"));
  EXPECT_FALSE(file_exists(root_ + "/Pictures/b.jpg"));
  for (const std::string& name : request_names(last_run()))
    EXPECT_TRUE(name == "Pictures" || name == "Old" || name == "c.txt") << name;
  const std::vector<CommandLineCase> refused = {
      {{"--folder", "Music", "dev", dir_},
       STATUS_USAGE,
       "",
       "ERR: The backup holds no Music in " + dir_ + "/files.\n"},
      {{"--folder", "a/../b", "dev", dir_},
       STATUS_USAGE,
       "",
       "ERR: Path a/../b has a . or .. component.\n"},
      {{"--only", "mail", "dev", dir_},
       STATUS_USAGE,
       "",
       "ERR: Unknown part in \"mail\": the parts are files, contacts, calendar, notes and "
       "messages.\n"},
      {{"--phone-tz", "Mars/Olympus", "dev", dir_},
       STATUS_USAGE,
       "",
       "ERR: Unknown time zone Mars/Olympus.\n"},
      {{"dev", dir_ + "/nope"},
       STATUS_USAGE,
       "",
       "ERR: Could not open the backup folder " + dir_ + "/nope: No such file or directory.\n"},
      {{"--help"}, 0, "Usage: vorn_restore [OPTIONS] DEVICE DIR\n", ""},
  };
  expect_command_lines(VORN_RESTORE_PATH, refused);
}

}  // namespace
