// What the benchmark runners share: the test files they serve and compare,
// the count of what crossed the line, from the emulated phone's
// transcript, and the peak-memory reset of a freshly forked child.
//
// Results:
//   make_file         true when `path` holds `size` bytes of the stream that
//                     `seed` starts (a fixed pseudo-random one, so that a copy
//                     that loses, repeats or shifts a block differs)
//   same_file         true when both files hold the same bytes
//   set_time          true when `path`'s modification time is now `seconds`
//                     (since 1970, UTC)
//   count_transcript  the bytes, body bytes, answers and GETs of files of a
//                     transcript, from its line `from_line` on
//   read_traffic      the same bytes sorted by what they were for, and each
//                     GET and PUT with its name, from line `from_line` on
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr int BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit

bool make_file(const std::string& path, uint64_t size, uint64_t seed);
bool same_file(const std::string& a, const std::string& b);
bool set_time(const std::string& path, int64_t seconds);

struct LineCount {
  uint64_t line_bytes = 0;  // both directions
  uint64_t body_bytes = 0;  // data of Body and End-of-Body in answers to GET
  uint64_t responses = 0;   // OBEX packets the phone sent
  uint64_t file_gets = 0;   // GET requests that name a file (wire::names_a_file)
  size_t lines = 0;         // transcript lines read in all
};

// Counts the bytes that crossed the line from the phone's transcript:
//   "at CMD"   the command and its CR, and their echo: 2 x (len + 1)
//   "say TEXT" a reply line "\r\nTEXT\r\n": len + 4
//   "req HEX", "rsp HEX": the packet's bytes
// The phone logs no empty command line, so the two bare CRs before ATZ and
// their echo (4 bytes, 0.35 ms at 115200 bit/s) are not counted: the line
// time is short by that much and the ratio errs on the strict side.
LineCount count_transcript(const std::string& path, size_t from_line = 0);

// What the bytes on the line were for. An OBEX operation is its requests
// and their answers up to the first answer that is not CONTINUE; it is
// sorted by its first request:
//   Walk      a listing's GET (Type x-obex/folder-listing) or a SETPATH
//   Counter   a GET of an IrMC change counter or info file (a Name ending
//             in cc.log, info.log or devinfo.txt)
//   Irmc      a GET of another IrMC object (telecom/..., *.vcf, *.vcs,
//             *.vnt, other *.log)
//   File      a GET that names any other file: a body fetched
//   Put       a PUT (with a body: a file sent; without: a delete)
//   Messages  the AT commands of the stored messages (AT+CMG..., AT+CPMS)
//             and the lines that answer them
//   Session   the rest: the other AT dialogue, CONNECT, DISCONNECT,
//             ABORT, other GETs (the capability object), ACTION
enum class Purpose { Session, Messages, Walk, Counter, Irmc, File, Put, COUNT };

struct Operation {
  Purpose purpose = Purpose::Session;
  std::string name;   // the Name header's text ("" none)
  bool body = false;  // a PUT carried Body or End-of-Body: not a delete
  bool done = false;  // its last answer was SUCCESS
  uint64_t bytes = 0;
};

struct Traffic {
  uint64_t bytes[static_cast<size_t>(Purpose::COUNT)] = {};
  std::vector<Operation> ops;  // every GET and PUT, in order
  size_t lines = 0;            // transcript lines read in all

  uint64_t of(Purpose p) const { return bytes[static_cast<size_t>(p)]; }
  uint64_t total() const;
  // The GETs or PUTs (with a body) of `p`; PUTs without a body are deletes.
  size_t count(Purpose p) const;
  size_t deletes() const;
};

// Reads the transcript as count_transcript does (the same bytes per line),
// from its line `from_line` on.
Traffic read_traffic(const std::string& path, size_t from_line = 0);

// The time `bytes` take on a line of `rate` bit/s, in ms.
double line_ms(uint64_t bytes, long rate);

// In a freshly forked child: the peak memory it inherited from the runner
// would otherwise be reported as the program's (Linux keeps the larger of
// the old and the new image's peak across exec), so reset it to what the
// child holds now, which is only the runner's copied private pages.
void reset_peak_memory();

}  // namespace bench
