/*
 * Pairs three maps under one lock with a private folder: listings live in memory only, while each
 * fetched file and write copy has a numbered file there. A use is taken by cache_openFile,
 * cache_newFile or cache_newCopy and given back by the matching close; entries are shared
 * pointers, so one erased from its map lives on for its holders. Outside cache_remove, an entry's
 * file is deleted only when its use count is zero and, for a fetch, `done` is set. At start-up,
 * cache_removeStale finds the folders of dead processes by the pid in their owner file.
 */
#include "mount/cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

constexpr char CACHE_TAG[] = "vorn_mount";
constexpr size_t PATH_ROOM = 4096;

constexpr char OWNER_FILE[] = "owner";  // the pid of the mount that made the folder
constexpr char COPY_PREFIX[] = "w";     // a write copy's file; others are fetched files
constexpr size_t PID_ROOM = 32;

// One counter serves both kinds of file, so names never collide: a fetch may get "7" and the next
// write copy "w8".
std::string new_local(mount_cache* c, const char* prefix) {
  return c->dir + "/" + prefix + std::to_string(++c->next_id);
}

// Leaves c->next_id at the new file's number, which the callers then take as the entry's own; a
// failed creation uses its number up.
int new_local_file(mount_cache* c, std::string* local, HFILE* handle, const char* prefix = "") {
  *local = new_local(c, prefix);
  APIRET rc = os_create_private_file(local->c_str(), handle);
  return rc == NO_ERROR ? 0 : static_cast<int>(rc);
}

void forget(const std::string& local, HFILE handle) {
  if (handle != 0) (void)DosClose(handle);
  (void)DosDelete(local.c_str());
}


}  // namespace

namespace {

// Whose the folder is (this process), for a later start to tell a dead
// mount's folder.
APIRET write_owner(const mount_cache* c) {
  HFILE owner = 0;
  // Digits only, with no newline: owner_of takes the pid only when the number ends exactly at the
  // last byte read.
  std::string pid = std::to_string(DosQueryProcessId());
  APIRET rc = os_create_private_file((c->dir + "/" + OWNER_FILE).c_str(), &owner);
  if (rc == NO_ERROR) {
    rc = os_write_at(owner, pid.data(), static_cast<uint32_t>(pid.size()), 0);
    (void)DosClose(owner);
  }
  return rc;
}

}  // namespace

int cache_init(mount_cache* c) {
  char path[PATH_ROOM];
  APIRET rc = os_make_private_folder(CACHE_TAG, path, sizeof path);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  c->dir = path;
  rc = write_owner(c);
  // cache_remove takes c->lock itself, so cache_init must not be called with the lock held.
  if (rc != NO_ERROR) cache_remove(c);
  return static_cast<int>(rc);
}

void cache_claim(mount_cache* c) {
  // Without an owner for a moment the folder is left alone (owner_of 0),
  // never taken for a dead one.
  (void)DosDelete((c->dir + "/" + OWNER_FILE).c_str());
  (void)write_owner(c);
}

namespace {

void add_entry(void* context, const char* entry) {
  std::string name = entry;
  if (name != "." && name != "..") static_cast<std::vector<std::string>*>(context)->push_back(name);
}

// The pid in a cache folder's owner file; 0 when there is none to read.
uint32_t owner_of(const std::string& dir) {
  HFILE folder = 0, file = 0;
  if (os_open_folder(dir.c_str(), &folder) != NO_ERROR) return 0;
  char text[PID_ROOM] = {};
  uint32_t got = 0;
  if (os_open_file_at(folder, OWNER_FILE, OS_AT_READ, &file) == NO_ERROR) {
    (void)os_read_at(file, text, sizeof text - 1, 0, &got);
    (void)DosClose(file);
  }
  (void)DosClose(folder);
  char* end = nullptr;
  unsigned long pid = std::strtoul(text, &end, 10);
  // The buffer is zero-filled and one byte longer than the read, so the text is terminated. "4711"
  // gives 4711; "4711" and a newline gives 0, because the number stops before the end.
  return got > 0 && end == text + got ? static_cast<uint32_t>(pid) : 0;
}

}  // namespace

void cache_removeStale(std::vector<std::string>* kept) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::vector<std::string> names;
  if (os_list_folder(base.c_str(), add_entry, &names) != NO_ERROR) return;
  // The dot belongs to the match: a folder that merely begins with the same word, such as
  // "vorn_mounts", is passed over.
  std::string tag = std::string(CACHE_TAG) + ".";
  for (const std::string& name : names) {
    std::string dir = base + "/" + name;
    // A link is skipped, since the deletions below would otherwise act on the files of whatever
    // folder it points to.
    if (name.rfind(tag, 0) != 0 || os_is_link(dir.c_str())) continue;
    uint32_t pid = owner_of(dir);
    if (pid == 0 || os_process_exists(pid)) continue;
    std::vector<std::string> files;
    (void)os_list_folder(dir.c_str(), add_entry, &files);
    // Fetched files' names start with a digit and the owner file's with "o", so the prefix picks
    // out write copies alone.
    bool writes = std::any_of(files.begin(), files.end(), [](const std::string& f) {
      return f.rfind(COPY_PREFIX, 0) == 0;
    });
    if (writes) {
      kept->push_back(dir);  // what was written there is nowhere else
      continue;
    }
    for (const std::string& f : files) (void)DosDelete((dir + "/" + f).c_str());
    (void)os_remove_folder(dir.c_str());
  }
}

// Closes handles whatever their use counts, so no reader, writer or fetcher may still be at work.
// An empty `dir` means that no folder was made, and nothing is deleted.
void cache_remove(mount_cache* c) {
  std::lock_guard<std::mutex> g(c->lock);
  for (auto& [key, f] : c->files) forget(f->local, f->handle);
  for (auto& [key, copy] : c->copies) forget(copy->local, copy->handle);
  c->files.clear();
  c->copies.clear();
  if (!c->dir.empty()) {
    (void)DosDelete((c->dir + "/" + OWNER_FILE).c_str());
    (void)os_remove_folder(c->dir.c_str());
  }
}

// ---- Listings ----

const cache_folder* cache_folderOf(mount_cache* c, const std::string& folder, int64_t now_ms) {
  // The pointer returned leads into the map and is good only while the lock is held. With a ttl of
  // 60000, a listing that came at 1000 is fresh at 60999 and stale at 61000; a ttl of 0 makes none
  // fresh.
  auto it = c->folders.find(folder);
  if (it == c->folders.end()) return nullptr;
  // A stale one is kept: it answers while the line is busy.
  return now_ms - it->second.fetched_ms >= c->ttl_ms ? nullptr : &it->second;
}

const cache_folder* cache_anyFolderOf(mount_cache* c, const std::string& folder) {
  auto it = c->folders.find(folder);
  return it == c->folders.end() ? nullptr : &it->second;
}

const cache_entry* cache_entryOf(const cache_folder* f, const std::string& name) {
  for (const auto& e : f->entries)
    if (e.name == name) return &e;
  return nullptr;
}

void cache_storeFolder(mount_cache* c, const std::string& folder, cache_folder f) {
  f.number = ++c->listings_fetched;
  c->folders[folder] = std::move(f);
}

void cache_dropFolder(mount_cache* c, const std::string& folder) {
  c->folders.erase(folder);
  c->memory_ms = 0;
}

void cache_dropListings(mount_cache* c) {
  c->folders.clear();
  c->memory_ms = 0;
}

// ---- Fetched files ----

std::shared_ptr<cache_file> cache_openFile(mount_cache* c, const std::string& key, int64_t size,
                                           int64_t mtime) {
  auto it = c->files.find(key);
  if (it == c->files.end()) return nullptr;
  std::shared_ptr<cache_file> f = it->second;
  // A failed or stopped fetch counts as stale too, so the next open tries again instead of getting
  // the old error.
  bool stale = f->stop || (f->done && f->error != 0) || f->size != size || f->mtime != mtime;
  if (stale) {
    if (f->users == 0) cache_dropFile(c, key);
    else c->files.erase(it);  // its readers keep it; new ones fetch anew
    return nullptr;
  }
  ++f->users;
  f->stamp = ++c->clock;
  return f;
}

int cache_newFile(mount_cache* c, const std::string& key, int64_t size, int64_t mtime,
                  std::shared_ptr<cache_file>* out) {
  // The old entry goes first, so its bytes do not count when room is made; it stays gone even if
  // creating the new file fails. An unknown (negative) size reserves nothing.
  cache_dropFile(c, key);
  cache_trim(c, size > 0 ? static_cast<uint64_t>(size) : 0);
  auto f = std::make_shared<cache_file>();
  int rc = new_local_file(c, &f->local, &f->handle);
  if (rc != 0) return rc;
  f->id = c->next_id;  // its file's number
  f->key = key;
  f->size = size;
  f->mtime = mtime;
  f->users = 1;
  f->stamp = ++c->clock;
  c->files[key] = f;
  *out = f;
  return 0;
}

// With size 1000, a last reader leaving at 400 bytes stops the fetch and gets true; at 1000 bytes
// the entry stays listed and the result is false, even before `done`. With an unknown size only
// `done` counts as whole.
bool cache_closeFile(mount_cache* c, const std::shared_ptr<cache_file>& f) {
  if (--f->users > 0) return false;
  // Every byte the listing gave came: the fetch is ending, and what it
  // brought is kept (a reader that stops at the size never waits for EOF).
  bool all_came = f->size >= 0 && f->arrived >= static_cast<uint64_t>(f->size);
  bool underway = !f->done && !all_came;
  if (underway) f->stop = true;
  auto it = c->files.find(f->key);
  // The pointer is compared as well as the key, because a newer entry may have taken the same path
  // meanwhile.
  bool listed = it != c->files.end() && it->second == f;
  if (underway && listed) c->files.erase(it);
  // A fetch still running closes the file itself when it ends.
  if (f->done && !listed) forget(f->local, f->handle);
  cache_trim(c, 0);
  return underway;
}

void cache_dropFile(mount_cache* c, const std::string& key) {
  auto it = c->files.find(key);
  if (it == c->files.end()) return;
  std::shared_ptr<cache_file> f = it->second;
  // `key` may be the map's own string (cache_trim passes it so) and is gone after this erase; `f`
  // keeps the entry itself alive.
  c->files.erase(it);
  if (f->users == 0 && f->done) forget(f->local, f->handle);
  else f->stop = f->stop || !f->done;  // its last reader or the fetcher lets go of it
}

void cache_fetchEnded(mount_cache* c, const std::shared_ptr<cache_file>& f, int error) {
  f->done = true;
  // A stopped fetch that reports no error may still be short, so it is marked as failed and never
  // kept as a whole file.
  f->error = f->stop && error == 0 ? -EINTR : error;
  auto it = c->files.find(f->key);
  bool listed = it != c->files.end() && it->second == f;
  if (f->users > 0) return;
  if (listed && f->error == 0) return;  // kept for the next reader
  if (listed) c->files.erase(it);
  forget(f->local, f->handle);
}

// Counts what the maps list: an entry erased while someone holds it no longer counts, though its
// file still exists.
uint64_t cache_heldBytes(const mount_cache* c) {
  uint64_t n = 0;
  for (const auto& [key, f] : c->files) n += f->arrived;
  for (const auto& [key, copy] : c->copies) n += copy->bytes;
  return n;
}

// Drops one entry per turn and counts again. With a bound of 256, 250 held and room for 10 wanted,
// dropping an oldest entry of 8 leaves 252 and ends the loop.
void cache_trim(mount_cache* c, uint64_t room) {
  while (cache_heldBytes(c) + room > c->bound) {
    auto oldest = c->files.end();
    for (auto it = c->files.begin(); it != c->files.end(); ++it) {
      const auto& f = it->second;
      if (f->users == 0 && f->done && (oldest == c->files.end() || f->stamp < oldest->second->stamp))
        oldest = it;
    }
    if (oldest == c->files.end()) return;  // all in use: the bound gives way
    cache_dropFile(c, oldest->first);
  }
}

// ---- Write copies ----

std::shared_ptr<cache_copy> cache_copyOf(mount_cache* c, const std::string& key) {
  // Unlike cache_openFile, this counts no use; a caller that keeps the copy as a handle has to
  // raise `users` itself.
  auto it = c->copies.find(key);
  return it == c->copies.end() ? nullptr : it->second;
}

int cache_newCopy(mount_cache* c, const std::string& key, std::shared_ptr<cache_copy>* out) {
  auto copy = std::make_shared<cache_copy>();
  int rc = new_local_file(c, &copy->local, &copy->handle, COPY_PREFIX);
  if (rc != 0) return rc;
  copy->number = c->next_id;  // its file's number
  copy->key = key;
  copy->users = 1;
  // Expects no copy under this key yet: one already listed would be replaced here without its file
  // being closed.
  c->copies[key] = copy;
  *out = copy;
  return 0;
}

void cache_closeCopy(mount_cache* c, const std::shared_ptr<cache_copy>& copy) {
  if (--copy->users > 0) return;
  // Such a copy stays listed with no users until cache_sentCopy or cache_dropCopy lets it go.
  if (copy->dirty && !copy->gone) return;  // pending: its bytes are nowhere else
  auto it = c->copies.find(copy->key);
  if (it != c->copies.end() && it->second == copy) c->copies.erase(it);
  forget(copy->local, copy->handle);
}

void cache_dropCopy(mount_cache* c, const std::string& key) {
  auto it = c->copies.find(key);
  if (it == c->copies.end()) return;
  std::shared_ptr<cache_copy> copy = it->second;
  copy->gone = true;
  copy->dirty = false;
  c->copies.erase(it);
  // Held: its last handle closes and removes the file.
  if (copy->users == 0) forget(copy->local, copy->handle);
}

void cache_sentCopy(mount_cache* c, const std::shared_ptr<cache_copy>& copy) {
  // Checked afresh after the send, as the copy may have been opened, changed or unlinked in the
  // meantime.
  if (copy->users > 0 || copy->dirty || copy->gone) return;
  auto it = c->copies.find(copy->key);
  if (it == c->copies.end() || it->second != copy) return;
  c->copies.erase(it);
  forget(copy->local, copy->handle);
  // The caller still holds the copy, so the closed handle must not be left in it.
  copy->handle = 0;
}

std::shared_ptr<cache_copy> cache_oldestPending(mount_cache* c, uint64_t after) {
  std::shared_ptr<cache_copy> oldest;
  // The map is ordered by path, not age, so every copy is looked at. With 3, 5 and 8 pending,
  // `after` 3 gives 5, which lets a caller step past a copy.
  for (const auto& [key, copy] : c->copies) {
    bool frees = copy->dirty && !copy->gone && copy->users == 0 && copy->error == 0;
    if (frees && copy->number > after && (oldest == nullptr || copy->number < oldest->number))
      oldest = copy;
  }
  return oldest;
}
