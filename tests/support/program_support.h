// Helpers for the tests that run vorn_ls and vorn_get against the emulated
// phone: the phone as a scoped resource, scripts of response packets, and
// reading the phone's transcript ("at ATZ", "req 83 00 ...", "rsp a0 ...").
#pragma once

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/support.h"

// The emulated phone for one test; stopped when the test ends.
struct ScopedPhone {
  PhoneProcess ph;
  bool ok = false;
  explicit ScopedPhone(const std::vector<std::string>& args) { ok = phone_start(&ph, args); }
  ~ScopedPhone() {
    if (ok) phone_stop(&ph);
  }
  ScopedPhone(const ScopedPhone&) = delete;
  ScopedPhone& operator=(const ScopedPhone&) = delete;
  const std::string& device() const { return ph.device; }
  std::vector<std::string> transcript() const { return phone_transcript(&ph); }
};

// Temporary folders of one test, removed with everything in them when the
// test ends.
struct TempDirs {
  std::vector<std::string> made;
  std::string make(const std::string& tag) {
    made.push_back(make_temp_dir(tag));
    return made.back();
  }
  TempDirs() = default;
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;
  ~TempDirs() {
    for (const auto& d : made) {
      std::error_code ec;
      if (!d.empty()) std::filesystem::remove_all(d, ec);
    }
  }
};

// One OBEX header: identifier and value bytes.
using Header = std::pair<uint8_t, std::string>;

// A response packet with the given code and byte-sequence headers.
inline std::string response(uint8_t code, const std::vector<Header>& headers = {}) {
  std::string body;
  for (const auto& [hi, value] : headers) {
    size_t n = value.size() + 3;
    body += static_cast<char>(hi);
    body += static_cast<char>((n >> 8) & 0xFF);
    body += static_cast<char>(n & 0xFF);
    body += value;
  }
  size_t n = body.size() + 3;
  return std::string{static_cast<char>(code), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>(n & 0xFF)} +
         body;
}

constexpr uint8_t HI_BODY = 0x48;
constexpr uint8_t HI_EOB = 0x49;
constexpr uint8_t RSP_CONTINUE = 0x90;
constexpr uint8_t RSP_SUCCESS = 0xA0;

// Writes a phone script into `dir`; its path.
inline std::string write_script(const std::string& dir, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::string path = dir + "/script";
  write_file(path, text);
  return path;
}

// The requests of a transcript, as their hex text after "req ".
inline std::vector<std::string> requests(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& l : transcript)
    if (l.rfind("req ", 0) == 0) out.push_back(l.substr(4));
  return out;
}

// The opcodes of the requests, in order ("80", "85", "83", ...).
inline std::vector<std::string> opcodes(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& r : requests(transcript)) out.push_back(r.substr(0, 2));
  return out;
}

inline size_t count_lines_starting(const std::vector<std::string>& transcript,
                                   const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : transcript)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// A name as the 16-bit big-endian units of a Name header, in hex, from
// UTF-8 text of the basic plane.
inline std::string name_units_hex(const std::string& utf8) {
  std::string units;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c < 0xE0) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      i += 3;
    }
    units += static_cast<char>(cp >> 8);
    units += static_cast<char>(cp & 0xFF);
  }
  return to_hex(units);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

// The ISO-8859-1 locale is generated on the CI machine; elsewhere it may be
// missing.
constexpr char LATIN1_LOCALE[] = "en_US.ISO-8859-1";
inline bool locale_exists(const char* name) {
  std::string before = std::setlocale(LC_ALL, nullptr);
  bool ok = std::setlocale(LC_ALL, name) != nullptr;
  std::setlocale(LC_ALL, before.c_str());
  return ok;
}
