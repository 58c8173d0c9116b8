// The shared command-line parser, the progress texts and the listing
// reader's helpers, driven directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/tools/listing.h"
#include "common/tools/path.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "tests/support/program_support.h"

namespace {

int wrong_counts = 0;
// Prints one fixed word to standard output, so a row whose expected output is "USAGE\n" shows that
// cli_parse called this hook.
void usage() { std::printf("USAGE\n"); }
// Echoes the argc it is handed. That count takes in the program name and the options: {"-q",
// "dev"} becomes three words with "vorn_test" in front, so the row expects "WRONG 3".
void wrong_count(int argc) {
  ++wrong_counts;
  std::printf("WRONG %d\n", argc);
}

// Keys share one char space with the short letters, so these two must differ from 'o', 'r' and the
// 0 that ends the table. cli_given and cli_value look the options up by these keys.
constexpr char OPT_JSON = 1;  // long-only options
constexpr char OPT_ZONE = 2;
// Covers the three shapes an option can have: letter and long name, letter only (null name), long
// name only. The options -q, -b, -h and -V are missing here though the rows below use them, so
// cli_parse has to know them by itself. The entry with key 0 ends the table.
const cli_option OPTIONS[] = {{'o', "output", true},   {'r', nullptr, false},
                              {OPT_JSON, "json", false}, {OPT_ZONE, "zone", true},
                              {0, nullptr, false}};
// Under every usage error's line.
const std::string TRY = "Try 'vorn_test --help'.\n";

// The 2 counts DEVICE as well: "dev" alone is refused with the PATH message, "dev a" is accepted.
// The closing 7 is the status for a wrong count, chosen apart from the 1 of a usage error so that
// the rows can tell the two ends from each other.
const cli_program PROGRAM = {"vorn_test",         OPTIONS,     2, CLI_NO_LIMIT, usage,
                             "A PATH is needed.", wrong_count, 7};

// The words stay alive with the result, which points into them.
struct Parsed {
  int result = -1;
  // Starts at -1, a value no row expects, so a status that cli_parse failed to set cannot pass for
  // a real one.
  int status = -1;
  cli_args args;
  std::string out, err;
  // Moving a Parsed keeps the strings where they are, but a copy's argv would still point into the
  // strings of the object it was copied from. Pass it on by move or reference.
  std::vector<std::string> words;
  std::vector<char*> argv;
};

// Builds an argument vector as main would get it, runs cli_parse on it with both output streams
// captured, and returns everything the tests compare.
Parsed parse(std::vector<std::string> words) {
  Parsed p;
  p.words = std::move(words);
  // The name goes in before any pointer is taken: inserting shifts or reallocates the strings,
  // which would leave earlier pointers dangling.
  p.words.insert(p.words.begin(), "vorn_test");
  for (auto& w : p.words) p.argv.push_back(w.data());
  // C promises main a null pointer at argv[argc]. It is not counted in argc, which is taken from
  // the words.
  p.argv.push_back(nullptr);
  auto& argv = p.argv;
  auto& words_ = p.words;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.result = cli_parse(&PROGRAM, static_cast<int>(words_.size()), argv.data(), &p.args, &p.status);
  // The hooks print through stdio's buffer, so it is emptied into the capture before the text is
  // read.
  std::fflush(stdout);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// Each row pairs a command line with the state it must leave behind. A rate of 0 stands for no -b,
// a null output for no -o, and tree for -r.
TEST(Options, AcceptedCommandLines) {
  struct {
    std::vector<std::string> words;
    bool quiet;
    uint32_t rate;
    const char* output;
    bool tree;
    std::vector<std::string> operands;  // DEVICE first
  } const cases[] = {
      {{"dev", "a"}, false, 0, nullptr, false, {"dev", "a"}},
      {{"-q", "-b", "115200", "dev", "a", "b"}, true, 115200, nullptr, false, {"dev", "a", "b"}},
      {{"--quiet", "--bit-rate=9600", "dev", "a"}, true, 9600, nullptr, false, {"dev", "a"}},
      {{"-rq", "dev", "a"}, true, 0, nullptr, true, {"dev", "a"}},
      {{"-o", "x", "dev", "a"}, false, 0, "x", false, {"dev", "a"}},
      {{"-ox", "dev", "a"}, false, 0, "x", false, {"dev", "a"}},
      {{"--output", "-", "dev", "a"}, false, 0, "-", false, {"dev", "a"}},
      // Options anywhere before "--", the operands in their order.
      {{"dev", "-q", "a", "-r"}, true, 0, nullptr, true, {"dev", "a"}},
      {{"dev", "a", "-o", "x", "b"}, false, 0, "x", false, {"dev", "a", "b"}},
      {{"dev", "a", "--bit-rate=9600", "b"}, false, 9600, nullptr, false, {"dev", "a", "b"}},
      // A value is never an operand, also one that looks like an option.
      {{"dev", "-o", "-r", "a"}, false, 0, "-r", false, {"dev", "a"}},
      // "--" ends the options: a path that begins with '-' comes after it.
      {{"dev", "--", "-r", "--help"}, false, 0, nullptr, false, {"dev", "-r", "--help"}},
      {{"-q", "--", "-dev", "a"}, true, 0, nullptr, false, {"-dev", "a"}},
      {{"dev", "-r", "--", "--", "-"}, false, 0, nullptr, true, {"dev", "--", "-"}},
      // "-" is a name (standard output for -o, else an operand).
      {{"-", "a"}, false, 0, nullptr, false, {"-", "a"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    Parsed p = parse(c.words);
    // Stops the test at the first refused row, since the checks below read args, which only an
    // accepted line fills as expected.
    ASSERT_EQ(p.result, CLI_RUN) << line << p.err;
    EXPECT_EQ(p.out + p.err, "") << line;
    EXPECT_EQ(p.args.quiet, c.quiet) << line;
    EXPECT_EQ(p.args.bit_rate, c.rate) << line;
    // Compares presence first, so an option that was not given is told apart from one with a wrong
    // value.
    EXPECT_EQ(cli_value(&p.args, 'o') == nullptr, c.output == nullptr) << line;
    if (c.output != nullptr) {
      EXPECT_STREQ(cli_value(&p.args, 'o'), c.output) << line;
    }
    EXPECT_EQ(cli_given(&p.args, 'r'), c.tree) << line;
    // The parser keeps DEVICE apart from the other operands, so the list is put together again
    // here: "dev a b" gives device "dev" and an operand_count of 2.
    std::vector<std::string> got{p.args.device};
    for (int i = 0; i < p.args.operand_count; ++i) got.push_back(p.args.operands[i]);
    EXPECT_EQ(got, c.operands) << line;
  }
}

// Help and version end the run with status 0 even where DEVICE is absent, so they are answered
// before the operands are counted. In "-qx" the error names only the letter that is unknown, not
// the whole word.
TEST(Options, CommandLinesThatEndTheRun) {
  struct {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  } const cases[] = {
      {{"-h"}, 0, "USAGE\n", ""},
      {{"--help", "dev", "a"}, 0, "USAGE\n", ""},
      {{"-V"}, 0, std::string("vorn_test ") + VORN_VERSION + "\n", ""},
      {{"dev", "a", "--help"}, 0, "USAGE\n", ""},
      {{"-x", "dev", "a"}, 1, "", "ERR: Unknown option -x.\n" + TRY},
      {{"-qx", "dev", "a"}, 1, "", "ERR: Unknown option -x.\n" + TRY},
      {{"dev", "a", "-x"}, 1, "", "ERR: Unknown option -x.\n" + TRY},
      {{"--bogus", "dev", "a"}, 1, "", "ERR: Unknown option --bogus.\n" + TRY},
      {{"--quiet=1", "dev", "a"}, 1, "", "ERR: Unknown option --quiet=1.\n" + TRY},
      {{"-b"}, 1, "", "ERR: Option -b needs a value.\n" + TRY},
      {{"dev", "a", "-o"}, 1, "", "ERR: Option -o needs a value.\n" + TRY},
      {{"--output"}, 1, "", "ERR: Option --output needs a value.\n" + TRY},
      {{"-b", "12345", "dev", "a"}, 1, "", unknown_rate_line("12345")},
      {{"-b", "fast", "dev", "a"}, 1, "", unknown_rate_line("fast")},
      {{"-b", "", "dev", "a"}, 1, "", unknown_rate_line("")},
      {{}, 7, "WRONG 1\n", "ERR: A DEVICE is needed.\n"},
      {{"dev"}, 7, "WRONG 2\n", "ERR: A PATH is needed.\n"},
      {{"-q", "dev"}, 7, "WRONG 3\n", "ERR: A PATH is needed.\n"},
      {{"dev", "-q"}, 7, "WRONG 3\n", "ERR: A PATH is needed.\n"},
      {{"dev", "--"}, 7, "WRONG 3\n", "ERR: A PATH is needed.\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    Parsed p = parse(c.words);
    // CLI_EXIT is expected for good and bad ends alike; only the status tells them apart.
    EXPECT_EQ(p.result, CLI_EXIT) << line;
    EXPECT_EQ(p.status, c.status) << line;
    EXPECT_EQ(p.out, c.out) << line;
    EXPECT_EQ(p.err, c.err) << line;
  }
}

// Options with a long name only: given by it alone, their key never a
// letter of a "-x" word.
TEST(Options, LongOnlyOptions) {
  // The "-\x01" row spells OPT_JSON's own key as a short letter, and it must be refused although
  // the table holds that key.
  struct {
    std::vector<std::string> words;
    int result;
    bool json;
    const char* zone;
    std::string err;
  } const cases[] = {
      {{"--json", "dev", "a"}, CLI_RUN, true, nullptr, ""},
      {{"--zone", "Europe/Berlin", "dev", "a"}, CLI_RUN, false, "Europe/Berlin", ""},
      {{"--zone=UTC", "--json", "-r", "dev", "a"}, CLI_RUN, true, "UTC", ""},
      {{"dev", "a"}, CLI_RUN, false, nullptr, ""},
      {{"-\x01", "dev", "a"}, CLI_EXIT, false, nullptr, "ERR: Unknown option -\x01.\n" + TRY},
      {{"--json=1", "dev", "a"}, CLI_EXIT, false, nullptr, "ERR: Unknown option --json=1.\n" + TRY},
      {{"--zone"}, CLI_EXIT, false, nullptr, "ERR: Option --zone needs a value.\n" + TRY},
      {{"dev", "a", "--json"}, CLI_RUN, true, nullptr, ""},
      {{"dev", "--", "a", "--json"}, CLI_RUN, false, nullptr, ""},  // an operand after "--"
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, c.result) << line;
    EXPECT_EQ(p.err, c.err) << line;
    // In the refused rows json and zone are mere fillers, so they are not compared.
    if (c.result != CLI_RUN) continue;
    EXPECT_EQ(cli_given(&p.args, OPT_JSON), c.json) << line;
    EXPECT_EQ(cli_value(&p.args, OPT_ZONE) == nullptr, c.zone == nullptr) << line;
    if (c.zone != nullptr) {
      EXPECT_STREQ(cli_value(&p.args, OPT_ZONE), c.zone) << line;
    }
  }
}

// An option given again keeps every value in order (vorn_backup --folder),
// the other options' values apart; past the bound the kept ones stay and
// cli_values says some were lost.
TEST(Options, RepeatedValuesInOrder) {
  // Mixes the spellings "--zone A", "--zone=B", "-o x" and "-oy" and puts operands between them,
  // so the order kept has to be that of the command line for each key.
  Parsed p = parse({"--zone", "A", "-o", "x", "dev", "--zone=B", "a", "-oy", "--zone", "C"});
  ASSERT_EQ(p.result, CLI_RUN) << p.err;
  std::vector<const char*> zones, outputs;
  EXPECT_TRUE(cli_values(&p.args, OPT_ZONE, &zones));
  EXPECT_TRUE(cli_values(&p.args, 'o', &outputs));
  // Turned into strings so that the texts are compared, not the pointers.
  EXPECT_EQ(std::vector<std::string>(zones.begin(), zones.end()),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(std::vector<std::string>(outputs.begin(), outputs.end()),
            (std::vector<std::string>{"x", "y"}));
  // The single-value lookup gives the last value, here the C of A, B, C.
  EXPECT_STREQ(cli_value(&p.args, OPT_ZONE), "C");
  std::vector<std::string> many = {"dev", "a"};
  // The <= makes one value more than the bound, numbered from 0, so exactly the last one is lost.
  for (int k = 0; k <= CLI_VALUES_KEPT; ++k) many.push_back("--zone=" + std::to_string(k));
  Parsed q = parse(many);
  // Too many values are no usage error: the parse succeeds, and a caller learns of the loss only
  // from the result of cli_values.
  ASSERT_EQ(q.result, CLI_RUN);
  EXPECT_FALSE(cli_values(&q.args, OPT_ZONE, &zones));
  // The vector still held A, B and C from above; this size and the "0" in front show that
  // cli_values replaces the contents instead of appending.
  ASSERT_EQ(zones.size(), static_cast<size_t>(CLI_VALUES_KEPT));
  EXPECT_STREQ(zones.front(), "0");
}

// One leading slash is dropped and one trailing slash is allowed, so "/a/b" leaves "a/b" and
// "a/b/" stays whole, while a second slash in either place makes an empty name. Only the exact
// names "." and ".." are refused; "..." is an ordinary name.
TEST(Options, PathChecks) {
  struct {
    const char* path;
    int check;
    const char* rest;
  } const cases[] = {
      {"", PATH_OK, ""},         {"/", PATH_OK, ""},       {"/a/b", PATH_OK, "a/b"},
      {"a/b/", PATH_OK, "a/b/"}, {"...", PATH_OK, "..."},  {".a/b.", PATH_OK, ".a/b."},
      {"//a", PATH_EMPTY_NAME, ""},   {"a//b", PATH_EMPTY_NAME, ""}, {"a/b//", PATH_EMPTY_NAME, ""},
      {".", PATH_DOT_NAME, ""},       {"a/..", PATH_DOT_NAME, ""},   {"/../a", PATH_DOT_NAME, ""},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a pointer left by the row before cannot satisfy the check.
    const char* rest = nullptr;
    EXPECT_EQ(cli_checkPath(c.path, &rest), c.check) << c.path;
    if (c.check == PATH_OK) {
      EXPECT_STREQ(rest, c.rest) << c.path;
    }
  }
}

TEST(ProgressTexts, SizesAndDurations) {
  char text[64];
  // Units step by 1024: 1023 stays in bytes, and 1536 / 1024 gives 1.5 KiB. The ull suffix matters
  // because 3 << 30 does not fit a 32-bit int.
  const std::pair<uint64_t, const char*> sizes[] = {{0, "0 B"},           {1023, "1023 B"},
                                                    {1024, "1.0 KiB"},    {1536, "1.5 KiB"},
                                                    {2097152, "2.0 MiB"}, {3ull << 30, "3.0 GiB"}};
  for (const auto& [bytes, want] : sizes) {
    progress_formatSize(bytes, text, sizeof text);
    EXPECT_STREQ(text, want) << bytes;
  }
  // Given in milliseconds. 183000 is 183 s, or 3 * 60 + 3; 7260000 is 7260 s, or 2 * 3600 + 60,
  // shown without seconds. 1499 shows that the tenths seen at 400 are gone above one second.
  const std::pair<uint64_t, const char*> durations[] = {{400, "0.4 s"},
                                                        {1499, "1 s"},
                                                        {59400, "59 s"},
                                                        {183000, "3 min 3 s"},
                                                        {7260000, "2 h 1 min"}};
  for (const auto& [ms, want] : durations) {
    progress_formatDuration(ms, text, sizeof text);
    EXPECT_STREQ(text, want) << ms;
  }
}

TEST(ListingNames, LocalNamesAndPrintableNames) {
  // The literal is split before "b" because a hex escape takes in all hex digits that follow, and
  // "\x85b" would be read as one number. The two bytes c2 85 are the control character U+0085 in
  // UTF-8.
  for (const char* bad : {"", ".", "..", "a/b", "/", "a\nb", "a\rb", "a\x7f",
                          "a\xc2\x85"
                          "b",
                          "\x1b[2J"})
    EXPECT_NE(path_checkName(bad), PATH_NAME_OK) << bad;
  // Bytes above 0x7f are no reason to refuse a name: an accented letter and the no-break space
  // U+00A0 pass.
  for (const char* good : {"...", ".a", "a b", "caf\xc3\xa9", "\xc2\xa0nbsp"})
    EXPECT_EQ(path_checkName(good), PATH_NAME_OK) << good;
  EXPECT_EQ(listing_printable("a\nb\x1b\x7f\xc2\x85\xc2\xa9"), "a?b???\xc2\xa9");
}

TEST(ListingNames, AShownNameIsPrintableAndAtMost200Characters) {
  const std::string e_acute = "\xc3\xa9";
  std::string long_accented;
  // 201 characters of two bytes each make 402 bytes. The limit counts characters, so 200 of them,
  // 400 bytes, stay ahead of the ellipsis; a name of exactly 200 gets none.
  for (int i = 0; i < 201; ++i) long_accented += e_acute;
  const struct {
    std::string name, shown;
  } cases[] = {
      {"a\nERR: forged line", "a?ERR: forged line"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "\xe2\x80\xa6"},
      // Cut between characters, never inside one.
      {long_accented, long_accented.substr(0, 400) + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_shown(c.name), c.shown) << c.name.size();
}

// A phone's listing is bounded: its size, its entries, each value. Past a
// bound the reader takes nothing more and says which bound it was.
TEST(ListingReader, BoundsOnWhatAPhoneMaySend) {
  // The root element is left open, so the pieces fed after it are still inside the listing.
  const std::string head = "<?xml version=\"1.0\"?>\n<folder-listing>";
  const struct {
    const char* what;
    std::string piece;  // fed after the head again and again
    size_t times;
    int bound;
  } cases[] = {
      {"more than 16 MiB", "<!--" + std::string(1024 * 1024, 'c') + "-->", 17,
       BOUND_LISTING_BYTES},
      {"more than 1000000 entries", "<file/>", 1000001, BOUND_LISTING_ENTRIES},
      {"a name above 64 KiB", "<file name=\"" + std::string(64 * 1024 + 1, 'n') + "\"/>", 1,
       BOUND_VALUE_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<listing_entry> entries;
    listing_reader reader;
    ASSERT_EQ(listing_begin(&reader, &entries), 0);
    int r = listing_feed(&reader, head.data(), head.size(), false);
    std::string all;
    // r carries the first failure through both loops, so feeding stops at the piece that crossed
    // the bound.
    for (size_t i = 0; i < c.times && r == 0; ++i) all += c.piece;
    // In pieces of at most 1 MiB, as packets would bring them.
    for (size_t at = 0; at < all.size() && r == 0; at += 1024 * 1024)
      r = listing_feed(&reader, all.data() + at, std::min<size_t>(1024 * 1024, all.size() - at),
                       false);
    EXPECT_EQ(r, VR_BOUND);
    EXPECT_EQ(reader.bound, c.bound);
    // The bound is sticky: a later small piece and the finish both report it again.
    EXPECT_EQ(listing_feed(&reader, "<file/>", 7, false), VR_BOUND) << "nothing more";
    EXPECT_EQ(listing_finish(&reader), VR_BOUND);
    EXPECT_EQ(listing_error(&reader), "") << "a bound is no parse error";
    EXPECT_LE(entries.size(), MAX_LISTING_ENTRIES);
    // The reader is ended after a failure as well as after a full read, once for each
    // listing_begin.
    listing_end(&reader);
  }
}

TEST(ListingReader, EverySplitGivesTheSameEntries) {
  // Holds what must not become an entry: the parent folder, a file without a name, and a "folders"
  // element whose name merely starts like "folder".
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<folder-listing>\n<parent-folder/>\n"
      "<folder name=\"Pictures\"/><file name=\"a&lt;b.jpg\" size=\"3\"/>"
      "<file size=\"1\"/><folders name=\"no\"/></folder-listing>\n";
  // Sizes run from single bytes to the whole text, so tags, attribute values and the "&lt;" entity
  // get cut at many places, and the reader has to carry its state from one piece to the next.
  for (size_t chunk = 1; chunk <= xml.size(); ++chunk) {
    std::vector<listing_entry> entries;
    listing_reader reader;
    ASSERT_EQ(listing_begin(&reader, &entries), 0);
    for (size_t at = 0; at < xml.size(); at += chunk) {
      ASSERT_EQ(listing_feed(&reader, xml.data() + at, std::min(chunk, xml.size() - at), false), 0);
    }
    EXPECT_EQ(listing_finish(&reader), 0);
    listing_end(&reader);
    // Asserted before the entries are indexed, as a shorter vector would be read past its end.
    ASSERT_EQ(entries.size(), 2u) << chunk << ": the entry without a name is none to fetch";
    EXPECT_EQ(entries[0].name, "Pictures");
    EXPECT_TRUE(entries[0].folder);
    EXPECT_EQ(entries[1].name, "a<b.jpg");
    EXPECT_FALSE(entries[1].folder);
  }
  std::vector<listing_entry> entries;
  listing_reader reader;
  ASSERT_EQ(listing_begin(&reader, &entries), 0);
  // Malformed XML gives -1 from the feed itself, before listing_finish, and unlike a bound it
  // leaves a text in listing_error.
  EXPECT_EQ(listing_feed(&reader, "<a><b></a>", 10, false), -1);
  EXPECT_EQ(listing_error(&reader), "mismatched tag at line 1");
  listing_end(&reader);
}

}  // namespace
