// The conversion services under cp_convert: how far the positions and
// counts move, also when a call stops early.
#include "common/os/uconv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Widens byte by byte and adds the closing zero that the name argument needs. It suits ASCII names
// only: there a character and its UTF-16 unit have the same value.
std::vector<UniChar> wide(const char* name) {
  std::vector<UniChar> w;
  for (const char* c = name; *c != '\0'; ++c) w.push_back(static_cast<UniChar>(*c));
  w.push_back(0);
  return w;
}

class Uconv : public ::testing::Test {
 protected:
  // The fixture owns the object and frees it in TearDown, so a test must not free it itself. A
  // failed creation is recorded too, and then shows a second time as a failed free.
  UconvObject make(const char* name) {
    UconvObject o = nullptr;
    EXPECT_EQ(UniCreateUconvObject(wide(name).data(), &o), ULS_SUCCESS) << name;
    objects_.push_back(o);
    return o;
  }
  void TearDown() override {
    for (UconvObject o : objects_) EXPECT_EQ(UniFreeUconvObject(o), ULS_SUCCESS);
  }

 private:
  std::vector<UconvObject> objects_;
};

struct ToUcs {
  int rc;
  size_t consumed, in_left;
  std::vector<UniChar> units;  // the units produced
  size_t out_left;
};

// Offers the call exactly `room` units in a buffer one unit longer, whose last unit keeps 0xEEEE
// unless the call writes too far. Consumed input comes from the moved pointer and in_left from the
// count, so a test can check that both moved alike.
ToUcs to_ucs(UconvObject o, const std::string& in, size_t room) {
  std::vector<UniChar> buf(room + 1, 0xEEEE);
  void* ip = const_cast<char*>(in.data());
  size_t in_left = in.size();
  UniChar* op = buf.data();
  size_t out_left = room;
  // Starts at a value no test expects, so that the 0 checked below must have been written by the
  // call.
  size_t nonidentical = 9;
  int rc = UniUconvToUcs(o, &ip, &in_left, &op, &out_left, &nonidentical);
  EXPECT_EQ(nonidentical, 0u);
  EXPECT_EQ(buf[room], 0xEEEE) << "wrote beyond the room";
  size_t produced = static_cast<size_t>(op - buf.data());
  EXPECT_EQ(produced + out_left, room);
  return {rc, static_cast<size_t>(static_cast<char*>(ip) - in.data()), in_left,
          std::vector<UniChar>(buf.begin(), buf.begin() + static_cast<long>(produced)), out_left};
}

struct FromUcs {
  int rc;
  size_t consumed, in_left;
  std::string out;  // the bytes produced
  size_t nonidentical;
};

// The counterpart of to_ucs, with the same guard behind the room, here one byte of 0x5A. The
// nonidentical count goes back to the caller, because substitutes make it differ from test to
// test.
FromUcs from_ucs(UconvObject o, const std::vector<UniChar>& in, size_t room) {
  std::string buf(room + 1, '\x5A');
  UniChar* ip = const_cast<UniChar*>(in.data());
  size_t in_left = in.size();
  void* op = buf.data();
  size_t out_left = room;
  size_t nonidentical = 9;
  int rc = UniUconvFromUcs(o, &ip, &in_left, &op, &out_left, &nonidentical);
  EXPECT_EQ(buf[room], '\x5A') << "wrote beyond the room";
  size_t produced = static_cast<size_t>(static_cast<char*>(op) - buf.data());
  EXPECT_EQ(produced + out_left, room);
  return {rc, static_cast<size_t>(ip - in.data()), in_left, buf.substr(0, produced), nonidentical};
}

TEST_F(Uconv, ToUnitsStopsBeforeACutCharacter) {
  // C3 opens a two-byte UTF-8 sequence whose second byte is absent. The two letters before it are
  // still delivered: 2 bytes consumed, 1 left, and 10 - 2 = 8 units of room.
  ToUcs r = to_ucs(make("IBM-1208"), "ab\xC3", 10);
  EXPECT_EQ(r.rc, ULS_ILLEGALSEQUENCE);
  EXPECT_EQ(r.consumed, 2u);
  EXPECT_EQ(r.in_left, 1u);
  EXPECT_EQ(r.units, (std::vector<UniChar>{'a', 'b'}));
  EXPECT_EQ(r.out_left, 8u);
}

TEST_F(Uconv, ToUnitsStopsWhenTheUnitsRunOut) {
  ToUcs r = to_ucs(make("IBM-1208"), "abc", 2);
  EXPECT_EQ(r.rc, ULS_BUFFERFULL);
  EXPECT_EQ(r.consumed, 2u);
  EXPECT_EQ(r.in_left, 1u);
  EXPECT_EQ(r.out_left, 0u);
  // A surrogate pair is never split.
  ToUcs pair = to_ucs(make("IBM-1208"), "a\xF0\x9F\x98\x80", 2);
  // The four bytes F0 9F 98 80 need two units, but 'a' leaves only one of the two. That one stays
  // unused, and the input stops before F0.
  EXPECT_EQ(pair.rc, ULS_BUFFERFULL);
  EXPECT_EQ(pair.consumed, 1u);
  EXPECT_EQ(pair.units, (std::vector<UniChar>{'a'}));
  EXPECT_EQ(pair.out_left, 1u);
}

TEST_F(Uconv, UnitsCodeSetIsLowByteFirst) {
  // AC 20 reads as 0x20AC and 3D D8 as 0xD83D. The length 6 is given because the fifth byte is
  // zero and would end a plain literal.
  ToUcs r = to_ucs(make("IBM-1200"), std::string("\xAC\x20\x3D\xD8\x00\xDE", 6), 4);
  EXPECT_EQ(r.rc, ULS_SUCCESS);
  EXPECT_EQ(r.units, (std::vector<UniChar>{0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(r.out_left, 1u);
}

TEST_F(Uconv, FromUnitsWritesQuestionMarkForWhatTheTargetLacks) {
  // Latin-1 has E9 but neither the euro sign nor the character beyond the BMP. The surrogate pair
  // counts as one character and gives one '?', so six units become five bytes with two
  // substitutions.
  FromUcs r = from_ucs(make("IBM-819"), {'a', 0x20AC, 'b', 0xD83D, 0xDE00, 0xE9}, 10);
  EXPECT_EQ(r.rc, ULS_SUCCESS);
  EXPECT_EQ(r.out, "a?b?\xE9");
  EXPECT_EQ(r.consumed, 6u);
  EXPECT_EQ(r.in_left, 0u);
  EXPECT_EQ(r.nonidentical, 2u);
}

TEST_F(Uconv, FromUnitsRefusesALoneSurrogate) {
  struct Case {
    std::vector<UniChar> in;
    size_t consumed;
  } cases[] = {
      {{'a', 0xDC00, 'b'}, 1},  // low surrogate alone
      {{'a', 0xD800, 'b'}, 1},  // high surrogate without its low one
      {{'a', 0xD800}, 1},       // high surrogate at the end
  };
  for (const Case& c : cases) {
    FromUcs r = from_ucs(make("IBM-850"), c.in, 10);
    EXPECT_EQ(r.rc, ULS_ILLEGALSEQUENCE);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.consumed, c.consumed);
    // What is left begins with the refused surrogate itself: 3 - 1 = 2 units in the first two
    // cases, 2 - 1 = 1 in the last.
    EXPECT_EQ(r.in_left, c.in.size() - c.consumed);
  }
}

TEST_F(Uconv, FromUnitsStopsAtTheLastWholeCharacterThatFits) {
  // In UTF-8 'a' takes one byte and E9 two, so 1 + 2 exceeds the room of 2. The second byte stays
  // unwritten.
  FromUcs r = from_ucs(make("IBM-1208"), {'a', 0xE9, 'b'}, 2);
  EXPECT_EQ(r.rc, ULS_BUFFERFULL);
  EXPECT_EQ(r.out, "a");
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(r.in_left, 2u);
  // The same when the character that no longer fits is a substitute.
  FromUcs q = from_ucs(make("IBM-819"), {'a', 0x20AC}, 1);
  EXPECT_EQ(q.rc, ULS_BUFFERFULL);
  EXPECT_EQ(q.out, "a");
  EXPECT_EQ(q.in_left, 1u);
}

TEST(UconvObjects, UnknownNamesCreateNothing) {
  for (const char* name : {"IBM-4711", "IBM-", "IBM--850", "IBM-99999999999", "ISO-8859-1"}) {
    UconvObject o = nullptr;
    EXPECT_EQ(UniCreateUconvObject(wide(name).data(), &o), ULS_UNKNOWN_CODESET) << name;
    EXPECT_EQ(o, nullptr);
  }
  // U+2011 is a hyphen outside ASCII, which wide() cannot produce from a plain literal; the name
  // must not pass for IBM-850.
  std::vector<UniChar> non_ascii = {'I', 'B', 'M', 0x2011, '8', '5', '0', 0};
  UconvObject o = nullptr;
  EXPECT_EQ(UniCreateUconvObject(non_ascii.data(), &o), ULS_UNKNOWN_CODESET);
  EXPECT_EQ(UniFreeUconvObject(nullptr), ULS_BADOBJECT);
}

}  // namespace
