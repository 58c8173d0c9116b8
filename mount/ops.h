// The FUSE operations of vorn_mount over one state record: the session
// (mount/phone.h), the caches (mount/cache.h), the names' code set.
//
// Paths are FUSE's: "/" the top folder, names in the locale's code set. A
// name goes to the phone as its listing gave it (found in the cached
// listing of its folder) or, for a name the phone has not listed, converted
// to UTF-8. Every operation returns 0 or a negative errno value, as FUSE
// wants: ENOENT for what the listing lacks, EIO for a lost line or a phone
// that stopped answering (the next operation reconnects), EINTR for a read
// interrupted while it waited, EXDEV for the rename of a folder the phone
// cannot move (no ACTION), ENAMETOOLONG at create, mkdir and rename for a
// name longer than NAME_MAX or the phone's FileNLen; a failed PUT the phone's cause (ENOSPC, EFBIG,
// ENAMETOOLONG, EACCES) or EIO, its copy kept. statfs gives the free
// memory of the phone's capability object, or no sizes when it has none.
#pragma once

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "mount/cache.h"
#include "mount/phone.h"

struct mount_state {
  phone_link link;
  mount_cache cache;
  std::string codeset;  // the locale's, as nl_langinfo names it ("UTF-8", "ISO-8859-1")
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t started = 0;  // the time of a file the phone gives none
  // Unlinked files still open, under the hidden names FUSE gave them (the
  // copies stay in the cache's map, marked gone); under the cache's lock.
  std::set<std::string> hidden;
  std::map<std::string, std::shared_ptr<cache_file>> hidden_files;
  // Times utimens kept for the next PUT of a path not open for writing.
  std::map<std::string, int64_t> times;
  // The handles open now (mount_handle, in ops.cpp): those the kernel never
  // released when the mount went are freed at the end.
  std::mutex handles_lock;
  std::set<void*> handles;
  // Fetcher threads under way.
  std::mutex fetchers_lock;
  std::condition_variable fetchers_done;
  int fetchers = 0;
  // Write-back: a copy closed by its last writer is sent this long after,
  // by its own thread (0: at the close itself, which then reports a
  // failure).
  int64_t write_back_ms = 1000;
  // The session let go after this long without an operation (0: never);
  // the write-back thread looks.
  int64_t idle_ms = 300000;
  // The user's -o max_read= (0: none), which FUSE wants init to repeat.
  unsigned max_read = 0;
  std::condition_variable write_back_wake;
  bool write_back_stop = false;
  bool refresh_asked = false;  // mount_askRefresh, for the write-back thread
  std::thread write_back;
  // The longest name the phone takes (its capability object's FileNLen;
  // 0: none known), once asked (under the cache's lock).
  bool names_asked = false;
  uint32_t name_max = 0;
  // chmod and chown, kept here: the phone keeps neither (by local path).
  std::map<std::string, mode_t> modes;
  std::map<std::string, std::pair<uid_t, gid_t>> owners;
  // Where what cannot be sent at the end is kept (an absolute path), and
  // how the mount tells of a fault (one line each, no newline).
  std::string recovery_dir;
  std::function<void(const std::string&)> say;
};

// The operations table; each finds the state in fuse_get_context().
const fuse_operations* mount_operations();
// Every fetch under way told to stop (its GET aborted); the readers that
// wait for it get EINTR.
void mount_cancelFetches(mount_state* m);
// After the mount went: every fetch stopped and awaited, then every handle
// left open freed.
void mount_stopFetches(mount_state* m);
void mount_freeHandles(mount_state* m);
// At the mount's end, with no operation under way: every dirty copy (of a
// file closed or still open) sent, and each that cannot be kept in the
// recovery folder, every one told through `say`.
void mount_sendPending(mount_state* m);
// The files kept in the recovery folder by an earlier mount of the same
// device: with `send`, each sent to its path on the phone and removed; the
// number left (all of them without `send`).
size_t mount_recovered(mount_state* m, bool send);
// SIGHUP: the write-back thread sends every copy not sent yet (those of
// files still open for writing too, with what they hold; one that cannot
// be sent stays pending, told through `say`) and then drops every cached
// listing; the mount goes on. Returns at once.
void mount_askRefresh(mount_state* m);
// The write-back thread started, and stopped (before mount_sendPending).
void mount_startWriteBack(mount_state* m);
void mount_stopWriteBack(mount_state* m);
