/*
 * Turns listing times into seconds and times into text. times_seconds computes a UTC time itself
 * through days_from_civil, but leaves a time without a zone to os_civilToSeconds, since that needs
 * zone rules. The text functions report failure as an empty string.
 */
#include "common/tools/times.h"

#include <cstdio>

#include "common/obex/packet.h"
#include "common/os/os.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// The proleptic Gregorian calendar in eras of 400 years from 0000-03-01,
// so that a leap day ends its year.
constexpr int64_t DAYS_TO_1970_FROM_ERA_START = 719468;
constexpr int64_t DAYS_PER_ERA = 146097;
constexpr int64_t YEARS_PER_ERA = 400;

// Days from 1970-01-01 to a date (negative before it).
int64_t days_from_civil(int64_t year, int month, int day) {
  // January and February count to the year before: 2021-02 belongs to 2020.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first: -1 becomes -400 and gives
  // era -1, not 0.
  int64_t era = (year >= 0 ? year : year - YEARS_PER_ERA + 1) / YEARS_PER_ERA;
  int64_t yoe = year - era * YEARS_PER_ERA;                             // year of the era
  // The fraction gives the days before the month: March 0, April 31, May 61.
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // from March 1st
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // day of the era
  // 1970-01-01 has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * DAYS_PER_ERA + doe - DAYS_TO_1970_FROM_ERA_START;
}

}  // namespace

bool times_zoneKnown(const char* zone) { return os_zoneKnown(zone); }

bool times_seconds(const listing_time* t, const char* phone_zone, int64_t* seconds) {
  if (!t->given) return false;
  if (t->utc) {
    *seconds = days_from_civil(t->year, t->month, t->day) * SECONDS_PER_DAY + t->hour * 3600 +
               t->minute * 60 + t->second;
    return true;
  }
  os_civil civil{t->year, t->month, t->day, t->hour, t->minute, t->second};
  int64_t s = 0;
  if (os_civilToSeconds(&civil, phone_zone, &s) != NO_ERROR) return false;
  *seconds = s;
  return true;
}

std::string times_obexText(int64_t seconds) {
  char text[OBEX_TIME_LEN + 1];
  return obex_timeText(seconds, text) == 0 ? std::string(text) : std::string();
}

std::string times_iso(const listing_time* t) {
  if (!t->given) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s", t->year, t->month, t->day,
                t->hour, t->minute, t->second, t->utc ? "Z" : "");
  return text;
}

std::string times_shortLocal(int64_t seconds) {
  os_civil local{};
  if (os_secondsToLocal(seconds, &local) != NO_ERROR) return "";
  char text[32];
  // Seconds are dropped, not rounded: 05:06:59 shows as 05:06.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day,
                local.hour, local.minute);
  return text;
}
