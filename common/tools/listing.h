// Folder listings ("x-obex/folder-listing" XML) read into a list of
// entries, and the names in them made safe to print.
//
// A reader is an Expat parser that keeps the file and folder elements (the
// element names exactly "file" and "folder", the attribute exactly "name";
// an entry without a name is kept with an empty one, for the caller to
// skip). listing_fetch sends the GET for the listing of the current folder
// (continuation GETs while the phone answers CONTINUE) and feeds every
// Body/End-of-Body header to a reader as it arrives.
//
// Results:
//   listing_begin   0 ready; VORN_ERR_FAILED when no parser could be made
//   listing_feed    0; VORN_ERR_FAILED when the parser rejected the piece
//                   (later pieces are rejected too)
//   listing_finish  0 when the document is complete (it is told so when no
//                   End-of-Body did); else VORN_ERR_FAILED
//   listing_end     frees the parser
//   listing_error   the parser's complaint with its line, "" when none
//   listing_fetch   0 after a SUCCESS with a complete document (entries
//                   filled); the failing exchange's result, or
//                   VORN_ERR_FAILED for a body the parser rejected, a body
//                   header cut short, or an answer other than SUCCESS or
//                   CONTINUE (the packet holds the last answer)
//   listing_printable  the UTF-8 name with every control character (below
//                   0x20, 0x7F, U+0080 to U+009F) replaced by '?', so it
//                   can neither forge output lines nor drive a terminal
//   listing_isLocalName  false for names that cannot name a file in a
//                   folder: empty, ".", "..", or with a '/' inside
#pragma once

#include <expat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/session/session.h"

struct listing_entry {
  std::string name;  // UTF-8, as the phone gave it
  bool folder = false;
};

struct listing_reader {
  XML_Parser parser = nullptr;
  std::vector<listing_entry>* entries = nullptr;
};

int listing_begin(listing_reader* reader, std::vector<listing_entry>* entries);
int listing_feed(listing_reader* reader, const char* data, size_t len, bool final);
int listing_finish(listing_reader* reader);
void listing_end(listing_reader* reader);
std::string listing_error(const listing_reader* reader);
int listing_fetch(vorn_session* s, std::vector<listing_entry>* entries, std::string* parse_error);
std::string listing_printable(const std::string& utf8);
bool listing_isLocalName(const std::string& name);
