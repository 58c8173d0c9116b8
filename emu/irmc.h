// The emulated phone's IrMC object stores: the phonebook, the calendar and
// the notes as files below the served root's telecom/, and the LUID store
// through which a client adds, changes or deletes one entry.
//
// Each store keeps, below ROOT/telecom/:
//   OBJECT          the whole object as the phone serves it (pb.vcf: vCards
//                   2.1; cal.vcs: one vCalendar 1.0 around VEVENT and VTODO
//                   entries; nt.vnt: vNotes 1.1), each entry with its
//                   X-IRMC-LUID line
//   STORE/info.log  "Field:value" lines, CR LF: Total-Records (kept in step
//                   with the object), Maximum-Records, IEL (the information
//                   exchange level: 0x10 the sync level, with the LUID store
//                   and the change counter; below IRMC_LEVEL_SYNC a level
//                   without them), HD (YES: deletes are hard), SAT (0x01:
//                   change counters are the sync anchor), DID (the database id)
//                   and IRMC-VERSION
//   STORE/luid/cc.log  the change counter, decimal digits alone; every
//                   change of the store adds one
// telecom/devinfo.txt says what the phone is and which object versions it
// sends and takes. All of these are plain files: a test plants its own.
//
// The LUID store takes a PUT of "telecom/STORE/luid/LUID.EXT" (EXT .vcf,
// .vcs, .vnt): an empty LUID adds the body as a new entry, an existing one
// replaces that entry, a PUT without a body deletes it. Only a store whose
// info.log gives the sync level has one. A body is checked as a phone checks
// what it stores (irmc_check): one entry of the store's kind, CR LF line
// ends, no blank line but the one that ends a 2.1 BASE64 value (a photo),
// the version the phone takes, its needed property, properly nested,
// at most IRMC_MAX_ENTRY bytes; an X-IRMC-LUID the client put in is dropped,
// the phone gives its own. Every change is written whole (a temporary file
// renamed into place): the object, info.log, cc.log.
//
// Results are OBEX response codes: RSP_SUCCESS, RSP_BAD_REQUEST for a body
// that does not check, RSP_NOT_FOUND for an unknown LUID, RSP_FORBIDDEN for a
// store without the sync level, RSP_ENTITY_TOO_LARGE for a body over the
// bound, RSP_DATABASE_FULL at Maximum-Records, RSP_INTERNAL_ERROR when a file
// cannot be written. A refused change leaves every file as it was.
#pragma once

#include <cstdint>
#include <string>

#include "emu/folder_server.h"

constexpr uint8_t RSP_DATABASE_FULL = 0xE0;
// The lowest IEL of a store with a LUID store and a change counter.
constexpr unsigned IRMC_LEVEL_SYNC = 0x08;
// The largest entry the phone stores.
constexpr size_t IRMC_MAX_ENTRY = 16384;
// The IrMC Application Parameters of a LUID store's answer (tag, length,
// value; the values in ASCII).
constexpr uint8_t HI_APP_PARAMETERS = 0x4C;
constexpr uint8_t IRMC_TAG_LUID = 0x01;
constexpr uint8_t IRMC_TAG_CHANGE_COUNTER = 0x02;
constexpr uint8_t IRMC_TAG_TIMESTAMP = 0x03;

struct IrmcStore {
  const char* name;       // "pb": telecom/pb/info.log, telecom/pb/luid/
  const char* object;     // "pb.vcf", below telecom/
  const char* extension;  // ".vcf": the LUID store's names
  const char* wrapper;    // "VCALENDAR": around the entries; nullptr: none
  const char* kinds[2];   // what the entries BEGIN with; nullptr for none
  const char* version;    // the VERSION the phone takes (of the wrapper when one)
  const char* needed;     // a property every entry has
};

// The change a LUID store made: the entry's LUID, the new change counter and
// when (UTC, "YYYYMMDDTHHMMSSZ").
struct IrmcChange {
  std::string luid;
  uint64_t change_counter = 0;
  std::string timestamp;
};

// The store named "pb", "cal" or "nt"; nullptr for another name.
const IrmcStore* irmc_store_named(const std::string& name);
// The store and LUID of a LUID-store name ("telecom/pb/luid/.vcf": pb, "");
// false for any other name.
bool irmc_luid_path(const std::string& name, const IrmcStore** store, std::string* luid);
// Whether the store's info.log gives the sync level.
bool irmc_has_luid_store(const std::string& root, const IrmcStore* store);
// "" when `body` is one entry the phone stores, with `entry` its lines as
// stored (CR LF, without X-IRMC-LUID, without the wrapper); else why not.
std::string irmc_check(const IrmcStore* store, const std::string& body, std::string* entry);
// Adds (empty LUID) or replaces the entry of a PUT; the code, `done` filled
// on success.
uint8_t irmc_put(const std::string& root, const IrmcStore* store, const std::string& luid,
                 const std::string& body, IrmcChange* done);
// The store whose entries `body` holds, by its first line (BEGIN:VCARD,
// BEGIN:VCALENDAR, BEGIN:VNOTE); nullptr for another.
const IrmcStore* irmc_store_of(const std::string& body);
// Deletes the entry of that LUID; the code, `done` filled on success.
uint8_t irmc_delete(const std::string& root, const IrmcStore* store, const std::string& luid,
                    IrmcChange* done);
// The Application Parameters header of a change: LUID, change counter,
// timestamp.
std::string irmc_app_parameters(const IrmcChange& done);
