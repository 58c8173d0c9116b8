// vorn_backup as a user runs it against the emulated phone: the messages
// kept (one readable file per message, long ones joined; every field in
// messages.jsonl), nothing marked read or deleted on the phone, the
// manifest whole with every item's digest, a phone without messages, and
// --only / --skip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
