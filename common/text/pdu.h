// Short messages as a phone stores them in PDU mode (AT+CMGF=0): the hex
// text of one +CMGL entry read into a record, and the parts of a long
// message joined.
//
// A stored PDU is the service centre's address (its length in octets first,
// 0 for none) and then the message itself: an SMS-DELIVER (one received) or
// an SMS-SUBMIT (one written on the phone, sent or not). The first octet's
// low two bits say which. A DELIVER carries the sender, the protocol id, the
// data coding and the service centre's time stamp; a SUBMIT carries a
// message reference, the recipient, the protocol id, the data coding and a
// validity period of 0, 1 or 7 octets. Both end with the user data length
// and the user data, with a user data header first when the first octet
// says so.
//
// The data coding gives the alphabet: the GSM 7-bit default alphabet
// (septets packed into octets; an escape septet reaches the extension
// table, '€' '[' and the like), 8-bit data (kept as bytes), or UCS-2 (UTF-16
// code units, surrogate pairs as one character). Texts come out as UTF-8. A
// user data header's concatenation element (8-bit or 16-bit reference)
// marks a message as one part of several; pdu_join puts them together.
//
// Everything in a PDU comes from the phone and may lie: each length and
// count is checked against the octets that are there and the standard's
// bounds before it is used, so a malformed or cut PDU is a result with a
// reason, never a read past the end.
//
// Results:
//   pdu_decode     true with *m filled; false when the PDU does not decode:
//                  m->reason says why, m->hex and m->status are kept, the
//                  other fields hold what was read before the fault.
//   pdu_join       the messages as a reader sees them: each part of a long
//                  message in its group, in part order, with the part
//                  numbers that are missing; every other message (one that
//                  did not decode too) a group of its own. Every input
//                  message is in exactly one group, in the order of first
//                  appearance.
//   pdu_statusName "unread", "read", "unsent", "sent"; "unknown" otherwise
//   pdu_kindName   "deliver", "submit"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The status of a stored message as +CMGL gives it in PDU mode.
enum pdu_status : int {
  PDU_STATUS_UNKNOWN = -1,
  PDU_STATUS_UNREAD = 0,
  PDU_STATUS_READ = 1,
  PDU_STATUS_UNSENT = 2,
  PDU_STATUS_SENT = 3,
};

enum pdu_kind : int { PDU_DELIVER, PDU_SUBMIT };

enum pdu_alphabet : int { PDU_GSM7, PDU_8BIT, PDU_UCS2 };

// Type of number (bits 6-4 of the type-of-address octet).
enum pdu_number_type : int {
  PDU_NUMBER_UNKNOWN = 0,
  PDU_NUMBER_INTERNATIONAL = 1,
  PDU_NUMBER_NATIONAL = 2,
  PDU_NUMBER_NETWORK = 3,
  PDU_NUMBER_SUBSCRIBER = 4,
  PDU_NUMBER_ALPHANUMERIC = 5,
  PDU_NUMBER_ABBREVIATED = 6,
  PDU_NUMBER_RESERVED = 7,
};

struct pdu_address {
  bool given = false;
  int type = PDU_NUMBER_UNKNOWN;
  // Digits ('+' first for an international number; '*', '#', 'a'-'c' as
  // the semi-octets give them), or the name of an alphanumeric sender.
  std::string text;
};

// The service centre's time stamp: local time of the centre and its zone.
struct pdu_time {
  bool given = false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int zone_minutes = 0;  // east of UTC; a multiple of 15
};

struct pdu_message {
  std::string hex;  // the PDU as the phone gave it
  int status = PDU_STATUS_UNKNOWN;
  bool ok = false;
  std::string reason;  // why it did not decode; "" when ok
  int kind = PDU_DELIVER;
  pdu_address centre;
  pdu_address address;  // the sender of a DELIVER, the recipient of a SUBMIT
  int reference = 0;    // a SUBMIT's message reference
  int protocol = 0;
  int coding = 0;  // the data coding scheme octet
  int alphabet = PDU_GSM7;
  pdu_time time;  // a DELIVER's; not given for a SUBMIT
  // One part of a long message: its reference (8 or 16 bits), count and
  // number (1 up to count).
  bool part_of_many = false;
  bool wide_reference = false;
  int part_reference = 0, part_count = 0, part_number = 0;
  std::string text;  // UTF-8, for GSM 7-bit and UCS-2
  std::string data;  // the bytes of 8-bit data
};

struct pdu_group {
  std::vector<size_t> members;  // indexes into the messages, in part order
  std::vector<int> missing;     // part numbers none of the members carries
  std::string text;             // the members' texts joined
  std::string data;             // the members' 8-bit data joined
};

bool pdu_decode(const std::string& hex, int status, pdu_message* m);
std::vector<pdu_group> pdu_join(const std::vector<pdu_message>& messages);
const char* pdu_statusName(int status);
const char* pdu_kindName(int kind);
