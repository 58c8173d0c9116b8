// A phone's IrMC objects split into their entries: the cards of a vCard
// object (pb.vcf), the VEVENT and VTODO entries inside the VCALENDAR of a
// vCalendar object (cal.vcs), the notes of a vNote object (nt.vnt).
//
// The object is read line by line (CR LF or LF; BEGIN, END and property
// names in any case). An entry runs from its BEGIN:VCARD (VEVENT, VTODO,
// VNOTE) line to the END line that closes it; blocks nested inside it
// (VALARM, a vCard 2.1 AGENT's card after its AGENT line) belong to it. A
// folded line (one starting with a blank) and the line after a
// quoted-printable one ending in '=' continue a property and are never
// read as BEGIN or END. An entry's X-IRMC-LUID (the property of the entry
// itself, not of a block inside) is its LUID, as given.
//
// Everything comes from the phone and may lie, so nothing is dropped: an
// entry that does not parse is kept with a reason and its bytes as given
// (ok false): one without its END (the object ends first, or the next
// entry or the wrapper's END comes), an END that closes nothing open, a
// block nested deeper than VCARD_MAX_DEPTH, a line longer than
// VCARD_MAX_LINE, an entry longer than VCARD_MAX_ENTRY, two different
// LUIDs. Text outside every entry and wrapper (other than blank lines) is
// kept the same way, as an entry of no kind. Once VCARD_MAX_ENTRIES entries
// are kept, or past VCARD_MAX_OBJECT bytes, the split stops and says so;
// the object itself is the caller's to keep whole.
//
// Results:
//   vcard_split     the entries in the order of the object, each a range of
//                   the object's bytes; complete false (with `note`) when a
//                   bound stopped the split before the object's end.
//   vcard_entryText the entry as an object of its own: its bytes, and for
//                   an entry that parses inside a wrapper (VCALENDAR) the
//                   wrapper's own lines before it and its END around them,
//                   so that a calendar entry is a vCalendar object again.
//                   An entry that does not parse: its bytes alone.
//   vcard_plainLuid whether a LUID is 1 to VCARD_MAX_NAME_LUID characters
//                   of [A-Za-z0-9_-], fit to be a file name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t VCARD_MAX_ENTRIES = 20000;
constexpr size_t VCARD_MAX_LINE = 65536;
constexpr size_t VCARD_MAX_ENTRY = 4u << 20;  // a card with a large photo
constexpr size_t VCARD_MAX_OBJECT = 64u << 20;
constexpr size_t VCARD_MAX_DEPTH = 4;
constexpr size_t VCARD_MAX_NAME_LUID = 64;

struct vcard_entry {
  size_t begin = 0, length = 0;  // its bytes in the object
  std::string kind;              // "VCARD", "VEVENT", "VTODO", "VNOTE"; "" stray text
  bool has_luid = false;
  std::string luid;  // as given, blanks around it removed
  bool ok = false;
  std::string reason;  // why it does not parse; "" when ok
  // The wrapper around it (VCALENDAR): its name ("" for an entry of the
  // top level) and its own lines before its first entry or block, a range
  // of the object.
  std::string wrapper;
  size_t head_begin = 0, head_length = 0;
};

struct vcard_parts {
  std::vector<vcard_entry> entries;
  bool complete = true;
  std::string note;  // why the split stopped early
};

void vcard_split(const std::string& object, vcard_parts* out);
std::string vcard_entryText(const std::string& object, const vcard_entry& e);
bool vcard_plainLuid(const std::string& luid);
