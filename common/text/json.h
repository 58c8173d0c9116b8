// JSON strings for machine-readable output (JSON Lines): a UTF-8 text as a
// quoted JSON string that any JSON reader takes, whatever bytes it holds.
//
// '"' and '\' are escaped, and so is every control character (below 0x20 as
// \b \f \n \r \t or \u00XX; U+007F and U+0080 to U+009F as \u00XX) and
// U+2028/U+2029 (which end lines in JavaScript), so a string never breaks a
// line of output nor drives a terminal. Every other character, beyond the
// basic plane too, is written as its own UTF-8 bytes. A byte that is no
// part of a well-formed UTF-8 character (a stray continuation byte, a cut
// sequence, an overlong form, a surrogate, beyond U+10FFFF) becomes U+FFFD,
// so the output is always valid UTF-8.
//
// Results:
//   json_quoted   the JSON string, quotes included
#pragma once

#include <string>

std::string json_quoted(const std::string& utf8);
