// Choosing the service for a path and splitting a path into folder and file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tools/transfer.h"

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
  const std::string irmc = "IRMC-SYNC";
  const uint8_t uuid[] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                          0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t count = -1;
    const uint8_t* t = vtools_determineTarget(c.path, &count);
    ASSERT_NE(t, nullptr);
    if (c.irmc) {
      ASSERT_EQ(count, 9);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), 9), irmc);
    } else {
      ASSERT_EQ(count, 16);
      // Byte 12 is zero: the identifier is bytes with a count, not text.
      EXPECT_EQ(std::vector<uint8_t>(t, t + 16), std::vector<uint8_t>(uuid, uuid + 16));
    }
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
      {"B\xC3\xBC" "cher/\xC3\x96l.txt", "B\xC3\xBC" "cher", "\xC3\x96l.txt"},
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
