#include "mount/phone.h"

#include <cerrno>
#include <chrono>

namespace {

// OBEX response codes (final bit set) a failed call is told by.
constexpr int RSP_FORBIDDEN = 0xC3;
constexpr int RSP_NOT_FOUND = 0xC4;
constexpr int RSP_TOO_LARGE = 0xCD;
constexpr int RSP_DATABASE_FULL = 0xE0;  // the phone's memory is full
constexpr int RSP_STORAGE_FULL = 0xE7;  // 507 Insufficient Storage (some phones)

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int refusal_errno(int response) {
  switch (response) {
    case RSP_NOT_FOUND: return ENOENT;
    case RSP_FORBIDDEN: return EACCES;
    case RSP_TOO_LARGE: return EFBIG;
    case RSP_DATABASE_FULL:
    case RSP_STORAGE_FULL: return ENOSPC;
    default: return EIO;
  }
}

// A failure after which the session cannot be trusted with another request.
bool breaks_link(int result) {
  return result == VORN_ERR_HANGUP || result == VORN_ERR_NO_ANSWER ||
         result == VORN_ERR_CLOSED || result == VORN_ERR_SETUP;
}

void drop_session(phone_link* link) {
  vorn_close(link->session);
  link->session = nullptr;
}

}  // namespace

int phone_open(phone_link* link, std::string* text) {
  int r = vorn_open(link->device.c_str(), &link->options, &link->session);
  link->last_use_ms = now_ms();
  if (r == VORN_OK) return r;
  if (text != nullptr) *text = vorn_status_text(link->session);
  drop_session(link);
  return r;
}

int phone_begin(phone_link* link, vorn_session** session) {
  if (link->broken || link->session == nullptr) {
    if (now_ms() < link->next_try_ms) return -EIO;
    if (link->session != nullptr) drop_session(link);
    if (link->on_reconnect) link->on_reconnect();
    ++link->reconnects;
    if (phone_open(link, nullptr) != VORN_OK) {
      link->next_try_ms = now_ms() + PHONE_RETRY_MS;
      return -EIO;
    }
    link->broken = false;
  }
  *session = link->session;
  link->last_use_ms = now_ms();
  return 0;
}

int phone_errno(phone_link* link, int result) {
  if (result != VORN_OK && link->session != nullptr) link->why = vorn_status_text(link->session);
  switch (result) {
    case VORN_OK: return 0;
    case VORN_ERR_REFUSED: return -refusal_errno(vorn_last_response(link->session));
    case VORN_ERR_EXISTS: return -EEXIST;
    case VORN_ERR_TOOLONG: return -ENAMETOOLONG;
    case VORN_ERR_INVALID: return -EINVAL;
    case VORN_ERR_NOMEM: return -ENOMEM;
    case VORN_ERR_CANCELLED:
    case VORN_ERR_STOPPED: return -EINTR;
    default: break;
  }
  if (breaks_link(result)) {
    // What is left to say to the phone is said now, under the lock, so the
    // next operation starts from a closed port.
    link->broken = true;
    drop_session(link);
  }
  return -EIO;
}

bool phone_callStart(phone_link* link, uint64_t token) {
  std::lock_guard<std::mutex> g(link->call_lock);
  if (token != 0 && link->cancel_before == token) {
    link->cancel_before = 0;
    return false;
  }
  link->call = token;
  link->cancel_sent = false;
  return true;
}

void phone_callEnd(phone_link* link, int /*result*/) {
  std::lock_guard<std::mutex> g(link->call_lock);
  // A cancel that came after the call had seen its last wait ends with the
  // call (the library forgets it): nothing to take back.
  link->call = 0;
  link->cancel_sent = false;
}

void phone_cancel(phone_link* link, uint64_t token) {
  std::lock_guard<std::mutex> g(link->call_lock);
  if (token == 0 || link->cancel_sent) return;
  if (link->call != token) {
    link->cancel_before = token;
    return;
  }
  link->cancel_sent = true;
  vorn_cancel(link->session);
}

void phone_close(phone_link* link) {
  std::lock_guard<std::timed_mutex> g(link->lock);
  drop_session(link);
}

bool phone_idleClose(phone_link* link, int64_t idle_ms) {
  std::unique_lock<std::timed_mutex> g(link->lock, std::try_to_lock);
  if (!g.owns_lock() || link->session == nullptr || link->broken) return false;
  if (now_ms() - link->last_use_ms < idle_ms) return false;
  drop_session(link);
  return true;
}
