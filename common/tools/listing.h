// Folder listings ("x-obex/folder-listing" XML): one model of their
// entries, read in one place for vorn_ls and vorn_get -r, and the names in
// them made safe to print.
//
// A reader is an Expat parser fed the listing's bytes piece by piece as
// the packets arrive (listing_feed, or listing_feedPacket for the Body and
// End-of-Body headers of one response). At the start tag of each entry
// element it calls the reader's on_entry with the entry read from that
// tag's attributes, so a caller can use the entries while the rest of the
// listing is still on its way. Element and attribute names are compared
// exactly, as XML names are: the elements "file", "folder" and
// "parent-folder" are entries (anywhere in the document), every other
// element is passed over; of the attributes "name", "size", "modified",
// "user-perm", "group-perm" and "other-perm" the last of a name counts, and
// the others are passed over. An entry without a name gets an empty one,
// for the caller to skip (a phone lists its memory card so).
//
// Every document type declaration of the prolog is left out before the
// bytes reach the parser: phones write it without the blank before the
// DTD's name (SYSTEM"obex-folder-listing.dtd"), which a parser rejects, and
// nothing in it is needed; an entity it declares would be expanded into the
// names. The prolog is scanned as the bytes come, also when a piece ends
// inside a markup: comments and processing instructions go through (a '<'
// in them begins nothing), each "<!DOCTYPE" up to its closing '>' (none in
// a quoted literal, the internal subset or a comment there counts) is left
// out but its line ends, so that lines keep their numbers, and the first
// other markup is the root element. Should a declaration reach the parser
// anyway, its first entity declaration stops it: a listing that declares
// an entity is refused, never expanded.
//
// The parser holds the reader's address: a reader stays where it is from
// its begin to listing_end, and is begun only when new or ended.
//
// listing_fetch is the one part that talks to the phone: the GET for the
// listing of the current folder and the continuation GETs while the phone
// answers CONTINUE, each answer fed to a reader.
//
// Results:
//   listing_readElement  true when the element is an entry, `entry` then
//                   filled from its attributes (attributes: name, value, ...,
//                   a null name at the end); false leaves `entry` alone
//   listing_beginReading  0 ready, on_entry called for every entry and
//                   on_packet (when not null) after every listing_feedPacket,
//                   which it may stop;
//                   VR_FAILED when no parser could be made (the reader
//                   then takes nothing; listing_end is still safe)
//   listing_begin   the same with on_entry collecting into `entries` the
//                   entries of the folder's contents, files and folders: not
//                   the parent folder, nor an entry without a name
//   listing_feed    0; VR_FAILED when the parser rejected the piece
//                   (the parser keeps its error; later pieces are not fed
//                   and fail too); VR_BOUND when the listing passed a
//                   bound (reader->bound says which: more than 16 MiB, more
//                   than 1000000 entries, a name or value above 64 KiB)
//   listing_feedPacket  0 after every Body/End-of-Body header of the packet
//                   was fed; VR_CALLER_STOP when on_packet said stop;
//                   VR_FAILED when the parser rejected one, a
//                   header's length field is below 3, or a header is cut by
//                   the end of the packet (the bytes of a cut body header
//                   that are inside it are fed first)
//   listing_finish  0 when the document is complete (it is told so when no
//                   End-of-Body did); else VR_FAILED
//   listing_end     frees the parser
//   listing_error   the parser's complaint with its line ("mismatched tag at
//                   line 2", "an entity declaration at line 3"), "" when
//                   it has none
//   listing_fetch   0 after a SUCCESS with a complete document; the failing
//                   exchange's result, or VR_FAILED for an answer
//                   other than SUCCESS or CONTINUE (its body is not fed) or
//                   a failed listing_feedPacket or listing_finish. The packet
//                   holds the last answer; what the reader's callbacks saw
//                   before the failure stays seen.
//   listing_fetchEntries  listing_fetch into `entries` (the contents, not the
//                   parent folder) with a reader of its own; its result, and
//                   the parser's complaint in *parse_error ("" for none)
//   listing_stat    the entry `name` (a file or a folder, not the parent)
//                   of the current folder's listing, which is read only
//                   until it came: one listing at most, ended there by an
//                   ABORT when more was to come. VR_OK with *entry and
//                   *found true; VR_OK with *found false when the whole
//                   listing came without it; else listing_fetch's failure
//                   (the exchange left for the caller to report and abort,
//                   vtools_abortIfUnderway) and the parser's complaint in
//                   *parse_error
//   listing_timeOf  a time text read as the "modified" attribute is (a
//                   Time header's too): given false when it is of neither
//                   form; the text kept
//   listing_localName  a listing's name (UTF-8) in the local code set,
//                   where a character it lacks becomes '?': true; false
//                   when it cannot be converted at all
//   listing_nameOfLocal  a local name (the local code set) in the UTF-8 of
//                   listings, to compare with theirs: true; false when it
//                   cannot be converted
//   listing_printable  the UTF-8 name with every control character (below
//                   0x20, 0x7F, U+0080 to U+009F) replaced by '?', so it
//                   can neither forge output lines nor drive a terminal
//   listing_shown   a name as messages and the progress line show it:
//                   listing_printable, and cut after 200 characters with "…"
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/session/session.h"

// An attribute's text as the phone gave it (UTF-8, entities resolved).
struct listing_text {
  bool given = false;
  std::string text;
};

// "size": the text as given (phones write " 12 kB" too), and its number
// when the text is a plain decimal one: digits only, within 64 bits.
struct listing_size {
  bool given = false;
  std::string text;
  bool plain = false;
  uint64_t bytes = 0;  // 0 unless plain
};

// "modified": "YYYYMMDDTHHMMSSZ" in UTC, or "YYYYMMDDTHHMMSS" in the
// phone's local time. A value of another form or out of range (month 1-12,
// day 1 to the month's last, hour 0-23, minute 0-59, second 0-60) is not
// given; its text is kept all the same.
struct listing_time {
  bool given = false;
  bool utc = false;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::string text;  // the attribute as given; "" when there was none
};

struct listing_entry {
  std::string name;     // UTF-8, as the phone gave it; "" when none
  bool folder = false;  // a folder (the parent folder is one too)
  bool parent = false;  // <parent-folder/>: the folder above this one
  listing_size size;
  listing_time modified;
  listing_text user_perm;  // "RWD" and the like, as given
  listing_text group_perm;
  listing_text other_perm;
};

using listing_onEntry = void (*)(void* context, const listing_entry* entry);
// 0 to go on; anything else stops the listing (VR_CALLER_STOP).
using listing_onPacket = int (*)(void* context);

struct listing_reader {
  XML_Parser parser = nullptr;
  listing_onEntry on_entry = nullptr;
  listing_onPacket on_packet = nullptr;
  void* context = nullptr;
  bool failed = false;  // the parser rejected a piece
  // What came so far, and the bound (session.h) it passed: then the reader
  // takes nothing more.
  uint64_t bytes = 0;
  uint64_t entries = 0;
  int bound = BOUND_NONE;
  // Leaving the document type declarations out: where the prolog is, the
  // first bytes of a markup ("<!DOC") that the end of a piece cut; inside a
  // declaration, an open quote, whether its internal subset is open and a
  // comment or processing instruction in it (`inner`); inside a comment the
  // dashes in a row, inside a processing instruction whether a '?' came
  // last.
  int prolog = 0;
  std::string held;
  char quote = 0;
  bool subset = false;
  int inner = 0;
  int run = 0;
  bool declared_entity = false;  // the parser met an entity declaration
};

bool listing_readElement(const char* element, const char* const* attributes, listing_entry* entry);
int listing_beginReading(listing_reader* reader, listing_onEntry on_entry,
                         listing_onPacket on_packet, void* context);
int listing_begin(listing_reader* reader, std::vector<listing_entry>* entries);
int listing_feed(listing_reader* reader, const char* data, size_t len, bool final);
int listing_feedPacket(listing_reader* reader, const obex_packet* p);
int listing_finish(listing_reader* reader);
void listing_end(listing_reader* reader);
std::string listing_error(const listing_reader* reader);
int listing_stat(vorn_session* s, const std::string& name, listing_entry* entry, bool* found,
                 std::string* parse_error);
int listing_fetch(vorn_session* s, listing_reader* reader);
int listing_fetchEntries(vorn_session* s, std::vector<listing_entry>* entries,
                         std::string* parse_error);
listing_time listing_timeOf(const std::string& text);
bool listing_localName(const std::string& utf8, std::string* local);
bool listing_nameOfLocal(const std::string& local, std::string* utf8);
std::string listing_printable(const std::string& utf8);
std::string listing_shown(const std::string& utf8);
