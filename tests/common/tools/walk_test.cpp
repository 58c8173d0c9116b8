// The one walk of a phone's tree against the emulated phone: the order of
// its calls (an entry before a folder's contents, `leave` after them), what
// a visitor's answers do, and a name no folder can hold, deep in the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dialogue/modem.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/tools/connection.h"
#include "common/tools/walk.h"
#include "tests/common/tools/pty_phone.h"
#include "tests/support/program_support.h"

namespace {

// What a visitor saw, one line a call, and what it answers.
struct Recorder {
  std::vector<std::string> events;
  std::string pass;  // the path of a folder not to enter
  std::string stop;  // the path to stop at
};

int record_visit(void* context, const walk_entry* at) {
  auto* r = static_cast<Recorder*>(context);
  r->events.push_back("visit " + at->path + (at->entry->folder ? "/" : "") + " in " + at->where +
                      " at " + std::to_string(at->depth));
  if (at->path == r->stop) return WALK_STOP;
  return at->path == r->pass ? WALK_PASS : WALK_ON;
}

int record_leave(void* context, const walk_entry* at, bool whole) {
  static_cast<Recorder*>(context)->events.push_back("leave " + at->path + "/" +
                                                    (whole ? " whole" : " not whole"));
  return 0;
}

void record_listed(void* context, const std::vector<listing_entry>& entries) {
  static_cast<Recorder*>(context)->events.push_back("listed " + std::to_string(entries.size()));
}

bool record_noted(void* context, const walk_note* note) {
  static_cast<Recorder*>(context)->events.push_back("note " + std::to_string(note->kind) + " " +
                                                    note->shown + " in " + note->where);
  return true;
}

class ToolsWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utf8_names();
    root = make_temp_dir("walk-root");
    ASSERT_FALSE(root.empty());
    for (const char* f : {"a.txt", "d/x.txt", "d/e/y.txt", "z.txt"})
      ASSERT_TRUE(write_file(root + "/" + f, "1"));
  }
  void TearDown() override {
    vorn_closePort(s);
    phone_stop(&phone);
  }
  // The phone serving root, with a script when given; connected.
  void connect(const std::vector<std::string>& script = {}) {
    std::vector<std::string> args = {"--root", root, "--strict-framing"};
    if (!script.empty()) {
      std::string dir = make_temp_dir("walk-script");
      args.push_back("--script");
      args.push_back(write_script(dir, script));
    }
    ASSERT_TRUE(phone_start(&phone, args));
    ASSERT_EQ(vtools_commonInit(s, phone.device.c_str()), 0);
    ASSERT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  }
  int walk() {
    const walk_visitor v = {record_visit, record_leave, record_listed, record_noted, &rec};
    return walk_tree(s, "/", &v);
  }

  std::string root;
  PhoneProcess phone;
  Recorder rec;
  std::unique_ptr<vorn_session> session = new_session();
  vorn_session* s = session.get();
};

// Listing order (the phone lists folders first), a folder's entry before
// its contents and `leave` once the walk is back above it: top-down and
// bottom-up from one walk.
TEST_F(ToolsWalk, EntriesComeInListingOrderWithLeaveAfterEachFolder) {
  connect();
  EXPECT_EQ(walk(), VR_OK);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{
                "listed 3", "visit d/ in / at 0", "listed 2", "visit d/e/ in /d/ at 1", "listed 1",
                "visit d/e/y.txt in /d/e/ at 2", "leave d/e/ whole", "visit d/x.txt in /d/ at 1",
                "leave d/ whole", "visit a.txt in / at 0", "visit z.txt in / at 0"}));
  EXPECT_EQ(request_names(phone_transcript(&phone)), (std::vector<std::string>{"d", "e"}));
}

// WALK_PASS keeps the walk out of a folder (no SETPATH, no `leave`);
// WALK_STOP ends it there.
TEST_F(ToolsWalk, AVisitorPassesOverAFolderAndStopsTheWalk) {
  connect();
  rec.pass = "d";
  rec.stop = "z.txt";
  EXPECT_EQ(walk(), VR_CALLER_STOP);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"listed 3", "visit d/ in / at 0", "visit a.txt in / at 0",
                                      "visit z.txt in / at 0"}));
  EXPECT_TRUE(request_names(phone_transcript(&phone)).empty()) << "no folder entered";
}

// A hostile name two levels down: its note names it and its folder, it is
// never handed on or named in a request, and every folder that holds it is
// left "not whole" (vorn_rm -r keeps them) while its sibling is whole.
TEST_F(ToolsWalk, AHostileNameDeepDownLeavesItsFoldersNotWhole) {
  // CONNECT, the top listing, SETPATH d, then d's listing from the script.
  connect({"auto", "auto", "auto",
           listing_answer("<folder name=\"e\"/><file name=\"../../a.txt\" size=\"1\"/>"
                          "<file name=\"x.txt\" size=\"1\"/>")});
  EXPECT_EQ(walk(), VR_FAILED);
  EXPECT_EQ(rec.events, (std::vector<std::string>{
                            "listed 3", "visit d/ in / at 0",
                            "note " + std::to_string(WALK_NAME) + " ../../a.txt in /d/", "listed 2",
                            "visit d/e/ in /d/ at 1", "listed 1", "visit d/e/y.txt in /d/e/ at 2",
                            "leave d/e/ whole", "visit d/x.txt in /d/ at 1", "leave d/ not whole",
                            "visit a.txt in / at 0", "visit z.txt in / at 0"}));
  EXPECT_EQ(request_names(phone_transcript(&phone)), (std::vector<std::string>{"d", "e"}));
}

}  // namespace
