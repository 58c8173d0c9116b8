// The tests' own wire format: what the builders put on the wire, and the
// walker on whole, cut and broken packets (the fuzz oracle relies on it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/wire.h"

namespace {

using wire::from_hex;
using wire::to_hex;

// Each expected string is written out by hand, so lengths are checked against literal bytes and
// not against the builders' own arithmetic. In the "connect" row 0x13 is 19: a head of 7 and a
// Target header of 3 + 9. In "setpath of a connection" 0x11 is 17: a head of 5, the id's 5 and the
// name's 7.
TEST(Wire, BuildersWriteTheBytesOfTheWire) {
  struct Row {
    const char* what;
    std::string built, hex;
  } rows[] = {
      {"empty response", wire::packet(wire::RSP_SUCCESS), "a0 00 03"},
      {"body", wire::response(wire::RSP_CONTINUE, {{wire::HI_BODY, "AB"}}),
       "90 00 08 48 00 05 41 42"},
      {"name with its zero unit", wire::name_header("a\xc3\xa9"), "01 00 09 00 61 00 e9 00 00"},
      {"empty name", wire::name_header(""), "01 00 03"},
      {"connection id", wire::header_u32(wire::HI_CONNECTION_ID, 0x01020304), "cb 01 02 03 04"},
      {"connect", wire::connect_request(2048, wire::header(wire::HI_TARGET, wire::IRMC_SYNC)),
       "80 00 13 10 00 08 00 46 00 0c 49 52 4d 43 2d 53 59 4e 43"},
      {"setpath", wire::setpath(wire::SETPATH_DONT_CREATE, ""), "85 00 05 02 00"},
      {"setpath of a connection",
       wire::setpath(wire::SETPATH_DONT_CREATE, 1, wire::name_header("a")),
       "85 00 11 02 00 cb 00 00 00 01 01 00 07 00 61 00 00"},
      {"get of a connection", wire::request(wire::OP_GET_FINAL, 7), "83 00 08 cb 00 00 00 07"},
      {"cut end of body", wire::cut_end_of_body(wire::RSP_SUCCESS, "x", 10),
       "a0 00 07 49 00 0e 78"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_hex(r.built), r.hex) << r.what;
  // The target has a zero byte in its middle; the full dump shows that the constant was not cut
  // short there.
  EXPECT_EQ(to_hex(wire::FOLDER_BROWSING), "f9 ec 7b c4 95 3c 11 d2 98 4e 52 54 00 dc 9e 09");
}

TEST(Wire, WalkerSeesWholeCutAndBrokenPackets) {
  struct Row {
    const char* what;
    std::string hex;
    size_t start;
    // A lone "48:!" therefore means a header that was cut before any value byte.
    std::vector<std::string> headers;  // "hi:value hex" and "!" when cut
    wire::WalkEnd end;
  } rows[] = {
      {"every form",
       "a0 00 11 c3 00 00 00 0a 97 01 48 00 05 41 42 01 00 03",
       3,
       {"c3:00 00 00 0a", "97:01", "48:41 42", "01:"},
       wire::WalkEnd::Whole},
      {"connect head",
       "a0 00 0c 10 00 08 00 cb 00 00 00 01",
       7,
       {"cb:00 00 00 01"},
       wire::WalkEnd::Whole},
      {"value cut", "a0 00 08 49 00 10 41 42", 3, {"49:41 42!"}, wire::WalkEnd::Cut},
      {"length field cut", "a0 00 05 48 00", 3, {"48:!"}, wire::WalkEnd::Cut},
      {"4-byte value cut", "a0 00 05 cb 00", 3, {"cb:00!"}, wire::WalkEnd::Cut},
      {"length below 3",
       "a0 00 0b 48 00 04 41 49 00 02 42 42",
       3,
       {"48:41"},
       wire::WalkEnd::BadLength},
  };
  for (const auto& r : rows) {
    wire::Walk w = wire::walk(from_hex(r.hex), r.start);
    std::vector<std::string> got;
    for (const auto& h : w.headers)
      got.push_back(to_hex(std::string(1, static_cast<char>(h.hi))) + ":" + to_hex(h.value) +
                    (h.cut ? "!" : ""));
    EXPECT_EQ(got, r.headers) << r.what;
    // Checked apart from the headers, because a BadLength stop leaves no mark in the list.
    EXPECT_EQ(w.end, r.end) << r.what;
  }
  // The cut Connection Id at the end stops the walk, yet the data gathered before it still counts.
  EXPECT_EQ(wire::body_of(from_hex("90 00 0e 48 00 05 41 42 49 00 04 43 cb 00")), "ABC");
  const std::string connect_rsp = from_hex("a0 00 11 10 00 08 00 c3 00 00 00 09 cb 00 00 00 01");
  // The start of 7 is needed: from 3 the version byte 10 would pass for a header of length 8 and
  // swallow the beginning of the Length header.
  EXPECT_EQ(wire::u32_header(connect_rsp, wire::HI_CONNECTION_ID, wire::CONNECT_HEAD_LEN), 1);
  EXPECT_EQ(wire::u32_header(connect_rsp, wire::HI_LENGTH, wire::CONNECT_HEAD_LEN), 9);
  // Only three of the four value bytes are there, so the answer is -1 and not a number made from
  // the rest.
  EXPECT_EQ(wire::u32_header(from_hex("a0 00 07 cb 00 00 00"), wire::HI_CONNECTION_ID), -1)
      << "cut";
}

TEST(Wire, HexTextAndNames) {
  bool ok = false;
  // The explicit size 3 keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(from_hex("a0 00\t03", &ok), std::string("\xa0\x00\x03", 3));
  EXPECT_TRUE(ok);
  EXPECT_EQ(from_hex("A0:0003", &ok), std::string("\xa0\x00\x03", 3));
  EXPECT_TRUE(ok);
  // One case for each way to fail: a digit left over at the end, a character that is no digit, and
  // a separator inside a pair. `from_hex` sets `ok` to true on entry, so each round has to turn it
  // false anew.
  for (const char* bad : {"a0 0", "zz", "a0 0 3"}) {
    from_hex(bad, &ok);
    EXPECT_FALSE(ok) << bad;
  }
  // Covers the one-, two- and three-byte forms of UTF-8 in a single name.
  const std::string name = "Fotos \xc3\xa9t\xc3\xa9 \xe2\x82\xac";  // é and the euro sign
  // The text after the zero unit must not show up in the result.
  EXPECT_EQ(wire::name_text(wire::utf16be(name) + std::string(2, '\0') + "junk"), name);
}

}  // namespace
