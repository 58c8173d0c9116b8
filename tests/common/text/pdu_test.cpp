// Stored short messages in PDU mode: DELIVERs and SUBMITs of every alphabet,
// numbers of every kind, the time stamp's zone, long messages joined in any
// order with their gaps named, and PDUs that lie or are cut, each a result
// with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/pdu.h"

namespace {

// A received "hellohello" as phones have long shown it in PDU mode.
const char* const HELLO =
    "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
// 7-bit with the extension table, a national sender, a zone west of UTC.
const char* const EXTENSION =
    "0791947101670000040BA11007214365F700003221133295850A2150797A5CD6816A9B3268C37BAF373ED00685DF"
    "00F39B1468D3DB50362F";
// UCS-2 with an emoji (a surrogate pair) and accents.
const char* const EMOJI =
    "0791447758100650040C9144770009103200081260102100004012004800690020D83DDE00002000FC006E00EF";
// The two halves of a long 7-bit message (8-bit reference 0x2A).
const char* const FIRST_HALF =
    "0791947101670000440D91945111325476F80000421020304050401F0500032A0201A8E8F41C949E83E8E832C89C9"
    "6CFE92074986D668100";
const char* const SECOND_HALF =
    "0791947101670000440D91945111325476F80000421020304050401B0500032A0202C26E32888E4ECF41747419342"
    "F8FDF6EB20B";
// Parts 1 and 3 of three in UCS-2 (16-bit reference 0x1234), no centre.
const char* const WIDE_FIRST =
    "00440D91945111325476F80008421020304050400F0608041234030100450069006E0020";
const char* const WIDE_THIRD =
    "00440D91945111325476F80008421020304050400F060804123403030045006E00640065";
const char* const ALPHANUMERIC =
    "0791947101670000040BD0CDBC30EC5E0300004210203040504009C337B90C8AC96634";
// Sent, with a relative validity period and reference 5.
const char* const SENT = "0011050B915155214365F70000A70CD37219947FD741613A0807";
// Unsent, no validity period, a national recipient.
const char* const UNSENT = "00010007A1301032F40000056479D84C07";
const char* const EIGHT_BIT = "07919471016700000404A12143000442102030405040040001FEFF";
const char* const EMPTY_TEXT = "000404A1214300004210203040504000";

pdu_message decoded(const char* hex, int status = PDU_STATUS_READ) {
  pdu_message m;
  EXPECT_TRUE(pdu_decode(hex, status, &m)) << hex << ": " << m.reason;
  return m;
}

TEST(Pdu, Decodes) {
  struct {
    const char* hex;
    int status;
    int kind;
    const char* centre;
    const char* address;
    int address_type;
    int alphabet;
    const char* text;
  } const cases[] = {
      {HELLO, PDU_STATUS_READ, PDU_DELIVER, "+27381000015", "27838890001", PDU_NUMBER_SUBSCRIBER,
       PDU_GSM7, "hellohello"},
      {EXTENSION, PDU_STATUS_UNREAD, PDU_DELIVER, "+491710760000", "01701234567",
       PDU_NUMBER_NATIONAL, PDU_GSM7, "Price: 5€ [ok] {x|y} ~^\\"},
      {EMOJI, PDU_STATUS_READ, PDU_DELIVER, "+447785016005", "+447700900123",
       PDU_NUMBER_INTERNATIONAL, PDU_UCS2, "Hi \xF0\x9F\x98\x80 ünï"},
      {ALPHANUMERIC, PDU_STATUS_READ, PDU_DELIVER, "+491710760000", "MyBank",
       PDU_NUMBER_ALPHANUMERIC, PDU_GSM7, "Code 1234"},
      {SENT, PDU_STATUS_SENT, PDU_SUBMIT, "", "+15551234567", PDU_NUMBER_INTERNATIONAL, PDU_GSM7,
       "See you at 8"},
      {UNSENT, PDU_STATUS_UNSENT, PDU_SUBMIT, "", "0301234", PDU_NUMBER_NATIONAL, PDU_GSM7,
       "draft"},
      {EIGHT_BIT, PDU_STATUS_READ, PDU_DELIVER, "+491710760000", "1234", PDU_NUMBER_NATIONAL,
       PDU_8BIT, ""},
      {EMPTY_TEXT, PDU_STATUS_READ, PDU_DELIVER, "", "1234", PDU_NUMBER_NATIONAL, PDU_GSM7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    pdu_message m = decoded(c.hex, c.status);
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.reason, "");
    EXPECT_EQ(m.hex, c.hex);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.centre.given, *c.centre != '\0');
    EXPECT_EQ(m.centre.text, c.centre);
    EXPECT_EQ(m.address.text, c.address);
    EXPECT_EQ(m.address.type, c.address_type);
    EXPECT_EQ(m.alphabet, c.alphabet);
    EXPECT_EQ(m.text, c.text);
    EXPECT_FALSE(m.part_of_many);
    EXPECT_EQ(m.time.given, c.kind == PDU_DELIVER);
  }
  EXPECT_EQ(decoded(EIGHT_BIT).data, std::string("\x00\x01\xFE\xFF", 4));
  EXPECT_EQ(decoded(SENT).reference, 5);
}

TEST(Pdu, TimeStampAndZone) {
  struct {
    const char* hex;
    pdu_time t;
  } const cases[] = {
      {HELLO, {true, 1999, 3, 29, 15, 16, 59, 120}},
      {EXTENSION, {true, 2023, 12, 31, 23, 59, 58, -300}},  // the sign bit: 20 quarters west
      {EMOJI, {true, 2021, 6, 1, 12, 0, 0, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    pdu_time t = decoded(c.hex).time;
    EXPECT_TRUE(t.given);
    EXPECT_EQ(t.year, c.t.year);
    EXPECT_EQ(t.month, c.t.month);
    EXPECT_EQ(t.day, c.t.day);
    EXPECT_EQ(t.hour, c.t.hour);
    EXPECT_EQ(t.minute, c.t.minute);
    EXPECT_EQ(t.second, c.t.second);
    EXPECT_EQ(t.zone_minutes, c.t.zone_minutes);
  }
  // A month 13 or a digit beyond 9 is no time; the message still reads.
  std::string hex = HELLO;
  hex.replace(hex.find("9930925161958"), 4, "9931");
  pdu_message m = decoded(hex.c_str());
  EXPECT_FALSE(m.time.given);
  EXPECT_EQ(m.text, "hellohello");
  hex = HELLO;
  hex.replace(hex.find("9930925161958") + 4, 2, "A2");
  EXPECT_FALSE(decoded(hex.c_str()).time.given);
}

TEST(Pdu, PartsOfALongMessage) {
  pdu_message first = decoded(FIRST_HALF), wide = decoded(WIDE_THIRD);
  EXPECT_TRUE(first.part_of_many);
  EXPECT_FALSE(first.wide_reference);
  EXPECT_EQ(first.part_reference, 0x2A);
  EXPECT_EQ(first.part_count, 2);
  EXPECT_EQ(first.part_number, 1);
  EXPECT_EQ(first.text, "This is the first half, ");  // the fill bits after the header skipped
  EXPECT_TRUE(wide.wide_reference);
  EXPECT_EQ(wide.part_reference, 0x1234);
  EXPECT_EQ(wide.part_count, 3);
  EXPECT_EQ(wide.part_number, 3);
  EXPECT_EQ(wide.text, "Ende");
}

std::vector<pdu_message> messages_of(const std::vector<const char*>& hexes) {
  std::vector<pdu_message> out;
  for (const char* hex : hexes) {
    out.emplace_back();
    pdu_decode(hex, PDU_STATUS_READ, &out.back());
  }
  return out;
}

TEST(Pdu, JoinsPartsInAnyOrder) {
  const std::string whole = "This is the first half, and this the second.";
  for (auto order : {std::vector<const char*>{FIRST_HALF, HELLO, SECOND_HALF},
                     std::vector<const char*>{SECOND_HALF, HELLO, FIRST_HALF}}) {
    std::vector<pdu_message> m = messages_of(order);
    std::vector<pdu_group> g = pdu_join(m);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].text, whole);
    EXPECT_EQ(g[0].members.size(), 2u);
    EXPECT_EQ(m[g[0].members[0]].part_number, 1);
    EXPECT_TRUE(g[0].missing.empty());
    EXPECT_EQ(g[1].members, std::vector<size_t>{1});
    EXPECT_EQ(g[1].text, "hellohello");
  }
}

TEST(Pdu, JoinSaysMissingPartsAndDropsNothing) {
  // Part 2 of 3 is missing; a second copy of part 1 and a broken PDU stand
  // alone; the same reference from another sender is another message.
  std::string other = FIRST_HALF;
  other.replace(other.find("945111325476F8"), 14, "945111325476F9");
  std::vector<pdu_message> m =
      messages_of({WIDE_THIRD, "00", FIRST_HALF, WIDE_FIRST, FIRST_HALF, other.c_str()});
  std::vector<pdu_group> g = pdu_join(m);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].members, (std::vector<size_t>{3, 0}));
  EXPECT_EQ(g[0].missing, std::vector<int>{2});
  EXPECT_EQ(g[0].text, "Ein Ende");
  EXPECT_EQ(g[1].members, std::vector<size_t>{1});
  EXPECT_EQ(g[2].members, std::vector<size_t>{2});
  EXPECT_EQ(g[2].missing, std::vector<int>{2});
  EXPECT_EQ(g[3].members, std::vector<size_t>{4});
  EXPECT_EQ(g[4].members, std::vector<size_t>{5});
  size_t members = 0;
  for (const pdu_group& each : g) members += each.members.size();
  EXPECT_EQ(members, m.size());
}

TEST(Pdu, MalformedIsAReason) {
  const std::string hello = HELLO;
  std::string long_header = FIRST_HALF;  // the header's length beyond the data
  long_header.replace(long_header.find("0500032A"), 2, "FF");
  std::string bad_element = FIRST_HALF;  // an element longer than the header
  bad_element.replace(bad_element.find("0500032A"), 6, "050004");
  std::string odd_ucs2 = EMOJI;  // one octet fewer than the length, length adjusted
  odd_ucs2 = odd_ucs2.substr(0, odd_ucs2.size() - 2);
  odd_ucs2.replace(odd_ucs2.find("1200480069"), 2, "11");
  std::string compressed = hello;
  compressed.replace(compressed.find("00F10000") + 6, 2, "20");
  std::string report = hello;
  report.replace(16, 2, "06");  // a STATUS-REPORT
  std::string too_many_septets = hello;
  too_many_septets.replace(too_many_septets.find("800AE8") + 2, 2, "A1");
  std::string long_address = hello;
  long_address.replace(18, 2, "15");
  std::string long_centre = hello;
  long_centre.replace(0, 2, "0C");
  std::string filler_inside = hello;
  filler_inside.replace(hello.find("72388809"), 2, "F2");
  struct {
    std::string hex;
    const char* reason;
  } const cases[] = {
      {"", "empty PDU"},
      {"079", "odd number of hex digits"},
      {"07917283010010FG", "not hex"},
      {std::string(2 * 177, '0'), "PDU too long"},
      {"0791728301", "cut in the service centre address"},
      {long_centre, "service centre address too long"},
      {"07917283010010F5", "cut before the first octet"},
      {"07917283010010F5040B", "cut in the address"},
      {hello.substr(0, 30), "cut in the address"},
      {long_address, "address too long"},
      {filler_inside, "bad address digits"},
      {hello.substr(0, 34), "cut before the data coding"},
      {hello.substr(0, 40), "cut in the time stamp"},
      {hello.substr(0, 52), "cut before the user data length"},
      {hello.substr(0, hello.size() - 2), "user data shorter than its length"},
      {hello + "00", "bytes after the user data"},
      {too_many_septets, "user data too long"},
      {compressed, "compressed user data"},
      {report, "neither a DELIVER nor a SUBMIT"},
      {long_header, "user data header longer than the data"},
      {bad_element, "malformed user data header"},
      {odd_ucs2, "odd number of UCS-2 octets"},
      {std::string(SENT).substr(0, 26), "cut in the validity period"},
      {"0001", "cut before the reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    pdu_message m;
    EXPECT_FALSE(pdu_decode(c.hex, PDU_STATUS_UNREAD, &m));
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.reason, c.reason);
    EXPECT_EQ(m.hex, c.hex);  // kept as the phone gave it
    EXPECT_EQ(m.status, PDU_STATUS_UNREAD);
  }
}

TEST(Pdu, EveryCutOfEveryExampleIsAReason) {
  for (const char* hex : {HELLO, EXTENSION, EMOJI, FIRST_HALF, WIDE_FIRST, ALPHANUMERIC, SENT,
                          UNSENT, EIGHT_BIT}) {
    std::string whole = hex;
    for (size_t n = 0; n < whole.size(); n += 2) {
      pdu_message m;
      EXPECT_FALSE(pdu_decode(whole.substr(0, n), PDU_STATUS_READ, &m)) << whole.substr(0, n);
      EXPECT_NE(m.reason, "");
    }
  }
}

TEST(Pdu, Names) {
  EXPECT_STREQ(pdu_statusName(PDU_STATUS_UNREAD), "unread");
  EXPECT_STREQ(pdu_statusName(PDU_STATUS_SENT), "sent");
  EXPECT_STREQ(pdu_statusName(7), "unknown");
  pdu_message m;
  pdu_decode(HELLO, 7, &m);
  EXPECT_EQ(m.status, PDU_STATUS_UNKNOWN);  // a status +CMGL has no name for
  EXPECT_STREQ(pdu_kindName(PDU_SUBMIT), "submit");
}

}  // namespace
