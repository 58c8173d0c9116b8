// A phone played by a thread on the master side of a pseudo-terminal pair,
// for the tools layer's tests: it waits for the AT commands and OBEX
// requests of a script in order, answers each as the script says (in
// chunks, with pauses between them), and records every request it got.
// Whatever arrives after the script's last step is kept as it came.
// Every wait is bounded; stop() ends the thread.
//
// The phone is strict about the session: once it answered a CONNECT with
// SUCCESS (or a test declared a session with session()), every OBEX
// request up to and including the DISCONNECT must carry its Connection Id
// as the first header and be no longer than its largest packet. Each
// request that does not is a test failure, reported by stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/session/session.h"
#include "tests/support/support.h"

struct PhoneAnswer {
  std::vector<std::string> chunks;  // written one after another
  int gap_ms = 0;                   // pause before every chunk but the first
};

// The whole answer in one write; or cut into pieces of `size` bytes.
PhoneAnswer answer(const std::string& bytes);
PhoneAnswer answer_in_chunks(const std::string& bytes, size_t size, int gap_ms);
// No answer at all.
PhoneAnswer silence();

struct PhoneRequest {
  std::string bytes;      // the AT text up to its command, or one OBEX packet
  int slave_queued = -1;  // bytes waiting for the code under test meanwhile
  int64_t at_ms = 0;      // harness::now_ms() when it was whole
};

class PtyPhone {
 public:
  PtyPhone();
  ~PtyPhone();
  PtyPhone(const PtyPhone&) = delete;
  PtyPhone& operator=(const PtyPhone&) = delete;

  bool ok() const { return opened_; }
  const std::string& device() const { return pty_.slave_name; }
  PtyPair& pty() { return pty_; }

  // Script steps, before start(): wait for text ending in `command`
  // (e.g. "ATZ\r"), or for one whole OBEX packet; then answer.
  void at(const std::string& command, const PhoneAnswer& a);
  void obex(const PhoneAnswer& a);
  // The modem part of a set-up: echo and OK for ATZ, CONNECT for AT*EOBEX.
  void modem_setup();
  // A session as if a CONNECT had set it up (id < 0: no Connection Id).
  void session(int64_t id, uint32_t max_packet);

  void start();
  // Waits (at most `ms`) until `n` requests came; false when they did not.
  bool wait_requests(size_t n, int ms);
  // Ends the thread once nothing more is arriving; the requests received.
  std::vector<PhoneRequest> stop();
  // What came after the script's last step.
  std::string rest();

 private:
  struct Step {
    std::string command;  // empty: an OBEX packet
    PhoneAnswer reply;
  };
  void run();
  bool fill(size_t n);
  bool fill_until(const std::string& needle, size_t* end);
  bool read_some(int ms);
  void send(const PhoneAnswer& a);
  void check_request(const std::string& request);
  void follow_session(const std::string& request, const PhoneAnswer& reply);

  PtyPair pty_;
  bool opened_ = false;
  std::vector<Step> steps_;
  std::string pending_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<PhoneRequest> requests_;
  std::string rest_;
  bool in_session_ = false;
  int64_t session_id_ = -1;
  uint32_t session_max_ = 0;
  std::vector<std::string> violations_;
};

// A CONNECT response: SUCCESS, version 1.0, no flags, the largest packet,
// and a Connection Id header unless id < 0.
std::string connect_response(uint32_t max_packet, int64_t id);

// The name carried by a request's Name header (16-bit units -> UTF-8), or
// "?" when it has none.
std::string request_name(const std::string& request);
// Hex text "a0 00 03" to bytes (shorter to write in tables).
inline std::string H(const std::string& hex) { return wire::from_hex(hex); }

// Names are converted from the local code set: UTF-8 in these tests.
void use_utf8_names();

// A session as a program starts one: session_init'ed, on the heap (its
// packet alone is 64 KiB).
std::unique_ptr<vorn_session> new_session();
// Our side of a session as if a CONNECT had set it up: OBEX mode, the
// Connection Id (id < 0: none) and the phone's largest packet.
void session_in_obex(vorn_session* s, int64_t id, uint32_t max_packet);

// A fresh local file opened with DosOpen as the session's body sink.
struct BodyFile {
  std::string path;
};
bool body_file_open(BodyFile* f, vorn_session* s);
// Closes it (the session's transfer file back to 0); its contents.
std::string body_file_close(BodyFile* f, vorn_session* s);

// Opening the port makes the line raw and closing it puts the settings
// back. line_mark sets XON/XOFF on the idle line; while the port is open
// it is off again, and it is back on only after a proper close.
void line_mark(PtyPair* p);
bool line_marked(PtyPair* p);
