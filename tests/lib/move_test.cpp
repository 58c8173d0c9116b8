// vorn_move and vorn_copy against the emulated phone, with ACTION and
// without (as most phones answer: 501 Not Implemented): what changed on the
// phone, the one request that did it, the refusals in the programs' words,
// paths refused before anything is sent, and a phone without ACTION asked
// once a session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

constexpr uint8_t OP_ACTION = 0x86;
constexpr uint8_t HI_DEST_NAME = 0x15;
constexpr uint8_t HI_ACTION_ID = 0x94;
constexpr int RSP_NOT_IMPLEMENTED = 0xD1;
constexpr int RSP_FORBIDDEN = 0xC3;
constexpr int RSP_NOT_FOUND = 0xC4;

class Move : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"notes.txt", "hello"},
                  {"Pictures/a.jpg", std::string(1234, 'j')},
                  {"Pictures/trip/b.jpg", "bb"},
                  {"Music/x.mp3", "m"}});
  }
  void TearDown() override { vorn_close(session_); }
  void open() {
    ASSERT_EQ(vorn_open(phone_->device().c_str(), nullptr, &session_), VORN_OK)
        << vorn_status_text(session_);
  }
  void close() {
    vorn_close(session_);
    session_ = nullptr;
  }
  bool exists(const std::string& path) const {
    struct stat st{};
    return lstat((root_ + "/" + path).c_str(), &st) == 0;
  }
  // The ACTION requests of the transcript.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& req : request_packets(transcript()))
      if (static_cast<uint8_t>(req[0]) == OP_ACTION) out.push_back(req);
    return out;
  }

  vorn_session* session_ = nullptr;
};

using op_fn = int (*)(vorn_session*, const char*, const char*);

struct Case {
  const char* what;
  op_fn op;
  const char* from;
  const char* to;
  const char* gone;   // no longer on the phone ("" none)
  const char* there;  // on the phone afterwards, with the bytes of `kept`
  const char* kept;   // the file `from` is or holds
  // The folders entered (the part both paths share) and the names sent.
  std::vector<std::string> setpaths;
  const char* name;
  const char* dest_name;
  uint8_t action_id;
};

// With ACTION: one request does it, from the folder both paths share, and
// the bytes never cross the line.
TEST_F(Move, WithActionOneRequestMovesOrCopies) {
  const Case cases[] = {
      {"a rename", vorn_move, "notes.txt", "renamed.txt", "notes.txt", "renamed.txt", "notes.txt", {},
       "notes.txt", "renamed.txt", 1},
      {"a rename in a folder", vorn_move, "Pictures/a.jpg", "/Pictures/c.jpg", "Pictures/a.jpg",
       "Pictures/c.jpg", "Pictures/a.jpg", {"Pictures"}, "a.jpg", "c.jpg", 1},
      {"a move down", vorn_move, "Pictures/a.jpg", "Pictures/trip/a.jpg", "Pictures/a.jpg",
       "Pictures/trip/a.jpg", "Pictures/a.jpg", {"Pictures"}, "a.jpg", "trip/a.jpg", 1},
      {"a move across", vorn_move, "Pictures/trip/b.jpg", "Music/b.jpg", "Pictures/trip/b.jpg",
       "Music/b.jpg", "Pictures/trip/b.jpg", {}, "Pictures/trip/b.jpg", "Music/b.jpg", 1},
      {"a folder moved", vorn_move, "Pictures/trip/", "Music/trip", "Pictures/trip",
       "Music/trip/b.jpg", "Pictures/trip/b.jpg", {}, "Pictures/trip", "Music/trip", 1},
      {"a copy", vorn_copy, "Pictures/a.jpg", "Music/a.jpg", "", "Music/a.jpg", "Pictures/a.jpg", {},
       "Pictures/a.jpg", "Music/a.jpg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a phone of its own, its files as they were
    start({"--action"});
    open();
    std::string bytes = read_file(root_ + "/" + c.kept);
    EXPECT_EQ(c.op(session_, c.from, c.to), VORN_OK) << vorn_status_text(session_);
    EXPECT_STREQ(vorn_status_text(session_), "");
    close();
    if (*c.gone) {
      EXPECT_FALSE(exists(c.gone));
    }
    EXPECT_EQ(read_file(root_ + "/" + c.there), bytes);
    auto sent = actions();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> walked;
    for (const auto& req : request_packets(transcript())) {
      if (static_cast<uint8_t>(req[0]) != wire::OP_SETPATH) continue;
      for (const auto& h : request_headers(req))
        if (h.hi == wire::HI_NAME && h.value.size() > 2) walked.push_back(
            wire::utf8_of_utf16be(h.value.substr(0, h.value.size() - 2)));
    }
    EXPECT_EQ(walked, c.setpaths);
    EXPECT_EQ(header_ids(sent[0]),
              (std::vector<uint8_t>{wire::HI_CONNECTION_ID, wire::HI_NAME, HI_DEST_NAME,
                                    HI_ACTION_ID}));
    for (const auto& h : request_headers(sent[0])) {
      if (h.hi == wire::HI_NAME) {
        EXPECT_EQ(h.value, name_value(c.name));
      } else if (h.hi == HI_DEST_NAME) {
        EXPECT_EQ(h.value, name_value(c.dest_name));
      }
    }
    EXPECT_EQ(sent[0].back(), static_cast<char>(c.action_id));
    EXPECT_EQ(file_gets(transcript()), 0u);
    EXPECT_TRUE(puts_of(transcript()).empty());
  }
}

// The phone's refusals, in the programs' words; after an ACTION that
// worked, a 403 is the refusal of that object, not of ACTION.
TEST_F(Move, WithActionRefusalsNameWhatFailed) {
  start({"--action"});
  open();
  ASSERT_EQ(vorn_copy(session_, "notes.txt", "copy.txt"), VORN_OK) << vorn_status_text(session_);
  EXPECT_EQ(vorn_move(session_, "copy.txt", "notes.txt"), VORN_ERR_REFUSED);
  EXPECT_EQ(vorn_last_response(session_), RSP_FORBIDDEN);
  EXPECT_STREQ(vorn_status_text(session_),
               "403 - Forbidden - operation is understood but refused : could not move copy.txt "
               "to notes.txt in /");
  EXPECT_EQ(vorn_move(session_, "Pictures/none.jpg", "Pictures/x.jpg"), VORN_ERR_REFUSED);
  EXPECT_EQ(vorn_last_response(session_), RSP_NOT_FOUND);
  EXPECT_STREQ(vorn_status_text(session_), "404 - Not Found : no none.jpg in Pictures/");
  EXPECT_EQ(vorn_move(session_, "copy.txt", "again.txt"), VORN_OK) << "the session goes on";
  close();
  EXPECT_EQ(read_file(root_ + "/notes.txt"), "hello");
  EXPECT_EQ(read_file(root_ + "/again.txt"), "hello");
  EXPECT_EQ(actions().size(), 4u);
}

// Without ACTION the phone is asked once: the session remembers its answer,
// and the next move or copy sends nothing.
TEST_F(Move, WithoutActionThePhoneIsAskedOnce) {
  start();
  open();
  const char* const text =
      "The phone moves and copies nothing itself: could not move notes.txt to b.txt in /";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vorn_move(session_, "notes.txt", "b.txt"), VORN_ERR_REFUSED);
    EXPECT_EQ(vorn_last_response(session_), RSP_NOT_IMPLEMENTED);
    EXPECT_STREQ(vorn_status_text(session_), text);
  }
  EXPECT_EQ(vorn_copy(session_, "Pictures/a.jpg", "Pictures/c.jpg"), VORN_ERR_REFUSED);
  EXPECT_EQ(vorn_last_response(session_), RSP_NOT_IMPLEMENTED);
  close();
  EXPECT_EQ(actions().size(), 1u);
  EXPECT_TRUE(exists("notes.txt"));
  EXPECT_FALSE(exists("b.txt"));
}

// A phone that answers the request itself with 400 or 403 before it ever
// did one has no ACTION either; a script plays each.
TEST_F(Move, BadRequestOrForbiddenToTheFirstActionMeanNone) {
  for (const char* code : {"c0", "c3"}) {
    SCOPED_TRACE(code);
    start_script({"auto", std::string(code) + " 00 03"});
    open();
    EXPECT_EQ(vorn_move(session_, "notes.txt", "b.txt"), VORN_ERR_REFUSED);
    EXPECT_EQ(vorn_copy(session_, "notes.txt", "b.txt"), VORN_ERR_REFUSED);
    EXPECT_EQ(vorn_last_response(session_), std::stoi(code, nullptr, 16));
    close();
    EXPECT_EQ(actions().size(), 1u);
  }
}

// Paths the rule refuses, and pairs no ACTION can do, are refused before
// anything is sent; so is a name that is no entry of one folder.
TEST_F(Move, PathsAreRefusedBeforeAnythingIsSent) {
  start({"--action"});
  open();
  struct Row {
    const char* from;
    const char* to;
    const char* text;
  } rows[] = {
      {"a//b", "c", "Empty folder name in path a//b."},
      {"a", "../c", nullptr},
      {"/", "c", "The top folder cannot be copied or moved."},
      {"a", "", "The top folder cannot be copied or moved."},
      {"Pictures", "Pictures/trip/x", "Cannot move Pictures into itself, Pictures/trip/x."},
      {"notes.txt", "/notes.txt", "notes.txt and /notes.txt are the same file."},
      {"telecom/pb.vcf", "telecom/x.vcf", "The objects below telecom/ cannot be copied or moved."},
      {"a\x01", "b", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    EXPECT_EQ(vorn_move(session_, r.from, r.to), VORN_ERR_INVALID);
    if (r.text) {
      EXPECT_STREQ(vorn_status_text(session_), r.text);
    }
    EXPECT_STRNE(vorn_status_text(session_), "");
  }
  EXPECT_EQ(vorn_move(session_, nullptr, "b"), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_copy(session_, "a", nullptr), VORN_ERR_INVALID);
  EXPECT_EQ(vorn_move(nullptr, "a", "b"), VORN_ERR_INVALID);
  close();
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "81"}));
}

}  // namespace
