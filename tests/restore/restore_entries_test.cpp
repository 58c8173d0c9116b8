// vorn_restore's contacts, calendar entries and notes against the emulated
// phone's IrMC stores: the entries a backup holds and the phone lacks are
// added one by one through the LUID store (or pushed into the inbox where
// info.log gives no LUID store), what the phone has is left as it is, a dry
// run sends nothing, and no name or LUID of the backup or of the phone
// reaches a request it does not belong in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text/vcard.h"
#include "tests/restore/restore_support.h"

namespace {

constexpr int STATUS_FAILED = 255;
const std::string NEW_CARD =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Roe;Richard\r\nTEL;CELL:+15550199\r\nEND:VCARD\r\n";
// The sample's Jane Doe without her LUID, folded and with LF line ends:
// the same card, once normalised.
const std::string JANE_AGAIN =
    "BEGIN:VCARD\nVERSION:2.1\nn:Doe;Jane\nFN:Jane\n  Doe\nTEL;CELL:+15550100\nTEL;HOME:+15550101\n"
    "EMAIL;INTERNET:jane@example.com\nEND:VCARD\n";

class RestoreEntries : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    phone_options_ = {"--strict-framing"};
    std::filesystem::copy(VORN_SOURCE_DIR "/emu/sample/telecom", root_ + "/telecom",
                          std::filesystem::copy_options::recursive);
    dir_ = temp_.make("backup") + "/kept";
    keep_entries("telecom/pb.vcf", "contacts/cards", ".vcf");
    keep_entries("telecom/cal.vcs", "calendar/entries", ".vcs");
    keep_entries("telecom/nt.vnt", "notes/entries", ".vnt");
    plant(dir_, {{"contacts/cards/0004.vcf", JANE_AGAIN}, {"contacts/cards/0005.vcf", NEW_CARD}});
    // The database ids of the phone's stores, as the backup recorded them.
    ASSERT_TRUE(write_file(
        dir_ + "/manifest.json",
        "{\"parts\": {\"contacts\": {\"state\": \"done\", \"database_id\": \"4C7E1A90\"}, "
        "\"calendar\": {\"state\": \"done\", \"database_id\": \"4C7E1A91\"}}, \"items\": []}\n"));
  }
  // The entries of the phone's object as the backup keeps them: one file
  // per entry, named by its LUID.
  void keep_entries(const std::string& object, const std::string& folder, const char* ext) {
    std::string text = read_file(root_ + "/" + object);
    vcard_parts parts;
    vcard_split(text, &parts);
    ASSERT_FALSE(parts.entries.empty()) << object;
    for (const vcard_entry& e : parts.entries)
      ASSERT_TRUE(write_file(dir_ + "/" + folder + "/" + e.luid + ext, vcard_entryText(text, e)));
  }
  // The names the PUTs of the last run carry.
  std::vector<std::string> put_names() const {
    std::vector<std::string> out;
    for (const std::string& put : puts_of(last_run()))
      for (const auto& h : request_headers(put))
        if (h.hi == wire::HI_NAME && h.value.size() >= 2)
          out.push_back(wire::utf8_of_utf16be(h.value.substr(0, h.value.size() - 2)));
    return out;
  }
  std::string phone(const std::string& path) const { return read_file(root_ + "/telecom/" + path); }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The phone lost a card and an event, and holds another version of a
// third card: the lost ones and a new card come back through the LUID
// store, the other version is left alone and said, what is there already
// (the same text, LUID or not) is not sent; a second run sends nothing.
TEST_F(RestoreEntries, AddsWhatThePhoneLacksThroughTheLuidStore) {
  std::string pb = phone("pb.vcf");
  pb.replace(pb.find("+34600111222"), 12, "+34600999999");
  ASSERT_TRUE(write_file(root_ + "/telecom/pb.vcf", pb));
  start({"--delete-entry", "pb/000002", "--delete-entry", "cal/000010"});
  RunResult r = restore({"--only", "contacts,calendar"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "added contacts/cards/000002.vcf\n"
            "left contacts/cards/000003.vcf: the phone has another version of LUID 000003\n"
            "added contacts/cards/0005.vcf\n"
            "added calendar/entries/000010.vcs\n");
  EXPECT_NE(r.err.find("contacts: 2 added, 0 replaced, 2 already there, 1 left alone; calendar: "
                       "1 added, 0 replaced, 2 already there, 0 left alone; messages: not "
                       "written back"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(put_names(), (std::vector<std::string>{"telecom/pb/luid/.vcf", "telecom/pb/luid/.vcf",
                                                   "telecom/cal/luid/.vcs"}));
  for (const std::string& put : puts_of(last_run()))
    EXPECT_EQ(wire::body_of(put).find("X-IRMC-LUID"), std::string::npos) << "the phone gives it";
  pb = phone("pb.vcf");
  EXPECT_EQ(count_of(pb, "BEGIN:VCARD"), 4u);
  EXPECT_NE(pb.find("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller"),
            std::string::npos);
  EXPECT_NE(pb.find("N:Roe;Richard"), std::string::npos);
  EXPECT_NE(pb.find("+34600999999"), std::string::npos);
  EXPECT_EQ(pb.find("+34600111222"), std::string::npos);
  EXPECT_NE(phone("cal.vcs").find("SUMMARY:Dentist"), std::string::npos);
  EXPECT_EQ(count_of(phone("cal.vcs"), "BEGIN:VEVENT"), 2u);
  // The entries added have LUIDs of their own now; their text is there.
  RunResult again = restore({"--only", "contacts,calendar"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(put_names().empty());
  EXPECT_EQ(again.out,
            "left contacts/cards/000003.vcf: the phone has another version of LUID 000003\n");
}

// --replace sends the backup's version as a change to that LUID.
TEST_F(RestoreEntries, ReplaceChangesTheEntryOfTheSameLuid) {
  std::string pb = phone("pb.vcf");
  pb.replace(pb.find("+34600111222"), 12, "+34600999999");
  ASSERT_TRUE(write_file(root_ + "/telecom/pb.vcf", pb));
  start();
  RunResult r = restore({"--only", "contacts", "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "replaced contacts/cards/000003.vcf\nadded contacts/cards/0005.vcf\n");
  EXPECT_EQ(put_names(),
            (std::vector<std::string>{"telecom/pb/luid/000003.vcf", "telecom/pb/luid/.vcf"}));
  pb = phone("pb.vcf");
  EXPECT_NE(pb.find("+34600111222"), std::string::npos);
  EXPECT_EQ(pb.find("+34600999999"), std::string::npos);
  EXPECT_EQ(count_of(pb, "X-IRMC-LUID:000003"), 1u);
}

// The same backup against another phone's database, or where a database
// id is missing on either side: its LUIDs may mean nothing there, so a card
// of another text is missing, whatever its LUID, and --replace changes no
// entry of the phone.
TEST_F(RestoreEntries, LuidsOfAnotherOrAnUnknownDatabaseAreNotCompared) {
  const std::string kept_manifest = read_file(dir_ + "/manifest.json");
  const std::string info = phone("pb/info.log");
  const std::string other_did = [&] {
    std::string t = info;
    return t.replace(t.find("DID:4C7E1A90"), 12, "DID:00000001");
  }();
  const std::string no_did = [&] {
    std::string t = info;
    size_t at = t.find("DID:4C7E1A90");
    return t.erase(at, t.find('\n', at) + 1 - at);
  }();
  const std::string manifest_without_ids = "{\"parts\": {}, \"items\": []}\n";
  struct Row {
    const char* what;
    std::string info;
    std::string manifest;
  } rows[] = {
      {"another database", other_did, kept_manifest},
      {"no id from the phone", no_did, kept_manifest},
      {"no id on either side", no_did, manifest_without_ids},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string pb = read_file(VORN_SOURCE_DIR "/emu/sample/telecom/pb.vcf");
    pb.replace(pb.find("+34600111222"), 12, "+34600999999");
    ASSERT_TRUE(write_file(root_ + "/telecom/pb.vcf", pb));
    ASSERT_TRUE(write_file(root_ + "/telecom/pb/info.log", row.info));
    ASSERT_TRUE(write_file(dir_ + "/manifest.json", row.manifest));
    start();
    RunResult r = restore({"--only", "contacts", "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added contacts/cards/000003.vcf\nadded contacts/cards/0005.vcf\n");
    EXPECT_EQ(put_names(),
              (std::vector<std::string>{"telecom/pb/luid/.vcf", "telecom/pb/luid/.vcf"}));
  }
}

// A dry run reads the phone as a run does and prints the plan; no PUT.
TEST_F(RestoreEntries, ADryRunPrintsThePlanAndSendsNothing) {
  start({"--delete-entry", "pb/000002", "--delete-entry", "nt/000021"});
  std::string before = phone("pb.vcf") + phone("nt.vnt");
  RunResult r = restore({"--dry-run", "--skip", "files"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "add contacts/cards/000002.vcf\nadd contacts/cards/0005.vcf\n"
            "add notes/entries/000021.vnt\n");
  EXPECT_NE(r.err.find("contacts: 2 to add, 0 to replace, 3 already there, 0 to leave alone"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(puts_of(last_run()).empty());
  EXPECT_EQ(phone("pb.vcf") + phone("nt.vnt"), before);
}

// A store whose info.log gives no LUID store (IEL below the sync level):
// what it lacks goes into the inbox, by a CONNECT without a Target, each
// entry with its file's name and type.
TEST_F(RestoreEntries, WithoutALuidStoreEntriesArePushedIntoTheInbox) {
  ASSERT_TRUE(write_file(root_ + "/telecom/pb/info.log", "Total-Records:3\r\nIEL:0x02\r\n"));
  start({"--delete-entry", "cal/000010"});
  RunResult r = restore({"--only", "contacts,calendar"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added calendar/entries/000010.vcs\npushed contacts/cards/0005.vcf\n");
  std::vector<std::string> puts = puts_of(last_run());
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(put_names(), (std::vector<std::string>{"telecom/cal/luid/.vcs", "0005.vcf"}));
  const wire::Walk pushed = wire::walk(puts[1]);
  const wire::Header* type = wire::find(pushed, wire::HI_TYPE);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->value, std::string("text/x-vcard") + '\0');
  EXPECT_EQ(wire::body_of(puts[1]), NEW_CARD);
  EXPECT_EQ(read_file(root_ + "/Inbox/0005.vcf"), NEW_CARD) << "in the inbox, not the folders";
  // The push went over a connection of its own, without a Target: the last
  // CONNECT of the run.
  std::string last_connect;
  for (const std::string& req : request_packets(last_run()))
    if (static_cast<uint8_t>(req[0]) == wire::OP_CONNECT) last_connect = req;
  ASSERT_FALSE(last_connect.empty());
  EXPECT_EQ(wire::find(wire::walk(last_connect, wire::CONNECT_HEAD_LEN), wire::HI_TARGET), nullptr);
}

// An entry file with blank lines around its entry (an editor's, another
// tool's): the entry goes without them, as one entry a phone takes.
TEST_F(RestoreEntries, BlankLinesAroundAnEntryAreNotSent) {
  plant(dir_, {{"contacts/cards/0005.vcf", "\r\n" + NEW_CARD + "\r\n \n\r\n"}});
  start();
  RunResult r = restore({"--only", "contacts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added contacts/cards/0005.vcf\n");
  std::vector<std::string> puts = puts_of(last_run());
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(wire::body_of(puts[0]), NEW_CARD);
  EXPECT_NE(phone("pb.vcf").find("N:Roe;Richard"), std::string::npos);
}

// A backup that holds one new card twice (the second with LF line ends):
// it is added once, through the LUID store or into the inbox, and the
// second is there with the first.
TEST_F(RestoreEntries, TheSameNewEntryTwiceIsAddedOnce) {
  struct {
    const char* info;  // telecom/pb/info.log; nullptr the sample's
    const char* line;
    std::vector<std::string> names;
  } rows[] = {
      {nullptr, "added contacts/cards/0005.vcf\n", {"telecom/pb/luid/.vcf"}},
      {"Total-Records:3\r\nIEL:0x02\r\n", "pushed contacts/cards/0005.vcf\n", {"0005.vcf"}},
  };
  std::string again = NEW_CARD;
  for (size_t at = again.find("\r\n"); at != std::string::npos; at = again.find("\r\n", at))
    again.erase(at, 1);
  plant(dir_, {{"contacts/cards/0006.vcf", again}});
  for (const auto& row : rows) {
    if (row.info != nullptr) {
      ASSERT_TRUE(write_file(root_ + "/telecom/pb/info.log", row.info));
    }
    start();
    RunResult r = restore({"--only", "contacts"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.line);
    EXPECT_EQ(put_names(), row.names);
    EXPECT_NE(r.err.find("contacts: 1 added, 0 replaced, 5 already there"), std::string::npos)
        << r.err;
    phone_.reset();
    std::filesystem::remove_all(root_ + "/telecom");
    std::filesystem::copy(VORN_SOURCE_DIR "/emu/sample/telecom", root_ + "/telecom",
                          std::filesystem::copy_options::recursive);
  }
}

// A phone without IrMC: what it lacks cannot be told, so nothing is sent,
// and the summary says why.
TEST_F(RestoreEntries, APhoneWithoutIrmcGetsNothing) {
  start({"--no-irmc"});
  RunResult r = restore({"--only", "contacts,notes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("contacts: not restored: the phone has no IrMC (the phone refused the "
                       "CONNECT (0xD3)): what it lacks cannot be told; notes: not restored"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(puts_of(last_run()).empty());
}

// Files of the backup that are no entry of their part, and a LUID the
// phone lists that is no name: refused or left, never in a request.
TEST_F(RestoreEntries, WhatCannotGoIsRefusedAndNoLuidBecomesAName) {
  std::string outside = temp_.make("outside");
  plant(outside, {{"x.vcf", NEW_CARD}});
  const std::string cards = dir_ + "/contacts/cards";
  plant(cards, {{"tab\there.vcf", NEW_CARD},
                {"0006.raw", "BEGIN:VCARD\r\nN:cut"},
                {"0007.vcf", NEW_CARD + NEW_CARD},
                {"0008.vcf", "BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n"},
                {"notes.txt", "not an entry file"}});
  ASSERT_EQ(symlink((outside + "/x.vcf").c_str(), (cards + "/link.vcf").c_str()), 0);
  // The phone lists a card whose LUID climbs out; the backup has another
  // version of it.
  std::string pb =
      phone("pb.vcf") +
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Out;Way\r\nX-IRMC-LUID:../../x\r\nEND:VCARD\r\n";
  ASSERT_TRUE(write_file(root_ + "/telecom/pb.vcf", pb));
  plant(cards, {{"0009.vcf",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Out;Way;Other\r\n"
                 "X-IRMC-LUID:../../x\r\nEND:VCARD\r\n"}});
  start();
  RunResult r = restore({"--only", "contacts", "--replace"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  for (const char* line :
       {"ERR: Skipped contacts/cards/tab?here.vcf: the name cannot be one on the phone.\n",
        "ERR: Skipped contacts/cards/0006.raw: the backup kept it raw, as an entry that did not "
        "parse.\n",
        "ERR: Skipped contacts/cards/0007.vcf: not one entry but 2.\n",
        "ERR: Skipped contacts/cards/0008.vcf: a VEVENT where VCARD belongs.\n",
        "ERR: Skipped contacts/cards/link.vcf: a symbolic link is not followed.\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  EXPECT_EQ(r.out,
            "added contacts/cards/0005.vcf\n"
            "left contacts/cards/0009.vcf: its LUID cannot name the phone's entry\n");
  EXPECT_NE(r.err.find(", 5 not sent"), std::string::npos) << r.err;
  EXPECT_EQ(put_names(), (std::vector<std::string>{"telecom/pb/luid/.vcf"}));
}

// A whole backup of the phone by vorn_backup, then the phone loses a file,
// a card and a note: one restore brings each back (the files part leaves
// the IrMC folder to the entries), a second sends nothing.
TEST_F(RestoreEntries, ARestoreAfterABackupBringsBackFilesAndEntries) {
  plant(root_, {{"Pictures/a.jpg", pattern(2000)}, {"b.txt", "beta"}});
  start();
  std::filesystem::remove_all(dir_);
  RunResult b = run(VORN_BACKUP_PATH, {phone_->device(), dir_});
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_TRUE(file_exists(dir_ + "/contacts/cards/000002.vcf")) << b.err;
  // The files part leaves telecom/ to the entries; a backup made before
  // it did kept it as files, and those are left alone.
  ASSERT_FALSE(file_exists(dir_ + "/files/telecom"));
  std::filesystem::create_directories(dir_ + "/files/telecom");
  ASSERT_TRUE(write_file(dir_ + "/files/telecom/pb.vcf", phone("pb.vcf")));
  phone_.reset();
  std::filesystem::remove(root_ + "/Pictures/a.jpg");
  start({"--delete-entry", "pb/000002", "--delete-entry", "nt/000020"});
  RunResult r = restore();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "sent Pictures/a.jpg\n"
            "left telecom/: the IrMC service's objects go back entry by entry\n"
            "added contacts/cards/000002.vcf\n"
            "added notes/entries/000020.vnt\n");
  EXPECT_EQ(read_file(root_ + "/Pictures/a.jpg"), pattern(2000));
  EXPECT_NE(phone("pb.vcf").find("J=C3=BCrgen M=C3=BCller"), std::string::npos);
  EXPECT_NE(phone("nt.vnt").find("BODY:Door code 4711"), std::string::npos);
  expect_nothing_deleted(last_run());
  RunResult again = restore();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(puts_of(last_run()).empty()) << again.out;
}

}  // namespace
