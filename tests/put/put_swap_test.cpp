// vorn_put -r (put_main, in a child) against the emulated phone while the
// local tree is changed under it: a folder or a file of the tree swapped
// for a symbolic link to a folder outside, once the first file's second
// read has come (a counted event: the fault hook's watch on the local
// files' reads, not a race with a clock). Nothing outside may be sent: a
// swapped-in link is refused with a line naming it (status -1) and the rest
// of the tree still goes; the file under way goes whole as it was opened,
// and a folder swapped away while its files go is read on as it was
// opened, and said to be no longer at its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "put/putter.h"
#include "tests/support/local_swap.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr size_t BIG = 16 * 1024;  // many reads at 512-byte packets
const std::vector<std::string> SMALL_PACKETS = {"--strict-framing", "--max-packet", "512"};
constexpr uint32_t SWAP_AT_READ = 2;  // the first file's first packet has gone
constexpr char SECRET[] = "SECRET-OUTSIDE-THE-TREE";

class PutSwap : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    outside_ = temp_.make("outside");
    plant(outside_, {{"secret.txt", SECRET}, {"y.txt", SECRET}});
    plant_tree();
  }
  // Files first, then folders, each by name: a.txt is read first.
  void plant_tree() {
    plant(cwd_, {{"D/a.txt", pattern(BIG)}, {"D/b.txt", "bravo\n"}, {"D/sub/y.txt", "yy\n"}});
  }
  RunResult put_swapping(bool (*swap)(const LocalSwap& at)) {
    return run_swapping(put_main, {"vorn_put", "-q", "-r", phone_->device(), "D"},
                        {cwd_, outside_, swap, SWAP_AT_READ}, OS_FAULT_READ);
  }
  // Whether any request carried bytes of the files outside.
  bool sent_outside() const {
    for (const auto& req : request_packets(transcript()))
      if (req.find(SECRET) != std::string::npos) return true;
    return false;
  }
  std::string outside_;
};

TEST_F(PutSwap, ALinkSwappedInIsRefusedAndNothingOutsideIsSent) {
  const struct {
    const char* what;
    bool (*swap)(const LocalSwap& at);
    int status;
    std::string err;
    std::vector<std::string> stored;  // below the phone's D/
    std::vector<std::string> absent;
  } cases[] = {
      {"a folder not yet entered",
       [](const LocalSwap& at) { return swap_for_link(at, "D/sub", at.outside); }, STATUS_FAILED,
       "ERR: Skipped D/sub: a symbolic link is not followed.\n", {"a.txt", "b.txt"},
       {"sub", "secret.txt"}},
      {"a file not yet sent",
       [](const LocalSwap& at) { return swap_for_link(at, "D/b.txt", at.outside + "/secret.txt"); },
       STATUS_FAILED, "ERR: Skipped D/b.txt: a symbolic link is not followed.\n",
       {"a.txt", "sub/y.txt"}, {"b.txt"}},
      // Open since its first read: it goes whole, as it was.
      {"the file under way",
       [](const LocalSwap& at) { return swap_for_link(at, "D/a.txt", at.outside + "/secret.txt"); },
       0, "", {"a.txt", "b.txt", "sub/y.txt"}, {"secret.txt"}},
      // Held open since the walk came to it: its files still come from it.
      {"the folder whose file is under way",
       [](const LocalSwap& at) { return swap_for_link(at, "D", at.outside); }, STATUS_FAILED,
       "ERR: Local folder D was moved or replaced while it was sent: its files went from the "
       "folder as it was opened.\n",
       {"a.txt", "b.txt", "sub/y.txt"}, {"secret.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_phone(SMALL_PACKETS));
    RunResult r = put_swapping(c.swap);
    ASSERT_NE(r.status, LOCAL_SWAP_NOT_SWAPPED) << "nothing was swapped during the run";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(sent_outside()) << "a file outside the tree went to the phone";
    for (const auto& f : c.stored) EXPECT_TRUE(file_exists(root_ + "/D/" + f)) << f;
    for (const auto& f : c.absent) EXPECT_FALSE(file_exists(root_ + "/D/" + f)) << f;
    EXPECT_EQ(read_file(root_ + "/D/a.txt"), pattern(BIG));
    EXPECT_EQ(ops().back(), "81") << "disconnected at the end";
    phone_.reset();
    std::filesystem::remove_all(root_ + "/D");
    std::filesystem::remove_all(cwd_ + "/D");
    std::filesystem::remove_all(cwd_ + "/D.moved");
    plant_tree();
  }
}

}  // namespace
