/*
 * Plays a scripted phone on the master side of a pseudo-terminal. A test queues steps and perhaps
 * a session, then start() runs them in order on a thread that waits for each request, checks and
 * records it, and sends the reply. Bytes gather in pending_, from which each step cuts its
 * request. The script and the session state are used without a lock, so they must be set before
 * start(); the requests, violations and rest are shared under mu_. stop() joins the thread and
 * reports the violations. The remaining functions prepare sessions, body files and a line setting
 * for the tests.
 */
#include "tests/common/tools/pty_phone.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>

#include <gtest/gtest.h>

#include "common/os/os.h"
#include "common/text/codepage.h"
#include "common/tools/transfer.h"

namespace {

constexpr int STEP_TIMEOUT_MS = 60000;  // one step waits no longer than this
constexpr int POLL_STEP_MS = 10;

using harness::now_ms;

}  // namespace

PhoneAnswer answer(const std::string& bytes) { return PhoneAnswer{{bytes}, 0}; }

// The last piece may be shorter: five bytes with size 2 give 2, 2 and 1. The size must not be 0,
// or the loop would never advance.
PhoneAnswer answer_in_chunks(const std::string& bytes, size_t size, int gap_ms) {
  PhoneAnswer a;
  a.gap_ms = gap_ms;
  for (size_t i = 0; i < bytes.size(); i += size) a.chunks.push_back(bytes.substr(i, size));
  return a;
}

// With no chunks send() writes nothing, yet the step still waits for its command and records it.
PhoneAnswer silence() { return PhoneAnswer{}; }

PtyPhone::PtyPhone() { opened_ = pty_open(&pty_); }

PtyPhone::~PtyPhone() {
  // The thread must have ended before the terminal it reads is closed. After an earlier stop()
  // there is nothing left to join.
  stop();
  pty_close(&pty_);
}

void PtyPhone::at(const std::string& command, const PhoneAnswer& a) {
  steps_.push_back(Step{command, a});
}

// The empty command marks an OBEX step: run() then frames the request by its length field instead
// of searching for text.
void PtyPhone::obex(const PhoneAnswer& a) { steps_.push_back(Step{"", a}); }

void PtyPhone::modem_setup() {
  at("ATZ\r", answer("\r\r\rATZ\r\r\nOK\r\n"));
  at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n"));
}

// A negative id switches off the Connection Id check, while the size limit still applies.
void PtyPhone::session(int64_t id, uint32_t max_packet) {
  in_session_ = true;
  session_id_ = id;
  session_max_ = max_packet;
}

// Runs on the phone's thread; the failures are reported by stop().
void PtyPhone::check_request(const std::string& request) {
  if (!in_session_) return;
  std::string what = to_hex(request.substr(0, 8));
  if (request.size() > session_max_)
    violations_.push_back("longer than the phone's largest packet (" +
                          std::to_string(request.size()) + "): " + what);
  // Without an id only the size is checked. With 0x01020304 the headers must begin with cb 01 02
  // 03 04.
  if (session_id_ < 0) return;
  std::string want = wire::header_u32(wire::HI_CONNECTION_ID, static_cast<uint32_t>(session_id_));
  if (request.compare(wire::start_of(request, false), want.size(), want) != 0)
    violations_.push_back("no Connection Id first: " + to_hex(request));
}

// A CONNECT answered with SUCCESS starts the session, a DISCONNECT ends it.
void PtyPhone::follow_session(const std::string& request, const PhoneAnswer& reply) {
  uint8_t op = wire::code_of(request);
  if (op == wire::OP_DISCONNECT) in_session_ = false;
  if (op != wire::OP_CONNECT) return;
  std::string r;
  for (const auto& c : reply.chunks) r += c;
  size_t at = 0;  // line ends may come first
  while (at < r.size() && static_cast<uint8_t>(r[at]) < wire::FINAL_BIT) ++at;
  // The skip also passes over modem text such as "CONNECT", since ASCII lies below the final bit
  // that a response code carries.
  std::string rsp = r.substr(at);
  if (rsp.size() < wire::CONNECT_HEAD_LEN || wire::code_of(rsp) != wire::RSP_SUCCESS) return;
  // Cuts off whatever follows the packet, such as an "OK" line, so that it is not read as headers.
  rsp.resize(std::min(rsp.size(), wire::length_of(rsp)));
  int64_t id = wire::u32_header(rsp, wire::HI_CONNECTION_ID, wire::CONNECT_HEAD_LEN);
  // The largest packet: the 16-bit field after version and flags.
  session(id,
          static_cast<uint32_t>(static_cast<uint8_t>(rsp[5]) << 8 | static_cast<uint8_t>(rsp[6])));
}

std::string connect_response(uint32_t max_packet, int64_t id) {
  std::string headers;
  // Zero is a valid id and gets its header; only a negative one leaves it out.
  if (id >= 0) headers = wire::header_u32(wire::HI_CONNECTION_ID, static_cast<uint32_t>(id));
  return wire::connect_response(wire::RSP_SUCCESS, max_packet, headers);
}

void PtyPhone::start() {
  thread_ = std::thread([this] { run(); });
}

// Polls every 2 ms and sleeps with the lock released, so that the phone's thread can record
// meanwhile.
bool PtyPhone::wait_requests(size_t n, int ms) {
  int64_t end = now_ms() + ms;
  while (now_ms() < end) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (requests_.size() >= n) return true;
    }
    usleep(2000);
  }
  return false;
}

// May be called again: the violations are cleared once reported, so the destructor does not repeat
// them, while the requests are kept and returned each time.
std::vector<PhoneRequest> PtyPhone::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& v : violations_) ADD_FAILURE() << "the phone got a request " << v;
  violations_.clear();
  return requests_;
}

// Filled only after the last step has completed, so it is final only once stop() has returned.
std::string PtyPhone::rest() {
  std::lock_guard<std::mutex> lock(mu_);
  return rest_;
}

// Reads what is there (waiting at most `ms`); false when nothing came.
bool PtyPhone::read_some(int ms) {
  return harness::wait_readable(pty_.master, ms) &&
         harness::read_available(pty_.master, &pending_) > 0;
}

// Waits until `n` bytes are pending; false when stopped or out of time.
bool PtyPhone::fill(size_t n) {
  // One deadline covers the whole wait. Stopping is looked at only after a read that brought
  // nothing, so bytes already on the line are still taken.
  int64_t end = now_ms() + STEP_TIMEOUT_MS;
  while (pending_.size() < n) {
    if (read_some(POLL_STEP_MS)) continue;
    if (stopping_ || now_ms() > end) return false;
  }
  return true;
}

// The text may stand anywhere in pending_, and what precedes it becomes part of the request:
// "\r\r\rATZ\r" searched for "ATZ\r" gives an end of 7.
bool PtyPhone::fill_until(const std::string& needle, size_t* end_of) {
  int64_t end = now_ms() + STEP_TIMEOUT_MS;
  size_t at;
  while ((at = pending_.find(needle)) == std::string::npos) {
    if (read_some(POLL_STEP_MS)) continue;
    if (stopping_ || now_ms() > end) return false;
  }
  *end_of = at + needle.size();
  return true;
}

void PtyPhone::send(const PhoneAnswer& a) {
  for (size_t i = 0; i < a.chunks.size(); ++i) {
    if (i > 0 && a.gap_ms > 0) usleep(static_cast<useconds_t>(a.gap_ms) * 1000);
    pty_send(&pty_, a.chunks[i]);
  }
}

void PtyPhone::run() {
  for (const Step& step : steps_) {
    size_t end = 0;
    if (step.command.empty()) {
      if (!fill(wire::HEAD_LEN)) return;
      // The header must be there before its length can be read. A length field smaller than the
      // header is raised to the header's size, so the step always takes at least that much.
      end = std::max(wire::length_of(pending_), wire::HEAD_LEN);
      if (!fill(end)) return;
    } else if (!fill_until(step.command, &end)) {
      return;
    }
    std::string request = pending_.substr(0, end);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (step.command.empty()) check_request(request);
      // Recorded before the reply goes out, so a test that has seen the reply can rely on finding
      // the request here.
      requests_.push_back(PhoneRequest{request, pty_queued(&pty_), now_ms()});
    }
    pending_.erase(0, end);
    // Comes after the check, so a CONNECT is not measured against the session it opens.
    if (step.command.empty()) follow_session(request, step.reply);
    send(step.reply);
  }
  // After the script: keep what comes, until stopped and quiet.
  for (;;) {
    // Read before the poll, so that at least one whole poll follows the stop; bytes sent just
    // before it still reach rest_.
    bool last = stopping_;
    bool got = read_some(POLL_STEP_MS);
    std::lock_guard<std::mutex> lock(mu_);
    rest_ += pending_;
    pending_.clear();
    if (last && !got) return;
  }
}

std::string request_name(const std::string& request) {
  wire::Walk w = wire::walk(request, wire::start_of(request, false));
  const wire::Header* name = wire::find(w, wire::HI_NAME);
  return name && !name->cut ? wire::name_text(name->value) : "?";
}

void use_utf8_names() {
  setlocale(LC_ALL, "C.UTF-8");
  cp_set_local_codeset();
}

std::unique_ptr<vorn_session> new_session() {
  auto s = std::make_unique<vorn_session>();
  session_init(s.get());
  return s;
}

void session_in_obex(vorn_session* s, int64_t id, uint32_t max_packet) {
  session_setInObex(s);
  uint8_t id4[4];
  // Most significant byte first: 0x01020304 becomes 01 02 03 04.
  for (int i = 0; i < 4; ++i) id4[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  session_setConnection(s, id >= 0 ? id4 : nullptr, max_packet);
}

bool body_file_open(BodyFile* f, vorn_session* s) {
  std::string dir = make_temp_dir("body");
  if (dir.empty()) return false;
  f->path = dir + "/body";
  uint32_t action = 0;
  HFILE h = 0;
  APIRET r = DosOpen(f->path.c_str(), &h, &action, 0, FILE_NORMAL,
                     OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                     OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr);
  if (r != NO_ERROR) return false;
  // The session now holds the open handle, and body_file_close() must close it.
  s->transfer.file = h;
  return true;
}

std::string body_file_close(BodyFile* f, vorn_session* s) {
  if (s->transfer.file != 0) DosClose(s->transfer.file);
  // Zeroed so that a second call, as from a fixture's TearDown, closes nothing and just reads the
  // file again.
  s->transfer.file = 0;
  return f->path.empty() ? std::string() : read_file(f->path);
}

// Sets IXON through the kept slave descriptor as a mark. Tests set it before the port is opened
// and expect line_marked() to find it once the port is closed.
void line_mark(PtyPair* p) {
  termios t{};
  tcgetattr(p->slave_keep, &t);
  t.c_iflag |= IXON;
  tcsetattr(p->slave_keep, TCSANOW, &t);
}

bool line_marked(PtyPair* p) {
  termios t{};
  return tcgetattr(p->slave_keep, &t) == 0 && (t.c_iflag & IXON) != 0;
}
