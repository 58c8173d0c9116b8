#include "common/os/os.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/os/calls.h"

using namespace os_internal;

namespace os_internal {

uint32_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps, as the counter should
}

}  // namespace os_internal

APIRET DosGetDateTime(DATETIME* dt) {
  timespec ts{};
  tm local{};
  if (dt == nullptr || clock_gettime(CLOCK_REALTIME, &ts) != 0) return EINVAL;
  if (localtime_r(&ts.tv_sec, &local) == nullptr) return EINVAL;
  dt->hours = static_cast<uint8_t>(local.tm_hour);
  dt->minutes = static_cast<uint8_t>(local.tm_min);
  dt->seconds = static_cast<uint8_t>(local.tm_sec);
  dt->hundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000L);
  dt->day = static_cast<uint8_t>(local.tm_mday);
  dt->month = static_cast<uint8_t>(local.tm_mon + 1);
  dt->year = static_cast<uint16_t>(local.tm_year + 1900);
  dt->timezone = static_cast<int16_t>(-local.tm_gmtoff / 60);
  dt->weekday = static_cast<uint8_t>(local.tm_wday);
  return NO_ERROR;
}

// The computer's own zone (TZ, else /etc/localtime), as mktime reads it:
// nothing of the process's is changed.
APIRET os_civilToSeconds(const os_civil* civil, int64_t* seconds) {
  tm t{};
  t.tm_year = civil->year - 1900;
  t.tm_mon = civil->month - 1;
  t.tm_mday = civil->day;
  t.tm_hour = civil->hour;
  t.tm_min = civil->minute;
  t.tm_sec = civil->second;
  t.tm_isdst = -1;  // the zone's rules decide
  errno = 0;
  time_t s = mktime(&t);
  // -1 is also one second before 1970; only errno tells them apart.
  if (s == static_cast<time_t>(-1) && errno != 0) return EINVAL;
  *seconds = static_cast<int64_t>(s);
  return NO_ERROR;
}

APIRET os_secondsToLocal(int64_t seconds, os_civil* local) {
  auto s = static_cast<time_t>(seconds);
  tm t{};
  if (static_cast<int64_t>(s) != seconds || localtime_r(&s, &t) == nullptr) return EINVAL;
  *local = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  return NO_ERROR;
}

APIRET DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t length) {
  if (first != QSV_MS_COUNT || last != QSV_MS_COUNT || buffer == nullptr || length < 4)
    return EINVAL;
  uint32_t ms = monotonic_ms();
  std::memcpy(buffer, &ms, sizeof ms);
  return NO_ERROR;
}
