// Helpers for the tests that run the programs against the emulated phone:
// the phone as a scoped resource, scripts of response packets, reading the
// phone's transcript ("at ATZ", "req 83 00 ...", "rsp a0 ...") and the
// requests in it, and ProgramFixture, the fixture of such a test.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/support.h"

// The emulated phone for one test; stopped when the test ends.
struct ScopedPhone {
  PhoneProcess ph;
  bool ok = false;
  explicit ScopedPhone(const std::vector<std::string>& args,
                       const PhoneOptions& opt = PhoneOptions()) {
    ok = phone_start(&ph, args, opt);
  }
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

// One OBEX header: identifier and value bytes; a response made of them.
using Header = wire::Field;
using wire::response;

constexpr uint8_t HI_BODY = wire::HI_BODY;
constexpr uint8_t HI_EOB = wire::HI_END_OF_BODY;
constexpr uint8_t RSP_CONTINUE = wire::RSP_CONTINUE;
constexpr uint8_t RSP_SUCCESS = wire::RSP_SUCCESS;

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
inline std::string name_units_hex(const std::string& utf8) { return to_hex(wire::utf16be(utf8)); }

// The requests of a transcript as bytes.
inline std::vector<std::string> request_packets(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& hex : requests(transcript)) out.push_back(from_hex(hex));
  return out;
}

// The GET requests of a transcript that name a file (a Name header and no
// Type: not a listing).
inline size_t file_gets(const std::vector<std::string>& transcript) {
  size_t n = 0;
  for (const auto& req : request_packets(transcript))
    if (wire::names_a_file(req)) ++n;
  return n;
}

// The PUT requests (final or not) of a transcript, as bytes.
inline std::vector<std::string> puts_of(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& r : request_packets(transcript)) {
    auto op = static_cast<uint8_t>(r[0]);
    if (op == wire::OP_PUT || op == wire::OP_PUT_FINAL) out.push_back(r);
  }
  return out;
}

// The headers of a request, after its head (5 bytes for SETPATH, else 3).
inline std::vector<wire::Header> request_headers(const std::string& req) {
  return wire::walk(req, wire::start_of(req, false)).headers;
}

// The header identifiers of a request alone, in order.
inline std::vector<uint8_t> header_ids(const std::string& req) {
  std::vector<uint8_t> ids;
  for (const auto& h : request_headers(req)) ids.push_back(h.hi);
  return ids;
}

// The names (UTF-8) the SETPATH, GET and PUT requests of a transcript
// carry in their Name headers, in order: every name the phone was asked to
// enter, send, take or delete.
inline std::vector<std::string> request_names(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& req : request_packets(transcript)) {
    auto op = static_cast<uint8_t>(req[0]);
    if (op != wire::OP_SETPATH && op != wire::OP_GET && op != wire::OP_GET_FINAL &&
        op != wire::OP_PUT && op != wire::OP_PUT_FINAL)
      continue;
    for (const auto& h : request_headers(req))
      if (h.hi == wire::HI_NAME && h.value.size() >= 2)
        out.push_back(wire::utf8_of_utf16be(h.value.substr(0, h.value.size() - 2)));
  }
  return out;
}

// Names a lying phone may list that are no entry of one folder: each as
// the listing's XML gives it, and as the "ERR: " line shows it (in a UTF-8
// locale). The walks never enter, fetch or delete them, and name each once
// in a line with its folder; an empty name (as phones list a memory card)
// is passed over without one.
struct HostileName {
  const char* label;
  std::string xml;    // the name attribute's text
  std::string utf8;   // the name the listing gives
  std::string shown;  // as the line shows it; "" for no line
};
inline std::vector<HostileName> hostile_names() {
  const std::string too_long(256, 'n');  // NAME_MAX is 255
  return {
      {"the way up", "..", "..", ".."},
      {"up and out", "../keep/precious.txt", "../keep/precious.txt", "../keep/precious.txt"},
      {"a path", "a/b", "a/b", "a/b"},
      {"the folder itself", ".", ".", "."},
      {"a control character", "a&#9;b", "a\tb", "a?b"},
      {"a C1 control", "a&#x85;b", "a\xc2\x85"
                                    "b",
       "a?b"},
      {"too long", too_long, too_long, std::string(200, 'n') + "\xe2\x80\xa6"},
      {"empty", "", "", ""},
  };
}

// A listing of `entries` (XML elements) as one SUCCESS answer.
inline std::string listing_answer(const std::string& entries) {
  const std::string xml = "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n" +
                          entries + "\n</folder-listing>\n";
  return to_hex(wire::response(wire::RSP_SUCCESS, {{wire::HI_END_OF_BODY, xml}}));
}

// A hostile name listed as a folder and as a file, beside a plain file and
// a plain folder (ok.txt and sub/).
inline std::string hostile_listing(const HostileName& h) {
  return listing_answer("<folder name=\"" + h.xml + "\"/><file name=\"" + h.xml +
                        "\" size=\"1\"/><folder name=\"sub\"/><file name=\"ok.txt\" size=\"2\"/>");
}

// The lines the walks give for it in `where`.
inline std::string hostile_lines(const HostileName& h, const std::string& where) {
  if (h.shown.empty()) return "";
  std::string line = "ERR: Skipped the name \"" + h.shown + "\" in " + where +
                     ": it cannot be a local name.\n";
  return line + line;
}

// The 16-bit big-endian units of a Name header value for UTF-8 text of the
// basic plane, with the closing 0000.
inline std::string name_value(const std::string& utf8) {
  return wire::utf16be(utf8) + std::string(2, '\0');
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

// `n` bytes of a fixed pattern that repeats no short run, for files to
// send and fetch whole.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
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

// What a program drew on a terminal as its progress line: the text of each
// redraw, "\r" TEXT "\x1b[K" (the clear in front of a summary, "\r\x1b[K",
// is none).
inline std::vector<std::string> redraws(const std::string& terminal) {
  const std::string clear = "\x1b[K";
  std::vector<std::string> out;
  for (size_t at = terminal.find('\r'); at != std::string::npos; at = terminal.find('\r', at + 1)) {
    size_t end = terminal.find(clear, at + 1);
    if (end == std::string::npos) break;
    if (end > at + 1) out.push_back(terminal.substr(at + 1, end - at - 1));
  }
  return out;
}

// The characters of a UTF-8 text: the columns it takes when all are narrow.
inline size_t characters(const std::string& utf8) {
  size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A command line a program ends at before it opens the port: its status,
// the start of its standard output, and all of its standard error.
struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  const char* out_start;
  std::string err;
};

// The line for a bit rate no line can be set to, with the rates it could.
inline std::string unknown_rate_line(const std::string& rate) {
  return "ERR: Unknown bit rate " + rate +
         ". A line can be set to 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, "
         "230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, "
         "3000000, 3500000, 4000000.\n";
}

inline void expect_command_lines(const std::string& program,
                                 const std::vector<CommandLineCase>& cases) {
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = run_program(program, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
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

// The fixture of a test that runs the programs against the emulated phone:
// a folder for the phone to serve (root_), a fresh current folder for the
// program (cwd_), the phone once started, and the temporary folders, all
// gone when the test ends. Base is testing::Test or testing::TestWithParam.
template <class Base = testing::Test>
class ProgramFixture : public Base {
 protected:
  void SetUp() override {
    root_ = temp_.make("root");
    cwd_ = temp_.make("cwd");
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(cwd_.empty());
  }
  // Files (path below `dir`, contents) written for the test.
  static void plant(const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, bytes] : files)
      ASSERT_TRUE(write_file(dir + "/" + path, bytes)) << path;
  }
  // The phone serving root_, with phone_options_, `args` and, when not
  // empty, a --script of these lines. False when it did not start.
  bool start_phone(std::vector<std::string> args = {},
                   const std::vector<std::string>& script = {}) {
    args.insert(args.begin(), phone_options_.begin(), phone_options_.end());
    args.insert(args.begin(), {"--root", root_});
    if (!script.empty()) {
      args.push_back("--script");
      args.push_back(write_script(temp_.make("script"), script));
    }
    PhoneOptions opt;
    opt.env = phone_env_;
    phone_ = std::make_unique<ScopedPhone>(args, opt);
    return phone_->ok;
  }
  // The same, failing the test when the phone does not start.
  void start(const std::vector<std::string>& args = {}) { ASSERT_TRUE(start_phone(args)); }
  void start_script(const std::vector<std::string>& script,
                    const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(start_phone(args, script));
  }
  // A program in cwd_ (unless `opt` names another folder).
  RunResult run(const std::string& program, const std::vector<std::string>& args,
                RunOptions opt = RunOptions()) const {
    if (opt.cwd.empty()) opt.cwd = cwd_;
    return run_program(program, args, opt);
  }
  // Options that interrupt the run once the phone's transcript has `text`
  // `times` times (e.g. "req 83", the GET that is left unanswered).
  RunOptions interrupt_at(const std::string& text, int times = 1) const {
    RunOptions opt;
    opt.interrupt_when = transcript_has(&phone_->ph, text, times);
    return opt;
  }
  std::vector<std::string> transcript() const {
    return phone_ ? phone_->transcript() : std::vector<std::string>();
  }
  std::vector<std::string> ops() const { return opcodes(transcript()); }
  std::string local(const std::string& name) const { return read_file(cwd_ + "/" + name); }

  TempDirs temp_;  // declared first: removed after the phone stopped
  std::string root_, cwd_;
  std::vector<std::string> phone_options_;  // given to the phone at every start
  std::vector<std::string> phone_env_;      // NAME=value for the phone at every start
  std::unique_ptr<ScopedPhone> phone_;
};
using ProgramTest = ProgramFixture<>;
