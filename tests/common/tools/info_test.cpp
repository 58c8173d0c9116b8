// What a phone says of itself, read: the capability object's memories and
// name rules (malformed, huge or over-long ones give nothing), AT*EMEM's
// line, and the texts of the identity commands.
#include "common/tools/info.h"

#include <gtest/gtest.h>

#include <string>

#include "common/tools/action.h"
#include "common/tools/path.h"

namespace {

std::string memory_xml(const std::string& inside) {
  return "<?xml version=\"1.0\"?><Capability><General>" + inside + "</General></Capability>";
}

TEST(ToolsInfo, TheCapabilityGivesEachMemoryAndItsNameRules) {
  phone_info info;
  ASSERT_TRUE(info_readCapability(
      memory_xml("<Memory><MemType>DEV</MemType><Free> 1024 </Free><Used>2048</Used>"
                 "<FileNLen>64</FileNLen></Memory>"
                 "<Memory><MemType>MMC</MemType><Free>7</Free><CaseSenN/>"
                 "<FileNLen>x</FileNLen></Memory>"
                 "<Memory><Used>-1</Used></Memory>"),
      &info));
  EXPECT_TRUE(info.capability);
  ASSERT_EQ(info.memory.size(), 3u);
  const info_memory& dev = info.memory[0];
  EXPECT_EQ(dev.type, "DEV");
  EXPECT_TRUE(dev.has_free && dev.has_used && dev.has_name_limit);
  EXPECT_EQ(dev.free, 1024u);
  EXPECT_EQ(dev.used, 2048u);
  EXPECT_EQ(dev.name_limit, 64u);
  EXPECT_FALSE(dev.case_sensitive);
  const info_memory& mmc = info.memory[1];
  EXPECT_TRUE(mmc.has_free);
  EXPECT_FALSE(mmc.has_used);
  EXPECT_FALSE(mmc.has_name_limit) << "a FileNLen that does not read is not given";
  EXPECT_TRUE(mmc.case_sensitive);
  EXPECT_FALSE(info.memory[2].has_used) << "no negative count";
  EXPECT_EQ(info.memory[2].type, "");
}

// Whatever the phone sends, a capability that is not one within the bounds
// gives no value at all.
TEST(ToolsInfo, ABrokenOrHugeCapabilityGivesNothing) {
  std::string many;
  for (size_t i = 0; i <= INFO_MEMORY_MAX; ++i) many += "<Memory><Free>1</Free></Memory>";
  const std::string rows[] = {
      "",
      "<Capability><General><Memory><Free>1</Free></Memory>",  // cut
      "not xml at all",
      memory_xml(many),
      memory_xml("<Memory><MemType>" + std::string(INFO_TEXT_MAX + 1, 'x') +
                 "</MemType></Memory>"),
      memory_xml("<Memory><Free>" + std::string(200, '9') + "</Free></Memory>"),
      std::string(MAX_LISTING_BYTES + 1, ' '),
  };
  for (const auto& xml : rows) {
    phone_info info;
    EXPECT_FALSE(info_readCapability(xml, &info)) << xml.substr(0, 80);
    EXPECT_FALSE(info.capability);
    EXPECT_TRUE(info.memory.empty());
  }
}

TEST(ToolsInfo, EmemAndTheIdentityTexts) {
  phone_info info;
  EXPECT_TRUE(info_readEmem("*EMEM: 100,400", &info));
  ASSERT_EQ(info.memory.size(), 1u);
  EXPECT_EQ(info.memory[0].free, 100u);
  EXPECT_EQ(info.memory[0].used, 300u);
  EXPECT_TRUE(info.memory[0].from_emem);
  for (const char* bad : {"*EMEM: 500,400", "*EMEM: 1", "*EMEM: a,b", "+CBC: 1,2", ""})
    EXPECT_FALSE(info_readEmem(bad, &info)) << bad;
  EXPECT_EQ(info.memory.size(), 1u);

  const std::pair<std::string, std::string> texts[] = {
      {"Nokia", "Nokia"},
      {"+CGMI: Nokia ", "Nokia"},
      {"  K750i\x1b[2J", "K750i[2J"},  // no control character reaches a terminal
      {std::string(300, 'a'), std::string(INFO_TEXT_MAX, 'a')},
      {"", ""},
  };
  for (const auto& [line, text] : texts) EXPECT_EQ(info_text(line), text) << line;
}

// Both paths of a copy or move into one ACTION: the folders they share are
// entered, the rest of each is sent; pairs no ACTION can do are refused.
TEST(ToolsAction, APlanSharesTheFoldersOfBothPaths) {
  struct Row {
    const char* from;
    const char* to;
    int check;
    std::vector<std::string> folders;
    const char* sent_from;
    const char* sent_to;
  } rows[] = {
      {"a", "b", ACTION_PLAN_OK, {}, "a", "b"},
      {"/P/a", "P/b/", ACTION_PLAN_OK, {"P"}, "a", "b"},
      {"P/Q/a", "P/R/a", ACTION_PLAN_OK, {"P"}, "Q/a", "R/a"},
      {"P/a", "P/Q/a", ACTION_PLAN_OK, {"P"}, "a", "Q/a"},
      {"P/Q", "P", ACTION_PLAN_OK, {}, "P/Q", "P"},
      {"P", "P/Q", ACTION_PLAN_INSIDE, {}, "", ""},
      {"P", "/P/", ACTION_PLAN_SAME, {}, "", ""},
      {"", "a", ACTION_PLAN_TOP, {}, "", ""},
      {"a/../b", "c", PATH_DOT_NAME, {}, "", ""},
      {"a", "b//c", PATH_EMPTY_NAME, {}, "", ""},
      {"telecom/pb/1.vcf", "x", ACTION_PLAN_IRMC, {}, "", ""},
      {"a\tb", "c", ACTION_PLAN_NAME, {}, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    action_paths plan;
    ASSERT_EQ(action_plan(r.from, r.to, &plan), r.check);
    if (r.check != ACTION_PLAN_OK) {
      EXPECT_FALSE(action_planRefusal(r.check, r.from, r.to).empty());
      continue;
    }
    EXPECT_EQ(plan.folders, r.folders);
    EXPECT_EQ(plan.from, r.sent_from);
    EXPECT_EQ(plan.to, r.sent_to);
  }
}

}  // namespace
