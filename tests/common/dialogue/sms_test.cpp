// Stored messages read in AT command mode: the storage and entry lines
// parsed, a whole reading from the emulated phone (two storages, every
// message decodes, an unread one still unread on the next reading, no
// command that reads one by one or deletes), a phone without messages, and
// listings that break off or lie, played on a pty.
#include "common/dialogue/sms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dialogue/modem.h"
#include "common/os/results.h"
#include "common/serial/v24.h"
#include "common/text/pdu.h"
#include "tests/common/serial/port_fixture.h"
#include "tests/support/harness.h"

namespace {

TEST(SmsParse, Storages) {
  struct {
    const char* line;
    std::vector<std::string> names;
  } const cases[] = {
      {"+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\")", {"SM", "ME"}},
      {"+CPMS: (\"ME\",\"SM\",\"MT\")", {"ME", "SM", "MT"}},
      {"+CPMS: \"SM\",\"ME\"", {"SM", "ME"}},           // without the parentheses
      {"+CPMS: (\"SM\",\"SM\")", {"SM"}},               // named twice
      {"+CPMS: (\"SM\",\"s m\",\"ME;D\",\"TOOLONG\")", {"SM"}},  // only plain names go back
      {"+CPMS: (\"SM\"", {}},                           // cut
      {"+CPMS: (\"SM)", {}},
      {"+CPMS: 3,30,3,30", {}},
      {"+CMGL: 1,0,,23", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sms_parseStorages(c.line), c.names) << c.line;
  std::string many = "+CPMS: (";
  for (int i = 0; i < 20; ++i) many += "\"S" + std::to_string(i) + "\",";
  EXPECT_EQ(sms_parseStorages(many + ")").size(), SMS_MAX_STORAGES);
}

TEST(SmsParse, Entries) {
  struct {
    const char* line;
    bool ok;
    int index, status, length;
  } const cases[] = {
      {"+CMGL: 1,0,,23", true, 1, 0, 23},
      {"+CMGL: 12,3,\"Anna\",140", true, 12, 3, 140},
      {"+CMGL: 7,1,25", true, 7, 1, 25},  // no alpha field at all
      {"+CMGL:  4 , 2 , , 9", true, 4, 2, 9},
      {"+CMGL: 1,4,,23", false, 0, 0, 0},   // no such status
      {"+CMGL: 1,0,,165", false, 0, 0, 0},  // longer than any TPDU
      {"+CMGL: -1,0,,23", false, 0, 0, 0},
      {"+CMGL: 1,0,,", false, 0, 0, 0},
      {"+CMGL: 1,0", false, 0, 0, 0},
      {"+CMGL: 99999999,0,,23", false, 0, 0, 0},
      {"+CMGR: 1,0,,23", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int index = 0, status = 0, length = 0;
    EXPECT_EQ(sms_parseEntry(c.line, &index, &status, &length), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(index, c.index) << c.line;
    EXPECT_EQ(status, c.status) << c.line;
    EXPECT_EQ(length, c.length) << c.line;
  }
}

struct EmulatedPhone : testing::Test {
  void start(const std::vector<std::string>& args) {
    ASSERT_TRUE(harness::phone_start(&phone, args));
    ASSERT_EQ(v24OpenPort(phone.device.c_str(), &link), 0);
  }
  void TearDown() override {
    if (v24IsOpen(&link)) v24ClosePort(&link);
    harness::phone_stop(&phone);
  }
  size_t commands(const std::string& lead) {
    size_t n = 0;
    for (const std::string& line : harness::phone_transcript(&phone))
      n += line.rfind("at " + lead, 0) == 0;
    return n;
  }
  harness::PhoneProcess phone;
  v24_port link;
};

TEST_F(EmulatedPhone, ReadsEveryStorageAndLeavesUnreadOnesUnread) {
  start({});
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading);
    sms_listing l;
    ASSERT_EQ(sms_read(&link, &l), VR_OK);
    EXPECT_FALSE(l.refused) << l.reason;
    EXPECT_EQ(l.storages, (std::vector<std::string>{"SM", "ME"}));
    EXPECT_TRUE(l.notes.empty());
    ASSERT_EQ(l.entries.size(), 8u);
    std::vector<pdu_message> messages;
    for (const sms_entry& e : l.entries) {
      EXPECT_EQ(e.note, "") << e.storage << e.index;
      messages.emplace_back();
      EXPECT_TRUE(pdu_decode(e.pdu, e.status, &messages.back())) << messages.back().reason;
    }
    EXPECT_EQ(l.entries[1].storage, "SM");
    EXPECT_EQ(l.entries[1].status, PDU_STATUS_UNREAD);
    EXPECT_EQ(l.entries[4].storage, "ME");
    EXPECT_EQ(l.entries[4].status, PDU_STATUS_UNREAD);
    EXPECT_EQ(messages[4].address.text, "MyBank");
    EXPECT_EQ(l.entries[6].status, PDU_STATUS_SENT);
    EXPECT_EQ(messages[6].kind, PDU_SUBMIT);
    std::vector<pdu_group> groups = pdu_join(messages);
    ASSERT_EQ(groups.size(), 7u);  // the two halves of the long one as one
    EXPECT_EQ(groups[2].text, "This is the first half, and this the second.");
  }
  EXPECT_EQ(commands("AT+CMGL=4"), 4u);
  EXPECT_EQ(commands("AT+CMGR"), 0u);
  EXPECT_EQ(commands("AT+CMGD"), 0u);
  EXPECT_EQ(commands("AT+CMGF=1"), 0u);
}

TEST_F(EmulatedPhone, APhoneWithoutMessagesIsNoMessagesWithTheReason) {
  start({"--no-messages"});
  sms_listing l;
  ASSERT_EQ(sms_read(&link, &l), VR_OK);
  EXPECT_TRUE(l.refused);
  EXPECT_EQ(l.reason, "AT+CMGF=0 refused: ERROR");
  EXPECT_TRUE(l.entries.empty());
  EXPECT_EQ(commands("AT+CPMS"), 0u);  // nothing more asked
  // The line is still a dialogue: the next command is answered.
  char info[MODEM_LINE_LIMIT + 1];
  EXPECT_EQ(vorn_query_t(&link, "AT+CBC", info, MODEM_WAIT_MS), VR_OK);
}

// A phone played on a pty; each answer queued before the reading.
struct PlayedPhone : PortTest {
  sms_listing read(const std::string& listing_sm, const std::string& select_me) {
    phone_says("OK\r\n+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\")\r\nOK\r\n" "+CPMS: 1,30\r\nOK\r\n" +
               listing_sm + select_me);
    sms_listing l;
    EXPECT_EQ(sms_read(port, &l), VR_OK);
    return l;
  }
};

const std::string HELLO =
    "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";

TEST_F(PlayedPhone, AStorageThatRefusesIsNotedAndTheOthersKept) {
  sms_listing l = read("+CMGL: 1,1,,28\r\n" + HELLO + "\r\nOK\r\n", "+CMS ERROR: 302\r\n");
  EXPECT_FALSE(l.refused);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].pdu, HELLO);
  EXPECT_EQ(l.entries[0].note, "");
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_EQ(l.notes[0].storage, "ME");
  EXPECT_EQ(l.notes[0].note, "AT+CPMS=\"ME\" refused: +CMS ERROR: 302");
}

TEST_F(PlayedPhone, EntriesThatLieAreKeptWithANote) {
  sms_listing l = read("+CMGL: 1,1,,27\r\n" + HELLO +      // one octet short
                           "\r\n+CMGL: 2,0,,28\r\n"        // no PDU line after it
                           "+CMGL: 3,1,,28\r\n" + HELLO +  // as it should be
                           "\r\n+CMGL: 4,0,,5\r\nOK\r\n",  // the listing ends first
                       "+CPMS: 0,30\r\nOK\r\nOK\r\n");
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[0].note, "the PDU's length is not the one +CMGL gave");
  EXPECT_EQ(l.entries[1].note, "no PDU line came");
  EXPECT_EQ(l.entries[1].pdu, "");
  EXPECT_EQ(l.entries[2].note, "");
  EXPECT_EQ(l.entries[2].index, 3);
  EXPECT_EQ(l.entries[3].note, "no PDU line came");
  EXPECT_TRUE(l.notes.empty());
}

TEST_F(PlayedPhone, ALineTooLongEndsTheStorageWithTheEntriesBeforeIt) {
  std::string endless(SMS_LINE_LIMIT + 10, 'A');
  sms_listing l = read("+CMGL: 1,1,,28\r\n" + HELLO + "\r\n+CMGL: 2,1,,28\r\n" + endless +
                           "\r\nOK\r\n",
                       "");
  ASSERT_GE(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].pdu, HELLO);
  ASSERT_GE(l.notes.size(), 1u);
  EXPECT_EQ(l.notes[0].storage, "SM");
  EXPECT_EQ(l.notes[0].note, "AT+CMGL=4: a line too long");
}

// Each entry is handed on once its PDU line came, before the line after
// it: the rest of the listing is said only from inside the hand-over of
// the first, so a reader that waited for more would see the storage break
// off (and this test fail) instead of reading on.
TEST_F(PlayedPhone, EachEntryIsHandedOnAsSoonAsItIsWhole) {
  struct seen {
    PlayedPhone* test;
    std::vector<sms_entry> entries;
  } got{this, {}};
  phone_says("OK\r\n+CPMS: (\"SM\")\r\nOK\r\n+CPMS: 1,30\r\nOK\r\n+CMGL: 1,1,,28\r\n" + HELLO +
             "\r\n");
  auto each = [](void* context, const sms_entry& e) {
    auto* g = static_cast<seen*>(context);
    g->entries.push_back(e);
    if (g->entries.size() == 1) g->test->phone_says("+CMGL: 2,0,,28\r\n+CMGL: 3,1,,28\r\n" + HELLO + "\r\nOK\r\n");
  };
  sms_listing l;
  ASSERT_EQ(sms_readEach(port, &l, each, &got), VR_OK);
  EXPECT_TRUE(l.entries.empty());
  EXPECT_TRUE(l.notes.empty()) << l.notes[0].note;
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].pdu, HELLO);
  EXPECT_EQ(got.entries[1].note, "no PDU line came");
  EXPECT_EQ(got.entries[2].index, 3);
  EXPECT_EQ(got.entries[2].note, "");
}

}  // namespace
