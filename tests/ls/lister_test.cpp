// vorn_ls's reading and printing of a listing, driven directly: the entry
// of each listing element and the line vorn_ls prints for it, names in the
// local code set, pieces of a listing across packets, rejected XML, the
// listing's GET against a phone on a pty, and one table of listings that
// holds vorn_ls's lines and vorn_get -r's entries to the same model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/os/results.h"
#include "common/serial/v24.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "ls/lister.h"
#include "tests/common/tools/pty_phone.h"
#include "tests/support/program_support.h"

namespace {

// Writes the process-wide local_codeset, which the name conversions read. The setting outlives the
// test that made it, so a test picks its code set before it prints, and one that switches to
// another puts IBM-1208 back. snprintf keeps the text within the array and ends it with a zero.
void set_codeset(const char* name) {
  std::snprintf(local_codeset, sizeof local_codeset, "%s", name);
}

// A row is one start tag as an XML parser would report it. The attributes lie flat, name then
// value, without the null that ends such a list; start_element_output adds it. An empty printed
// text means that the tag makes no line at all.
struct ElementCase {
  const char* what;
  const char* element;
  std::vector<const char*> attributes;  // name, value, ...
  const char* printed;
};

// The line vorn_ls prints for the entry the model reads from one element.
std::string start_element_output(const char* element, std::vector<const char*> attributes) {
  // The model walks the attributes up to a null pointer, as Expat hands them over, so the list
  // must end with one. The vector came by value, and the row in the table keeps its own length.
  attributes.push_back(nullptr);
  testing::internal::CaptureStdout();
  listing_entry entry;
  // An empty output can come from either half: an element that is no entry is turned down by the
  // reader, while an entry without a name is read and then left out by the printing. The
  // ListingModel table below holds the two apart.
  if (listing_readElement(element, attributes.data(), &entry)) ls_printEntry(nullptr, &entry);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(StartElement, PrintsOneLinePerEntry) {
  set_codeset("IBM-1208");
  // A line is the name, a tab, then the size text or the word directory; the parent folder's line
  // alone has a blank instead of the tab. A file without a size still gets its tab, so "d.txt"
  // prints as "d.txt", tab, line end.
  const ElementCase cases[] = {
      {"parent folder", "parent-folder", {}, ".. directory\n"},
      {"folder", "folder", {"name", "Pictures"}, "Pictures\tdirectory\n"},
      {"file", "file", {"name", "a.jpg", "size", "1234"}, "a.jpg\t1234\n"},
      {"size before name", "file", {"size", "1234", "name", "a.jpg"}, "a.jpg\t1234\n"},
      {"other attributes",
       "file",
       {"modified", "20240101T000000Z", "name", "b", "size", "7"},
       "b\t7\n"},
      {"size text unchanged", "file", {"name", "c", "size", " 12 kB"}, "c\t 12 kB\n"},
      {"file without size", "file", {"name", "d.txt"}, "d.txt\t\n"},
      {"file without name", "file", {"size", "12"}, ""},
      {"folder without attributes", "folder", {}, ""},
      {"empty name", "folder", {"name", ""}, ""},
      {"last name counts", "folder", {"name", "first", "name", "second"}, "second\tdirectory\n"},
      {"the listing element", "folder-listing", {"version", "1.0"}, ""},
      {"folder only exactly", "folders", {"name", "x"}, ""},
      {"unknown element", "x-entry", {"name", "x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_element_output(c.element, c.attributes), c.printed) << c.what;
  }
}

// A character the code set lacks becomes one question mark, counted by characters and not by
// bytes: the euro sign takes three bytes in UTF-8 and prints as one mark, the two characters after
// the hyphen take six bytes and print as two.
TEST(StartElement, NamesComeInTheLocalCodeSet) {
  struct {
    const char* codeset;
    const char* utf8;
    const char* printed;
  } const cases[] = {
      {"IBM-1208", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt\t1\n"},
      {"IBM-819", "caf\xc3\xa9.txt", "caf\xe9.txt\t1\n"},
      // ISO-8859-1 has neither the euro sign nor these two characters.
      {"IBM-819", "\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac.txt", "?-??.txt\t1\n"},
      {"IBM-367", "\xc3\x84rger", "?rger\t1\n"},
  };
  for (const auto& c : cases) {
    set_codeset(c.codeset);
    EXPECT_EQ(start_element_output("file", {"name", c.utf8, "size", "1"}), c.printed)
        << c.codeset << " " << c.utf8;
  }
  // Put back because the variable is shared by the whole process, and some tests further down read
  // listings without setting a code set themselves.
  set_codeset("IBM-1208");
}

// The name is 1002 bytes in UTF-8 and 1001 in Latin-1. Its last character sits far beyond the
// length of usual names and must be converted whole, neither cut between its two bytes nor dropped
// at the end of a buffer.
TEST(StartElement, LongNamesArePrintedWhole) {
  std::string name(1000, 'n');
  name += "\xc3\xa9";  // a two-byte character right at the end
  set_codeset("IBM-819");
  EXPECT_EQ(start_element_output("folder", {"name", name.c_str()}),
            std::string(1000, 'n') + "\xe9\tdirectory\n");
  set_codeset("IBM-1208");
}

// A reader fed the way vorn_ls feeds it.
class Listing : public testing::Test {
 protected:
  // The code set is fixed before the reader starts, so that the expected bytes don't hang on what
  // an earlier test left. If the reader can't start, the fatal assertion keeps the test's body
  // from running.
  void SetUp() override {
    set_codeset("IBM-1208");
    ASSERT_EQ(ls_beginListing(&reader_), 0);
  }
  // Ends the reader a test leaves behind. A test that ends reader_ itself must therefore begin it
  // again, as the one over all splits does.
  void TearDown() override { listing_end(&reader_); }
  // listing_feedPacket of one response; what it printed.
  std::string feed(const std::string& rsp, int* result) {
    // The packet only points at its bytes, so they are copied into the fixture's buffer, which
    // stays alive for the call. A further feed overwrites it, and a reader that still needed the
    // old bytes would show wrong text.
    buffer_.assign(rsp.begin(), rsp.end());
    // The first count is the room in the buffer and the second what has arrived in it; here the
    // response fills the buffer exactly.
    obex_packet p{static_cast<uint32_t>(buffer_.size()), static_cast<uint32_t>(buffer_.size()),
                  buffer_.data()};
    // The capture covers one packet alone, which lets a test tell what each piece printed and not
    // just the sum. The call's own result goes out through the pointer, since the return value is
    // the text.
    testing::internal::CaptureStdout();
    *result = listing_feedPacket(&reader_, &p);
    return testing::internal::GetCapturedStdout();
  }
  // Carries the parser's state from one feed to the next, half-read tags included.
  listing_reader reader_;
  std::vector<uint8_t> buffer_;
};

// The cuts fall inside an element's name ("fol", "der") and inside an attribute's name ("si",
// "ze"). An entry is printed with the packet that completes its tag: the first piece gives only
// the parent folder, though the folder's tag has already begun.
TEST_F(Listing, PiecesArePrintedAsTheyArrive) {
  const std::string pieces[] = {
      "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n<parent-folder/>\n<fol",
      "der name=\"Pictures\"/>\n<file name=\"a.jpg\" si",
      "ze=\"1234\"/>\n</folder-listing>\n",
  };
  // No reader call here is expected to give -9, so a later 0 shows that the feed really stored its
  // result.
  int r = -9;
  EXPECT_EQ(feed(response(RSP_CONTINUE, {{HI_BODY, pieces[0]}}), &r), ".. directory\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(feed(response(RSP_CONTINUE, {{HI_BODY, pieces[1]}}), &r), "Pictures\tdirectory\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(feed(response(RSP_SUCCESS, {{HI_EOB, pieces[2]}}), &r), "a.jpg\t1234\n");
  EXPECT_EQ(r, 0);
  // Asks Expat itself. A parser that was never told of the last piece would still be waiting for
  // more, and a document cut short would go unnoticed.
  XML_ParsingStatus status;
  XML_GetParsingStatus(reader_.parser, &status);
  EXPECT_EQ(status.parsing, XML_FINISHED) << "End-of-Body is the final piece";
}

// The header between the two body parts holds text that looks like an entry. If it reached the
// parser, "hidden" would be printed; skipping by each header's own length must also land exactly
// on the next one.
TEST_F(Listing, OtherHeadersAreSkipped) {
  std::string rsp = response(RSP_SUCCESS, {{0x42, "x-obex/folder-listing"},
                                           {HI_BODY, "<folder-listing>"},
                                           {0x4C, "<file name=\"hidden\"/>"},
                                           {HI_EOB, "<folder name=\"f\"/></folder-listing>"}});
  // A four-byte Length header in front of them.
  rsp.insert(3, std::string("\xc3\x00\x00\x00\x40", 5));
  // The response's length stands in its second and third bytes, high byte first, and must count
  // the five bytes just inserted behind the three-byte head. Writing the low byte alone is enough
  // as long as the whole response stays below 256 bytes.
  rsp[2] = static_cast<char>(rsp.size());
  int r = -9;
  EXPECT_EQ(feed(rsp, &r), "f\tdirectory\n");
  EXPECT_EQ(r, 0);
}

TEST_F(Listing, RejectedXmlStopsThePrinting) {
  int r = -9;
  // Both parts arrive in one packet. The first is sound and its entry is printed before the parser
  // meets the doubled '<' of the second, so a failed feed can still have printed lines.
  EXPECT_EQ(
      feed(response(RSP_CONTINUE, {{HI_BODY, "<folder-listing>\n<file name=\"a\" size=\"1\"/>\n"},
                                   {HI_BODY, "<<file name=\"b\"/>"}}),
           &r),
      "a\t1\n");
  EXPECT_EQ(r, -1);
  // The failure sticks: a later packet prints nothing and gives -1 again, even though its own text
  // would close the listing properly.
  EXPECT_EQ(feed(response(RSP_SUCCESS, {{HI_EOB, "<file name=\"c\"/></folder-listing>"}}), &r), "");
  EXPECT_EQ(r, -1);

  char text[256];
  uint8_t byte = RSP_SUCCESS;
  auto s = new_session();
  // An answer of SUCCESS together with the result 0 gives the phone no blame, which leaves the
  // parser's complaint as the text to show.
  s->packet = {1, 1, &byte};
  ls_failureText(s.get(), 0, &reader_, text, sizeof text);
  EXPECT_STREQ(text, "not well-formed (invalid token) at line 3");
}

TEST_F(Listing, FailureTextOfAnAnswer) {
  char text[256];
  struct {
    std::string bytes;
    int result;
    const char* expected;
  } const cases[] = {
      {"\xc4\x00\x03", 0, "404 - Not Found"},
      {"\xc3\x00\x03", 0, "403 - Forbidden - operation is understood but refused"},
      {"", -3, "The phone stopped answering."},     // nothing came
      {"\xa0\x00\x02", -1, "??? - Unknown error"},  // a SUCCESS cut short is no answer
      {"\x90\x00\x10", -3, "The phone stopped answering."},
      {"\xd3\x00\x10", -3, "The phone stopped answering."},  // its head came, not the rest
  };
  // Nothing was fed to the fixture's reader, so no XML error competes and the text comes from the
  // answer and the result alone. The result -3 wins over the bytes received: a row that begins
  // with a refusal's code still says that the phone stopped answering.
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    // The spare byte gives data() real storage even for the row without bytes. It counts as room
    // in the packet but not as received, because the second count below is still the row's own
    // length.
    bytes.resize(bytes.size() + 1);
    auto s = new_session();
    s->packet = {static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(c.bytes.size()),
                 bytes.data()};
    ls_failureText(s.get(), c.result, &reader_, text, sizeof text);
    EXPECT_STREQ(text, c.expected) << to_hex(c.bytes);
  }
}

// With pieces of one byte the cuts fall between the two bytes of the accented letter, within the
// reference &amp; and within each tag; at the full size the listing comes as a single End-of-Body.
// The output must not depend on it.
TEST_F(Listing, EverySplitOfAListingPrintsTheSame) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folder-listing version=\"1.0\">\n"
      "<parent-folder/>\n<folder name=\"Pict&amp;ures\"/>\n"
      "<file name=\"caf\xc3\xa9.txt\" size=\"12\"/>\n</folder-listing>\n";
  const std::string printed = ".. directory\nPict&ures\tdirectory\ncaf\xc3\xa9.txt\t12\n";
  for (size_t chunk = 1; chunk <= xml.size(); ++chunk) {
    // SetUp has already begun a reader, and one that has seen its last piece takes no second
    // document, so each piece size ends the old one and starts afresh.
    listing_end(&reader_);
    ASSERT_EQ(ls_beginListing(&reader_), 0);
    std::string out;
    for (size_t at = 0; at < xml.size(); at += chunk) {
      // True for the piece that reaches the end, also when it is shorter than the others: 10 bytes
      // in pieces of 4 start at 0, 4 and 8, and 8 + 4 passes the end.
      bool last = at + chunk >= xml.size();
      int r = -9;
      out += feed(response(last ? RSP_SUCCESS : RSP_CONTINUE,
                           {{last ? HI_EOB : HI_BODY, xml.substr(at, chunk)}}),
                  &r);
      ASSERT_EQ(r, 0) << "chunk " << chunk << " at " << at;
    }
    EXPECT_EQ(out, printed) << "chunk " << chunk;
  }
}

TEST(StartElement, ControlCharactersInNamesPrintAsQuestionMarks) {
  set_codeset("IBM-1208");
  // Each control character becomes one question mark, whatever its length: U+0080 is two bytes and
  // gives one mark. Only the control character goes, so the escape sequence keeps its "[2Jx". A
  // tab or line feed let through would break the format of one entry a line with a tab before the
  // size.
  struct {
    const char* what;
    const char* name;
    const char* size;
    const char* printed;
  } const cases[] = {
      {"a line feed would forge a line", "a\nb\tdirectory", "1", "a?b?directory\t1\n"},
      {"an escape sequence", "\x1b[2Jx", "1", "?[2Jx\t1\n"},
      {"DEL", "x\x7f", "1", "x?\t1\n"},
      {"C1 controls U+0080 and U+009F", "\xc2\x80y\xc2\x9f", "1", "?y?\t1\n"},
      {"U+00A0 and letters stay", "\xc2\xa0\xc3\xa9", "1", "\xc2\xa0\xc3\xa9\t1\n"},
      {"the size too", "s", "1\n2", "s\t1?2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_element_output("file", {"name", c.name, "size", c.size}), c.printed) << c.what;
  }
}

// listing_fetch against a phone played on a pty, strict about the session:
// the GET carries the listing's type, a continuation GET follows each
// CONTINUE and none follows SUCCESS; a refusal ends the listing, its body
// unread.
TEST(ListingFetch, ContinuesOnlyWhileThePhoneSaysContinue) {
  // The four bytes show up in the expected requests after cb, the header that names the session; a
  // request without them, or with others, fails the comparison.
  constexpr uint32_t SESSION_ID = 0x0A0B0C0D;
  // The lengths add up: 3 bytes of head, 5 for the session's header and 25 for the type make 33,
  // hex 21. The type's 25, hex 19, are 3 of its own head plus 22 of text, since the explicit count
  // takes in the zero that ends the string.
  const std::string get_type =
      "83 00 21 cb 0a 0b 0c 0d 42 00 19 " + to_hex(std::string("x-obex/folder-listing", 22));
  // A continuation has just the head and the session's header, 3 + 5 = 8 bytes; the type goes out
  // with the first request only.
  const std::string get_more = "83 00 08 cb 0a 0b 0c 0d";
  const std::string head = "<?xml version=\"1.0\"?>\n<folder-listing>\n";
  // The second row has a CONTINUE without any body: it brings no entry, yet it too must be
  // followed by a GET. In the refusal row one more GET goes out for the CONTINUE, and the element
  // in the refusal's body must not be printed.
  struct {
    const char* what;
    std::vector<std::string> answers;
    int result;
    const char* printed;
    std::vector<std::string> requests;
  } const cases[] = {
      {"SUCCESS at once",
       {response(RSP_SUCCESS, {{HI_EOB, head + "<file name=\"a\" size=\"1\"/></folder-listing>"}})},
       0,
       "a\t1\n",
       {get_type}},
      {"a continuation GET for each CONTINUE",
       {response(RSP_CONTINUE, {{HI_BODY, head + "<folder name=\"f\"/>"}}), response(RSP_CONTINUE),
        response(RSP_SUCCESS, {{HI_EOB, "<file name=\"b\"/></folder-listing>"}})},
       0,
       "f\tdirectory\nb\t\n",
       {get_type, get_more, get_more}},
      {"a refusal",
       {response(RSP_CONTINUE, {{HI_BODY, head}}),
        response(wire::RSP_NOT_FOUND, {{HI_EOB, "<file name=\"x\"/></folder-listing>"}})},
       VR_FAILED,
       "",
       {get_type, get_more}},
  };
  set_codeset("IBM-1208");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPhone phone;
    ASSERT_TRUE(phone.ok());
    // Both ends are put straight into the same session, the phone here and the program's side two
    // lines below, so no connection set-up is played. The number and the packet size must agree on
    // both sides.
    phone.session(SESSION_ID, VORN_PACKET_SIZE);
    auto s = new_session();
    session_in_obex(s.get(), SESSION_ID, VORN_PACKET_SIZE);
    // The answers are handed over before the phone starts, one for each request the row expects.
    for (const auto& a : c.answers) phone.obex(answer(a));
    phone.start();
    ASSERT_EQ(v24OpenPort(phone.device().c_str(), &s->link), 0);
    listing_reader reader;
    ASSERT_EQ(ls_beginListing(&reader), 0);
    testing::internal::CaptureStdout();
    int r = listing_fetch(s.get(), &reader);
    std::string printed = testing::internal::GetCapturedStdout();
    listing_end(&reader);
    v24ClosePort(&s->link);
    std::vector<std::string> requests;
    // Requests are compared as hex so that a mismatch shows readable bytes. The phone is new for
    // each row, so the list holds this row's requests alone.
    for (const auto& req : phone.stop()) requests.push_back(to_hex(req.bytes));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(requests, c.requests);
  }
}

// One listing's entries, as the table below writes them.
struct WantEntry {
  // The model's entry in a form that is short to write. A null pointer means that the attribute is
  // missing and an empty text that it was given empty; the two must stay apart, as with other-perm
  // in the first listing of the table.
  const char* kind;                 // "parent", "folder" or "file"
  const char* name = "";            // UTF-8
  const char* size = nullptr;       // the size text; nullptr: none
  const char* number = nullptr;     // its number, when a plain one
  const char* modified = nullptr;   // "2024-01-02 03:04:05 UTC" or "... local";
                                    // "malformed"; nullptr: none
  const char* user_perm = nullptr;  // nullptr: none
  const char* group_perm = nullptr;
  const char* other_perm = nullptr;
};

// Keeps a missing attribute from looking like an empty one: null gives nothing, while "" gives the
// key followed by two quotation marks.
std::string text_field(const char* key, const char* text) {
  return text == nullptr ? "" : std::string(" ") + key + "=\"" + text + "\"";
}

// Writes an entry as one line of text, so that lists of entries can be compared and printed by the
// test library. A file "a.jpg" of 1234 bytes becomes: file "a.jpg" size="1234" = 1234. A size such
// as " 12 kB" ends in "(no number)" instead.
std::string described(const WantEntry& w) {
  std::string d = std::string(w.kind) + " \"" + w.name + "\"" + text_field("size", w.size);
  if (w.size != nullptr) d += w.number == nullptr ? " (no number)" : std::string(" = ") + w.number;
  if (w.modified != nullptr) d += std::string(" modified ") + w.modified;
  return d + text_field("user-perm", w.user_perm) + text_field("group-perm", w.group_perm) +
         text_field("other-perm", w.other_perm);
}

// Brings an entry the reader made into the table's form and lets the function above write it.
// Wanted and read entries thus share one formatter, and their texts differ only where the entries
// do.
std::string described(const listing_entry& e) {
  // The parent flag is asked first, so it decides the kind whatever the folder flag says. The
  // fields of w merely point into the entry and into the locals below, so all of them must live
  // until the last line.
  WantEntry w{e.parent ? "parent" : e.folder ? "folder" : "file", e.name.c_str()};
  if (e.size.given) w.size = e.size.text.c_str();
  // Declared outside the condition because w keeps a pointer to its characters; inside the branch
  // it would be gone before the text is written.
  std::string number = std::to_string(e.size.bytes);
  if (e.size.plain) w.number = number.c_str();
  char time[64];
  const listing_time& t = e.modified;
  // Three outcomes: a time that was understood is written out field by field, a text that was not
  // understood counts as malformed, and without any text the field stays null, as for a missing
  // attribute.
  if (t.given) {
    std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d %s", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.utc ? "UTC" : "local");
    w.modified = time;
  } else if (!t.text.empty()) {
    w.modified = "malformed";
  }
  if (e.user_perm.given) w.user_perm = e.user_perm.text.c_str();
  if (e.group_perm.given) w.group_perm = e.group_perm.text.c_str();
  if (e.other_perm.given) w.other_perm = e.other_perm.text.c_str();
  return described(w);
}

// The lines vorn_ls prints for these entries (names without control
// characters, in a UTF-8 locale).
std::string lines_of(const std::vector<WantEntry>& entries) {
  std::string out;
  for (const auto& w : entries) {
    // The parent's line is fixed, so a parent that carries a name, like "up" in the table, still
    // prints as "..". Other entries without a name make no line.
    if (std::strcmp(w.kind, "parent") == 0) {
      out += ".. directory\n";
    } else if (w.name[0] != '\0') {
      out += std::string(w.name) + "\t" +
             (std::strcmp(w.kind, "folder") == 0 ? "directory"
              : w.size                           ? w.size
                                                 : "") +
             "\n";
    }
  }
  return out;
}

// Callback for listing_beginReading, whose context is the list to fill. It turns the entry into
// text at once and so keeps no pointer to it after returning.
void describe_into(void* context, const listing_entry* entry) {
  static_cast<std::vector<std::string>*>(context)->push_back(described(*entry));
}

// The same document as seen by three users of the reader. They differ in what they leave out: the
// first drops nothing, the second drops the parent and nameless entries, the third only the
// nameless ones.
struct Split {
  std::vector<std::string> every;   // what the reader's callback got
  std::vector<std::string> folder;  // what vorn_get -r collects
  std::string printed;              // what vorn_ls printed
};

// The document in pieces of `chunk` bytes into the three readers; vorn_ls's
// in one response packet each, the last an End-of-Body.
Split read_in_pieces(const std::string& xml, size_t chunk) {
  Split s;
  std::vector<listing_entry> collected;
  // Three separate parsers get the same bytes in step, so a difference between their results comes
  // from how each is set up and not from the input.
  listing_reader every, folder, ls;
  EXPECT_EQ(listing_beginReading(&every, describe_into, nullptr, &s.every), 0);
  EXPECT_EQ(listing_begin(&folder, &collected), 0);
  EXPECT_EQ(ls_beginListing(&ls), 0);
  testing::internal::CaptureStdout();
  for (size_t at = 0; at < xml.size(); at += chunk) {
    std::string piece = xml.substr(at, chunk);
    bool last = at + chunk >= xml.size();
    EXPECT_EQ(listing_feed(&every, piece.data(), piece.size(), last), 0) << at;
    // This reader is never told which piece is the last; its document ends only with
    // listing_finish below. The reader above gets the mark with its last piece, so both ways of
    // ending are covered.
    EXPECT_EQ(listing_feed(&folder, piece.data(), piece.size(), false), 0) << at;
    std::string rsp =
        response(last ? RSP_SUCCESS : RSP_CONTINUE, {{last ? HI_EOB : HI_BODY, piece}});
    // Lives for one piece only. What a reader needs from an unfinished tag it must have taken over
    // by the time the call returns.
    std::vector<uint8_t> bytes(rsp.begin(), rsp.end());
    obex_packet p{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                  bytes.data()};
    EXPECT_EQ(listing_feedPacket(&ls, &p), 0) << at;
  }
  s.printed = testing::internal::GetCapturedStdout();
  // Finishing must succeed for the readers that have already had their last piece as well as for
  // the one that has not. The error text is asked for before the reader is ended.
  for (listing_reader* r : {&every, &folder, &ls}) {
    EXPECT_EQ(listing_finish(r), 0) << listing_error(r);
    listing_end(r);
  }
  for (const auto& e : collected) s.folder.push_back(described(e));
  return s;
}

// Wraps the rows' entries in a complete document, with a document type declaration in front, so
// each row also passes through the handling of that declaration.
std::string listing_document(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
         "<folder-listing version=\"1.0\">\n" +
         entries + "\n</folder-listing>\n";
}

// Each listing, whole and in pieces of every size: the reader gives these
// entries, vorn_ls prints the lines they make, and vorn_get -r collects
// them but the parent folder.
TEST(ListingModel, VornLsAndTreeFetchReadTheSameEntries) {
  set_codeset("IBM-1208");
  // The size rows sit at the edge of 64 bits: 18446744073709551615 is the largest number that fits
  // and one more keeps only its text, while "007" is the plain number 7. For times, second 60 is
  // accepted as a leap second but 61 is not, and hour 24 is refused. February 29 needs a leap
  // year: 2000 is one since 400 divides it, 1900 is none.
  struct {
    const char* what;
    std::string entries;  // inside <folder-listing>
    std::vector<WantEntry> want;
  } const cases[] = {
      {"a phone's listing",
       "<parent-folder/>\n"
       "<folder name=\"Pictures\" modified=\"20240102T030405Z\" user-perm=\"RWD\"/>\n"
       "<file name=\"a.jpg\" size=\"1234\" modified=\"20231231T235960\" user-perm=\"RW\" "
       "group-perm=\"R\" other-perm=\"\"/>",
       {{.kind = "parent"},
        {.kind = "folder",
         .name = "Pictures",
         .modified = "2024-01-02 03:04:05 UTC",
         .user_perm = "RWD"},
        {.kind = "file",
         .name = "a.jpg",
         .size = "1234",
         .number = "1234",
         .modified = "2023-12-31 23:59:60 local",
         .user_perm = "RW",
         .group_perm = "R",
         .other_perm = ""}}},
      {"names with references, beyond ASCII",
       "<folder name=\"Pict&amp;ures &#233;t&#xE9;\"/><file name=\"caf\xc3\xa9.txt\" size=\"12\"/>",
       {{.kind = "folder", .name = "Pict&ures \xc3\xa9t\xc3\xa9"},
        {.kind = "file", .name = "caf\xc3\xa9.txt", .size = "12", .number = "12"}}},
      {"sizes that are no plain numbers keep their text",
       "<file name=\"k\" size=\" 12 kB\"/><file name=\"neg\" size=\"-1\"/>"
       "<file name=\"plus\" size=\"+5\"/><file name=\"x\" size=\"12a\"/>"
       "<file name=\"empty\" size=\"\"/><file name=\"big\" size=\"18446744073709551616\"/>"
       "<file name=\"max\" size=\"18446744073709551615\"/><file name=\"zeros\" size=\"007\"/>",
       {{.kind = "file", .name = "k", .size = " 12 kB"},
        {.kind = "file", .name = "neg", .size = "-1"},
        {.kind = "file", .name = "plus", .size = "+5"},
        {.kind = "file", .name = "x", .size = "12a"},
        {.kind = "file", .name = "empty", .size = ""},
        {.kind = "file", .name = "big", .size = "18446744073709551616"},
        {.kind = "file",
         .name = "max",
         .size = "18446744073709551615",
         .number = "18446744073709551615"},
        {.kind = "file", .name = "zeros", .size = "007", .number = "7"}}},
      {"both forms of time, and malformed ones",
       "<file name=\"u\" modified=\"20240229T120000Z\"/>"
       "<file name=\"l\" modified=\"20240229T120000\"/>"
       "<file name=\"m13\" modified=\"20241301T000000Z\"/>"
       "<file name=\"d0\" modified=\"20240100T000000\"/>"
       "<file name=\"h24\" modified=\"20240101T240000Z\"/>"
       "<file name=\"i60\" modified=\"20240101T006000\"/>"
       "<file name=\"s61\" modified=\"20240101T000061Z\"/>"
       "<file name=\"noT\" modified=\"20240101 000000Z\"/>"
       "<file name=\"z\" modified=\"20240101T000000z\"/>"
       "<file name=\"dashes\" modified=\"2024-01-01T00:00:00Z\"/>"
       "<file name=\"ZZ\" modified=\"20240101T000000ZZ\"/>"
       "<file name=\"sign\" modified=\"+0240101T000000\"/>"
       "<file name=\"short\" modified=\"20240101T0000\"/>"
       "<file name=\"feb29\" modified=\"20230229T000000Z\"/>"
       "<file name=\"apr31\" modified=\"20240431T000000\"/>"
       "<file name=\"y2000\" modified=\"20000229T000000Z\"/>"
       "<file name=\"y1900\" modified=\"19000229T000000Z\"/>",
       {{.kind = "file", .name = "u", .modified = "2024-02-29 12:00:00 UTC"},
        {.kind = "file", .name = "l", .modified = "2024-02-29 12:00:00 local"},
        {.kind = "file", .name = "m13", .modified = "malformed"},
        {.kind = "file", .name = "d0", .modified = "malformed"},
        {.kind = "file", .name = "h24", .modified = "malformed"},
        {.kind = "file", .name = "i60", .modified = "malformed"},
        {.kind = "file", .name = "s61", .modified = "malformed"},
        {.kind = "file", .name = "noT", .modified = "malformed"},
        {.kind = "file", .name = "z", .modified = "malformed"},
        {.kind = "file", .name = "dashes", .modified = "malformed"},
        {.kind = "file", .name = "ZZ", .modified = "malformed"},
        {.kind = "file", .name = "sign", .modified = "malformed"},
        {.kind = "file", .name = "short", .modified = "malformed"},
        {.kind = "file", .name = "feb29", .modified = "malformed"},
        {.kind = "file", .name = "apr31", .modified = "malformed"},
        {.kind = "file", .name = "y2000", .modified = "2000-02-29 00:00:00 UTC"},
        {.kind = "file", .name = "y1900", .modified = "malformed"}}},
      // Names are compared exactly: a longer element or a shorter attribute
      // that begins alike is none of them.
      {"names that only begin alike",
       "<files name=\"x\" size=\"1\"/><file n=\"y\" size=\"2\"/><folder nam=\"z\"/>"
       "<parent-folders/><Folder name=\"X\"/><file Name=\"Y\"/><fil name=\"w\"/>",
       {{.kind = "file", .size = "2", .number = "2"}, {.kind = "folder"}, {.kind = "file"}}},
      {"entries anywhere, other elements passed over",
       "<x-entry name=\"a\"><file name=\"inner\" size=\"2\"/></x-entry>"
       "<folder name=\"f\"><file name=\"deep\"/></folder>",
       {{.kind = "file", .name = "inner", .size = "2", .number = "2"},
        {.kind = "folder", .name = "f"},
        {.kind = "file", .name = "deep"}}},
      {"empty and missing names, a named parent",
       "<folder name=\"\"/><file size=\"3\"/><parent-folder name=\"up\"/>",
       {{.kind = "folder"},
        {.kind = "file", .size = "3", .number = "3"},
        {.kind = "parent", .name = "up"}}},
      {"an empty folder", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string xml = listing_document(c.entries);
    // What the two collecting readers should give is worked out once from the row; it is the same
    // for each piece size.
    std::vector<std::string> every;
    std::vector<std::string> folder;
    for (const auto& w : c.want) {
      every.push_back(described(w));
      // vorn_get -r and vorn_rm -r: no parent folder, nothing without a name.
      if (std::strcmp(w.kind, "parent") != 0 && w.name[0] != '\0') folder.push_back(described(w));
    }
    // Reads the document once for each possible piece size. The fatal assertions stop at the first
    // size that fails, and its number in the message is enough to repeat the case.
    for (size_t chunk = 1; chunk <= xml.size(); ++chunk) {
      Split s = read_in_pieces(xml, chunk);
      ASSERT_EQ(s.every, every) << "chunk " << chunk;
      ASSERT_EQ(s.folder, folder) << "chunk " << chunk;
      ASSERT_EQ(s.printed, lines_of(c.want)) << "chunk " << chunk;
    }
  }
}

// The prologs real phones write, each read whole and in pieces of every
// size: a document type declaration without the blank before the DTD's
// name (which a parser alone rejects), with an internal subset that holds
// a '>', after a comment, or none. The entries behind them: a name with a
// character reference, an entry without a name (a memory card), no sizes
// and no times.
// The prolog in front of a short listing, whole and in pieces of every
// size, gives its entries to all three readers.
void expect_the_entries_after(const std::string& prolog) {
  SCOPED_TRACE(prolog);
  // The reference &#228; is U+00E4 and arrives as the bytes c3 a4. The nameless folder is there to
  // show up in the first list alone.
  const std::string body =
      "<folder-listing version=\"1.0\">\n<file name=\"b&#228;r.txt\"/>\n<folder name=\"\"/>\n"
      "<folder name=\"DCIM\"/>\n</folder-listing>\n";
  const std::vector<std::string> every = {"file \"b\xc3\xa4r.txt\"", "folder \"\"",
                                          "folder \"DCIM\""};
  const std::vector<std::string> folder = {"file \"b\xc3\xa4r.txt\"", "folder \"DCIM\""};
  const std::string printed = "b\xc3\xa4r.txt\t\nDCIM\tdirectory\n";
  std::string xml = prolog + body;
  for (size_t chunk = 1; chunk <= xml.size(); ++chunk) {
    Split split = read_in_pieces(xml, chunk);
    ASSERT_EQ(split.every, every) << "chunk " << chunk;
    ASSERT_EQ(split.folder, folder) << "chunk " << chunk;
    ASSERT_EQ(split.printed, printed) << "chunk " << chunk;
  }
}

TEST(ListingModel, ThePrologsOfRealPhonesAllGiveTheEntries) {
  set_codeset("IBM-1208");
  // In the fourth prolog the '>' inside the quoted value doesn't end the declaration. Stopping
  // there would leave the rest of the subset as loose text before the root, which a parser
  // rejects.
  const std::string prologs[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM\"obex-folder-listing.dtd\">\n",
      "<!DOCTYPE folder-listing SYSTEM\"obex-folder-listing.dtd\">",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n",
      "<!DOCTYPE folder-listing SYSTEM 'x.dtd' [\n<!ENTITY e \"a>b\">\n]>\n",
      "<?xml version=\"1.0\"?>\n<!-- a phone -->\n<!DOCTYPE folder-listing>\n",
      "",
  };
  for (const auto& prolog : prologs) expect_the_entries_after(prolog);
}

// A '<' in a comment or a processing instruction begins no root element: a
// declaration after it is still left out (the parser would reject the one
// without its blank), and so is every other before the root.
TEST(ListingModel, EveryDeclarationBeforeTheRootIsLeftOut) {
  set_codeset("IBM-1208");
  // Each row has a trap for a simple search. In the third, "->" and "-" don't close the comment,
  // its <folder-listing> is no root, and two declarations must both go, as XML allows just one. In
  // the fourth, the declaration inside the comment is none. In the last, the apostrophe in the
  // comment opens no quoted text, and neither the "]" and ">" there nor those in the instruction
  // or the value end the subset.
  const std::string prologs[] = {
      "<!-- a < b -->\n<!DOCTYPE folder-listing SYSTEM\"obex-folder-listing.dtd\">\n",
      "<?xml version=\"1.0\"?>\n<?note a<b?>\n<!DOCTYPE folder-listing SYSTEM\"x.dtd\">\n",
      "<!DOCTYPE a SYSTEM\"x.dtd\">\n<!-- -> - <folder-listing> -->\n<!DOCTYPE b SYSTEM\"y\">\n",
      "<!--<!DOCTYPE x>-->\n<!DOCTYPE folder-listing SYSTEM\"x.dtd\" [<!ENTITY e '>'>]>\n",
      "<!DOCTYPE folder-listing [\n<!-- it's ] > -->\n<?note \" ] > ?>\n<!ENTITY e \"]>\">]>\n",
  };
  for (const auto& prolog : prologs) expect_the_entries_after(prolog);
}

// No entity a listing declares is ever expanded into a name, wherever its
// declaration hides: such a listing is refused, whole or in pieces.
TEST(ListingModel, NoDeclaredEntityIsExpanded) {
  // Each level holds ten references to the one before: l1 stands for 10 times "lol", l2 for 100,
  // and l9 for a thousand million, about 3 GB of text from a document of a few hundred bytes.
  std::string laughs = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "&l" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += prev;
    laughs += "\">";
  }
  // Each row declares an entity and then uses it behind the root's start tag. With the declaration
  // left out the reference names nothing known, and the listing must fail rather than deliver a
  // name with the text in it.
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"after a comment holding <",
       "<!-- a < b -->\n<!DOCTYPE l [<!ENTITY e \"lol\">]>\n"
       "<folder-listing><file name=\"&e;\"/></folder-listing>\n"},
      {"billion laughs after a processing instruction holding <",
       "<?note <?>\n<!DOCTYPE l [" + laughs +
           "]>\n"
           "<folder-listing><file name=\"&l9;\"/></folder-listing>\n"},
      {"a comment holding ] in the internal subset",
       "<!DOCTYPE l [<!-- ] --><!ENTITY e \"lol\">]>\n"
       "<folder-listing><file name=\"&e;\"/></folder-listing>\n"},
      {"an external entity",
       "<!-- < --><!DOCTYPE l [<!ENTITY e SYSTEM \"/etc/passwd\">]>\n"
       "<folder-listing><file name=\"x\">&e;</file></folder-listing>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t chunk : {size_t{1}, size_t{5}, c.xml.size()}) {
      listing_reader reader;
      std::vector<std::string> every;
      ASSERT_EQ(listing_beginReading(&reader, describe_into, nullptr, &every), 0);
      int r = 0;
      // Stops at the first failure, so the result that is checked is the one that first refused
      // the document, not a repeat.
      for (size_t at = 0; at < c.xml.size() && r == 0; at += chunk)
        r = listing_feed(&reader, c.xml.data() + at, std::min(chunk, c.xml.size() - at),
                         at + chunk >= c.xml.size());
      // A refusal may come from a piece or only from the end of the document; either counts, as
      // long as it has come by now.
      if (r == 0) r = listing_finish(&reader);
      EXPECT_EQ(r, VR_FAILED) << "chunk " << chunk;
      EXPECT_NE(listing_error(&reader), "") << "chunk " << chunk;
      // Entries may have been delivered before the refusal, as the file "x" in the last row can
      // be. What matters is that none of them carries the entity's text.
      for (const auto& e : every) EXPECT_EQ(e.find("lol"), std::string::npos) << e;
      listing_end(&reader);
    }
  }
}

// The declaration left out keeps its line ends: a complaint names the line
// the phone's document has it on.
TEST(ListingModel, AComplaintAfterTheDeclarationNamesItsLine) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing\nSYSTEM\"obex-folder-listing.dtd\">\n"
      "<folder-listing>\n<file name=\"a\"></folder-listing>\n";
  for (size_t chunk : {size_t{1}, size_t{7}, xml.size()}) {
    listing_reader reader;
    std::vector<listing_entry> entries;
    ASSERT_EQ(listing_begin(&reader, &entries), 0);
    int r = 0;
    // No finish is needed here: the wrong end tag is an error in itself, which feeding must
    // report.
    for (size_t at = 0; at < xml.size() && r == 0; at += chunk)
      r = listing_feed(&reader, xml.data() + at, std::min(chunk, xml.size() - at),
                       at + chunk >= xml.size());
    EXPECT_EQ(r, VR_FAILED) << "chunk " << chunk;
    EXPECT_EQ(listing_error(&reader), "mismatched tag at line 5") << "chunk " << chunk;
    listing_end(&reader);
  }
}

// The one place the fixed texts are checked word for word.
TEST(FixedTexts, TelecomListingAndUsage) {
  testing::internal::CaptureStdout();
  fakeTelecom();
  std::fflush(stdout);
  // The parent's line has a tab here, unlike the ".. directory" with a blank that a listing read
  // from a phone prints.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "..\tdirectory\ncal\tdirectory\ncal.vcs\t0\ndevinfo.txt\t0\npb\tdirectory\n"
            "pb.vcf\t0\nrtc.txt\t0\n");
  testing::internal::CaptureStdout();
  help();
  std::fflush(stdout);
  std::string usage = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // text begins.
  EXPECT_EQ(usage.rfind("Usage: vorn_ls [OPTIONS] DEVICE FOLDER\n\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("\nOptions (anywhere before --):\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -b, --bit-rate RATE      set the line's bit rate first\n"),
            std::string::npos);
  // The version is the project's, as -V gives it; no other.
  const std::string version = std::string("\n\nvorn_ls ") + VORN_VERSION + "\n";
  // Compares the tail of the text, so nothing may follow the version's line.
  EXPECT_EQ(usage.substr(usage.size() - version.size()), version);
  EXPECT_EQ(usage.find("v0."), std::string::npos);
}

// The whole path must match, letter case included, with or without a slash at its end. Longer
// names, paths below the folder, shorter beginnings and the empty path don't count.
TEST(FixedTexts, WhichPathsGetTheTelecomListing) {
  struct {
    const char* path;
    bool telecom;
  } const cases[] = {{"telecom", true},     {"telecom/", true}, {"telecoms", false},
                     {"telecom/pb", false}, {"Telecom", false}, {"telecom/p", false},
                     {"tele", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ls_isTelecom(c.path), c.telecom) << c.path;
}

}  // namespace
