// The modified times of listings (listing_time), as the programs use them:
// as seconds since 1970-01-01 00:00:00 UTC to set a local file's time, as
// the OBEX Time text to send, as ISO 8601 for machine-readable listings,
// and as a short local date for people.
//
// A phone writes its times in UTC ("20210304T050607Z") or in its own local
// time without a zone ("20210304T050607"). A UTC time is exact. A local one
// is read in the zone the user names for the phone (a tz database name,
// "Europe/Berlin", or a POSIX TZ string), by its rules as common/tools/zone
// reads them, per call and without touching the process's zone; or, when
// none is named, in the computer's own zone (os_civilToSeconds).
//
// Results:
//   times_zoneKnown  true when `zone` names a zone (zone_load takes it)
//   times_seconds    true with *seconds; false for no time: none given, a
//                    malformed one (listing_time.given false), an unknown
//                    zone, or one the system cannot say. *seconds is then
//                    left alone.
//   times_obexText   "YYYYMMDDTHHMMSSZ" of `seconds`; "" for a time the
//                    Time header cannot carry (before 1970, after 9999)
//   times_iso        "2021-03-04T05:06:07Z" for a UTC time,
//                    "2021-03-04T05:06:07" for a phone-local one; "" for
//                    no time
//   times_shortLocal "YYYY-MM-DD HH:MM" of `seconds` in the computer's zone;
//                    "" when the system cannot say it
#pragma once

#include <cstdint>
#include <string>

#include "common/tools/listing.h"

bool times_zoneKnown(const char* zone);
// `phone_zone`: the zone of the phone's local times; nullptr for the
// computer's own.
bool times_seconds(const listing_time* t, const char* phone_zone, int64_t* seconds);
std::string times_obexText(int64_t seconds);
std::string times_iso(const listing_time* t);
std::string times_shortLocal(int64_t seconds);
