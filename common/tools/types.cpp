/*
 * Looks up the text after a name's last dot in a fixed table, one entry after another, and falls
 * back to TYPES_FALLBACK.
 */
#include "common/tools/types.h"

#include <cstring>
#include <strings.h>

namespace {

struct extension_type {
  const char* extension;  // without its '.'
  const char* type;
};

// The common ones a phone takes by push.
constexpr extension_type TYPES[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"mp3", "audio/mpeg"},
    {"amr", "audio/amr"},
    {"3gp", "video/3gpp"},
    {"mp4", "video/mp4"},
    {"vcf", "text/x-vcard"},
    {"vcs", "text/x-vcalendar"},
    {"txt", "text/plain"},
    {"jar", "application/java-archive"},
    {"sis", "application/vnd.symbian.install"},
};

}  // namespace

const char* types_ofName(const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot at position 0 starts no extension: ".jpg" gets the fallback, while "a.b.JPG" is cut to
  // "JPG" and matches "jpg".
  if (dot == std::string::npos || dot == 0) return TYPES_FALLBACK;
  const char* extension = name.c_str() + dot + 1;
  for (const auto& t : TYPES) {
    // Points to a string literal, so it stays valid after `name` is gone.
    if (strcasecmp(t.extension, extension) == 0) return t.type;
  }
  // Also reached by "a.", whose empty extension equals no entry.
  return TYPES_FALLBACK;
}
