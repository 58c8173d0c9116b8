// The emulated phone's command line.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "emu/families.h"
#include "emu/options.h"

namespace {

// Turns argv into an Options record in one pass from left to right. An argument is matched against
// a chain of option names, and a branch that needs a value takes the next argument and has it
// checked by a small parser for numbers, response codes or listing times before the field is set.
// Options are applied as they are met, so a repeated plain option keeps its last value while the
// list options grow in the order given. The first argument that fits no branch ends the pass with
// false. The same text that documents the options is defined here as one string.
constexpr long MAX_MS_OPTION = 3600000;
// Limits are inclusive, as parse_number accepts hi itself: --messages 1000000 passes and 1000001
// is refused.
constexpr long MAX_GENERATED_MESSAGES = 1000000;
constexpr long MAX_LENGTH_HEADER = 0xFFFFFFFF;  // a Length header's four bytes

// The capability object of --capability-builtin: the phone's memory and a
// card, with their free and used bytes and their rules for names.
constexpr char BUILTIN_CAPABILITY[] =
    "<?xml version=\"1.0\"?>\n"
    "<Capability Version=\"1.0\">\n"
    "<General><Manufacturer>Sony Ericsson</Manufacturer><Model>K750i</Model>\n"
    "<Memory><MemType>DEV</MemType><Location>0</Location><Free>1048576</Free>"
    "<Used>3145728</Used><FileNLen>64</FileNLen></Memory>\n"
    "<Memory><MemType>MMC</MemType><Location>1</Location><Free>536870912</Free>"
    "<Used>536870912</Used><FileNLen>255</FileNLen><CaseSenN/></Memory>\n"
    "</General>\n"
    "</Capability>\n";

// A refusing response code in hex ("C1", "0xd3"): final bit set, not
// CONTINUE or SUCCESS.
bool parse_code(const char* text, uint8_t* code) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an error left by an earlier
  // call would make a good code look bad.
  errno = 0;
  long n = strtol(text, &end, 16);
  // Base 16 takes the digits with or without 0x: "C1" gives 193 and "0xd3" gives 211. "A0" gives
  // 160, below 0xB0, and is refused; "C1x" stops at the x, so *end is not zero. The range also
  // keeps out 0, the value refuse_connect has when the option is not given.
  if (errno || end == text || *end || n < 0xB0 || n > 0xFF) return false;
  *code = static_cast<uint8_t>(n);
  return true;
}

// The words must match exactly, in lower case; for another word *times keeps what it had.
bool parse_times(const std::string& v, ListingTimes* times) {
  if (v == "z") *times = ListingTimes::Utc;
  else if (v == "local") *times = ListingTimes::Local;
  else if (v == "none") *times = ListingTimes::None;
  else return false;
  return true;
}

}  // namespace

// A const array at namespace scope is local to its file unless a declaration says extern, so this
// keeps the definition below linkable from outside even without the header's declaration.
extern const char USAGE[];
// Defaults and ranges are typed into this text by hand. The 1000 of --packet-timeout repeats
// DEFAULT_PACKET_TIMEOUT_MS in phone.h, and "B0 to FF" repeats the test in parse_code, so a change
// to one needs the other.
const char USAGE[] =
    "usage: vorn_phone [options]\n"
    "Plays a phone on a pseudo-terminal and prints the device to open. Without\n"
    "--root it serves a temporary copy of the sample folder (emu/sample), made\n"
    "at start and removed when it stops: clients never change the sample.\n"
    "  --root DIR          serve DIR itself (what clients send or delete changes\n"
    "                      it)\n"
    "  --link PATH         also make PATH a symlink to the device, once it answers\n"
    "                      (removed when it stops)\n"
    "  --ready-file FILE   once it answers, write the device name and a newline to\n"
    "                      FILE, whole or not at all (removed when it stops)\n"
    "  --family NAME       the phone's family: ericsson (the default), cprot,\n"
    "                      motorola or siemens (its switch into OBEX mode and\n"
    "                      back, its identification answers)\n"
    "  --obex-only         no AT: OBEX from the first byte, strict framing\n"
    "  --tcp PORT          serve OBEX over TCP on 127.0.0.1:PORT (0: any free\n"
    "                      port) instead of a pty; the device line is\n"
    "                      tcp:127.0.0.1:PORT. Implies --obex-only\n"
    "  --transcript FILE   append one line per event (at, say, req, rsp, and\n"
    "                      drop, closed mid-PUT, hangup)\n"
    "  --rate BITS         pace the line at BITS bit/s (10 bits a byte)\n"
    "  --max-packet N      largest packet it sends or takes, announced in its\n"
    "                      CONNECT response (default 65535); longer requests\n"
    "                      get 0xCD\n"
    "  --silent            never answer in AT mode\n"
    "  --at-silent LIST    AT commands (ATZ,AT+CBC,AT*EOBEX) left unanswered\n"
    "  --no-answer         answer the switch command with NO ANSWER\n"
    "  --answer CMD LINES  answer the AT command CMD with LINES ('|' between\n"
    "                      lines, e.g. 'CONNECT|ERROR'; empty: no line) instead\n"
    "                      of its own answer. It switches to OBEX mode when the\n"
    "                      last line is CONNECT, or the family's own reply to\n"
    "                      its switch command, else stays in command mode\n"
    "  --no-final-ok       no OK line after the DISCONNECT response\n"
    "  --messages N        N more valid made-up deliveries in ME (7-bit text)\n"
    "  --no-messages       ERROR to every message command (AT+CMGF, AT+CPMS, AT+CMGL)\n"
    "  --stored-message STORAGE,STAT,HEX  one more stored message (SM or ME), as given\n"
    "  --no-irmc           no IrMC: a CONNECT to IRMC-SYNC gets 0xD3\n"
    "  --add-entry FILE    before serving, add the vCard, vCalendar or vNote in FILE\n"
    "                      to its IrMC store as the LUID store does (checked, a new\n"
    "                      LUID, the change counter one up); repeatable\n"
    "  --delete-entry STORE/LUID  before serving, delete that entry (pb/000002,\n"
    "                      cal/..., nt/...) as the LUID store does; repeatable\n"
    "  --script FILE       scripted OBEX responses, one line per request\n"
    "  --relay HOST:PORT   relay OBEX packets to a TCP OBEX server\n"
    "  --strict-framing    every byte in OBEX mode belongs to a packet: no way\n"
    "                      back to command mode but DISCONNECT; incomplete\n"
    "                      packets dropped after the packet time-out\n"
    "  --packet-timeout MS silence that drops an incomplete packet (default 1000)\n"
    "  --start-in-obex     start in OBEX mode, as left by an earlier run (its\n"
    "                      connection, Connection Id 1, still open)\n"
    "  --refuse-connect CODE  answer CONNECT with the response code CODE (hex,\n"
    "                      B0 to FF, e.g. C1)\n"
    "  --blank-after-connect  CR LF in front of the first OBEX response\n"
    "  --hangup-after N    close the line (the pty master) after N OBEX responses,\n"
    "                      its --link going first, as a pulled device's node does\n"
    "  --short-body        a file's Length one packet's body more than it sends\n"
    "  --claim-length N    every file's Length N, whatever it sends (a phone that lies)\n"
    "  --action            copy and move on request (OBEX ACTION); without it\n"
    "                      ACTION gets 0xD1 Not Implemented, as on most phones\n"
    "  --short-store       answer a PUT SUCCESS but keep its file without the last\n"
    "                      byte, as some phones do\n"
    "  --push-only         Object Push only: a CONNECT with a Target gets 0xD3, as\n"
    "                      on phones without file transfer (a CONNECT without one\n"
    "                      always opens the inbox: PUTs go into Inbox/)\n"
    "  --refuse-type TYPE  the inbox answers a PUT of that Type with 0xC3\n"
    "  --capability FILE   serve FILE as the capability object (x-obex/capability)\n"
    "  --capability-builtin  serve a capability object of its own: the phone's\n"
    "                      memory (DEV: 1 MiB free, 3 MiB used, names up to 64\n"
    "                      bytes, case folded) and a card (MMC: 512 MiB free and\n"
    "                      used, 255 bytes, case kept)\n"
    "  --times z|local|none  the listing's modified times: UTC with Z (default),\n"
    "                      the phone's local time (TZ) without Z, or none\n"
    "  --urc-every MS      in command mode an unsolicited +CIEV: 1,1 line every MS\n"
    "                      ms, and no answer to AT commands\n"
    "  --turnaround MS     wait MS ms before answering each OBEX request\n"
    "  --trickle N         at most N body bytes in each answer to a GET, the rest\n"
    "                      in CONTINUEs (with --turnaround: a phone that trickles\n"
    "                      a file, each packet in time)\n"
    "A script line answers one request (empty lines and lines starting with #\n"
    "are skipped; requests after the last line are answered auto). Tokens:\n"
    "  a0 00 03            bytes to send (two hex digits each)\n"
    "  |                   a chunk boundary: separate writes\n"
    "  delay=MS            wait MS ms before the chunk that follows\n"
    "  chunk=N             write the line's bytes N at a time (with delay=MS\n"
    "                      between the writes)\n"
    "  auto                answer as the folder server would\n"
    "  silent              send nothing for this request\n"
    "  silent-on           send nothing from this request on, AT lines included\n";

// The whole text must be the number: an empty string leaves end at text, and "12x" leaves end at
// the x. strtol itself allows leading blanks and a sign, so a negative number is turned down only
// by lo. A value too big for long is caught through errno, which is why errno is cleared first.
bool parse_number(const char* text, long lo, long hi, long* v) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (errno || end == text || *end || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// A branch's condition includes the check of its value. When the check fails, the chain goes on
// with the same name, finds no other match and reaches the last else, so a bad value needs no
// error path of its own. A new option must keep its checks in the condition, or return false
// itself as --relay and --capability do.
bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument, whatever it looks like, and moves i onto it, so the loop does not
    // read it again as an option. It must therefore come after the name comparison in a condition:
    // && stops there for other names, and i stays put.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long n = 0;
    if (a == "--silent") o->silent = true;
    else if (a == "--obex-only") o->obex_only = true;
    else if (a == "--tcp" && value(&v) && parse_number(v, 0, 65535, &n)) {
      // 0 is a real choice here (any free port), which is why the field's "not given" value is -1.
      o->tcp_port = n;
      o->obex_only = true;
    } else if (a == "--family" && value(&v) && family_named(v, &o->family)) {
    } else if (a == "--no-answer") o->no_answer = true;
    else if (a == "--no-final-ok") o->no_final_ok = true;
    else if (a == "--no-messages") o->no_messages = true;
    else if (a == "--no-irmc") o->no_irmc = true;
    else if (a == "--add-entry" && value(&v)) o->add_entries.push_back(v);
    else if (a == "--delete-entry" && value(&v)) o->delete_entries.push_back(v);
    else if (a == "--strict-framing") o->strict_framing = true;
    else if (a == "--start-in-obex") o->start_in_obex = true;
    else if (a == "--blank-after-connect") o->blank_after_connect = true;
    else if (a == "--short-body") o->short_body = true;
    else if (a == "--action") o->action = true;
    else if (a == "--short-store") o->short_store = true;
    else if (a == "--push-only") o->push_only = true;
    else if (a == "--refuse-type" && value(&v)) o->push_refused = v;
    else if (a == "--stored-message" && value(&v)) o->stored_messages.push_back(v);
    else if (a == "--messages" && value(&v) && parse_number(v, 0, MAX_GENERATED_MESSAGES, &n))
      o->generated_messages = n;
    else if (a == "--packet-timeout" && value(&v) && parse_number(v, 1, MAX_MS_OPTION, &n))
      o->packet_timeout_ms = n;
    else if (a == "--refuse-connect" && value(&v) && parse_code(v, &o->refuse_connect)) {
    } else if (a == "--hangup-after" && value(&v) && parse_number(v, 1, 1000000000, &n))
      o->hangup_after = n;
    else if (a == "--urc-every" && value(&v) && parse_number(v, 1, MAX_MS_OPTION, &n))
      o->urc_every_ms = n;
    else if (a == "--turnaround" && value(&v) && parse_number(v, 0, MAX_MS_OPTION, &n))
      o->turnaround_ms = n;
    else if (a == "--claim-length" && value(&v) && parse_number(v, 1, MAX_LENGTH_HEADER, &n))
      o->claimed_length = n;
    else if (a == "--trickle" && value(&v) && parse_number(v, 1, MAX_PACKET, &n))
      o->trickle = n;
    else if (a == "--root" && value(&v)) o->root = v;
    else if (a == "--link" && value(&v)) o->link = v;
    else if (a == "--ready-file" && value(&v)) o->ready_file = v;
    else if (a == "--transcript" && value(&v)) o->transcript = v;
    else if (a == "--script" && value(&v)) o->script = v;
    else if (a == "--relay" && value(&v)) {
      o->relay = v;
      // The last colon splits host from port, so a host may hold colons itself: "::1:650" is host
      // "::1" and port "650". Both sides must be non-empty. relay_connect splits at the same colon
      // without testing for it and relies on this check.
      size_t colon = o->relay.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == o->relay.size()) return false;
    } else if (a == "--rate" && value(&v) && parse_number(v, 0, 1000000000, &n)) {
      // 0 is allowed and means no pacing, as flush_output paces only when rate is above 0. At 10
      // bits a byte, 9600 lets 960 bytes a second through.
      o->rate = n;
    } else if (a == "--max-packet" && value(&v) && parse_number(v, MIN_PACKET, MAX_PACKET, &n)) {
      o->max_packet = static_cast<uint32_t>(n);
    } else if (a == "--times" && value(&v) && parse_times(v, &o->listing_times)) {
    } else if (a == "--capability-builtin") {
      // USAGE describes this object in words, so they change together: 1048576 bytes free is its 1
      // MiB, 3145728 used its 3 MiB, and 536870912 its 512 MiB.
      o->capability = BUILTIN_CAPABILITY;
    } else if (a == "--capability" && value(&v)) {
      std::ifstream in(v, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      // A file that cannot be opened leaves the stream failed. An empty one is refused too,
      // because an empty capability string means that the phone has none.
      if (!in || bytes.str().empty()) return false;
      o->capability = bytes.str();
    } else if (a == "--answer" && i + 2 < argc) {
      // This option takes two arguments, so the condition looks two ahead instead of calling
      // value. The command is stored in upper case, as GivenAnswer requires.
      GivenAnswer given{upper(argv[++i]), {}};
      std::stringstream lines(argv[++i]);
      // "CONNECT|ERROR" gives two lines. An empty argument gives no line at all, an empty piece
      // between two bars gives an empty line, and a bar at the very end adds nothing.
      for (std::string line; std::getline(lines, line, '|');) given.lines.push_back(line);
      o->answers.push_back(std::move(given));
    } else if (a == "--at-silent" && value(&v)) {
      std::stringstream list(v);
      // Empty names are skipped, so "ATZ,,AT+CBC" adds two commands.
      for (std::string c; std::getline(list, c, ',');)
        if (!c.empty()) o->at_silent.push_back(upper(c));
    } else {
      // Unknown names, missing values and values out of range all end here; what earlier arguments
      // set stays in *o.
      return false;
    }
  }
  return true;
}
