// vorn_get against the emulated phone: which local file each path of a run
// ends up in, what the phone is asked for, and where a run stops. A local
// path saved earlier in the run is never fetched over; a lost line ends the
// run; the top folder is fetched with -r only into a folder named by -o.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it

const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8";

class GetNames : public ProgramTest {
 protected:
  // vorn_get with DEV in `words` standing for the phone's device.
  RunResult get(const std::vector<std::string>& words, RunOptions opt = RunOptions()) const {
    std::vector<std::string> args;
    for (const auto& w : words) args.push_back(w == "DEV" ? phone_->device() : w);
    return run(VORN_GET_PATH, args, opt);
  }
  size_t gets() const { return count_lines_starting(transcript(), "req 83"); }
};

TEST_F(GetNames, ALocalPathSavedEarlierInTheRunIsNotFetchedOver) {
  ASSERT_TRUE(write_file(root_ + "/A/x.txt", "from A"));
  ASSERT_TRUE(write_file(root_ + "/B/x.txt", "from B"));
  ASSERT_TRUE(write_file(root_ + "/C/y.txt", "from C"));
  ASSERT_TRUE(start_phone());
  RunResult r = get({"DEV", "A/x.txt", "B/x.txt", "C/y.txt", "/A/x.txt"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Could not create local file x.txt. It was saved from another path in this "
            "run.\n"
            "ERR: Could not create local file x.txt. It was saved from another path in this "
            "run.\n");
  EXPECT_EQ(local("x.txt"), "from A") << "the earlier file kept";
  EXPECT_EQ(local("y.txt"), "from C") << "the paths after it still fetched";
  EXPECT_EQ(folder_names(cwd_), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(gets(), 2u) << "no GET for a file that would land on a saved one";

  // A file that was there before the run is replaced, as always.
  r = get({"DEV", "B/x.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local("x.txt"), "from B");
}

}  // namespace
