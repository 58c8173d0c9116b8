/*
 * Decodes stored GSM short messages from hex text and puts the parts of long messages back
 * together. pdu_decode turns the hex into octets held by a reader, and the read_* functions then
 * take the fields off that cursor strictly in PDU order, filling one pdu_message as they go. The
 * order matters because earlier fields decide how later ones are read: the first octet selects the
 * layout and the data coding selects how the user data is unpacked. The first fault ends the
 * decoding through fail, which leaves its reason in the message along with the fields read before
 * it. pdu_join works afterwards on the decoded messages and refers to them by index.
 */
#include "common/text/pdu.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>

namespace {

// Bounds of the standard: a stored PDU is the centre's address (at most 12
// octets with its length) and a TPDU of at most 164 octets.
constexpr size_t PDU_MAX_OCTETS = 12 + 164;
// Does not count the length octet in front, which is why the stored address can take 12 octets in
// PDU_MAX_OCTETS.
constexpr int CENTRE_MAX_OCTETS = 11;   // type octet and 10 octets of digits
constexpr int ADDRESS_MAX_DIGITS = 20;  // semi-octets of an originating/destination address
// Both limits describe the same space: 160 septets of 7 bits are 1120 bits, which is 140 octets.
constexpr int UD_MAX_SEPTETS = 160;
constexpr int UD_MAX_OCTETS = 140;
constexpr int TIME_OCTETS = 7;

// First octet of the TPDU.
constexpr int MTI_MASK = 0x03;
constexpr int MTI_DELIVER = 0x00;
constexpr int MTI_SUBMIT = 0x01;
constexpr int UDHI_BIT = 0x40;
// The format sits in bits 3 and 4 of the first octet: 0x11 >> 3 is 2, and masked with 3 it stays
// 2, the relative format.
constexpr int VPF_SHIFT = 3;
constexpr int VPF_MASK = 0x03;
// Enhanced (1) and absolute (3) periods take seven octets.
constexpr int VPF_NONE = 0, VPF_RELATIVE = 2;
constexpr int VP_LONG_OCTETS = 7;

// Type-of-address octet.
constexpr int TON_SHIFT = 4;
// The shift leaves the octet's top bit above the three type bits, and the mask drops it: 0x91 >> 4
// is 9, masked to 1.
constexpr int TON_MASK = 0x07;

// Data coding scheme (TS 23.038, clause 4).
constexpr int DCS_GROUP_SHIFT = 4;
constexpr int DCS_GENERAL_LAST = 0x07;  // groups 0000-0111: general / auto-delete
constexpr int DCS_COMPRESSED = 0x20;
constexpr int DCS_ALPHABET_SHIFT = 2;
constexpr int DCS_ALPHABET_MASK = 0x03;
constexpr int DCS_ALPHABET_8BIT = 1, DCS_ALPHABET_UCS2 = 2;
constexpr int DCS_GROUP_WAITING_UCS2 = 0x0E;
constexpr int DCS_GROUP_CLASS = 0x0F;
constexpr int DCS_CLASS_8BIT = 0x04;

// User data header elements: concatenation with 8- and 16-bit references.
constexpr int IEI_CONCAT_8 = 0x00;
constexpr int IEI_CONCAT_16 = 0x08;
// Lengths of the element's data, without its identifier and length octets: one or two octets of
// reference, then the part count and the part number.
constexpr int CONCAT_8_LENGTH = 3;
constexpr int CONCAT_16_LENGTH = 4;

// GSM 7-bit alphabet.
constexpr int GSM_ESCAPE = 0x1B;
constexpr int SEPTET_MASK = 0x7F;

// Time stamp zone: the sign is bit 3 of the first (low) semi-octet.
constexpr int ZONE_SIGN = 0x08;
constexpr int ZONE_TENS_MASK = 0x07;
constexpr int MINUTES_PER_QUARTER = 15;
constexpr int CENTURY_PIVOT = 80;  // two-digit years below it are 20xx

constexpr char32_t REPLACEMENT = 0xFFFD;

// Indexed by septet, so an index must be masked to 0 to 127 first. The entry at 0x1B is reached
// only through gsm_extension, when one escape follows another, since gsm_text never looks up an
// escape here directly.
const char32_t GSM_DEFAULT[128] = {
    0x40,  0xA3,  0x24,  0xA5,  0xE8,  0xE9,  0xF9,  0xEC,  0xF2,  0xC7,  0x0A,  0xD8,  0xF8,
    0x0D,  0xC5,  0xE5,  0x394, 0x5F,  0x3A6, 0x393, 0x39B, 0x3A9, 0x3A0, 0x3A8, 0x3A3, 0x398,
    0x39E, 0xA0,  0xC6,  0xE6,  0xDF,  0xC9,  0x20,  0x21,  0x22,  0x23,  0xA4,  0x25,  0x26,
    0x27,  0x28,  0x29,  0x2A,  0x2B,  0x2C,  0x2D,  0x2E,  0x2F,  0x30,  0x31,  0x32,  0x33,
    0x34,  0x35,  0x36,  0x37,  0x38,  0x39,  0x3A,  0x3B,  0x3C,  0x3D,  0x3E,  0x3F,  0xA1,
    0x41,  0x42,  0x43,  0x44,  0x45,  0x46,  0x47,  0x48,  0x49,  0x4A,  0x4B,  0x4C,  0x4D,
    0x4E,  0x4F,  0x50,  0x51,  0x52,  0x53,  0x54,  0x55,  0x56,  0x57,  0x58,  0x59,  0x5A,
    0xC4,  0xD6,  0xD1,  0xDC,  0xA7,  0xBF,  0x61,  0x62,  0x63,  0x64,  0x65,  0x66,  0x67,
    0x68,  0x69,  0x6A,  0x6B,  0x6C,  0x6D,  0x6E,  0x6F,  0x70,  0x71,  0x72,  0x73,  0x74,
    0x75,  0x76,  0x77,  0x78,  0x79,  0x7A,  0xE4,  0xF6,  0xF1,  0xFC,  0xE0,
};

// The extension table; a septet it lacks shows as the default table's own.
char32_t gsm_extension(int septet) {
  switch (septet) {
    case 0x0A: return 0x0C;
    case 0x14: return '^';
    case 0x28: return '{';
    case 0x29: return '}';
    case 0x2F: return '\\';
    case 0x3C: return '[';
    case 0x3D: return '~';
    case 0x3E: return ']';
    case 0x40: return '|';
    case 0x65: return 0x20AC;
    default: return GSM_DEFAULT[septet];
  }
}

// Appends one code point as UTF-8. Surrogates are replaced first, so ucs2_text can pass an
// unpaired one straight through and the output still holds no encoded surrogate. For example
// 0x20AC falls in the three-byte range and gives E2 82 AC.
void put_utf8(char32_t c, std::string* out) {
  if (c >= 0xD800 && c <= 0xDFFF) c = REPLACEMENT;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Returns -1 for a character that is no hex digit; pdu_decode tests for it before it combines two
// nibbles.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A cursor over the PDU's octets that never reads past them.
struct reader {
  std::vector<uint8_t> octets;
  // Must never pass octets.size(), or left() would wrap round to a huge value. Code that advances
  // it by more than one octet therefore compares left() with the amount first.
  size_t at = 0;
  size_t left() const { return octets.size() - at; }
};

// Leaves *value unset when the octets have run out, so callers must stop on false.
bool take(reader* r, int* value) {
  if (r->left() < 1) return false;
  *value = r->octets[r->at++];
  return true;
}

// Always returns false, so a reader can record the reason and give up in a single return
// statement. Callers of a function that has already used it just pass the false on, which keeps
// the first reason.
bool fail(pdu_message* m, const char* reason) {
  m->ok = false;
  m->reason = reason;
  return false;
}

// The septets packed in `octets`, from bit 0 on.
std::vector<int> unpack_septets(const uint8_t* octets, size_t count) {
  std::vector<int> septets(count);
  for (size_t i = 0; i < count; ++i) {
    size_t bit = i * 7;
    // A septet that starts at bit 0 or 1 of an octet lies wholly inside it; any later start needs
    // bits from the next octet. For i = 1 the bit is 7, so one bit comes from octet 0 and six from
    // octet 1. For i = 7 the bit is 49 (bit 1 of octet 6) and no further octet is touched, which
    // matters because eight septets fill exactly seven octets.
    int low = octets[bit / 8] >> (bit % 8);
    int high = bit % 8 > 1 ? octets[bit / 8 + 1] << (8 - bit % 8) : 0;
    septets[i] = (low | high) & SEPTET_MASK;
  }
  return septets;
}

// The octets that hold `septets` packed septets.
size_t septet_octets(size_t septets) { return (septets * 7 + 7) / 8; }

// Starts at `from` so that the septets covered by a user data header can be skipped. An escape
// consumes the septet after it, so two septets then yield one character.
std::string gsm_text(const std::vector<int>& septets, size_t from) {
  std::string text;
  for (size_t i = from; i < septets.size(); ++i) {
    if (septets[i] != GSM_ESCAPE) {
      put_utf8(GSM_DEFAULT[septets[i]], &text);
    } else if (i + 1 < septets.size()) {
      put_utf8(gsm_extension(septets[++i]), &text);
    }  // an escape as the last septet stands for nothing
  }
  return text;
}

// UTF-16 code units, high byte first; a lone surrogate becomes U+FFFD.
std::string ucs2_text(const uint8_t* octets, size_t count) {
  std::string text;
  for (size_t i = 0; i + 1 < count; i += 2) {
    char32_t unit = static_cast<char32_t>(octets[i] << 8 | octets[i + 1]);
    // A high surrogate is joined only when two more octets remain and they hold a low one. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 then skips the low
    // half; without it that half would be written again as U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < count) {
      char32_t next = static_cast<char32_t>(octets[i + 2] << 8 | octets[i + 3]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        put_utf8(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), &text);
        i += 2;
        continue;
      }
    }
    put_utf8(unit, &text);
  }
  return text;
}

// Digits as semi-octets, low nibble first; 0xF fills the last octet.
bool read_digits(const uint8_t* octets, int digits, std::string* out) {
  static const char DIGIT[] = "0123456789*#abc";
  // `digits` counts semi-octets, so the caller must have made sure of (digits + 1) / 2 octets. A
  // filler in the last place ends the number successfully and adds no character; it also has to be
  // caught before the lookup, as DIGIT has entries for 0 to 14 only.
  for (int i = 0; i < digits; ++i) {
    int nibble = i % 2 ? octets[i / 2] >> 4 : octets[i / 2] & 0x0F;
    if (nibble == 0x0F) return i == digits - 1;  // a filler only in the last place
    out->push_back(DIGIT[nibble]);
  }
  return true;
}

// Shared by the service centre and the other side's address, whose lengths are both brought to
// semi-octets by the callers. With zero digits `octets` may be null, because nothing is then read
// from it.
bool read_number(const uint8_t* octets, int type_octet, int digits, pdu_address* a) {
  a->given = true;
  a->type = (type_octet >> TON_SHIFT) & TON_MASK;
  a->text.clear();
  if (a->type == PDU_NUMBER_ALPHANUMERIC) {
    // Here the count measures the space taken by packed septets: 20 semi-octets are 80 bits, and
    // 80 / 7 gives 11 characters, the 3 spare bits being dropped.
    a->text = gsm_text(unpack_septets(octets, digits * 4 / 7), 0);
    return true;
  }
  if (a->type == PDU_NUMBER_INTERNATIONAL) a->text = "+";
  return read_digits(octets, digits, &a->text);
}

bool read_centre(reader* r, pdu_message* m) {
  int length;
  if (!take(r, &length)) return fail(m, "empty PDU");
  // A length of zero is valid: the PDU names no service centre, and m->centre keeps its initial
  // state.
  if (length == 0) return true;
  if (length > CENTRE_MAX_OCTETS) return fail(m, "service centre address too long");
  if (r->left() < static_cast<size_t>(length)) return fail(m, "cut in the service centre address");
  const uint8_t* at = &r->octets[r->at];
  r->at += length;
  // This length counts octets including the type octet, unlike the one in read_address. With
  // length 7 there are 12 semi-octets; a last octet of 0xF5 has a filler in its high nibble, which
  // leaves 11 digits.
  int digits = (length - 1) * 2;
  if (digits > 0 && (at[length - 1] >> 4) == 0x0F) --digits;
  if (!read_number(at + 1, at[0], digits, &m->centre)) return fail(m, "bad service centre digits");
  return true;
}

bool read_address(reader* r, pdu_message* m) {
  int digits, type;
  if (!take(r, &digits) || !take(r, &type)) return fail(m, "cut in the address");
  if (digits > ADDRESS_MAX_DIGITS) return fail(m, "address too long");
  // The address length counts digits, not octets, and leaves out the type octet: 11 digits take 6
  // octets, the last one half filled.
  size_t octets = (digits + 1) / 2;
  if (r->left() < octets) return fail(m, "cut in the address");
  // With no digits the cursor may stand at the end of the vector, where indexing would be out of
  // range.
  const uint8_t* at = octets ? &r->octets[r->at] : nullptr;
  r->at += octets;
  if (!read_number(at, type, digits, &m->address)) return fail(m, "bad address digits");
  return true;
}

bool bcd(int octet, int* value) {
  // The nibbles are swapped, tens in the low one: 0x21 reads as 12. *value is set even when a
  // nibble is above 9, so the result must be checked before the value is used.
  int tens = octet & 0x0F, units = octet >> 4;
  *value = tens * 10 + units;
  return tens <= 9 && units <= 9;
}

// A time stamp whose fields are out of range is read as none given.
void read_time(const uint8_t* at, pdu_time* t) {
  // February is allowed 29 days whatever the year, so 29 February passes in a common year too.
  static const int DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year, zone_tens = at[6] & ZONE_TENS_MASK, zone_units = at[6] >> 4;
  bool digits = bcd(at[0], &year) && bcd(at[1], &t->month) && bcd(at[2], &t->day) &&
                bcd(at[3], &t->hour) && bcd(at[4], &t->minute) && bcd(at[5], &t->second) &&
                zone_units <= 9;
  // 79 becomes 2079 and 80 becomes 1980.
  t->year = year + (year < CENTURY_PIVOT ? 2000 : 1900);
  int quarters = zone_tens * 10 + zone_units;
  // The zone counts quarters of an hour. 0x80 has tens 0 and units 8, so +120 minutes; 0x0A has
  // the sign bit, tens 2 and units 0, so -300 minutes.
  t->zone_minutes = (at[6] & ZONE_SIGN ? -quarters : quarters) * MINUTES_PER_QUARTER;
  // The order of the tests matters: DAYS is indexed only after the digits and the month have been
  // found valid.
  t->given = digits && t->month >= 1 && t->month <= 12 && t->day >= 1 &&
             t->day <= DAYS[t->month - 1] && t->hour <= 23 && t->minute <= 59 && t->second <= 59;
}

// The alphabet of a data coding scheme; false for compressed text.
bool read_coding(int dcs, int* alphabet) {
  int group = dcs >> DCS_GROUP_SHIFT;
  *alphabet = PDU_GSM7;  // reserved values read as the default alphabet
  // Only these groups carry the compression bit and the two alphabet bits. 0x08 gives alphabet 2,
  // UCS-2, while the reserved alphabet 3 keeps the default set above.
  if (group <= DCS_GENERAL_LAST) {
    if (dcs & DCS_COMPRESSED) return false;
    int a = (dcs >> DCS_ALPHABET_SHIFT) & DCS_ALPHABET_MASK;
    if (a == DCS_ALPHABET_8BIT) *alphabet = PDU_8BIT;
    if (a == DCS_ALPHABET_UCS2) *alphabet = PDU_UCS2;
  } else if (group == DCS_GROUP_WAITING_UCS2) {
    *alphabet = PDU_UCS2;
  } else if (group == DCS_GROUP_CLASS && (dcs & DCS_CLASS_8BIT)) {
    *alphabet = PDU_8BIT;
  }
  return true;
}

// The header's elements; a concatenation element that contradicts itself
// (no parts, a number beyond the count) is ignored, as the standard asks.
bool read_header(const uint8_t* at, int length, pdu_message* m) {
  for (int i = 0; i < length;) {
    if (length - i < 2) return false;
    int id = at[i], size = at[i + 1];
    // The element's data must end within the header; this check is what allows the reads through
    // `e` below. Elements of other kinds are stepped over by their size.
    if (size > length - i - 2) return false;
    const uint8_t* e = at + i + 2;
    bool narrow = id == IEI_CONCAT_8 && size == CONCAT_8_LENGTH;
    bool wide = id == IEI_CONCAT_16 && size == CONCAT_16_LENGTH;
    if (narrow || wide) {
      int reference = wide ? e[0] << 8 | e[1] : e[0];
      // Count and number are the last two octets in both forms, so indexing from the end serves a
      // size of 3 and of 4. If several valid elements occur, the last one wins.
      int count = e[size - 2], number = e[size - 1];
      if (count > 0 && number > 0 && number <= count) {
        m->part_of_many = true;
        m->wide_reference = wide;
        m->part_reference = reference;
        m->part_count = count;
        m->part_number = number;
      }
    }
    i += 2 + size;
  }
  return true;
}

// Needs m->alphabet to be set already, since the length counts septets for the 7-bit alphabet and
// octets for the others. The data must fill the rest of the PDU exactly: both missing and surplus
// octets are faults.
bool read_user_data(reader* r, bool has_header, pdu_message* m) {
  int length;
  if (!take(r, &length)) return fail(m, "cut before the user data length");
  bool septets = m->alphabet == PDU_GSM7;
  if (length > (septets ? UD_MAX_SEPTETS : UD_MAX_OCTETS)) return fail(m, "user data too long");
  size_t octets = septets ? septet_octets(length) : length;
  if (r->left() < octets) return fail(m, "user data shorter than its length");
  if (r->left() > octets) return fail(m, "bytes after the user data");
  const uint8_t* at = octets ? &r->octets[r->at] : nullptr;
  r->at += octets;
  size_t header = 0;  // octets of the header with its length octet
  if (has_header) {
    // The header's own length octet is not included in its value, hence the 1 added here and
    // below.
    if (octets < 1 || at[0] + 1u > octets) return fail(m, "user data header longer than the data");
    header = at[0] + 1u;
    if (!read_header(at + 1, at[0], m)) return fail(m, "malformed user data header");
  }
  if (septets) {
    // Text after a header starts on a septet boundary counted from the start of the user data, so
    // the header is rounded up to whole septets. A header of 6 octets is 48 bits, and (48 + 6) / 7
    // = 7 septets, the 49th bit being fill.
    size_t skip = (header * 8 + 6) / 7;  // the header and its fill bits
    if (skip > static_cast<size_t>(length)) return fail(m, "user data header longer than the data");
    m->text = gsm_text(unpack_septets(at, length), skip);
  } else if (m->alphabet == PDU_UCS2) {
    if ((octets - header) % 2) return fail(m, "odd number of UCS-2 octets");
    m->text = ucs2_text(at + header, octets - header);
  } else {
    m->data.assign(reinterpret_cast<const char*>(at + header), octets - header);
  }
  return true;
}

// Steps over the validity period without keeping it; only its size matters for finding the user
// data.
bool read_validity(reader* r, int first, pdu_message* m) {
  int format = (first >> VPF_SHIFT) & VPF_MASK;
  size_t octets = format == VPF_NONE ? 0 : format == VPF_RELATIVE ? 1 : VP_LONG_OCTETS;
  if (r->left() < octets) return fail(m, "cut in the validity period");
  r->at += octets;
  return true;
}

bool read_tpdu(reader* r, pdu_message* m) {
  int first, dcs;
  if (!take(r, &first)) return fail(m, "cut before the first octet");
  int type = first & MTI_MASK;
  if (type != MTI_DELIVER && type != MTI_SUBMIT) return fail(m, "neither a DELIVER nor a SUBMIT");
  m->kind = type == MTI_DELIVER ? PDU_DELIVER : PDU_SUBMIT;
  // Only a SUBMIT has a reference octet here; for a DELIVER the && keeps take from consuming one.
  if (m->kind == PDU_SUBMIT && !take(r, &m->reference)) return fail(m, "cut before the reference");
  if (!read_address(r, m)) return false;
  if (!take(r, &m->protocol) || !take(r, &dcs)) return fail(m, "cut before the data coding");
  // Stored before it is interpreted, so a message refused as compressed still shows its coding.
  m->coding = dcs;
  if (!read_coding(dcs, &m->alphabet)) return fail(m, "compressed user data");
  if (m->kind == PDU_DELIVER) {
    if (r->left() < TIME_OCTETS) return fail(m, "cut in the time stamp");
    read_time(&r->octets[r->at], &m->time);
    r->at += TIME_OCTETS;
  } else if (!read_validity(r, first, m)) {
    return false;
  }
  return read_user_data(r, first & UDHI_BIT, m);
}

}  // namespace

// Everything in *m is reset first, then the hex and the status are stored, so a message that fails
// to decode still carries both. True is returned only when the whole PDU has been read; an empty
// string fails in read_centre.
bool pdu_decode(const std::string& hex, int status, pdu_message* m) {
  *m = pdu_message{};
  m->hex = hex;
  m->status = status >= PDU_STATUS_UNREAD && status <= PDU_STATUS_SENT ? status
                                                                       : PDU_STATUS_UNKNOWN;
  // Has to come before the loop, which reads the digits in pairs.
  if (hex.size() % 2) return fail(m, "odd number of hex digits");
  if (hex.size() / 2 > PDU_MAX_OCTETS) return fail(m, "PDU too long");
  reader r;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return fail(m, "not hex");
    r.octets.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  if (!read_centre(&r, m) || !read_tpdu(&r, m)) return false;
  m->ok = true;
  return true;
}

// Groups come out in the order in which their first member appears. A message that failed to
// decode or is not part of a long one forms a group by itself, with its text and data copied at
// once. Long messages are gathered first and their text is built in a second pass, so the parts
// may arrive in any order.
std::vector<pdu_group> pdu_join(const std::vector<pdu_message>& messages) {
  // A long message's parts share the kind, the other side, the reference
  // and its width, and the count.
  using key = std::tuple<int, std::string, bool, int, int>;
  std::vector<pdu_group> groups;
  // Holds indexes rather than pointers, because push_back may move the groups to new storage.
  std::map<key, size_t> long_ones;
  for (size_t i = 0; i < messages.size(); ++i) {
    const pdu_message& m = messages[i];
    if (!m.ok || !m.part_of_many) {
      groups.push_back({{i}, {}, m.text, m.data});
      continue;
    }
    key k{m.kind, m.address.text, m.wide_reference, m.part_reference, m.part_count};
    auto found = long_ones.find(k);
    bool twice = found != long_ones.end() &&
                 std::any_of(groups[found->second].members.begin(),
                             groups[found->second].members.end(),
                             [&](size_t j) { return messages[j].part_number == m.part_number; });
    // The group of a repeated part is not entered in the map, so later parts go on joining the
    // first group. Parts 1, 2, 1 of 2 give one complete group and a second one holding part 1 with
    // part 2 missing.
    if (found == long_ones.end() || twice) {
      // A part number seen before starts a group of its own: nothing is dropped.
      if (!twice) long_ones[k] = groups.size();
      groups.push_back({{i}, {}, "", ""});
    } else {
      groups[found->second].members.push_back(i);
    }
  }
  for (pdu_group& g : groups) {
    const pdu_message& first = messages[g.members[0]];
    if (!first.ok || !first.part_of_many) continue;
    // No part number occurs twice within a group, so the sorted order is unambiguous and a single
    // cursor is enough below.
    std::sort(g.members.begin(), g.members.end(), [&](size_t a, size_t b) {
      return messages[a].part_number < messages[b].part_number;
    });
    size_t next = 0;
    // Walks the expected numbers beside the sorted members. With parts 3 and 1 of 3, n = 1 takes
    // the first member, n = 2 goes to `missing`, and n = 3 takes the second; the text is then
    // joined without a mark at the gap.
    for (int n = 1; n <= first.part_count; ++n) {
      if (next < g.members.size() && messages[g.members[next]].part_number == n) {
        g.text += messages[g.members[next]].text;
        g.data += messages[g.members[next]].data;
        ++next;
      } else {
        g.missing.push_back(n);
      }
    }
  }
  return groups;
}

// Values outside the four named states also come out as "unknown".
const char* pdu_statusName(int status) {
  switch (status) {
    case PDU_STATUS_UNREAD: return "unread";
    case PDU_STATUS_READ: return "read";
    case PDU_STATUS_UNSENT: return "unsent";
    case PDU_STATUS_SENT: return "sent";
    default: return "unknown";
  }
}

// Any kind other than PDU_SUBMIT is named "deliver", so the name alone does not show that a
// message was decoded.
const char* pdu_kindName(int kind) { return kind == PDU_SUBMIT ? "submit" : "deliver"; }
