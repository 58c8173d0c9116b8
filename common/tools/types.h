// The Type header an object goes with, by the extension of its name: the
// types phones know for what is pushed into their inbox (Object Push), so
// that a phone that takes only the types it lists (Android answers others
// with Forbidden) takes pictures, sounds, contacts and the like.
//
// Results:
//   types_ofName  the MIME type of `name`'s extension, its case ignored
//                 ("a.JPG" gives "image/jpeg", "card.vcf" "text/x-vcard");
//                 "application/octet-stream" for a name without one or
//                 with one the table lacks. Never null.
#pragma once

#include <string>

inline constexpr char TYPES_FALLBACK[] = "application/octet-stream";

const char* types_ofName(const std::string& name);
