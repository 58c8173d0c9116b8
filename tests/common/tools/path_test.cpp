// Choosing the service for a path, cutting a path into its names, and the
// one rule for a name a listing gives or a file is sent as.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <climits>

#include "common/tools/path.h"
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

TEST(ToolsPath, APathIsCutAtTheLastNameExceptForIrmcPaths) {
  const SplitCase cases[] = {
      {"telecom/pb.vcf", "", "telecom/pb.vcf"},
      {"telecom/cal/x.vcs", "", "telecom/cal/x.vcs"},
      {"telecom", "", "telecom"},  // the folder itself is no IrMC object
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
    path_names path;
    ASSERT_EQ(path_split(c.path, &path), PATH_OK);
    std::vector<std::string> folders;
    std::string file = "junk";
    path_cutFile(path, &folders, &file);
    EXPECT_EQ(path_joined(folders, 0, folders.size()), c.folder);
    EXPECT_EQ(file, c.file);
  }
}

// Every program, the library and the mount cut a path here: what comes
// out is the names, or the refusal that all of them show.
TEST(ToolsPath, APathSplitsIntoNamesOrIsRefused) {
  struct {
    const char* path;
    int check;
    std::vector<std::string> names;
    bool folder;
    const char* refusal;
  } const cases[] = {
      {"", PATH_OK, {}, false, ""},
      {"/", PATH_OK, {}, false, ""},
      {"a", PATH_OK, {"a"}, false, ""},
      {"/a/b", PATH_OK, {"a", "b"}, false, ""},
      {"a/b/", PATH_OK, {"a", "b"}, true, ""},
      {"...", PATH_OK, {"..."}, false, ""},
      {".a/b.", PATH_OK, {".a", "b."}, false, ""},
      {"telecom/pb.vcf", PATH_OK, {"telecom", "pb.vcf"}, false, ""},
      {"//a", PATH_EMPTY_NAME, {}, false, "Empty folder name in path //a."},
      {"a//b", PATH_EMPTY_NAME, {"a"}, false, "Empty folder name in path a//b."},
      {"a/b//", PATH_EMPTY_NAME, {"a", "b"}, false, "Empty folder name in path a/b//."},
      {".", PATH_DOT_NAME, {}, false, "Path . has a . or .. component."},
      {"a/..", PATH_DOT_NAME, {"a"}, false, "Path a/.. has a . or .. component."},
      {"/../a", PATH_DOT_NAME, {}, false, "Path /../a has a . or .. component."},
      {"telecom/../../x", PATH_DOT_NAME, {"telecom"}, false,
       "Path telecom/../../x has a . or .. component."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    path_names path;
    EXPECT_EQ(path_split(c.path, &path), c.check);
    EXPECT_EQ(path.names, c.names);
    if (c.check == PATH_OK) {
      EXPECT_EQ(path.folder, c.folder);
    } else {
      EXPECT_EQ(path_refusal(c.check, c.path), c.refusal);
    }
  }
}

// The names a listing may give that are never entered, deleted, sent or
// made local, and the ones that look odd but are plain names.
TEST(ToolsPath, TheNameRuleRefusesEveryNameThatIsNoEntryOfOneFolder) {
  const std::string longest(NAME_MAX, 'n');
  struct {
    std::string name;
    int check;
  } const cases[] = {
      {"", PATH_NAME_EMPTY},
      {".", PATH_NAME_DOT},
      {"..", PATH_NAME_DOT},
      {"../x", PATH_NAME_SEPARATOR},
      {"a/b", PATH_NAME_SEPARATOR},
      {"/", PATH_NAME_SEPARATOR},
      {"a\nb", PATH_NAME_CONTROL},
      {"a\x7f", PATH_NAME_CONTROL},
      {"a\xc2\x85"
       "b",
       PATH_NAME_CONTROL},  // U+0085, a C1 control
      {"\x1b[2J", PATH_NAME_CONTROL},
      {longest + "n", PATH_NAME_TOO_LONG},
      {longest, PATH_NAME_OK},
      {"...", PATH_NAME_OK},
      {".a", PATH_NAME_OK},
      {"a b", PATH_NAME_OK},
      {"caf\xc3\xa9", PATH_NAME_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_checkName(c.name), c.check);
    std::string local;
    EXPECT_EQ(path_localName(c.name, "IBM-1208", &local), c.check);
  }
}

// The length that counts is the local name's: two UTF-8 bytes for "é" are
// one in ISO 8859-1.
TEST(ToolsPath, ALocalNameIsMeasuredInItsOwnCodeSet) {
  std::string utf8;
  for (int k = 0; k < 200; ++k) utf8 += "\xc3\xa9";  // 400 bytes, 200 characters
  std::string local;
  EXPECT_EQ(path_localName(utf8, "IBM-1208", &local), PATH_NAME_TOO_LONG);
  ASSERT_EQ(path_localName(utf8, "IBM-819", &local), PATH_NAME_OK);
  EXPECT_EQ(local, std::string(200, '\xe9'));
  EXPECT_EQ(path_localName("\xff", "IBM-819", &local), PATH_NAME_UNCONVERTIBLE) << "no UTF-8";
}

}  // namespace
