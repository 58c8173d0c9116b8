// The names vorn_put, vorn_rm and vorn_mkdir take apart: the name a local
// file gets on the phone, the names a phone folder can hold, and a phone
// path cut into its folders and its last name.
#include <gtest/gtest.h>

#include <string>

#include "common/tools/path.h"
#include "put/putter.h"

namespace {

TEST(PutNames, TheLastPartOfTheLocalPath) {
  struct {
    const char* local;
    const char* base;
  } const cases[] = {
      {"a.jpg", "a.jpg"},
      {"dir/a.jpg", "a.jpg"},
      {"/abs/dir/a.jpg", "a.jpg"},
      {"dir/sub/", "sub"},
      {"dir//", "dir"},
      {"/", ""},
      {"", ""},
      {"-", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(put_baseName(c.local), c.base) << c.local;
}

TEST(PutNames, NamesAFolderCanHold) {
  for (const char* ok : {"a.jpg", "-", "...", ".hidden", "a b"})
    EXPECT_EQ(path_checkName(ok), PATH_NAME_OK) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/", "a\nb"})
    EXPECT_NE(path_checkName(bad), PATH_NAME_OK) << bad;
}

TEST(FolderPaths, CutAtTheLastName) {
  struct {
    const char* path;
    const char* folders;
    const char* last;
  } const cases[] = {
      {"a", "", "a"}, {"a/", "", "a"}, {"a/b/c", "a/b", "c"}, {"a/b/c/", "a/b", "c"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string folders, last;
    path_cutLast(c.path, &folders, &last);
    EXPECT_EQ(folders, c.folders) << c.path;
    EXPECT_EQ(last, c.last) << c.path;
  }
}

}  // namespace
