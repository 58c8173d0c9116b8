// Fuzzes the splitting of a phone's IrMC objects into entries. Whatever the
// bytes, the entries lie in the object in order and never overlap; an entry
// parses exactly when it has no reason; one that parses begins with the
// BEGIN line of its kind, and as an object of its own (vcard_entryText) it
// splits again into that one entry, of the same kind and LUID. A LUID fit
// for a file name has none of the bytes a path could turn on.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/text/vcard.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void check_entry(const std::string& object, const vcard_entry& e) {
  check(e.length > 0, "an empty entry", static_cast<long>(e.begin));
  check(e.ok == e.reason.empty(), "a reason and success disagree");
  if (e.has_luid && vcard_plainLuid(e.luid))
    check(e.luid.find_first_of("/.\\ \t\r\n") == std::string::npos &&
              std::memchr(e.luid.data(), 0, e.luid.size()) == nullptr,
          "a plain LUID with a path's byte");
  if (!e.ok) return;
  check(!e.kind.empty(), "an entry that parses has no kind");
  std::string text = object.substr(e.begin, e.length);
  std::string head = upper(text.substr(0, text.find(':')));
  check(head.rfind("BEGIN", 0) == 0 && head.find_first_not_of(" \t", 5) == std::string::npos,
        "an entry that parses does not begin with BEGIN");
  vcard_parts again;
  std::string alone = vcard_entryText(object, e);
  vcard_split(alone, &again);
  check(again.entries.size() == 1, "an entry alone is not one entry",
        static_cast<long>(again.entries.size()));
  const vcard_entry& a = again.entries[0];
  check(a.ok && a.kind == e.kind, "an entry alone parses otherwise");
  check(a.has_luid == e.has_luid && a.luid == e.luid, "an entry alone has another LUID");
  // Its bytes again, a line end added where the object ended without one.
  std::string again_text = alone.substr(a.begin, a.length);
  check(again_text == text || (text.back() != '\n' && again_text.rfind(text, 0) == 0 &&
                               again_text.size() - text.size() <= 2),
        "an entry alone has other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string object(reinterpret_cast<const char*>(data), size);
  vcard_parts parts;
  vcard_split(object, &parts);
  check(parts.complete == parts.note.empty(), "a note and completeness disagree");
  size_t end = 0;
  for (const vcard_entry& e : parts.entries) {
    check(e.begin >= end, "entries overlap", static_cast<long>(e.begin), static_cast<long>(end));
    check(e.begin + e.length <= object.size(), "an entry past the object");
    end = e.begin + e.length;
    check_entry(object, e);
  }
  return 0;
}
