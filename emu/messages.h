// The emulated phone's stored short messages, in PDU mode only, as the
// phones that have no text mode keep them:
//   AT+CMGF=0      OK; AT+CMGF=1 (text mode) ERROR
//   AT+CPMS=?      the two storages, "SM" (the SIM) and "ME" (the phone)
//   AT+CPMS="XX"   selects one for reading: +CPMS: used,total, OK
//   AT+CMGL=4      every message of the selected storage, each a line
//                  "+CMGL: index,stat,,length" and its PDU in hex, then OK;
//                  ERROR before AT+CMGF=0 came. Listing changes nothing:
//                  an unread message stays unread (stat 0) for the next
//                  listing, as a read with AT+CMGR would not.
// "SM" holds a read and an unread message and the two parts of a long one,
// stored in reverse order; "ME" an alphanumeric sender's, one in UCS-2 with
// an emoji, a sent and an unsent one. --stored-message STORAGE,STAT,HEX
// adds one more as given (a PDU that lies too), indexes from 100 on;
// --messages N adds N made-up valid deliveries to "ME" after those (7-bit
// text, an international sender, every fifth unread), for the memory of
// a backup of many.
// --no-messages answers ERROR to all of these, as a phone without messages
// does.
#pragma once

#include <string>

#include "emu/phone.h"

// Answers a message command; false when `u` (in capitals) is none.
bool messages_command(Phone* ph, const std::string& u);
