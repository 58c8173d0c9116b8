// The getter's local names: where the temporary file lies, and the folders
// made for a telecom/ path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "get/getter.h"
#include "tests/support/program_support.h"

namespace {

TEST(TempName, LiesBesideTheLocalFile) {
  struct {
    const char* local;
    const char* temp;
  } const cases[] = {
      {"a.jpg", ".a.jpg.42.part"},
      {"telecom/pb.vcf", "telecom/.pb.vcf.42.part"},
      {"telecom/cal/x.vcs", "telecom/cal/.x.vcs.42.part"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_tempName(c.local, 42), c.temp) << c.local;
}

// The id of a process that has just ended (and was reaped).
uint32_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

// A run killed with SIGKILL leaves its temporary file; the next run that
// saves that local file removes it, and nothing of a live run.
TEST(StaleTemps, OnlyThoseOfEndedRunsForThisFileGo) {
  TempDirs temp;
  std::string dir = temp.make("get-stale") + "/";
  uint32_t dead = dead_pid();
  std::string d = std::to_string(dead);
  std::string own = std::to_string(getpid());
  const struct {
    std::string name;
    bool goes;
  } cases[] = {
      {".a.txt." + d + ".part", true},    {".vorn." + d + ".part", true},  // the short form, too
                                                                           // long a name
      {".a.txt." + own + ".part", false}, {".a.txt.1.part", false},        // init runs
      {".b.txt." + d + ".part", false},                                    // another file's
      {".a.txt." + d + "x.part", false},  {".a.txt..part", false},        {"a.txt", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(write_file(dir + c.name, "x"));
  EXPECT_EQ(get_removeStaleTemps(dir + "a.txt", static_cast<uint32_t>(getpid())), 2);
  for (const auto& c : cases) EXPECT_EQ(file_exists(dir + c.name), !c.goes) << c.name;
}

class Folders : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.make("get-folders");
    ASSERT_FALSE(dir_.empty());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    before_ = here;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(before_.c_str()), 0); }
  TempDirs temp_;
  std::string dir_, before_;
};

TEST_F(Folders, MadeWhereMissing) {
  EXPECT_EQ(get_makeFolders("plain.txt"), 0u);
  EXPECT_EQ(get_makeFolders("telecom/pb.vcf"), 0u);
  EXPECT_TRUE(is_dir("telecom"));
  EXPECT_EQ(get_makeFolders("telecom/pb.vcf"), 0u) << "an existing folder is fine";
  EXPECT_EQ(get_makeFolders("telecom/cal/deep/x.vcs"), 0u);
  EXPECT_TRUE(is_dir("telecom/cal/deep"));
  EXPECT_FALSE(file_exists("telecom/pb.vcf")) << "the file itself is not made";
}

TEST_F(Folders, AFileInTheWayIsNoFolder) {
  ASSERT_TRUE(write_file(dir_ + "/telecom", "not a folder"));
  EXPECT_EQ(get_makeFolders("telecom/pb.vcf"), 0u) << "EEXIST: the open then fails";
  EXPECT_NE(get_makeFolders("telecom/cal/x.vcs"), 0u);
}

}  // namespace
