// The library and a program's own code set in one process: a program that
// converts its names in Latin-1 (local_codeset, as each program sets it
// from its locale) keeps doing so around a session's calls, which speak
// UTF-8 all the same. Linked with the layers (vorn_api), so that the test
// sees the process's code set itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text/codepage.h"
#include "common/tools/listing.h"
#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

const std::string UBER_UTF8 = "\xc3\xbc" "ber.txt";
const std::string UBER_LATIN1 = "\xfc" "ber.txt";

int names(void* context, const vorn_entry* e) {
  static_cast<std::vector<std::string>*>(context)->push_back(e->name);
  return 0;
}

class ProcessCodeset : public ProgramTest {};

TEST_F(ProcessCodeset, ASessionLeavesTheProgramsCodeSetAlone) {
  std::snprintf(local_codeset, sizeof local_codeset, "%s", "IBM-819");
  plant(root_, {{UBER_UTF8, "u"}});
  start();
  vorn_session* s = nullptr;
  ASSERT_EQ(vorn_open(phone_->device().c_str(), nullptr, &s), VORN_OK) << vorn_status_text(s);
  std::vector<std::string> listed;
  EXPECT_EQ(vorn_list(s, "/", names, &listed), VORN_OK) << vorn_status_text(s);
  EXPECT_EQ(listed, (std::vector<std::string>{UBER_UTF8}));
  EXPECT_EQ(vorn_get(s, UBER_UTF8.c_str(), nullptr, nullptr), VORN_OK) << vorn_status_text(s);
  vorn_close(s);
  EXPECT_EQ(request_names(transcript()), (std::vector<std::string>{UBER_UTF8}));
  EXPECT_STREQ(local_codeset, "IBM-819");
  EXPECT_STREQ(cp_local(), "IBM-819") << "nothing left attached to the thread";
  std::string local;
  ASSERT_TRUE(listing_localName(UBER_UTF8, &local));
  EXPECT_EQ(local, UBER_LATIN1) << "the program's conversions";
}

}  // namespace
