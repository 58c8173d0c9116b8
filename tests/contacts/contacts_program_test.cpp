// vorn_contacts on a backup folder of fixture cards: a 2.1 card in
// QUOTED-PRINTABLE and ISO-8859-1 with a photo to drop, a 3.0 card with
// folded lines, a broken card and a link among the cards, each of those two
// named on stderr and left out; both formats, -o FILE, and the command
// line's faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

const std::string CONTACTS = VORN_CONTACTS_PATH;

// The card has no FN, so the name in both outputs is made from N, given name first. In NOTE,
// =0D=0A is a line break that belongs to the text, while the lone = before the line end is a soft
// break: "vom =" and "See" join to "vom See". The blank line ends the base64 of the photo.
const char* const OLD_PHONE_CARD =
    "BEGIN:VCARD\r\nVERSION:2.1\r\n"
    "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg\r\n"
    "TEL;CELL;PREF:+4912345\r\nTEL;WORK;FAX:+4930999\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Gr=FC=DFe=0D=0Avom =\r\nSee\r\n"
    "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n /9j/4AAQSkZJRgABAQ\r\n EAYABgAA\r\n\r\n"
    "X-IRMC-LUID:0001\r\nEND:VCARD\r\n";
// Both folds fall inside a value, and unfolding drops the line break and the one space after it:
// "exa" and "mple.org" give "example.org". The properties stand in another order than in the
// output, which puts TEL before EMAIL and ADR, and the "item1." group is not carried over.
const char* const NEW_PHONE_CARD =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Example;Zo\xC3\xAB;;;\r\n"
    "FN:Zo\xC3\xAB Example\r\nitem1.EMAIL;TYPE=INTERNET:zoe@exa\r\n mple.org\r\n"
    "ADR;TYPE=work:;;Long Road 1\\nBack House;Town;;12345;\r\n Land\r\n"
    "TEL;TYPE=home:+1 555\r\nEND:VCARD\r\n";
const char* const BROKEN_CARD = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Cut off\r\n";

// The literal is split before "e" because a hex escape takes every hex digit that follows: "\x9Fe"
// would be read as one escape too large for a char.
const char* const OLD_PHONE_VCARD =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:M\xC3\xBCller;J\xC3\xB6rg;;;\r\n"
    "FN:J\xC3\xB6rg M\xC3\xBCller\r\nTEL;TYPE=cell,pref:+4912345\r\nTEL;TYPE=work,fax:+4930999\r\n"
    "NOTE:Gr\xC3\xBC\xC3\x9F" "e\\nvom See\r\nEND:VCARD\r\n";
const char* const NEW_PHONE_VCARD =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Example;Zo\xC3\xAB;;;\r\nFN:Zo\xC3\xAB Example\r\n"
    "TEL;TYPE=home:+1 555\r\nEMAIL;TYPE=internet:zoe@example.org\r\n"
    "ADR;TYPE=work:;;Long Road 1\\nBack House;Town;;12345;Land\r\nEND:VCARD\r\n";

// Each test starts from a fresh folder with two good cards and two files to pass over, adds what
// it needs through put() or break_some(), and compares the status, stdout and stderr of a real run
// of the program.
class ContactsProgram : public ::testing::Test {
 protected:
  TempDirs temp_;
  // dir_ is what the program gets as DIR; cards_ is the folder below it where the program looks
  // for cards.
  std::string dir_, cards_;

  void SetUp() override {
    dir_ = temp_.make("contacts");
    ASSERT_FALSE(dir_.empty());
    cards_ = dir_ + "/contacts/cards";
    ASSERT_EQ(mkdir((dir_ + "/contacts").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cards_.c_str(), 0700), 0);
    put("0001.vcf", OLD_PHONE_CARD);
    put("new-phone_2.vcf", NEW_PHONE_CARD);
    // Neither is a card file: the backup's raw copy, and anything else.
    put("0002.raw", BROKEN_CARD);
    put("notes.txt", "not a card");
  }
  // A failed ASSERT here returns from put() alone, so the caller's next lines still run, though
  // the test is marked as failed.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file(cards_ + "/" + name, text));
  }
  // The link points at a card that would parse, so 0004.vcf can be refused only for being a link.
  // Its target lies in dir_, outside the cards folder, and so is not exported itself.
  void break_some() {
    put("0003.vcf", BROKEN_CARD);
    std::string outside = dir_ + "/outside.vcf";
    ASSERT_TRUE(write_file(outside, OLD_PHONE_CARD));
    ASSERT_EQ(symlink(outside.c_str(), (cards_ + "/0004.vcf").c_str()), 0);
  }
  RunResult run(const std::vector<std::string>& args) {
    RunOptions opt;
    opt.timeout_ms = 30000;
    return run_program(CONTACTS, args, opt);
  }
};

TEST_F(ContactsProgram, WritesEveryCardInEachFormat) {
  struct {
    std::vector<std::string> options;
    std::string out;
  } rows[] = {
      {{}, std::string(OLD_PHONE_VCARD) + NEW_PHONE_VCARD},
      {{"--format", "vcard"}, std::string(OLD_PHONE_VCARD) + NEW_PHONE_VCARD},
      {{"--format=csv"},
       "name,cell,home,work,fax,other,email,note\r\n"
       "J\xC3\xB6rg M\xC3\xBCller,+4912345,,,+4930999,,,\"Gr\xC3\xBC\xC3\x9F" "e\r\nvom See\"\r\n"
       "Zo\xC3\xAB Example,,+1 555,,,,zoe@example.org,\r\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = row.options;
    args.push_back(dir_);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, row.out);
  }
}

TEST_F(ContactsProgram, ACardThatDoesNotParseIsNamedAndLeftOut) {
  break_some();
  std::string file = dir_ + "/contacts.vcf";
  // Old contents in the file show that the good cards replace it even though the run ends with
  // status 1.
  ASSERT_TRUE(write_file(file, "the file as it was"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir_}, std::vector<std::string>{"-o", file, dir_}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERR: Could not read the card " + cards_ + "/0003.vcf: no END:VCARD; left out.\n"
              "ERR: Could not read the card " + cards_ + "/0004.vcf: it is no regular file; left out.\n");
    // A single argument means the run without -o, whose cards are on stdout.
    std::string got = args.size() == 1 ? r.out : read_file(file);
    EXPECT_EQ(got, std::string(OLD_PHONE_VCARD) + NEW_PHONE_VCARD);
    if (args.size() > 1) {
      EXPECT_EQ(r.out, "");
    }
  }
  // Nothing is left beside the output.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"contacts", "contacts.vcf", "outside.vcf"}));
}

// DIR, and the folder of -o FILE, named through a link are followed, as
// the user named them; a link below DIR is not.
TEST_F(ContactsProgram, ADirAndAnOutputFolderNamedThroughALinkAreFollowed) {
  std::string other = temp_.make("other");
  ASSERT_EQ(symlink(dir_.c_str(), (other + "/backup").c_str()), 0);
  ASSERT_EQ(mkdir((other + "/out").c_str(), 0700), 0);
  ASSERT_EQ(symlink((other + "/out").c_str(), (other + "/out-link").c_str()), 0);
  RunResult r = run({"-o", other + "/out-link/contacts.vcf", other + "/backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Reading by the real folder's path shows that the file landed in the link's target.
  EXPECT_EQ(read_file(other + "/out/contacts.vcf"), std::string(OLD_PHONE_VCARD) + NEW_PHONE_VCARD);
  // The same cards stay reachable through the new link, so the failure that follows comes from the
  // link at contacts/cards and not from missing files.
  std::filesystem::rename(cards_, dir_ + "/kept-cards");
  ASSERT_EQ(symlink((dir_ + "/kept-cards").c_str(), cards_.c_str()), 0);
  r = run({other + "/backup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message names the path as the user gave it, through other/backup. Only its start is
  // compared, which leaves the system's reason open.
  EXPECT_NE(r.err.find("ERR: Could not read the folder " + other + "/backup/contacts/cards: "),
            std::string::npos)
      << r.err;
}

// Faults of the command line end with the hint to try --help; a folder that cannot be read or an
// output that cannot be written gives the system's reason instead. Passing dir_/contacts as DIR
// shows that contacts/cards is appended to whatever is given, hence the doubled "contacts" in the
// path.
TEST_F(ContactsProgram, RefusesWhatItCannotRead) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{}, "ERR: A DIR is needed.\nTry 'vorn_contacts --help'.\n"},
      {{dir_, dir_}, "ERR: Too many operands.\nTry 'vorn_contacts --help'.\n"},
      {{"--format", "ldif", dir_}, "ERR: Unknown format ldif (vcard, csv).\nTry 'vorn_contacts --help'.\n"},
      {{"-b", "115200", dir_}, "ERR: vorn_contacts reads no phone: -b and -m do not apply.\nTry 'vorn_contacts --help'.\n"},
      {{"--mode", "none", dir_}, "ERR: vorn_contacts reads no phone: -b and -m do not apply.\nTry 'vorn_contacts --help'.\n"},
      {{dir_ + "/contacts"},
       "ERR: Could not read the folder " + dir_ + "/contacts/contacts/cards: No such file or directory.\n"},
      {{"-o", dir_ + "/no/such/folder/out.vcf", dir_}, "ERR: Could not write " + dir_ +
                                                      "/no/such/folder/out.vcf: No such file or directory.\n"},
  };
  for (const auto& row : rows) {
    RunResult r = run(row.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
}

// Only these two pieces are looked for, so other help text may change freely, but the spaces
// between the option and its description are part of the match.
TEST_F(ContactsProgram, HelpNamesTheFormats) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: vorn_contacts [OPTIONS] DIR\n"), std::string::npos);
  EXPECT_NE(r.out.find("--format FORMAT      vcard (the default) or csv"), std::string::npos);
}

}  // namespace
