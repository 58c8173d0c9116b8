// Fuzzes the reading of stored short messages: the first byte as the
// +CMGL status, the rest as the PDU's octets (written as hex, as the phone
// sends them). Whatever the octets, a PDU either decodes with no reason or
// fails with one; the hex and the status are kept as given; every text is
// well-formed UTF-8; a long message's part number is within its count. The
// joining of the message with its own copies and with its cut halves puts
// every message in exactly one group, a group's missing parts and members
// together being its count.
#include <cstdint>
#include <string>
#include <vector>

#include "common/text/pdu.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string hex_of(const uint8_t* data, size_t size) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(DIGITS[data[i] >> 4]);
    hex.push_back(DIGITS[data[i] & 0x0F]);
  }
  return hex;
}

void check_message(const pdu_message& m, const std::string& hex, int status) {
  check(m.hex == hex, "the hex not kept");
  check(m.status == status || (m.status == PDU_STATUS_UNKNOWN && (status < 0 || status > 3)),
        "the status not kept", m.status, status);
  check(m.ok == m.reason.empty(), "a reason and success disagree");
  check(utf8(m.text) && utf8(m.address.text) && utf8(m.centre.text), "a text is not UTF-8");
  if (m.ok && m.part_of_many)
    check(m.part_number >= 1 && m.part_number <= m.part_count, "a part beyond its count",
          m.part_number, m.part_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int status = data[0] % 6 - 1;  // -1 to 4: beyond the four named ones too
  std::vector<std::string> hexes = {hex_of(data + 1, size - 1), hex_of(data + 1, size - 1),
                                    hex_of(data + 1, (size - 1) / 2)};
  std::vector<pdu_message> messages(hexes.size());
  for (size_t i = 0; i < hexes.size(); ++i) {
    pdu_decode(hexes[i], status, &messages[i]);
    check_message(messages[i], hexes[i], status);
  }
  std::vector<int> seen(messages.size());
  for (const pdu_group& g : pdu_join(messages)) {
    check(!g.members.empty(), "an empty group");
    for (size_t i : g.members) {
      check(i < messages.size(), "a member beyond the messages", static_cast<long>(i));
      ++seen[i];
    }
    const pdu_message& first = messages[g.members[0]];
    if (first.ok && first.part_of_many)
      check(g.members.size() + g.missing.size() == static_cast<size_t>(first.part_count),
            "members and gaps are not the count", static_cast<long>(g.members.size()),
            static_cast<long>(g.missing.size()));
    check(utf8(g.text), "a joined text is not UTF-8");
  }
  for (int n : seen) check(n == 1, "a message not in exactly one group", n);
  return 0;
}
