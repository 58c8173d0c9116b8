// The Time header encoder: the date and time of a count of seconds in UTC,
// across leap days, century years and the ends of what it can say, and its
// room rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/obex/packet.h"
#include "tests/support/support.h"

namespace {

constexpr uint8_t FILL = 0xEE;
constexpr uint32_t TIME_HEADER_LEN = 19;  // 44, the 2-byte length, 16 characters

// A packet over exactly `size` bytes, started as a PUT.
struct Area {
  explicit Area(uint32_t size) : bytes(new uint8_t[size]), p{size, 0, bytes.get()} {
    std::memset(bytes.get(), FILL, size);
    obex_opcode_put(&p);
  }
  std::string used() const { return std::string(p.buf, p.buf + p.len); }
  std::unique_ptr<uint8_t[]> bytes;
  obex_packet p;
};

TEST(TimeHeader, WritesTheDateAndTimeInUtc) {
  struct {
    int64_t seconds;
    const char* text;
  } const cases[] = {
      {0, "19700101T000000Z"},          {946684799, "19991231T235959Z"},
      {951782400, "20000229T000000Z"},  // a leap day of a century year
      {1704164645, "20240102T030405Z"}, {4107542399, "21000228T235959Z"},  // 2100 has no leap day
      {4107542400, "21000301T000000Z"}, {OBEX_TIME_LAST, "99991231T235959Z"},
  };
  for (const auto& c : cases) {
    Area a(64);
    ASSERT_EQ(obex_hi_time(&a.p, c.seconds), 0) << c.seconds;
    EXPECT_EQ(a.used(), from_hex("02 00 00 44 00 13") + c.text) << c.seconds;
  }
}

TEST(TimeHeader, ATimeItCannotSayOrNoRoomWritesNothing) {
  struct {
    int64_t seconds;
    uint32_t size;
    int result;
  } const cases[] = {
      {-1, 64, -1},
      {OBEX_TIME_LAST + 1, 64, -1},
      {0, OBEX_HEAD_LEN + TIME_HEADER_LEN - 1, -2},
  };
  for (const auto& c : cases) {
    Area a(c.size);
    EXPECT_EQ(obex_hi_time(&a.p, c.seconds), c.result) << c.seconds;
    EXPECT_EQ(a.p.len, OBEX_HEAD_LEN);
    EXPECT_EQ(a.bytes[OBEX_HEAD_LEN], FILL) << "nothing written past the head";
  }
  Area exact(OBEX_HEAD_LEN + TIME_HEADER_LEN);
  EXPECT_EQ(obex_hi_time(&exact.p, 0), 0) << "a header that fits exactly";
}

}  // namespace
