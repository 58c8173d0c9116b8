// vorn_ls: lists one folder of the phone.
//
// A run (folders_main, cli/folders.h): check the command line, name
// the local code set, begin a listing reader (common/tools/listing.h), check
// the path, connect to the folder-browsing service, walk down the path with
// one SETPATH per folder, then listing_fetch: the GET of the object of type
// "x-obex/folder-listing" (and continuation GETs while the phone answers
// CONTINUE), every answer's Body and End-of-Body fed to the reader as it
// arrives. The reader prints each entry as soon as it is read, and stdout is
// flushed after every packet, so the lines come while the listing does:
//   ".. directory"            the parent folder (a space, not a tab)
//   "<name>\tdirectory"       a folder
//   "<name>\t<size>"          a file; the size text as the XML has it, empty
//                             when the element has none
// Names are converted from UTF-8 to the local code set and printed whole;
// characters the local code set lacks print as '?', and so do control
// characters (listing_printable), in the size text too. An entry without a
// name, or with an empty one, prints nothing. A last name the phone will
// not enter (SETPATH answered Not Found; no trailing '/') is looked for as a
// file in its folder's listing and printed alone, named as the command line
// named it, as ls FILE does: "ERR: 404 - Not Found : no file or folder N in
// W" when that listing lacks it too. The path "telecom" or
// "telecom/" prints a fixed IrMC listing instead of asking the phone.
//
// The other forms of a line (ls_entryLine):
//   -l      "<d|->" " " the size right-aligned in 10 columns (-H: as ls -lh
//           gives it, ls_humanSize, in 5) " " the modified time in local time,
//           "YYYY-MM-DD HH:MM" or 16 blanks, " " the name; a size that is no
//           plain number as given, blank for none. The parent folder is a
//           "d" line named "..".
//   --json  one JSON object a line: name, path (with -R), type ("file",
//           "folder"), size (a number or null), modified (ISO 8601 with Z for
//           UTC, without for the phone's local time, or null), permissions
//           ({"user":...,"group":...,"other":...}, those given; left out when
//           none is). Names are UTF-8 as the phone gave them (json_quoted).
//           The parent folder prints nothing. Overrides -l.
//   -R      the tree below the folder (walk_tree, one listing held per
//           level): each entry by its path from the folder ("trip/b.jpg"),
//           a folder's line before its contents, no parent folder; with -l
//           or --json in their form. The lines of a listing come once it is
//           whole, before the walk goes into its first folder.
// Names the phone sends are always well-formed UTF-8 (the XML parser
// refuses a listing that is not); json_quoted would still write U+FFFD for
// a byte that is not.
//
// Results:
//   ls_main           the exit status: 0 listed; 1 a wrong option, a device
//                     that cannot be opened or a bit rate (-b) the line
//                     refused; -1 for a wrong command line, a failed
//                     set-up, a refused folder, a listing GET without a
//                     proper answer, a listing the parser rejects or one
//                     stdout did not take (one "ERR: " line on stderr, lines
//                     printed before stay printed); 99 after an interrupt.
//                     A listing that fails while the GET is under way (after
//                     a CONTINUE, or a receive that timed out) is aborted.
//   ls_beginListing   listing_beginReading's result, for a reader that
//                     prints each entry (ls_printEntry) and flushes stdout
//                     after every packet fed to it; a flush that fails
//                     stops the listing, its errno in *write_failure
//   ls_printEntry     prints the entry's line (nothing for one without a
//                     name); a listing_onEntry, its context the ls_output
//                     (nullptr: the plain form)
//   ls_entryLine      the line of an entry in `format`, ended by "\n"; ""
//                     when the form prints nothing for it. `path` is the
//                     name as printed (-R: the path from the listed folder)
//   ls_humanSize      "1023", "1.0K", "69K", "3.4M": powers of 1024, rounded
//                     up, one decimal below 10
#pragma once

#include <cstdint>
#include <string>

#include "common/obex/packet.h"
#include "common/tools/listing.h"

void help();
void fakeTelecom();

// True for the paths that get the fixed listing: exactly "telecom" or
// "telecom/".
bool ls_isTelecom(const char* path);

// The form of the lines (the options -l, -H, --json, -R).
struct ls_format {
  bool long_form = false;
  bool human = false;
  bool json = false;
  bool recursive = false;
};

// What the printing needs: the form, and why standard output stopped
// taking the lines (an errno; 0 while it takes them).
struct ls_output {
  ls_format format;
  int write_failure = 0;
};

int ls_beginListing(listing_reader* reader, ls_output* output = nullptr);
void ls_printEntry(void* context, const listing_entry* entry);
std::string ls_entryLine(const ls_format* format, const listing_entry* entry,
                         const std::string& path);
std::string ls_humanSize(uint64_t bytes);

// The text for a failed listing: the parser's error with its line number
// when it rejected the XML, otherwise the response text of the last answer
// (that of -1, "??? - Unknown error", when no proper answer came). Written
// into `text` (NUL-terminated, cut to `size`).
void ls_failureText(const vorn_session* s, int result, const listing_reader* reader, char* text,
                    unsigned size);

int ls_main(int argc, char** argv);
