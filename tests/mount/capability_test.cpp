// The free memory and the longest name of a capability object: tables of
// documents, each with what it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount/capability.h"

namespace {

// One row of the memory table: a document and what capability_memory must give for it. Where known
// is false the row still fixes the outputs, at free 0, has_total false and total 0.
struct Case {
  const char* what;
  std::string xml;
  bool known;
  uint64_t free;
  // False as soon as one counted Memory lacks Used, since a sum over only some of them would
  // understate the total; total is then expected to be 0.
  bool has_total;
  uint64_t total;
};

// Puts the text in unescaped and unchecked, so an unclosed tag in it breaks the whole document.
// The "not well-formed" rows rely on that: their Memory is still open when </General> comes.
std::string general(const std::string& inside) {
  return "<?xml version=\"1.0\"?><Capability Version=\"1.0\"><General><Manufacturer>X"
         "</Manufacturer>" + inside + "</General></Capability>";
}

// Free is summed over the Memory elements, and total is all Free plus all Used: with 100 and 50,
// then 7 and 3, free is 107 and total 107 + 53 = 160.
TEST(CapabilityMemory, Table) {
  const std::vector<Case> cases = {
      {"one memory", general("<Memory><MemType>DEV</MemType><Free>1048576</Free><Used>3145728</Used></Memory>"),
       true, 1048576, true, 4194304},
      {"two memories add up",
       general("<Memory><Free>100</Free><Used>50</Used></Memory><Memory><Free>7</Free><Used>3</Used></Memory>"),
       true, 107, true, 160},
      {"no Used: the total unknown", general("<Memory><Free>100</Free></Memory>"), true, 100, false, 0},
      {"one of two without Used", general("<Memory><Free>1</Free><Used>1</Used></Memory><Memory><Free>2</Free></Memory>"),
       true, 3, false, 0},
      {"blanks around the number", general("<Memory><Free>\n  42 \n</Free></Memory>"), true, 42, false, 0},
      {"no Memory", general(""), false, 0, false, 0},
      {"a Memory without Free", general("<Memory><Used>5</Used></Memory>"), false, 0, false, 0},
      {"not a number", general("<Memory><Free>12k</Free></Memory>"), false, 0, false, 0},
      {"negative", general("<Memory><Free>-1</Free></Memory>"), false, 0, false, 0},
      {"too large to add", general("<Memory><Free>99999999999999999999999</Free></Memory>"), false, 0, false, 0},
      {"a broken Memory is skipped, the good one counts",
       general("<Memory><Free>x</Free></Memory><Memory><Free>9</Free><Used>1</Used></Memory>"), true, 9, true, 10},
      {"Memory outside General does not count",
       "<Capability><Inbox><Memory><Free>5</Free></Memory></Inbox></Capability>", false, 0, false, 0},
      {"not well-formed", general("<Memory><Free>5</Free>"), false, 0, false, 0},
      {"empty", "", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capability_memory_info m;
    // No row expects 1, so an output left untouched shows up even where the call returns false.
    m.free = 1;  // must be reset
    EXPECT_EQ(capability_memory(c.xml, &m), c.known);
    EXPECT_EQ(m.free, c.free);
    EXPECT_EQ(m.has_total, c.has_total);
    EXPECT_EQ(m.total, c.total);
  }
}

struct NameCase {
  const char* what;
  std::string xml;
  bool known;
  // The smallest usable FileNLen, so 255 and 40 give 40. A number beyond 32 bits is capped at
  // UINT32_MAX, unlike an oversized Free, which makes its Memory count for nothing.
  uint32_t max;
};

TEST(CapabilityNameMax, Table) {
  const std::vector<NameCase> cases = {
      {"one memory", general("<Memory><Free>1</Free><FileNLen>64</FileNLen></Memory>"), true, 64},
      {"the shortest of two",
       general("<Memory><FileNLen>255</FileNLen></Memory><Memory><FileNLen>40</FileNLen></Memory>"), true,
       40},
      {"none given", general("<Memory><Free>1</Free></Memory>"), false, 0},
      {"not a number is passed over",
       general("<Memory><FileNLen>x</FileNLen></Memory><Memory><FileNLen>99</FileNLen></Memory>"), true, 99},
      {"0 takes no name: it tells nothing", general("<Memory><FileNLen>0</FileNLen></Memory>"), false, 0},
      {"beyond 32 bits", general("<Memory><FileNLen>99999999999</FileNLen></Memory>"), true, UINT32_MAX},
      {"outside General does not count",
       "<Capability><Inbox><Memory><FileNLen>5</FileNLen></Memory></Inbox></Capability>", false, 0},
      {"not well-formed", general("<Memory><FileNLen>5</FileNLen>"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As above, 7 is no row's answer; the rows without a known length expect 0.
    uint32_t max = 7;  // must be reset
    EXPECT_EQ(capability_nameMax(c.xml, &max), c.known);
    EXPECT_EQ(max, c.max);
  }
  // A FileNLen that does not read spoils none of the counts.
  capability_memory_info m;
  EXPECT_TRUE(capability_memory(general("<Memory><Free>5</Free><FileNLen>x</FileNLen></Memory>"), &m));
  EXPECT_EQ(m.free, 5u);
}

}  // namespace
