// Request building: the bytes, room rules, len and results of the opcode
// builders, header encoders and finishing operations.
#include "common/obex/packet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/text/codepage.h"
#include "tests/support/support.h"

namespace {

// Each test builds a request in an area of a chosen size, then compares its bytes as hex text. An
// opcode builder starts the request, header encoders append to it, and vorn_set_final_bit and
// vorn_packlgt finish it. The tests tell two refusals apart: -2 when the area lacks room, -1 when
// the input or the packet's state is unusable. After a refusal the marker byte below shows whether
// anything was written. The code page name in local_codeset is shared by the whole process, so the
// fixture derives it afresh for each test.
constexpr uint8_t FILL = 0xEE;

// A packet over an area of exactly `size` bytes, filled with FILL, so that a
// write beyond the header shows and a write beyond the area is caught by
// the sanitizers.
struct Area {
  // bytes is declared before p and so is built first; with the members swapped, p would take its
  // pointer from a unique_ptr not yet constructed.
  explicit Area(uint32_t size) : bytes(new uint8_t[size]), p{size, 0, bytes.get()} {
    memset(bytes.get(), FILL, size);
  }
  std::string used() const { return std::string(p.buf, p.buf + p.len); }
  // Covers the whole capacity, not just len, so bytes written without raising len show up too.
  std::string all() const { return std::string(p.buf, p.buf + p.size); }
  std::unique_ptr<uint8_t[]> bytes;
  obex_packet p;
};

std::string hex_used(const Area& a) { return to_hex(a.used()); }

// The name encoder converts from the process code page; these tests run in
// a UTF-8 locale unless they say otherwise.
class PacketTest : public ::testing::Test {
 protected:
  // The locale has to be set first, because cp_set_local_codeset takes the code page name from the
  // locale in force.
  void SetUp() override {
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    cp_set_local_codeset();
  }
  // Only the locale goes back here; local_codeset keeps its last value until the next SetUp
  // derives it again.
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

// build is a std::function so that plain builders and lambdas that bind an extra argument, as
// setpath needs, fit one table. An empty bytes text means that len ends at 0.
struct OpcodeCase {
  const char* what;
  std::function<int(obex_packet*)> build;
  uint32_t size;
  int rc;
  const char* bytes;  // the packet afterwards
};

TEST_F(PacketTest, OpcodeBuildersWriteTheirBytesOrNothing) {
  auto connect = [](obex_packet* p) { return obex_opcode_connect(p); };
  auto setpath2 = [](obex_packet* p) { return obex_opcode_setpath(p, 2); };
  // CONNECT's last two bytes give the area's size, high byte first and capped at 65535: 2048 is
  // 0x0800 and gives 08 00, while 70000 gives ff ff.
  const OpcodeCase cases[] = {
      {"connect, 3 bytes", connect, 3, -2, ""},
      {"connect, 6 bytes", connect, 6, -2, ""},
      {"connect, 7 bytes", connect, 7, 0, "80 00 00 10 00 00 07"},
      {"connect, 2048 bytes", connect, 2048, 0, "80 00 00 10 00 08 00"},
      {"connect, 65535 bytes", connect, 65535, 0, "80 00 00 10 00 ff ff"},
      {"connect, 70000 bytes", connect, 70000, 0, "80 00 00 10 00 ff ff"},
      {"disconnect", obex_opcode_disconnect, 3, 0, "81 00 00"},
      {"disconnect, 2 bytes", obex_opcode_disconnect, 2, -2, ""},
      {"put", obex_opcode_put, 3, 0, "02 00 00"},
      {"get", obex_opcode_get, 3, 0, "03 00 00"},
      {"get, 0 bytes", obex_opcode_get, 0, -2, ""},
      {"abort", obex_opcode_abort, 3, 0, "ff 00 00"},
      {"setpath", setpath2, 5, 0, "85 00 00 02 00"},
      {"setpath, 4 bytes", setpath2, 4, -2, ""},
      {"action", obex_opcode_action, 3, 0, "06 00 00"},
      {"action, 2 bytes", obex_opcode_action, 2, -2, ""},
  };
  for (const OpcodeCase& c : cases) {
    for (uint32_t before : {0u, 2u}) {  // an empty packet, and one holding 2 bytes
      // Skips a len above the capacity, which happens just for the 0-byte GET with 2 bytes held.
      if (before > c.size) continue;
      Area a(c.size);
      a.p.len = before;
      EXPECT_EQ(c.build(&a.p), c.rc) << c.what;
      // For a refused build this expects no used bytes even when the packet held 2 before, so a
      // refusal also sets len to 0.
      EXPECT_EQ(hex_used(a), c.bytes) << c.what;
      if (c.rc != 0) {
        EXPECT_EQ(a.all(), std::string(c.size, static_cast<char>(FILL))) << c.what;
      }
    }
  }
}

// A builder starts the request anew instead of appending: with 100 bytes held, CONNECT must end at
// len 7, not 107.
TEST_F(PacketTest, OpcodeBuilderDropsWhatThePacketHeld) {
  struct Case {
    std::function<int(obex_packet*)> build;
    uint32_t len;
  } cases[] = {
      {obex_opcode_connect, 7}, {obex_opcode_disconnect, 3},
      {obex_opcode_put, 3},     {obex_opcode_get, 3},
      {obex_opcode_abort, 3},   {[](obex_packet* p) { return obex_opcode_setpath(p, 2); }, 5},
      {obex_opcode_action, 3},
  };
  for (const Case& c : cases) {
    Area a(200);
    a.p.len = 100;
    EXPECT_EQ(c.build(&a.p), 0);
    EXPECT_EQ(a.p.len, c.len);
  }
}

// header is a std::string because the target's expected text is joined at run time. Its byte count
// also sets the size of the areas the case runs in.
struct EncoderCase {
  const char* what;
  std::function<int(obex_packet*)> encode;
  std::string header;  // the bytes appended
};

// The folder-browsing target, and its bytes as hex text.
const uint8_t* const TARGET16 = reinterpret_cast<const uint8_t*>(wire::FOLDER_BROWSING.data());
const std::string TARGET16_HEX = to_hex(wire::FOLDER_BROWSING);

// Each header ends exactly at the capacity in one packet and needs one byte
// more than a packet one byte smaller has; that one is left unchanged.
TEST_F(PacketTest, HeaderEncodersAppendTheirHeaderOrNothing) {
  // Two big-endian UTF-16 units and a closing zero unit, already converted. The encoders ending in
  // 2 copy such bytes as they are, so the header length is 3 + 6 = 9.
  const uint8_t ab_units[] = {0x00, 0x41, 0x00, 0x42, 0x00, 0x00};
  const uint8_t id[] = {0x01, 0x02, 0x03, 0x04};
  // A converted name takes 3 bytes plus 2 for each unit and 2 for the closing zero: "a.txt" gives
  // 3 + 10 + 2 = 15, or 0f. A character outside the basic plane takes two units, so "a" and one
  // such character give 3 + 6 + 2 = 11, or 0b. An empty name has no closing unit and stays at 3.
  // With 0 as the last argument of obex_hi_name3 the name still comes out whole.
  const EncoderCase cases[] = {
      {"name2", [&](obex_packet* p) { return obex_hi_name2(p, ab_units, 6); },
       "01 00 09 00 41 00 42 00 00"},
      {"name3, empty", [](obex_packet* p) { return obex_hi_name3(p, "", 99); }, "01 00 03"},
      {"name3, a.txt", [](obex_packet* p) { return obex_hi_name3(p, "a.txt", 0); },
       "01 00 0f 00 61 00 2e 00 74 00 78 00 74 00 00"},
      {"name3, UTF-8 has fewer units than bytes",
       [](obex_packet* p) {
         // The literal is split before "e" because a hex escape takes in every hex digit that
         // follows, and e is one. The 7 bytes of text become 5 units, so the length is 3 + 10 + 2
         // = 15.
         return obex_hi_name3(p,
                              "Gr\xC3\xBC\xC3\x9F"
                              "e",
                              256);
       },
       "01 00 0f 00 47 00 72 00 fc 00 df 00 65 00 00"},
      {"name3, outside the basic plane",
       [](obex_packet* p) { return obex_hi_name3(p, "a\xF0\x9F\x98\x80", 0); },
       "01 00 0b 00 61 d8 3d de 00 00 00"},
      {"type",
       [](obex_packet* p) {
         // An array rather than a pointer, so that sizeof counts the closing zero, which belongs
         // to the header: 21 characters + 1 + 3 = 25, or 19 in hex.
         const char type[] = "x-obex/folder-listing";
         return obex_hi_type(p, reinterpret_cast<const uint8_t*>(type), sizeof type);
       },
       "42 00 19 78 2d 6f 62 65 78 2f 66 6f 6c 64 65 72 2d 6c 69 73 74 69 6e 67 00"},
      {"target", [](obex_packet* p) { return obex_hi_target(p, TARGET16, 16); },
       "46 00 13 " + TARGET16_HEX},
      {"target, empty", [](obex_packet* p) { return obex_hi_target(p, TARGET16, 0); }, "46 00 03"},
      {"length 258", [](obex_packet* p) { return obex_hi_length(p, 258); }, "c3 00 00 01 02"},
      {"length 0", [](obex_packet* p) { return obex_hi_length(p, 0); }, "c3 00 00 00 00"},
      {"length high byte", [](obex_packet* p) { return obex_hi_length(p, 0x89ABCDEF); },
       "c3 89 ab cd ef"},
      {"connection id", [&](obex_packet* p) { return obex_hi_connection_id(p, id); },
       "cb 01 02 03 04"},
      {"destName2", [&](obex_packet* p) { return obex_hi_destName2(p, ab_units, 6); },
       "15 00 09 00 41 00 42 00 00"},
      {"destName3, a path", [](obex_packet* p) { return obex_hi_destName3(p, "F/\xC3\xBC"); },
       "15 00 0b 00 46 00 2f 00 fc 00 00"},
      {"destName3, empty", [](obex_packet* p) { return obex_hi_destName3(p, ""); }, "15 00 03"},
      {"action id move", [](obex_packet* p) { return obex_hi_actionId(p, OBEX_ACTION_MOVE); },
       "94 01"},
      {"action id copy", [](obex_packet* p) { return obex_hi_actionId(p, OBEX_ACTION_COPY); },
       "94 00"},
  };
  for (const EncoderCase& c : cases) {
    const std::string header = from_hex(c.header);
    // The 3 is the GET head already in the packet. For the connection id, 3 + 5 gives an area of 8
    // bytes, and the tight one below has 7.
    const auto exact = static_cast<uint32_t>(3 + header.size());
    Area fits(exact);
    ASSERT_EQ(obex_opcode_get(&fits.p), 0);
    EXPECT_EQ(c.encode(&fits.p), 0) << c.what;
    // The head's length bytes stay 00 00: encoders raise len but leave the packet's length field
    // to vorn_packlgt.
    EXPECT_EQ(hex_used(fits), "03 00 00 " + c.header) << c.what;

    Area tight(exact - 1);
    ASSERT_EQ(obex_opcode_get(&tight.p), 0);
    const std::string before = tight.all();
    EXPECT_EQ(c.encode(&tight.p), -2) << c.what;
    EXPECT_EQ(tight.p.len, 3u) << c.what;
    // Comparing the whole area catches a header written in part before the lack of room was
    // noticed, which len alone would not show.
    EXPECT_EQ(tight.all(), before) << c.what;
  }
}

// The area has ample room, so the -1 comes from the count itself. A room check on the sum would
// not do: -1 plus the 3 bytes of a header's start is 2, which fits.
TEST_F(PacketTest, NegativeCountsAreRefused) {
  Area a(64);
  ASSERT_EQ(obex_opcode_get(&a.p), 0);
  EXPECT_EQ(obex_hi_name2(&a.p, TARGET16, -1), -1);
  EXPECT_EQ(obex_hi_type(&a.p, TARGET16, -1), -1);
  EXPECT_EQ(obex_hi_target(&a.p, TARGET16, INT32_MIN), -1);
  EXPECT_EQ(hex_used(a), "03 00 00");
}

TEST_F(PacketTest, NameThatCannotBeConvertedWritesNothing) {
  // In the first two cases the text is broken for its code page; in the last the text is plain and
  // the code page name alone makes the conversion fail.
  struct Case {
    const char* codeset;
    const char* text;
  } cases[] = {
      {"IBM-1208",
       "a\xFF"
       "b"},                   // not UTF-8
      {"IBM-1208", "ab\xC3"},  // cut inside a character
      {"IBM-0", "a.txt"},      // the process code page was not found
  };
  for (const Case& c : cases) {
    // Overrides the name that SetUp derived, so the encoder converts from this code page whatever
    // the locale is.
    snprintf(local_codeset, sizeof local_codeset, "%s", c.codeset);
    Area a(64);
    ASSERT_EQ(obex_opcode_get(&a.p), 0);
    const std::string before = a.all();
    EXPECT_EQ(obex_hi_name3(&a.p, c.text, 0), -1) << c.text;
    // The broken texts begin with characters that do convert, so a match here means no converted
    // start was left behind in the area.
    EXPECT_EQ(a.all(), before);
  }
  // The override outlives the loop, so the name is derived again from the locale still in force.
  cp_set_local_codeset();
}

TEST_F(PacketTest, LongNamesWorkWhileTheyFitThePacket) {
  // Lengths on both sides of 128, and well past 256, show that the packet's room is the limit and
  // not some smaller fixed size.
  for (size_t t : {127u, 128u, 129u, 256u, 300u, 1000u}) {
    std::string name(t, 'n');
    // A different last character proves that the end of the name arrived; a name cut short would
    // end in n.
    name.back() = 'z';
    Area a(2048);
    ASSERT_EQ(obex_opcode_get(&a.p), 0);
    ASSERT_EQ(obex_hi_name3(&a.p, name.c_str(), 0), 0) << t;
    // 3 bytes of header start, 2 for each character and 2 for the closing zero. 1000 characters
    // give 2005, which with the GET head makes 2008 of the 2048 bytes.
    const size_t total = 2 * t + 5;
    ASSERT_EQ(a.p.len, 3 + total);
    // The header starts at byte 3 with its identifier, so its length sits in bytes 4 and 5, high
    // byte first: 605 for 300 characters is 2 * 256 + 93.
    EXPECT_EQ(a.p.buf[4] * 256 + a.p.buf[5], static_cast<int>(total));
    EXPECT_EQ(to_hex(a.used().substr(a.p.len - 4)), "00 7a 00 00") << t;
  }
  std::string too_long(1100, 'n');  // 2205 bytes of header
  Area a(2048);
  ASSERT_EQ(obex_opcode_get(&a.p), 0);
  const std::string before = a.all();
  EXPECT_EQ(obex_hi_name3(&a.p, too_long.c_str(), 0), -2);
  EXPECT_EQ(a.all(), before);
}

TEST_F(PacketTest, NameInASingleByteCodePage) {
  // A system may lack this locale. A failed setlocale changes nothing, and TearDown still runs
  // after the skip.
  if (setlocale(LC_ALL, "en_US.ISO-8859-1") == nullptr) GTEST_SKIP() << "no ISO-8859-1 locale";
  cp_set_local_codeset();
  ASSERT_STREQ(local_codeset, "IBM-819");
  Area a(64);
  ASSERT_EQ(obex_opcode_get(&a.p), 0);
  // Each byte is one character here, while as UTF-8 the same text would be malformed. Three units
  // give 3 + 6 + 2 = 11, or 0b.
  EXPECT_EQ(obex_hi_name3(&a.p, "\xE9t\xE9", 0), 0);
  EXPECT_EQ(hex_used(a), "03 00 00 01 00 0b 00 e9 00 74 00 e9 00 00");
}

TEST_F(PacketTest, WholeRequests) {
  // The final bit changes byte 0 and the length goes into bytes 1 and 2, so neither step disturbs
  // the other. Both must follow the last header, since the length is taken from len as it stands.
  auto finish = [](Area& a) {
    EXPECT_EQ(vorn_set_final_bit(&a.p), 0);
    EXPECT_EQ(vorn_packlgt(&a.p), 0);
    return hex_used(a);
  };
  Area get(2048);
  ASSERT_EQ(obex_opcode_get(&get.p), 0);
  ASSERT_EQ(obex_hi_name3(&get.p, "a.txt", 0), 0);
  EXPECT_EQ(finish(get), "83 00 12 01 00 0f 00 61 00 2e 00 74 00 78 00 74 00 00");

  Area connect(2048);
  ASSERT_EQ(obex_opcode_connect(&connect.p), 0);
  ASSERT_EQ(obex_hi_target(&connect.p, TARGET16, 16), 0);
  // finish is not needed here, as CONNECT's opcode 80 already carries the final bit. The length is
  // 7 + 19 = 26, or 1a.
  ASSERT_EQ(vorn_packlgt(&connect.p), 0);
  EXPECT_EQ(hex_used(connect), "80 00 1a 10 00 08 00 46 00 13 " + TARGET16_HEX);

  Area setpath(2048);
  ASSERT_EQ(obex_opcode_setpath(&setpath.p, 2), 0);
  ASSERT_EQ(obex_hi_name3(&setpath.p, "Pictures", 0), 0);
  EXPECT_EQ(finish(setpath),
            "85 00 1a 02 00 01 00 15 00 50 00 69 00 63 00 74 00 75 00 72 00 65 00 73 00 00");

  Area del(2048);
  ASSERT_EQ(obex_opcode_put(&del.p), 0);
  ASSERT_EQ(obex_hi_length(&del.p, 0), 0);
  ASSERT_EQ(obex_hi_name3(&del.p, "a", 0), 0);
  // finish writes the length a second time; repeating it is harmless because it replaces the field
  // and does not add to it.
  ASSERT_EQ(vorn_packlgt(&del.p), 0);
  EXPECT_EQ(finish(del), "82 00 0f c3 00 00 00 00 01 00 07 00 61 00 00");

  Area move(2048);
  ASSERT_EQ(obex_opcode_action(&move.p), 0);
  ASSERT_EQ(obex_hi_name3(&move.p, "a", 0), 0);
  ASSERT_EQ(obex_hi_destName3(&move.p, "b"), 0);
  ASSERT_EQ(obex_hi_actionId(&move.p, OBEX_ACTION_MOVE), 0);
  EXPECT_EQ(finish(move), "86 00 13 01 00 07 00 61 00 00 15 00 07 00 62 00 00 94 01");

  const std::pair<std::function<int(obex_packet*)>, const char*> bare[] = {
      {obex_opcode_disconnect, "81 00 03"},
      {obex_opcode_get, "83 00 03"},
      {obex_opcode_abort, "ff 00 03"},
  };
  for (const auto& [build, bytes] : bare) {
    Area a(2048);
    ASSERT_EQ(build(&a.p), 0);
    EXPECT_EQ(finish(a), bytes);
  }
}

TEST_F(PacketTest, FinishingOperationsNeedAStartedRequest) {
  // Both values are short of the 3-byte head whose first byte and length field the two operations
  // change, so they must refuse and leave len alone.
  for (uint32_t len : {0u, 2u}) {
    Area a(8);
    a.p.len = len;
    EXPECT_EQ(vorn_set_final_bit(&a.p), -1);
    EXPECT_EQ(vorn_packlgt(&a.p), -1);
    EXPECT_EQ(a.all(), std::string(8, static_cast<char>(FILL)));
    EXPECT_EQ(a.p.len, len);
  }
}

TEST_F(PacketTest, FinalBitAndLength) {
  // The final bit is 0x80 and is set, not toggled: 03 becomes 83, while 83 and ff stay as they
  // are.
  const std::pair<uint8_t, uint8_t> final_bit[] = {
      {0x03, 0x83}, {0x83, 0x83}, {0x02, 0x82}, {0xFF, 0xFF},
      {0x80, 0x80}, {0x81, 0x81}, {0x85, 0x85},
  };
  for (const auto& [before, after] : final_bit) {
    Area a(3);
    a.p.len = 3;
    a.p.buf[0] = before;
    EXPECT_EQ(vorn_set_final_bit(&a.p), 0);
    EXPECT_EQ(a.p.buf[0], after);
    EXPECT_EQ(to_hex(a.used().substr(1)), "ee ee");
  }
  // 300 is 0x012c, so both length bytes get a value of their own; the marker on either side shows
  // that just bytes 1 and 2 were written.
  Area a(300);
  a.p.len = 300;
  EXPECT_EQ(vorn_packlgt(&a.p), 0);
  EXPECT_EQ(to_hex(a.used().substr(0, 4)), "ee 01 2c ee");
}

// The operations' names as the log shows them, one line each, in the order
// a GET by name is built; the conversion under the name adds none.
TEST_F(PacketTest, EveryOperationTracesItsEntry) {
  std::string dir = make_temp_dir("obex-trace");
  std::filesystem::path here = std::filesystem::current_path();
  // The log is created in the current folder, so the process moves to the empty one for log_open
  // and straight back afterwards.
  std::filesystem::current_path(dir);
  ASSERT_EQ(log_open(), 0u);
  std::filesystem::current_path(here);

  Area a(64);
  obex_opcode_get(&a.p);
  obex_hi_name3(&a.p, "a", 0);
  vorn_set_final_bit(&a.p);
  vorn_packlgt(&a.p);
  obex_opcode_connect(&a.p);

  std::string log;
  // Reads whatever files the folder holds, so the test need not know the log's name.
  for (const auto& e : std::filesystem::directory_iterator(dir)) log += read_file(e.path());
  std::vector<std::string> names;
  for (size_t at = 0; at < log.size();) {
    // Lines end in line feed then carriage return, in that order, which is why 2 bytes are skipped
    // below.
    size_t end = log.find("\n\r", at);
    ASSERT_NE(end, std::string::npos) << "a line without its line end";
    std::string line = log.substr(at, end - at);
    names.push_back(line.substr(line.rfind(' ') + 1));  // the stamp comes first
    at = end + 2;
  }
  // The first name comes from log_open itself; the other five follow the order of the calls above.
  EXPECT_EQ(names, (std::vector<std::string>{"started", "obex_opcode_get", "obex_hi_name3",
                                             "vorn_set_final_bit", "vorn_packlgt",
                                             "obex_opcode_connect"}));
}

}  // namespace
