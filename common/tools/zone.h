// Time zones by their rules, read per call, without the process's zone:
// a phone's local time in a zone the user names ("Europe/Berlin", or a
// POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3"), as UTC. Nothing
// here sets TZ or touches anything shared, so two threads convert at once.
//
// A name is looked up as a file of the tz database ($TZDIR, else
// /usr/share/zoneinfo) first, and read as a POSIX TZ string when there is
// no such file. A name is refused before any file is looked at when it is
// empty, longer than ZONE_NAME_MAX, starts with '/', or holds "..", so
// that no name reads outside the database.
//
// The file (TZif, versions 1 to 3, RFC 8536) is outside input: it is read
// whole only when it is a regular file of at most ZONE_FILE_MAX bytes, and
// every count is checked against the bytes that are there before anything
// is read by it: at least one type, each transition's type and each
// designation index in range, the transitions rising, UT offsets within a
// day, the footer a TZ string that parses. Of a version 2 or 3 file the
// 64-bit data is used; the footer's rule extends the transitions past the
// last one.
//
// A POSIX TZ string: std offset [dst [offset] [,start[/time],end[/time]]],
// names of 3 or more letters or in <...> (digits and signs too), offsets
// [+-]hh[:mm[:ss]] west of Greenwich (hours 0-24), the DST offset one hour
// east of standard time when not given; rules Jn (1-365, no Feb 29), n
// (0-365) or Mm.w.d (the d-th weekday of week w, 5 the last, of month m);
// times [+-]hh[:mm[:ss]] with hours up to 167 (version 3), 02:00 when not
// given. A DST name without rules takes the US rules (M3.2.0,M11.1.0), as
// the C library does.
//
// A local time the clocks skip (the hour lost in spring) is read with the
// offset before the change, so 02:30 on that day is 03:30 summer time; one
// they repeat (the hour of autumn) is read as its first occurrence, also
// with the offset before the change.
//
// Results:
//   zone_load        ZONE_OK with the zone's rules in *out; ZONE_BAD_NAME
//                    (refused, see above), ZONE_UNKNOWN (no file of that
//                    name and no TZ string), ZONE_MALFORMED (a file that is
//                    no TZif, or breaks a bound). *out is left empty on
//                    failure.
//   zone_readTzif    the same for the bytes of a file
//   zone_readPosix   true with *out for a whole TZ string; false otherwise
//   zone_offsetAt    the UT offset (seconds east) at the instant `utc`
//   zone_toUtc       true with *utc for the wall-clock time `local`
//                    (seconds since 1970 as if the zone were UTC); false
//                    for a time beyond any calendar's (years of ±300000)
//   zone_daysFromCivil  days from 1970-01-01 to a date of the proleptic
//                    Gregorian calendar (negative before it)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t ZONE_NAME_MAX = 255;
constexpr size_t ZONE_FILE_MAX = 1024 * 1024;

constexpr int ZONE_OK = 0;
constexpr int ZONE_BAD_NAME = 1;
constexpr int ZONE_UNKNOWN = 2;
constexpr int ZONE_MALFORMED = 3;

// A rule's day of the year: Jn, n or Mm.w.d.
constexpr int ZONE_RULE_JULIAN = 0;  // Jn, 1-365, Feb 29 never counted
constexpr int ZONE_RULE_DAY = 1;     // n, 0-365
constexpr int ZONE_RULE_MONTH = 2;   // Mm.w.d
struct zone_rule {
  int kind = ZONE_RULE_MONTH;
  int day = 0;  // Jn or n; d of Mm.w.d (0 Sunday)
  int week = 0;
  int month = 0;
  int32_t time = 0;  // seconds after local midnight (may be negative)
};

struct zone_posix {
  int32_t std_offset = 0;  // seconds east of UT
  bool has_dst = false;
  int32_t dst_offset = 0;
  zone_rule start, end;  // into DST (in standard time) and out (in DST)
};

struct zone_rules {
  std::vector<int64_t> times;        // the transitions, rising
  std::vector<uint8_t> type_of;      // each transition's type
  std::vector<int32_t> type_offset;  // each type's UT offset, seconds east
  bool has_footer = false;           // the rule past the last transition
  zone_posix footer;
};

int zone_load(const char* name, zone_rules* out);
int zone_readTzif(const uint8_t* bytes, size_t size, zone_rules* out);
bool zone_readPosix(const char* text, zone_posix* out);
int32_t zone_offsetAt(const zone_rules* zone, int64_t utc);
bool zone_toUtc(const zone_rules* zone, int64_t local, int64_t* utc);
int64_t zone_daysFromCivil(int64_t year, int month, int day);
