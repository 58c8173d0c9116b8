// vorn_get -r (get_main, in a child) against the emulated phone while the
// local tree it fills is changed under it: the folder a file arrives in,
// the file itself, or a folder the walk has not come to yet swapped for a
// symbolic link to a folder outside, once the first body bytes are written
// (a counted event: the fault hook's watch on the local files' writes, not
// a race with a clock). Nothing may be written outside, and no temporary
// file may be left anywhere: a folder the walk holds is filled as it was
// made (and one no longer at its name said, status -1), a link where a
// file goes is replaced, not written through, and a link where a folder is
// to be made is refused with a line naming it (status -1) while the rest
// of the tree still comes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "get/getter.h"
#include "tests/support/local_swap.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr size_t BIG = 16 * 1024;  // many packets at 512 bytes
const std::vector<std::string> SMALL_PACKETS = {"--strict-framing", "--max-packet", "512"};
constexpr uint32_t SWAP_AT_WRITE = 1;  // the first body bytes
constexpr char SECRET[] = "outside the tree\n";
constexpr mode_t SECRET_MODE = 0604;  // no file of ours gets it
const std::string TEMP_SUFFIX = ".part";

// Every name below `dir` that is a temporary file of a fetch.
std::vector<std::string> temps_below(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > TEMP_SUFFIX.size() &&
        name.compare(name.size() - TEMP_SUFFIX.size(), TEMP_SUFFIX.size(), TEMP_SUFFIX) == 0)
      found.push_back(it->path().string());
  }
  return found;
}

class GetSwap : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    outside_ = temp_.make("outside");
    plant(outside_, {{"secret.txt", SECRET}});
    ASSERT_EQ(chmod((outside_ + "/secret.txt").c_str(), SECRET_MODE), 0);
    // Folders first, then files, each by name: first/big.bin is the first
    // file, and second/ comes after all of first/.
    plant(root_,
          {{"T/first/big.bin", pattern(BIG)}, {"T/first/c.txt", "c\n"}, {"T/second/y.txt", "y\n"}});
  }
  RunResult get_swapping(bool (*swap)(const LocalSwap& at)) {
    return run_swapping(get_main, {"vorn_get", "-q", "-r", phone_->device(), "T"},
                        {cwd_, outside_, swap, SWAP_AT_WRITE}, OS_FAULT_WRITE);
  }
  std::string outside_;
};

TEST_F(GetSwap, NothingIsWrittenOutsideAndNoTemporaryFileStays) {
  const struct {
    const char* what;
    bool (*swap)(const LocalSwap& at);
    int status;
    std::string err;
    // Below cwd: files and what they hold.
    std::vector<std::pair<std::string, std::string>> saved;
  } cases[] = {
      // Held since it was made: the rest of it still goes there.
      {"the folder the file arrives in",
       [](const LocalSwap& at) { return swap_for_link(at, "T/first", at.outside); }, STATUS_FAILED,
       "ERR: Local folder T/first was moved or replaced while it was filled: its files are in "
       "the folder as it was made.\n",
       {{"T/first.moved/big.bin", pattern(BIG)},
        {"T/first.moved/c.txt", "c\n"},
        {"T/second/y.txt", "y\n"}}},
      {"the top folder",
       [](const LocalSwap& at) { return swap_for_link(at, "T", at.outside); }, STATUS_FAILED,
       "ERR: Local folder T was moved or replaced while it was filled: its files are in the "
       "folder as it was made.\n",
       {{"T.moved/first/big.bin", pattern(BIG)},
        {"T.moved/first/c.txt", "c\n"},
        {"T.moved/second/y.txt", "y\n"}}},
      {"a folder not yet made",
       [](const LocalSwap& at) { return swap_for_link(at, "T/second", at.outside); }, STATUS_FAILED,
       "ERR: Could not create local folder T/second. It is a symbolic link.\n",
       {{"T/first/big.bin", pattern(BIG)}, {"T/first/c.txt", "c\n"}}},
      // The link is replaced, as any file there would be.
      {"the file that arrives",
       [](const LocalSwap& at) { return swap_for_link(at, "T/first/big.bin", at.outside + "/secret.txt"); },
       0, "", {{"T/first/big.bin", pattern(BIG)}, {"T/first/c.txt", "c\n"}, {"T/second/y.txt", "y\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_phone(SMALL_PACKETS));
    RunResult r = get_swapping(c.swap);
    ASSERT_NE(r.status, LOCAL_SWAP_NOT_SWAPPED) << "nothing was swapped during the run";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(folder_names(outside_), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(outside_ + "/secret.txt"), SECRET);
    EXPECT_EQ(temps_below(cwd_), std::vector<std::string>{});
    EXPECT_EQ(temps_below(outside_), std::vector<std::string>{});
    for (const auto& [file, bytes] : c.saved) {
      EXPECT_EQ(read_file(cwd_ + "/" + file), bytes) << file;
      struct stat st {};
      ASSERT_EQ(lstat((cwd_ + "/" + file).c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      EXPECT_NE(st.st_mode & 07777, SECRET_MODE) << file << ": the bits of a file outside";
    }
    EXPECT_EQ(ops().back(), "81") << "disconnected at the end";
    phone_.reset();
    std::filesystem::remove_all(cwd_ + "/T");
    std::filesystem::remove_all(cwd_ + "/T.moved");
  }
}

}  // namespace
