// vorn_contacts: the contacts of a backup folder (vorn_backup's DIR) for
// address books, as vCard 3.0 or as CSV. It needs no phone.
//
// A run reads every DIR/contacts/cards/*.vcf (one card a file, as the
// backup keeps them), in the order of their names, each with
// common/text/card.h: 2.1 or 3.0, QUOTED-PRINTABLE, BASE64, its CHARSET.
// DIR named through a link is followed; below it only regular files are
// read (a link is not followed), each at most
// CARD_MAX_BYTES. A card that does not parse is left out after one
// "ERR: " line naming its file and the reason. The others go to standard
// output, or whole to -o FILE (a temporary file beside it, renamed over it
// once written):
//   --format vcard  (the default) each card as vCard 3.0 in UTF-8: N, FN,
//                   TEL with its types (the card's own "x-" ones only
//                   when plain names), EMAIL, ADR, ORG, BDAY, NOTE (every
//                   other property, a photo too, is left out); values
//                   escaped as 3.0 wants (\\ \, \; \n), lines folded at 75
//                   octets, never inside a character, CRLF line ends. A card
//                   without FN gets one from N, ORG or its first number; one
//                   without N an empty one.
//   --format csv    RFC 4180: a header row, then one row a card; the columns
//                   name, cell, home, work, fax, other, email, note. A number
//                   goes to the first of fax, cell, home, work among its
//                   types, else to other; several in one column, and several
//                   e-mail addresses, are joined by "; ". Fields with a
//                   comma, a quote or a line break are quoted (quotes
//                   doubled), line ends are CRLF.
// Control characters other than the line breaks are left out of values.
//
// Results:
//   contacts_main   the exit status: 0 every card exported; 1 a wrong
//                   command line (-b and -m too: there is no phone), DIR without a readable cards folder, a
//                   card left out, or an output that could not be written
//   contacts_vcard  one card as vCard 3.0 text (its CRLF after END:VCARD)
//   contacts_csvHeader, contacts_csvRow  the header row, one card's row
//                   (each with its CRLF)
//   contacts_fold   a vCard line folded at 75 octets, with its CRLF
#pragma once

#include <string>

#include "common/text/card.h"

constexpr size_t CONTACTS_LINE_OCTETS = 75;  // a vCard line's longest, its CRLF not counted

std::string contacts_vcard(const card& c);
std::string contacts_csvHeader();
std::string contacts_csvRow(const card& c);
std::string contacts_fold(const std::string& line);
void contacts_usage();
int contacts_main(int argc, char** argv);
