// One card out as vCard 3.0 and as a CSV row: the properties kept and their
// types, 3.0's escapes, names made up from N, ORG or a number, the photo
// and the rest left out, CSV's quoting and its columns of numbers; and the
// folding at 75 octets, never inside a character.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text/card.h"
#include "common/tools/transfer.h"
#include "contacts/exporter.h"

namespace {

card read(const std::string& body, const char* version = "2.1") {
  std::string text = std::string("BEGIN:VCARD\r\nVERSION:") + version + "\r\n" + body + "END:VCARD\r\n";
  card c;
  EXPECT_TRUE(card_read(text, &c)) << text << ": " << c.reason;
  return c;
}

std::string vcard_of(const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n";
}

TEST(ContactsExport, WritesVcard30) {
  struct {
    const char* version;
    std::string body;
    std::string out;  // the lines between VERSION and END
  } rows[] = {
      {"2.1",
       "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg\r\n"
       "TEL;CELL;PREF:+4912345\r\nTEL;WORK;FAX;X-CUSTOM;INTERNET:+4930\r\n",
       "N:M\xC3\xBCller;J\xC3\xB6rg;;;\r\nFN:J\xC3\xB6rg M\xC3\xBCller\r\n"
       "TEL;TYPE=cell,pref:+4912345\r\nTEL;TYPE=work,fax,x-custom:+4930\r\n"},
      // The photo and properties without a place are left out.
      {"3.0",
       "FN:A\r\nN:A;;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4A==\r\nX-IRMC-LUID:12\r\nUID:u\r\n"
       "EMAIL;TYPE=INTERNET,pref:a@b.example\r\n",
       "N:A;;;;\r\nFN:A\r\nEMAIL;TYPE=internet,pref:a@b.example\r\n"},
      // 3.0's escapes, from a 2.1 note with line breaks and a 3.0 one.
      {"2.1", "FN:B\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab, c; d\\e\r\n",
       "N:;;;;\r\nFN:B\r\nNOTE:a\\nb\\, c\\; d\\\\e\r\n"},
      {"3.0", "FN:B\\, Jr.\r\nNOTE:x\\ny\\;z\r\nORG:Firm\\, Inc.;Sales\r\n",
       "N:;;;;\r\nFN:B\\, Jr.\r\nORG:Firm\\, Inc.;Sales\r\nNOTE:x\\ny\\;z\r\n"},
      // Every place of N and ADR, no more of them than 3.0 has.
      {"3.0", "N:Doe;John;Q;Dr.;Jr.;extra\r\nADR;TYPE=home,x-a:;;Main St. 1;Town\r\nBDAY:1970-01-02\r\n",
       "N:Doe;John;Q;Dr.;Jr.\r\nFN:Dr. John Q Doe Jr.\r\nADR;TYPE=home,x-a:;;Main St. 1;Town;;;\r\n"
       "BDAY:1970-01-02\r\n"},
      // A name from ORG, then from a number; empty values are left out.
      {"2.1", "ORG:Firm;Unit\r\nTEL:\r\nADR:;;;;;;\r\n", "N:;;;;\r\nFN:Firm\r\nORG:Firm;Unit\r\n"},
      {"2.1", "TEL;HOME:555\r\n", "N:;;;;\r\nFN:555\r\nTEL;TYPE=home:555\r\n"},
      // Control characters are left out, tabs become spaces.
      {"3.0", "FN:a\x01\tb\x7F\r\n", "N:;;;;\r\nFN:a b\r\n"},
      // A type the card made up goes out only when it is a plain name: one
      // that holds the line's syntax (or a bare CR) would end the line or
      // the card early for a reader. A type is kept after one it is a part of.
      {"3.0", "TEL;TYPE=\"x-a:b;c,d\":1\r\nTEL;TYPE=x-b\rEND;x:2\r\nTEL;TYPE=x-c d:3\r\n",
       "N:;;;;\r\nFN:1\r\nTEL:1\r\nTEL:2\r\nTEL:3\r\n"},
      {"3.0", "FN:C\r\nTEL;TYPE=x-pref,pref,x-pref:4\r\n",
       "N:;;;;\r\nFN:C\r\nTEL;TYPE=x-pref,pref:4\r\n"},
  };
  for (const auto& row : rows) {
    card c = read(row.body, row.version);
    EXPECT_EQ(contacts_vcard(c), vcard_of(row.out)) << row.body;
  }
}

TEST(ContactsExport, WritesCsvRows) {
  EXPECT_EQ(contacts_csvHeader(), "name,cell,home,work,fax,other,email,note\r\n");
  struct {
    std::string body;
    std::string row;
  } rows[] = {
      {"FN:Ann\r\nTEL;CELL:1\r\nTEL;HOME:2\r\nTEL;WORK:3\r\nTEL;WORK;FAX:4\r\nTEL;PAGER:5\r\n"
       "TEL:6\r\nTEL;CELL;HOME:7\r\nEMAIL;INTERNET:a@x\r\nEMAIL:b@x\r\n",
       "Ann,1; 7,2,3,4,5; 6,a@x; b@x,\r\n"},
      {"N:Doe;John\r\nNOTE;ENCODING=QUOTED-PRINTABLE:say =22hi=22,=0D=0Athen go\r\n",
       "John Doe,,,,,,,\"say \"\"hi\"\",\r\nthen go\"\r\n"},
      {"FN:Smith, Jane\r\nNOTE:one\r\nNOTE:two\r\n", "\"Smith, Jane\",,,,,,,\"one\r\ntwo\"\r\n"},
      {"PHOTO;ENCODING=BASE64:/9j/4A==\r\n\r\n", ",,,,,,,\r\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(contacts_csvRow(read(row.body)), row.row) << row.body;
}

// Every line of a folded text is at most 75 octets, starts on a character,
// and unfolding gives the line back.
TEST(ContactsExport, FoldsAt75OctetsNeverInsideACharacter) {
  for (const std::string& unit : {std::string("a"), std::string("\xC3\xA9"),
                                  std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80")}) {
    for (size_t n = 0; n < 200; ++n) {
      std::string line = "NOTE:";
      for (size_t k = 0; k < n; ++k) line += unit;
      std::string folded = contacts_fold(line), back;
      size_t from = 0;
      for (size_t end; (end = folded.find("\r\n", from)) != std::string::npos; from = end + 2) {
        std::string piece = folded.substr(from, end - from);
        EXPECT_LE(piece.size(), CONTACTS_LINE_OCTETS) << n;
        if (from > 0) {
          ASSERT_EQ(piece[0], ' ');
          piece = piece.substr(1);
        }
        ASSERT_FALSE(piece.empty());
        EXPECT_NE(static_cast<unsigned char>(piece[0]) >> 6, 0x2u) << "cut inside a character";
        back += piece;
      }
      EXPECT_EQ(from, folded.size());
      EXPECT_EQ(back, line);
    }
  }
}

// What goes out reads back as the same contact.
TEST(ContactsExport, ReadsBackAsTheSameCard) {
  card c = read(
      "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg\r\n"
      "TEL;CELL:+49 1\r\nNOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" +
      std::string(40, 'x') + "=E2=82=AC, =E2=82=AC; \\=0D=0A" + std::string(80, 'y') + "\r\n");
  card back;
  ASSERT_TRUE(card_read(contacts_vcard(c), &back)) << back.reason;
  EXPECT_EQ(back.version, "3.0");
  EXPECT_EQ(card_fields(back, *card_find(back, "N"))[1], "J\xC3\xB6rg");
  EXPECT_TRUE(card_hasType(*card_find(back, "TEL"), "cell"));
  EXPECT_EQ(card_text(back, *card_find(back, "NOTE")),
            std::string(40, 'x') + "\xE2\x82\xAC, \xE2\x82\xAC; \\\n" + std::string(80, 'y'));
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// -o FILE goes through a temporary name beside FILE that anyone may know
// beforehand (this process's id is in it): a link planted there is not
// written through, its target stays as it was, and FILE gets the cards.
TEST(ContactsExport, TheOutputIsNeverWrittenThroughALinkAtItsTemporaryName) {
  char made[] = "/tmp/vorn_contacts_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string top = made;
  std::filesystem::create_directories(top + "/backup/contacts/cards");
  std::ofstream(top + "/backup/contacts/cards/a.vcf", std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nEND:VCARD\r\n";
  std::ofstream(top + "/victim", std::ios::binary) << "keep";
  const std::string out = top + "/out.vcf";
  const std::string temp = vtools_tempName(out, static_cast<uint32_t>(getpid()));
  ASSERT_EQ(symlink((top + "/victim").c_str(), temp.c_str()), 0);
  std::string o = out, dir = top + "/backup";
  char program[] = "vorn_contacts", option[] = "-o";
  char* argv[] = {program, option, o.data(), dir.data(), nullptr};
  EXPECT_EQ(contacts_main(4, argv), 0);
  EXPECT_EQ(file_text(top + "/victim"), "keep");
  EXPECT_EQ(file_text(out), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nEND:VCARD\r\n");
  EXPECT_FALSE(std::filesystem::is_symlink(out));
  std::filesystem::remove_all(top);
}

}  // namespace
