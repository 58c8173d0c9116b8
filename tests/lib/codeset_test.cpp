// The host's code set (vorn_options.codeset): each entry's local name in
// it, whichever way the entry comes (a listing, one in memory, a stat, the
// walk); names that can name no local file without one; the API's paths
// UTF-8 all the same; an unknown code set refused before the line is used;
// and vorn_name_to_utf8, the way back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

const std::string UBER_UTF8 = "\xc3\xbc" "ber.txt";  // "über.txt"
const std::string UBER_LATIN1 = "\xfc" "ber.txt";
const std::string KANJI_UTF8 = "\xe6\x97\xa5\xe6\x9c\xac.txt";  // two characters Latin-1 lacks

// Each entry as "name -> local name" ("-" for none).
struct Seen {
  std::vector<std::string> lines;
};

std::string line_of(const vorn_entry* e) {
  return std::string(e->name) + " -> " + (e->local_name != nullptr ? e->local_name : "-");
}

int seen_entry(void* context, const vorn_entry* e) {
  static_cast<Seen*>(context)->lines.push_back(line_of(e));
  return 0;
}

int seen_walked(void* context, const char* /*path*/, const vorn_entry* e, int /*depth*/) {
  return seen_entry(context, e);
}

class Codeset : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
  }
  void TearDown() override { vorn_close(session_); }
  void open(const char* codeset) {
    vorn_options o = vorn_options_init();
    o.codeset = codeset;
    ASSERT_EQ(vorn_open(phone_->device().c_str(), &o, &session_), VORN_OK)
        << vorn_status_text(session_);
  }
  vorn_session* session_ = nullptr;
};

TEST_F(Codeset, EveryEntryCarriesItsNameInTheSessionsCodeSet) {
  plant(root_, {{UBER_UTF8, "u"}, {KANJI_UTF8, "k"}});
  struct Case {
    const char* codeset;
    std::vector<std::string> lines;  // sorted: über first
  } const cases[] = {
      {"ISO-8859-1", {UBER_UTF8 + " -> " + UBER_LATIN1, KANJI_UTF8 + " -> ??.txt"}},
      {nullptr, {UBER_UTF8 + " -> " + UBER_UTF8, KANJI_UTF8 + " -> " + KANJI_UTF8}},
      {"utf8", {UBER_UTF8 + " -> " + UBER_UTF8, KANJI_UTF8 + " -> " + KANJI_UTF8}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeset != nullptr ? c.codeset : "NULL");
    open(c.codeset);
    Seen listed;
    ASSERT_EQ(vorn_list(session_, "/", seen_entry, &listed), VORN_OK) << vorn_status_text(session_);
    std::vector<std::string> lines = listed.lines;
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines, c.lines);
    Seen walked;
    ASSERT_EQ(vorn_walk(session_, "/", seen_walked, &walked), VORN_OK);
    EXPECT_EQ(walked.lines, listed.lines);
    const vorn_entry* const* entries = nullptr;
    size_t count = 0;
    ASSERT_EQ(vorn_list_alloc(session_, "/", &entries, &count), VORN_OK);
    std::vector<std::string> in_memory;
    for (size_t i = 0; i < count; ++i) in_memory.push_back(line_of(entries[i]));
    vorn_entries_free(entries);
    EXPECT_EQ(in_memory, listed.lines);
    // The path is UTF-8 whatever the code set: the phone's name.
    const vorn_entry* e = nullptr;
    ASSERT_EQ(vorn_stat(session_, UBER_UTF8.c_str(), &e), VORN_OK) << vorn_status_text(session_);
    EXPECT_EQ(line_of(e), c.lines.front());
    vorn_close(session_);
    session_ = nullptr;
  }
}

// A host's name is no path of the API: Latin-1 bytes are not UTF-8.
TEST_F(Codeset, PathsStayUtf8InAnyCodeSet) {
  plant(root_, {{UBER_UTF8, "u"}});
  start();
  open("ISO-8859-1");
  EXPECT_EQ(vorn_get(session_, UBER_LATIN1.c_str(), nullptr, nullptr), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_get(session_, UBER_UTF8.c_str(), nullptr, nullptr), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(request_names(transcript()), (std::vector<std::string>{UBER_UTF8}));
}

// A listed name that could take a host outside its folder, or that no
// file can have, has no local name: the host passes over it.
TEST_F(Codeset, NamesThatCanNameNoLocalFileHaveNoLocalName) {
  for (const HostileName& h : hostile_names()) {
    if (h.utf8.empty()) continue;  // the library hands out no entry without a name
    SCOPED_TRACE(h.label);
    start_script({"auto", hostile_listing(h)});
    open("ISO-8859-1");
    Seen listed;
    ASSERT_EQ(vorn_list(session_, "/", seen_entry, &listed), VORN_OK) << vorn_status_text(session_);
    EXPECT_EQ(listed.lines, (std::vector<std::string>{h.utf8 + " -> -", h.utf8 + " -> -",
                                                      "sub -> sub", "ok.txt -> ok.txt"}));
    vorn_close(session_);
    session_ = nullptr;
  }
}

TEST_F(Codeset, AnUnknownCodeSetIsRefusedBeforeTheLineIsUsed) {
  start();
  vorn_options o = vorn_options_init();
  o.codeset = "KOI9-X";
  EXPECT_EQ(vorn_open(phone_->device().c_str(), &o, &session_), VORN_ERR_INVALID);
  EXPECT_STREQ(vorn_status_text(session_), "Unknown code set KOI9-X.");
  EXPECT_TRUE(transcript().empty()) << "the line was never used";
}

TEST(NameToUtf8, ConvertsAHostsNameOrSaysWhyNot) {
  char big[64];
  struct Case {
    const char* what;
    const char* codeset;
    const char* local;
    size_t size;  // of `big` used
    int result;
    std::string out;
  } const cases[] = {
      {"Latin-1", "ISO-8859-1", "\xfc" "ber", sizeof big, VORN_OK, "\xc3\xbc" "ber"},
      {"a path", "ISO-8859-1", "a/\xe9t\xe9", sizeof big, VORN_OK, "a/\xc3\xa9t\xc3\xa9"},
      {"UTF-8 kept", nullptr, "\xc3\xbc" "ber", sizeof big, VORN_OK, "\xc3\xbc" "ber"},
      {"empty", "ISO-8859-1", "", sizeof big, VORN_OK, ""},
      {"not UTF-8", nullptr, "\xfc" "ber", sizeof big, VORN_ERR_INVALID, ""},
      {"not UTF-8 by name", "UTF-8", "\xfc", sizeof big, VORN_ERR_INVALID, ""},
      {"an unknown code set", "KOI9-X", "a", sizeof big, VORN_ERR_INVALID, ""},
      {"just fits", "ISO-8859-1", "\xfc", 3, VORN_OK, "\xc3\xbc"},
      {"one byte short", "ISO-8859-1", "\xfc", 2, VORN_ERR_TOOLONG, ""},
      {"no room", "ISO-8859-1", "a", 0, VORN_ERR_INVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(big, 'x', sizeof big);
    big[sizeof big - 1] = '\0';
    EXPECT_EQ(vorn_name_to_utf8(c.codeset, c.local, big, c.size), c.result);
    if (c.size == 0)
      EXPECT_EQ(big[0], 'x') << "nothing written";
    else
      EXPECT_EQ(std::string(big), c.out);
  }
  EXPECT_EQ(vorn_name_to_utf8(nullptr, nullptr, big, sizeof big), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_name_to_utf8(nullptr, "a", nullptr, 4), VORN_ERR_INVALID);
}

}  // namespace
