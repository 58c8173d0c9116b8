// Fuzzes the reading of a tz database file (zone_readTzif) and of a POSIX
// TZ string (zone_readPosix): any bytes as either. A file either is
// refused with nothing kept, or its rules hold what the reader promises
// (the transitions rising, each of a type there); and whatever was read,
// an instant's offset stays within a day and its local time reads back as
// an instant within a day of it.
#include <cstdint>
#include <string>

#include "common/tools/zone.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr int64_t OFFSET_BOUND = 93599;  // a UT offset's least and most, seconds
constexpr int64_t PROBES[] = {INT64_C(-2208988800), -1,         0,
                              1614834367,           2147483648, INT64_C(253402300799)};

void probe(const zone_rules& z) {
  for (int64_t at : PROBES) {
    int32_t offset = zone_offsetAt(&z, at);
    check(offset >= -OFFSET_BOUND && offset <= OFFSET_BOUND, "an offset beyond a day", offset);
    int64_t local = at + offset;
    int64_t back = 0;
    check(zone_toUtc(&z, local, &back), "a local time not read", static_cast<long>(local));
    check(back >= local - OFFSET_BOUND && back <= local + OFFSET_BOUND,
          "read back more than a day away", static_cast<long>(back - local));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zone_rules z;
  if (zone_readTzif(data, size, &z) == ZONE_OK) {
    for (size_t i = 0; i < z.times.size(); ++i) {
      check(i == 0 || z.times[i] > z.times[i - 1], "transitions not rising", static_cast<long>(i));
      check(z.type_of[i] < z.type_offset.size(), "a transition of no type", z.type_of[i]);
    }
    check(!z.type_offset.empty(), "a file of no type");
    probe(z);
  } else {
    check(z.times.empty() && z.type_offset.empty() && !z.has_footer, "a refused file kept");
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  zone_rules posix;
  posix.has_footer = zone_readPosix(text.c_str(), &posix.footer);
  if (posix.has_footer) probe(posix);
  return 0;
}
