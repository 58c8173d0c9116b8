// vorn_backup: a phone's messages, files, contacts, calendar and notes kept
// in a folder of the computer, in one run over one line.
//
// A run (folders_main, cli/folders.h): check the command line (--only and
// --skip name parts: files, contacts, calendar, notes, messages; --folder
// F, repeatable, names phone folders by the one path rule; --phone-tz a
// zone), open DIR (made when missing), read the last run's manifest
// (backup/manifest.h), remove the temporary files a killed run left below
// DIR (vtools_isTempName, of a process that no longer runs, a regular file
// the manifest does not list), connect as the other programs do; in AT command
// mode, after the modem test and before the switch into OBEX mode, ask the
// phone who it is (info_askModem) and, when messages are wanted, read them
// (common/dialogue/sms.h: AT+CMGF=0, each storage of AT+CPMS=?, AT+CMGL=4;
// nothing is marked read or deleted) and keep them:
//   DIR/messages/STORAGE-INDEX.txt  one per message, for a person to read:
//       the other side, the time with its zone, the status, the parts (a
//       long message's parts joined, the missing ones named), the text;
//       a PDU that does not decode says why and keeps its hex
//   DIR/messages/messages.jsonl    one JSON object per stored PDU with
//       every field, the raw PDU and, for a bad one, the reason
// Each message is written as soon as the listing gave it (a long one's
// parts once their group is whole, or at the end), so that what is held
// does not grow with the number of messages; the trace (VORN_TRACE) says
// how many parts were held at most. The names taken are empty files of a
// temporary folder (messages/.names.PID.part), each made by an exclusive
// create, removed at the end. A line lost in the listing keeps the
// messages that came before it.
// Then, in OBEX mode, the files part: the phone's tree (but the top
// folder's telecom/, which the IrMC parts keep; or each --folder, entered
// from the top folder) as vorn_get -r -u fetches it
// (common/tools/walk.h), into DIR/files/: each file with the listing's
// time (a local one read in --phone-tz's zone), each folder with its own
// once its files are in; one whose local copy is a regular file of the
// listing's size and time is not fetched again (its digest is read from
// the copy). A file gone from the phone stays in DIR, and so does its
// item: once every wanted folder was walked whole, it carries
// "gone_since", the start of the run that first found it gone; a run that
// did not walk it (another --folder, the part skipped or cut short) keeps
// the item as it was, and an item whose copy is no longer in DIR goes.
// On a terminal (no -q) one progress line (cli/progress.h) follows the
// run: "messages SM 12" with the PDUs' bytes so far as the listing comes,
// the file under way, each IrMC object (backup/irmc.h); it is cleared
// before every "ERR: " line and before the summary. Then DISCONNECT.
//
// DIR/manifest.json is written whole after each part, by a rename into
// place (never half written): the program, the phone's identity (maker,
// model, revision, serial as AT+CGMI/CGMM/CGMR/CGSN told), the run's start
// and end, each part's state ("done", "skipped" with why, "failed" with
// why), and every item kept with its kind, path (relative to DIR), size,
// time and SHA-256. So a failure in a late part keeps every earlier part,
// and the manifest says which part failed. Each item is written as it is
// kept to a temporary file of DIR (.manifest.items.PID.part, removed at
// the end, or by the next run after a kill), and the manifest is streamed
// from it: its head, the items, the files carried from the last run, its
// tail. A part this run leaves out (--only, --skip) keeps the last run's
// state and items, as its files stay in DIR; the summary calls it
// "skipped".
//
// Every file is written to a temporary name beside it and renamed into
// place; the folders are reached by handle (common/os dirs), never through
// a link, and a name the phone lists that cannot be a local name is never
// used (the walk's rule). Then the parts contacts, calendar and notes
// through IrMC (backup/irmc.h): a second connection, the objects fetched
// only when their change counters moved since the manifest's last run, a
// file per entry. A line on stderr sums up: each part's state and count
// (the files fetched with their bytes, unchanged, gone, the temporary files
// removed; the entries and messages kept), then the bytes and the time of
// the run.
//
// Results:
//   backup_main  the exit status: 0 every wanted part done (or skipped
//                for a reason the phone gave: no messages); 1 a wrong
//                command line, a DIR that cannot be made, a device that
//                cannot be opened or a bit rate the line refused; -1 a part
//                failed, after its "ERR: " line; 99 after an interrupt
//   backup_parts the parts a list of --only/--skip names ("files,messages"):
//                true with the bits; false for an unknown or empty name
//   backup_checkLine  the options vorn_backup and vorn_restore share
//                (--only, --skip, --folder, --phone-tz) checked before the
//                port is opened: CLI_STATUS_OK, or CLI_STATUS_USAGE after
//                the "ERR: " line
//   backup_wantedParts  the parts a checked command line asks for: all, or
//                --only's, less --skip's
#pragma once

#include <string>

constexpr unsigned BACKUP_FILES = 1u << 0;
constexpr unsigned BACKUP_CONTACTS = 1u << 1;
constexpr unsigned BACKUP_CALENDAR = 1u << 2;
constexpr unsigned BACKUP_NOTES = 1u << 3;
constexpr unsigned BACKUP_MESSAGES = 1u << 4;
constexpr unsigned BACKUP_ALL = (1u << 5) - 1;

// The options vorn_backup and vorn_restore share; long names only.
constexpr char BACKUP_OPT_ONLY = 1;
constexpr char BACKUP_OPT_SKIP = 2;
constexpr char BACKUP_OPT_FOLDER = 3;
constexpr char BACKUP_OPT_PHONE_TZ = 4;

struct cli_args;

bool backup_parts(const std::string& list, unsigned* parts);
int backup_checkLine(const cli_args* args);
unsigned backup_wantedParts(const cli_args* args);
void backup_usage();
int backup_main(int argc, char** argv);
