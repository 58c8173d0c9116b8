// The folder server driven directly, one request at a time: what a strict
// phone refuses, PUT into a temporary file that only the final packet puts
// in place, delete, and folders made by SETPATH.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/folder_server.h"
#include "tests/support/support.h"

namespace {

using namespace wire;

// The Connection Id the phone hands out, and a request of that connection.
constexpr uint32_t PHONE_ID = 1;
const std::string ID = header_u32(wire::HI_CONNECTION_ID, PHONE_ID);
std::string with_id(uint8_t op, const std::string& headers = "") {
  return request(op, PHONE_ID, headers);
}

const std::string OK = from_hex("a0 00 03");
const std::string GO_ON = from_hex("90 00 03");

std::string short_rsp(uint8_t c) { return std::string{static_cast<char>(c), 0, 3}; }

class FolderServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir("folder-server");
    s.root = root;
    server_reset(&s);
  }
  void TearDown() override { server_reset(&s); }

  std::string answer(const std::string& req) {
    std::string rsp;
    server_answer(&s, req, &rsp);
    return rsp;
  }
  // A CONNECT to the folder-browsing service; the id handed out is 1.
  void connect() { ASSERT_EQ(code_of(answer(connect_to(FOLDER_BROWSING))), 0xA0); }
  std::vector<std::string> names(const std::string& sub = "") {
    return folder_names(sub.empty() ? root : root + "/" + sub);
  }

  std::string root;
  FolderServer s;
};

// Before CONNECT nothing is checked; after it every request but CONNECT
// needs the id handed out, as its first header.
TEST_F(FolderServerTest, TheConnectionIdComesFirstInEveryRequest) {
  ASSERT_TRUE(write_file(root + "/a.txt", "abc"));
  EXPECT_EQ(answer(packet(0x85, from_hex("02 00") + name_header("nothing"))), short_rsp(0xC4));
  connect();
  const std::string wrong = from_hex("cb 00 00 00 02");
  struct Row {
    const char* what;
    std::string req, rsp;
  } rows[] = {
      {"GET without", packet(0x83, name_header("a.txt")), short_rsp(0xD3)},
      {"GET, another id", packet(0x83, wrong + name_header("a.txt")), short_rsp(0xD3)},
      {"GET, id second", packet(0x83, name_header("a.txt") + ID), short_rsp(0xD3)},
      {"SETPATH without", packet(0x85, from_hex("02 00") + name_header("x")), short_rsp(0xD3)},
      {"SETPATH, id second", packet(0x85, from_hex("02 00") + name_header("x") + ID),
       short_rsp(0xD3)},
      {"PUT without", packet(0x82, name_header("a.txt")), short_rsp(0xD3)},
      {"ABORT without", from_hex("ff 00 03"), short_rsp(0xD3)},
      {"DISCONNECT, another id", packet(0x81, wrong), short_rsp(0xD3)},
      {"SETPATH with", setpath(2, PHONE_ID, ""), OK},
      {"ABORT with", with_id(0xFF), OK},
  };
  for (const auto& r : rows) EXPECT_EQ(answer(r.req), r.rsp) << r.what;
  EXPECT_EQ(body_of(answer(with_id(wire::OP_GET_FINAL, name_header("a.txt")))), "abc");
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"}) << "a refused PUT deleted the file";
  // A new CONNECT needs none; DISCONNECT ends the check.
  connect();
  EXPECT_EQ(answer(with_id(0x81)), OK);
  EXPECT_EQ(answer(packet(0x83, name_header("a.txt"))).substr(0, 1), "\xA0");
}

// The id to check is the one a CONNECT response carried, whoever gave it.
TEST_F(FolderServerTest, TheIdOfTheConnectResponseIsChecked) {
  struct Row {
    const char* what;
    std::string connect_rsp;
    std::string id_needed;  // empty: none checked
  } rows[] = {
      {"another id", from_hex("a0 00 0c 10 00 ff ff cb 00 00 00 07"), from_hex("cb 00 00 00 07")},
      {"no id", from_hex("a0 00 07 10 00 ff ff"), ""},
      {"refused", from_hex("c3 00 0c 10 00 ff ff cb 00 00 00 07"), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    server_note_connect(&s, connect_to(FOLDER_BROWSING));
    server_note_connect_response(&s, r.connect_rsp);
    EXPECT_EQ(answer(packet(0x85, from_hex("02 00") + r.id_needed)), OK);
    if (!r.id_needed.empty()) {
      EXPECT_EQ(answer(setpath(2, PHONE_ID, "")), short_rsp(0xD3));
    }
  }
  // Without the check (a real server behind the phone does it) anything goes.
  connect();
  s.check_connection_id = false;
  EXPECT_EQ(answer(packet(0x85, from_hex("02 00"))), OK);
}

TEST_F(FolderServerTest, RequestsLongerThanItsPacketOrBrokenAreRefused) {
  s.own_max = 300;
  server_reset(&s);
  connect();
  auto get_of = [](size_t len) {
    return with_id(0x83, header(0x42, std::string(len - 3 - ID.size() - 3, 'x')));
  };
  EXPECT_EQ(get_of(301).size(), 301u);
  EXPECT_EQ(answer(get_of(301)), short_rsp(0xCD));
  EXPECT_EQ(answer(get_of(300)), short_rsp(0xC4)) << "a request of the limit itself is read";
  EXPECT_EQ(answer(with_id(0x82, name_header("x") + body(std::string(300, 'b')))), short_rsp(0xCD));
  EXPECT_TRUE(names().empty());
  // A header that runs past the end of its packet.
  EXPECT_EQ(answer(with_id(0x83, from_hex("01 00 09 00 61"))), short_rsp(0xC0));
  EXPECT_EQ(answer(packet(0x85, std::string(1, '\2'))), short_rsp(0xC0));
}

// The file appears, whole, only with the final packet; until then the
// folder shows the old one.
TEST_F(FolderServerTest, PutOverSeveralPacketsReplacesTheFileAtTheEnd) {
  ASSERT_TRUE(write_file(root + "/song.txt", "old"));
  connect();
  EXPECT_EQ(answer(with_id(
                0x02, name_header("song.txt") + header_u32(wire::HI_LENGTH, 11) + body("hello"))),
            GO_ON);
  EXPECT_EQ(read_file(root + "/song.txt"), "old");
  EXPECT_EQ(answer(with_id(0x02, body(" "))), GO_ON);
  EXPECT_EQ(answer(with_id(0x82, body("wor") + end_of_body("ld"))), OK);
  EXPECT_EQ(read_file(root + "/song.txt"), "hello world");
  EXPECT_EQ(names(), std::vector<std::string>{"song.txt"});
  // Without a Length; into a folder; End-of-Body alone in the final packet.
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(answer(setpath(2, PHONE_ID, name_header("sub"))), OK);
  EXPECT_EQ(answer(with_id(0x02, name_header("n\u00e9.bin") + body(std::string(1, '\0')))), GO_ON);
  EXPECT_EQ(answer(with_id(0x82, end_of_body(""))), OK);
  EXPECT_EQ(read_file(root + "/sub/n\xC3\xA9.bin"), std::string(1, '\0'));
  // A Length of 0 and no body: an empty file.
  EXPECT_EQ(answer(with_id(0x82, name_header("empty") + header_u32(wire::HI_LENGTH, 0))), OK);
  EXPECT_EQ(read_file(root + "/sub/empty"), "");
  EXPECT_EQ(names("sub"), (std::vector<std::string>{"empty", "n\xC3\xA9.bin"}));
}

// However a PUT ends before its final packet, the folder is as it was.
TEST_F(FolderServerTest, ACutPutLeavesTheFolderAsItWas) {
  ASSERT_TRUE(write_file(root + "/keep.txt", "kept"));
  struct Row {
    const char* what;
    std::string next;  // the request that cuts it; empty: cut by a call
    void (*cut)(FolderServer*);
  } rows[] = {
      {"ABORT", with_id(0xFF), nullptr},
      {"DISCONNECT", with_id(0x81), nullptr},
      {"a new CONNECT", connect_to(FOLDER_BROWSING), nullptr},
      {"a GET", with_id(wire::OP_GET_FINAL, header(wire::HI_TYPE, LISTING_TYPE)), nullptr},
      {"a SETPATH", setpath(2, PHONE_ID, ""), nullptr},
      {"the client gone", "", [](FolderServer* fs) { EXPECT_TRUE(server_client_gone(fs)); }},
      {"a new session", "", server_reset},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    connect();
    EXPECT_EQ(answer(with_id(
                  0x02, name_header("keep.txt") + header_u32(wire::HI_LENGTH, 8) + body("new!"))),
              GO_ON);
    EXPECT_EQ(names().size(), 2u) << "the temporary file";
    if (r.cut) {
      r.cut(&s);
    } else {
      EXPECT_NE(code_of(answer(r.next)), 0);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(root + "/keep.txt"), "kept");
    // What follows is no continuation of the PUT that was cut.
    connect();
    EXPECT_EQ(answer(with_id(0x82, end_of_body("new!"))), short_rsp(0xC0));
    EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
  }
}

TEST_F(FolderServerTest, BrokenPutsAreRefusedAndLeaveNothing) {
  ASSERT_TRUE(write_file(root + "/keep.txt", "kept"));
  ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
  const auto name = name_header("keep.txt");
  struct Row {
    const char* what;
    std::vector<std::string> packets;  // the last one gets `last`
    std::string last;
  } rows[] = {
      {"fewer bytes than the Length",
       {with_id(0x82, name + header_u32(wire::HI_LENGTH, 5) + end_of_body("abc"))},
       short_rsp(0xC0)},
      {"more bytes than the Length",
       {with_id(0x02, name + header_u32(wire::HI_LENGTH, 2) + body("abc"))},
       short_rsp(0xC0)},
      {"a Length and no body",
       {with_id(0x82, name + header_u32(wire::HI_LENGTH, 3))},
       short_rsp(0xC0)},
      {"no End-of-Body",
       {with_id(0x02, name + body("ab")), with_id(0x82, body("c"))},
       short_rsp(0xC0)},
      {"Body after End-of-Body",
       {with_id(0x02, name + end_of_body("ab")), with_id(0x82, body("c"))},
       short_rsp(0xC0)},
      {"no body at all", {with_id(0x02, name), with_id(0x82)}, short_rsp(0xC0)},
      {"no Name",
       {with_id(0x82, header_u32(wire::HI_LENGTH, 1) + end_of_body("a"))},
       short_rsp(0xC0)},
      {"a name with a slash",
       {with_id(0x82, name_header("dir/x") + end_of_body("a"))},
       short_rsp(0xC0)},
      {"the parent", {with_id(0x82, name_header("..") + end_of_body("a"))}, short_rsp(0xC0)},
      {"a folder's name", {with_id(0x82, name_header("dir") + end_of_body("a"))}, short_rsp(0xC3)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    connect();
    for (size_t i = 0; i + 1 < r.packets.size(); ++i) EXPECT_EQ(answer(r.packets[i]), GO_ON);
    EXPECT_EQ(answer(r.packets.back()), r.last);
    EXPECT_EQ(names(), (std::vector<std::string>{"dir", "keep.txt"}));
    EXPECT_TRUE(names("dir").empty());
    EXPECT_EQ(read_file(root + "/keep.txt"), "kept");
  }
}

// A final PUT with a Name and nothing else deletes.
TEST_F(FolderServerTest, DeleteFilesAndEmptyFolders) {
  ASSERT_TRUE(write_file(root + "/file.txt", "x"));
  ASSERT_TRUE(write_file(root + "/full/inside.txt", "y"));
  ASSERT_EQ(mkdir((root + "/empty").c_str(), 0755), 0);
  connect();
  struct Row {
    std::string name;
    std::string rsp;
  } rows[] = {
      {"file.txt", OK},
      {"empty", OK},
      {"full", short_rsp(0xC3)},
      {"missing", short_rsp(0xC4)},
      {"file.txt", short_rsp(0xC4)},
      {"..", short_rsp(0xC0)},
      {"full/inside.txt", short_rsp(0xC0)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(answer(with_id(0x82, name_header(r.name))), r.rsp) << r.name.size();
  EXPECT_EQ(names(), std::vector<std::string>{"full"});
  EXPECT_EQ(names("full"), std::vector<std::string>{"inside.txt"});
}

TEST_F(FolderServerTest, SetpathMakesFoldersUnlessToldNot) {
  ASSERT_TRUE(write_file(root + "/plain", "x"));
  connect();
  EXPECT_EQ(answer(setpath(2, PHONE_ID, name_header("new"))), short_rsp(0xC4)) << "don't-create";
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
  EXPECT_EQ(answer(setpath(0, PHONE_ID, name_header("new"))), OK);
  EXPECT_EQ(answer(setpath(0, PHONE_ID, name_header("deeper"))), OK);
  EXPECT_EQ(answer(with_id(0x82, name_header("f") + end_of_body("z"))), OK);
  EXPECT_EQ(read_file(root + "/new/deeper/f"), "z");
  // Up and a sibling made at once; an existing folder is just entered.
  EXPECT_EQ(answer(setpath(1, PHONE_ID, name_header("side"))), OK);
  EXPECT_EQ(names("new"), (std::vector<std::string>{"deeper", "side"}));
  EXPECT_EQ(answer(setpath(1, PHONE_ID, name_header("deeper"))), OK);
  EXPECT_EQ(names("new/deeper"), std::vector<std::string>{"f"});
  // No Name: the top folder, with or without the flag.
  EXPECT_EQ(answer(setpath(0, PHONE_ID, "")), OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "plain"}));
  EXPECT_EQ(answer(with_id(0x82, name_header("top") + end_of_body(""))), OK);
  EXPECT_TRUE(file_exists(root + "/top"));
  // Names that are no folder to make.
  for (const std::string& bad : {std::string("plain"), std::string(".."), std::string("a/b")})
    EXPECT_NE(answer(setpath(0, PHONE_ID, name_header(bad))), OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "plain", "top"}));
}

TEST_F(FolderServerTest, ConnectRefusalsAndShortBodies) {
  ASSERT_TRUE(write_file(root + "/f.bin", std::string(1000, 'f')));
  s.refuse_connect = 0xC1;
  EXPECT_EQ(answer(connect_to(FOLDER_BROWSING)), from_hex("c1 00 07 10 00 ff ff"));
  EXPECT_EQ(answer(packet(0x81, "")), OK) << "a refused CONNECT hands out no id";
  s.refuse_connect = 0;
  s.short_body = true;
  std::string rsp;
  server_answer(&s, connect_to(FOLDER_BROWSING, 300), &rsp);
  rsp = answer(with_id(wire::OP_GET_FINAL, name_header("f.bin")));
  // 300 bytes a packet: head, Length and Body header leave 289 for the body.
  EXPECT_EQ(u32_header(rsp, 0xC3), 1000 + 289);
  EXPECT_EQ(body_of(rsp).size(), 289u);
}

// A PUT's Time becomes the file's modification time; one the phone cannot
// read is passed over, and the file keeps the time it was written.
TEST_F(FolderServerTest, APutsTimeBecomesTheFilesModificationTime) {
  ScopedZone zone("Europe/Berlin");
  constexpr int64_t WRITTEN = -1;  // the time it was written
  struct {
    const char* time;
    int64_t mtime;
  } const cases[] = {
      {"20210304T050607Z", 1614834367},
      {"20210304T050607", 1614830767},  // the phone's zone: CET
      {"20240229T000000Z", 1709164800},
      {"2021-03-04T05:06:07Z", WRITTEN},
      {"20210230T000000Z", WRITTEN},
      {"20210304T050607z", WRITTEN},
      {"20211304T050607Z", WRITTEN},
      {"", WRITTEN},
  };
  connect();
  for (const auto& c : cases) {
    int64_t before = static_cast<int64_t>(time(nullptr));
    EXPECT_EQ(answer(with_id(0x82, name_header("t.txt") + header(wire::HI_TIME, c.time) +
                                       end_of_body("x"))),
              OK)
        << c.time;
    int64_t got = modified_time_of(root + "/t.txt");
    if (c.mtime == WRITTEN) {
      EXPECT_GE(got, before) << c.time;
    } else {
      EXPECT_EQ(got, c.mtime) << c.time;
    }
  }
  // In the first of several packets, as clients send it.
  const std::string time = header(wire::HI_TIME, "20000101T000000Z");
  EXPECT_EQ(answer(with_id(0x02, name_header("two.txt") + time + body("a"))), GO_ON);
  EXPECT_EQ(answer(with_id(0x82, end_of_body("b"))), OK);
  EXPECT_EQ(modified_time_of(root + "/two.txt"), 946684800);
}

// The listing's "modified": UTC with Z, the phone's local time without it,
// or none at all.
TEST_F(FolderServerTest, ListingsCarryModifiedTimesAsAsked) {
  ScopedZone zone("America/New_York");
  ASSERT_TRUE(write_file(root + "/f.txt", "abc"));
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
  const timespec at[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/f.txt").c_str(), at, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/d").c_str(), at, 0), 0);
  struct {
    ListingTimes times;
    std::string folder, file;
  } const cases[] = {
      {ListingTimes::Utc, "<folder name=\"d\" modified=\"20210304T050607Z\"/>\n",
       "<file name=\"f.txt\" size=\"3\" modified=\"20210304T050607Z\"/>\n"},
      {ListingTimes::Local, "<folder name=\"d\" modified=\"20210304T000607\"/>\n",
       "<file name=\"f.txt\" size=\"3\" modified=\"20210304T000607\"/>\n"},
      {ListingTimes::None, "<folder name=\"d\"/>\n", "<file name=\"f.txt\" size=\"3\"/>\n"},
  };
  for (const auto& c : cases) {
    s.listing_times = c.times;
    connect();
    std::string rsp = answer(
        with_id(0x83, header(wire::HI_TYPE, std::string("x-obex/folder-listing") + '\0')));
    ASSERT_EQ(code_of(rsp), 0xA0);
    std::string xml = body_of(rsp);
    EXPECT_NE(xml.find(c.folder), std::string::npos) << xml;
    EXPECT_NE(xml.find(c.file), std::string::npos) << xml;
  }
}

}  // namespace

namespace {

// An ACTION request of the connection: Name, DestName, Action Id.
std::string action(const std::string& from, const std::string& to, uint8_t id) {
  std::string dest = name_header(to);
  dest[0] = static_cast<char>(HI_DEST_NAME);
  std::string action_id{static_cast<char>(HI_ACTION_ID), static_cast<char>(id)};
  return with_id(OP_ACTION, name_header(from) + dest + action_id);
}

}  // namespace

// Without --action the phone does what most do: ACTION is not implemented,
// and nothing changes.
TEST_F(FolderServerTest, ActionIsNotImplementedUnlessAsked) {
  ASSERT_TRUE(write_file(root + "/a.txt", "a"));
  connect();
  EXPECT_EQ(answer(action("a.txt", "b.txt", ACTION_MOVE)), short_rsp(0xD1));
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
}

// With it: copies of files, moves of files and folders, between folders
// below the current one, as strict as a phone about what it is given.
TEST_F(FolderServerTest, ActionCopiesAndMoves) {
  s.action = true;
  ASSERT_TRUE(write_file(root + "/a.txt", "alpha"));
  ASSERT_TRUE(write_file(root + "/keep.txt", "k"));
  ASSERT_TRUE(write_file(root + "/F/inside.txt", "i"));
  ASSERT_EQ(mkdir((root + "/G").c_str(), 0755), 0);
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/a.txt").c_str(), old_times, 0), 0);
  connect();
  struct Row {
    std::string req;
    uint8_t code;
  } rows[] = {
      {action("a.txt", "G/copy.txt", ACTION_COPY), 0xA0},
      {action("a.txt", "b.txt", ACTION_MOVE), 0xA0},
      {action("b.txt", "keep.txt", ACTION_MOVE), 0xC3},   // never replaces
      {action("missing", "x", ACTION_MOVE), 0xC4},
      {action("b.txt", "nowhere/x", ACTION_MOVE), 0xC4},  // no such folder
      {action("F", "F/sub", ACTION_MOVE), 0xC3},          // into itself
      {action("F", "Fcopy", ACTION_COPY), 0xC3},          // folders are not copied
      {action("F", "G/F2", ACTION_MOVE), 0xA0},
      {action("..", "x", ACTION_MOVE), 0xC0},
      {action("b.txt", "../x", ACTION_MOVE), 0xC0},
      {action("b.txt", "c.txt", 2), 0xD1},  // permissions: not done
      {with_id(OP_ACTION, name_header("b.txt")), 0xC0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(answer(r.req), short_rsp(r.code)) << to_hex(r.req);
  EXPECT_EQ(names(), (std::vector<std::string>{"G", "b.txt", "keep.txt"}));
  EXPECT_EQ(names("G"), (std::vector<std::string>{"F2", "copy.txt"}));
  EXPECT_EQ(names("G/F2"), std::vector<std::string>{"inside.txt"});
  EXPECT_EQ(read_file(root + "/G/copy.txt"), "alpha");
  EXPECT_EQ(read_file(root + "/b.txt"), "alpha");
  struct stat st{};
  ASSERT_EQ(stat((root + "/G/copy.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "a copy keeps the file's time";
}

// With push_only the phone has only its inbox: a CONNECT with a Target is
// refused, one without opens the inbox (no Connection Id), which takes named
// and typed PUTs and nothing else.
TEST_F(FolderServerTest, ThePushOnlyPhoneHasItsInboxAlone) {
  s.push_only = true;
  s.push_refused = "audio/mpeg";
  EXPECT_EQ(code_of(answer(connect_to(FOLDER_BROWSING))), ::RSP_SERVICE_UNAVAILABLE);
  std::string rsp = answer(connect_request(2048, ""));
  ASSERT_EQ(code_of(rsp), 0xA0);
  EXPECT_EQ(rsp.size(), ::CONNECT_HEAD_LEN) << "no Connection Id, no Who";
  auto type = [](const std::string& t) { return header(::HI_TYPE, t + std::string(1, '\0')); };
  auto put = [&](const std::string& headers) {
    return answer(packet(::OP_PUT_FINAL, headers));
  };
  struct Row {
    std::string rsp;
    std::string expected;
  } rows[] = {
      {put(name_header("a.vcf") + type("text/x-vcard") + header_u32(::HI_LENGTH, 2) +
           end_of_body("ab")),
       OK},
      {put(name_header("b.txt") + header_u32(::HI_LENGTH, 1) + end_of_body("b")),
       short_rsp(0xC0)},  // no Type
      {put(type("text/plain") + header_u32(::HI_LENGTH, 1) + end_of_body("c")),
       short_rsp(0xC0)},  // no Name
      {put(name_header("s.mp3") + type("audio/mpeg") + header_u32(::HI_LENGTH, 1) +
           end_of_body("s")),
       short_rsp(0xC3)},
      {put(name_header("a.vcf")), short_rsp(0xC3)},  // no delete
      {answer(packet(::OP_GET_FINAL, header(::HI_TYPE, std::string("x-obex/folder-listing") + '\0'))),
       short_rsp(0xC3)},
      {answer(setpath(::SETPATH_FLAG_DONT_CREATE, name_header("Inbox"))), short_rsp(0xC3)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.rsp, r.expected);
  EXPECT_EQ(names(), std::vector<std::string>{"Inbox"});
  EXPECT_EQ(names("Inbox"), std::vector<std::string>{"a.vcf"});
  EXPECT_EQ(read_file(root + "/Inbox/a.vcf"), "ab");
}

// A phone's default service, without a Target, is its inbox whether or not
// it also has file transfer: its folders are reached only through the
// folder-browsing Target.
TEST_F(FolderServerTest, AConnectWithoutATargetOpensTheInboxNotTheFolders) {
  ASSERT_EQ(code_of(answer(connect_request(2048, ""))), 0xA0);
  EXPECT_EQ(answer(packet(::OP_GET_FINAL,
                          header(::HI_TYPE, std::string("x-obex/folder-listing") + '\0'))),
            short_rsp(0xC3));
  EXPECT_EQ(answer(setpath(::SETPATH_FLAG_DONT_CREATE, name_header("Documents"))),
            short_rsp(0xC3));
  EXPECT_EQ(answer(packet(::OP_PUT_FINAL,
                          name_header("c.vcf") +
                              header(::HI_TYPE, std::string("text/x-vcard") + '\0') +
                              header_u32(::HI_LENGTH, 1) + end_of_body("c"))),
            OK);
  EXPECT_EQ(read_file(root + "/Inbox/c.vcf"), "c");
  EXPECT_EQ(code_of(answer(connect_to(FOLDER_BROWSING))), 0xA0) << "file transfer stays";
}
