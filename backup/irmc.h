// vorn_backup's contacts, calendar and notes: the phone's IrMC objects kept
// in the backup folder, each as the phone gave it and one file per entry.
//
// irmc_keep connects the session again with the Target IRMC-SYNC (a
// DISCONNECT, the port closed, the set-up once more without the hook that
// read the messages) and, for each wanted part in turn (contacts,
// calendar, notes):
//   1. GET telecom/STORE/info.log (its DID is the database id) and
//      telecom/STORE/luid/cc.log (the change counter: decimal digits alone,
//      blanks around them allowed; anything else is no counter);
//   2. when the counter and the database id are the ones the last run's
//      manifest recorded and the kept object is there, the object is not
//      fetched: the entry files are made again from the kept copy;
//      otherwise GET telecom/pb.vcf (cal.vcs, nt.vnt) into DIR/contacts/pb.vcf
//      (calendar/cal.vcs, notes/nt.vnt), as the phone gave it;
//   3. the object split into its entries (common/text/vcard.h), each into
//      DIR/contacts/cards/NAME.vcf (calendar/entries/NAME.vcs,
//      notes/entries/NAME.vnt; a calendar entry inside its VCALENDAR): NAME
//      the entry's X-IRMC-LUID when vcard_plainLuid says it may be a file
//      name and no earlier entry took it, otherwise its 1-based index in
//      four digits ("0001", then "0001-2" and on should a LUID have taken
//      that); an entry that does not parse is kept as given in NAME.raw.
//      The phone is outside input: no name it gives becomes a path.
// telecom/devinfo.txt goes into DIR/devinfo.txt once, before the parts.
// While each object comes, the job's progress line shows it as vorn_get
// shows a file, named by the part: "devinfo.txt", "contacts info.log",
// "contacts cc.log", "contacts pb.vcf" with its bytes and the total the
// phone gave; the line is cleared once the answer is in, so before any
// "ERR: " line.
// Entry files of earlier runs whose entries are gone stay where they are:
// the manifest lists what this run found.
//
// A phone that refuses the Target (any refusal of the CONNECT) has no IrMC:
// every wanted part is "skipped" with why. An object the phone has not
// (404) skips its part; another refusal fails it; the next part goes on.
// A line lost, an interrupt or an answer that ends the session fails the
// part it came in and leaves the later ones unreached. Every file is
// written beside its place and renamed into it; the folders are reached
// by handle. After each part `after_part` lets the caller write its
// manifest.
//
// Results:
//   irmc_lastRun  fills each part's last_counter and last_database_id from
//                 the last run's manifest (the file `manifest_name` of DIR),
//                 read before this run writes its own: the part's
//                 "change_counter" and "database_id" on the part's line, as
//                 vorn_backup writes them for a part done; only values of 1
//                 to 64 characters of [A-Za-z0-9_-] (anything else, or no
//                 manifest, is none)
//   irmc_keep     VR_OK when every wanted part is done or skipped; else
//                 VR_FAILED (a part failed, after its "ERR: " line) or the
//                 result that ended the session (VR_LINE_LOST,
//                 VR_INTERRUPTED, ...). The parts' states, counts, counters
//                 and database ids, the items and the counts of objects
//                 fetched and unchanged are in the job, also on failure.
//                 The session is left connected to IrMC, or closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "common/os/os.h"
#include "common/session/session.h"

constexpr int IRMC_PARTS = 3;  // contacts, calendar, notes

struct irmc_item {
  const char* kind;  // "contact", "calendar", "note"; "irmc" for an object
  std::string path;  // relative to DIR
  uint64_t size;
  std::string sha256;
};

struct irmc_part {
  const char* name = nullptr;  // "contacts", "calendar", "notes"
  bool wanted = false;
  std::string state;  // "done", "skipped", "failed"; "" not reached
  std::string why;
  long count = 0;                              // entries kept
  bool unchanged = false;                      // its object kept from the last run, not fetched
  std::string change_counter;                  // cc.log's, "" when the phone gave none
  std::string database_id;                     // info.log's DID, "" none
  std::string last_counter, last_database_id;  // the last run's
};

struct irmc_job {
  HFILE folder = 0;  // DIR
  std::string dir;
  irmc_part parts[IRMC_PARTS];  // contacts, calendar, notes: irmc_lastRun names them
  std::vector<irmc_item> items;
  long fetched = 0, unchanged = 0;  // whole objects
  uint64_t bytes = 0;
  void (*after_part)(void* context) = nullptr;
  void* context = nullptr;
  // The run's progress line (none when null or not enabled): each GET
  // draws it and clears it when its answer is in.
  progress_run* line = nullptr;
  progress_meter* meter = nullptr;
};

void irmc_lastRun(irmc_job* job, const char* manifest_name);
int irmc_keep(vorn_session* s, const cli_args* args, irmc_job* job);
