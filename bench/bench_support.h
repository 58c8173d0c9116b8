// What the benchmark runners share: the test files they serve and compare,
// the count of what crossed the line, from the emulated phone's
// transcript, and the peak-memory reset of a freshly forked child.
//
// Results:
//   make_file         true when `path` holds `size` bytes of the stream that
//                     `seed` starts (a fixed pseudo-random one, so that a copy
//                     that loses, repeats or shifts a block differs)
//   same_file         true when both files hold the same bytes
//   count_transcript  the bytes, body bytes, answers and GETs of files of a
//                     transcript, from its line `from_line` on
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

inline constexpr int BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit

bool make_file(const std::string& path, uint64_t size, uint64_t seed);
bool same_file(const std::string& a, const std::string& b);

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

// In a freshly forked child: the peak memory it inherited from the runner
// would otherwise be reported as the program's (Linux keeps the larger of
// the old and the new image's peak across exec), so reset it to what the
// child holds now, which is only the runner's copied private pages.
void reset_peak_memory();

}  // namespace bench
