// Reading received packets: response codes, where the headers start, the
// header walk over good and broken packets, and the response texts.
#include "common/obex/response.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

// A received packet in an area of exactly its own length, so that a read
// beyond len is caught by the sanitizers.
struct Received {
  explicit Received(const std::string& hex) : Received(from_hex(hex), 0) {}
  Received(const std::string& raw, int) : bytes(new uint8_t[raw.size()]) {
    if (!raw.empty()) memcpy(bytes.get(), raw.data(), raw.size());
    auto n = static_cast<uint32_t>(raw.size());
    p = obex_packet{n, n, bytes.get()};
  }
  std::unique_ptr<uint8_t[]> bytes;
  obex_packet p{};
};

int32_t code_of(const char* hex) {
  Received r(hex);
  return vorn_response_code(&r.p);
}

uint32_t start_of(const char* hex) {
  Received r(hex);
  return vorn_parseStart(&r.p);
}

TEST(ResponseCode, IsByteZeroOrMinusOneWhenEmpty) {
  EXPECT_EQ(code_of("a0 00 03"), 160);
  EXPECT_EQ(code_of("90 00 03"), 144);
  EXPECT_EQ(code_of("ff"), 255);
  EXPECT_EQ(code_of(""), -1);
}

// A response is not told from its bytes: a SUCCESS whose byte 3 is 0x10
// may be a GET's answer with a header 0x10 first. CONNECT responses are
// read by vorn_parseConnect.
TEST(ParseStart, FollowsTheCodeOnly) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"a0 00 07 10 00 08 00", 3},
      {"a0 00 08 49 00 05 41 42", 3},
      {"a0 00 03", 3},
      {"85 00 05 02 00", 5},        // SETPATH request
      {"80 00 07 10 00 08 00", 7},  // CONNECT request
      {"80 00 1a 10 00 08 00 46 00 13", 7},
      {"90 00 03", 3},
      {"20 00 07 10 00 08 00", 3},  // SUCCESS without its final bit
      {"", 3},
  };
  for (const auto& [hex, start] : cases) EXPECT_EQ(start_of(hex), start) << hex;
}

struct ConnectFieldsCase {
  const char* what;
  const char* packet;
  int result;
  uint32_t max_packet;
  bool has_id;
  const char* id;
};

TEST(ParseConnect, ReadsTheHeadAndTheConnectionId) {
  const ConnectFieldsCase cases[] = {
      {"no headers", "a0 00 07 10 00 08 00", 0, 0x800, false, ""},
      {"Connection Id", "a0 00 0c 10 00 ff ff cb 00 00 00 01", 0, 0xFFFF, true, "00 00 00 01"},
      {"Connection Id after another header",
       "a0 00 14 10 00 01 00 4a 00 08 41 42 43 44 45 cb 12 34 56 78", 0, 0x100, true,
       "12 34 56 78"},
      {"Connection Id cut by the end", "a0 00 0a 10 00 01 00 cb 00 00", 0, 0x100, false, ""},
      // A refusal has the same head; the caller judges the code first.
      {"refused", "c3 00 07 10 00 00 ff", 0, 0xFF, false, ""},
      {"shorter than the head", "a0 00 03", -1, 0, false, ""},
  };
  for (const auto& c : cases) {
    Received r(c.packet);
    obex_connect_fields f{};
    EXPECT_EQ(vorn_parseConnect(&r.p, &f), c.result) << c.what;
    if (c.result != 0) continue;
    EXPECT_EQ(f.version, 0x10) << c.what;
    EXPECT_EQ(f.max_packet, c.max_packet) << c.what;
    EXPECT_EQ(f.has_id, c.has_id) << c.what;
    if (c.has_id) {
      EXPECT_EQ(to_hex(std::string(f.id, f.id + 4)), c.id) << c.what;
    }
  }
}

struct NextCase {
  const char* what;
  const char* packet;
  uint32_t offset;
  uint8_t hi;
  uint32_t len;
  int data;  // offset of data, -1 for none
  uint32_t next;
};

TEST(ParseNext, DecodesEachFormAndBoundsBrokenHeaders) {
  const NextCase cases[] = {
      {"byte sequence", "a0 00 08 49 00 05 41 42", 3, 0x49, 2, 6, 8},
      {"at len", "a0 00 08 49 00 05 41 42", 8, 0, 0, -1, 8},
      {"beyond len", "a0 00 08 49 00 05 41 42", 20, 0, 0, -1, 20},
      {"four bytes", "a0 00 08 cb 00 00 00 01", 3, 0xCB, 4, 4, 8},
      {"one byte", "a0 00 05 93 07", 3, 0x93, 1, 4, 5},
      {"empty text with its unit", "a0 00 08 01 00 05 00 00", 3, 0x01, 2, 6, 8},
      {"empty text", "a0 00 06 01 00 03", 3, 0x01, 0, 6, 6},
      {"second header", "a0 00 0b 01 00 03 48 00 05 41 42", 6, 0x48, 2, 9, 11},
      // Length fields below 3: the walk jumps to len.
      {"length 0", "a0 00 09 49 00 00 41 42 43 44", 3, 0, 0, -1, 10},
      {"length 2", "a0 00 08 01 00 02 41 42", 3, 0, 0, -1, 8},
      // Headers announcing an end beyond len: cut, next beyond len.
      {"body cut", "a0 00 08 48 00 10 41 42", 3, 0x48, 2, 6, 19},
      {"body cut at its value", "a0 00 06 48 00 10", 3, 0x48, 0, 6, 19},
      {"length field cut", "a0 00 05 48 00", 3, 0x48, 0, 5, 6},
      {"length field missing", "a0 00 04 48", 3, 0x48, 0, 4, 6},
      {"one byte cut", "a0 00 04 93", 3, 0x93, 0, 4, 5},
      {"four bytes cut", "a0 00 06 cb 00 00", 3, 0xCB, 2, 4, 8},
      {"largest length", "a0 00 05 42 ff ff", 3, 0x42, 0, 6, 65538},
  };
  for (const NextCase& c : cases) {
    Received r(c.packet);
    obex_header h = vorn_parseNext(&r.p, c.offset);
    EXPECT_EQ(h.hi, c.hi) << c.what;
    EXPECT_EQ(h.len, c.len) << c.what;
    const uint8_t* data = c.data < 0 ? nullptr : r.p.buf + c.data;
    EXPECT_EQ(h.data, data) << c.what;
    EXPECT_EQ(h.next, c.next) << c.what;
  }
}

// The headers a walk yields, as "hi:value" in hex.
std::vector<std::string> walk(const obex_packet* p) {
  std::vector<std::string> seen;
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    std::string value = h.data ? std::string(h.data, h.data + h.len) : "";
    char hi[4];
    snprintf(hi, sizeof hi, "%02x", h.hi);
    seen.push_back(std::string(hi) + ":" + to_hex(value));
    off = h.next;
  }
  return seen;
}

TEST(ParseNext, WalkOfAGetResponse) {
  Received r("90 00 18 c3 00 00 00 0a 01 00 07 00 61 00 00 48 00 06 41 42 43 49 00 03");
  EXPECT_EQ(walk(&r.p),
            (std::vector<std::string>{"c3:00 00 00 0a", "01:00 61 00 00", "48:41 42 43", "49:"}));
  Received cut("a0 00 20 48 00 20 41 42");
  EXPECT_EQ(walk(&cut.p), (std::vector<std::string>{"48:41 42"}));
}

// Random packets, biased towards header identifiers and short lengths:
// every walk ends after at most len steps, each step advances, and every
// header lies inside the packet.
TEST(ParseNext, AnyWalkEndsAndStaysInside) {
  std::mt19937 rng(20240611);
  const uint8_t ids[] = {0x01, 0x42, 0x46, 0x48, 0x49, 0x93, 0xC3, 0xCB, 0x00, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    size_t n = rng() % 48;
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      uint32_t pick = rng() % 4;
      bytes[i] = static_cast<char>(pick == 0   ? ids[rng() % sizeof ids]
                                   : pick == 1 ? rng() % 8
                                               : rng() % 256);
    }
    Received r(bytes, 0);
    uint32_t steps = 0;
    for (uint32_t off = vorn_parseStart(&r.p); off < r.p.len; ++steps) {
      ASSERT_LE(steps, r.p.len) << to_hex(bytes);
      obex_header h = vorn_parseNext(&r.p, off);
      ASSERT_GT(h.next, off) << to_hex(bytes);
      if (h.data != nullptr) {
        ASSERT_GE(h.data, r.p.buf) << to_hex(bytes);
        ASSERT_LE(h.data + h.len, r.p.buf + r.p.len) << to_hex(bytes);
        for (uint32_t i = 0; i < h.len; ++i) {
          volatile uint8_t sink = h.data[i];  // every byte must be readable
          (void)sink;
        }
      } else {
        ASSERT_EQ(h.len, 0u);
      }
      off = h.next;
    }
  }
}

// The rules of the table, not its every row: the final bit maps to the
// same text, codes without a text and an empty packet's -1 get the
// unknown text, nothing above 255 has one.
TEST(Respstring, NamesEachCodeWithAndWithoutTheFinalBit) {
  const std::pair<int32_t, const char*> cases[] = {
      {0x20, "200 - Ok, Success"},     {0xA0, "200 - Ok, Success"},
      {0x90, "100 - Continue"},        {0xC4, "404 - Not Found"},
      {0xE1, "--- - Database Locked"}, {0x00, "??? - Unknown error"},
      {0x56, "??? - Unknown error"},   {0xFF, "??? - Unknown error"},
      {-1, "??? - Unknown error"},     {INT32_MIN, "??? - Unknown error"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(vorn_respstring(code), text) << code;
  EXPECT_EQ(vorn_respstring(256), nullptr);
  EXPECT_EQ(vorn_respstring(INT32_MAX), nullptr);
}

}  // namespace
