// Choosing the service for a path and splitting a path into folder and file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tools/transfer.h"
#include "tests/support/support.h"

namespace {

struct TargetCase {
  const char* path;
  bool irmc;
};

TEST(ToolsPath, DetermineTargetChoosesIrmcOnlyForPathsBelowTelecom) {
  const TargetCase cases[] = {
      {"telecom/pb.vcf", true},
      {"telecom/x", true},
      {"telecom/", false},  // the folder itself, 8 characters only
      {"telecom", false},
      {"Telecom/pb.vcf", false},  // compared case-sensitively
      {"", false},
      {"Pictures/a.jpg", false},
      {"x/telecom/pb.vcf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t count = -1;
    const uint8_t* t = vtools_determineTarget(c.path, &count);
    ASSERT_NE(t, nullptr);
    // Byte 12 of the UUID is zero: the identifier is bytes with a count, not text.
    const std::string& want = c.irmc ? wire::IRMC_SYNC : wire::FOLDER_BROWSING;
    ASSERT_EQ(count, static_cast<int32_t>(want.size()));
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(t), want.size())), to_hex(want));
  }
}

struct SplitCase {
  const char* path;
  const char* folder;
  const char* file;
};

TEST(ToolsPath, BuildPathSplitsAtTheLastSlashExceptForIrmcPaths) {
  const SplitCase cases[] = {
      {"telecom/pb.vcf", "", "telecom/pb.vcf"},
      {"telecom/cal/x.vcs", "", "telecom/cal/x.vcs"},
      {"telecom", "", "telecom"},  // a start of "telecom/"
      {"tele", "", "tele"},
      {"", "", ""},
      {"notes.txt", "", "notes.txt"},
      {"Pictures/a.jpg", "Pictures", "a.jpg"},
      {"docs/old/list.txt", "docs/old", "list.txt"},
      {"/list.txt", "", "list.txt"},
      {"a/", "a", ""},
      {"Telecom/pb.vcf", "Telecom", "pb.vcf"},
      {"B\xC3\xBC"
       "cher/\xC3\x96l.txt",
       "B\xC3\xBC"
       "cher",
       "\xC3\x96l.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Buffers exactly as large as the callers make them, filled with junk
    // so that a missing terminator shows.
    std::vector<char> folder(strlen(c.path) + 1, 'x');
    std::vector<char> file(strlen(c.path) + 1, 'x');
    EXPECT_EQ(vtools_buildPath(c.path, folder.data(), file.data()), 0);
    EXPECT_STREQ(folder.data(), c.folder);
    EXPECT_STREQ(file.data(), c.file);
  }
}

}  // namespace
