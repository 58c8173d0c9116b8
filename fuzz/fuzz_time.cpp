// Fuzzes the reading of a listing's "modified" time: any bytes as the
// attribute's value of a file entry (listing_readElement). The time counts
// as given exactly when the text is of one of the two forms
// ("YYYYMMDDTHHMMSS", with a 'Z' after it for UTC) with every field in its
// range (the day one that its month has); then its fields written back in
// that form give the text again. The text is kept as given either way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/tools/listing.h"
#include "fuzz/fuzz_check.h"

namespace {

bool digits(const std::string& t, size_t at, size_t n, int* value) {
  *value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    *value = *value * 10 + (t[i] - '0');
  }
  return true;
}

// The days of a month of the Gregorian calendar.
int month_days(int year, int month) {
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Whether the text is a time of either form, fields in range, the day one
// its month has.
bool is_time(const std::string& t) {
  bool utc = t.size() == 16 && t[15] == 'Z';
  if ((t.size() != 15 && !utc) || t[8] != 'T') return false;
  int y, mo, d, h, mi, s;
  return digits(t, 0, 4, &y) && digits(t, 4, 2, &mo) && digits(t, 6, 2, &d) &&
         digits(t, 9, 2, &h) && digits(t, 11, 2, &mi) && digits(t, 13, 2, &s) && mo >= 1 &&
         mo <= 12 && d >= 1 && d <= month_days(y, mo) && h <= 23 && mi <= 59 && s <= 60;
}

std::string written_back(const listing_time& t) {
  char text[32];
  snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%s", t.year, t.month, t.day, t.hour,
           t.minute, t.second, t.utc ? "Z" : "");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An attribute value has no NUL in it: Expat hands over NUL-terminated texts.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const char* attributes[] = {"name", "f", "modified", text.c_str(), nullptr};
  listing_entry e;
  check(listing_readElement("file", attributes, &e), "a file entry not read");
  check(e.modified.text == text, "the text not kept as given");
  check(e.modified.given == is_time(text), "given for another text than a time");
  if (e.modified.given) check(written_back(e.modified) == text, "the fields are not the text's");
  return 0;
}
