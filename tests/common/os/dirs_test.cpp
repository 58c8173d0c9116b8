// The services of local trees by folder handle: one entry at a time, a
// link never followed, and a held folder that stays the folder it was
// when its path is swapped for a link.
#include "common/os/os.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

// A folder to work in, held open, and one outside it that nothing may reach.
class OsDirs : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, but TearDown still runs and so must
  // cope with a fixture set up in part.
  void SetUp() override {
    base_ = make_temp_dir("os_dirs");
    dir_ = base_ + "/tree";
    outside_ = base_ + "/outside";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
    // The one file outside is the witness: a call that strays through a link would add to this
    // folder, remove from it or change this text.
    ASSERT_TRUE(write_file(outside_ + "/secret", "outside"));
    ASSERT_EQ(os_open_folder(dir_.c_str(), &folder_), NO_ERROR);
  }
  void TearDown() override {
    // Still 0 when SetUp stopped before the folder was opened.
    if (folder_ != 0) DosClose(folder_);
    std::error_code ec;
    // The error_code form does not throw on a failed removal, and remove_all deletes links
    // themselves without entering them.
    std::filesystem::remove_all(base_, ec);
  }
  // What is in the folder outside, by name.
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside_))
      names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string base_, dir_, outside_;
  HFILE folder_ = 0;
};

// Callback for os_list_folder_at: context is the caller's vector, and each name is copied into it,
// so nothing relies on entry after the return.
void collect(void* context, const char* entry) {
  static_cast<std::vector<std::string>*>(context)->push_back(entry);
}

TEST_F(OsDirs, OnlyOneEntryOfTheFolderIsNamed) {
  // With sub present, "sub/x" and "sub/" are refused for their form and not because the folder is
  // missing.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  // Names that are empty, mean the folder or its parent, or hold a slash. An absolute path matters
  // most: the system's own calls relative to a folder ignore the folder for it.
  for (const char* name : {"", ".", "..", "sub/x", "../outside", "/tmp", "sub/"}) {
    SCOPED_TRACE(name);
    HFILE h = 0;
    OS_PATH_INFO info{};
    EXPECT_EQ(os_open_folder_at(folder_, name, &h), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(os_open_file_at(folder_, name, OS_AT_CREATE_NEW, &h), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(os_open_file_at(folder_, name, OS_AT_READ, &h), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(os_make_folder_at(folder_, name), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(os_remove_at(folder_, name), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(os_remove_folder_at(folder_, name), static_cast<APIRET>(EINVAL));
    EXPECT_EQ(os_query_at(folder_, name, &info), static_cast<APIRET>(EINVAL));
    // The old name is valid here, so the refusal comes from the new one: both ends of a rename
    // have to be single entries.
    EXPECT_EQ(os_rename_at(folder_, "sub", folder_, name), static_cast<APIRET>(EINVAL));
    // A refused open leaves the caller's handle as it was, which lets callers use 0 for none.
    EXPECT_EQ(h, 0u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/sub")) << "nothing was done";
  EXPECT_EQ(outside_names(), std::vector<std::string>{"secret"});
  HFILE h = 0;
  // The name is good this time; the missing folder handle alone gives EBADF.
  EXPECT_EQ(os_open_folder_at(0, "sub", &h), static_cast<APIRET>(EBADF));
}

TEST_F(OsDirs, MakesOpensRenamesAndRemovesEntries) {
  ASSERT_EQ(os_make_folder_at(folder_, "sub"), NO_ERROR);
  EXPECT_EQ(os_make_folder_at(folder_, "sub"), static_cast<APIRET>(EEXIST));
  HFILE sub = 0;
  ASSERT_EQ(os_open_folder_at(folder_, "sub", &sub), NO_ERROR);
  HFILE file = 0;
  ASSERT_EQ(os_open_file_at(sub, "new", OS_AT_CREATE_NEW, &file), NO_ERROR);
  uint32_t n = 0;
  EXPECT_EQ(DosWrite(file, "hello", 5, &n), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  HFILE again = 0;
  // OS_AT_CREATE_NEW neither opens nor empties a file that exists, so a caller who gets a handle
  // knows the file is its own.
  EXPECT_EQ(os_open_file_at(sub, "new", OS_AT_CREATE_NEW, &again), static_cast<APIRET>(EEXIST));
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(read_file(dir_ + "/sub/new"), "hello") << "the existing file is left alone";

  // Into another folder, over a file there.
  ASSERT_TRUE(write_file(dir_ + "/old", "old"));
  // Each side of a rename has its own folder handle, and a file already under the new name is
  // replaced without an error.
  EXPECT_EQ(os_rename_at(sub, "new", folder_, "old"), NO_ERROR);
  EXPECT_EQ(read_file(dir_ + "/old"), "hello");
  EXPECT_FALSE(file_exists(dir_ + "/sub/new"));

  OS_PATH_INFO info{};
  ASSERT_EQ(os_query_at(folder_, "old", &info), NO_ERROR);
  EXPECT_EQ(info.type, OS_PATH_FILE);
  EXPECT_EQ(info.size, 5u);
  ASSERT_EQ(os_open_file_at(folder_, "old", OS_AT_READ, &file), NO_ERROR);
  char buf[8] = {};
  EXPECT_EQ(DosRead(file, buf, sizeof buf, &n), NO_ERROR);
  // DosRead adds no closing zero, so the text is built from the count it gives, 5 here out of a
  // buffer of 8.
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(DosClose(file), NO_ERROR);

  ASSERT_TRUE(write_file(dir_ + "/sub/x", "x"));
  // Removal does not descend: a caller has to empty a folder first, as the next lines do through
  // the folder's own handle.
  EXPECT_EQ(os_remove_folder_at(folder_, "sub"), static_cast<APIRET>(ENOTEMPTY));
  EXPECT_EQ(os_remove_at(sub, "x"), NO_ERROR);
  EXPECT_EQ(os_remove_at(sub, "x"), static_cast<APIRET>(ENOENT));
  // Files and folders have separate removal calls, and each refuses the other kind, so a caller
  // must know which it has.
  EXPECT_EQ(os_remove_at(folder_, "sub"), static_cast<APIRET>(EISDIR));
  EXPECT_EQ(DosClose(sub), NO_ERROR);
  EXPECT_EQ(os_remove_folder_at(folder_, "sub"), NO_ERROR);
  EXPECT_EQ(os_query_at(folder_, "sub", &info), static_cast<APIRET>(ENOENT));
}

// Links to a folder outside, to a file outside and to nothing: none is
// ever gone through, whatever the call.
TEST_F(OsDirs, ALinkIsNeverFollowed) {
  // The dangling target does not exist yet: a create that went through that link would make it,
  // and the check of the outside names would show it.
  const struct {
    const char* name;
    std::string target;
  } links[] = {
      {"to_folder", outside_},
      {"to_file", outside_ + "/secret"},
      {"dangling", outside_ + "/made"},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(symlink(l.target.c_str(), (dir_ + "/" + l.name).c_str()), 0);
    HFILE h = 0;
    EXPECT_EQ(os_open_folder_at(folder_, l.name, &h), OS_IS_LINK);
    EXPECT_EQ(os_open_file_at(folder_, l.name, OS_AT_READ, &h), OS_IS_LINK);
    // The link itself occupies the name, so creation reports EEXIST even when the link points to
    // nothing.
    EXPECT_EQ(os_open_file_at(folder_, l.name, OS_AT_CREATE_NEW, &h), static_cast<APIRET>(EEXIST));
    EXPECT_EQ(os_make_folder_at(folder_, l.name), static_cast<APIRET>(EEXIST));
    EXPECT_EQ(os_remove_folder_at(folder_, l.name), static_cast<APIRET>(ENOTDIR));
    EXPECT_EQ(h, 0u);
    OS_PATH_INFO info{};
    // The query describes the link and not its target, which is why it succeeds for the dangling
    // one too.
    ASSERT_EQ(os_query_at(folder_, l.name, &info), NO_ERROR);
    EXPECT_EQ(info.type, OS_PATH_LINK);
    EXPECT_EQ(os_open_folder((dir_ + "/" + l.name).c_str(), &h), OS_IS_LINK);

    // A file that replaces the link takes no bits from what it points to.
    ASSERT_TRUE(write_file(dir_ + "/fresh", "fresh"));
    // Sets known bits whatever the umask. The linked folder has 0700, so bits taken through that
    // link would show as a change from 0600.
    ASSERT_EQ(chmod((dir_ + "/fresh").c_str(), 0600), 0);
    ASSERT_EQ(os_open_file_at(folder_, "fresh", OS_AT_READ, &h), NO_ERROR);
    // The call would give the open file the mode of the named entry. For a link it reports success
    // and changes nothing, so a caller can go on to the rename.
    EXPECT_EQ(os_take_mode_at(folder_, l.name, h), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Renamed over, and removed: the link itself, its target stays.
    EXPECT_EQ(os_rename_at(folder_, "fresh", folder_, l.name), NO_ERROR);
    // Reading by path would follow a link, so getting "fresh" shows that the name now holds the
    // file itself.
    EXPECT_EQ(read_file(dir_ + "/" + l.name), "fresh");
    EXPECT_EQ(os_remove_at(folder_, l.name), NO_ERROR);
    EXPECT_EQ(outside_names(), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(outside_ + "/secret"), "outside");
  }
}

// The path's inner parts are followed as any path's; its last never.
TEST_F(OsDirs, AFolderByPathFollowsOnlyItsInnerLinks) {
  // The same link serves twice: as an inner part of the path it is followed, as the last part it
  // is refused.
  ASSERT_EQ(symlink(outside_.c_str(), (base_ + "/via").c_str()), 0);
  ASSERT_EQ(mkdir((outside_ + "/inner").c_str(), 0700), 0);
  HFILE h = 0;
  ASSERT_EQ(os_open_folder((base_ + "/via/inner").c_str(), &h), NO_ERROR);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  // DosClose takes the handle by value, so h is cleared by hand to let the last check show that no
  // failed open wrote to it.
  h = 0;
  EXPECT_EQ(os_open_folder((base_ + "/via").c_str(), &h), OS_IS_LINK);
  EXPECT_EQ(os_open_folder((outside_ + "/secret").c_str(), &h), static_cast<APIRET>(ENOTDIR));
  EXPECT_EQ(os_open_folder((base_ + "/none").c_str(), &h), static_cast<APIRET>(ENOENT));
  EXPECT_EQ(os_open_folder("", &h), static_cast<APIRET>(ENOENT));
  EXPECT_EQ(h, 0u);
}

// A held folder is the folder, wherever it is moved: a link put in its
// place takes nothing of what is made through the handle.
TEST_F(OsDirs, AHeldFolderStaysWhenItsPathIsSwappedForALink) {
  ASSERT_EQ(os_make_folder_at(folder_, "sub"), NO_ERROR);
  HFILE sub = 0;
  ASSERT_EQ(os_open_folder_at(folder_, "sub", &sub), NO_ERROR);
  // An open handle refers to the folder and not to its path, so sub stays usable after the move.
  ASSERT_EQ(rename((dir_ + "/sub").c_str(), (base_ + "/moved").c_str()), 0);
  // From here on the old path leads outside. Anything made by path instead of through the handle
  // would land there and show in outside_names.
  ASSERT_EQ(symlink(outside_.c_str(), (dir_ + "/sub").c_str()), 0);
  HFILE file = 0;
  ASSERT_EQ(os_open_file_at(sub, "made", OS_AT_CREATE_NEW, &file), NO_ERROR);
  EXPECT_EQ(DosClose(file), NO_ERROR);
  EXPECT_EQ(os_make_folder_at(sub, "deeper"), NO_ERROR);
  EXPECT_TRUE(file_exists(base_ + "/moved/made"));
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/moved/deeper"));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"secret"});
  // And the name is now a link: not entered again, and no longer the folder held.
  HFILE again = 0;
  EXPECT_EQ(os_open_folder_at(folder_, "sub", &again), OS_IS_LINK);
  EXPECT_FALSE(os_still_entry(folder_, "sub", sub));
  // With 0 as the folder, the name is taken as a path; the link at its end does not count as the
  // folder held.
  EXPECT_FALSE(os_still_entry(0, (dir_ + "/sub").c_str(), sub));
  EXPECT_EQ(DosClose(sub), NO_ERROR);
}

TEST_F(OsDirs, AHeldEntryIsStillThereUntilItIsMovedOrReplaced) {
  ASSERT_EQ(os_make_folder_at(folder_, "sub"), NO_ERROR);
  HFILE sub = 0;
  ASSERT_EQ(os_open_folder_at(folder_, "sub", &sub), NO_ERROR);
  // The three checks cover both ways to name an entry: by folder handle and single name, or by
  // whole path with 0 as the folder.
  EXPECT_TRUE(os_still_entry(folder_, "sub", sub));
  EXPECT_TRUE(os_still_entry(0, (dir_ + "/sub").c_str(), sub));
  EXPECT_TRUE(os_still_entry(0, dir_.c_str(), folder_));
  EXPECT_FALSE(os_still_entry(folder_, "none", sub));
  EXPECT_FALSE(os_still_entry(folder_, "..", sub)) << "one entry only";
  // Moved away and a folder of the same name made: another folder.
  ASSERT_EQ(rename((dir_ + "/sub").c_str(), (base_ + "/moved").c_str()), 0);
  // The name is right again but the folder behind it is new, so a comparison by name or type alone
  // would wrongly pass.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  EXPECT_FALSE(os_still_entry(folder_, "sub", sub));
  // The held folder is recognised at its new place, so the answer depends on which folder it is
  // and not on the path it was opened by.
  EXPECT_TRUE(os_still_entry(0, (base_ + "/moved").c_str(), sub));
  EXPECT_EQ(DosClose(sub), NO_ERROR);
}

TEST_F(OsDirs, OnlyARegularFileOpensForReading) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  HFILE h = 0;
  EXPECT_EQ(os_open_file_at(folder_, "sub", OS_AT_READ, &h), static_cast<APIRET>(EISDIR));
  // No writer: a blocking open would wait for ever.
  EXPECT_EQ(os_open_file_at(folder_, "fifo", OS_AT_READ, &h), OS_NOT_A_FILE);
  EXPECT_EQ(os_open_file_at(folder_, "none", OS_AT_READ, &h), static_cast<APIRET>(ENOENT));
  // 7 is neither of the two open modes used here. The answer is EINVAL although the entry is
  // missing as well, so the mode counts before the lookup.
  EXPECT_EQ(os_open_file_at(folder_, "none", 7, &h), static_cast<APIRET>(EINVAL));
  EXPECT_EQ(h, 0u);
  // None of the failed opens created the file they named.
  EXPECT_FALSE(file_exists(dir_ + "/none"));
}

TEST_F(OsDirs, AListingThroughTheHandleStartsFromTheFirstEntryEachTime) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(write_file(dir_ + "/" + name, name));
  // A folder's read position can be shared between handles duplicated from one another, so a
  // listing that did not start over would find nothing in the second round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> names;
    ASSERT_EQ(os_list_folder_at(folder_, collect, &names), NO_ERROR);
    std::sort(names.begin(), names.end());
    // The entries "." and ".." reach the callback as well; callers that want just the contents
    // have to leave them out themselves.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  }
  // The handle itself stays usable.
  HFILE h = 0;
  ASSERT_EQ(os_open_file_at(folder_, "b", OS_AT_READ, &h), NO_ERROR);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  std::vector<std::string> none;
  EXPECT_EQ(os_list_folder_at(0, collect, &none), static_cast<APIRET>(EBADF));
}

}  // namespace
