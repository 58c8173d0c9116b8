// Reading the requests the emulated phone logged, for the tests of vorn_put,
// vorn_rm and vorn_mkdir: a request's bytes, its headers in order, and the
// program run with its standard error on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

constexpr uint8_t HI_NAME = 0x01;
constexpr uint8_t HI_LENGTH = 0xC3;
constexpr uint8_t HI_CONNECTION_ID = 0xCB;
constexpr uint8_t OP_SETPATH = 0x85;
constexpr uint8_t OP_PUT_FINAL = 0x82;
constexpr size_t SETPATH_HEAD = 5;
constexpr size_t PACKET_HEAD = 3;
constexpr uint8_t SETPATH_DONT_CREATE = 0x02;

struct RequestHeader {
  uint8_t hi = 0;
  std::string value;
};

// The headers of a request packet from `start` on; stops at a header that
// runs past the end.
inline std::vector<RequestHeader> request_headers(const std::string& req, size_t start) {
  std::vector<RequestHeader> out;
  size_t at = start;
  while (at < req.size()) {
    auto hi = static_cast<uint8_t>(req[at]);
    size_t len = 0, value_at = at + 1;
    switch (hi & 0xC0) {
      case 0x80: len = 2; break;
      case 0xC0: len = 5; break;
      default:
        if (at + 3 > req.size()) return out;
        len = (static_cast<uint8_t>(req[at + 1]) << 8) | static_cast<uint8_t>(req[at + 2]);
        value_at = at + 3;
        if (len < 3) return out;
    }
    if (at + len > req.size()) return out;
    out.push_back({hi, req.substr(value_at, at + len - value_at)});
    at += len;
  }
  return out;
}

// The header identifiers alone, in order.
inline std::vector<uint8_t> header_ids(const std::string& req, size_t start) {
  std::vector<uint8_t> ids;
  for (const auto& h : request_headers(req, start)) ids.push_back(h.hi);
  return ids;
}

// The requests of a transcript as bytes.
inline std::vector<std::string> request_packets(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& hex : requests(transcript)) out.push_back(from_hex(hex));
  return out;
}

// The 16-bit big-endian units of a Name header value for UTF-8 text of the
// basic plane, with the closing 0000.
inline std::string name_value(const std::string& utf8) {
  return from_hex(name_units_hex(utf8)) + std::string(2, '\0');
}

// True when the phone answered the last DISCONNECT with its "OK" line: it
// is back in command mode.
inline bool back_in_command_mode(const std::vector<std::string>& transcript) {
  size_t last = transcript.size();
  for (size_t i = 0; i < transcript.size(); ++i)
    if (transcript[i].rfind("req 81", 0) == 0) last = i;
  for (size_t i = last; i < transcript.size(); ++i)
    if (transcript[i] == "say OK") return true;
  return false;
}

// Runs a program with its standard error on a pseudo-terminal (standard
// output on a pipe, as run_program has it): the result, and everything the
// terminal got in `terminal`.
RunResult run_on_terminal(const std::string& path, const std::vector<std::string>& args,
                          std::string* terminal, int timeout_ms = 60000);
