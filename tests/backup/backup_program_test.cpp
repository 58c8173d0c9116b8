// vorn_backup as a user runs it against the emulated phone: the messages
// kept (one readable file per message, long ones joined; every field in
// messages.jsonl), nothing marked read or deleted on the phone, the
// manifest whole with every item's digest, a phone without messages, and
// --only / --skip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text/sha256.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_USAGE = 1;

class BackupProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    dir_ = temp_.make("backup") + "/kept";
  }
  RunResult backup(std::vector<std::string> options = {}) {
    options.push_back(phone_->device());
    options.push_back(dir_);
    return run(VORN_BACKUP_PATH, options);
  }
  size_t heard(const std::string& lead) const {
    size_t n = 0;
    for (const auto& l : transcript()) n += l.rfind("at " + lead, 0) == 0;
    return n;
  }
  nlohmann::json manifest() const {
    return nlohmann::json::parse(read_file(dir_ + "/manifest.json"), nullptr, false);
  }
  std::vector<nlohmann::json> messages_jsonl() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir_ + "/messages/messages.jsonl"));
    for (std::string line; std::getline(lines, line);)
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  size_t gets_heard() const {
    size_t n = 0;
    for (const auto& op : ops()) n += op == "83";
    return n;
  }
  std::string dir_;
};

TEST_F(BackupProgram, KeepsEveryMessageAndMarksNone) {
  start();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = backup();
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json m = manifest();
    ASSERT_FALSE(m.is_discarded());
    EXPECT_EQ(m["phone"]["model"], "K750i");
    EXPECT_EQ(m["phone"]["serial"], "351234567890123");
    EXPECT_TRUE(m["started"].is_string());
    EXPECT_TRUE(m["ended"].is_string());
    EXPECT_EQ(m["parts"]["messages"]["state"], "done");
    EXPECT_EQ(m["parts"]["messages"]["count"], 7);  // eight PDUs, two of them one message
    EXPECT_EQ(m["parts"]["files"]["state"], "done");
    for (const char* later : {"contacts", "calendar", "notes"})
      EXPECT_EQ(m["parts"][later]["state"], "skipped") << later;
    // Every item is there, of its size and digest.
    ASSERT_EQ(m["items"].size(), 8u);  // the phone's folder is empty
    for (const auto& it : m["items"]) {
      std::string bytes = read_file(dir_ + "/" + it["path"].get<std::string>());
      EXPECT_EQ(it["size"], bytes.size()) << it["path"];
      EXPECT_EQ(it["sha256"], sha256_ofText(bytes)) << it["path"];
    }
    EXPECT_EQ(read_file(dir_ + "/messages/SM-4.txt"),
              "From: +4915112345678\nDate: 2024-01-02T03:04:05+01:00\nStatus: read\n"
              "Stored: SM 4 SM 3\nParts: 2 of 2\n\nThis is the first half, and this the second.\n");
    EXPECT_EQ(read_file(dir_ + "/messages/ME-3.txt"),
              "To: +15551234567\nStatus: sent\nStored: ME 3\n\nSee you at 8\n");
    std::vector<nlohmann::json> lines = messages_jsonl();
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& l : lines) {
      ASSERT_FALSE(l.is_discarded());
      EXPECT_TRUE(l["decoded"].get<bool>());
      EXPECT_FALSE(l["pdu"].get<std::string>().empty());
    }
    // The unread ones are still unread on the second run.
    EXPECT_EQ(lines[1]["status"], "unread");
    EXPECT_EQ(lines[4]["status"], "unread");
    EXPECT_EQ(lines[4]["from"], "MyBank");
    EXPECT_EQ(lines[5]["text"], "Hi \xF0\x9F\x98\x80 ünï");
    EXPECT_EQ(lines[1]["time"], "2023-12-31T23:59:58-05:00");
    EXPECT_EQ(lines[2]["part"]["number"], 2);
  }
  EXPECT_EQ(heard("AT+CMGL=4"), 4u);
  EXPECT_EQ(heard("AT+CMGR"), 0u);
  EXPECT_EQ(heard("AT+CMGD"), 0u);
  EXPECT_EQ(read_file(dir_ + "/manifest.json").back(), '\n');
}

// A received UCS-2 message from +44770009103 (its user data header first
// when given), as the phone lists it.
std::string received(const std::string& text, const std::string& header = "") {
  static const char DIGITS[] = "0123456789ABCDEF";
  auto octet = [](size_t v) { return std::string{DIGITS[(v >> 4) & 0xF], DIGITS[v & 0xF]}; };
  std::string data = header;
  for (char c : text) data += "00" + octet(static_cast<unsigned char>(c));
  return std::string("00") + (header.empty() ? "04" : "44") + "0B914477009001F300081260102100004" +
         "0" + octet(data.size() / 2) + data;
}

// Many messages are written as they are listed: the files and
// messages.jsonl are what joining them all at the end gives, the parts of a
// long one far apart are joined, and what is held at once (the trace says)
// is the two parts of one long message, however many single messages come
// between them.
TEST_F(BackupProgram, ManyMessagesAreKeptAsTheyComeWithLittleHeld) {
  constexpr int SINGLES = 300;
  constexpr int FIRST_INDEX = 100;  // the emulated phone's for --stored-message
  std::vector<std::string> args = {"--stored-message",
                                   "SM,1," + received("second half.", "0500037702" "02")};
  for (int n = 0; n < SINGLES; ++n)
    args.insert(args.end(), {"--stored-message", "SM,1," + received("Message " + std::to_string(n))});
  args.insert(args.end(), {"--stored-message", "SM,0,0004"});  // cut: kept raw
  args.insert(args.end(), {"--stored-message", "SM,1," + received("The first, ", "0500037702" "01")});
  start(args);
  RunOptions opt;
  opt.env = {"VORN_TRACE=1"};
  RunResult r = run(VORN_BACKUP_PATH, {"--only", "messages", phone_->device(), dir_}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  // The emulated phone's own eight, of which two are one message.
  const size_t OWN = 8, OWN_MESSAGES = 7;
  EXPECT_EQ(manifest()["parts"]["messages"]["count"], OWN_MESSAGES + SINGLES + 2);
  std::vector<nlohmann::json> lines = messages_jsonl();
  ASSERT_EQ(lines.size(), OWN + SINGLES + 3);
  std::vector<std::string> long_files;
  int singles = 0;
  for (const auto& l : lines) {
    ASSERT_FALSE(l.is_discarded());
    if (l["storage"] != "SM" || l["index"] < FIRST_INDEX) continue;
    int index = l["index"].get<int>();
    std::string file = l["file"].get<std::string>();
    std::string text = read_file(dir_ + "/" + file);
    if (index == FIRST_INDEX + SINGLES + 1) {
      EXPECT_FALSE(l["decoded"].get<bool>());
      EXPECT_EQ(file, "messages/SM-" + std::to_string(index) + ".txt");
      EXPECT_EQ(text.rfind("Not decoded: ", 0), 0u) << text;
    } else if (l.contains("part")) {
      long_files.push_back(file);
    } else {
      std::string want = "Message " + std::to_string(index - FIRST_INDEX - 1);
      EXPECT_EQ(l["text"], want);
      EXPECT_EQ(file, "messages/SM-" + std::to_string(index) + ".txt");
      EXPECT_EQ(text, "From: +44770009103\nDate: 2021-06-01T12:00:00+01:00\nStatus: read\n"
                      "Stored: SM " + std::to_string(index) + "\n\n" + want + "\n");
      ++singles;
    }
  }
  EXPECT_EQ(singles, SINGLES);
  std::string last = std::to_string(FIRST_INDEX + SINGLES + 2);
  ASSERT_EQ(long_files, (std::vector<std::string>(2, "messages/SM-" + last + ".txt")));
  EXPECT_EQ(read_file(dir_ + "/" + long_files[0]),
            "From: +44770009103\nDate: 2021-06-01T12:00:00+01:00\nStatus: read\nStored: SM " +
                last + " SM " + std::to_string(FIRST_INDEX) +
                "\nParts: 2 of 2\n\nThe first, second half.\n");
  std::string trace;
  for (const auto& e : std::filesystem::directory_iterator(cwd_))
    if (e.path().extension() == ".log") trace += read_file(e.path().string());
  EXPECT_NE(trace.find("backup messages \"most parts held at once: 2\""), std::string::npos);
}

// The manifest's items as vorn_backup writes them, one a line.
std::string items_text(const nlohmann::json& items) {
  std::string out;
  for (const auto& it : items) {
    out += std::string(out.empty() ? "" : ",") + "\n    {\"kind\": " + it["kind"].dump() +
           ", \"path\": " + it["path"].dump() + ", \"size\": " + it["size"].dump() +
           ", \"time\": " + it["time"].dump() + ", \"sha256\": " + it["sha256"].dump() + "}";
  }
  return "\"items\": [" + out + "\n  ]\n}\n";
}

// Many messages (streamed into the manifest as they are kept): an item
// for each message file, in the order messages.jsonl names them, with its
// size, time and digest, then messages.jsonl's, in the manifest's form. A
// second run names every message as the first did (the files of the
// first do not take its names), leaves no temporary file, and one without
// the messages keeps their items and state as they were.
TEST_F(BackupProgram, ManyMessagesEachAnItemOfTheManifest) {
  constexpr int MANY = 2000;
  start({"--messages", std::to_string(MANY)});
  RunResult r = backup({"--only", "messages"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(dir_ + "/manifest.json");
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(m.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "ended", "items", "parts", "phone",
                                            "program", "started"}));
  nlohmann::json want = nlohmann::json::array();
  std::set<std::string> named;
  for (const auto& l : messages_jsonl()) {
    std::string file = l["file"];
    if (!named.insert(file).second) continue;
    std::string bytes = read_file(dir_ + "/" + file);
    want.push_back({{"kind", "message"}, {"path", file}, {"size", bytes.size()},
                    {"time", l.contains("time") ? l["time"] : nlohmann::json(nullptr)},
                    {"sha256", sha256_ofText(bytes)}});
  }
  EXPECT_EQ(named.size(), static_cast<size_t>(MANY) + 7);  // and the phone's own seven
  std::string index = read_file(dir_ + "/messages/messages.jsonl");
  want.push_back({{"kind", "messages"}, {"path", "messages/messages.jsonl"},
                  {"size", index.size()}, {"time", nullptr}, {"sha256", sha256_ofText(index)}});
  ASSERT_EQ(m["items"].size(), want.size());
  for (size_t n = 0; n < want.size(); ++n) ASSERT_EQ(m["items"][n], want[n]) << n;
  EXPECT_EQ(m["parts"]["messages"]["count"], MANY + 7);
  std::string tail = items_text(want);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  RunResult again = backup({"--only", "messages"});
  ASSERT_EQ(again.status, 0) << again.err;
  nlohmann::json second = manifest();
  EXPECT_EQ(second["items"], m["items"]);
  for (const char* folder : {"", "/messages"})
    for (const auto& e : std::filesystem::directory_iterator(dir_ + folder))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();

  // A message file the user removed leaves the manifest too.
  const std::string removed = second["items"][1]["path"];
  ASSERT_TRUE(std::filesystem::remove(dir_ + "/" + removed));
  RunResult files = backup({"--only", "files"});
  ASSERT_EQ(files.status, 0) << files.err;
  nlohmann::json third = manifest();
  EXPECT_EQ(third["parts"]["messages"], second["parts"]["messages"]);
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& it : second["items"])
    if (it["path"] != removed) kept.push_back(it);
  nlohmann::json carried = nlohmann::json::array();
  for (const auto& it : third["items"])
    if (it["kind"] == "message" || it["kind"] == "messages") carried.push_back(it);
  EXPECT_EQ(carried, kept);
  EXPECT_NE(files.err.find("contacts: skipped; calendar: skipped; notes: skipped; messages: "
                           "skipped; "),
            std::string::npos)
      << files.err;
}

// Parts that wait for their group are held up to a bound: past it the
// group waiting longest is written as it stands, and its late part becomes
// a message of its own; nothing is dropped.
TEST_F(BackupProgram, PartsHeldPastTheBoundAreWrittenAsTheyStand) {
  constexpr int WAITING = 1001;  // one more than the bound
  constexpr int FIRST_INDEX = 100;
  auto part = [](int reference, int number) {
    char header[16];
    std::snprintf(header, sizeof header, "060804%04X02%02X", reference, number);
    return received(number == 1 ? "one " : "two", header);
  };
  std::vector<std::string> args;
  for (int n = 0; n < WAITING; ++n) args.insert(args.end(), {"--stored-message", "SM,1," + part(n, 1)});
  for (int reference : {WAITING - 1, 0})
    args.insert(args.end(), {"--stored-message", "SM,1," + part(reference, 2)});
  start(args);
  RunOptions opt;
  opt.env = {"VORN_TRACE=1"};
  RunResult r = run(VORN_BACKUP_PATH, {"--only", "messages", phone_->device(), dir_}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t OWN = 8, OWN_MESSAGES = 7;
  EXPECT_EQ(manifest()["parts"]["messages"]["count"], OWN_MESSAGES + WAITING + 1);
  EXPECT_EQ(messages_jsonl().size(), OWN + WAITING + 2);
  auto file = [&](int index) {
    return read_file(dir_ + "/messages/SM-" + std::to_string(FIRST_INDEX + index) + ".txt");
  };
  const std::string from = "From: +44770009103\nDate: 2021-06-01T12:00:00+01:00\nStatus: read\n";
  // The oldest went out at the bound, its second part on its own.
  EXPECT_EQ(file(0), from + "Stored: SM 100\nParts: 1 of 2 (missing: 2)\n\none \n");
  EXPECT_EQ(file(WAITING + 1), from + "Stored: SM 1102\nParts: 1 of 2 (missing: 1)\n\ntwo\n");
  // The newest was whole in time; the others are written at the end.
  EXPECT_EQ(file(WAITING - 1), from + "Stored: SM 1100 SM 1101\nParts: 2 of 2\n\none two\n");
  EXPECT_EQ(file(1), from + "Stored: SM 101\nParts: 1 of 2 (missing: 2)\n\none \n");
  std::string trace;
  for (const auto& e : std::filesystem::directory_iterator(cwd_))
    if (e.path().extension() == ".log") trace += read_file(e.path().string());
  EXPECT_NE(trace.find("backup messages \"most parts held at once: 1000\""), std::string::npos);
}

// The files as vorn_get -r -u fetches them: every file with the phone's
// time, its digest in the manifest; a second run of an unchanged phone
// fetches no file body (its GETs are the listings alone), a changed file
// comes again.
TEST_F(BackupProgram, KeepsTheFilesAndFetchesOnlyWhatChanged) {
  plant(root_, {{"a.txt", "alpha"}, {"Pictures/b.jpg", std::string(3000, 'b')},
                {"Pictures/Old/c.txt", "gamma"}, {"empty.txt", ""}});
  ASSERT_TRUE(set_modified_time(root_ + "/a.txt", 1600000000));
  ASSERT_TRUE(set_modified_time(root_ + "/Pictures/b.jpg", 1600000100));
  start({"--max-packet", "1024"});
  ASSERT_EQ(backup({"--only", "files"}).status, 0);
  size_t gets = gets_heard();
  EXPECT_EQ(read_file(dir_ + "/files/a.txt"), "alpha");
  EXPECT_EQ(read_file(dir_ + "/files/Pictures/b.jpg"), std::string(3000, 'b'));
  EXPECT_EQ(read_file(dir_ + "/files/Pictures/Old/c.txt"), "gamma");
  EXPECT_EQ(modified_time_of(dir_ + "/files/a.txt"), 1600000000);
  EXPECT_EQ(modified_time_of(dir_ + "/files/Pictures/b.jpg"), 1600000100);
  nlohmann::json m = manifest();
  EXPECT_EQ(m["parts"]["files"]["state"], "done");
  EXPECT_EQ(m["parts"]["files"]["count"], 4);
  ASSERT_EQ(m["items"].size(), 4u);
  for (const auto& it : m["items"]) {
    EXPECT_EQ(it["kind"], "file");
    std::string bytes = read_file(dir_ + "/" + it["path"].get<std::string>());
    EXPECT_EQ(it["size"], bytes.size()) << it["path"];
    EXPECT_EQ(it["sha256"], sha256_ofText(bytes)) << it["path"];
  }
  RunResult again = backup({"--only", "files"});
  ASSERT_EQ(again.status, 0) << again.err;
  size_t listings = 3;  // the top folder, Pictures, Pictures/Old
  EXPECT_EQ(gets_heard() - gets, listings);
  EXPECT_NE(again.err.find("0 fetched (0 bytes), 4 unchanged"), std::string::npos) << again.err;
  EXPECT_EQ(manifest()["items"], m["items"]);
  ASSERT_TRUE(write_file(root_ + "/a.txt", "alpha, longer"));
  ASSERT_EQ(backup({"--only", "files"}).status, 0);
  EXPECT_EQ(read_file(dir_ + "/files/a.txt"), "alpha, longer");
}

// A line lost in the files part keeps the messages and the files that came,
// and the manifest says which part failed.
TEST_F(BackupProgram, ALineLostInTheFilesKeepsTheEarlierPart) {
  plant(root_, {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
  start({"--hangup-after", "3"});  // CONNECT, the listing, one file
  RunResult r = backup();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ERR: "), std::string::npos) << r.err;
  nlohmann::json m = manifest();
  ASSERT_FALSE(m.is_discarded());
  EXPECT_EQ(m["parts"]["messages"]["state"], "done");
  EXPECT_EQ(m["parts"]["files"]["state"], "failed");
  EXPECT_FALSE(m["parts"]["files"]["why"].get<std::string>().empty());
  EXPECT_TRUE(m["ended"].is_string());
  size_t files = 0;
  for (const auto& it : m["items"]) {
    std::string bytes = read_file(dir_ + "/" + it["path"].get<std::string>());
    EXPECT_EQ(it["sha256"], sha256_ofText(bytes)) << it["path"];
    files += it["kind"] == "file";
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(read_file(dir_ + "/files/a.txt"), "alpha");
  EXPECT_FALSE(file_exists(dir_ + "/files/b.txt"));
  EXPECT_TRUE(file_exists(dir_ + "/messages/SM-1.txt"));
}

// A PDU that lies about its length is kept raw with the reason, in the
// JSON and in its own file; the other messages are kept as ever.
TEST_F(BackupProgram, AMalformedMessageIsKeptRawWithTheReason) {
  const std::string cut = "07917283010010F5040BC87238880900F10000993092516195800AE8329B";
  start({"--stored-message", "ME,0," + cut});
  RunResult r = backup({"--only", "messages"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines = messages_jsonl();
  ASSERT_EQ(lines.size(), 9u);
  const nlohmann::json& bad = lines.back();
  EXPECT_EQ(bad["storage"], "ME");
  EXPECT_EQ(bad["index"], 100);
  EXPECT_EQ(bad["status"], "unread");
  EXPECT_FALSE(bad["decoded"].get<bool>());
  EXPECT_EQ(bad["pdu"], cut);
  EXPECT_EQ(bad["reason"], "user data shorter than its length");
  EXPECT_EQ(read_file(dir_ + "/messages/ME-100.txt"),
            "Not decoded: user data shorter than its length\nStatus: unread\nStored: ME 100\nPDU: " +
                cut + "\n");
  EXPECT_EQ(manifest()["parts"]["messages"]["count"], 8);
}

TEST_F(BackupProgram, APhoneWithoutMessagesIsSkippedWithTheReason) {
  start({"--no-messages"});
  RunResult r = backup();
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json m = manifest();
  EXPECT_EQ(m["parts"]["messages"]["state"], "skipped");
  EXPECT_EQ(m["parts"]["messages"]["why"],
            "the phone has no messages to read: AT+CMGF=0 refused: ERROR");
  EXPECT_TRUE(m["items"].empty());
  EXPECT_FALSE(file_exists(dir_ + "/messages"));
  EXPECT_EQ(heard("AT+CPMS"), 0u);
}

TEST_F(BackupProgram, OnlyAndSkip) {
  start();
  struct {
    std::vector<std::string> options;
    bool messages;
  } const cases[] = {
      {{"--skip", "messages"}, false},
      {{"--only", "files,contacts"}, false},
      {{"--only", "messages"}, true},
      {{"--only", "messages,files", "--skip", "files"}, true},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    RunResult r = backup(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    asked += c.messages;
    EXPECT_EQ(heard("AT+CMGF=0"), asked);
    nlohmann::json m = manifest();
    if (c.messages) {
      EXPECT_EQ(m["parts"]["messages"]["state"], "done");
    } else {
      EXPECT_EQ(m["parts"]["messages"]["state"], "skipped");
      EXPECT_EQ(m["parts"]["messages"]["why"], "not asked for");
    }
  }
  for (const char* wrong : {"mail", "files,", ""}) {
    RunResult r = backup({"--only", wrong});
    EXPECT_EQ(r.status, STATUS_USAGE) << wrong;
    EXPECT_NE(r.err.find("ERR: Unknown part in"), std::string::npos) << r.err;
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

// The messages on a terminal: "messages STORAGE N" with the octets so far,
// the whole line kept within every width (the bytes never cut), cleared
// before the summary and before an "ERR: " line; nothing with -q.
TEST_F(BackupProgram, TheMessagesDrawTheProgressLine) {
  start();
  const std::regex drawn("messages (SM|ME) [1-8]  [1-9][0-9]* B");
  struct {
    int columns;  // 0: a terminal without a size
    bool quiet;
  } rows[] = {{0, false}, {40, false}, {12, false}, {0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.columns);
    SCOPED_TRACE(row.quiet);
    std::filesystem::remove_all(dir_);
    RunOptions opt;
    opt.stderr_on_terminal = true;
    opt.terminal_columns = row.columns;
    std::vector<std::string> args = {"--only", "messages", phone_->device(), dir_};
    if (row.quiet) args.insert(args.begin(), "-q");
    RunResult r = run(VORN_BACKUP_PATH, args, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = redraws(r.err);
    if (row.quiet) {
      EXPECT_TRUE(lines.empty()) << r.err;
      EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
      continue;
    }
    // One draw as the first entry comes, at most one for each after it.
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_LE(lines.size(), 8u) << r.err;
    for (const std::string& l : lines) {
      if (row.columns == 0 || row.columns >= 40) {
        EXPECT_TRUE(std::regex_match(l, drawn)) << l;
      } else {
        EXPECT_LE(characters(l), static_cast<size_t>(row.columns - 1)) << l;
        EXPECT_TRUE(std::regex_search(l, std::regex("  [1-9][0-9]* B$"))) << l;
      }
    }
    if (row.columns == 0) {
      EXPECT_EQ(lines.front().substr(0, 14), "messages SM 1 ");
    }
    size_t summary = r.err.rfind("messages: done, 7 kept");
    ASSERT_NE(summary, std::string::npos) << r.err;
    summary = r.err.rfind('\n', summary);
    summary = summary == std::string::npos ? 0 : summary + 1;
    EXPECT_TRUE(no_line_before(r.err, r.err.find("files: skipped", summary))) << r.err;
  }
  // A messages folder that cannot be made: the line is cleared before the
  // "ERR: " line, and drawn no more once the part is over.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(write_file(dir_ + "/messages", "a file in the way"));
  RunOptions opt;
  opt.stderr_on_terminal = true;
  RunResult r = run(VORN_BACKUP_PATH, {"--only", "messages", phone_->device(), dir_}, opt);
  EXPECT_NE(r.status, 0);
  ASSERT_FALSE(redraws(r.err).empty()) << r.err;
  size_t err = r.err.find("ERR: Could not keep the messages");
  ASSERT_NE(err, std::string::npos) << r.err;
  EXPECT_TRUE(no_line_before(r.err, err)) << r.err;
  EXPECT_EQ(r.err.find('\r', err), std::string::npos) << r.err;
}

}  // namespace
