// vorn_restore's contacts, calendar entries and notes: the backup's entry
// files (DIR/contacts/cards/*.vcf, DIR/calendar/entries/*.vcs,
// DIR/notes/entries/*.vnt, as vorn_backup writes them) that the phone
// lacks, added one by one. Nothing on the phone is changed but by an add
// (or, with --replace, a change of an entry of the same LUID), and nothing
// is deleted.
//
// entries_read, before the port is opened, reads each wanted part's files
// by handle (never through a link): every file of the extension must hold
// exactly one entry of the part's kind (common/text/vcard.h: a card; a
// VEVENT or VTODO in its VCALENDAR; a note), at most VCARD_MAX_ENTRY
// bytes. A file that does not, a name the path rule refuses, a link, and
// NAME.raw (an entry the backup could not parse) are reported and not
// sent.
//
// entries_restore connects the session again with the Target IRMC-SYNC (a
// DISCONNECT, the port closed, the set-up once more) and, per part, reads
// telecom/STORE/info.log and the phone's whole object (telecom/pb.vcf,
// cal.vcs, nt.vnt), split into entries. A backup entry is there already
// when an entry of the phone has the same text once normalised (lines
// unfolded, line ends and blanks at their ends dropped, property names and
// parameters in capitals, the X-IRMC-LUID and REV lines left out, the
// lines in order); else, when its X-IRMC-LUID names an entry of the phone
// and the LUIDs are of the same database (the phone's DID is the one the
// backup's manifest recorded; without an id on both sides they are never
// compared), the phone has another
// version: it is left alone and said, unless --replace sends it as a
// change to that LUID (telecom/STORE/luid/LUID.EXT, only for a LUID that
// vcard_plainLuid accepts). Every other entry is missing: added through
// the LUID store (a PUT of telecom/STORE/luid/.EXT: an empty LUID adds)
// when info.log's IEL gives the sync level (IRMC_IEL_SYNC and above), else
// kept for Object Push: after the IrMC parts, a CONNECT without a Target
// (the phone's inbox) and a PUT of each with its file's name and its type
// (text/x-vcard, text/x-vcalendar, text/x-vnote). What is sent is the
// entry's file with CR LF line ends, without blank lines around the entry
// and without its X-IRMC-LUID line (the phone gives its own). An entry added is counted as the phone's, so that
// a second of the same text is not added again.
//
// A phone that refuses the Target has no IrMC: what it lacks cannot be
// told, so nothing is sent and each part says why. A part whose object the
// phone has not (404) is skipped the same way. --dry-run reads the same
// and prints the plan ("add", "push", "replace", "leave" with why) instead
// of sending: no PUT goes.
//
// Results:
//   entries_read     false when a wanted part's folder cannot be read
//                    (after the "ERR: " line); files left out are counted
//                    and reported, and do not make it false
//   entries_any      whether any wanted part has an entry to bring back
//   entries_restore  VR_OK when every part is done or skipped for a reason
//                    the phone gave; else VR_FAILED (an entry not sent,
//                    after its "ERR: " line) or the result that ended the
//                    session. The session is left connected, or closed.
//   entries_summary  "contacts: 2 added, 3 already there, 1 left alone" for
//                    each wanted part, "; " between; "" for none
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "cli/options.h"
#include "common/os/os.h"
#include "common/session/session.h"

// The lowest IEL of info.log with the LUID store (IrMC level 4, sync).
inline constexpr uint64_t IRMC_IEL_SYNC = 0x08;
inline constexpr int ENTRY_PARTS = 3;  // contacts, calendar, notes

// One entry file of the backup.
struct backup_entry {
  std::string name;    // the file's name, checked by the path rule
  std::string shown;   // "contacts/cards/0001.vcf"
  std::string text;    // the file as kept
  std::string normal;  // the entry's normalised text
  bool has_luid = false;
  std::string luid;
  bool push = false;  // to go by Object Push
};

struct entries_part {
  const struct entries_kind* kind = nullptr;
  bool wanted = false;
  std::vector<backup_entry> entries;
  long added = 0, replaced = 0, present = 0, left = 0, not_sent = 0;
  std::string skipped;  // why the part was not restored; "" it was
};

struct entries_job {
  bool dry_run = false;
  bool replace = false;
  entries_part parts[ENTRY_PARTS];
  const manifest_earlier* kept = nullptr;  // the backup's manifest
};

bool entries_read(entries_job* job, HFILE dir, const std::string& dir_name, unsigned wanted);
bool entries_any(const entries_job* job);
int entries_restore(entries_job* job, vorn_session* s, const cli_args* args);
std::string entries_summary(const entries_job* job);
