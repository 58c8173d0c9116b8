// A whole session of the tools layer against the emulated phone serving a
// local folder: set-up, folder walk, a file across many CONTINUE packets,
// the folder listing, tear-down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/serial/modem.h"
#include "common/tools/connection.h"
#include "common/tools/state.h"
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
    vtools_set_state_not_connected();
    root = make_temp_dir("tools-root");
    ASSERT_FALSE(root.empty());
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>('A' + (i * 7) % 26));
    ASSERT_TRUE(write_file(root + "/" + BUECHER + "/a.txt", content));
    ASSERT_TRUE(write_file(root + "/" + BUECHER + "/b.txt", "bee"));
    ASSERT_TRUE(phone_start(&phone, {"--root", root, "--max-packet", "256", "--strict-framing"}));
    ASSERT_TRUE(body_file_open(&file));
    ASSERT_EQ(vtools_commonInit(&port, &p, phone.device.c_str(), folder_browsing_uuid,
                                FOLDER_BROWSING_UUID_LEN),
              0);
    ASSERT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  }
  void TearDown() override {
    body_file_close(&file);
    if (vtools_get_state() != ST_NOT_CONNECTED) vorn_closePort(port);
    phone_stop(&phone);
  }

  std::string root;
  std::string content;
  PhoneProcess phone;
  BodyFile file;
  port_handle port = 0;
  uint8_t bytes[VORN_PACKET_SIZE] = {};
  obex_packet p{VORN_PACKET_SIZE, 0, bytes};
};

TEST_F(ToolsPhone, FetchesAFileAcrossContinuePacketsAndDisconnects) {
  EXPECT_EQ(vtools_recursePath(&p, BUECHER.c_str(), port, SETPATH_NO_CREATE), 0);
  ASSERT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_getFileByName(&p, "a.txt", port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  EXPECT_EQ(body_file_close(&file), content);
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
  EXPECT_EQ(vtools_get_state(), ST_CONNECTED);
  vorn_closePort(port);
  EXPECT_EQ(vtools_get_state(), ST_NOT_CONNECTED);
  // 3000 bytes in packets of at most 256: many continuation GETs.
  // Each continuation carries the Connection Id the phone gave.
  EXPECT_GE(requests_starting(phone_transcript(&phone), "83 00 08 cb"), 11u);
}

TEST_F(ToolsPhone, MissingFolderStopsTheWalk) {
  EXPECT_EQ(vtools_recursePath(&p, ("Missing/" + BUECHER).c_str(), port, SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_NOT_FOUND);
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
  EXPECT_EQ(requests_starting(phone_transcript(&phone), "85"), 1u);
}

TEST_F(ToolsPhone, ListsAFolderByType) {
  EXPECT_EQ(vtools_recursePath(&p, BUECHER.c_str(), port, SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vtools_getFileByType(&p, "x-obex/folder-listing", port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  std::string listing = body_file_close(&file);
  EXPECT_NE(listing.find("folder-listing"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"a.txt\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"b.txt\""), std::string::npos) << listing;
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
}

// Sends a file in packets of the phone's 256, makes a folder and walks back
// to the top, deletes: what the phone's folder holds afterwards.
TEST_F(ToolsPhone, PutsMakesAFolderAndDeletes) {
  std::string source = make_temp_dir("tools-put") + "/up.bin";
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 31));
  ASSERT_TRUE(write_file(source, data));
  HFILE src = 0;
  uint32_t action = 0;
  ASSERT_EQ(DosOpen(source.c_str(), &src, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                    OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
            NO_ERROR);

  EXPECT_EQ(vtools_makeFolder(&p, "New", port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_putFile(&p, "up.bin", src, data.size(), port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  DosClose(src);
  EXPECT_EQ(read_file(root + "/New/up.bin"), data);

  EXPECT_EQ(vtools_setPathRoot(&p, port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  EXPECT_EQ(vtools_recursePath(&p, BUECHER.c_str(), port, SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vtools_deleteFile(&p, "b.txt", port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_SUCCESS);
  EXPECT_FALSE(file_exists(root + "/" + BUECHER + "/b.txt"));
  EXPECT_EQ(vtools_deleteFile(&p, "b.txt", port), 0);
  EXPECT_EQ(vorn_response_code(&p), OBEX_RSP_NOT_FOUND);
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
  // 5000 bytes in PUTs of at most 256 bytes; none refused by the phone.
  EXPECT_GE(requests_starting(phone_transcript(&phone), "02"), 20u);
  for (const auto& line : phone_transcript(&phone))
    EXPECT_EQ(line.rfind("rsp d3", 0), std::string::npos) << line;
}

// A phone left in OBEX mode by an earlier run, strict about framing: the
// set-up brings it back to command mode and connects.
TEST(ToolsPhoneLeftInObex, IsBroughtBackAndConnects) {
  use_utf8_names();
  vtools_set_state_not_connected();
  PhoneProcess phone;
  ASSERT_TRUE(phone_start(&phone, {"--start-in-obex", "--strict-framing"}));
  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet p{VORN_PACKET_SIZE, 0, bytes};
  port_handle port = 0;
  ASSERT_EQ(vtools_commonInit(&port, &p, phone.device.c_str(), folder_browsing_uuid,
                              FOLDER_BROWSING_UUID_LEN),
            0);
  EXPECT_EQ(vtools_recursePath(&p, "", port, SETPATH_NO_CREATE), 0);
  EXPECT_EQ(vtools_disconnect(&p, port), 0);
  vorn_closePort(port);
  phone_stop(&phone);
}

}  // namespace
