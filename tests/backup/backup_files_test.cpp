// vorn_backup's files part beyond one whole fetch: a file gone from the
// phone kept and marked gone since the run that found it so, --folder,
// --phone-tz, folder times, a killed run's temporary files, the progress
// line and the summary.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;
constexpr int STATUS_INTERRUPTED = 99;
constexpr int64_t T_A = 1600000000;
constexpr int64_t T_FOLDER = 1500000000;
constexpr int64_t T_INNER = 1500000500;
constexpr int64_t TOKYO_OFFSET = 9 * 3600;

class BackupFiles : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    dir_ = temp_.make("backup") + "/kept";
  }
  RunResult backup(std::vector<std::string> options = {}, RunOptions opt = RunOptions()) {
    before_ = transcript().size();
    options.insert(options.begin(), {"--only", "files"});
    options.push_back(phone_->device());
    options.push_back(dir_);
    return run(VORN_BACKUP_PATH, options, opt);
  }
  std::vector<std::string> last_run() const {
    std::vector<std::string> t = transcript();
    return std::vector<std::string>(t.begin() + static_cast<long>(std::min(before_, t.size())),
                                    t.end());
  }
  nlohmann::json manifest() const {
    return nlohmann::json::parse(read_file(dir_ + "/manifest.json"), nullptr, false);
  }
  // The file item of `path` ("files/a.txt"); null for none.
  nlohmann::json item(const std::string& path) const {
    nlohmann::json m = manifest();
    for (const auto& it : m["items"])
      if (it["path"] == path) return it;
    return nullptr;
  }
  std::string dir_;
  size_t before_ = 0;
};

// The id of a process that has just ended (and was reaped).
uint32_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

// A file gone from the phone stays in the backup; the manifest keeps its
// item, marked gone since the run that first found it so, until the phone
// has it again. A run that leaves the files out marks nothing.
TEST_F(BackupFiles, AFileGoneFromThePhoneStaysMarkedGoneSinceThatRun) {
  plant(root_, {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"Pictures/c.jpg", "gamma"}});
  start();
  ASSERT_EQ(backup().status, 0);
  nlohmann::json first = item("files/b.txt");
  ASSERT_FALSE(first.is_null());
  std::filesystem::remove(root_ + "/b.txt");
  std::filesystem::remove_all(root_ + "/Pictures");
  RunResult second = backup();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("2 gone from the phone (kept)"), std::string::npos) << second.err;
  std::string found_gone = manifest()["started"];
  EXPECT_EQ(read_file(dir_ + "/files/b.txt"), "beta");
  EXPECT_EQ(read_file(dir_ + "/files/Pictures/c.jpg"), "gamma");
  nlohmann::json b = item("files/b.txt");
  EXPECT_EQ(b["gone_since"], found_gone);
  EXPECT_EQ(b["sha256"], first["sha256"]);
  EXPECT_EQ(b["size"], 4);
  EXPECT_EQ(item("files/Pictures/c.jpg")["gone_since"], found_gone);
  EXPECT_FALSE(item("files/a.txt").contains("gone_since"));
  // Later runs keep the run that found it gone; one without the files
  // part keeps the items as they were.
  for (const char* only : {"files", "messages"}) {
    SCOPED_TRACE(only);
    RunResult again = backup({"--only", only});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(item("files/b.txt")["gone_since"], found_gone);
    EXPECT_FALSE(item("files/a.txt").is_null());
  }
  // Back on the phone: no longer gone.
  plant(root_, {{"b.txt", "beta, again"}});
  ASSERT_EQ(backup().status, 0);
  EXPECT_FALSE(item("files/b.txt").contains("gone_since"));
  EXPECT_EQ(read_file(dir_ + "/files/b.txt"), "beta, again");
  // A copy the user removed from DIR leaves the manifest too.
  std::filesystem::remove(dir_ + "/files/Pictures/c.jpg");
  ASSERT_EQ(backup().status, 0);
  EXPECT_TRUE(item("files/Pictures/c.jpg").is_null());
}

// A walk that ends early marks nothing gone: what it did not list may
// still be on the phone.
TEST_F(BackupFiles, AWalkCutShortMarksNothingGone) {
  plant(root_, {{"a.txt", "alpha"}, {"Sub/b.txt", "beta"}});
  start();
  ASSERT_EQ(backup().status, 0);
  phone_.reset();
  start({"--hangup-after", "2"});  // CONNECT, the top folder's listing
  RunResult r = backup();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(manifest()["parts"]["files"]["state"], "failed");
  for (const char* path : {"files/a.txt", "files/Sub/b.txt"}) {
    EXPECT_FALSE(item(path).is_null()) << path;
    EXPECT_FALSE(item(path).contains("gone_since")) << path;
  }
}

// --folder: only those folders of the phone, nothing else named in a
// request; what lies outside them is neither fetched nor marked gone.
TEST_F(BackupFiles, FolderKeepsOnlyThoseFolders) {
  plant(root_, {{"top.txt", "t"},
                {"Pictures/a.jpg", "a"},
                {"Pictures/Old/b.jpg", "b"},
                {"Music/m.mp3", "m"},
                {"Docs/d.txt", "d"}});
  start();
  RunResult r = backup({"--folder", "Pictures/Old", "--folder", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ + "/files/Pictures/Old/b.jpg"), "b");
  EXPECT_EQ(read_file(dir_ + "/files/Music/m.mp3"), "m");
  EXPECT_FALSE(file_exists(dir_ + "/files/top.txt"));
  EXPECT_FALSE(file_exists(dir_ + "/files/Pictures/a.jpg"));
  EXPECT_FALSE(file_exists(dir_ + "/files/Docs"));
  for (const std::string& name : request_names(last_run()))
    EXPECT_TRUE(name == "Pictures" || name == "Old" || name == "b.jpg" || name == "Music" ||
                name == "m.mp3")
        << name;
  // A whole backup, then one of Music alone after the phone lost
  // everything: only Music's file is gone.
  ASSERT_EQ(backup().status, 0);
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ + "/Music");
  ASSERT_EQ(backup({"--folder", "Music"}).status, 0);
  EXPECT_TRUE(item("files/Music/m.mp3").contains("gone_since"));
  for (const char* kept : {"files/top.txt", "files/Pictures/a.jpg", "files/Docs/d.txt"})
    EXPECT_FALSE(item(kept).contains("gone_since")) << kept;
  // A folder the phone lacks fails the part, after its line.
  RunResult missing = backup({"--folder", "Nope"});
  EXPECT_EQ(missing.status, STATUS_FAILED);
  EXPECT_NE(missing.err.find("ERR: 404 - Not Found : no folder Nope in /\n"), std::string::npos)
      << missing.err;
  EXPECT_EQ(manifest()["parts"]["files"]["state"], "failed");
}

// DIR named through a link: followed, as the user named it.
TEST_F(BackupFiles, ABackupFolderNamedThroughALinkIsFollowed) {
  plant(root_, {{"a.txt", "alpha"}});
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  const std::string link = temp_.make("link") + "/backup";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  start();
  RunResult r = run(VORN_BACKUP_PATH, {"--only", "files", phone_->device(), link});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ + "/files/a.txt"), "alpha");
  EXPECT_FALSE(item("files/a.txt").is_null());
}

// The listing's times on the files and, once their files are in, on the
// folders; a phone's local times in the zone --phone-tz names.
TEST_F(BackupFiles, FilesAndFoldersKeepTheListingsTimes) {
  plant(root_, {{"Pictures/Old/c.txt", "gamma"}, {"a.txt", "alpha"}});
  ASSERT_TRUE(set_modified_time(root_ + "/a.txt", T_A));
  ASSERT_TRUE(set_modified_time(root_ + "/Pictures/Old", T_INNER));
  ASSERT_TRUE(set_modified_time(root_ + "/Pictures", T_FOLDER));
  phone_env_ = {"TZ=Asia/Tokyo"};
  struct {
    const char* what;
    std::vector<std::string> phone;
    std::vector<std::string> options;
    int64_t shift;
  } const cases[] = {
      {"UTC", {}, {}, 0},
      {"local, --phone-tz names the zone", {"--times", "local"}, {"--phone-tz", "Asia/Tokyo"}, 0},
      {"local, read in the computer's", {"--times", "local"}, {}, TOKYO_OFFSET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(start_phone(c.phone));
    RunOptions utc;
    utc.env = {"TZ=UTC"};
    ASSERT_EQ(backup(c.options, utc).status, 0);
    EXPECT_EQ(modified_time_of(dir_ + "/files/a.txt"), T_A + c.shift);
    EXPECT_EQ(modified_time_of(dir_ + "/files/Pictures"), T_FOLDER + c.shift);
    EXPECT_EQ(modified_time_of(dir_ + "/files/Pictures/Old"), T_INNER + c.shift);
    // The zone that read them reads them the same the next time.
    RunResult again = backup(c.options, utc);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(file_gets(last_run()), 0u);
    phone_.reset();
  }
}

// Temporary files of a killed run go: ours by their form, of a process
// that no longer runs, and not a file the manifest lists (the phone's own
// file of that form stays, and is not fetched again).
TEST_F(BackupFiles, AKilledRunsTemporaryFilesAreRemoved) {
  const std::string dead = std::to_string(dead_pid());
  const std::string phone_own = ".x.txt." + dead + ".part";
  plant(root_, {{"a.txt", "alpha"}, {phone_own, "the phone's"}});
  start();
  ASSERT_EQ(backup().status, 0);
  const std::string live = std::to_string(getpid());
  const std::vector<std::string> stale = {"/files/.a.txt." + dead + ".part",
                                          "/.manifest.json." + dead + ".part",
                                          "/files/Sub/.vorn." + dead + ".part",
                                          "/messages/.names." + dead + ".part"};
  for (const std::string& t : stale) {
    if (t.rfind("/messages/", 0) == 0) {
      // The names a killed run took: a folder of empty files.
      std::filesystem::create_directories(dir_ + t);
      ASSERT_TRUE(write_file(dir_ + t + "/SM-1.txt", ""));
    } else {
      ASSERT_TRUE(write_file(dir_ + t, "cut"));
    }
  }
  // A folder of that form below files/ is the phone's.
  std::filesystem::create_directories(dir_ + "/files/.names." + dead + ".part");
  ASSERT_TRUE(write_file(dir_ + "/files/.names." + dead + ".part/SM-1.txt", "the phone's"));
  const std::vector<std::string> kept = {"/files/.a.txt." + live + ".part",
                                         "/files/.a.txt." + dead + ".partial",
                                         "/files/" + phone_own};
  ASSERT_TRUE(write_file(dir_ + kept[0], "a live run's"));
  ASSERT_TRUE(write_file(dir_ + kept[1], "not ours"));
  RunResult r = backup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 temporary files of a killed run removed"), std::string::npos) << r.err;
  for (const std::string& t : stale) EXPECT_FALSE(file_exists(dir_ + t)) << t;
  EXPECT_TRUE(file_exists(dir_ + "/files/.names." + dead + ".part/SM-1.txt"));
  for (const std::string& t : kept) EXPECT_TRUE(file_exists(dir_ + t)) << t;
  EXPECT_EQ(file_gets(last_run()), 0u);
}

// A run killed while a file comes leaves its items file (the items kept
// so far, streamed there for the manifest); the next run removes it with
// the other temporary files of a killed run, and writes a whole manifest.
TEST_F(BackupFiles, AKilledRunsItemsFileIsRemovedByTheNext) {
  plant(root_, {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  start_script({"auto", "auto", "auto", "silent"});  // CONNECT, listing, a.txt, b.txt's GET
  // Killed (not interrupted: nothing of it cleans up) once b.txt's GET
  // waits, by the id its items file names.
  std::function<bool()> waiting = transcript_has(&phone_->ph, "req 83", 3);
  std::string items;
  bool killed = false;
  RunOptions opt;
  opt.interrupt_when = [&] {
    if (killed || !waiting()) return false;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      std::smatch m;
      if (!std::regex_match(name, m, std::regex(R"(\.manifest\.items\.([0-9]+)\.part)"))) continue;
      items = name;
      killed = kill(static_cast<pid_t>(std::stol(m[1].str())), SIGKILL) == 0;
    }
    return false;
  };
  RunResult r = backup({}, opt);
  ASSERT_TRUE(killed) << r.err;
  EXPECT_EQ(r.status, 128 + SIGKILL);
  ASSERT_TRUE(file_exists(dir_ + "/" + items));
  EXPECT_NE(read_file(dir_ + "/" + items).find("\"files/a.txt\""), std::string::npos);
  phone_.reset();
  start();
  RunResult again = backup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("temporary files of a killed run removed"), std::string::npos)
      << again.err;
  EXPECT_FALSE(file_exists(dir_ + "/" + items));
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_FALSE(std::regex_match(e.path().filename().string(), std::regex(R"(\..+\.[0-9]+\.part)")))
        << e.path();
  EXPECT_FALSE(item("files/a.txt").is_null());
  EXPECT_FALSE(item("files/b.txt").is_null());
}

// The last manifest is outside input too: an item whose path leaves
// DIR/files, or names no file there, is not carried into the next one, and
// nothing outside DIR is looked at as a temporary file of ours.
TEST_F(BackupFiles, ALyingManifestCarriesNothingOutOfTheBackup) {
  plant(root_, {{"a.txt", "alpha"}});
  start();
  ASSERT_EQ(backup().status, 0);
  const std::string dead = std::to_string(dead_pid());
  const std::string beside = dir_ + "/../.kept." + dead + ".part";
  ASSERT_TRUE(write_file(beside, "not the backup's"));
  std::string items;
  for (const char* path : {"files/../.kept.X.part", "/files/a.txt", "files//a.txt", "files/./a.txt",
                           "messages/../files/a.txt", "files/nothing.txt", "files", "a.txt"})
    items += std::string(items.empty() ? "" : ", ") + "{\"kind\": \"file\", \"path\": \"" + path +
             "\", \"size\": 5, \"time\": null, \"sha256\": \"x\"}";
  // The parts this run leaves out carry only their own items whose files are there.
  std::filesystem::create_directories(dir_ + "/messages");
  ASSERT_TRUE(write_file(dir_ + "/messages/SM-1.txt", "a message"));
  for (const char* other : {R"("message", "path": "messages/SM-1.txt")",
                            R"("message", "path": "messages/../files/a.txt")",
                            R"("message", "path": "files/a.txt")", R"("note", "path": "devinfo.txt")",
                            R"("irmc", "path": "messages/SM-1.txt")", R"("text", "path": "messages/SM-1.txt")",
                            R"("messages", "path": "messages/messages.jsonl")"})
    items += std::string(", {\"kind\": ") + other + ", \"size\": 5, \"time\": null, \"sha256\": \"x\"}";
  ASSERT_TRUE(write_file(dir_ + "/manifest.json", "{\"items\": [" + items + "]}"));
  plant(root_, {{"b.txt", "beta"}});
  std::filesystem::remove(root_ + "/a.txt");
  ASSERT_EQ(backup().status, 0);
  nlohmann::json m = manifest();
  std::vector<std::string> paths;
  for (const auto& it : m["items"]) paths.push_back(it["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"messages/SM-1.txt", "files/b.txt"}));
  EXPECT_TRUE(file_exists(beside));
  EXPECT_EQ(read_file(dir_ + "/files/a.txt"), "alpha");
  std::filesystem::remove(beside);
}

// An interrupt while a file comes: one line for it (the progress line
// cleared first on a terminal), the manifest whole with what was kept, the
// phone back in command mode, no temporary file left.
TEST_F(BackupFiles, AnInterruptKeepsTheManifestWhole) {
  plant(root_, {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    std::filesystem::remove_all(dir_);
    phone_.reset();
    start_script({"auto", "auto", "auto", "silent"});  // CONNECT, listing, a.txt, b.txt's GET
    RunOptions opt = interrupt_at("req 83", 3);
    opt.stderr_on_terminal = terminal;
    RunResult r = run(VORN_BACKUP_PATH, {"--only", "files", phone_->device(), dir_}, opt);
    ASSERT_GE(r.interrupted_ms, 0) << "the GET never came";
    EXPECT_EQ(r.status, STATUS_INTERRUPTED) << r.err;
    std::string tail = "interrupted: the manifest says what was kept\nbringing the phone back to "
                       "command mode\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    if (!terminal) {
      EXPECT_EQ(r.err, tail);
    }
    EXPECT_TRUE(back_in_command_mode(phone_->transcript()));
    nlohmann::json m = manifest();
    ASSERT_FALSE(m.is_discarded());
    EXPECT_FALSE(item("files/a.txt").is_null());
    EXPECT_EQ(folder_names(dir_ + "/files"), std::vector<std::string>{"a.txt"});
  }
}

// One progress line for the files on a terminal, then the summary with
// every part, the bytes and the time; none through a pipe.
TEST_F(BackupFiles, OneProgressLineAndASummaryOfEveryPart) {
  plant(root_, {{"a.txt", "alpha"}, {"Pictures/b.jpg", pattern(3000)}});
  start({"--max-packet", "1024"});
  RunOptions on_terminal;
  on_terminal.stderr_on_terminal = true;
  RunResult r = run(VORN_BACKUP_PATH, {phone_->device(), dir_}, on_terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (const std::string& l : redraws(r.err))
    if (l.rfind("file ", 0) == 0) lines.push_back(l);  // the messages come first
  ASSERT_FALSE(lines.empty()) << r.err;
  // The phone lists its folders first: Pictures is walked before a.txt.
  EXPECT_EQ(lines.front(), "file 1 of 2  Pictures/b.jpg  0 B of 2.9 KiB");
  EXPECT_NE(r.err.find("\rfile 2 of 2  a.txt  0 B of 5 B  2.9 KiB in all\x1b[K"), std::string::npos)
      << r.err;
  std::vector<std::string> rows = split_lines(r.err);
  ASSERT_FALSE(rows.empty());
  const std::regex summary(
      "files: done, 2 fetched \\(3005 bytes\\), 0 unchanged; contacts: skipped; calendar: "
      "skipped; notes: skipped; messages: done, 7 kept; 2\\.9 KiB in [0-9.]+ (ms|s)");
  EXPECT_TRUE(std::regex_search(rows.back(), summary)) << rows.back();
  RunResult piped = backup();
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(split_lines(piped.err).size(), 1u) << piped.err;
}

}  // namespace
