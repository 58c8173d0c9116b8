// Time zones read by their rules (common/tools/zone): against the
// system's own conversion (localtime_r with TZ set, in this one thread)
// for zones of the tz database and for POSIX TZ strings, every instant of
// a century at a step and every minute around each change of the clocks
// (of a TZ string from 1971 on: the C library applies none before 1970);
// the skipped and repeated hours by the stated rule; names refused before
// any file is looked at; and malformed TZif files refused, whatever byte
// they end at.
#include "common/tools/zone.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int64_t HOUR = 3600;
constexpr int64_t DAY = 86400;
constexpr int64_t STEP = 6 * HOUR;  // the sweep's step between changes
// 1950-01-01 to 2060-01-01: the files' transitions and their footers' rules.
constexpr int64_t SWEEP_FROM = -631152000;
constexpr int64_t SWEEP_TO = 2840140800;

// The system's UT offset at `utc` in the zone TZ names now.
long system_offset(int64_t utc) {
  auto t = static_cast<time_t>(utc);
  tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

// Compares the zone with the system's reading of it at `utc`: the offset
// there, and the instant its local time reads back as (the instant itself,
// or for a repeated hour its first occurrence, an earlier instant with the
// same clock). False after the first difference, reported.
bool agrees_at(const zone_rules& z, int64_t utc, const char* name) {
  long want = system_offset(utc);
  int32_t got = zone_offsetAt(&z, utc);
  if (got != want) {
    ADD_FAILURE() << name << " at " << utc << ": offset " << got << ", the system's " << want;
    return false;
  }
  int64_t local = utc + want;
  int64_t back = 0;
  bool read = zone_toUtc(&z, local, &back);
  bool same_clock = read && back + system_offset(back) == local;
  if (!read || !same_clock || back > utc || (back < utc && zone_offsetAt(&z, back) <= want)) {
    ADD_FAILURE() << name << " at " << utc << ": the local time reads back as " << back;
    return false;
  }
  return true;
}

// Every STEP of the sweep (from `from`), and every minute of a step in
// which the offset changed.
void sweep(const char* name, int64_t from = SWEEP_FROM) {
  SCOPED_TRACE(name);
  ScopedZone tz(name);
  zone_rules z;
  ASSERT_EQ(zone_load(name, &z), ZONE_OK);
  long before = system_offset(from);
  for (int64_t u = from; u < SWEEP_TO; u += STEP) {
    if (!agrees_at(z, u, name)) return;
    long now = system_offset(u + STEP);
    if (now == before) continue;
    before = now;
    for (int64_t m = u; m <= u + STEP; m += 60)
      if (!agrees_at(z, m, name)) return;
  }
}

TEST(Zone, FilesOfTheDatabaseReadAsTheSystemReadsThem) {
  zone_rules probe;
  if (zone_load("Europe/Berlin", &probe) != ZONE_OK) GTEST_SKIP() << "tzdata is not installed";
  // Northern and southern summers, half hours, a negative summer time
  // (Dublin), a day skipped (Apia), summer times given up (Sao Paulo,
  // Casablanca's moving Ramadan rule), none at all.
  for (const char* zone :
       {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Europe/Dublin", "Pacific/Apia",
        "America/Sao_Paulo", "Africa/Casablanca", "Asia/Kolkata", "Asia/Tokyo", "UTC"})
    sweep(zone);
}

TEST(Zone, PosixStringsReadAsTheSystemReadsThem) {
  for (const char* tz : {
           "CET-1CEST,M3.5.0,M10.5.0/3",     // Europe's rule
           "AEST-10AEDT,M10.1.0,M4.1.0/3",   // the south's summer spans the new year
           "EST5EDT",                        // no rule: the US rules
           "<+0330>-3:30",                   // no summer time, a quoted name
           "IST-1GMT0,M10.5.0,M3.5.0/1",     // summer is standard time
           "WGT3WGST,M3.5.0/-2,M10.5.0/-1",  // times before midnight
           "XXX3YYY,J60/2,300/2",            // Julian and zero-based days
           "NZST-12NZDT-13:45,M9.5.0,M4.1.0/3",
       })
    sweep(tz, 31536000);  // 1971: the C library applies no rule in a year before 1970
}

// RFC 8536's example of version 3: summer time all year, at the turn of
// the year too (where the C library reads the next year's rule alone).
TEST(Zone, ARuleCanKeepSummerTimeAllYear) {
  zone_rules z;
  ASSERT_EQ(zone_load("EST5EDT,0/0,J365/25", &z), ZONE_OK);
  for (int64_t at :
       {int64_t{31536000}, int64_t{31536000 + 5 * HOUR - 1}, int64_t{31536000 + 5 * HOUR},
        int64_t{1625367967}, int64_t{1640995200}, int64_t{1640995200 + 3 * DAY}})
    EXPECT_EQ(zone_offsetAt(&z, at), -4 * HOUR) << at;
}

// A time the clocks skip is read with the offset before the change; one
// they repeat as its first occurrence.
TEST(Zone, SkippedAndRepeatedHoursReadWithTheOffsetBeforeTheChange) {
  zone_rules probe;
  if (zone_load("Europe/Berlin", &probe) != ZONE_OK) GTEST_SKIP() << "tzdata is not installed";
  const struct {
    const char* zone;
    int64_t local;  // the wall clock, as if UTC
    int64_t utc;
  } rows[] = {
      {"Europe/Berlin", 1616898600, 1616895000},               // 2021-03-28 02:30 skipped
      {"Europe/Berlin", 1635647400, 1635640200},               // 2021-10-31 02:30 twice
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1635647400, 1635640200},  // the same by the rule
      {"America/New_York", 1615689000, 1615707000},            // 2021-03-14 02:30 skipped
      {"America/New_York", 1636248600, 1636263000},            // 2021-11-07 01:30 twice
      {"Australia/Lord_Howe", 1633227300, 1633189500},         // 2021-10-03 02:15 skipped
      {"Europe/Dublin", 1635643800, 1635640200},               // 2021-10-31 01:30 twice
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.zone) + " " + std::to_string(r.local));
    zone_rules z;
    ASSERT_EQ(zone_load(r.zone, &z), ZONE_OK);
    int64_t utc = 0;
    ASSERT_TRUE(zone_toUtc(&z, r.local, &utc));
    EXPECT_EQ(utc, r.utc);
  }
}

TEST(Zone, NamesThatCouldReadOutsideTheDatabaseAreRefused) {
  zone_rules z;
  const struct {
    std::string name;
    int result;
  } rows[] = {
      {"", ZONE_BAD_NAME},
      {"/etc/localtime", ZONE_BAD_NAME},
      {"../../etc/passwd", ZONE_BAD_NAME},
      {"Europe/../Europe/Berlin", ZONE_BAD_NAME},
      {std::string(ZONE_NAME_MAX + 1, 'A'), ZONE_BAD_NAME},
      {"Nowhere/City", ZONE_UNKNOWN},
      {"Europe", ZONE_UNKNOWN},  // a folder of the database
      {"CET-1CEST,M3.5.0", ZONE_UNKNOWN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name.substr(0, 40));
    EXPECT_EQ(zone_load(r.name.c_str(), &z), r.result);
    EXPECT_TRUE(z.times.empty() && z.type_offset.empty() && !z.has_footer);
  }
  EXPECT_EQ(zone_load(nullptr, &z), ZONE_BAD_NAME);
}

TEST(Zone, PosixStringsOutsideTheFormAreRefused) {
  zone_posix p;
  for (const char* bad :
       {"", "CE-1", "CET", "CET-25", "CET-1:60", "CET-1CEST,", "CET-1CEST,M3.5.0",
        "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
        "CET-1CEST,J0,J365", "CET-1CEST,J1,J366", "CET-1CEST,0,366", "CET-1CEST,M3.5.0/168,M10.5.0",
        "CET-1CEST,M3.5.0,M10.5.0x", "<AB>3", "<A B>3", "CET-1CEST-2:00:60"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(zone_readPosix(bad, &p));
  }
  ASSERT_TRUE(zone_readPosix("<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", &p));
  EXPECT_EQ(p.std_offset, -3 * HOUR);
  EXPECT_EQ(p.dst_offset, -2 * HOUR);
  EXPECT_EQ(p.start.time, -2 * HOUR);
}

// ---- Malformed files ----

// A TZif file of version 2 made from its parts, to be broken one at a time.
struct Tzif {
  char version = '2';
  std::vector<int64_t> times = {0, 15552000};
  std::vector<uint8_t> type_of = {1, 0};
  std::vector<int32_t> offsets = {3600, 7200};
  std::vector<uint8_t> isdst = {0, 1};
  std::vector<uint8_t> desig = {0, 4};
  std::string chars = std::string("CET\0CEST\0", 9);
  std::string footer = "CET-1CEST,M3.5.0,M10.5.0/3";
  uint32_t extra_types = 0;  // a type count that many above the types given

  static void be(std::string* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string block(int time_len) const {
    std::string b = "TZif";
    b.push_back(version);
    b.append(15, '\0');
    for (uint64_t n : {uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{times.size()},
                       uint64_t{offsets.size() + extra_types}, uint64_t{chars.size()}})
      be(&b, n, 4);
    for (int64_t t : times) be(&b, static_cast<uint64_t>(t), time_len);
    for (uint8_t i : type_of) b.push_back(static_cast<char>(i));
    for (size_t i = 0; i < offsets.size(); ++i) {
      be(&b, static_cast<uint32_t>(offsets[i]), 4);
      b.push_back(static_cast<char>(isdst[i]));
      b.push_back(static_cast<char>(desig[i]));
    }
    return b + chars;
  }
  std::string bytes() const { return block(4) + block(8) + "\n" + footer + "\n"; }
};

int read_tzif(const std::string& bytes, zone_rules* z) {
  return zone_readTzif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), z);
}

TEST(Zone, AMalformedFileIsRefused) {
  zone_rules z;
  ASSERT_EQ(read_tzif(Tzif().bytes(), &z), ZONE_OK);
  EXPECT_EQ(zone_offsetAt(&z, 100), 7200);
  const struct {
    const char* what;
    void (*breaks)(Tzif*);
  } rows[] = {
      {"no type",
       [](Tzif* t) {
         t->offsets.clear(), t->isdst.clear(), t->desig.clear(), t->times.clear(),
             t->type_of.clear();
       }},
      {"a type index beyond the types", [](Tzif* t) { t->type_of[1] = 2; }},
      {"transitions not rising", [](Tzif* t) { t->times[1] = 0; }},
      {"a designation beyond the characters", [](Tzif* t) { t->desig[1] = 9; }},
      {"a DST flag that is neither 0 nor 1", [](Tzif* t) { t->isdst[1] = 2; }},
      {"an offset beyond a day", [](Tzif* t) { t->offsets[1] = 93600; }},
      {"the least offset", [](Tzif* t) { t->offsets[1] = INT32_MIN; }},
      {"more types counted than given", [](Tzif* t) { t->extra_types = 1; }},
      {"more types than a byte counts", [](Tzif* t) { t->extra_types = 255; }},
      {"no characters",
       [](Tzif* t) {
         t->chars.clear(), t->desig = {0, 0};
       }},
      {"a footer that is no TZ string", [](Tzif* t) { t->footer = "Europe/Berlin"; }},
      {"a footer with a line end inside", [](Tzif* t) { t->footer = "CET-1\nCEST"; }},
      {"a footer longer than a name", [](Tzif* t) { t->footer = "CET-1" + std::string(300, 'X'); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tzif t;
    r.breaks(&t);
    EXPECT_EQ(read_tzif(t.bytes(), &z), ZONE_MALFORMED);
    EXPECT_TRUE(z.times.empty() && z.type_offset.empty() && !z.has_footer);
  }
  std::string bad_magic = Tzif().bytes();
  bad_magic[0] = 'X';
  EXPECT_EQ(read_tzif(bad_magic, &z), ZONE_MALFORMED);
  std::string huge = Tzif().bytes();  // a transition count of 2^32 - 1
  std::memset(&huge[20 + 12], 0xFF, 4);
  EXPECT_EQ(read_tzif(huge, &z), ZONE_MALFORMED);
  // Version 1 alone: its 32-bit data, no footer.
  Tzif v1;
  v1.version = '\0';
  ASSERT_EQ(read_tzif(v1.block(4), &z), ZONE_OK);
  EXPECT_EQ(zone_offsetAt(&z, 15552000 + 1), 3600);
}

// A file cut at any byte is refused, a real one of the database included.
TEST(Zone, AFileCutShortAtAnyByteIsRefused) {
  std::vector<std::string> files = {Tzif().bytes()};
  bool ok = false;
  std::string berlin = read_file("/usr/share/zoneinfo/Europe/Berlin", &ok);
  if (ok) files.push_back(berlin);
  for (const std::string& whole : files) {
    zone_rules z;
    ASSERT_EQ(read_tzif(whole, &z), ZONE_OK);
    for (size_t n = 0; n < whole.size(); ++n) {
      if (read_tzif(whole.substr(0, n), &z) != ZONE_MALFORMED) {
        ADD_FAILURE() << "taken when cut at " << n << " of " << whole.size();
        break;
      }
    }
  }
}

// Through zone_load: a file of $TZDIR that is malformed is refused, not
// read as a TZ string; one that is too large is not read at all.
TEST(Zone, TheDatabasesFilesAreOutsideInput) {
  TempDirs temp;
  std::string dir = temp.make("zones");
  ASSERT_TRUE(write_file(dir + "/Good/Zone", Tzif().bytes()));
  std::string broken = Tzif().bytes();
  broken[0] = 'X';
  ASSERT_TRUE(write_file(dir + "/EST5EDT", broken));
  ASSERT_TRUE(write_file(dir + "/Large", std::string(ZONE_FILE_MAX + 1, 'T')));
  const char* was = std::getenv("TZDIR");
  std::string before = was != nullptr ? was : "";
  setenv("TZDIR", dir.c_str(), 1);
  zone_rules z;
  EXPECT_EQ(zone_load("Good/Zone", &z), ZONE_OK);
  EXPECT_EQ(zone_load("EST5EDT", &z), ZONE_MALFORMED);
  EXPECT_EQ(zone_load("Large", &z), ZONE_MALFORMED);
  EXPECT_EQ(zone_load("CET-1CEST,M3.5.0,M10.5.0/3", &z), ZONE_OK) << "no such file: a TZ string";
  if (was != nullptr) setenv("TZDIR", before.c_str(), 1);
  else unsetenv("TZDIR");
}

}  // namespace
