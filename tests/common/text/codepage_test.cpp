// cp_convert between UTF-8, 16-bit units and single-byte code pages, and
// the name of the process code page.
#include "common/text/codepage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "common/os/uconv.h"
#include "tests/support/support.h"

namespace {

// Output buffers are filled with this byte before a conversion, so a byte that still holds it
// counts as not written. That only works while no expected output contains the same byte.
constexpr char FILL = '\x5A';

struct Converted {
  int rc;
  std::string out;  // the whole output buffer
  // Starts at -7 in counted(), a value no conversion reports, so a test that finds 0 knows the
  // call stored it.
  int32_t written;
};

// Passes the input with its explicit length, so NULs inside it and units cut in half reach the
// converter. The whole buffer comes back, which lets a test look behind the last written byte.
Converted counted(const char* from, const char* to, const std::string& in, size_t out_size) {
  Converted c{0, std::string(out_size, FILL), -7};
  c.rc = cp_convert_counted(from, to, in.data(), static_cast<int32_t>(in.size()), c.out.data(),
                            static_cast<int32_t>(out_size), &c.written);
  return c;
}

// The bytes written when the output has room to spare.
std::string converted(const char* from, const char* to, const std::string& in) {
  // Four times the input covers the largest growth in these tables: in IBM-1252 the single byte 80
  // becomes three bytes of UTF-8. The extra 8 keep the buffer non-empty for empty input.
  Converted c = counted(from, to, in, 4 * in.size() + 8);
  EXPECT_EQ(c.rc, 0) << from << " -> " << to << ": " << to_hex(in);
  // A negative count cast to size_t would be huge, and substr would then return the whole buffer,
  // fill bytes included.
  return c.out.substr(0, static_cast<size_t>(c.written < 0 ? 0 : c.written));
}

class CodepageTest : public ::testing::Test {
 protected:
  // The locale belongs to the whole process. TearDown puts "C" back even when a test switched the
  // locale itself and then failed or skipped.
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(CodepageTest, LocalCodesetNamesTheProcessCodePage) {
  cp_set_local_codeset();
  EXPECT_STREQ(local_codeset, "IBM-1208");
  if (setlocale(LC_ALL, "en_US.ISO-8859-1") == nullptr) GTEST_SKIP() << "no ISO-8859-1 locale";
  // The name is asked for again after the locale change; the check above has already run if this
  // locale is not installed.
  cp_set_local_codeset();
  EXPECT_STREQ(local_codeset, "IBM-819");
}

TEST_F(CodepageTest, MissingArgumentsOrNegativeSizeCreateNothing) {
  char in[4] = "abc";
  struct Case {
    const char* from;
    const char* to;
    const void* input;
    bool null_output;
    int32_t size;
  } cases[] = {
      {nullptr, "IBM-819", in, false, 4},         {"IBM-1208", nullptr, in, false, 4},
      {"IBM-1208", "IBM-819", nullptr, false, 4}, {"IBM-1208", "IBM-819", in, true, 4},
      {"IBM-1208", "IBM-819", in, false, -1},
  };
  for (const Case& c : cases) {
    // In the null_output case this buffer is never passed, so its check holds trivially there.
    char out[4] = {FILL, FILL, FILL, FILL};
    EXPECT_EQ(cp_convert(c.from, c.to, c.input, c.null_output ? nullptr : out, c.size), -1);
    EXPECT_EQ(std::string(out, 4), std::string(4, FILL));
  }
  int32_t written = 5;
  // Input and output may share a buffer here because a refused call writes nothing. The count goes
  // from 5 to 0, so it is reset on refusal too.
  EXPECT_EQ(cp_convert_counted("IBM-1208", "IBM-819", in, 4, in, -1, &written), -1);
  EXPECT_EQ(written, 0);
}

TEST_F(CodepageTest, UnknownCodeSetFailsAndLeavesOutputUntouched) {
  // A code set is known only by its exact "IBM-" name: "UTF-8" is refused although IBM-1208 is
  // accepted for the same encoding, and so is a valid number with a letter behind it.
  for (const char* name : {"IBM-4711", "IBM-0", "IBM-", "IBM-850x", "UTF-8", "CP850"}) {
    Converted a = counted(name, "IBM-1200", "abc", 8);
    EXPECT_EQ(a.rc, ULS_UNKNOWN_CODESET) << name;
    EXPECT_EQ(a.out, std::string(8, FILL)) << name;
    EXPECT_EQ(a.written, 0);
    Converted b = counted("IBM-1208", name, "abc", 8);
    EXPECT_EQ(b.rc, ULS_UNKNOWN_CODESET) << name;
    EXPECT_EQ(b.out, std::string(8, FILL)) << name;
  }
}

TEST_F(CodepageTest, NamePaddedWithNulsComesThroughWhole) {
  // 10 characters and 246 NULs make 256 bytes. NULs are converted like other characters, and as
  // each stays one byte the output fits exactly and the result is 0, not ULS_BUFFERFULL.
  std::string in = "folder.jpg" + std::string(246, '\0');
  std::string out(256, FILL);
  EXPECT_EQ(cp_convert("IBM-1208", "IBM-819", in.data(), out.data(), 256), 0);
  EXPECT_EQ(out, in);
}

// Each input byte of a single-byte code page gives one unit of two bytes, so
// an output of `size` bytes takes the first size / 2 units.
TEST_F(CodepageTest, FullOutputHoldsTheUnitsThatFitted) {
  std::string in(256, '\0');
  for (size_t i = 0; i < 200; ++i) in[i] = static_cast<char>('a' + i % 26);
  std::string out(256, FILL);
  // The one size counts for input and output alike: 256 input bytes would need 512, so 128 units
  // fit.
  EXPECT_EQ(cp_convert("IBM-819", "IBM-1200", in.data(), out.data(), 256), ULS_BUFFERFULL);
  for (size_t k = 0; k < 128; ++k) {
    ASSERT_EQ(out[2 * k], in[k]) << k;
    ASSERT_EQ(out[2 * k + 1], '\0') << k;
  }
}

TEST_F(CodepageTest, RoundTripsBetweenUtf8UnitsAndSingleByteCodePages) {
  struct Case {
    const char* codeset;
    // Literals are split where a hex digit follows an escape, since "\xDFe" would be read as one
    // escape.
    std::string local;
    std::string utf8;
  } cases[] = {
      {"IBM-819",
       "Gr\xFC\xDF"
       "e \xE9t\xE9",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xC3\xA9t\xC3\xA9"},
      {"IBM-850",
       "Gr\x81\xE1"
       "e \x82t\x82",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xC3\xA9t\xC3\xA9"},
      {"IBM-1252", "\x80 5", "\xE2\x82\xAC 5"},
      {"IBM-1200", std::string("G\0r\0\xFC\0", 6), "Gr\xC3\xBC"},
      {"IBM-1208", "a.txt", "a.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(converted(c.codeset, "IBM-1208", c.local)), to_hex(c.utf8)) << c.codeset;
    EXPECT_EQ(to_hex(converted("IBM-1208", c.codeset, c.utf8)), to_hex(c.local)) << c.codeset;
    std::string units = converted(c.codeset, "IBM-1200", c.local);
    EXPECT_EQ(to_hex(converted("IBM-1200", c.codeset, units)), to_hex(c.local)) << c.codeset;
  }
}

TEST_F(CodepageTest, CharacterOutsideTheBasicPlaneIsASurrogatePair) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  std::string units = converted("IBM-1208", "IBM-1200", "a" + grin);
  // 1F600 less 10000 is F600; its upper ten bits give D83D and its lower ten DE00, each stored low
  // byte first.
  EXPECT_EQ(to_hex(units), "61 00 3d d8 00 de");
  EXPECT_EQ(converted("IBM-1200", "IBM-1208", units), "a" + grin);
  // A code page without it writes one '?' for the whole pair.
  EXPECT_EQ(converted("IBM-1200", "IBM-850", units), "a?");
}

// A substitution counts as success, as converted() expects 0. It is made per character, not per
// byte: the three bytes of the euro sign give one '?'.
TEST_F(CodepageTest, CharacterTheTargetLacksBecomesQuestionMark) {
  EXPECT_EQ(converted("IBM-1208", "IBM-819",
                      "a\xE2\x82\xAC"
                      "b"),
            "a?b");                                                               // euro sign
  EXPECT_EQ(converted("IBM-1208", "IBM-850", "\xE6\x97\xA5\xE6\x9C\xAC"), "??");  // 日本
}

TEST_F(CodepageTest, InvalidOrCutInputFailsAndLeavesOutputUntouched) {
  struct Case {
    const char* from;
    std::string in;
  } cases[] = {
      {"IBM-1208", "ab\xC3"},          // cut inside a 2-byte character
      {"IBM-1208", "ab\xF0\x9F\x98"},  // cut inside a 4-byte character
      {"IBM-1208",
       "a\xFF"
       "b"},                          // no UTF-8 at all
      {"IBM-1208", "a\xED\xA0\x80"},  // a surrogate written as UTF-8
      {"IBM-1200", std::string("a\0\0\xD8"
                               "b\0",
                               6)},          // lone high surrogate
      {"IBM-1200", std::string("a\0b", 3)},  // half a unit
  };
  for (const Case& c : cases) {
    // 16 bytes are more than any of these inputs needs, so the failure cannot come from a full
    // buffer. Even the valid "ab" before the bad bytes must not show up in the output.
    Converted r = counted(c.from, "IBM-1200", c.in, 16);
    EXPECT_EQ(r.rc, ULS_ILLEGALSEQUENCE) << to_hex(c.in);
    EXPECT_EQ(r.out, std::string(16, FILL)) << to_hex(c.in);
    EXPECT_EQ(r.written, 0);
  }
}

TEST_F(CodepageTest, CountedConversionReportsBytesWritten) {
  Converted all = counted("IBM-1208", "IBM-1200",
                          "Gr\xC3\xBC\xC3\x9F"
                          "e",
                          64);
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.written, 10);
  // Five characters give ten bytes, and no terminator is added behind them.
  EXPECT_EQ(all.out[10], FILL);
  // Room for "a" and half of the e-acute: the output stops at "a".
  Converted full = counted("IBM-1208", "IBM-1208", "a\xC3\xA9", 2);
  EXPECT_EQ(full.rc, ULS_BUFFERFULL);
  EXPECT_EQ(full.written, 1);
  // Unlike bad input, a full buffer keeps what fitted, but never part of a character.
  EXPECT_EQ(full.out, std::string("a") + FILL);
}

TEST_F(CodepageTest, EmptyNameIsTheProcessCodePageAndSizeZeroConvertsNothing) {
  // This needs the UTF-8 locale from SetUp: read as IBM-819, the two bytes would be two characters
  // and come out as four bytes.
  EXPECT_EQ(converted("", "IBM-1208", "\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(converted("IBM-1208", "", "\xC3\xA9"), "\xC3\xA9");
  char out[2] = {FILL, FILL};
  EXPECT_EQ(cp_convert("IBM-1208", "IBM-1200", "", out, 0), 0);
  EXPECT_EQ(out[0], FILL);
}

}  // namespace
