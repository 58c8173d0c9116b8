// Fuzzes the folder lister's reading of a listing: any bytes, split at
// points the input chooses into Body and End-of-Body headers of response
// packets, fed through parseBody (and so Expat and the element handlers,
// which print the entries) as vorn_ls feeds them, in a UTF-8 or a
// single-byte local code set.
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
#include <string>
#include <vector>

#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/text/codepage.h"
#include "ls/lister.h"
#include "tests/support/wire.h"

namespace {

constexpr size_t REST_PIECE = 2000;
enum PieceFlag : uint8_t { FLAG_END = 0x01, FLAG_NEW_PACKET = 0x02, FLAG_OTHER_HEADER = 0x04 };
constexpr unsigned FAILURE_TEXT_SIZE = 256;

const char* const UTF8_LOCALE = "C.UTF-8";
const char* single_byte_locale = "en_US.ISO-8859-1";

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_listing: %s\n", what);
  abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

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

  XML_Parser parser = nullptr;
  check(setupExpat(&parser) == 0 && parser != nullptr, "setupExpat");
  int r = 0;
  std::vector<uint8_t> last;
  for (auto& bytes : packets) {
    // Exactly the packet's bytes, as received, so a read past len is caught.
    last = bytes;
    obex_packet p{static_cast<uint32_t>(last.size()), static_cast<uint32_t>(last.size()),
                  last.data()};
    r = parseBody(&p, &parser);
    check(r == 0 || r == -1, "parseBody's result");
    if (r != 0) break;
  }
  // The packets built here are whole, so only the parser can refuse a piece.
  check((r == -1) == (XML_GetErrorCode(parser) != XML_ERROR_NONE), "parse error not kept");
  obex_packet p{static_cast<uint32_t>(last.size()), static_cast<uint32_t>(last.size()),
                last.data()};
  char text[FAILURE_TEXT_SIZE];
  memset(text, 'x', sizeof text);
  ls_failureText(&p, r, parser, text, sizeof text);
  check(memchr(text, '\0', sizeof text) != nullptr, "failure text not terminated");
  check(teardownExpat(&parser) == 0 && parser == nullptr, "teardownExpat");
  return 0;
}
