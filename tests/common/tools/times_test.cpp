// Modified times of listings: to seconds (UTC exactly, phone-local in the
// computer's zone or a named one), to the OBEX Time text, to ISO 8601 and
// to the short local date, with the process's own zone left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/tools/listing.h"
#include "common/tools/times.h"

namespace {

listing_time time_of(const char* text) {
  const char* attributes[] = {"name", "x", "modified", text, nullptr};
  listing_entry e;
  EXPECT_TRUE(listing_readElement("file", attributes, &e));
  return e.modified;
}

// Sets TZ for one test and puts it back (or unsets it) afterwards.
struct ProcessZone {
  explicit ProcessZone(const char* zone) {
    const char* was = std::getenv("TZ");
    had = was != nullptr;
    if (had) before = was;
    set(zone);
  }
  ~ProcessZone() { set(had ? before.c_str() : nullptr); }
  static void set(const char* zone) {
    if (zone != nullptr) setenv("TZ", zone, 1);
    else unsetenv("TZ");
    tzset();
  }
  bool had = false;
  std::string before;
};

TEST(Times, Seconds) {
  ASSERT_TRUE(times_zoneKnown("Europe/Berlin")) << "tzdata is not installed";
  ProcessZone here("America/New_York");
  struct {
    const char* text;
    const char* zone;  // the phone's; nullptr: the computer's
    bool known;
    int64_t seconds;
  } const cases[] = {
      {"20210304T050607Z", nullptr, true, 1614834367},
      {"20210304T050607Z", "Europe/Berlin", true, 1614834367},  // a UTC time has no zone
      {"19691231T235959Z", nullptr, true, -1},
      {"19000101T000000Z", nullptr, true, -2208988800},
      {"20161231T235960Z", nullptr, true, 1483228800},  // a leap second is the next one
      {"20210304T050607", "UTC", true, 1614834367},
      {"20210304T050607", "Europe/Berlin", true, 1614830767},  // CET
      {"20210704T050607", "Europe/Berlin", true, 1625367967},  // CEST
      {"20210304T050607", "America/New_York", true, 1614852367},
      {"20210304T050607", nullptr, true, 1614852367},  // the computer's zone
      {"20210704T050607", nullptr, true, 1625389567},
      {"20210304T050607", "Nowhere/City", false, 0},
      {"20210304T050607", "../../etc/passwd", false, 0},
      {"20210304T050607", "", false, 0},
      {"2021-03-04T05:06:07Z", nullptr, false, 0},
      {"20210230T000000Z", nullptr, false, 0},
      {"", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.text) + " in " + (c.zone ? c.zone : "(computer)");
    listing_time t = time_of(c.text);
    int64_t seconds = 42;
    EXPECT_EQ(times_seconds(&t, c.zone, &seconds), c.known) << what;
    EXPECT_EQ(seconds, c.known ? c.seconds : 42) << what;
  }
  EXPECT_STREQ(std::getenv("TZ"), "America/New_York");
  listing_time none;
  int64_t seconds = 0;
  EXPECT_FALSE(times_seconds(&none, nullptr, &seconds));
}

TEST(Times, AZoneForOneConversionLeavesAnUnsetZoneUnset) {
  ProcessZone here(nullptr);
  listing_time t = time_of("20210704T050607");
  int64_t seconds = 0;
  ASSERT_TRUE(times_seconds(&t, "Europe/Berlin", &seconds));
  EXPECT_EQ(seconds, 1625367967);
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

TEST(Times, Texts) {
  ProcessZone here("Europe/Berlin");
  struct {
    const char* text;
    const char* iso;
  } const iso_cases[] = {
      {"20210304T050607Z", "2021-03-04T05:06:07Z"},
      {"20210304T050607", "2021-03-04T05:06:07"},
      {"00010101T000000", "0001-01-01T00:00:00"},
      {"20210304T05060", ""},
      {"", ""},
  };
  for (const auto& c : iso_cases) {
    listing_time t = time_of(c.text);
    EXPECT_EQ(times_iso(&t), c.iso) << c.text;
  }
  struct {
    int64_t seconds;
    const char* obex;
    const char* local;  // in Europe/Berlin
  } const second_cases[] = {
      {0, "19700101T000000Z", "1970-01-01 01:00"},
      {1614834367, "20210304T050607Z", "2021-03-04 06:06"},
      {1625367967, "20210704T030607Z", "2021-07-04 05:06"},
      {-1, "", "1970-01-01 00:59"},  // before what a Time header says
      {253402300800, "", "10000-01-01 01:00"},
  };
  for (const auto& c : second_cases) {
    EXPECT_EQ(times_obexText(c.seconds), c.obex) << c.seconds;
    EXPECT_EQ(times_shortLocal(c.seconds), c.local) << c.seconds;
  }
  // A UTC listing time goes out as the same Time text.
  listing_time t = time_of("20240229T235959Z");
  int64_t seconds = 0;
  ASSERT_TRUE(times_seconds(&t, nullptr, &seconds));
  EXPECT_EQ(times_obexText(seconds), "20240229T235959Z");
}

}  // namespace
