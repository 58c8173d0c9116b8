// vorn_put --verify against the emulated phone: each stored size checked in
// one listing per folder (a phone that keeps less is caught, which a plain
// vorn_put cannot see), and the phone's name rules from its capability
// object kept before anything is sent: the longest name (FileNLen), and
// names that differ only in case where the phone folds case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;

// The GETs of listings in a transcript.
size_t listings(const std::vector<std::string>& transcript) {
  size_t n = 0;
  for (const auto& req : request_packets(transcript)) {
    auto op = static_cast<uint8_t>(req[0]);
    if (op != wire::OP_GET_FINAL && op != wire::OP_GET) continue;
    for (const auto& h : request_headers(req))
      if (h.hi == wire::HI_TYPE && h.value.rfind("x-obex/folder-listing", 0) == 0) ++n;
  }
  return n;
}

class PutVerify : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(cwd_, {{"a.bin", pattern(3000)}, {"b.txt", "bb"}});
  }
  RunResult put(std::vector<std::string> options, const std::vector<std::string>& operands) {
    options.push_back(phone_->device());
    options.insert(options.end(), operands.begin(), operands.end());
    return run(VORN_PUT_PATH, options);
  }
};

TEST_F(PutVerify, AShortStoreIsCaughtOnlyByTheCheck) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;
    size_t listings;
  } cases[] = {
      {{"-q"}, 0, "", 0},
      {{"-q", "--verify"}, STATUS_FAILED, "ERR: The phone stored 2999 of 3000 bytes of a.bin.\n"
                                          "ERR: The phone stored 1 of 2 bytes of b.txt.\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.size());
    start({"--short-store"});
    RunResult r = put(c.options, {"a.bin", "b.txt", "/"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listings(transcript()), c.listings) << "one listing for the folder";
  }
}

TEST_F(PutVerify, AWholeStoreIsFineWithOneListingPerFolder) {
  plant(cwd_, {{"tree/x.txt", "x"}, {"tree/sub/y.txt", "yy"}});
  start();
  RunResult r = put({"-q", "--verify", "-r"}, {"tree", "a.bin", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/tree/sub/y.txt"), "yy");
  EXPECT_EQ(listings(transcript()), 3u) << "/, tree/ and tree/sub/";
}

// The phone's own memory takes names of at most 64 bytes and folds case
// (the emulated phone's capability): such names are refused before a PUT,
// the others sent.
TEST_F(PutVerify, ThePhonesNameRulesAreKeptBeforeSending) {
  const std::string long_name = std::string(65, 'n') + ".txt";
  plant(cwd_, {{long_name, "l"}, {"Notes.txt", "1"}, {"NOTES.TXT", "2"}});
  start({"--capability-builtin"});
  RunResult r = put({"-q", "--verify"}, {long_name, "Notes.txt", "NOTES.TXT", "b.txt", "/"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Name " + long_name +
                " is longer than the phone takes (64 bytes): not sent.\n"
                "ERR: Notes.txt and NOTES.TXT differ only in case, which the phone does not tell "
                "apart: NOTES.TXT is not sent.\n");
  EXPECT_EQ(read_file(root_ + "/Notes.txt"), "1") << "the first is not overwritten";
  EXPECT_EQ(read_file(root_ + "/b.txt"), "bb");
  for (const auto& p : puts_of(transcript()))
    for (const auto& h : request_headers(p))
      if (h.hi == wire::HI_NAME) {
        EXPECT_NE(h.value, name_value("NOTES.TXT"));
      }
  // Without a capability there is no rule to keep: both go.
  start();
  r = put({"-q", "--verify"}, {"Notes.txt", "NOTES.TXT", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ + "/NOTES.TXT"), "2");
}

}  // namespace
