// One vCard read into its properties: 2.1's bare types, QUOTED-PRINTABLE
// with its soft line breaks, ISO-8859-1 and other character sets, 3.0's
// type lists, quoted parameters, escapes and folds of both versions,
// BASE64 photos; and cards that do not parse, each with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/card.h"

namespace {

std::string card_of(const std::string& version, const std::string& body,
                    const char* end = "\r\n") {
  std::string out = std::string("BEGIN:VCARD") + end;
  if (!version.empty()) out += "VERSION:" + version + end;
  return out + body + "END:VCARD" + end;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(Card, ReadsEachFormOfAProperty) {
  struct {
    const char* version;
    std::string body;
    const char* name;
    const char* group;
    const char* types;
    std::string value;  // card_text's for text, the octets for binary
    bool binary;
  } rows[] = {
      {"2.1", "TEL;CELL;PREF:+4912345\r\n", "TEL", "", "cell,pref", "+4912345", false},
      {"3.0", "TEL;TYPE=cell,pref:+4912345\r\n", "TEL", "", "cell,pref", "+4912345", false},
      {"3.0", "TEL;TYPE=HOME;TYPE=VOICE:1\r\n", "TEL", "", "home,voice", "1", false},
      {"2.1", "TEL;TYPE=WORK;FAX:2\r\n", "TEL", "", "work,fax", "2", false},
      {"3.0", "tel;type=CELL:3\r\n", "TEL", "", "cell", "3", false},
      {"3.0", "item1.EMAIL;TYPE=INTERNET:a@b.example\r\n", "EMAIL", "item1", "internet",
       "a@b.example", false},
      {"2.1", "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg\r\n", "N", "", "",
       "M\xC3\xBCller;J\xC3\xB6rg", false},
      // A soft line break between the two octets of one character.
      {"2.1", "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Gr=C3=BC=\r\n=C3=9Fe\r\n", "NOTE", "",
       "", "Gr\xC3\xBC\xC3\x9F" "e", false},
      {"2.1", "NOTE;QUOTED-PRINTABLE:a=3Db=0D=0Ac\r\n", "NOTE", "", "", "a=b\r\nc", false},
      {"2.1", "NOTE;ENCODING=QUOTED-PRINTABLE:1=Z=4\r\n", "NOTE", "", "", "1=Z=4", false},
      {"3.0", "NOTE:abc\r\n def\r\n\tghi\r\n", "NOTE", "", "", "abcdefghi", false},
      {"2.1", "NOTE:abc\r\n def\r\n", "NOTE", "", "", "abc def", false},
      {"3.0", "TEL;TYPE=ce\r\n ll:1\r\n", "TEL", "", "cell", "1", false},
      {"3.0", "FN;CHARSET=UTF-8:Zo\xC3\xAB\r\n", "FN", "", "", "Zo\xC3\xAB", false},
      {"2.1", "FN:Zo\xEB\r\n", "FN", "", "", "Zo\xC3\xAB", false},
      {"2.1", "FN:Zo\xC3\xAB\r\n", "FN", "", "", "Zo\xC3\xAB", false},
      {"2.1", "FN;CHARSET=CP1251:\xC8\xE2\xE0\xED\r\n", "FN", "", "",
       "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", false},
      {"2.1", "FN;CHARSET=windows-1252:\x80 5\r\n", "FN", "", "", "\xE2\x82\xAC 5", false},
      {"3.0", "X-FOO;X-A=\"a:b;c\":v:w\r\n", "X-FOO", "", "", "v:w", false},
      {"3.0", "NOTE:a\\nb\\, c\\\\ d\\;e\r\n", "NOTE", "", "", "a\nb, c\\ d;e", false},
      {"2.1", "NOTE:a\\nb\\;c\r\n", "NOTE", "", "", "a\\nb;c", false},
      {"3.0", "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4A==\r\n", "PHOTO", "", "jpeg",
       "\xFF\xD8\xFF\xE0", true},
      {"3.0", "PHOTO;ENCODING=b:/9j/\r\n 4A\r\n", "PHOTO", "", "", "\xFF\xD8\xFF\xE0", true},
      // 2.1's BASE64 goes on in lines without ':' up to its blank line.
      {"2.1", "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n/9j/\r\n4A==\r\n\r\n", "PHOTO", "", "jpeg",
       "\xFF\xD8\xFF\xE0", true},
  };
  for (const auto& row : rows) {
    std::string text = card_of(row.version, row.body + "TEL;X-LAST:9\r\n");
    card c;
    ASSERT_TRUE(card_read(text, &c)) << text << ": " << c.reason;
    EXPECT_EQ(c.version, row.version);
    EXPECT_EQ(c.reason, "");
    ASSERT_EQ(c.properties.size(), 2u) << text;
    const card_property& p = c.properties[0];
    EXPECT_EQ(p.name, row.name) << text;
    EXPECT_EQ(p.group, row.group) << text;
    EXPECT_EQ(joined(p.types), row.types) << text;
    EXPECT_EQ(p.binary, row.binary) << text;
    EXPECT_EQ(row.binary ? p.value : card_text(c, p), row.value) << text;
    // The next property starts where the value ended.
    EXPECT_EQ(c.properties[1].value, "9") << text;
    EXPECT_TRUE(card_hasType(c.properties[1], "x-last")) << text;
  }
}

TEST(Card, CutsStructuredValuesAtUnescapedSemicolons) {
  struct {
    const char* version;
    const char* line;
    std::vector<std::string> fields;
  } rows[] = {
      {"3.0", "N:Doe;John\\;Jr;;;", {"Doe", "John;Jr", "", "", ""}},
      {"3.0", "ADR;TYPE=home:;;Main St. 1\\nBack;Town;;12345;Land",
       {"", "", "Main St. 1\nBack", "Town", "", "12345", "Land"}},
      {"2.1", "N:Doe;John\\;Jr", {"Doe", "John;Jr"}},
      {"2.1", "ORG:Firm\\nX", {"Firm\\nX"}},
  };
  for (const auto& row : rows) {
    card c;
    ASSERT_TRUE(card_read(card_of(row.version, std::string(row.line) + "\r\n"), &c)) << c.reason;
    ASSERT_EQ(c.properties.size(), 1u);
    EXPECT_EQ(card_fields(c, c.properties[0]), row.fields) << row.line;
  }
}

TEST(Card, ReadsBareLineFeedsAndAMissingVersionAs21) {
  card c;
  ASSERT_TRUE(card_read(card_of("3.0", "FN:A\n B\nTEL;TYPE=work:5\n", "\n"), &c)) << c.reason;
  ASSERT_NE(card_find(c, "FN"), nullptr);
  EXPECT_EQ(card_find(c, "FN")->value, "AB");
  EXPECT_TRUE(card_hasType(*card_find(c, "TEL"), "work"));
  EXPECT_EQ(card_find(c, "EMAIL"), nullptr);

  ASSERT_TRUE(card_read(card_of("", "FN:A\r\n"), &c)) << c.reason;
  EXPECT_EQ(c.version, "2.1");
}

// A soft line break goes on in the next line, whatever it holds, but for
// the card's end: a stray '=' before END:VCARD stays in the value.
TEST(Card, ASoftBreakBeforeTheEndEndsTheValue) {
  card c;
  ASSERT_TRUE(card_read(card_of("2.1", "NOTE;QUOTED-PRINTABLE:a=\r\nTEL:1=\r\n"), &c)) << c.reason;
  ASSERT_EQ(c.properties.size(), 1u);
  EXPECT_EQ(c.properties[0].value, "aTEL:1=");
}

TEST(Card, ACardThatDoesNotParseGivesItsReason) {
  std::string many_parameters = "TEL";
  for (size_t n = 0; n <= CARD_MAX_PARAMETERS; ++n) many_parameters += ";X" + std::to_string(n);
  std::string many_properties;
  for (size_t n = 0; n <= CARD_MAX_PROPERTIES; ++n) many_properties += "TEL:1\r\n";
  struct {
    std::string text;
    const char* reason;
  } rows[] = {
      {"", "no BEGIN:VCARD"},
      {"\r\n \r\n", "no BEGIN:VCARD"},
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\n", "no END:VCARD"},
      {"FN:A\r\nBEGIN:VCARD\r\nEND:VCARD\r\n", "no BEGIN:VCARD"},
      {"END:VCARD\r\n", "no BEGIN:VCARD"},
      {"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "BEGIN:VCALENDAR is no vCard"},
      {"BEGIN:VCARD\r\nEND:VEVENT\r\n", "END:VEVENT ends no vCard"},
      {card_of("2.1", "") + "FN:B\r\n", "text after END:VCARD"},
      {card_of("2.1", "") + card_of("2.1", ""), "text after END:VCARD"},
      {card_of("2.1", "AGENT:\r\nBEGIN:VCARD\r\nEND:VCARD\r\n"), "a card inside the card"},
      {card_of("4.0", ""), "VERSION 4.0 is not read"},
      {card_of("3.0", "VERSION:2.1\r\n"), "two VERSIONs"},
      {card_of("3.0", "NOTE but no colon\r\n"), "a line without ':'"},
      {card_of("3.0", "X-A;X-B=\"open:quote\r\n"), "a line without ':'"},
      {card_of("3.0", "T@L:1\r\n"), "a line without a property name"},
      {card_of("3.0", ":1\r\n"), "a line without a property name"},
      {card_of("3.0", "it@m.TEL:1\r\n"), "a bad group name"},
      {card_of("3.0", "PHOTO;ENCODING=b:/9j/!\r\n"), "PHOTO: BASE64 that is not"},
      {card_of("3.0", "PHOTO;ENCODING=b:/9j/4\r\n"), "PHOTO: BASE64 that is not"},
      {card_of("3.0", "PHOTO;ENCODING=b:/9==j\r\n"), "PHOTO: BASE64 that is not"},
      {card_of("3.0", "FN;CHARSET=UTF-8:\xFF\r\n"), "FN: a value that is not UTF-8"},
      {card_of("3.0", "FN;CHARSET=UTF-8:\xC0\xAF\r\n"), "FN: a value that is not UTF-8"},
      {card_of("3.0", "FN;CHARSET=UTF-8:\xED\xA0\x80\r\n"), "FN: a value that is not UTF-8"},
      {card_of("2.1", "FN;CHARSET=US-ASCII:\xE9\r\n"), "FN: a value that is not US-ASCII"},
      {card_of("2.1", "FN;CHARSET=X-NONE:a\r\n"), "FN: unknown CHARSET X-NONE"},
      {card_of("2.1", "FN;ENCODING=UUENCODE:a\r\n"), "FN: unknown ENCODING UUENCODE"},
      {card_of("3.0", many_parameters + ":1\r\n"), "TEL has more than"},
      {card_of("3.0", many_properties), "properties"},
      {card_of("3.0", "NOTE:" + std::string(CARD_MAX_BYTES, 'a') + "\r\n"), "larger than"},
      {card_of("3.0", std::string(CARD_MAX_LINES, '\n')), "lines"},
  };
  for (const auto& row : rows) {
    card c;
    EXPECT_FALSE(card_read(row.text, &c)) << row.reason;
    EXPECT_NE(c.reason.find(row.reason), std::string::npos)
        << "wanted \"" << row.reason << "\", got \"" << c.reason << "\"";
  }
}

TEST(Card, AFailedCardKeepsWhatCameBefore) {
  card c;
  EXPECT_FALSE(card_read(card_of("3.0", "FN:A\r\nTEL:1\r\nBAD\r\nEMAIL:x\r\n"), &c));
  ASSERT_EQ(c.properties.size(), 2u);
  EXPECT_EQ(c.properties[1].name, "TEL");
  // A card read again starts afresh.
  ASSERT_TRUE(card_read(card_of("2.1", "FN:B\r\n"), &c));
  EXPECT_EQ(c.properties.size(), 1u);
  EXPECT_EQ(c.reason, "");
}

// Every cut of a card, at every octet, parses or gives a reason.
TEST(Card, EveryCutEndsWithAResultOrAReason) {
  std::string whole = card_of(
      "2.1",
      "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg=\r\nen\r\n"
      "TEL;CELL;PREF:+49\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n /9j/\r\n 4A==\r\n\r\n"
      "item1.EMAIL;INTERNET:a@b\r\n");
  card c;
  ASSERT_TRUE(card_read(whole, &c)) << c.reason;
  EXPECT_EQ(card_text(c, *card_find(c, "N")), "M\xC3\xBCller;J\xC3\xB6rgen");
  for (size_t n = 0; n < whole.size(); ++n) {
    bool ok = card_read(whole.substr(0, n), &c);
    EXPECT_EQ(ok, c.reason.empty()) << n;
    EXPECT_FALSE(ok && n < whole.size() - 2) << "a cut card at " << n << " parsed";
  }
}

}  // namespace
