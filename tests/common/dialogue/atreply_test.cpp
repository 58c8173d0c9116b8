// The modem's reply lines as the AT dialogue reads them: result codes, the
// +CPROT: lists of AT+CPROT=?, and the makers' names of AT+CGMI.
#include "common/dialogue/atreply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AtReply, ClassifiesResultCodesAndTheRest) {
  const struct {
    const char* line;
    int kind;
  } cases[] = {
      {"OK", AT_LINE_OK},
      {"CONNECT", AT_LINE_CONNECT},
      {"CONNECT 115200", AT_LINE_CONNECT},
      {"ERROR", AT_LINE_ERROR},
      {"+CME ERROR: 4", AT_LINE_ERROR},
      {"+CMS ERROR: 500", AT_LINE_ERROR},
      {"NO CARRIER", AT_LINE_NO_CARRIER},
      {"NO ANSWER", AT_LINE_NO_ANSWER},
      {"", AT_LINE_EMPTY},
      {"   ", AT_LINE_EMPTY},
      {"AT*EOBEX", AT_LINE_INFO},  // an echo
      {"+CPROT: (0)", AT_LINE_INFO},
      {"Sony Ericsson", AT_LINE_INFO},
      {"ok", AT_LINE_INFO},  // result codes come in capitals
      {" OK", AT_LINE_INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(at_classify(c.line), c.kind);
  }
  EXPECT_TRUE(at_isRefusal(AT_LINE_ERROR));
  EXPECT_TRUE(at_isRefusal(AT_LINE_NO_CARRIER));
  EXPECT_TRUE(at_isRefusal(AT_LINE_NO_ANSWER));
  EXPECT_FALSE(at_isRefusal(AT_LINE_OK));
  EXPECT_FALSE(at_isRefusal(AT_LINE_INFO));
}

TEST(AtReply, CprotListsOfferObexWhenTheirFirstListHoldsZero) {
  const struct {
    const char* line;
    bool obex;
  } cases[] = {
      {"+CPROT: (0)", true},
      {"+CPROT: (0),(\"1.2\"),(8)", true},
      {"+CPROT:(0-2)", true},
      {"+CPROT: ( 1 , 0 )", true},
      {"+CPROT: 0", true},
      {"+CPROT: 0,(\"1.0\")", true},
      {"+CPROT: (1-3)", false},
      {"+CPROT: (1),(0)", false},  // 0 in a later list is a version or an lsap
      {"+CPROT: ()", false},
      {"+CPROT: (0", false},
      {"+CPROT: (3-1)", false},
      {"+CPROT: (0)x", false},
      {"+CPROT: (0000000)", false},  // no protocol has so many digits
      {"+CPROT:", false},
      {"CPROT: (0)", false},
      {"OK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(at_cprotOffersObex(c.line), c.obex);
  }
}

TEST(AtReply, MakersNameTheirFamily) {
  EXPECT_EQ(at_familyOfMaker("Motorola CE, Copyright 2000"), AT_MAKER_MOTOROLA);
  EXPECT_EQ(at_familyOfMaker("+CGMI: \"MOTOROLA\""), AT_MAKER_MOTOROLA);
  EXPECT_EQ(at_familyOfMaker("SIEMENS"), AT_MAKER_SIEMENS);
  EXPECT_EQ(at_familyOfMaker("Sony Ericsson"), AT_MAKER_ERICSSON);
  EXPECT_EQ(at_familyOfMaker("Nokia"), AT_MAKER_OTHER);
  EXPECT_EQ(at_familyOfMaker(""), AT_MAKER_OTHER);
  EXPECT_EQ(at_familyOfMaker("MOTOROL"), AT_MAKER_OTHER);
}

}  // namespace
