// What the benchmark runners share: the test files they serve and compare,
// and the count of what crossed the line, from the emulated phone's
// transcript.
//
// Results:
//   make_file         true when `path` holds `size` bytes of the stream that
//                     `seed` starts (a fixed pseudo-random one, so that a copy
//                     that loses, repeats or shifts a block differs)
//   same_file         true when both files hold the same bytes
//   count_transcript  the bytes, body bytes and answers of a transcript
#pragma once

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
};

// Counts the bytes that crossed the line from the phone's transcript:
//   "at CMD"   the command and its CR, and their echo: 2 x (len + 1)
//   "say TEXT" a reply line "\r\nTEXT\r\n": len + 4
//   "req HEX", "rsp HEX": the packet's bytes
// The phone logs no empty command line, so the two bare CRs before ATZ and
// their echo (4 bytes, 0.35 ms at 115200 bit/s) are not counted: the line
// time is short by that much and the ratio errs on the strict side.
LineCount count_transcript(const std::string& path);

}  // namespace bench
