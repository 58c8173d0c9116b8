// The fault table: vorn_ls and vorn_get run as a user runs them, against the
// emulated phone misbehaving in one way per row: silence at each step of a
// run, framing faults, bad listings, a full disk, bad device paths.
//
// Every row states and checks the exit status (-1 shows as 255), the whole
// of standard error (the "ERR: " line) and of standard output (the listing
// printed so far), that the run ends within the waits it has by design plus
// a margin (and not before those waits ran out), that the local files
// survive (an existing file of the target's name, and an unrelated one) and
// that nothing is left under the target's name or as a temporary file.
//
// The interrupt rows send SIGINT as soon as the phone's transcript shows the
// request the run then waits on: the run must end through the clean-up with
// status 99, and the phone must be back in command mode (vorn_ls runs once
// more). Neither program deletes anything, so the delete row runs a small
// driver that does (delete_driver.cpp).
//
// Each row prints one line: its status, its message, the time it took
// against its bound, and whether the existing local file was kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

// Waits by design (ms): a read of a reply line that gets nothing; a timed
// receive at the limit 200 and the DISCONNECT response at 100; the drain of
// the clean-up. MARGIN is added to every bound, for a loaded machine.
constexpr int READ_WAIT = 2000;
constexpr int TIMED_WAIT = 20100;
constexpr int DISCONNECT_WAIT = 10100;
constexpr int DRAIN_WAIT = 10200;
// The modem dialogue: ATZ and AT+CBC each, AT*EOBEX; after a modem that
// said no "OK": the quiet before the DISCONNECT and its answer's wait.
constexpr int MODEM_WAIT = 4000;
constexpr int SWITCH_WAIT = 10000;
constexpr int QUIET_WAIT = 1500;
constexpr int RECOVERY_WAIT = 2100;
// A phone left in OBEX mode by an earlier run is brought back this fast.
constexpr int RECOVERED_WITHIN = 15000;
// A line that hangs up is seen within this.
constexpr int LOST_WAIT = 1000;
// A phone that answers nothing but keeps sending other lines: the modem
// test, the quiet and the drain (which the lines never let end), the
// DISCONNECT's wait, AT*EOBEX.
// The same again after AT*EOBEX got no answer: the phone may have switched.
constexpr int RECOVERY_WAITS = QUIET_WAIT + DRAIN_WAIT + RECOVERY_WAIT;
constexpr int URC_WAITS = 2 * MODEM_WAIT + RECOVERY_WAITS + SWITCH_WAIT + RECOVERY_WAITS;
// A line that sends not a byte back: the default gives each command up
// after its silence, then asks with a DISCONNECT whether the line speaks
// OBEX. One that does says no "OK" after its answer, and is used as none;
// one that answers nothing gets its line ended, and the run says so. Both
// are known well within what the users were promised.
constexpr int SILENCE_WAIT = 1500;
constexpr int LEFT_OBEX_OK_WAIT = 1000;
constexpr int LINE_END_WAIT = 1000;
constexpr int OBEX_LINE_WAITS = 2 * SILENCE_WAIT + LEFT_OBEX_OK_WAIT;
constexpr int SILENT_LINE_WAITS = 2 * SILENCE_WAIT + RECOVERY_WAIT + LINE_END_WAIT;
constexpr int OBEX_LINE_PROMISED = 5000;
constexpr int SILENT_LINE_PROMISED = 12000;
static_assert(OBEX_LINE_WAITS < OBEX_LINE_PROMISED && SILENT_LINE_WAITS < SILENT_LINE_PROMISED);
constexpr int MARGIN = 10000;
// The clean-up after an interrupt in OBEX mode: drain, ABORT (two timed
// waits at most), DISCONNECT (two at the limit 100), the modem's "OK".
constexpr int CLEANUP_WAIT = DRAIN_WAIT + 2 * TIMED_WAIT + 2 * DISCONNECT_WAIT + READ_WAIT;
// What a run may take beyond its bound before it counts as a hang.
constexpr int HANG_AFTER = 30000;
// The clocks of the programs and of the test count whole milliseconds.
constexpr int CLOCK_SLACK = 100;

constexpr int STATUS_FAILED = 255;  // -1
constexpr int STATUS_USAGE = 1;
constexpr int STATUS_INTERRUPTED = 99;

const std::string UNKNOWN = "ERR: ??? - Unknown error \n";
// A phone that stopped answering in the middle of a wait.
const std::string STOPPED = "ERR: The phone stopped answering.\n";
const std::string STOPPED_README = "ERR: The phone stopped answering: file readme.txt in /\n";
const std::string STOPPED_BIG = "ERR: The phone stopped answering: file big.bin in /\n";
const std::string STOPPED_DOCUMENTS = "ERR: The phone stopped answering: folder Documents in /\n";
// vorn_get and vorn_ls name what failed after the phone's text.
const std::string UNKNOWN_README = "ERR: ??? - Unknown error : file readme.txt in /\n";
const std::string UNKNOWN_BIG = "ERR: ??? - Unknown error : file big.bin in /\n";
const std::string UNKNOWN_DOCUMENTS = "ERR: ??? - Unknown error : folder Documents in /\n";
// After the line of what was kept, while the phone is in OBEX mode.
const std::string BRINGING_BACK = "bringing the phone back to command mode\n";
const std::string KEPT_README =
    "interrupted: nothing saved; the existing readme.txt is unchanged\n" + BRINGING_BACK;
const std::string REFUSED_403 =
    "ERR: The phone refused the OBEX connection: 403 - Forbidden - operation is understood but "
    "refused.\n";
const std::string PASSWORD =
    "ERR: The phone refused the OBEX connection: it asks for an OBEX password, which is not "
    "supported.\n";
const std::string CONNECT_FAILED = "ERR: OBEX connect failed.\n";
const std::string README = "hello phone\n";
const std::string LETTER = "Dear phone\n";
const std::string PRECIOUS = "precious, keep me\n";
const std::string KEEP = "an unrelated file\n";
const size_t BIG_SIZE = 5000;
const std::string ROOT_LISTING = "Documents\tdirectory\nbig.bin\t5000\nreadme.txt\t12\n";
const std::string DEVICE = "@DEVICE@";  // stands for the device path in a row's texts
const std::string OPEN_FAILED = "Error opening " + DEVICE + "\n\r";
const std::string NOT_SERIAL = "ERROR: Could not open port " + DEVICE + ". Not a serial device.\n";
const std::string NO_DEVICE =
    "ERROR: Could not open port " + DEVICE + ". No such file or directory.\n";
const std::string NOT_ANSWERING =
    "ERR: The phone does not answer on " + DEVICE + ": is it on, and is this its modem port?\n";
const std::string CHECK_THE_LINE =
    "Check that the phone is on and attached to " + DEVICE +
    ", and that the line's bit rate is right (-b 115200, or stty -F " + DEVICE + " 115200).\n";

// Every phone of the table is as strict as a real one: it checks the
// Connection Id and its packet limit (always) and frames strictly.
const std::vector<std::string> STRICT_PHONE = {"--strict-framing"};

enum class Prog { Ls, Get, Delete };
enum class Dev { Phone, Directory, Missing };

struct Row {
  const char* name;
  Prog prog;
  std::string path;
  std::vector<std::string> phone;   // the phone's options besides --root
  std::vector<std::string> script;  // its --script lines; none when empty
  int status;
  std::string err;  // all of stderr
  std::string out;  // all of stdout
  int min_ms;       // the run lasts at least this (its waits by design)
  int bound_ms;     // and at most this
  struct More {
    bool existing = false;  // vorn_get: a local file of the target's name exists
    long file_size_limit = -1;
    std::string interrupt_on = {};  // SIGINT once the transcript shows this
    bool aborts = false;            // the clean-up sends ABORT: an operation was under way
    bool second_run = false;        // vorn_ls must work once more on the same phone
    bool command_mode = false;      // the phone's transcript ends back in command mode
    Dev dev = Dev::Phone;
    std::string fetched = {};  // vorn_get's local file after a run with status 0
    std::string mode = {};     // -m MODE; empty: the default
  } x = {};
};

// The requests an interrupt row waits on, as the transcript shows them.
const std::string CONNECT_SENT =
    "req " + to_hex(std::string(1, static_cast<char>(wire::OP_CONNECT)));
const std::string GET_SENT = "req " + to_hex(std::string(1, static_cast<char>(wire::OP_GET_FINAL)));
const std::string PUT_SENT = "req " + to_hex(std::string(1, static_cast<char>(wire::OP_PUT_FINAL)));

// A script line: a response with one byte-sequence header.
std::string packet(uint8_t code, uint8_t hi, const std::string& value) {
  return to_hex(wire::response(code, {{hi, value}}));
}

// A SUCCESS response whose End-of-Body header announces `more` bytes beyond
// the end of the packet.
std::string cut_body(const std::string& value, size_t more) {
  return to_hex(wire::cut_end_of_body(wire::RSP_SUCCESS, value, more));
}

std::string listing(const std::string& entries) {
  return "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">" + entries +
         "</folder-listing>\n";
}

// A listing whose DOCTYPE expands one name to 3 x 10^9 characters.
std::string entity_attack() {
  std::string dtd = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return "<?xml version=\"1.0\"?><!DOCTYPE folder-listing [" + dtd +
         "]><folder-listing><file name=\"ok\" size=\"1\"/><file name=\"&l9;\" size=\"2\"/>"
         "</folder-listing>";
}

std::string repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

const std::string LONG_NAME = std::string(300, 'n');
const std::string LONG_UTF8_NAME = repeat("\xc3\xa9", 150);  // 300 bytes

std::string big_content() {
  std::string s(BIG_SIZE, '\0');
  for (size_t i = 0; i < BIG_SIZE; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Bounds of a row that has no wait by design, and of those that have.
constexpr int fast() { return MARGIN; }
constexpr int within(int waits) { return waits + MARGIN; }
constexpr int interrupted() { return CLEANUP_WAIT + MARGIN; }

std::vector<Row> rows() {
  const std::string partial =
      "<?xml version=\"1.0\"?>\n<folder-listing><file name=\"a.txt\" size=\"1\"/>";
  // The largest packet there is, which is what both sides announce.
  const std::string largest_body(wire::MAX_PACKET - wire::HEAD_LEN - wire::VALUE_HEAD_LEN, 'x');
  const std::string largest = packet(RSP_SUCCESS, HI_EOB, largest_body);
  const std::string entry = "<file name=\"a.txt\" size=\"1\"/>";
  const std::string comment = "<!---->";
  const std::string padded = listing(
      entry + comment.substr(0, 4) +
      std::string(largest_body.size() - listing(entry + comment).size(), ' ') + comment.substr(4));
  const std::string garbage = to_hex("<html>\r\n");
  // One row a fault, its fields in the order they read: kept as laid out.
  // clang-format off
  return {
      // The modem dialogue. A silent ATZ falls back to AT+CBC; even a modem
      // silent to both passes the test (it only checks the writes).
      // Every wait of the dialogue runs to its own bound, not to the
      // device's read time-out; a switch command without an answer is
      // followed by a DISCONNECT, as the phone may have switched.
      {"AtzSilent", Prog::Ls, "", {"--at-silent", "ATZ"}, {}, 0, "", ROOT_LISTING,
       MODEM_WAIT, within(MODEM_WAIT)},
      {"AtzAndCbcSilent", Prog::Ls, "", {"--at-silent", "ATZ,AT+CBC"}, {}, 0, "", ROOT_LISTING,
       2 * MODEM_WAIT, within(2 * MODEM_WAIT + RECOVERY_WAITS)},
      {"EobexSilentLs", Prog::Ls, "", {"--at-silent", "AT*EOBEX"}, {}, STATUS_FAILED,
       CONNECT_FAILED, "", SWITCH_WAIT, within(SWITCH_WAIT + RECOVERY_WAITS)},
      {"EobexSilentGet", Prog::Get, "readme.txt", {"--at-silent", "AT*EOBEX"}, {}, STATUS_FAILED,
       CONNECT_FAILED, "", SWITCH_WAIT, within(SWITCH_WAIT + RECOVERY_WAITS), {.existing = true}},
      {"NoAnswerLs", Prog::Ls, "", {"--no-answer"}, {}, STATUS_FAILED, CONNECT_FAILED, "", 0,
       fast()},
      {"NoAnswerGet", Prog::Get, "readme.txt", {"--no-answer"}, {}, STATUS_FAILED, CONNECT_FAILED,
       "", 0, fast(), {.existing = true}},

      // The two waits without a limit: only an interrupt ends them.
      {"ConnectSilentInterruptLs", Prog::Ls, "", {}, {"silent"}, STATUS_INTERRUPTED, "", "", 0,
       interrupted(), {.interrupt_on = CONNECT_SENT, .second_run = true}},
      {"ConnectSilentInterruptGet", Prog::Get, "readme.txt", {}, {"silent"}, STATUS_INTERRUPTED,
       "interrupted: nothing saved\n" + BRINGING_BACK, "", 0, interrupted(), {.existing = true, .interrupt_on = CONNECT_SENT,
       .second_run = true}},
      // An interrupt during a timed wait of a transfer: no partial file.
      {"GetSilentInterruptGet", Prog::Get, "readme.txt", {}, {"auto", "silent"},
       STATUS_INTERRUPTED, KEPT_README, "", 0, interrupted(),
       {.existing = true, .interrupt_on = GET_SENT, .aborts = true, .second_run = true}},
      {"DeleteSilentInterrupt", Prog::Delete, "readme.txt", {}, {"auto", "silent"},
       STATUS_INTERRUPTED, "", "", 0, interrupted(),
       {.interrupt_on = PUT_SENT, .aborts = true, .second_run = true}},

      // Silence in OBEX mode: each timed wait gives up after ~20 s, and what
      // is left to say (ABORT, DISCONNECT) waits ~2 s each at most.
      {"SetpathSilentLs", Prog::Ls, "Documents", {}, {"auto", "silent"}, STATUS_FAILED, STOPPED_DOCUMENTS,
       "", TIMED_WAIT, within(TIMED_WAIT)},
      {"SetpathSilentGet", Prog::Get, "Documents/letter.txt", {}, {"auto", "silent"},
       STATUS_FAILED, STOPPED_DOCUMENTS, "", TIMED_WAIT, within(TIMED_WAIT), {.existing = true}},
      {"GetSilentLs", Prog::Ls, "", {}, {"auto", "silent"}, STATUS_FAILED, STOPPED, "",
       TIMED_WAIT, within(TIMED_WAIT)},
      {"GetSilentGet", Prog::Get, "readme.txt", {}, {"auto", "silent"}, STATUS_FAILED, STOPPED_README,
       "", TIMED_WAIT, within(TIMED_WAIT), {.existing = true}},
      {"ContinuationSilentLs", Prog::Ls, "", {},
       {"auto", packet(RSP_CONTINUE, HI_BODY, partial), "silent"}, STATUS_FAILED, STOPPED,
       "a.txt\t1\n", TIMED_WAIT, within(TIMED_WAIT)},
      {"ContinuationSilentGet", Prog::Get, "big.bin", {},
       {"auto", packet(RSP_CONTINUE, HI_BODY, std::string(100, 'b')), "silent"}, STATUS_FAILED,
       STOPPED_BIG, "", TIMED_WAIT, within(TIMED_WAIT)},
      {"ContinuationSilentExistingGet", Prog::Get, "big.bin", {},
       {"auto", packet(RSP_CONTINUE, HI_BODY, std::string(100, 'b')), "silent"}, STATUS_FAILED,
       STOPPED_BIG, "", TIMED_WAIT, within(TIMED_WAIT), {.existing = true}},
      // After the work is done: the listing or the file stands.
      {"DisconnectSilentLs", Prog::Ls, "", {}, {"auto", "auto", "silent"}, 0, "", ROOT_LISTING,
       DISCONNECT_WAIT, within(DISCONNECT_WAIT), {.second_run = true}},
      {"DisconnectSilentGet", Prog::Get, "readme.txt", {}, {"auto", "auto", "silent"}, 0, "", "",
       DISCONNECT_WAIT, within(DISCONNECT_WAIT), {.existing = true, .second_run = true,
       .fetched = README}},
      {"FinalOkSilentLs", Prog::Ls, "", {"--no-final-ok"}, {}, 0, "", ROOT_LISTING, READ_WAIT,
       within(READ_WAIT)},
      {"FinalOkSilentGet", Prog::Get, "readme.txt", {"--no-final-ok"}, {}, 0, "", "", READ_WAIT,
       within(READ_WAIT), {.fetched = README}},

      // Framing faults in the answer to the GET. "a0 00 20" is a head whose
      // rest never comes.
      {"HeadOnlyLs", Prog::Ls, "", {}, {"auto", "a0 00 20"}, STATUS_FAILED, STOPPED, "",
       TIMED_WAIT, within(TIMED_WAIT)},
      {"HeadOnlyGet", Prog::Get, "readme.txt", {}, {"auto", "a0 00 20"}, STATUS_FAILED, STOPPED_README,
       "", TIMED_WAIT, within(TIMED_WAIT), {.existing = true}},
      // A head only, and that is all: an empty file, but no listing.
      {"EmptySuccessLs", Prog::Ls, "", {}, {"auto", "a0 00 03"}, STATUS_FAILED,
       "ERR: no element found at line 1 \n", "", 0, fast()},
      {"EmptySuccessGet", Prog::Get, "readme.txt", {}, {"auto", "a0 00 03"}, 0, "", "", 0,
       fast(), {.existing = true, .fetched = ""}},
      {"LengthBelow3Ls", Prog::Ls, "", {}, {"auto", "a0 00 02"}, STATUS_FAILED, UNKNOWN, "", 0,
       fast()},
      {"LengthBelow3Get", Prog::Get, "readme.txt", {}, {"auto", "a0 00 02"}, STATUS_FAILED,
       UNKNOWN_README, "", 0, fast(), {.existing = true}},
      {"LargestPacketLs", Prog::Ls, "", {}, {"auto", packet(RSP_SUCCESS, HI_EOB, padded)}, 0, "",
       "a.txt\t1\n", 0, fast()},
      {"LargestPacketGet", Prog::Get, "readme.txt", {}, {"auto", largest}, 0, "", "", 0, fast(),
       {.existing = true, .second_run = true, .fetched = largest_body}},
      // Text where a response should start: "<h" announces 0x6874 bytes.
      {"GarbageLs", Prog::Ls, "", {}, {"auto", garbage}, STATUS_FAILED, UNKNOWN, "", 0,
       fast()},
      {"GarbageGet", Prog::Get, "readme.txt", {}, {"auto", garbage}, STATUS_FAILED, UNKNOWN_README, "",
       0, fast(), {.existing = true, .second_run = true}},
      {"BodyPastPacketEndGet", Prog::Get, "readme.txt", {}, {"auto", cut_body("ABCD", 28)},
       STATUS_FAILED, UNKNOWN_README, "", 0, fast()},
      {"BodyPastPacketEndExistingGet", Prog::Get, "readme.txt", {},
       {"auto", cut_body("ABCD", 28)}, STATUS_FAILED, UNKNOWN_README, "", 0, fast(), {.existing = true}},
      {"BodyPastPacketEndLs", Prog::Ls, "", {}, {"auto", cut_body(partial + "<fi", 40)},
       STATUS_FAILED, "ERR: unclosed token at line 2 \n", "a.txt\t1\n", 0, fast()},
      // The part inside the packet happens to be a whole document; the
      // listing is still cut, as the packet says.
      {"BodyPastPacketEndWholeDocumentLs", Prog::Ls, "", {},
       {"auto", cut_body(listing("<file name=\"a.txt\" size=\"1\"/>"), 40)}, STATUS_FAILED,
       UNKNOWN, "a.txt\t1\n", 0, fast()},

      // Listings.
      {"ListingNotWellFormed", Prog::Ls, "", {},
       {"auto", packet(RSP_SUCCESS, HI_EOB,
                       listing("<file name=\"a\" size=\"1\"/><file name=\"b\" size=\"2\">"))},
       STATUS_FAILED, "ERR: mismatched tag at line 2 \n", "a\t1\nb\t2\n", 0, fast()},
      {"ListingEntityExpansion", Prog::Ls, "", {},
       {"auto", packet(RSP_SUCCESS, HI_EOB, entity_attack())}, STATUS_FAILED,
       // The document type declaration never reaches the parser: its
       // entities are none, and the first reference to one ends the listing.
       "ERR: undefined entity at line 1 \n",
       "ok\t1\n", 0, fast()},
      {"ListingLongNames", Prog::Ls, "", {},
       {"auto", packet(RSP_SUCCESS, HI_EOB,
                       listing("<file name=\"" + LONG_NAME + "\" size=\"5\"/><folder name=\"" +
                               LONG_UTF8_NAME + "\"/>"))},
       0, "", LONG_NAME + "\t5\n" + LONG_UTF8_NAME + "\tdirectory\n", 0, fast()},
      {"ListingEntryWithoutName", Prog::Ls, "", {},
       {"auto", packet(RSP_SUCCESS, HI_EOB,
                       listing("<file size=\"3\"/><folder/><file name=\"b.txt\" size=\"4\"/>"))},
       0, "", "b.txt\t4\n", 0, fast()},

      // A strict phone's refusals and the line faults it plays.
      {"RefusedConnectLs", Prog::Ls, "", {"--refuse-connect", "C3"}, {}, STATUS_FAILED, REFUSED_403,
       "", 0, fast(), {.command_mode = true}},
      {"RefusedConnectGet", Prog::Get, "readme.txt", {"--refuse-connect", "C3"}, {}, STATUS_FAILED,
       REFUSED_403, "", 0, fast(), {.existing = true, .command_mode = true}},
      {"PasswordConnectGet", Prog::Get, "readme.txt", {"--refuse-connect", "C1"}, {}, STATUS_FAILED,
       PASSWORD, "", 0, fast(), {.existing = true, .command_mode = true}},
      {"HangUpAfterConnectLs", Prog::Ls, "", {"--hangup-after", "1"}, {}, STATUS_FAILED,
       "ERR: The line to the phone was lost.\n", "", 0, within(LOST_WAIT)},
      {"HangUpAfterConnectGet", Prog::Get, "readme.txt", {"--hangup-after", "1"}, {}, STATUS_FAILED,
       "ERR: The line to the phone was lost: file readme.txt in /\n", "", 0, within(LOST_WAIT),
       {.existing = true}},
      {"HangUpInRecoveryGet", Prog::Get, "readme.txt", {"--start-in-obex", "--hangup-after", "1"},
       {}, STATUS_FAILED, "ERR: The line to the phone was lost.\n", "", 0, RECOVERED_WITHIN,
       {.existing = true}},
      {"HangUpAtDisconnectLs", Prog::Ls, "", {"--hangup-after", "2"}, {}, 0, "", ROOT_LISTING, 0,
       within(LOST_WAIT)},
      {"ShortBodyGet", Prog::Get, "big.bin", {"--short-body", "--max-packet", "1000"}, {},
       STATUS_FAILED, "ERR: The phone announced 5989 bytes but sent 5000: file big.bin in /\n", "", 0,
       fast(), {.existing = true, .second_run = true}},
      {"UrcFloodLs", Prog::Ls, "", {"--urc-every", "100"}, {}, STATUS_FAILED,
       CONNECT_FAILED + CHECK_THE_LINE, "", 2 * MODEM_WAIT + SWITCH_WAIT, within(URC_WAITS)},
      {"UrcFloodGet", Prog::Get, "readme.txt", {"--urc-every", "100"}, {}, STATUS_FAILED,
       CONNECT_FAILED + CHECK_THE_LINE, "", 2 * MODEM_WAIT + SWITCH_WAIT, within(URC_WAITS),
       {.existing = true}},
      // A line that speaks OBEX only, or nothing at all, under the default
      // and auto: known within the promise (the bound), after the waits
      // by design (the least).
      {"ObexOnlyLs", Prog::Ls, "", {"--obex-only"}, {}, 0, "", ROOT_LISTING, OBEX_LINE_WAITS,
       within(OBEX_LINE_PROMISED), {.second_run = true}},
      {"ObexOnlyAutoGet", Prog::Get, "readme.txt", {"--obex-only"}, {}, 0, "", "",
       OBEX_LINE_WAITS, within(OBEX_LINE_PROMISED),
       {.existing = true, .fetched = README, .mode = "auto"}},
      {"SilentLs", Prog::Ls, "", {"--silent"}, {}, STATUS_FAILED, NOT_ANSWERING, "",
       SILENT_LINE_WAITS, within(SILENT_LINE_PROMISED)},
      {"SilentAutoGet", Prog::Get, "readme.txt", {"--silent"}, {}, STATUS_FAILED, NOT_ANSWERING,
       "", SILENT_LINE_WAITS, within(SILENT_LINE_PROMISED), {.existing = true, .mode = "auto"}},
      {"StartInObexLs", Prog::Ls, "", {"--start-in-obex"}, {}, 0, "", ROOT_LISTING, 0,
       RECOVERED_WITHIN, {.second_run = true}},
      {"StartInObexGet", Prog::Get, "readme.txt", {"--start-in-obex"}, {}, 0, "", "", 0,
       RECOVERED_WITHIN, {.existing = true, .second_run = true, .fetched = README}},
      {"BlankAfterConnectLs", Prog::Ls, "", {"--blank-after-connect"}, {}, 0, "", ROOT_LISTING, 0,
       fast(), {.second_run = true}},
      {"BlankAfterConnectGet", Prog::Get, "readme.txt", {"--blank-after-connect"}, {}, 0, "", "", 0,
       fast(), {.existing = true, .fetched = README}},

      // The local file of vorn_get.
      {"FullDiskGet", Prog::Get, "big.bin", {}, {}, STATUS_FAILED,
       "ERR: Could not write local file big.bin. File too large.\n", "", 0, fast(), {.file_size_limit = 1000}},
      {"FullDiskExistingGet", Prog::Get, "big.bin", {}, {}, STATUS_FAILED,
       "ERR: Could not write local file big.bin. File too large.\n", "", 0, fast(), {.existing = true,
       .file_size_limit = 1000}},
      {"NotFoundExistingGet", Prog::Get, "readme.txt", {}, {"auto", "c4 00 03"}, STATUS_FAILED,
       "ERR: 404 - Not Found : no file readme.txt in /\n", "", 0, fast(), {.existing = true}},

      // The device path.
      {"DeviceIsDirectoryLs", Prog::Ls, "", {}, {}, STATUS_USAGE,
       NOT_SERIAL, OPEN_FAILED, 0, fast(),
       {.dev = Dev::Directory}},
      {"DeviceIsDirectoryGet", Prog::Get, "readme.txt", {}, {}, STATUS_USAGE,
       NOT_SERIAL, OPEN_FAILED, 0,
       fast(), {.existing = true, .dev = Dev::Directory}},
      {"DeviceMissingLs", Prog::Ls, "", {}, {}, STATUS_USAGE,
       NO_DEVICE, OPEN_FAILED, 0, fast(),
       {.dev = Dev::Missing}},
      {"DeviceMissingGet", Prog::Get, "readme.txt", {}, {}, STATUS_USAGE,
       NO_DEVICE, OPEN_FAILED, 0, fast(),
       {.existing = true, .dev = Dev::Missing}},
  };
  // clang-format on
}

// Test names show the row's name, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string with_device(std::string text, const std::string& device) {
  for (size_t at = text.find(DEVICE); at != std::string::npos; at = text.find(DEVICE, at)) {
    text.replace(at, DEVICE.size(), device);
    at += device.size();
  }
  return text;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* program_path(Prog p) {
  switch (p) {
    case Prog::Ls: return VORN_LS_PATH;
    case Prog::Get: return VORN_GET_PATH;
    case Prog::Delete: return FAULT_DELETE_PATH;
  }
  return "";
}

class FaultTable : public ProgramFixture<testing::TestWithParam<Row>> {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    ASSERT_TRUE(write_file(root_ + "/readme.txt", README));
    ASSERT_TRUE(write_file(root_ + "/big.bin", big_content()));
    ASSERT_TRUE(write_file(root_ + "/Documents/letter.txt", LETTER));
    ASSERT_TRUE(write_file(cwd_ + "/keep.txt", KEEP));
  }

  std::string device_for(const Row& row) {
    switch (row.x.dev) {
      case Dev::Phone: return phone_->device();
      case Dev::Directory: return temp_.make("fault-device");
      case Dev::Missing: return "/dev/vorn-fault-no-such-port";
    }
    return "";
  }

  // Whether the local file of the target's name is as it was before.
  bool existing_kept(const Row& row) {
    return row.prog == Prog::Get && row.x.existing && local(base_name(row.path)) == PRECIOUS;
  }

  void check_local_files(const Row& row, const RunResult& r) {
    std::vector<std::string> want{"keep.txt"};
    EXPECT_EQ(local("keep.txt"), KEEP) << "an unrelated local file changed";
    if (row.prog == Prog::Get) {
      std::string target = base_name(row.path);
      if (r.status == 0) {
        EXPECT_EQ(local(target), row.x.fetched) << "the fetched file";
        want.push_back(target);
      } else if (row.x.existing) {
        EXPECT_TRUE(existing_kept(row)) << "the existing local file was lost";
        want.push_back(target);
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(folder_names(cwd_), want) << "a partial or temporary file was left";
  }

  // The interrupt ran the clean-up: ABORT (when an operation was under
  // way) and DISCONNECT went out, the modem said "OK"; and the phone answers
  // a new run in command mode.
  void check_phone_usable(const Row& row) {
    std::vector<std::string> t = transcript();
    if (!row.x.interrupt_on.empty()) {
      std::vector<std::string> ops = opcodes(t);
      ASSERT_GE(ops.size(), 2u);
      EXPECT_EQ(ops[ops.size() - 2] == "ff", row.x.aborts) << "ABORT from the clean-up";
      EXPECT_EQ(ops.back(), "81") << "DISCONNECT from the clean-up";
      EXPECT_EQ(t.back(), "say OK") << "back in command mode";
    }
    RunOptions opt;
    opt.env = {"LC_ALL=C.UTF-8"};
    opt.timeout_ms = within(0) + HANG_AFTER;
    RunResult again = run(VORN_LS_PATH, {phone_->device(), ""}, opt);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, ROOT_LISTING);
    EXPECT_EQ(again.err, "");
    EXPECT_LE(again.elapsed_ms, within(0)) << "the second run is slow: the phone was not ready";
  }

  // One line for the record: what the row gave against what it must give.
  void report(const Row& row, const RunResult& r) {
    std::string err = r.err.substr(0, r.err.find('\n'));
    std::printf("[ fault    ] %s: status %d (%d), \"%s\", %lld ms in [%d, %d] ms%s\n", row.name,
                r.status, row.status, err.c_str(), static_cast<long long>(r.elapsed_ms), row.min_ms,
                row.bound_ms,
                !row.x.existing      ? ""
                : r.status == 0      ? ", existing file replaced"
                : existing_kept(row) ? ", existing file kept"
                                     : ", existing file LOST");
  }
};

TEST_P(FaultTable, Row) {
  const Row& row = GetParam();
  if (row.x.dev == Dev::Phone) {
    std::vector<std::string> args = STRICT_PHONE;
    args.insert(args.end(), row.phone.begin(), row.phone.end());
    ASSERT_TRUE(start_phone(args, row.script));
  }
  if (row.x.existing) {
    ASSERT_TRUE(write_file(cwd_ + "/" + base_name(row.path), PRECIOUS));
  }
  std::string device = device_for(row);

  RunOptions opt;
  opt.env = {"LC_ALL=C.UTF-8"};
  opt.timeout_ms = row.bound_ms + HANG_AFTER;
  opt.file_size_limit = row.x.file_size_limit;
  if (!row.x.interrupt_on.empty())
    opt.interrupt_when = transcript_has(&phone_->ph, row.x.interrupt_on);
  std::vector<std::string> args = {device, row.path};
  if (!row.x.mode.empty()) args.insert(args.begin(), {"-m", row.x.mode});
  RunResult r = run(program_path(row.prog), args, opt);
  report(row, r);

  ASSERT_FALSE(r.timed_out) << "a hang: killed after " << r.elapsed_ms << " ms";
  if (!row.x.interrupt_on.empty()) {
    ASSERT_GE(r.interrupted_ms, 0) << "the request never came";
  }
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_EQ(r.err, with_device(row.err, device));
  EXPECT_EQ(r.out, with_device(row.out, device));
  EXPECT_GE(r.elapsed_ms + CLOCK_SLACK, row.min_ms) << "gave up before its waits ran out";
  EXPECT_LE(r.elapsed_ms, row.bound_ms) << "took longer than its waits allow";
  check_local_files(row, r);
  if (row.x.command_mode) {
    std::vector<std::string> t = transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "say OK") << "the phone was left in OBEX mode";
  }
  if (row.x.second_run) check_phone_usable(row);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
