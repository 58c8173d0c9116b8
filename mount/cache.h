// What the mount keeps of the phone: the folders' listings, the files
// fetched for reading, and the local copies of files being written.
//
// Listings. A folder's entries (the local name, the phone's name, what a
// stat gives) are fresh for `ttl_ms` after they came (and kept after, to
// answer while the line is busy), keyed by the folder's
// local path ("/", "/Notes"). A change made through the mount drops its
// folder's listing (cache_dropFolder); a new session drops them all.
// Readers copy what they need under the cache's lock, which is never held
// while the phone is asked, so a long transfer does not hold up a getattr
// or readdir that the cache can answer.
//
// Fetched files. A file opened for reading is fetched once, by one fetcher,
// into a file of its own in a private temporary folder; `arrived` counts
// the bytes so far and every reader waits (bounded by the fetch's own end)
// until the bytes it wants are there or the fetch ended. An entry is kept
// after its last reader for a later open, as long as the phone's listing
// still gives it the size and time it had (the caller gives a listing's
// negative time when it has none to give, so that a refreshed listing
// fetches it again); the oldest entries no one uses
// are dropped first once the bytes kept pass `bound`. An entry whose last
// reader leaves before it came whole is marked `stop` and dropped; the
// caller cancels its fetch (mount/phone.h), and the fetcher, once its call
// ended, closes and removes its file.
//
// Write copies. A file opened for writing lives in a local copy (filled
// from the phone at its first read or write when the open keeps its
// contents: `filled`), shared by every handle on that
// path; `dirty` says it differs from the phone's file, `mtime` is the time
// the next PUT sends (-1: none). A dirty copy outlives its last handle: it
// is what a stat and a read show until a PUT of it succeeded, and what is
// sent (or kept in the recovery folder) when the mount ends. An unlinked
// copy lives on for the handles that hold it and is never sent. A copy
// sent that no handle holds is let go (cache_sentCopy).
//
// The bound counts both: the fetched files' bytes and the write copies'
// (`bytes`, kept by the writer). A fetched file no one uses is dropped to
// make room; a write copy cannot be, so a writer that would pass the bound
// sends the oldest pending copy first (cache_oldestPending gives it).
//
// The phone's free memory (from its capability object) is kept as a
// listing is, and forgotten with any folder's listing that a change drops.
//
// Results: cache_init 0 or the errno of making the private folder (stays
// on failure: nothing made); cache_newFile 0 or the errno of creating the
// entry's file; the lookups true when something fresh was found.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/os/os.h"
#include "mount/capability.h"

struct cache_entry {
  std::string name;   // in the locale's code set
  std::string phone;  // as the listing gave it (UTF-8)
  struct stat st {};
  bool timeless = false;  // the listing gave it no time
};

struct cache_folder {
  std::vector<cache_entry> entries;
  int64_t fetched_ms = 0;
  uint64_t number = 0;  // never the same for two listings (cache_storeFolder)
};

struct cache_file {
  uint64_t id = 0;   // never the same twice: what a cancel of its fetch names
  std::string key;   // the file's local path
  std::string local; // its file in the private folder
  HFILE handle = 0;
  uint64_t arrived = 0;  // bytes so far
  bool done = false;     // the fetch ended (error says how)
  int error = 0;         // negative errno of a failed fetch
  bool stop = false;     // no one reads it any more
  int users = 0;         // open handles
  int64_t size = -1;     // the listing's size and time when it was fetched
  int64_t mtime = 0;
  uint64_t stamp = 0;    // last use, for dropping the oldest first
};

struct cache_copy {
  uint64_t number = 0;  // never the same twice: the older copy has the lower
  std::string key;
  std::string local;
  HFILE handle = 0;
  int users = 0;
  int writers = 0;  // of the users, the handles open for writing
  bool dirty = false;
  int error = 0;  // the negative errno of its last failed PUT
  uint64_t version = 0;  // counts the changes, so a PUT knows what it sent
  int64_t due_ms = 0;    // when write-back sends it (0: not yet asked)
  bool gone = false;  // unlinked while open: never sent
  int64_t mtime = -1;
  uint64_t bytes = 0;  // its file's size
  // An open for writing that keeps the phone's bytes fetches them at its
  // first read or write: until then the copy is empty and not filled.
  bool filled = true;
  bool filling = false;  // a fetch into it under way
};

struct mount_cache {
  std::mutex lock;
  std::condition_variable arrived;  // a fetch brought bytes or ended
  int64_t ttl_ms = 60000;
  uint64_t bound = 256ull << 20;
  std::string dir;  // the private folder
  uint64_t next_id = 0;
  uint64_t clock = 0;
  std::map<std::string, cache_folder> folders;
  std::map<std::string, std::shared_ptr<cache_file>> files;
  std::map<std::string, std::shared_ptr<cache_copy>> copies;
  uint64_t listings_fetched = 0;  // for the tests' and benchmarks' counts
  // The free memory: asked at memory_ms (0: not asked), known or not.
  int64_t memory_ms = 0;
  bool memory_known = false;
  capability_memory_info memory;
};

int cache_init(mount_cache* c);
// The folder marked as this process's (after the mount went to the
// background: the process that made it is gone), so that no other start
// takes it for a dead mount's.
void cache_claim(mount_cache* c);
// Every file closed and removed, and the private folder with them.
void cache_remove(mount_cache* c);
// The cache folders of mounts whose process is gone removed; those that
// hold write copies are left (their bytes are nowhere else) and named in
// *kept.
void cache_removeStale(std::vector<std::string>* kept);

// ---- Listings (the caller holds c->lock) ----
const cache_folder* cache_folderOf(mount_cache* c, const std::string& folder, int64_t now_ms);
// Also one past its time (nullptr when none was kept or it was dropped).
const cache_folder* cache_anyFolderOf(mount_cache* c, const std::string& folder);
const cache_entry* cache_entryOf(const cache_folder* f, const std::string& name);
void cache_storeFolder(mount_cache* c, const std::string& folder, cache_folder f);
void cache_dropFolder(mount_cache* c, const std::string& folder);
void cache_dropListings(mount_cache* c);

// ---- Fetched files (the caller holds c->lock) ----
// A kept entry for `key` that matches the listing's size and time, its use
// counted; nullptr when there is none (a stale one is dropped).
std::shared_ptr<cache_file> cache_openFile(mount_cache* c, const std::string& key, int64_t size,
                                           int64_t mtime);
// A new entry for a fetch about to start, its use counted; room made for
// `size` bytes first. 0, or the errno of its file.
int cache_newFile(mount_cache* c, const std::string& key, int64_t size, int64_t mtime,
                  std::shared_ptr<cache_file>* out);
// One use ended; an entry left before it came whole is stopped and dropped.
// True when the fetch under way should be cancelled.
bool cache_closeFile(mount_cache* c, const std::shared_ptr<cache_file>& f);
void cache_dropFile(mount_cache* c, const std::string& key);
// The fetcher is done with the entry (`error` 0 or its negative errno);
// an entry no one holds any more is closed and removed.
void cache_fetchEnded(mount_cache* c, const std::shared_ptr<cache_file>& f, int error);
// Kept bytes above the bound: the oldest unused entries dropped.
void cache_trim(mount_cache* c, uint64_t room);
// The bytes the cache folder holds: fetched files and write copies.
uint64_t cache_heldBytes(const mount_cache* c);

// ---- Write copies (the caller holds c->lock) ----
std::shared_ptr<cache_copy> cache_copyOf(mount_cache* c, const std::string& key);
int cache_newCopy(mount_cache* c, const std::string& key, std::shared_ptr<cache_copy>* out);
// One handle let go; the last one removes a copy unless it is dirty.
void cache_closeCopy(mount_cache* c, const std::shared_ptr<cache_copy>& copy);
// An unlinked path's copy: its handles write on into nothing.
void cache_dropCopy(mount_cache* c, const std::string& key);
// A copy just sent: when it is clean and no handle holds it, let go.
void cache_sentCopy(mount_cache* c, const std::shared_ptr<cache_copy>& copy);
// The oldest copy whose sending frees its bytes (pending, no handle on it,
// no failed PUT) and that is newer than `after` (a copy's number, 0: any);
// nullptr when there is none.
std::shared_ptr<cache_copy> cache_oldestPending(mount_cache* c, uint64_t after);
