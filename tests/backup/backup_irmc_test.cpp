// vorn_backup's contacts, calendar and notes against the emulated phone's
// IrMC stores: each object as the phone gave it and a file per entry, a
// second run that fetches no unchanged object (counted in the transcript),
// what makes one come again, a phone without IrMC or without an object,
// entries that do not parse kept raw, and LUIDs that are no file name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/text/sha256.h"
#include "tests/support/program_support.h"

namespace {

namespace fs = std::filesystem;

const std::string SAMPLE = VORN_SOURCE_DIR "/emu/sample/telecom";
const std::string IRMC_HEX = to_hex("IRMC-SYNC");

class BackupIrmc : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    dir_ = temp_.make("backup") + "/kept";
    fs::copy(SAMPLE, root_ + "/telecom", fs::copy_options::recursive);
  }
  // The phone started afresh (its transcript too).
  void restart(const std::vector<std::string>& args = {}) {
    phone_.reset();
    start(args);
  }
  RunResult backup(std::vector<std::string> options = {}) {
    options.push_back(phone_->device());
    options.push_back(dir_);
    return run(VORN_BACKUP_PATH, options);
  }
  nlohmann::json manifest() const {
    return nlohmann::json::parse(read_file(dir_ + "/manifest.json"), nullptr, false);
  }
  // How often the phone was asked for `name` (a whole IrMC path).
  size_t asked(const std::string& name) const {
    std::vector<std::string> names = request_names(transcript());
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  size_t irmc_connects() const {
    size_t n = 0;
    for (const auto& r : requests(transcript()))
      n += r.rfind("80", 0) == 0 && r.find(IRMC_HEX) != std::string::npos;
    return n;
  }
  // The files below DIR/SUB, by their paths relative to it.
  std::vector<std::string> files_below(const std::string& sub) const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ + "/" + sub)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/" + sub))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_ + "/" + sub).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string phone_file(const std::string& path) const {
    return read_file(root_ + "/telecom/" + path);
  }
  std::string dir_;
};

// Every item of the manifest is its file, of its size and digest.
void expect_items_are_the_files(const nlohmann::json& m, const std::string& dir) {
  for (const auto& it : m["items"]) {
    std::string bytes = read_file(dir + "/" + it["path"].get<std::string>());
    EXPECT_EQ(it["size"], bytes.size()) << it["path"];
    EXPECT_EQ(it["sha256"], sha256_ofText(bytes)) << it["path"];
  }
}

TEST_F(BackupIrmc, EveryPartWithItsObjectsAndEntries) {
  start();
  RunResult r = backup();
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json m = manifest();
  ASSERT_FALSE(m.is_discarded());
  struct Row {
    const char* part;
    const char* object;
    const char* kept;
    long count;
    const char* counter;
    const char* database;
    std::vector<std::string> entries;
  } rows[] = {
      {"contacts",
       "pb.vcf",
       "contacts/pb.vcf",
       3,
       "12",
       "4C7E1A90",
       {"cards/000001.vcf", "cards/000002.vcf", "cards/000003.vcf", "pb.vcf"}},
      {"calendar",
       "cal.vcs",
       "calendar/cal.vcs",
       3,
       "7",
       "4C7E1A91",
       {"cal.vcs", "entries/000010.vcs", "entries/000011.vcs", "entries/000012.vcs"}},
      {"notes",
       "nt.vnt",
       "notes/nt.vnt",
       2,
       "3",
       "4C7E1A92",
       {"entries/000020.vnt", "entries/000021.vnt", "nt.vnt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.part);
    const nlohmann::json& p = m["parts"][row.part];
    EXPECT_EQ(p["state"], "done");
    EXPECT_EQ(p["count"], row.count);
    EXPECT_EQ(p["change_counter"], row.counter);
    EXPECT_EQ(p["database_id"], row.database);
    EXPECT_EQ(read_file(dir_ + "/" + row.kept), phone_file(row.object));
    EXPECT_EQ(files_below(std::string(row.kept).substr(0, std::string(row.kept).find('/'))),
              row.entries);
  }
  EXPECT_EQ(read_file(dir_ + "/devinfo.txt"), phone_file("devinfo.txt"));
  // A card is its bytes in the object; a calendar entry is a vCalendar.
  const std::string pb = phone_file("pb.vcf");
  std::string first = pb.substr(0, pb.find("END:VCARD\r\n") + 11);
  EXPECT_EQ(read_file(dir_ + "/contacts/cards/000001.vcf"), first);
  EXPECT_EQ(read_file(dir_ + "/calendar/entries/000011.vcs"),
            "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\nSUMMARY:Renew passport\r\n"
            "DUE:20240201T000000Z\r\nPRIORITY:1\r\nSTATUS:NEEDS ACTION\r\nX-IRMC-LUID:000011\r\n"
            "END:VTODO\r\nEND:VCALENDAR\r\n");
  size_t of_kind[4] = {};
  for (const auto& it : m["items"]) {
    const std::string kind = it["kind"];
    of_kind[0] += kind == "contact";
    of_kind[1] += kind == "calendar";
    of_kind[2] += kind == "note";
    of_kind[3] += kind == "irmc";
  }
  EXPECT_EQ(std::vector<size_t>(of_kind, of_kind + 4), (std::vector<size_t>{3, 3, 2, 4}));
  expect_items_are_the_files(m, dir_);
  EXPECT_NE(r.err.find("contacts: done, 3 kept; calendar: done, 3 kept; notes: done, 2 kept"),
            std::string::npos)
      << r.err;
}

// A second run of an unchanged phone asks for its counters and fetches no
// object; a new card, another database id or a kept object gone brings
// that one object again, and only that one.
TEST_F(BackupIrmc, OnlyAChangedObjectIsFetchedAgain) {
  start();
  ASSERT_EQ(backup().status, 0);
  for (const char* o : {"telecom/pb.vcf", "telecom/cal.vcs", "telecom/nt.vnt"})
    EXPECT_EQ(asked(o), 1u) << o;
  nlohmann::json first = manifest();
  RunResult again = backup();
  ASSERT_EQ(again.status, 0) << again.err;
  for (const char* o : {"telecom/pb.vcf", "telecom/cal.vcs", "telecom/nt.vnt"})
    EXPECT_EQ(asked(o), 1u) << o;
  EXPECT_EQ(asked("telecom/pb/luid/cc.log"), 2u);
  EXPECT_EQ(asked("telecom/cal/info.log"), 2u);
  EXPECT_EQ(manifest()["items"], first["items"]);
  EXPECT_EQ(manifest()["parts"]["contacts"], first["parts"]["contacts"]);
  EXPECT_NE(again.err.find("contacts: done, 3 kept (unchanged)"), std::string::npos) << again.err;

  const std::string card = temp_.make("card") + "/new.vcf";
  ASSERT_TRUE(write_file(card, "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Roe;Rick\r\nEND:VCARD\r\n"));
  const std::string cal_info = root_ + "/telecom/cal/info.log";
  struct Row {
    const char* what;
    std::vector<std::string> phone_args;
    std::function<bool()> change;  // before the phone starts
    std::string fetched;
  } rows[] = {
      {"a card added", {"--add-entry", card}, [] { return true; }, "telecom/pb.vcf"},
      {"another database",
       {},
       [&] { return write_file(cal_info, "Total-Records:3\r\nIEL:0x10\r\nDID:5D00\r\n"); },
       "telecom/cal.vcs"},
      {"the kept object gone",
       {},
       [&] { return fs::remove(dir_ + "/notes/nt.vnt"); },
       "telecom/nt.vnt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.change());
    restart(row.phone_args);
    RunResult r = backup();
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* o : {"telecom/pb.vcf", "telecom/cal.vcs", "telecom/nt.vnt"})
      EXPECT_EQ(asked(o), o == row.fetched ? 1u : 0u) << o;
    expect_items_are_the_files(manifest(), dir_);
  }
  nlohmann::json m = manifest();
  EXPECT_EQ(m["parts"]["contacts"]["count"], 4);
  EXPECT_EQ(m["parts"]["contacts"]["change_counter"], "13");
  EXPECT_EQ(m["parts"]["calendar"]["database_id"], "5D00");
  EXPECT_EQ(read_file(dir_ + "/contacts/pb.vcf"), phone_file("pb.vcf"));
  EXPECT_NE(read_file(dir_ + "/contacts/cards/000013.vcf").find("N:Roe;Rick\r\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir_ + "/notes/nt.vnt"), phone_file("nt.vnt"));

  // Without a counter, or with one that is no number, an object comes at
  // every run, and the manifest records none.
  ASSERT_TRUE(write_file(root_ + "/telecom/cal/luid/cc.log", "7; rm -rf /"));
  fs::remove(root_ + "/telecom/nt/luid/cc.log");
  restart();
  for (int run = 0; run < 2; ++run) ASSERT_EQ(backup().status, 0);
  EXPECT_EQ(asked("telecom/pb.vcf"), 0u);
  EXPECT_EQ(asked("telecom/cal.vcs"), 2u);
  EXPECT_EQ(asked("telecom/nt.vnt"), 2u);
  EXPECT_FALSE(manifest()["parts"]["calendar"].contains("change_counter"));
  EXPECT_FALSE(manifest()["parts"]["notes"].contains("change_counter"));
}

// A line lost in an IrMC part fails that part and leaves the later ones
// unreached, with what came before kept; the next run goes on.
TEST_F(BackupIrmc, ALineLostFailsThePartAndTheNextRunGoesOn) {
  // The first connection's CONNECT and DISCONNECT, then CONNECT, devinfo,
  // info.log and cc.log: the line goes before the phonebook comes.
  start({"--hangup-after", "6"});
  RunResult r = backup({"--only", "contacts,calendar"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(
      r.err.find("ERR: The line to the phone was lost: the contacts (telecom/pb.vcf) not kept."),
      std::string::npos)
      << r.err;
  nlohmann::json m = manifest();
  ASSERT_FALSE(m.is_discarded());
  EXPECT_EQ(m["parts"]["contacts"]["state"], "failed");
  EXPECT_EQ(m["parts"]["contacts"]["why"], "The line to the phone was lost");
  EXPECT_FALSE(m["parts"]["contacts"].contains("change_counter"));
  EXPECT_EQ(m["parts"]["calendar"]["state"], "not reached");
  EXPECT_EQ(read_file(dir_ + "/devinfo.txt"), phone_file("devinfo.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/contacts/pb.vcf"));
  expect_items_are_the_files(m, dir_);

  restart();
  r = backup({"--only", "contacts,calendar"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(manifest()["parts"]["contacts"]["state"], "done");
  EXPECT_EQ(read_file(dir_ + "/contacts/pb.vcf"), phone_file("pb.vcf"));
}

// A phone without IrMC skips the three parts, one without an object skips
// that part alone; the run goes on and succeeds.
TEST_F(BackupIrmc, APhoneWithoutIrmcOrAnObjectIsNoted) {
  fs::remove(root_ + "/telecom/cal.vcs");
  start({"--no-irmc"});
  RunResult r = backup();
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json m = manifest();
  EXPECT_EQ(m["parts"]["files"]["state"], "done");
  EXPECT_EQ(m["parts"]["messages"]["state"], "done");
  for (const char* part : {"contacts", "calendar", "notes"}) {
    EXPECT_EQ(m["parts"][part]["state"], "skipped") << part;
    EXPECT_EQ(
        m["parts"][part]["why"].get<std::string>().rfind("the phone has no IrMC service: ", 0), 0u)
        << m["parts"][part]["why"];
  }
  EXPECT_FALSE(fs::exists(dir_ + "/contacts"));
  EXPECT_FALSE(fs::exists(dir_ + "/devinfo.txt"));
  EXPECT_EQ(r.err.find("ERR: "), std::string::npos) << r.err;

  restart();
  r = backup();
  ASSERT_EQ(r.status, 0) << r.err;
  m = manifest();
  EXPECT_EQ(m["parts"]["contacts"]["state"], "done");
  EXPECT_EQ(m["parts"]["notes"]["state"], "done");
  EXPECT_EQ(m["parts"]["calendar"]["state"], "skipped");
  EXPECT_EQ(m["parts"]["calendar"]["why"], "the phone has no telecom/cal.vcs");
  EXPECT_FALSE(m["parts"]["calendar"].contains("change_counter"));
  EXPECT_EQ(files_below("calendar"), std::vector<std::string>{});
}

// What a phone says is outside input: a card that does not parse is kept
// raw; a LUID that is no plain name, or one an earlier card took, never
// names a file; nothing lands outside the entries' folder.
TEST_F(BackupIrmc, BrokenCardsAndHostileLuidsNeverNameAFile) {
  auto card = [](const std::string& n, const std::string& luid_line) {
    return "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + n + "\r\n" + luid_line + "END:VCARD\r\n";
  };
  const std::string no_end = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Cut\r\nX-IRMC-LUID:cut\r\n";
  const std::string pb = card("Up", "X-IRMC-LUID:../x\r\n") +
                         card("Long", "X-IRMC-LUID:" + std::string(65, 'L') + "\r\n") +
                         card("Control",
                              "X-IRMC-LUID:a\x01"
                              "b\r\n") +
                         card("Plain", "X-IRMC-LUID:ok-1\r\n") +
                         card("Twice", "X-IRMC-LUID:ok-1\r\n") +
                         card("Index", "X-IRMC-LUID:0008\r\n") + no_end + card("Last", "") +
                         card("Slash", "X-IRMC-LUID:a/b\r\n");
  ASSERT_TRUE(write_file(root_ + "/telecom/pb.vcf", pb));
  start();
  RunResult r = backup({"--only", "contacts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      files_below("contacts"),
      (std::vector<std::string>{"cards/0001.vcf", "cards/0002.vcf", "cards/0003.vcf",
                                "cards/0005.vcf", "cards/0008-2.vcf", "cards/0008.vcf",
                                "cards/0009.vcf", "cards/cut.raw", "cards/ok-1.vcf", "pb.vcf"}));
  EXPECT_EQ(read_file(dir_ + "/contacts/cards/cut.raw"), no_end);
  EXPECT_EQ(read_file(dir_ + "/contacts/cards/0008.vcf"), card("Index", "X-IRMC-LUID:0008\r\n"));
  EXPECT_EQ(read_file(dir_ + "/contacts/cards/0008-2.vcf"), card("Last", ""));
  EXPECT_EQ(read_file(dir_ + "/contacts/cards/0005.vcf"), card("Twice", "X-IRMC-LUID:ok-1\r\n"));
  EXPECT_FALSE(fs::exists(dir_ + "/contacts/x"));
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
  EXPECT_FALSE(fs::exists(dir_ + "/contacts/cards/a"));
  nlohmann::json m = manifest();
  EXPECT_EQ(m["parts"]["contacts"]["state"], "done");
  EXPECT_EQ(m["parts"]["contacts"]["count"], 9);
  EXPECT_EQ(m["parts"]["contacts"]["why"], "entries that do not parse, kept raw: 1");
  expect_items_are_the_files(m, dir_);
}

// A run that leaves IrMC parts out keeps their states (with the change
// counters) and items as the last run gave them, devinfo.txt's once; so
// the next whole run fetches no unchanged object.
TEST_F(BackupIrmc, APartLeftOutKeepsItsStateAndItems) {
  start();
  ASSERT_EQ(backup().status, 0);
  const nlohmann::json first = manifest();
  auto irmc_items = [](const nlohmann::json& m, bool contacts) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& it : m["items"]) {
      std::string path = it["path"];
      if (it["kind"] == "file" || it["kind"] == "message" || it["kind"] == "messages") continue;
      if (!contacts && path.rfind("contacts/", 0) == 0) continue;
      out.push_back(it);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a["path"] < b["path"]; });
    return out;
  };
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> carried;  // parts
  } const rows[] = {
      {{"--only", "messages"}, {"contacts", "calendar", "notes"}},
      {{"--only", "contacts"}, {"calendar", "notes", "files", "messages"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options[1]);
    RunResult r = backup(row.options);
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json m = manifest();
    for (const std::string& part : row.carried) EXPECT_EQ(m["parts"][part], first["parts"][part]) << part;
    EXPECT_EQ(irmc_items(m, true), irmc_items(first, true));
    EXPECT_EQ(m["items"].size(), first["items"].size());
    expect_items_are_the_files(m, dir_);
  }
  RunResult whole = backup();
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (const char* o : {"telecom/pb.vcf", "telecom/cal.vcs", "telecom/nt.vnt"})
    EXPECT_EQ(asked(o), 1u) << o;
  EXPECT_EQ(irmc_items(manifest(), false), irmc_items(first, false));
}

// --only and --skip pick the IrMC parts: nothing of a part not asked for
// is fetched, and without any the IrMC service is not even connected.
TEST_F(BackupIrmc, OnlyAndSkipPickTheParts) {
  start();
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> fetched;
    size_t connects;
  } rows[] = {
      {{"--only", "contacts"}, {"telecom/pb.vcf"}, 1},
      {{"--skip", "contacts,notes"}, {"telecom/cal.vcs"}, 1},
      {{"--only", "files,messages"}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options[1]);
    restart();
    fs::remove_all(dir_);
    RunResult r = backup(row.options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(irmc_connects(), row.connects);
    nlohmann::json m = manifest();
    for (const char* o : {"telecom/pb.vcf", "telecom/cal.vcs", "telecom/nt.vnt"}) {
      bool wanted = std::find(row.fetched.begin(), row.fetched.end(), o) != row.fetched.end();
      EXPECT_EQ(asked(o), wanted ? 1u : 0u) << o;
    }
    for (const char* part : {"contacts", "calendar", "notes"}) {
      const std::string state = m["parts"][part]["state"];
      EXPECT_TRUE(state == "done" || m["parts"][part]["why"] == "not asked for") << part;
    }
  }
}

}  // namespace

namespace {

// Whether what stands before `at` in a terminal's bytes leaves no progress
// line shown: nothing, a whole line, or the line cleared.
bool no_line_before(const std::string& err, size_t at) {
  const std::string clear = "\r\x1b[K";
  std::string before = err.substr(0, at);
  return before.empty() || before.back() == '\n' ||
         (before.size() >= clear.size() && before.substr(before.size() - clear.size()) == clear);
}

size_t clears(const std::string& err) {
  size_t n = 0;
  for (size_t at = err.find("\r\x1b[K"); at != std::string::npos; at = err.find("\r\x1b[K", at + 1))
    ++n;
  return n;
}

// The objects drawn, in their order: the name of each redraw ("contacts
// pb.vcf"), a run of redraws of one object counted once.
std::vector<std::string> objects_drawn(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : redraws(err)) {
    std::string name = l.substr(0, l.find("  "));
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

// Each IrMC object on a terminal draws the line as vorn_get draws a file,
// named by its part, with its bytes (of the total the phone gave), and
// clears it once its answer is in: one clear per GET. An unchanged object
// is not fetched, so not drawn; a line lost clears it before "ERR: ".
TEST_F(BackupIrmc, EachObjectDrawsTheProgressLine) {
  start({"--max-packet", "256"});
  RunOptions opt;
  opt.stderr_on_terminal = true;
  std::vector<std::string> args = {"--only", "contacts,calendar,notes", phone_->device(), dir_};
  RunResult r = run(VORN_BACKUP_PATH, args, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> first = {"devinfo.txt",     "contacts info.log", "contacts cc.log",
                                    "contacts pb.vcf", "calendar info.log", "calendar cc.log",
                                    "calendar cal.vcs", "notes info.log",   "notes cc.log",
                                    "notes nt.vnt"};
  EXPECT_EQ(objects_drawn(r.err), first) << r.err;
  EXPECT_EQ(clears(r.err), first.size()) << r.err;
  const std::regex drawn("[a-z]+( [a-z]+)?\\.[a-z]+  [0-9]+ B( of [0-9]+ B( +[0-9]+%)?)?");
  for (const std::string& l : redraws(r.err)) {
    EXPECT_TRUE(std::regex_match(l, drawn)) << l;
    if (l.rfind("contacts pb.vcf", 0) == 0 && l.find(" of ") != std::string::npos) {
      EXPECT_NE(l.find(" of " + std::to_string(phone_file("pb.vcf").size()) + " B"),
                std::string::npos)
          << l;
    }
  }
  size_t summary = r.err.rfind("files: skipped; contacts: done");
  ASSERT_NE(summary, std::string::npos) << r.err;
  EXPECT_TRUE(no_line_before(r.err, summary)) << r.err;
  EXPECT_EQ(r.err.find('\r', summary), std::string::npos) << r.err;

  r = run(VORN_BACKUP_PATH, args, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> again = objects_drawn(r.err);
  for (const char* unchanged : {"contacts pb.vcf", "calendar cal.vcs", "notes nt.vnt"})
    EXPECT_EQ(std::count(again.begin(), again.end(), unchanged), 0) << unchanged;
  EXPECT_EQ(again.size(), first.size() - 3) << r.err;

  restart({"--hangup-after", "6"});
  fs::remove_all(dir_);
  r = run(VORN_BACKUP_PATH, {"--only", "contacts", phone_->device(), dir_}, opt);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(redraws(r.err).empty()) << r.err;
  size_t err = r.err.find("ERR: ");
  ASSERT_NE(err, std::string::npos) << r.err;
  for (; err != std::string::npos; err = r.err.find("ERR: ", err + 1))
    EXPECT_TRUE(no_line_before(r.err, err)) << r.err;
}

}  // namespace
