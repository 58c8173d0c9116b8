/*
 * Converts a listing's date and time to seconds since 1970 and formats times as text, leaving
 * calendar and zone rules to the zone, OBEX and system helpers. Failures come back as false or an
 * empty string.
 */
#include "common/tools/times.h"

#include <cstdio>

#include "common/obex/packet.h"
#include "common/os/os.h"
#include "common/tools/zone.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// Seconds since 1970 of a date and time as if it were UTC.
int64_t as_utc(const listing_time* t) {
  // Widened to 64 bits by SECONDS_PER_DAY, so late years do not overflow. 1970-01-02 01:00:00
  // gives 1 * 86400 + 3600 = 90000.
  return zone_daysFromCivil(t->year, t->month, t->day) * SECONDS_PER_DAY + t->hour * 3600 +
         t->minute * 60 + t->second;
}

}  // namespace

bool times_zoneKnown(const char* zone) {
  zone_rules rules;
  return zone_load(zone, &rules) == ZONE_OK;
}

bool times_seconds(const listing_time* t, const char* phone_zone, int64_t* seconds) {
  if (!t->given) return false;
  if (t->utc) {
    *seconds = as_utc(t);
    return true;
  }
  // Conversions write to s first, so a failed one cannot disturb the caller's *seconds.
  int64_t s = 0;
  if (phone_zone != nullptr) {
    zone_rules rules;
    // The local clock reading is counted as if it were UTC, then zone_toUtc corrects it by the
    // zone's rules.
    if (zone_load(phone_zone, &rules) != ZONE_OK || !zone_toUtc(&rules, as_utc(t), &s))
      return false;
    *seconds = s;
    return true;
  }
  os_civil civil{t->year, t->month, t->day, t->hour, t->minute, t->second};
  if (os_civilToSeconds(&civil, &s) != NO_ERROR) return false;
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
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day,
                local.hour, local.minute);
  return text;
}
