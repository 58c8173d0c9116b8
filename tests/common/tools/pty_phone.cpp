#include "tests/common/tools/pty_phone.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>

#include <gtest/gtest.h>

#include "common/os/os.h"
#include "common/text/codepage.h"
#include "common/tools/transfer.h"

namespace {

constexpr int STEP_TIMEOUT_MS = 60000;  // one step waits no longer than this
constexpr int POLL_STEP_MS = 10;

}  // namespace

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

int64_t now_ms() { return steady_ms(); }

void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

PhoneAnswer answer(const std::string& bytes) { return PhoneAnswer{{bytes}, 0}; }

PhoneAnswer answer_in_chunks(const std::string& bytes, size_t size, int gap_ms) {
  PhoneAnswer a;
  a.gap_ms = gap_ms;
  for (size_t i = 0; i < bytes.size(); i += size) a.chunks.push_back(bytes.substr(i, size));
  return a;
}

PhoneAnswer silence() { return PhoneAnswer{}; }

PtyPhone::PtyPhone() { opened_ = pty_open(&pty_); }

PtyPhone::~PtyPhone() {
  stop();
  pty_close(&pty_);
}

void PtyPhone::at(const std::string& command, const PhoneAnswer& a) {
  steps_.push_back(Step{command, a});
}

void PtyPhone::obex(const PhoneAnswer& a) { steps_.push_back(Step{"", a}); }

void PtyPhone::modem_setup() {
  at("ATZ\r", answer("\r\r\rATZ\r\r\nOK\r\n"));
  at("AT*EOBEX\r", answer("AT*EOBEX\r\r\nCONNECT\r\n"));
}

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
  if (session_id_ < 0) return;
  size_t head = static_cast<uint8_t>(request[0]) == 0x85 ? 5 : 3;
  std::string want = H("cb");
  for (int shift = 24; shift >= 0; shift -= 8)
    want.push_back(static_cast<char>((session_id_ >> shift) & 0xFF));
  if (request.compare(head, want.size(), want) != 0)
    violations_.push_back("no Connection Id first: " + to_hex(request));
}

// A CONNECT answered with SUCCESS starts the session, a DISCONNECT ends it.
void PtyPhone::follow_session(const std::string& request, const PhoneAnswer& reply) {
  uint8_t op = static_cast<uint8_t>(request[0]);
  if (op == 0x81) in_session_ = false;
  if (op != 0x80) return;
  std::string r;
  for (const auto& c : reply.chunks) r += c;
  size_t at = 0;  // line ends may come first
  while (at < r.size() && static_cast<uint8_t>(r[at]) < 0x80) ++at;
  if (r.size() < at + 7 || static_cast<uint8_t>(r[at]) != 0xA0) return;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(r[at + i]); };
  int64_t id = -1;
  size_t len = (byte(1) << 8) | byte(2);
  for (size_t off = 7; off + 5 <= len && at + off + 5 <= r.size();) {
    uint8_t hi = byte(off);
    if (hi == 0xCB) {
      id = (static_cast<int64_t>(byte(off + 1)) << 24) | (byte(off + 2) << 16) |
           (byte(off + 3) << 8) | byte(off + 4);
      break;
    }
    size_t hl = (hi & 0xC0) == 0x80 ? 2 : (hi & 0xC0) == 0xC0 ? 5 : (byte(off + 1) << 8) | byte(off + 2);
    if (hl < 2) break;
    off += hl;
  }
  session(id, (byte(5) << 8) | byte(6));
}

std::string connect_response(uint32_t max_packet, int64_t id) {
  std::string fields = H("10 00");
  fields.push_back(static_cast<char>((max_packet >> 8) & 0xFF));
  fields.push_back(static_cast<char>(max_packet & 0xFF));
  std::string headers;
  if (id >= 0) {
    headers = H("cb");
    for (int shift = 24; shift >= 0; shift -= 8)
      headers.push_back(static_cast<char>((id >> shift) & 0xFF));
  }
  return obex_response(0xA0, fields + headers);
}

void PtyPhone::start() { thread_ = std::thread([this] { run(); }); }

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

std::vector<PhoneRequest> PtyPhone::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& v : violations_) ADD_FAILURE() << "the phone got a request " << v;
  violations_.clear();
  return requests_;
}

std::string PtyPhone::rest() {
  std::lock_guard<std::mutex> lock(mu_);
  return rest_;
}

// Reads what is there (waiting at most `ms`); false when nothing came.
bool PtyPhone::read_some(int ms) {
  pollfd pfd{pty_.master, POLLIN, 0};
  int r = poll(&pfd, 1, ms);
  if (r <= 0 || !(pfd.revents & POLLIN)) return false;
  char buf[4096];
  ssize_t n = read(pty_.master, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// Waits until `n` bytes are pending; false when stopped or out of time.
bool PtyPhone::fill(size_t n) {
  int64_t end = now_ms() + STEP_TIMEOUT_MS;
  while (pending_.size() < n) {
    if (read_some(POLL_STEP_MS)) continue;
    if (stopping_ || now_ms() > end) return false;
  }
  return true;
}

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

int PtyPhone::slave_queued() const {
  int n = -1;
  if (ioctl(pty_.slave_keep, FIONREAD, &n) != 0) return -1;
  return n;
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
      if (!fill(3)) return;
      end = (static_cast<uint8_t>(pending_[1]) << 8) | static_cast<uint8_t>(pending_[2]);
      if (end < 3) end = 3;
      if (!fill(end)) return;
    } else if (!fill_until(step.command, &end)) {
      return;
    }
    std::string request = pending_.substr(0, end);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (step.command.empty()) check_request(request);
      requests_.push_back(PhoneRequest{request, slave_queued(), now_ms()});
    }
    pending_.erase(0, end);
    if (step.command.empty()) follow_session(request, step.reply);
    send(step.reply);
  }
  // After the script: keep what comes, until stopped and quiet.
  for (;;) {
    bool last = stopping_;
    bool got = read_some(POLL_STEP_MS);
    std::lock_guard<std::mutex> lock(mu_);
    rest_ += pending_;
    pending_.clear();
    if (last && !got) return;
  }
}

std::string obex_response(uint8_t code, const std::string& headers) {
  size_t len = 3 + headers.size();
  std::string p;
  p.push_back(static_cast<char>(code));
  p.push_back(static_cast<char>((len >> 8) & 0xFF));
  p.push_back(static_cast<char>(len & 0xFF));
  return p + headers;
}

std::string obex_bytes_header(uint8_t hi, const std::string& data) {
  size_t len = 3 + data.size();
  std::string h;
  h.push_back(static_cast<char>(hi));
  h.push_back(static_cast<char>((len >> 8) & 0xFF));
  h.push_back(static_cast<char>(len & 0xFF));
  return h + data;
}

std::string request_name(const std::string& request) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(request[i]); };
  size_t at = byte(0) == 0x85 ? 5 : 3;  // SETPATH carries flags and constants
  while (at + 3 <= request.size()) {
    uint8_t hi = byte(at);
    size_t len = (hi & 0xC0) == 0x80 ? 2 : (hi & 0xC0) == 0xC0 ? 5
                                                               : (byte(at + 1) << 8) | byte(at + 2);
    if (len < 2 || at + len > request.size()) break;
    if (hi == 0x01) {
      std::string name;
      for (size_t i = at + 3; i + 1 < at + len; i += 2) {
        uint32_t unit = (byte(i) << 8) | byte(i + 1);
        if (unit == 0) break;
        append_utf8(&name, unit);
      }
      return name;
    }
    at += len;
  }
  return "?";
}

std::string H(const std::string& hex) { return from_hex(hex); }

pid_t fork_child(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

int wait_child(pid_t pid, int ms) {
  int status = 0;
  int64_t end = now_ms() + ms;
  pid_t r;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < end) usleep(2000);
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void use_utf8_names() {
  setlocale(LC_ALL, "C.UTF-8");
  cp_set_local_codeset();
}

bool body_file_open(BodyFile* f) {
  std::string dir = make_temp_dir("body");
  if (dir.empty()) return false;
  f->path = dir + "/body";
  uint32_t action = 0;
  HFILE h = 0;
  APIRET r = DosOpen(f->path.c_str(), &h, &action, 0, FILE_NORMAL,
                     OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                     OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr);
  if (r != NO_ERROR) return false;
  body_handle = h;
  return true;
}

std::string body_file_close(BodyFile* f) {
  if (body_handle != 0) DosClose(body_handle);
  body_handle = 0;
  return read_file(f->path);
}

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
