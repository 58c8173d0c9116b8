#include "emu/messages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char STAT_UNREAD = '0', STAT_READ = '1', STAT_UNSENT = '2', STAT_SENT = '3';
constexpr int STORAGE_TOTAL = 30;  // the room each storage says it has, at least

struct Stored {
  const char* storage;
  int index;
  char stat;
  const char* pdu;
};

const Stored MESSAGES[] = {
    {"SM", 1, STAT_READ,
     "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37"},
    {"SM", 2, STAT_UNREAD,
     "0791947101670000040BA11007214365F700003221133295850A2150797A5CD6816A9B3268C37BAF373ED00685"
     "DF00F39B1468D3DB50362F"},
    {"SM", 3, STAT_READ,
     "0791947101670000440D91945111325476F80000421020304050401B0500032A0202C26E32888E4ECF41747419"
     "342F8FDF6EB20B"},
    {"SM", 4, STAT_READ,
     "0791947101670000440D91945111325476F80000421020304050401F0500032A0201A8E8F41C949E83E8E832C8"
     "9C96CFE92074986D668100"},
    {"ME", 1, STAT_UNREAD,
     "0791947101670000040BD0CDBC30EC5E0300004210203040504009C337B90C8AC96634"},
    {"ME", 2, STAT_READ,
     "0791447758100650040C9144770009103200081260102100004012004800690020D83DDE00002000FC006E00"
     "EF"},
    {"ME", 3, STAT_SENT, "0011050B915155214365F70000A70CD37219947FD741613A0807"},
    {"ME", 4, STAT_UNSENT, "00010007A1301032F40000056479D84C07"},
};

constexpr int EXTRA_FIRST_INDEX = 100;  // --stored-message's indexes, then --messages'

// --messages N: made-up deliveries, each a valid SMS-DELIVER (TS 23.040)
// in the GSM 7-bit default alphabet (TS 23.038), from an international
// sender of its own, time-stamped a minute apart in UTC+1.
constexpr char GENERATED_STORAGE[] = "ME";
constexpr char CENTRE[] = "0791447758100650";  // +447785016005, international
constexpr uint8_t FIRST_OCTET_DELIVER = 0x04;  // SMS-DELIVER, no more messages waiting
constexpr uint8_t TYPE_INTERNATIONAL = 0x91;
constexpr uint8_t PID_PLAIN = 0x00;
constexpr uint8_t DCS_GSM7 = 0x00;
constexpr char SENDER_PREFIX[] = "4917";  // then 8 digits of the message's number
constexpr int SENDER_NUMBER_DIGITS = 8;
constexpr int ZONE_QUARTERS = 4;  // UTC+1
constexpr int STAMP_YEAR = 26, STAMP_MONTH = 3, STAMP_DAYS = 28;
constexpr int SEPTET_BITS = 7;
constexpr int UNREAD_EVERY = 5;  // every fifth one is unread

std::string hex_octet(unsigned v) {
  char text[3];
  snprintf(text, sizeof text, "%02X", v & 0xFF);
  return text;
}

// Two decimal digits as TS 23.040 writes them: the tens in the low nibble.
std::string swapped(int two_digits) {
  return hex_octet(static_cast<unsigned>((two_digits % 10) << 4 | two_digits / 10));
}

// The text's septets packed low bit first (its characters are all in the
// basic set where GSM and ASCII agree: letters, digits, space, ':').
std::string packed(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    acc |= static_cast<unsigned>(c & 0x7F) << bits;
    bits += SEPTET_BITS;
    while (bits >= 8) {
      out += hex_octet(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out += hex_octet(acc);
  return out;
}

std::string generated_pdu(long n, long of) {
  char digits[32];
  snprintf(digits, sizeof digits, "%s%0*ld", SENDER_PREFIX, SENDER_NUMBER_DIGITS, n);
  std::string sender = digits;
  std::string pdu = std::string(CENTRE) + hex_octet(FIRST_OCTET_DELIVER) +
                    hex_octet(static_cast<unsigned>(sender.size())) +
                    hex_octet(TYPE_INTERNATIONAL);
  for (size_t i = 0; i < sender.size(); i += 2) {
    char lo = sender[i], hi = i + 1 < sender.size() ? sender[i + 1] : 'F';
    pdu += std::string(1, hi) + lo;
  }
  pdu += hex_octet(PID_PLAIN) + hex_octet(DCS_GSM7);
  // The n-th minute of the month, its second n % 60.
  pdu += swapped(STAMP_YEAR) + swapped(STAMP_MONTH) +
         swapped(static_cast<int>(1 + n / (24 * 60) % STAMP_DAYS)) +
         swapped(static_cast<int>(n / 60 % 24)) + swapped(static_cast<int>(n % 60)) +
         swapped(static_cast<int>(n % 60)) + swapped(ZONE_QUARTERS);
  std::string text = "Message " + std::to_string(n) + " of " + std::to_string(of) +
                     ": see you at 10";
  return pdu + hex_octet(static_cast<unsigned>(text.size())) + packed(text);
}

// The TPDU's octets: the PDU's less the centre's address before it (0 for
// a PDU too short to have one: --stored-message gives any text).
size_t tpdu_octets(const std::string& pdu) {
  size_t centre = pdu.size() < 2 ? 0 : std::strtoul(pdu.substr(0, 2).c_str(), nullptr, 16);
  size_t octets = pdu.size() / 2;
  return octets < centre + 1 ? 0 : octets - 1 - centre;
}

void entry(Phone* ph, int index, char stat, const std::string& pdu) {
  say(ph, "+CMGL: " + std::to_string(index) + "," + stat + ",," + std::to_string(tpdu_octets(pdu)));
  say(ph, pdu);
}

// --stored-message "ME,1,HEX": its storage, status and PDU; false when malformed.
bool extra(const std::string& given, std::string* storage, char* stat, std::string* pdu) {
  size_t a = given.find(','), b = a == std::string::npos ? a : given.find(',', a + 1);
  if (b == std::string::npos || b != a + 2) return false;
  *storage = given.substr(0, a);
  *stat = given[a + 1];
  *pdu = given.substr(b + 1);
  return true;
}

int used_in(const Phone* ph, const std::string& storage) {
  int n = 0;
  for (const Stored& m : MESSAGES) n += storage == m.storage;
  std::string where, pdu;
  char stat;
  for (const std::string& given : ph->opt.stored_messages)
    n += extra(given, &where, &stat, &pdu) && where == storage;
  if (storage == GENERATED_STORAGE) n += static_cast<int>(ph->opt.generated_messages);
  return n;
}

void list(Phone* ph) {
  for (const Stored& m : MESSAGES) {
    if (ph->sms_storage == m.storage) entry(ph, m.index, m.stat, m.pdu);
  }
  int index = EXTRA_FIRST_INDEX;
  std::string where, pdu;
  char stat;
  for (const std::string& given : ph->opt.stored_messages)
    if (extra(given, &where, &stat, &pdu) && where == ph->sms_storage) entry(ph, index++, stat, pdu);
  long made = ph->sms_storage == GENERATED_STORAGE ? ph->opt.generated_messages : 0;
  for (long n = 1; n <= made; ++n)
    entry(ph, index++, n % UNREAD_EVERY == 0 ? STAT_UNREAD : STAT_READ, generated_pdu(n, made));
  say(ph, "OK");
}

bool select(Phone* ph, const std::string& u) {
  for (const char* storage : {"SM", "ME"}) {
    if (u != std::string("AT+CPMS=\"") + storage + "\"") continue;
    ph->sms_storage = storage;
    int used = used_in(ph, storage);
    int total = std::max(STORAGE_TOTAL, used);  // --messages may fill more than the room
    say(ph, "+CPMS: " + std::to_string(used) + "," + std::to_string(total) + "," +
                std::to_string(used) + "," + std::to_string(total));
    say(ph, "OK");
    return true;
  }
  return false;
}

}  // namespace

bool messages_command(Phone* ph, const std::string& u) {
  if (u.rfind("AT+CMG", 0) != 0 && u.rfind("AT+CPMS", 0) != 0) return false;
  if (ph->opt.no_messages) {
    say(ph, "ERROR");
  } else if (u == "AT+CMGF=0") {
    ph->sms_pdu_mode = true;
    say(ph, "OK");
  } else if (u == "AT+CPMS=?") {
    say(ph, "+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")");
    say(ph, "OK");
  } else if (select(ph, u)) {
  } else if (u == "AT+CMGL=4" && ph->sms_pdu_mode) {
    list(ph);
  } else {
    say(ph, "ERROR");  // text mode, a read that would mark, a delete: none here
  }
  return true;
}
