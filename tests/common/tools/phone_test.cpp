// A whole session of the tools layer against the emulated phone serving a
// local folder: set-up, entering a folder, a file across many CONTINUE
// packets, the folder listing, tear-down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/dialogue/modem.h"
#include "common/tools/connection.h"
#include "common/tools/listing.h"
#include "common/tools/transfer.h"
#include "tests/common/tools/pty_phone.h"

namespace {

const std::string BUECHER =
    "B\xC3\xBC"
    "cher";  // a folder name beyond ASCII, in UTF-8

// Requests of one kind in the phone's transcript ("req 85 ..." for SETPATH).
size_t requests_starting(const std::vector<std::string>& transcript, const std::string& hex) {
  size_t n = 0;
  for (const auto& line : transcript)
    if (line.rfind("req " + hex, 0) == 0) ++n;
  return n;
}

class ToolsPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utf8_names();
    root = make_temp_dir("tools-root");
    ASSERT_FALSE(root.empty());
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>('A' + (i * 7) % 26));
    ASSERT_TRUE(write_file(root + "/" + BUECHER + "/a.txt", content));
    ASSERT_TRUE(write_file(root + "/" + BUECHER + "/b.txt", "bee"));
    ASSERT_TRUE(phone_start(&phone, {"--root", root, "--max-packet", "256", "--strict-framing"}));
    ASSERT_TRUE(body_file_open(&file, s));
    ASSERT_EQ(vtools_commonInit(s, phone.device.c_str()), 0);
    ASSERT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  }
  void TearDown() override {
    body_file_close(&file, s);
    vorn_closePort(s);
    phone_stop(&phone);
  }

  std::string root;
  std::string content;
  PhoneProcess phone;
  BodyFile file;
  std::unique_ptr<vorn_session> session = new_session();
  vorn_session* s = session.get();
};

TEST_F(ToolsPhone, FetchesAFileAcrossContinuePacketsAndDisconnects) {
  EXPECT_EQ(vtools_setPath(s, BUECHER.c_str(), SETPATH_NO_CREATE), 0);
  ASSERT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_getFileByName(s, "a.txt"), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_EQ(body_file_close(&file, s), content);
  EXPECT_EQ(vtools_disconnect(s), 0);
  EXPECT_EQ(s->state, ST_CONNECTED);
  vorn_closePort(s);
  EXPECT_EQ(s->state, ST_NOT_CONNECTED);
  // 3000 bytes in packets of at most 256: many continuation GETs.
  // Each continuation carries the Connection Id the phone gave.
  EXPECT_GE(requests_starting(phone_transcript(&phone), "83 00 08 cb"), 11u);
}

// The listing of a folder with a name beyond ASCII, in packets of at most
// 256 bytes: both files, read from the phone's own XML.
TEST_F(ToolsPhone, ListsAFolder) {
  EXPECT_EQ(vtools_setPath(s, BUECHER.c_str(), SETPATH_NO_CREATE), 0);
  ASSERT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  std::vector<listing_entry> entries;
  std::string parse_error;
  EXPECT_EQ(listing_fetchEntries(s, &entries, &parse_error), 0) << parse_error;
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  std::vector<std::string> files;
  for (const auto& e : entries)
    if (!e.folder) files.push_back(e.name);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(vtools_disconnect(s), 0);
}

// Sends a file in packets of the phone's 256, makes a folder and walks back
// to the top, deletes: what the phone's folder holds afterwards.
TEST_F(ToolsPhone, PutsMakesAFolderAndDeletes) {
  std::string source = make_temp_dir("tools-put") + "/up.bin";
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 31));
  ASSERT_TRUE(write_file(source, data));
  body_file_close(&file, s);  // the PUT reads its source from transfer.file
  HFILE src = 0;
  uint32_t action = 0;
  ASSERT_EQ(DosOpen(source.c_str(), &src, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                    OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
            NO_ERROR);
  s->transfer.file = src;

  EXPECT_EQ(vtools_makeFolder(s, "New"), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_putFile(s, "up.bin", data.size()), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  DosClose(src);
  s->transfer.file = 0;
  EXPECT_EQ(read_file(root + "/New/up.bin"), data);

  EXPECT_EQ(vtools_setPathRoot(s), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_setPath(s, BUECHER.c_str(), SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vtools_deleteFile(s, "b.txt"), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_SUCCESS);
  EXPECT_FALSE(file_exists(root + "/" + BUECHER + "/b.txt"));
  EXPECT_EQ(vtools_deleteFile(s, "b.txt"), 0);
  EXPECT_EQ(vorn_response_code(&s->packet), OBEX_RSP_NOT_FOUND);
  EXPECT_EQ(vtools_disconnect(s), 0);
  // 5000 bytes in PUTs of at most 256 bytes; none refused by the phone.
  EXPECT_GE(requests_starting(phone_transcript(&phone), "02"), 20u);
  for (const auto& line : phone_transcript(&phone))
    EXPECT_EQ(line.rfind("rsp d3", 0), std::string::npos) << line;
}

// A phone left in OBEX mode by an earlier run, strict about framing: the
// set-up brings it back to command mode and connects.
TEST(ToolsPhoneLeftInObex, IsBroughtBackAndConnects) {
  use_utf8_names();
  PhoneProcess phone;
  ASSERT_TRUE(phone_start(&phone, {"--start-in-obex", "--strict-framing"}));
  auto s = new_session();
  ASSERT_EQ(vtools_commonInit(s.get(), phone.device.c_str()), 0);
  EXPECT_EQ(vtools_disconnect(s.get()), 0);
  vorn_closePort(s.get());
  phone_stop(&phone);
}

}  // namespace
