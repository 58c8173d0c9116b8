#include "common/tools/zone.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/os/os.h"

namespace {

constexpr char ZONE_FILES[] = "/usr/share/zoneinfo";
constexpr char ZONE_FILES_VARIABLE[] = "TZDIR";

constexpr char TZIF_MAGIC[] = "TZif";
constexpr size_t TZIF_MAGIC_LEN = 4;
constexpr size_t TZIF_VERSION_AT = 4;
constexpr size_t TZIF_COUNTS_AT = 20;  // magic, version, 15 bytes unused
constexpr size_t TZIF_HEADER_LEN = 44;
constexpr size_t TZIF_V1_TIME_LEN = 4;
constexpr size_t TZIF_V2_TIME_LEN = 8;
constexpr size_t TZIF_COUNT_LEN = 4;
constexpr size_t TZIF_TYPE_LEN = 6;  // UT offset, DST flag, designation index
constexpr size_t TZIF_TYPE_DST_AT = 4;
constexpr size_t TZIF_TYPE_DESIGNATION_AT = 5;
constexpr size_t TZIF_LEAP_CORRECTION_LEN = 4;
constexpr size_t TZIF_MAX_TYPES = 256;  // a transition's type is one byte
constexpr char FOOTER_MARK = '\n';
// RFC 8536: a UT offset in [-89999, 93599], never -2^31.
constexpr int32_t OFFSET_FIRST = -89999;
constexpr int32_t OFFSET_LAST = 93599;

constexpr int32_t SECONDS_PER_MINUTE = 60;
constexpr int32_t SECONDS_PER_HOUR = 3600;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int DAYS_PER_WEEK = 7;
constexpr int THURSDAY = 4;  // 1970-01-01
constexpr int OFFSET_HOURS_MAX = 24;
constexpr int RULE_HOURS_MAX = 167;  // version 3
constexpr int32_t DEFAULT_RULE_TIME = 2 * SECONDS_PER_HOUR;
constexpr int32_t DEFAULT_DST_SHIFT = SECONDS_PER_HOUR;
constexpr size_t NAME_LEAST = 3;  // a zone's abbreviation: 3 or more
constexpr int HOUR_DIGITS = 3;    // 167 at most
constexpr int FIELD_DIGITS = 2;   // minutes, seconds, a month
constexpr int DAY_DIGITS = 3;     // Jn, n
constexpr int WEEK_DIGITS = 1;    // the week and the weekday of Mm.w.d
constexpr int JULIAN_LAST = 365;
constexpr int DAY_LAST = 365;
constexpr int MONTHS = 12;
constexpr int WEEKS_LAST = 5;
constexpr int LEAP_DAY_JULIAN = 60;  // Jn counts Mar 1 as 60
// Local times far beyond any calendar date (years of ±300000).
constexpr int64_t LOCAL_LIMIT = INT64_C(10000000000000);

// ---- The calendar ----

constexpr int64_t DAYS_TO_1970_FROM_ERA_START = 719468;
constexpr int64_t DAYS_PER_ERA = 146097;
constexpr int64_t YEARS_PER_ERA = 400;

int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The year of a day counted from 1970-01-01 (the inverse of
// zone_daysFromCivil, the year alone).
int64_t year_of_day(int64_t days) {
  days += DAYS_TO_1970_FROM_ERA_START;
  int64_t era = floor_div(days, DAYS_PER_ERA);
  int64_t doe = days - era * DAYS_PER_ERA;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * YEARS_PER_ERA + (month <= 2 ? 1 : 0);
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  constexpr int DAYS_IN[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS_IN[month - 1];
}

// ---- POSIX TZ strings ----

struct text_reader {
  const char* at;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An abbreviation: letters, or <letters, digits, signs>.
bool read_name(text_reader* r) {
  const char* from = r->at;
  if (*r->at == '<') {
    ++r->at;
    const char* inner = r->at;
    while (is_letter(*r->at) || is_digit(*r->at) || *r->at == '+' || *r->at == '-') ++r->at;
    if (*r->at != '>' || static_cast<size_t>(r->at - inner) < NAME_LEAST) return false;
    ++r->at;
    return true;
  }
  while (is_letter(*r->at)) ++r->at;
  return static_cast<size_t>(r->at - from) >= NAME_LEAST;
}

// A number of at most `digits` digits within [0, max].
bool read_number(text_reader* r, int digits, int max, int* n) {
  *n = 0;
  int count = 0;
  while (is_digit(*r->at) && count < digits) {
    *n = *n * 10 + (*r->at++ - '0');
    ++count;
  }
  return count > 0 && *n <= max;
}

// [+-]hh[:mm[:ss]] in seconds, hours at most `hours_max`.
bool read_clock(text_reader* r, int hours_max, int32_t* seconds) {
  int sign = 1;
  if (*r->at == '+' || *r->at == '-') sign = *r->at++ == '-' ? -1 : 1;
  int h = 0, m = 0, s = 0;
  if (!read_number(r, HOUR_DIGITS, hours_max, &h)) return false;
  if (*r->at == ':') {
    ++r->at;
    if (!read_number(r, FIELD_DIGITS, SECONDS_PER_MINUTE - 1, &m)) return false;
    if (*r->at == ':') {
      ++r->at;
      if (!read_number(r, FIELD_DIGITS, SECONDS_PER_MINUTE - 1, &s)) return false;
    }
  }
  *seconds = sign * (h * SECONDS_PER_HOUR + m * SECONDS_PER_MINUTE + s);
  return true;
}

bool read_rule(text_reader* r, zone_rule* rule) {
  if (*r->at == 'J') {
    ++r->at;
    rule->kind = ZONE_RULE_JULIAN;
    if (!read_number(r, DAY_DIGITS, JULIAN_LAST, &rule->day) || rule->day < 1) return false;
  } else if (*r->at == 'M') {
    ++r->at;
    rule->kind = ZONE_RULE_MONTH;
    if (!read_number(r, FIELD_DIGITS, MONTHS, &rule->month) || rule->month < 1 || *r->at++ != '.')
      return false;
    if (!read_number(r, WEEK_DIGITS, WEEKS_LAST, &rule->week) || rule->week < 1 || *r->at++ != '.')
      return false;
    if (!read_number(r, WEEK_DIGITS, DAYS_PER_WEEK - 1, &rule->day)) return false;
  } else {
    rule->kind = ZONE_RULE_DAY;
    if (!read_number(r, DAY_DIGITS, DAY_LAST, &rule->day)) return false;
  }
  rule->time = DEFAULT_RULE_TIME;
  if (*r->at != '/') return true;
  ++r->at;
  return read_clock(r, RULE_HOURS_MAX, &rule->time);
}

// The day of the year (0 for January 1st) that a rule names in `year`.
int64_t rule_day(const zone_rule& rule, int64_t year) {
  if (rule.kind == ZONE_RULE_JULIAN)
    return rule.day - 1 + (is_leap(year) && rule.day >= LEAP_DAY_JULIAN ? 1 : 0);
  if (rule.kind == ZONE_RULE_DAY) return rule.day;
  int64_t first = zone_daysFromCivil(year, rule.month, 1);
  int weekday =
      static_cast<int>(((first + THURSDAY) % DAYS_PER_WEEK + DAYS_PER_WEEK) % DAYS_PER_WEEK);
  int day =
      1 + (rule.day - weekday + DAYS_PER_WEEK) % DAYS_PER_WEEK + (rule.week - 1) * DAYS_PER_WEEK;
  while (day > days_in_month(year, rule.month)) day -= DAYS_PER_WEEK;
  return zone_daysFromCivil(year, rule.month, day) - zone_daysFromCivil(year, 1, 1);
}

// The instant of a rule's change in `year`, its time read at `offset`.
int64_t rule_instant(const zone_rule& rule, int64_t year, int32_t offset) {
  int64_t local =
      (zone_daysFromCivil(year, 1, 1) + rule_day(rule, year)) * SECONDS_PER_DAY + rule.time;
  return local - offset;
}

int32_t posix_offset_at(const zone_posix& p, int64_t utc) {
  if (!p.has_dst) return p.std_offset;
  // The changes of the year around the instant and of the years on either
  // side; the last one before it says which time is in force.
  int64_t year = year_of_day(floor_div(utc + p.std_offset, SECONDS_PER_DAY));
  int64_t last = INT64_MIN;
  bool dst = false;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    int64_t on = rule_instant(p.start, y, p.std_offset);
    int64_t off = rule_instant(p.end, y, p.dst_offset);
    if (on <= utc && on >= last) last = on, dst = true;
    if (off <= utc && off >= last) last = off, dst = false;
  }
  return dst ? p.dst_offset : p.std_offset;
}

// ---- TZif ----

struct byte_reader {
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;
  size_t left() const { return size - at; }
};

uint32_t be32(const uint8_t* b) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

int64_t be_time(const uint8_t* b, size_t len) {
  if (len == TZIF_V1_TIME_LEN) return static_cast<int32_t>(be32(b));
  uint64_t v = (static_cast<uint64_t>(be32(b)) << 32) | be32(b + 4);
  return static_cast<int64_t>(v);
}

struct tzif_counts {
  char version = 0;
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// A header, its counts checked against each other and against the bytes
// its data needs; the reader past it.
bool read_header(byte_reader* r, tzif_counts* c, size_t time_len, uint64_t* data_len) {
  if (r->left() < TZIF_HEADER_LEN) return false;
  const uint8_t* h = r->bytes + r->at;
  if (std::memcmp(h, TZIF_MAGIC, TZIF_MAGIC_LEN) != 0) return false;
  c->version = static_cast<char>(h[TZIF_VERSION_AT]);
  uint64_t* counts[] = {&c->isut, &c->isstd, &c->leap, &c->time, &c->type, &c->chars};
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; ++i)
    *counts[i] = be32(h + TZIF_COUNTS_AT + TZIF_COUNT_LEN * i);
  r->at += TZIF_HEADER_LEN;
  if (c->type == 0 || c->type > TZIF_MAX_TYPES || c->chars == 0) return false;
  if ((c->isut != 0 && c->isut != c->type) || (c->isstd != 0 && c->isstd != c->type)) return false;
  // Each count is below 2^32: no sum of their products overflows 64 bits.
  *data_len = c->time * time_len + c->time + c->type * TZIF_TYPE_LEN + c->chars +
              c->leap * (time_len + TZIF_LEAP_CORRECTION_LEN) + c->isstd + c->isut;
  return *data_len <= r->left();
}

// The data block after a header: the transitions and the types.
bool read_block(byte_reader* r, const tzif_counts& c, size_t time_len, zone_rules* out) {
  const uint8_t* b = r->bytes + r->at;
  out->times.resize(c.time);
  out->type_of.resize(c.time);
  for (uint64_t i = 0; i < c.time; ++i) {
    out->times[i] = be_time(b + i * time_len, time_len);
    if (i > 0 && out->times[i] <= out->times[i - 1]) return false;
  }
  const uint8_t* indices = b + c.time * time_len;
  for (uint64_t i = 0; i < c.time; ++i) {
    if (indices[i] >= c.type) return false;
    out->type_of[i] = indices[i];
  }
  const uint8_t* types = indices + c.time;
  out->type_offset.resize(c.type);
  for (uint64_t i = 0; i < c.type; ++i) {
    const uint8_t* t = types + i * TZIF_TYPE_LEN;
    auto offset = static_cast<int32_t>(be32(t));
    if (offset < OFFSET_FIRST || offset > OFFSET_LAST || t[TZIF_TYPE_DST_AT] > 1 ||
        t[TZIF_TYPE_DESIGNATION_AT] >= c.chars)
      return false;
    out->type_offset[i] = offset;
  }
  // Leap seconds, and whether the changes were given in standard or UT
  // time, change no offset: passed over.
  r->at += static_cast<size_t>(c.time * time_len + c.time + c.type * TZIF_TYPE_LEN + c.chars +
                               c.leap * (time_len + TZIF_LEAP_CORRECTION_LEN) + c.isstd + c.isut);
  return true;
}

// The footer of a version 2 or 3 file, its last bytes: "\nTZ\n", the TZ
// string possibly empty (no rule).
bool read_footer(byte_reader* r, zone_rules* out) {
  if (r->left() < 2 || r->bytes[r->at] != FOOTER_MARK) return false;
  const char* from = reinterpret_cast<const char*>(r->bytes + r->at + 1);
  size_t room = std::min(r->left() - 1, ZONE_NAME_MAX + 1);
  const void* end = std::memchr(from, FOOTER_MARK, room);
  // The footer ends the file.
  if (end == nullptr || static_cast<const uint8_t*>(end) != r->bytes + r->size - 1) return false;
  std::string tz(from, static_cast<const char*>(end));
  if (tz.empty()) return true;
  out->has_footer = zone_readPosix(tz.c_str(), &out->footer);
  return out->has_footer;
}

// ---- Names and files ----

bool name_allowed(const char* name) {
  size_t n = strnlen(name, ZONE_NAME_MAX + 1);
  return n > 0 && n <= ZONE_NAME_MAX && name[0] != '/' && std::strstr(name, "..") == nullptr;
}

// The bytes of the database's file `name`: ZONE_OK, ZONE_UNKNOWN when it
// is no regular file, ZONE_MALFORMED when it is larger than allowed.
int read_zone_file(const char* name, std::string* bytes) {
  const char* dir = std::getenv(ZONE_FILES_VARIABLE);
  std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : ZONE_FILES) + "/" + name;
  OS_PATH_INFO info{};
  if (os_query_path(path.c_str(), &info) != NO_ERROR || info.type != OS_PATH_FILE)
    return ZONE_UNKNOWN;
  if (info.size > ZONE_FILE_MAX) return ZONE_MALFORMED;
  HFILE handle = 0;
  uint32_t action = 0;
  if (DosOpen(path.c_str(), &handle, &action, 0, FILE_NORMAL,
              OPEN_FLAGS_PLAIN_FILE | OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
              OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr) != NO_ERROR)
    return ZONE_UNKNOWN;
  // One byte more than allowed tells a file that grew since.
  bytes->resize(ZONE_FILE_MAX + 1);
  size_t got = 0;
  APIRET rc = NO_ERROR;
  while (got < bytes->size()) {
    uint32_t n = 0;
    rc = DosRead(handle, bytes->data() + got, static_cast<uint32_t>(bytes->size() - got), &n);
    if (rc != NO_ERROR || n == 0) break;
    got += n;
  }
  DosClose(handle);
  bytes->resize(got);
  return rc == NO_ERROR && got <= ZONE_FILE_MAX ? ZONE_OK : ZONE_MALFORMED;
}

}  // namespace

int64_t zone_daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - YEARS_PER_ERA + 1) / YEARS_PER_ERA;
  int64_t yoe = year - era * YEARS_PER_ERA;                                     // year of the era
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // from March 1st
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // day of the era
  return era * DAYS_PER_ERA + doe - DAYS_TO_1970_FROM_ERA_START;
}

bool zone_readPosix(const char* text, zone_posix* out) {
  *out = zone_posix{};
  text_reader r{text};
  int32_t west = 0;
  if (!read_name(&r) || !read_clock(&r, OFFSET_HOURS_MAX, &west)) return false;
  out->std_offset = -west;
  if (*r.at == '\0') return true;
  if (!read_name(&r)) return false;
  out->has_dst = true;
  out->dst_offset = out->std_offset + DEFAULT_DST_SHIFT;
  if (*r.at != ',' && *r.at != '\0') {
    if (!read_clock(&r, OFFSET_HOURS_MAX, &west)) return false;
    out->dst_offset = -west;
  }
  if (*r.at == '\0') {  // the US rules, as the C library takes them
    text_reader us{"M3.2.0,M11.1.0"};
    read_rule(&us, &out->start);
    ++us.at;
    read_rule(&us, &out->end);
    return true;
  }
  if (*r.at++ != ',' || !read_rule(&r, &out->start) || *r.at++ != ',' || !read_rule(&r, &out->end))
    return false;
  return *r.at == '\0';
}

int zone_readTzif(const uint8_t* bytes, size_t size, zone_rules* out) {
  *out = zone_rules{};
  byte_reader r{bytes, size};
  tzif_counts c;
  uint64_t data_len = 0;
  if (!read_header(&r, &c, TZIF_V1_TIME_LEN, &data_len)) return ZONE_MALFORMED;
  bool v1 = c.version == '\0';
  bool ok = true;
  if (v1) {
    ok = read_block(&r, c, TZIF_V1_TIME_LEN, out);
  } else {
    r.at += static_cast<size_t>(data_len);  // the 32-bit data, for readers of version 1
    ok = read_header(&r, &c, TZIF_V2_TIME_LEN, &data_len) && c.version != '\0' &&
         read_block(&r, c, TZIF_V2_TIME_LEN, out) && read_footer(&r, out);
  }
  if (!ok) {
    *out = zone_rules{};
    return ZONE_MALFORMED;
  }
  return ZONE_OK;
}

int zone_load(const char* name, zone_rules* out) {
  *out = zone_rules{};
  if (name == nullptr || !name_allowed(name)) return ZONE_BAD_NAME;
  std::string bytes;
  int r = read_zone_file(name, &bytes);
  if (r == ZONE_OK)
    return zone_readTzif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  if (r != ZONE_UNKNOWN) return r;
  if (!zone_readPosix(name, &out->footer)) {
    out->footer = zone_posix{};
    return ZONE_UNKNOWN;
  }
  out->has_footer = true;
  return ZONE_OK;
}

int32_t zone_offsetAt(const zone_rules* zone, int64_t utc) {
  const auto& t = zone->times;
  auto after = std::upper_bound(t.begin(), t.end(), utc);
  bool past_last = after == t.end();
  if (zone->has_footer && past_last) return posix_offset_at(zone->footer, utc);
  if (zone->type_offset.empty()) return 0;              // no rules at all: UT
  if (after == t.begin()) return zone->type_offset[0];  // before the first change
  return zone->type_offset[zone->type_of[static_cast<size_t>(after - t.begin() - 1)]];
}

bool zone_toUtc(const zone_rules* zone, int64_t local, int64_t* utc) {
  if (local < -LOCAL_LIMIT || local > LOCAL_LIMIT) return false;
  std::vector<int32_t> offsets = zone->type_offset;
  if (zone->has_footer) {
    offsets.push_back(zone->footer.std_offset);
    if (zone->footer.has_dst) offsets.push_back(zone->footer.dst_offset);
  }
  if (offsets.empty()) offsets.push_back(0);
  // The instants that read as `local`; of two (a repeated hour), the first.
  bool found = false;
  int64_t first = 0;
  for (int32_t o : offsets) {
    int64_t u = local - o;
    if (zone_offsetAt(zone, u) == o && (!found || u < first)) first = u, found = true;
  }
  if (found) {
    *utc = first;
    return true;
  }
  // A skipped time: the change is the first instant whose clock reads
  // past it; the offset before the change reads it.
  auto [lo_it, hi_it] = std::minmax_element(offsets.begin(), offsets.end());
  int64_t lo = local - *hi_it, hi = local - *lo_it;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (mid + zone_offsetAt(zone, mid) > local) hi = mid;
    else lo = mid + 1;
  }
  *utc = local - zone_offsetAt(zone, lo - 1);
  return true;
}
