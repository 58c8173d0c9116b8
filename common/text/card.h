// One vCard (2.1 or 3.0) read into its properties, every value as UTF-8.
//
// The text is cut into physical lines (CRLF, or a bare LF), then unfolded
// into logical lines: a line that starts with a space or a tab continues
// the one before. 3.0 drops that one white space character with the line
// break; 2.1 keeps it (its folds are made at white space). A
// QUOTED-PRINTABLE value whose line ends in '=' (a soft line break) goes on
// in the next line, which need not start with white space; a 2.1 BASE64
// value goes on in the lines after it that hold no ':' (its blank line
// ends it). Until the VERSION line is read, 3.0's rule holds.
//
// A logical line is [GROUP.]NAME *(;PARAMETER) ":" VALUE. Names of
// properties and parameters come out in capitals. A parameter is NAME=V[,V]
// (a 3.0 value may be quoted) or, in 2.1, a bare value: one of the
// encodings is ENCODING, any other (CELL, PREF, HOME) is TYPE. Every TYPE
// value, of either form, is also in the property's `types`, in small
// letters ("TEL;CELL;PREF:" and "TEL;TYPE=cell,pref:" both give cell, pref).
//
// The value is decoded: ENCODING=QUOTED-PRINTABLE (=XX octets, soft breaks
// removed; a '=' that starts no octet stays as it is), ENCODING=BASE64 or
// ENCODING=b (the property is then `binary`, its value the octets). Text
// goes from its CHARSET to UTF-8: UTF-8 (checked), ISO-8859-1, or any other
// that common/text/codepage converts (WINDOWS-125x as CP125x); without CHARSET the text is UTF-8
// when it is well-formed UTF-8, else ISO-8859-1 (what 2.1 phones send).
// The value keeps its escapes (\, \; \n of 3.0; \; of 2.1): card_fields
// and card_text take them away.
//
// A card comes from a phone and may lie: its size, lines, properties and
// parameters are bounded (CARD_MAX_*), and every fault is a reason:
// no BEGIN:VCARD or END:VCARD, text after the END, a nested card, a
// VERSION other than 2.1 or 3.0, a line without ':' or with a bad name,
// BASE64 that is not, a value not in its CHARSET, an unknown CHARSET.
// A card without VERSION is read as 2.1.
//
// Results:
//   card_read     true with *out filled; false when the card does not
//                 parse: out->reason says why, out->properties holds the
//                 properties read before the fault.
//   card_find     the first property of that name (capitals), or nullptr
//   card_fields   a structured value (N, ADR, ORG) cut at its unescaped
//                 ';', each field unescaped; one field for a plain value
//   card_text     the value unescaped (one field, ';' kept)
//   card_hasType  whether `type` (small letters) is among the types
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t CARD_MAX_BYTES = 1u << 20;  // a photo of a few hundred kB, in BASE64
constexpr size_t CARD_MAX_LINES = 50000;
constexpr size_t CARD_MAX_PROPERTIES = 2000;
constexpr size_t CARD_MAX_PARAMETERS = 32;  // of one property

struct card_parameter {
  std::string name;                 // in capitals: "TYPE", "CHARSET"
  std::vector<std::string> values;  // as given, quotes taken away
};

struct card_property {
  std::string group;  // "item1" of "item1.TEL"; "" none
  std::string name;   // in capitals: "TEL"
  std::vector<card_parameter> parameters;
  std::vector<std::string> types;  // the TYPE values in small letters
  bool binary = false;             // a BASE64 value: `value` holds its octets
  std::string value;               // UTF-8, escapes kept; octets when binary
};

struct card {
  std::string version;  // "2.1" or "3.0"
  std::vector<card_property> properties;  // BEGIN, VERSION and END left out
  std::string reason;   // why it did not parse; "" when it did
};

bool card_read(const std::string& text, card* out);
const card_property* card_find(const card& c, const char* name);
std::vector<std::string> card_fields(const card& c, const card_property& p);
std::string card_text(const card& c, const card_property& p);
bool card_hasType(const card_property& p, const char* type);
