#include "emu/messages.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char STAT_UNREAD = '0', STAT_READ = '1', STAT_UNSENT = '2', STAT_SENT = '3';
constexpr int STORAGE_TOTAL = 30;  // the room each storage says it has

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

// The TPDU's octets: the PDU's less the centre's address before it.
size_t tpdu_octets(const char* pdu) {
  size_t centre = std::strtoul(std::string(pdu, 2).c_str(), nullptr, 16);
  return strlen(pdu) / 2 - 1 - centre;
}

int used_in(const std::string& storage) {
  int n = 0;
  for (const Stored& m : MESSAGES) n += storage == m.storage;
  return n;
}

void list(Phone* ph) {
  for (const Stored& m : MESSAGES) {
    if (ph->sms_storage != m.storage) continue;
    say(ph, "+CMGL: " + std::to_string(m.index) + "," + m.stat + ",," +
                std::to_string(tpdu_octets(m.pdu)));
    say(ph, m.pdu);
  }
  say(ph, "OK");
}

bool select(Phone* ph, const std::string& u) {
  for (const char* storage : {"SM", "ME"}) {
    if (u != std::string("AT+CPMS=\"") + storage + "\"") continue;
    ph->sms_storage = storage;
    int used = used_in(storage);
    say(ph, "+CPMS: " + std::to_string(used) + "," + std::to_string(STORAGE_TOTAL) + "," +
                std::to_string(used) + "," + std::to_string(STORAGE_TOTAL));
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
