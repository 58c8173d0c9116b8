// IrMC objects split into their entries: the phone's own objects, the shapes
// phones give (LF line ends, lower case, folded and quoted-printable lines,
// nested blocks), entries that do not parse kept with their reason, stray
// text, the bounds, and LUIDs that are no file name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/vcard.h"
#include "tests/support/support.h"

namespace {

struct Want {
  const char* kind;
  const char* luid;    // nullptr: none
  const char* reason;  // "": it parses
  std::string text;    // its bytes in the object
};

void expect_entries(const std::string& object, const std::vector<Want>& want) {
  vcard_parts parts;
  vcard_split(object, &parts);
  EXPECT_TRUE(parts.complete) << parts.note;
  ASSERT_EQ(parts.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const vcard_entry& e = parts.entries[i];
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.has_luid, want[i].luid != nullptr);
    if (want[i].luid) {
      EXPECT_EQ(e.luid, want[i].luid);
    }
    EXPECT_EQ(e.ok, std::string(want[i].reason).empty());
    EXPECT_EQ(e.reason, want[i].reason);
    EXPECT_EQ(object.substr(e.begin, e.length), want[i].text);
  }
}

// The last line of a text, without its line end.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t lf = text.rfind('\n');
  return lf == std::string::npos ? text : text.substr(lf + 1);
}

const std::string CARD_A = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A\r\nX-IRMC-LUID:1\r\nEND:VCARD\r\n";
const std::string CARD_B = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:B\r\nEND:VCARD\r\n";

TEST(VcardSplit, TheShapesPhonesGive) {
  const std::string lower = "begin:vcard\nversion:2.1\nn:A\nx-irmc-luid; x=1 : 7 \nend:vcard\n";
  const std::string agent =
      "BEGIN:VCARD\r\nN:A\r\nAGENT:\r\nBEGIN:VCARD\r\nN:B\r\nX-IRMC-LUID:inner\r\nEND:VCARD\r\n"
      "END:VCARD\r\n";
  const std::string soft =
      "BEGIN:VCARD\r\nN:A\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=\r\nEND:VCARD=\r\nb\r\n"
      "ADR:x\r\n y\r\n END:VCARD\r\nEND:VCARD\r\n";
  const std::string no_end_last = "BEGIN:VCARD\r\nN:A\r\n";
  const std::string cut = "BEGIN:VCARD\r\nN:A\r\nX-IRMC-LUID:9\r\n";
  const std::string wrong_end = "BEGIN:VCARD\r\nN:A\r\nEND:VNOTE\r\nEND:VCARD\r\n";
  const std::string deep =
      "BEGIN:VEVENT\r\nBEGIN:A\r\nBEGIN:B\r\nBEGIN:C\r\nBEGIN:D\r\nEND:D\r\nEND:C\r\nEND:B\r\n"
      "END:A\r\nEND:VEVENT\r\n";
  const std::string two_luids = "BEGIN:VNOTE\r\nX-IRMC-LUID:1\r\nX-IRMC-LUID:2\r\nEND:VNOTE\r\n";
  const std::string same_luid = "BEGIN:VNOTE\r\nX-IRMC-LUID:1\r\nX-IRMC-LUID: 1\r\nEND:VNOTE\r\n";
  const std::string long_line =
      "BEGIN:VCARD\r\nNOTE:" + std::string(VCARD_MAX_LINE, 'x') + "\r\nEND:VCARD\r\n";
  struct Row {
    const char* what;
    std::string object;
    std::vector<Want> want;
  } rows[] = {
      {"empty", "", {}},
      {"blank lines only", "\r\n  \r\n\n", {}},
      {"two cards", CARD_A + CARD_B, {{"VCARD", "1", "", CARD_A}, {"VCARD", nullptr, "", CARD_B}}},
      {"LF, lower case, a parameter on the LUID", lower, {{"VCARD", "7", "", lower}}},
      {"no line end at the end",
       CARD_B.substr(0, CARD_B.size() - 2),
       {{"VCARD", nullptr, "", CARD_B.substr(0, CARD_B.size() - 2)}}},
      {"a card of an AGENT, its LUID not the card's", agent, {{"VCARD", nullptr, "", agent}}},
      {"soft breaks and folded lines are no END", soft, {{"VCARD", nullptr, "", soft}}},
      {"no END before the object ends",
       no_end_last,
       {{"VCARD", nullptr, "no END:VCARD", no_end_last}}},
      {"no END before the next card",
       cut + CARD_B,
       {{"VCARD", "9", "no END:VCARD", cut}, {"VCARD", nullptr, "", CARD_B}}},
      {"an END of nothing open",
       wrong_end,
       {{"VCARD", nullptr, "END:VNOTE closes nothing open", wrong_end}}},
      {"nested too deep", deep, {{"VEVENT", nullptr, "blocks nested deeper than 4", deep}}},
      {"two LUIDs", two_luids, {{"VNOTE", "1", "two different X-IRMC-LUID values", two_luids}}},
      {"one LUID twice", same_luid, {{"VNOTE", "1", "", same_luid}}},
      {"a line over the bound",
       long_line,
       {{"VCARD", nullptr, "a line longer than 65536 bytes", long_line}}},
      {"a BEGIN with parameters begins nothing",
       "BEGIN;X=1:VCARD\r\nN:A\r\nEND:VCARD\r\n",
       {{"", nullptr, "text outside any entry", "BEGIN;X=1:VCARD\r\nN:A\r\nEND:VCARD\r\n"}}},
      {"stray text around a card",
       "junk\r\n" + CARD_B + "\r\nEND:VCARD\r\nmore\r\n",
       {{"", nullptr, "text outside any entry", "junk\r\n"},
        {"VCARD", nullptr, "", CARD_B},
        {"", nullptr, "text outside any entry", "END:VCARD\r\nmore\r\n"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    expect_entries(r.object, r.want);
  }
}

// A calendar's entries are its VEVENTs and VTODOs; each given alone is a
// vCalendar again, with the wrapper's own lines (its zone too). A block of
// the wrapper (a time zone) is none of them.
TEST(VcardSplit, CalendarEntriesKeepTheirWrapper) {
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nTZ:+01\r\n";
  const std::string event =
      "BEGIN:VEVENT\r\nSUMMARY:a\r\nBEGIN:VALARM\r\nEND:VALARM\r\n"
      "X-IRMC-LUID:E1\r\nEND:VEVENT\r\n";
  const std::string todo = "BEGIN:VTODO\r\nSUMMARY:b\r\nEND:VTODO\r\n";
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:x\r\nEND:VTIMEZONE\r\n";
  const std::string cut = "BEGIN:VEVENT\r\nSUMMARY:c\r\n";
  const std::string object = head + event + zone + todo + cut + "END:VCALENDAR\r\n";
  expect_entries(object, {{"VEVENT", "E1", "", event},
                          {"VTODO", nullptr, "", todo},
                          {"VEVENT", nullptr, "no END:VEVENT", cut}});
  vcard_parts parts;
  vcard_split(object, &parts);
  ASSERT_EQ(parts.entries.size(), 3u);
  EXPECT_EQ(vcard_entryText(object, parts.entries[0]), head + event + "END:VCALENDAR\r\n");
  EXPECT_EQ(vcard_entryText(object, parts.entries[1]), head + todo + "END:VCALENDAR\r\n");
  EXPECT_EQ(vcard_entryText(object, parts.entries[2]), cut) << "a broken one as given";
  // The last entry of an object cut after a CR: its line ended again.
  const std::string cr_cut = head + "BEGIN:VTODO\r\nSUMMARY:d\r\nEND:VTODO\r";
  vcard_split(cr_cut, &parts);
  ASSERT_EQ(parts.entries.size(), 1u);
  EXPECT_TRUE(parts.entries[0].ok) << parts.entries[0].reason;
  EXPECT_EQ(vcard_entryText(cr_cut, parts.entries[0]),
            head + "BEGIN:VTODO\r\nSUMMARY:d\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  // An entry of the top level is its own bytes.
  vcard_split(CARD_A, &parts);
  EXPECT_EQ(vcard_entryText(CARD_A, parts.entries[0]), CARD_A);
}

// The emulated phone's objects split into what its info.log counts, every
// entry with its LUID; every cut of them splits too, no entry past the cut,
// and each that parses ends with its END line.
TEST(VcardSplit, ThePhonesObjectsAndEveryCutOfThem) {
  struct Row {
    const char* file;
    size_t entries;
  } rows[] = {{"pb.vcf", 3}, {"cal.vcs", 3}, {"nt.vnt", 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string object =
        read_file(std::string(VORN_SOURCE_DIR "/emu/sample/telecom/") + r.file);
    vcard_parts parts;
    vcard_split(object, &parts);
    ASSERT_EQ(parts.entries.size(), r.entries);
    for (const vcard_entry& e : parts.entries) {
      EXPECT_TRUE(e.ok) << e.reason;
      EXPECT_TRUE(e.has_luid && vcard_plainLuid(e.luid)) << e.luid;
    }
    for (size_t n = 0; n <= object.size(); ++n) {
      const std::string part = object.substr(0, n);
      vcard_split(part, &parts);
      size_t end = 0;
      for (const vcard_entry& e : parts.entries) {
        ASSERT_GE(e.begin, end) << n;
        end = e.begin + e.length;
        ASSERT_LE(end, n);
        std::string text = part.substr(e.begin, e.length);
        if (e.ok) {
          EXPECT_EQ(last_line(text), "END:" + e.kind) << n;
        }
      }
    }
  }
}

// The bounds: past VCARD_MAX_ENTRIES the split stops and says so; an entry
// over VCARD_MAX_ENTRY is kept with its reason.
TEST(VcardSplit, BoundsStopOrBreakWithAReason) {
  std::string many;
  for (size_t n = 0; n <= VCARD_MAX_ENTRIES; ++n) many += "BEGIN:VNOTE\nEND:VNOTE\n";
  vcard_parts parts;
  vcard_split(many, &parts);
  EXPECT_FALSE(parts.complete);
  EXPECT_EQ(parts.note, "more than 20000 entries");
  EXPECT_EQ(parts.entries.size(), VCARD_MAX_ENTRIES);

  std::string big = "BEGIN:VCARD\r\nPHOTO;ENCODING=BASE64:\r\n";
  while (big.size() <= VCARD_MAX_ENTRY) big += " " + std::string(76, 'Q') + "\r\n";
  big += "END:VCARD\r\n";
  vcard_split(big + CARD_B, &parts);
  EXPECT_TRUE(parts.complete);
  ASSERT_EQ(parts.entries.size(), 2u);
  EXPECT_EQ(parts.entries[0].reason, "longer than 4194304 bytes");
  EXPECT_EQ(parts.entries[0].length, big.size());
  EXPECT_TRUE(parts.entries[1].ok);
}

// Only a LUID of 1 to 64 letters, digits, '_' and '-' may be a file name.
TEST(VcardSplit, PlainLuids) {
  struct Row {
    std::string luid;
    bool plain;
  } rows[] = {{"000001", true},
              {"a-B_9", true},
              {std::string(64, 'x'), true},
              {std::string(65, 'x'), false},
              {"", false},
              {"../x", false},
              {"a/b", false},
              {".", false},
              {"a b", false},
              {"a\x01", false},
              {"\xc3\xa9", false},
              {std::string("a\0b", 3), false}};
  for (const Row& r : rows) EXPECT_EQ(vcard_plainLuid(r.luid), r.plain) << r.luid;
}

}  // namespace
