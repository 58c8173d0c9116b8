// vorn_ls against the emulated phone when a listing fails with its GET
// still under way at the phone: the phone answered CONTINUE, so it waits
// for the next GET; vorn_ls must end the operation with ABORT before the
// DISCONNECT, as vorn_get does. A listing that fails on a final answer has
// nothing to abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr uint8_t RSP_NOT_FOUND = 0xC4;

const std::string XML_HEAD = "<?xml version=\"1.0\"?>\n<folder-listing>\n";

using LsAbort = ProgramTest;

TEST_F(LsAbort, AListingGivenUpUnderWayIsAborted) {
  struct {
    const char* name;
    std::vector<std::string> script;  // after the CONNECT
    std::string out, err;
    std::vector<std::string> ops;
  } const cases[] = {
      {"a rejected piece after CONTINUE",
       {to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD + "<file name=\"a\" size=\"1\"/><<"}}))},
       "a\t1\n",
       "ERR: not well-formed (invalid token) at line 3 \n",
       {"80", "83", "ff", "81"}},
      {"a header cut short after CONTINUE",
       {to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD}})),
        to_hex(wire::cut_end_of_body(RSP_CONTINUE, "<file name=\"b\"", 10))},
       "",
       "ERR: unclosed token at line 3 \n",
       {"80", "83", "83", "ff", "81"}},
      {"a final refusal",
       {to_hex(response(RSP_CONTINUE, {{HI_BODY, XML_HEAD}})), to_hex(response(RSP_NOT_FOUND, {}))},
       "",
       "ERR: 404 - Not Found \n",
       {"80", "83", "83", "81"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script = {"auto"};
    script.insert(script.end(), c.script.begin(), c.script.end());
    ASSERT_TRUE(start_phone({"--strict-framing"}, script));
    RunResult r = run(VORN_LS_PATH, {phone_->device(), "/"});
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ops(), c.ops);
    EXPECT_EQ(transcript().back(), "say OK") << "back in command mode";
    phone_.reset();
  }
}

}  // namespace
