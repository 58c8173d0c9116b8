// vorn_ls: lists one folder of the phone.
//
// A run (folders_main, common/tools/folders.h): check the command line, name
// the local code set, create the XML parser, check the path, connect to the
// folder-browsing service, walk down the path with one SETPATH per folder,
// GET the object of type "x-obex/folder-listing" (and continuation GETs
// while the phone answers CONTINUE), feed the Body and End-of-Body data of
// every response to Expat as it arrives, and print one line per entry on
// stdout while parsing:
//   ".. directory"            the parent folder (a space, not a tab)
//   "<name>\tdirectory"       a folder
//   "<name>\t<size>"          a file; the size text as the XML has it, empty
//                             when the element has none
// Names are converted from UTF-8 to the local code set and printed whole;
// characters the local code set lacks print as '?'. An entry without a name
// prints nothing. The path "telecom" (any 7 or 8 character path starting
// with it) prints a fixed IrMC listing instead of asking the phone.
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
//   setupExpat        0 ready; 1 when no parser could be created
//   teardownExpat     0 (the parser is freed and set to null)
//   ls_getFileByType  0, the first failing step's result, or parseBody's -1
//   ls_getRecBody     0 after the first answer that is not CONTINUE (no GET
//                     at all when the packet holds no CONTINUE); else as
//                     ls_getFileByType
//   parseBody         0; -1 when the parser rejected a piece (the parser
//                     keeps the error; later pieces are not fed), or when a
//                     Body/End-of-Body header is cut by the end of its packet
//                     (the bytes inside it are fed first), or a header's
//                     length field is below 3
#pragma once

#include <expat.h>

#include "common/obex/packet.h"
#include "common/session/session.h"

// The listing object's type, sent with its terminating NUL.
inline constexpr char LS_LISTING_TYPE[] = "x-obex/folder-listing";

void help();
int setupExpat(XML_Parser* parser);
int teardownExpat(XML_Parser* parser);
int ls_getFileByType(vorn_session* s, const char* type, XML_Parser* parser);
int ls_getRecBody(vorn_session* s, XML_Parser* parser);
int parseBody(const obex_packet* p, XML_Parser* parser);
void XMLCALL startElement(void* user_data, const XML_Char* name, const XML_Char** attributes);
void XMLCALL endElement(void* user_data, const XML_Char* name);
void fakeTelecom();

// True for the paths that get the fixed listing: 7 or 8 characters long,
// starting with "telecom".
bool ls_isTelecom(const char* path);

// The text for a failed listing: the parser's error with its line number
// when it rejected the XML, otherwise the response text of the last answer
// (that of -1, "??? - Unknown error", when no proper answer came). Written
// into `text` (NUL-terminated, cut to `size`).
void ls_failureText(const vorn_session* s, int result, XML_Parser parser, char* text,
                    unsigned size);

int ls_main(int argc, char** argv);
