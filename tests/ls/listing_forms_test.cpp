// vorn_ls's long, machine-readable and recursive lines, driven directly:
// the sizes of -H, one table of entries in every form, and JSON Lines of
// hostile names read back by a JSON reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/text/codepage.h"
#include "common/tools/listing.h"
#include "ls/lister.h"
#include "tests/support/support.h"

namespace {

// local_codeset is state shared by the tests in this file and outlives a call, so a test names the
// codeset it needs before it prints. A name longer than the array is cut but still terminated.
void set_codeset(const char* name) {
  std::snprintf(local_codeset, sizeof local_codeset, "%s", name);
}

// The entry the listing model reads from one element.
listing_entry entry_of(const char* element, std::vector<const char*> attributes) {
  // The element's attributes are alternating names and values ended by a null pointer. The vector
  // is taken by value, so the terminator goes on a copy.
  attributes.push_back(nullptr);
  listing_entry e;
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning an entry cannot do.
  EXPECT_TRUE(listing_readElement(element, attributes.data(), &e)) << element;
  return e;
}

// As ls -lh shows them (checked against GNU ls on sparse files).
TEST(HumanSizes, AsLsShowsThem) {
  // Sizes round up, with one decimal below 10 units and none from there on. 1537 / 1024 is just
  // over 1.5 and gives 1.6K; 10239 is just under 10K and becomes 10K, not 10.0K. Rounding can also
  // carry into the next unit: 1047552 is exactly 1023K, and one byte more would be 1024K, so it
  // shows as 1.0M.
  struct {
    uint64_t bytes;
    const char* shown;
  } const cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1025, "1.1K"},
      {1536, "1.5K"},
      {1537, "1.6K"},
      {10239, "10K"},
      {10241, "11K"},
      {102400, "100K"},
      {1047552, "1023K"},
      {1047553, "1.0M"},
      {1048576, "1.0M"},
      {123456789, "118M"},
      {1073741823, "1.0G"},
      {10995116277760ull, "10T"},
      {1125899906842623ull, "1.0P"},
      {1152921504606846976ull, "1.0E"},
      {11529215046068469759ull, "10E"},
      {UINT64_MAX, "16E"},
  };
  for (const auto& c : cases) EXPECT_EQ(ls_humanSize(c.bytes), c.shown) << c.bytes;
}

TEST(EntryLines, EveryForm) {
  set_codeset("IBM-1208");
  // The zone is fixed because the long lines depend on it: 05:06 UTC in March is 06:06 in Berlin.
  ScopedZone zone("Europe/Berlin");
  const listing_entry file = entry_of(
      "file", {"name", "b.jpg", "size", "70000", "modified", "20210304T050607Z", "user-perm", "RW"});
  // No Z, so the time is not converted. A July date would show a mistaken conversion as a shift of
  // two hours, to 07:06.
  const listing_entry folder = entry_of("folder", {"name", "trip", "modified", "20210704T050607"});
  const listing_entry bare = entry_of("file", {"name", "x"});
  // The size is deliberately not a number: the long line shows its text, while JSON gives null.
  const listing_entry odd = entry_of("file", {"name", "a\x01z", "size", " 12 kB"});
  const listing_entry parent = entry_of("parent-folder", {});
  ls_format plain, long_form, human, json, tree, tree_long, tree_json;
  long_form.long_form = true;
  // human needs long_form as well, since it changes the size column of the long line: 70000 / 1024
  // is 68.4, rounded up to 69K in a narrower column.
  human.long_form = human.human = true;
  json.json = true;
  tree.recursive = true;
  tree_long.recursive = tree_long.long_form = true;
  tree_json.recursive = tree_json.json = true;
  struct {
    const char* what;
    const ls_format* format;
    const listing_entry* entry;
    // The entry holds only its own name; the path is passed separately. The recursive forms print
    // the path, and recursive JSON carries both.
    std::string path;
    // Includes the newline; an empty string means the entry prints nothing at all.
    std::string line;
  } const cases[] = {
      {"plain file", &plain, &file, "b.jpg", "b.jpg\t70000\n"},
      {"plain parent", &plain, &parent, "", ".. directory\n"},
      {"long file, UTC in local time", &long_form, &file, "b.jpg",
       "-      70000 2021-03-04 06:06 b.jpg\n"},
      {"long folder, phone-local time as it is", &long_form, &folder, "trip",
       "d            2021-07-04 05:06 trip\n"},
      {"long, no size and no time", &long_form, &bare, "x",
       "-                             x\n"},
      {"long, a size that is no number, a control character", &long_form, &odd, "a\x01z",
       "-      12 kB                  a?z\n"},
      {"long parent", &long_form, &parent, "", "d                             ..\n"},
      {"human", &human, &file, "b.jpg", "-   69K 2021-03-04 06:06 b.jpg\n"},
      {"json file", &json, &file, "b.jpg",
       R"({"name":"b.jpg","type":"file","size":70000,"modified":"2021-03-04T05:06:07Z",)"
       R"("permissions":{"user":"RW"}})"
       "\n"},
      {"json folder, local time", &json, &folder, "trip",
       R"({"name":"trip","type":"folder","size":null,"modified":"2021-07-04T05:06:07"})"
       "\n"},
      {"json, nothing known", &json, &odd, "a\x01z",
       R"({"name":"a\u0001z","type":"file","size":null,"modified":null})"
       "\n"},
      {"json leaves the parent out", &json, &parent, "", ""},
      {"tree file", &tree, &file, "trip/b.jpg", "trip/b.jpg\t70000\n"},
      {"tree folder", &tree, &folder, "trip", "trip\tdirectory\n"},
      {"tree leaves the parent out", &tree, &parent, "", ""},
      {"tree long", &tree_long, &file, "trip/b.jpg", "-      70000 2021-03-04 06:06 trip/b.jpg\n"},
      {"tree json", &tree_json, &file, "trip/b.jpg",
       R"({"name":"b.jpg","path":"trip/b.jpg","type":"file","size":70000,)"
       R"("modified":"2021-03-04T05:06:07Z","permissions":{"user":"RW"}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ls_entryLine(c.format, c.entry, c.path), c.line) << c.what;
}

// A listing as the phone sends it, read and printed as JSON Lines: every
// line one object a JSON reader takes, with the name as the phone gave it,
// in any locale.
TEST(EntryLines, JsonOfHostileNamesReadsBack) {
  set_codeset("IBM-819");  // ISO-8859-1: JSON stays UTF-8 all the same
  // Tab, newline and return are written as character references because an XML parser turns the
  // raw characters in an attribute into spaces. Backslash has no special meaning in XML, so the
  // one before the closing quote belongs to the name.
  const char* xml =
      "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n<parent-folder/>\n"
      "<file name=\"say &quot;hi&quot;\" size=\"1\"/>\n"
      "<file name=\"back\\slash\\\" size=\"2\"/>\n"
      "<file name=\"tab&#9;new&#10;line&#13;\" size=\"3\"/>\n"
      "<file name=\"del&#127;c1&#133;sep&#x2028;\" size=\"4\"/>\n"
      "<file name=\"emoji &#x1F600; &#x10FFFF;\" size=\"5\"/>\n"
      "<folder name=\"caf\xc3\xa9 &lt;&amp;&gt; &apos;x&apos;\"/>\n"
      "</folder-listing>\n";
  // In document order, without the parent folder, which JSON omits. The literal after \x7f is
  // split because the c that follows would otherwise be read as another hex digit.
  const std::vector<std::string> names = {"say \"hi\"",
                                          "back\\slash\\",
                                          "tab\tnew\nline\r",
                                          "del\x7f" "c1\xc2\x85sep\xe2\x80\xa8",
                                          "emoji \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
                                          "caf\xc3\xa9 <&> 'x'"};
  listing_reader reader;
  ls_output output;
  output.format.json = true;
  ASSERT_EQ(ls_beginListing(&reader, &output), 0);
  testing::internal::CaptureStdout();
  int r = listing_feed(&reader, xml, std::strlen(xml), true);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  listing_end(&reader);
  set_codeset("IBM-1208");
  // Checked only now because a failed ASSERT leaves the test at once: the capture has ended, the
  // reader is closed and the codeset is set back by this point.
  ASSERT_EQ(r, 0);
  std::vector<std::string> got;
  size_t at = 0;
  // A newline left raw inside a name would split its object here, and neither half would parse.
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    // With exceptions off, bad input yields a discarded value, which fails the is_object check and
    // shows the line.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    got.push_back(j["name"].get<std::string>());
    // got already counts this line, so sizes 1 to 5 are the files and 6 is the folder, whose size
    // is null.
    EXPECT_EQ(j["type"], got.size() < names.size() ? "file" : "folder") << line;
    EXPECT_EQ(j["size"].is_number(), got.size() < names.size()) << line;
  }
  EXPECT_EQ(at, out.size()) << "every line ends";
  EXPECT_EQ(got, names);
}

}  // namespace
