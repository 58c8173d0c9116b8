// The free memory of a capability object: a table of documents, each with
// what it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount/capability.h"

namespace {

// known is the expected return value, the rest the expected fields. Where a value is unknown the
// row expects 0.
struct Case {
  const char* what;
  std::string xml;
  bool known;
  uint64_t free;
  bool has_total;
  uint64_t total;
};

// Puts the fragment after a sibling element inside General. Rows that need another structure write
// out their own document.
std::string general(const std::string& inside) {
  return "<?xml version=\"1.0\"?><Capability Version=\"1.0\"><General><Manufacturer>X"
         "</Manufacturer>" + inside + "</General></Capability>";
}

TEST(CapabilityMemory, Table) {
  // The total is Free plus Used over the Memory elements that count: 100 + 50 + 7 + 3 = 160. A
  // valid Free without Used still adds to free but makes the whole total unknown, whereas a Memory
  // with an unreadable Free is left out entirely and does not spoil the total of the others. The
  // 23-digit number exceeds what 64 bits hold, and a document that breaks off gives nothing even
  // though a Free was already read.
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
    // Rows without a result expect 0, so returning false with m untouched would leave the 1 and
    // fail.
    m.free = 1;  // must be reset
    EXPECT_EQ(capability_memory(c.xml, &m), c.known);
    // The fields are compared even when the call returns false, so their values after a failure
    // are part of what is tested.
    EXPECT_EQ(m.free, c.free);
    EXPECT_EQ(m.has_total, c.has_total);
    EXPECT_EQ(m.total, c.total);
  }
}

}  // namespace
