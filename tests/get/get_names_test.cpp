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

TEST_F(GetNames, TheTopFolderWithRNeedsAnOutputFolder) {
  ASSERT_TRUE(write_file(root_ + "/notes.txt", "notes"));
  ASSERT_TRUE(write_file(root_ + "/Pictures/trip/a.jpg", "a picture"));
  ASSERT_TRUE(start_phone());
  for (const std::string top : {"/", ""}) {
    RunResult r = get({"-r", "DEV", top});
    EXPECT_EQ(r.status, STATUS_FAILED) << top;
    EXPECT_EQ(r.err, "ERR: -r of the top folder needs -o FOLDER.\n") << top;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(transcript().empty()) << "the port was never opened";
  EXPECT_TRUE(folder_names(cwd_).empty());

  RunResult r = get({"-r", "-o", "phone", "DEV", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_names(cwd_), std::vector<std::string>{"phone"});
  EXPECT_EQ(local("phone/notes.txt"), "notes");
  EXPECT_EQ(local("phone/Pictures/trip/a.jpg"), "a picture");
}

// The line cut while the run is in the first path: the paths after it are
// not tried (each would only find the line gone again), nor the rest of a
// tree.
TEST_F(GetNames, ALostLineEndsTheRun) {
  ASSERT_TRUE(write_file(root_ + "/big.bin", std::string(5000, 'b')));
  ASSERT_TRUE(write_file(root_ + "/notes.txt", "notes"));
  ASSERT_TRUE(write_file(root_ + "/Pictures/a.jpg", "a picture"));
  ASSERT_TRUE(write_file(root_ + "/Pictures/b.jpg", "b picture"));
  struct {
    const char* name;
    std::vector<std::string> phone;
    std::vector<std::string> words;
    std::string err;
    std::vector<std::string> left;  // in the current folder afterwards
  } const cases[] = {
      // CONNECT and the first piece of big.bin answered, then the line cut.
      {"in a GET",
       {"--max-packet", "300", "--hangup-after", "2"},
       {"DEV", "big.bin", "notes.txt", "Pictures/a.jpg"},
       "ERR: The line to the phone was lost: file big.bin in /\n",
       {}},
      // Only the CONNECT answered: the walk into Pictures finds the line gone.
      {"in a walk",
       {"--hangup-after", "1"},
       {"DEV", "Pictures/a.jpg", "notes.txt", "big.bin"},
       "ERR: The line to the phone was lost: folder Pictures in /\n",
       {}},
      // CONNECT, SETPATH and the listing answered: the first file's GET.
      {"in a tree",
       {"--hangup-after", "3"},
       {"-r", "DEV", "Pictures"},
       "ERR: The line to the phone was lost: file a.jpg in Pictures/\n",
       {"Pictures"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_phone(c.phone));
    RunResult r = get(c.words);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(folder_names(cwd_), c.left) << "nothing saved, no temporary file left";
    phone_.reset();
  }
  EXPECT_TRUE(folder_names(cwd_ + "/Pictures").empty());
}

// In ISO-8859-1 the euro sign and the per mille sign are both '?': the
// phone is still asked for its own names, the local files get the local
// form.
const std::string EURO = "\xe2\x82\xac";
const std::string PER_MILLE = "\xe2\x80\xb0";

RunOptions latin1() {
  RunOptions opt;
  opt.env = {std::string("LC_ALL=") + LATIN1_LOCALE};
  return opt;
}

TEST_F(GetNames, ATreeAsksThePhoneForItsOwnNames) {
  if (!locale_exists(LATIN1_LOCALE)) GTEST_SKIP() << LATIN1_LOCALE << " is not installed";
  ASSERT_TRUE(write_file(root_ + "/C/a" + EURO + ".txt", "euro"));
  ASSERT_TRUE(write_file(root_ + "/C/D" + EURO + "/b.txt", "below"));
  ASSERT_TRUE(write_file(root_ + "/C/caf\xc3\xa9.txt", "latin"));
  ASSERT_TRUE(start_phone());
  RunResult r = get({"-r", "DEV", "C"}, latin1());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(local("C/a?.txt"), "euro");
  EXPECT_EQ(local("C/D?/b.txt"), "below");
  EXPECT_EQ(local("C/caf\xe9.txt"), "latin") << "a name the local code set has";
  EXPECT_EQ(folder_names(cwd_ + "/C"), (std::vector<std::string>{"D?", "a?.txt", "caf\xe9.txt"}));
  std::string wire;
  for (const auto& q : requests(transcript())) wire += q + "\n";
  EXPECT_NE(wire.find(name_units_hex("a" + EURO + ".txt") + " 00 00"), std::string::npos) << wire;
  EXPECT_NE(wire.find(name_units_hex("D" + EURO) + " 00 00"), std::string::npos) << wire;
  EXPECT_EQ(gets(), 5u) << "two listings, three files";
  EXPECT_EQ(wire.find(name_units_hex("a?.txt")), std::string::npos) << "never the local form";
}

TEST_F(GetNames, TwoListedNamesOfOneLocalName) {
  if (!locale_exists(LATIN1_LOCALE)) GTEST_SKIP() << LATIN1_LOCALE << " is not installed";
  ASSERT_TRUE(write_file(root_ + "/C/a" + PER_MILLE + ".txt", "per mille"));
  ASSERT_TRUE(write_file(root_ + "/C/a" + EURO + ".txt", "euro"));
  ASSERT_TRUE(write_file(root_ + "/C/z.txt", "last"));
  ASSERT_TRUE(start_phone());
  RunResult r = get({"-r", "DEV", "C"}, latin1());
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Could not create local file C/a?.txt. It was saved from another path in this "
            "run.\n");
  EXPECT_EQ(local("C/a?.txt"), "per mille") << "the first listed (its UTF-8 sorts first) kept";
  EXPECT_EQ(local("C/z.txt"), "last");
  EXPECT_EQ(folder_names(cwd_ + "/C"), (std::vector<std::string>{"a?.txt", "z.txt"}));
}

// A listing that names a file and a folder twice: the second of each is
// refused without a request (the folder is not walked again), the rest
// still comes. What a folder saved stands for that folder alone: the same
// name below it is another local path.
TEST_F(GetNames, AListingThatNamesAnEntryTwice) {
  plant(root_, {{"Folder/a.txt", "first a"},
                {"Folder/sub/a.txt", "sub's a"},
                {"Folder/sub/b.txt", "b"},
                {"Folder/z.txt", "last"}});
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n"
      "<file name=\"a.txt\" size=\"7\"/><folder name=\"sub\"/><file name=\"a.txt\" size=\"7\"/>"
      "<folder name=\"sub\"/><file name=\"z.txt\" size=\"4\"/>\n</folder-listing>\n";
  // CONNECT, into Folder, its listing; the rest as the folder server answers.
  ASSERT_TRUE(start_phone({}, {"auto", "auto", to_hex(response(RSP_SUCCESS, {{HI_EOB, xml}}))}));
  RunResult r = get({"-r", "DEV", "Folder"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: Could not create local file Folder/a.txt. It was saved from another path in "
            "this run.\n"
            "ERR: Could not create local folder Folder/sub. It was saved from another path in "
            "this run.\n");
  EXPECT_EQ(local("Folder/a.txt"), "first a");
  EXPECT_EQ(local("Folder/sub/a.txt"), "sub's a");
  EXPECT_EQ(local("Folder/sub/b.txt"), "b");
  EXPECT_EQ(local("Folder/z.txt"), "last");
  EXPECT_EQ(folder_names(cwd_ + "/Folder"), (std::vector<std::string>{"a.txt", "sub", "z.txt"}));
  // Folder's listing and a.txt; into sub, its listing, its two files, back up; z.txt.
  EXPECT_EQ(opcodes(transcript()), (std::vector<std::string>{"80", "85", "83", "83", "85", "83",
                                                             "83", "83", "85", "83", "81"}));
}

// A file where -r would make a folder fails once, for that folder; the rest
// of the tree still comes, and the file is left as it was.
TEST_F(GetNames, AFileInPlaceOfATreeFolderFailsOnce) {
  ASSERT_TRUE(write_file(root_ + "/P/trip/a.txt", "a"));
  ASSERT_TRUE(write_file(root_ + "/P/trip/b.txt", "b"));
  ASSERT_TRUE(write_file(root_ + "/P/c.txt", "c"));
  ASSERT_TRUE(start_phone());
  ASSERT_TRUE(write_file(cwd_ + "/P/trip", "in the way"));
  RunResult r = get({"-r", "DEV", "P"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local folder P/trip. Not a directory.\n");
  EXPECT_EQ(local("P/trip"), "in the way");
  EXPECT_EQ(local("P/c.txt"), "c");

  ASSERT_TRUE(write_file(cwd_ + "/Q", "a file"));
  r = get({"-r", "-o", "Q", "DEV", "P"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not create local folder Q. Not a directory.\n");
  EXPECT_EQ(local("Q"), "a file");
}

}  // namespace
