// The lister's element handlers and its feeding of the parser, driven
// directly: what each listing element prints, names in the local code set,
// pieces of a listing across packets, and rejected XML.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/codepage.h"
#include "ls/lister.h"
#include "tests/support/program_support.h"

namespace {

void set_codeset(const char* name) {
  std::snprintf(local_codeset, sizeof local_codeset, "%s", name);
}

struct ElementCase {
  const char* what;
  const char* element;
  std::vector<const char*> attributes;  // name, value, ...
  const char* printed;
};

std::string start_element_output(const char* element, std::vector<const char*> attributes) {
  attributes.push_back(nullptr);
  testing::internal::CaptureStdout();
  startElement(nullptr, element, attributes.data());
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(StartElement, PrintsOneLinePerEntry) {
  set_codeset("IBM-1208");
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
  set_codeset("IBM-1208");
}

TEST(StartElement, LongNamesArePrintedWhole) {
  std::string name(1000, 'n');
  name += "\xc3\xa9";  // a two-byte character right at the end
  set_codeset("IBM-819");
  EXPECT_EQ(start_element_output("folder", {"name", name.c_str()}),
            std::string(1000, 'n') + "\xe9\tdirectory\n");
  set_codeset("IBM-1208");
}

// A parser fed the way the lister feeds it.
class Listing : public testing::Test {
 protected:
  void SetUp() override {
    set_codeset("IBM-1208");
    ASSERT_EQ(setupExpat(&parser_), 0);
  }
  void TearDown() override {
    if (parser_ != nullptr) teardownExpat(&parser_);
  }
  // parseBody of one response; what it printed.
  std::string feed(const std::string& rsp, int* result) {
    buffer_.assign(rsp.begin(), rsp.end());
    obex_packet p{static_cast<uint32_t>(buffer_.size()), static_cast<uint32_t>(buffer_.size()),
                  buffer_.data()};
    testing::internal::CaptureStdout();
    *result = parseBody(&p, &parser_);
    return testing::internal::GetCapturedStdout();
  }
  XML_Parser parser_ = nullptr;
  std::vector<uint8_t> buffer_;
};

TEST_F(Listing, PiecesArePrintedAsTheyArrive) {
  const std::string pieces[] = {
      "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n<parent-folder/>\n<fol",
      "der name=\"Pictures\"/>\n<file name=\"a.jpg\" si",
      "ze=\"1234\"/>\n</folder-listing>\n",
  };
  int r = -9;
  EXPECT_EQ(feed(response(RSP_CONTINUE, {{HI_BODY, pieces[0]}}), &r), ".. directory\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(feed(response(RSP_CONTINUE, {{HI_BODY, pieces[1]}}), &r), "Pictures\tdirectory\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(feed(response(RSP_SUCCESS, {{HI_EOB, pieces[2]}}), &r), "a.jpg\t1234\n");
  EXPECT_EQ(r, 0);
  XML_ParsingStatus status;
  XML_GetParsingStatus(parser_, &status);
  EXPECT_EQ(status.parsing, XML_FINISHED) << "End-of-Body is the final piece";
}

TEST_F(Listing, OtherHeadersAreSkipped) {
  std::string rsp = response(RSP_SUCCESS, {{0x42, "x-obex/folder-listing"},
                                           {HI_BODY, "<folder-listing>"},
                                           {0x4C, "<file name=\"hidden\"/>"},
                                           {HI_EOB, "<folder name=\"f\"/></folder-listing>"}});
  // A four-byte Length header in front of them.
  rsp.insert(3, std::string("\xc3\x00\x00\x00\x40", 5));
  rsp[2] = static_cast<char>(rsp.size());
  int r = -9;
  EXPECT_EQ(feed(rsp, &r), "f\tdirectory\n");
  EXPECT_EQ(r, 0);
}

TEST_F(Listing, RejectedXmlStopsThePrinting) {
  int r = -9;
  EXPECT_EQ(
      feed(response(RSP_CONTINUE, {{HI_BODY, "<folder-listing>\n<file name=\"a\" size=\"1\"/>\n"},
                                   {HI_BODY, "<<file name=\"b\"/>"}}),
           &r),
      "a\t1\n");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(feed(response(RSP_SUCCESS, {{HI_EOB, "<file name=\"c\"/></folder-listing>"}}), &r), "");
  EXPECT_EQ(r, -1);

  char text[256];
  uint8_t byte = RSP_SUCCESS;
  obex_packet p{1, 1, &byte};
  ls_failureText(&p, 0, parser_, text, sizeof text);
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
      {"", -3, "??? - Unknown error"},              // nothing came
      {"\xa0\x00\x02", -1, "??? - Unknown error"},  // a SUCCESS cut short is no answer
      {"\x90\x00\x10", -3, "??? - Unknown error"},
      {"\xd3\x00\x10", -3, "503 - Service Unavailable"},  // its head came
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    bytes.resize(bytes.size() + 1);
    obex_packet p{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(c.bytes.size()),
                  bytes.data()};
    ls_failureText(&p, c.result, parser_, text, sizeof text);
    EXPECT_STREQ(text, c.expected) << to_hex(c.bytes);
  }
}

TEST_F(Listing, NoContinuationAfterSuccess) {
  // Port 0 is no port: a GET sent here would fail, not return 0.
  uint8_t bytes[8] = {RSP_SUCCESS, 0x00, 0x03};
  obex_packet p{sizeof bytes, 3, bytes};
  EXPECT_EQ(ls_getRecBody(&p, 0, &parser_), 0);
  EXPECT_EQ(p.len, 3u);
  EXPECT_EQ(bytes[0], RSP_SUCCESS) << "the packet was not touched";
}

TEST_F(Listing, EverySplitOfAListingPrintsTheSame) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folder-listing version=\"1.0\">\n"
      "<parent-folder/>\n<folder name=\"Pict&amp;ures\"/>\n"
      "<file name=\"caf\xc3\xa9.txt\" size=\"12\"/>\n</folder-listing>\n";
  const std::string printed = ".. directory\nPict&ures\tdirectory\ncaf\xc3\xa9.txt\t12\n";
  for (size_t chunk = 1; chunk <= xml.size(); ++chunk) {
    teardownExpat(&parser_);
    ASSERT_EQ(setupExpat(&parser_), 0);
    std::string out;
    for (size_t at = 0; at < xml.size(); at += chunk) {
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

// The one place the fixed texts are checked word for word.
TEST(FixedTexts, TelecomListingAndUsage) {
  testing::internal::CaptureStdout();
  fakeTelecom();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "..\tdirectory\ncal\tdirectory\ncal.vcs\t0\ndevinfo.txt\t0\npb\tdirectory\n"
            "pb.vcf\t0\nrtc.txt\t0\n");
  testing::internal::CaptureStdout();
  help();
  std::fflush(stdout);
  const std::string fixed =
      "vorn_ls v0.7\n\nUsage: vorn_ls <device> <filename>\n\n"
      "All arguments are compulsory and order is important. Returncodes are used to\n"
      "indicate errors.\n\n";
  std::string usage = testing::internal::GetCapturedStdout();
  EXPECT_EQ(usage.substr(0, fixed.size()), fixed) << "the options follow the fixed lines";
  EXPECT_NE(usage.find("-b RATE, --bit-rate RATE"), std::string::npos);
}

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
