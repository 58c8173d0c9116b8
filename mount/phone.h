// The one session of a mount: one AT dialogue and one CONNECT serve every
// operation, one request at a time.
//
// It is libvorn's C API (include/vorn/vorn.h) and not the session layer
// beneath it, for what the mount needs most: vorn_get hands the file's bytes
// over per block as they arrive (so reads are served while the file comes),
// vorn_put takes the body from a callback with the Time header, and
// vorn_cancel ends the wait under way and leaves the session connected
// (the GET aborted), which is how an interrupted read lets go of the line.
// Each call walks from the top folder, so after a reconnect nothing of the
// old session's place is needed.
//
// The lock (phone_link.lock) is held for a whole operation, a long GET
// included; nothing that a cache can answer waits for it.
//
// A lost line, or a phone that stopped answering, breaks the link: the
// session is closed (DISCONNECT as far as the line allows), and the next
// operation opens a new one (AT dialogue and CONNECT) and calls
// `on_reconnect` first, so that the caches drop what the old session
// listed. The first attempt comes at once (the set-up takes no late answer
// to the old session for its own), and while the line stays gone one is
// made at most every PHONE_RETRY_MS; the operations in between fail at
// once.
//
// Results:
//   phone_open      0 connected; else the library's result, with the
//                   failure's text in *text (in the programs' words)
//   phone_begin     with the lock held: 0 and the session to use, or
//                   -EIO (the line is gone, no new session could be made)
//   phone_errno     0 for VORN_OK, else (the failure's text kept in
//                   `why`) the errno value (negative) a
//                   failed call gives: a refusal by its response code
//                   (404 ENOENT, 403 EACCES, 413 EFBIG, Database Full
//                   and 507 ENOSPC), a
//                   lost line or no answer EIO (the link broken), a
//                   cancel EINTR
//   phone_callStart false when a cancel for `token` came before the call
//                   began (the call is then not made); tokens are numbers
//                   never used twice, 0 a call no cancel names
//   phone_cancel    ends the call under way when it is `token`'s (the
//                   library ABORTs it and keeps the session), or keeps the
//                   cancel for the call of `token` that has not begun
//   phone_close     DISCONNECT and the device given back
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vorn/vorn.h"

constexpr int64_t PHONE_RETRY_MS = 1000;

struct phone_link {
  std::timed_mutex lock;  // one operation on the session at a time (waits can end)
  vorn_session* session = nullptr;
  std::string device;
  vorn_options options = vorn_options_init();
  bool broken = false;
  int64_t next_try_ms = 0;  // no new session before then
  uint64_t reconnects = 0;
  int64_t last_use_ms = 0;  // when phone_begin last gave the session
  std::function<void()> on_reconnect;
  // The last failure's text in the programs' words (under `lock`).
  std::string why;
  // The call a cancel may end, whether one was sent for it, and a cancel
  // that came before its call began.
  std::mutex call_lock;
  uint64_t call = 0;
  bool cancel_sent = false;
  uint64_t cancel_before = 0;
};

int phone_open(phone_link* link, std::string* text);
int phone_begin(phone_link* link, vorn_session** session);
int phone_errno(phone_link* link, int result);
// Around a call that phone_cancel may end.
bool phone_callStart(phone_link* link, uint64_t token);
void phone_callEnd(phone_link* link, int result);
void phone_cancel(phone_link* link, uint64_t token);
void phone_close(phone_link* link);
// When the session has not been used for `idle_ms` and no operation holds
// it: DISCONNECT, the phone back in command mode, and true; the next
// phone_begin opens a new session.
bool phone_idleClose(phone_link* link, int64_t idle_ms);
