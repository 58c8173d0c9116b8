// Fuzzes the reading of a listing: any bytes, split at points the input
// chooses into Body and End-of-Body headers of response packets, fed
// through listing_feedPacket (and so Expat and the entry model) to vorn_ls's
// reader, which prints the entries, in a UTF-8 or a single-byte local code
// set; and to a reader that checks every entry the model gives and to
// vorn_get -r's collector, which must take the same entries but the parent
// folder and those without a name; fed whole, the same bytes give the same
// entries as in their pieces. No document type declaration ever reaches
// the parser, so no entity the listing declares is expanded.
//
// Input:
//   byte 0      bit 0: the local code set (0 UTF-8, 1 ISO-8859-1)
//   byte 1      the number of chosen pieces (low 5 bits)
//   2 bytes a piece: its length, then flags (bit 0 End-of-Body instead of
//               Body, bit 1 the piece starts a new packet, bit 2 a
//               Connection Id header goes before it)
//   the rest    the last pieces: Body headers of at most REST_PIECE bytes,
//               the last of them End-of-Body, in the final SUCCESS packet
// A parse error ends the feeding, as it ends vorn_ls's listing.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/text/codepage.h"
#include "common/tools/listing.h"
#include "fuzz/fuzz_check.h"
#include "ls/lister.h"
#include "tests/support/wire.h"

namespace {

constexpr size_t REST_PIECE = 2000;
enum PieceFlag : uint8_t { FLAG_END = 0x01, FLAG_NEW_PACKET = 0x02, FLAG_OTHER_HEADER = 0x04 };
constexpr unsigned FAILURE_TEXT_SIZE = 256;

const char* const UTF8_LOCALE = "C.UTF-8";
const char* single_byte_locale = "en_US.ISO-8859-1";

// The packets of one listing, as their headers; whole packets once built.
struct Listing {
  std::vector<std::string> packets;  // the headers of each packet

  void new_packet() { packets.emplace_back(); }
  void header(uint8_t hi, const uint8_t* data, size_t n) {
    std::string h = wire::header(hi, std::string(reinterpret_cast<const char*>(data), n));
    if (packets.empty() || wire::HEAD_LEN + packets.back().size() + h.size() > wire::MAX_PACKET)
      new_packet();
    packets.back() += h;
  }
  void connection_id() {
    if (packets.empty()) new_packet();
    packets.back() += wire::header_u32(wire::HI_CONNECTION_ID, 1);
  }
  // The packets as received: CONTINUE, the last one SUCCESS.
  std::vector<std::vector<uint8_t>> finish() {
    if (packets.empty()) new_packet();
    std::vector<std::vector<uint8_t>> whole;
    for (size_t i = 0; i < packets.size(); ++i) {
      std::string p = wire::packet(i + 1 == packets.size() ? wire::RSP_SUCCESS : wire::RSP_CONTINUE,
                                   packets[i]);
      whole.emplace_back(p.begin(), p.end());
    }
    return whole;
  }
};

std::vector<std::vector<uint8_t>> split(const uint8_t* data, size_t size) {
  Listing l;
  size_t at = 2;
  size_t pieces = size > 1 ? data[1] & 0x1F : 0;
  for (size_t i = 0; i < pieces && at + 2 <= size; ++i) {
    size_t n = data[at];
    uint8_t flags = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    if (flags & FLAG_NEW_PACKET) l.new_packet();
    if (flags & FLAG_OTHER_HEADER) l.connection_id();
    l.header(flags & FLAG_END ? wire::HI_END_OF_BODY : wire::HI_BODY, data + at, n);
    at += n;
  }
  l.new_packet();
  do {
    size_t n = size > at ? size - at : 0;
    if (n > REST_PIECE) n = REST_PIECE;
    bool last = at + n >= size;
    l.header(last ? wire::HI_END_OF_BODY : wire::HI_BODY, data + at, n);
    at += n;
  } while (at < size);
  return l.finish();
}

void use_locale(bool single_byte) {
  if (!setlocale(LC_ALL, single_byte ? single_byte_locale : UTF8_LOCALE)) fail("setlocale");
  cp_set_local_codeset();
}

bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// What the model promises of every entry it gives.
void check_entry(const listing_entry& e) {
  check(!e.parent || e.folder, "a parent that is no folder");
  const listing_size& size = e.size;
  check(size.given || (size.text.empty() && !size.plain), "a size not given but kept");
  check(!size.plain || all_digits(size.text), "a plain size that is not all digits");
  if (size.plain) {
    size_t zeros = size.text.find_first_not_of('0');
    std::string digits = zeros == std::string::npos ? "0" : size.text.substr(zeros);
    check(std::to_string(size.bytes) == digits, "a plain size of another value");
  }
  const listing_time& t = e.modified;
  if (t.given) {
    check(t.text.size() == (t.utc ? 16u : 15u), "a time of another length");
    check(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31, "a date out of range");
    check(t.hour <= 23 && t.minute <= 59 && t.second <= 60 && t.hour >= 0 && t.minute >= 0 &&
              t.second >= 0 && t.year >= 0,
          "a time out of range");
  }
}

struct Checked {
  size_t contents = 0;             // entries but the parent folder and the nameless
  std::vector<std::string> names;  // of every entry, in order
};

void check_into(void* context, const listing_entry* entry) {
  check_entry(*entry);
  auto* c = static_cast<Checked*>(context);
  if (!entry->parent && !entry->name.empty()) ++c->contents;
  c->names.push_back(entry->name);
}

// The body bytes of the packets, and whether an End-of-Body comes before
// the last piece (the parser is then told the end early).
std::string body_of(const std::vector<std::vector<uint8_t>>& packets, bool* early_end) {
  std::string body;
  *early_end = false;
  for (size_t i = 0; i < packets.size(); ++i) {
    std::string p(packets[i].begin(), packets[i].end());
    wire::Walk w = wire::walk(p);
    for (size_t k = 0; k < w.headers.size(); ++k) {
      const wire::Header& h = w.headers[k];
      if (h.hi != wire::HI_BODY && h.hi != wire::HI_END_OF_BODY) continue;
      bool last = i + 1 == packets.size() && k + 1 == w.headers.size();
      if (h.hi == wire::HI_END_OF_BODY && !last) *early_end = true;
      body += h.value;
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) fail("/dev/null");
  if (!setlocale(LC_ALL, UTF8_LOCALE)) fail("no locale C.UTF-8");
  if (!setlocale(LC_ALL, single_byte_locale)) {
    // Still a single-byte code set (ASCII), only a poorer one.
    fprintf(stderr, "fuzz_listing: no locale %s, using C\n", single_byte_locale);
    single_byte_locale = "C";
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_locale(size > 0 && (data[0] & 1));
  std::vector<std::vector<uint8_t>> packets = split(data, size);

  listing_reader ls;
  listing_reader checking;
  listing_reader tree;
  Checked checked;
  std::vector<listing_entry> collected;
  check(ls_beginListing(&ls) == 0 && ls.parser != nullptr, "ls_beginListing");
  check(listing_beginReading(&checking, check_into, nullptr, &checked) == 0, "beginReading");
  check(listing_begin(&tree, &collected) == 0, "listing_begin");
  int r = 0;
  std::vector<uint8_t> last;
  for (auto& bytes : packets) {
    // Exactly the packet's bytes, as received, so a read past len is caught.
    last = bytes;
    obex_packet p{static_cast<uint32_t>(last.size()), static_cast<uint32_t>(last.size()),
                  last.data()};
    r = listing_feedPacket(&ls, &p);
    check(r == 0 || r == -1, "listing_feedPacket's result");
    check(listing_feedPacket(&checking, &p) == r && listing_feedPacket(&tree, &p) == r,
          "readers of the same packets disagree");
    if (r != 0) break;
  }
  // The packets built here are whole, so only the parser can refuse a piece.
  check((r == -1) == !listing_error(&ls).empty(), "parse error not kept");
  if (r == 0) {
    r = listing_finish(&ls);
    check(listing_finish(&checking) == r && listing_finish(&tree) == r, "finish disagrees");
  }
  check(collected.size() == checked.contents, "-r collected other entries");
  for (const listing_reader* reader : {&ls, &checking, &tree})
    check(!reader->declared_entity, "an entity declaration reached the parser");
  // The same bytes in one piece give the same entries: wherever the pieces
  // were cut (inside the document type declaration too), nothing changes.
  bool early_end = false;
  std::string body = body_of(packets, &early_end);
  if (r == 0 && !early_end) {
    listing_reader whole;
    Checked at_once;
    check(listing_beginReading(&whole, check_into, nullptr, &at_once) == 0, "beginReading");
    check(listing_feed(&whole, body.data(), body.size(), true) == 0, "whole but not in pieces");
    check(at_once.names == checked.names, "other entries whole than in pieces");
    listing_end(&whole);
  }
  for (const auto& e : collected) check_entry(e);
  auto s = std::make_unique<vorn_session>();
  session_init(s.get());
  s->packet = {static_cast<uint32_t>(last.size()), static_cast<uint32_t>(last.size()), last.data()};
  char text[FAILURE_TEXT_SIZE];
  memset(text, 'x', sizeof text);
  ls_failureText(s.get(), r, &ls, text, sizeof text);
  check(memchr(text, '\0', sizeof text) != nullptr, "failure text not terminated");
  for (listing_reader* reader : {&ls, &checking, &tree}) {
    listing_end(reader);
    check(reader->parser == nullptr, "listing_end");
  }
  return 0;
}
