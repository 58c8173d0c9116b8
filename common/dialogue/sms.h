// The phone's stored short messages, read in AT command mode (before the
// switch into OBEX mode) in PDU mode, without changing any of them:
//   AT+CMGF=0          PDU mode
//   AT+CPMS=?          the storages; the first list of the answer is the
//                      ones that can be read ("SM", "ME", ...)
//   AT+CPMS="XX"       per storage: select it for reading
//   AT+CMGL=4          every message of it: "+CMGL: index,stat,[alpha],
//                      length" each followed by its PDU line, then OK
// AT+CMGR is never sent (it marks an unread message read) and nothing is
// deleted. AT+CMGL=4 is the one read: TS 27.005 allows a phone to mark a
// listed unread message read too, and nothing in the AT dialogue can undo
// that; the status each entry carries is the one the listing gave, the
// status from before this reading, so a backup keeps "unread" either way.
// The emulated phone keeps listed messages unread. The PDUs are kept as
// the phone sent them; common/text/pdu.h decodes them.
//
// What the phone says is bounded: a line of at most SMS_LINE_LIMIT bytes
// (the longest PDU in hex and its line end), SMS_MAX_STORAGES storages,
// SMS_MAX_ENTRIES messages in all (a bound on the listing's
// length, with sms_readEach not on what is held), each answer awaited at most
// SMS_LINE_WAIT_MS between lines. A storage whose listing breaks off keeps
// the entries read before, with the storage's note saying why.
//
// Results:
//   sms_read   VR_OK with *out filled: out->refused false and the entries
//              of every storage that listed (a storage that refused or
//              broke off has a note); out->refused true with out->reason
//              when the phone refused PDU mode or the storage question
//              (a phone without messages: no entries, nothing else asked).
//              VR_INTERRUPTED or VR_LINE_LOST end it at once, *out holding
//              what came before.
//   sms_readEach  as sms_read, but each entry goes to `each` as soon as it
//              is whole (its PDU line came, or the next line showed that
//              none would) instead of into out->entries, which stays
//              empty: a reader that keeps nothing holds one entry at a
//              time, however many the phone lists.
//   sms_parseStorages  the storage names of a "+CPMS: (...),..." answer's
//              first list; empty when it does not parse
//   sms_parseEntry     true with *index, *status, *length from a "+CMGL:"
//              line; false for any other line or numbers out of range
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/serial/v24.h"

constexpr uint32_t SMS_LINE_LIMIT = 2 * 176 + 8;
constexpr size_t SMS_MAX_STORAGES = 8;
constexpr size_t SMS_MAX_ENTRIES = 10000;
constexpr uint32_t SMS_LINE_WAIT_MS = 8000;
constexpr size_t SMS_STORAGE_NAME_MAX = 4;

struct sms_entry {
  std::string storage;
  int index = 0;
  int status = 0;  // as +CMGL gave it (0 unread, 1 read, 2 unsent, 3 sent)
  int length = 0;  // the TPDU's octets as +CMGL gave them
  std::string pdu;
  std::string note;  // "" or why the entry is in doubt (a length that disagrees)
};

struct sms_storage_note {
  std::string storage;
  std::string note;
};

struct sms_listing {
  bool refused = false;
  std::string reason;
  std::vector<std::string> storages;
  std::vector<sms_entry> entries;
  std::vector<sms_storage_note> notes;
};

using sms_each = void (*)(void* context, const sms_entry& entry);

int sms_read(v24_port* port, sms_listing* out);
int sms_readEach(v24_port* port, sms_listing* out, sms_each each, void* context);
std::vector<std::string> sms_parseStorages(const std::string& line);
bool sms_parseEntry(const std::string& line, int* index, int* status, int* length);
