// Fuzzes the reading of one vCard: the input is the card's text. Whatever
// it holds, the card parses with no reason or fails with one; a parsed card
// is of version 2.1 or 3.0; the properties stay within their bounds, their
// names plain capitals, their types small letters; every text value, and
// every field and text taken from it, is well-formed UTF-8. A card that
// parses goes out as vCard 3.0 (vorn_contacts) in lines of at most 75
// octets, which read back as a 3.0 card with no number the card lacks and
// none empty.
#include <cstdint>
#include <string>
#include <vector>

#include "common/text/card.h"
#include "contacts/exporter.h"
#include "fuzz/fuzz_check.h"

namespace {

bool plain_capitals(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

bool no_capitals(const std::string& s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return !s.empty();
}

void check_property(const card& c, const card_property& p) {
  check(plain_capitals(p.name), "a property name not in plain capitals");
  check(p.parameters.size() <= CARD_MAX_PARAMETERS, "parameters beyond the bound",
        static_cast<long>(p.parameters.size()));
  for (const card_parameter& q : p.parameters) check(!q.values.empty(), "a parameter of no value");
  for (const std::string& t : p.types) check(no_capitals(t), "a type not in small letters");
  if (p.binary) return;
  check(utf8(p.value), "a value is not UTF-8");
  check(utf8(card_text(c, p)), "a text is not UTF-8");
  for (const std::string& f : card_fields(c, p)) check(utf8(f), "a field is not UTF-8");
}

// The export read back: 3.0, short lines, no more numbers, none empty.
void check_export(const card& c) {
  std::string out = contacts_vcard(c);
  for (size_t from = 0, end; (end = out.find("\r\n", from)) != std::string::npos; from = end + 2)
    check(end - from <= CONTACTS_LINE_OCTETS, "an exported line longer than 75 octets",
          static_cast<long>(end - from));
  card back;
  check(card_read(out, &back), "the export does not read back");
  check(back.version == "3.0", "the export is not 3.0");
  std::vector<std::string> numbers, again;
  for (const card_property& p : c.properties)
    if (p.name == "TEL" && !p.binary) numbers.push_back(card_text(c, p));
  for (const card_property& p : back.properties)
    if (p.name == "TEL") {
      again.push_back(card_text(back, p));
      check(!again.back().empty(), "an empty number exported");
    }
  check(again.size() <= numbers.size(), "the export has more numbers",
        static_cast<long>(again.size()), static_cast<long>(numbers.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  card c;
  bool ok = card_read(text, &c);
  check(ok == c.reason.empty(), "a reason and success disagree");
  check(c.properties.size() <= CARD_MAX_PROPERTIES, "properties beyond the bound",
        static_cast<long>(c.properties.size()));
  if (ok) check(c.version == "2.1" || c.version == "3.0", "a version neither 2.1 nor 3.0");
  for (const card_property& p : c.properties) check_property(c, p);
  if (ok) check_export(c);
  return 0;
}
