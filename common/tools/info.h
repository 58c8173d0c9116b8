// What a phone is and holds, for vorn_info: its identity, battery and
// signal from the AT dialogue before the switch into OBEX mode, and its
// memory and name rules from the capability object (x-obex/capability) in
// OBEX mode, or on Ericsson phones from AT*EMEM when the capability gives
// no memory.
//
// Every value is optional: a phone that answers a command with ERROR, with
// nothing in time, or with a line that does not read, leaves its has_ flag
// false; nothing is guessed. A phone may lie, so each value is bounded: a
// text at most INFO_TEXT_MAX bytes (control characters dropped), at most
// INFO_MEMORY_MAX memories, the capability object at most
// MAX_LISTING_BYTES (session.h); a capability that is malformed or larger
// gives no value at all, and changes nothing else.
//
// The capability object (OBEX) holds its memories as
//   <Capability><General>...
//     <Memory><MemType>DEV</MemType><Free>1048576</Free><Used>3145728</Used>
//       <FileNLen>64</FileNLen><CaseSenN/></Memory> ...
// where FileNLen is the longest name the memory takes and CaseSenN, when
// present, says that it tells names apart by case (else it folds case).
// AT*EMEM answers "*EMEM: FREE,TOTAL" in bytes for the phone's memory.
//
// Results:
//   info_askModem     in AT command mode (the set-up's hook before the
//                     switch: session.h before_switch): asks AT+CGMI,
//                     AT+CGMM, AT+CGMR, AT+CGSN, AT+CBC, AT+CSQ and, when
//                     `emem`, AT*EMEM, each once, into *out. VR_OK whatever
//                     the phone answered; VR_INTERRUPTED or VR_LINE_LOST
//                     when the dialogue cannot go on (what came is kept)
//   info_readCapability  true when `xml` is a well-formed capability
//                     object within the bounds: its memories appended to
//                     out->memory (out->capability set); false, *out
//                     untouched, otherwise
//   info_readEmem     true for an "*EMEM: FREE,TOTAL" line (FREE at most
//                     TOTAL): one memory "ME" appended, from_emem set
//   info_text         a phone's text as it may be shown: control
//                     characters dropped, blanks around it and a leading
//                     "+CGMI: " (the command's name) cut, at most
//                     INFO_TEXT_MAX bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/session/session.h"

inline constexpr size_t INFO_TEXT_MAX = 128;
inline constexpr size_t INFO_MEMORY_MAX = 64;
inline constexpr int INFO_SIGNAL_UNKNOWN = 99;  // +CSQ's "not known"
inline constexpr int INFO_SIGNAL_MAX = 31;
inline constexpr int INFO_BATTERY_MAX = 100;
inline constexpr uint32_t INFO_COMMAND_WAIT_MS = 2000;

struct info_memory {
  std::string type;  // MemType ("DEV", "MMC"), "" when none given
  bool has_free = false;
  uint64_t free = 0;
  bool has_used = false;
  uint64_t used = 0;
  bool has_name_limit = false;
  uint32_t name_limit = 0;      // FileNLen
  bool case_sensitive = false;  // CaseSenN was there
  bool from_emem = false;
};

struct phone_info {
  bool has_maker = false, has_model = false, has_revision = false, has_serial = false;
  std::string maker, model, revision, serial;
  bool has_battery = false;
  int battery_connection = 0;  // +CBC's first value: 0 on battery, 1 charging, ...
  int battery_percent = 0;
  bool has_signal = false;
  int signal = 0;  // +CSQ's rssi, 0..31
  int signal_dbm = 0;  // -113 + 2 * rssi
  bool capability = false;  // a capability object was read
  std::vector<info_memory> memory;
};

int info_askModem(vorn_session* s, bool emem, phone_info* out);
bool info_readCapability(const std::string& xml, phone_info* out);
bool info_readEmem(const std::string& line, phone_info* out);
std::string info_text(const std::string& line);
