#include "mount/ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr char SEPARATOR = '/';
constexpr mode_t FOLDER_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;
constexpr mode_t READ_BITS = 0444;
constexpr mode_t SEARCH_BITS = 0111;
constexpr mode_t OWNER_WRITE = 0200;
constexpr mode_t ALL_MODE_BITS = 07777;
constexpr uint32_t BLOCK = 4096;
constexpr uint32_t NAME_MAX_BYTES = 255;
// How often a read that waits for bytes looks whether it was interrupted.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);
constexpr uint32_t COPY_CHUNK = 65536;
// How often the write-back thread looks with nothing due (and for an idle
// session).
constexpr int64_t IDLE_POLL_MS = 250;
constexpr int64_t MISS_RELIST_MS = 1000;
// How FUSE names an unlinked file that is still open (and only such).
constexpr char FUSE_HIDDEN_PREFIX[] = ".fuse_hidden";

mount_state* state() { return static_cast<mount_state*>(fuse_get_context()->private_data); }

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- Names and paths ----

// "/a/b" into "/a" and "b"; "/a" into "/" and "a" (the kernel's paths:
// absolute, no trailing '/').
void split(const std::string& path, std::string* folder, std::string* name) {
  size_t last = path.rfind(SEPARATOR);
  if (last == std::string::npos) last = 0;
  *name = path.substr(last + 1);
  *folder = last == 0 ? std::string(1, SEPARATOR) : path.substr(0, last);
}

// The names of an absolute local path ("/a/b": "a", "b"; "/": none);
// false for an empty, "." or ".." name inside.
bool names_of(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  for (size_t at = 0; at < path.size();) {
    if (path[at] == SEPARATOR && at == 0) {
      ++at;
      continue;
    }
    size_t end = path.find(SEPARATOR, at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    names->push_back(std::move(name));
    at = end + 1;
  }
  return true;
}

std::string folder_of(const std::string& path) {
  std::string folder, name;
  split(path, &folder, &name);
  return folder;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A local name in the phone's UTF-8.
int to_phone(const mount_state* m, const std::string& in, std::string* out) {
  std::vector<char> utf8(in.size() * 4 + 1);  // no character grows beyond four bytes
  if (vorn_name_to_utf8(m->codeset.c_str(), in.c_str(), utf8.data(), utf8.size()) != VORN_OK)
    return -EILSEQ;
  *out = utf8.data();
  return 0;
}

// Whether `key` lies inside the folder `folder`.
bool inside(const std::string& key, const std::string& folder) {
  return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
         key[folder.size()] == SEPARATOR;
}

// The phone's name for `name` in the cached listing of `folder`, else the
// name converted.
int phone_name(mount_state* m, const std::string& folder, const std::string& name,
               std::string* out) {
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    const cache_folder* f = cache_folderOf(&m->cache, folder, now_ms());
    const cache_entry* e = f != nullptr ? cache_entryOf(f, name) : nullptr;
    if (e != nullptr) {
      *out = e->phone;
      return 0;
    }
  }
  return to_phone(m, name, out);
}

// The phone's path of a local one ("" for the top folder).
int phone_path(mount_state* m, const std::string& path, std::string* out) {
  out->clear();
  std::vector<std::string> names;
  if (!names_of(path, &names)) return -EINVAL;  // the kernel sends none such
  std::string folder = "/";
  for (const std::string& name : names) {
    std::string phone;
    int r = phone_name(m, folder, name, &phone);
    if (r != 0) return r;
    *out += (out->empty() ? "" : "/") + phone;
    folder = joined(folder, name);
  }
  return 0;
}

// ---- Listings ----

// The listing's time in seconds (a phone-local one in the computer's zone);
// `none` when it gave none or one that cannot be read.
int64_t seconds_of(const vorn_entry* e, int64_t none) {
  if (e->has_modified == 0) return none;
  time_t seconds = 0;
  return vorn_time_to_utc(&e->modified, nullptr, &seconds) == VORN_OK ? seconds : none;
}

mode_t mode_of(const vorn_entry* e) {
  if (e->permissions == nullptr) return e->is_folder ? FOLDER_MODE : FILE_MODE;
  bool readable = std::strchr(e->permissions, 'R') != nullptr;
  bool writable = std::strchr(e->permissions, 'W') != nullptr;
  mode_t mode = readable ? READ_BITS : 0;
  if (readable && e->is_folder) mode |= SEARCH_BITS;
  return writable ? mode | OWNER_WRITE : mode;
}

struct stat stat_of(const mount_state* m, bool folder, uint64_t size, int64_t mtime, mode_t mode) {
  struct stat st {};
  st.st_mode = (folder ? S_IFDIR : S_IFREG) | mode;
  st.st_nlink = folder ? 2 : 1;
  st.st_size = static_cast<off_t>(size);
  st.st_blksize = BLOCK;
  st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  st.st_mtime = st.st_atime = st.st_ctime = static_cast<time_t>(mtime);
  st.st_uid = m->uid;
  st.st_gid = m->gid;
  return st;
}

struct listing_run {
  mount_state* m;
  cache_folder folder;
  int error = 0;
};

int take_entry(void* context, const vorn_entry* e) {
  auto* run = static_cast<listing_run*>(context);
  cache_entry out;
  out.phone = e->name;
  // A name that cannot name a local file ("..", a '/' inside, a control
  // character, more than NAME_MAX bytes, none in the mount's code set: the
  // session gives it no local name) is left out by the rule vorn_get -r
  // keeps: no path could reach it, and for a '/' the kernel would refuse
  // the whole folder's entries.
  if (e->local_name == nullptr) return 0;
  out.name = e->local_name;
  int64_t mtime = seconds_of(e, run->m->started);
  out.timeless = e->has_modified == 0;
  out.st = stat_of(run->m, e->is_folder != 0, e->has_size != 0 ? e->size : 0, mtime, mode_of(e));
  run->folder.entries.push_back(std::move(out));
  return 0;
}

// Every failure a caller gets from the phone is one line too, with the
// path and what the phone or the line said (`why`, under the session's
// lock); a name not there and the caller's own interrupt are not faults.
int told(mount_state* m, const std::string& path, int r) {
  if (r == 0 || r == -ENOENT || r == -EINTR || !m->say) return r;
  std::string why = m->link.why.empty() ? "the phone could not be reached" : m->link.why;
  m->say(path + ": " + os_errorText(-r) + " (" + why + ")");
  return r;
}

// The session's lock, waited for while the caller is not interrupted
// (FUSE tells of a signal to the process that waits; other threads are
// never interrupted): 0, or -EINTR without the lock.
int lock_line(mount_state* m, std::unique_lock<std::timed_mutex>* g) {
  *g = std::unique_lock<std::timed_mutex>(m->link.lock, std::defer_lock);
  while (!g->try_lock_for(INTERRUPT_POLL))
    if (fuse_interrupted() != 0) return -EINTR;
  return 0;
}

// A listing kept past its time, given while the line is busy: a stat or a
// listing does not wait for a long transfer.
bool stale_listing(mount_state* m, const std::string& folder, cache_folder* out) {
  std::lock_guard<std::mutex> c(m->cache.lock);
  const cache_folder* f = cache_anyFolderOf(&m->cache, folder);
  if (f != nullptr) *out = *f;
  return f != nullptr;
}

// The listing of `folder` from the phone, stored. With the session's lock
// held, the cache is asked once more: another thread may have listed it
// (after `newer_than`, when a listing of that time is not enough).
int fetch_listing(mount_state* m, const std::string& folder, cache_folder* out,
                  int64_t newer_than = -1) {
  std::string path;
  int r = phone_path(m, folder, &path);
  if (r != 0) return r;
  std::unique_lock<std::timed_mutex> g(m->link.lock, std::try_to_lock);
  if (!g.owns_lock() && stale_listing(m, folder, out)) return 0;
  if (!g.owns_lock() && (r = lock_line(m, &g)) != 0) return r;
  {
    std::lock_guard<std::mutex> c(m->cache.lock);
    const cache_folder* f = cache_folderOf(&m->cache, folder, now_ms());
    if (f != nullptr && f->fetched_ms > newer_than) {
      *out = *f;
      return 0;
    }
  }
  vorn_session* s = nullptr;
  r = phone_begin(&m->link, &s);
  if (r != 0) return told(m, folder, r);
  listing_run run{m, {}, 0};
  int64_t asked = now_ms();
  r = phone_errno(&m->link, vorn_list(s, path.c_str(), take_entry, &run));
  if (r != 0) return told(m, folder, r);
  run.folder.fetched_ms = asked;
  std::lock_guard<std::mutex> c(m->cache.lock);
  *out = run.folder;
  cache_storeFolder(&m->cache, folder, std::move(run.folder));
  return 0;
}

int listing(mount_state* m, const std::string& folder, cache_folder* out) {
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (const cache_folder* f = cache_folderOf(&m->cache, folder, now_ms())) {
      *out = *f;
      return 0;
    }
  }
  return fetch_listing(m, folder, out);
}

void changed(mount_state* m, const std::string& folder) {
  std::lock_guard<std::mutex> g(m->cache.lock);
  cache_dropFolder(&m->cache, folder);
}

// ---- Attributes ----

int listed_attributes(mount_state* m, const std::string& path, struct stat* st);

// A copy not filled yet is what the phone's listing says.
int copy_stat(mount_state* m, const std::shared_ptr<cache_copy>& copy, struct stat* st) {
  bool filled;
  std::string key;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    filled = copy->filled;
    key = copy->key;
  }
  if (!filled) return listed_attributes(m, key, st);
  OS_PATH_INFO info{};
  APIRET rc = os_query_handle(copy->handle, &info);
  if (rc != NO_ERROR) return -static_cast<int>(rc);
  int64_t mtime = copy->mtime != -1 ? copy->mtime : info.modified;
  *st = stat_of(m, false, info.size, mtime, FILE_MODE);
  return 0;
}

// What the phone's listing says of `path`.
int listed_attributes(mount_state* m, const std::string& path, struct stat* st) {
  if (path == "/") {
    *st = stat_of(m, true, 0, m->started, FOLDER_MODE);
    return 0;
  }
  std::string folder, name;
  split(path, &folder, &name);
  cache_folder f;
  int r = listing(m, folder, &f);
  if (r != 0) return r == -ENOENT ? -ENOENT : r;
  const cache_entry* e = cache_entryOf(&f, name);
  // A name missing from a listing more than a second old: the phone may
  // have it since (made on the phone itself), so it is listed once more.
  if (e == nullptr && now_ms() - f.fetched_ms > MISS_RELIST_MS) {
    r = fetch_listing(m, folder, &f, f.fetched_ms);
    if (r != 0) return r;
    e = cache_entryOf(&f, name);
  }
  if (e == nullptr) return -ENOENT;
  *st = e->st;
  return 0;
}

struct stat file_stat(const mount_state* m, const cache_file& f) {
  uint64_t size = f.size >= 0 ? static_cast<uint64_t>(f.size) : f.arrived;
  return stat_of(m, false, size, f.mtime < 0 ? m->started : f.mtime, FILE_MODE);  // see version_of
}

// The mode and owner chmod and chown gave `key` (the cache's lock held).
void apply_settings(const mount_state* m, const std::string& key, struct stat* st) {
  auto mode = m->modes.find(key);
  if (mode != m->modes.end()) st->st_mode = (st->st_mode & S_IFMT) | mode->second;
  auto owner = m->owners.find(key);
  if (owner == m->owners.end()) return;
  st->st_uid = owner->second.first;
  st->st_gid = owner->second.second;
}

// What a stat shows: a file being written as its copy is, an unlinked one
// still open as what its handles hold, else the listing.
int held_attributes(mount_state* m, const std::string& path, struct stat* st) {
  std::shared_ptr<cache_copy> copy;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    copy = cache_copyOf(&m->cache, path);
    auto hidden = m->hidden_files.find(path);
    if (copy == nullptr && hidden != m->hidden_files.end()) {
      *st = file_stat(m, *hidden->second);
      return 0;
    }
  }
  return copy != nullptr ? copy_stat(m, copy, st) : listed_attributes(m, path, st);
}

// The same with the mode and owner kept here.
int attributes(mount_state* m, const std::string& path, struct stat* st) {
  int r = held_attributes(m, path, st);
  if (r != 0) return r;
  std::lock_guard<std::mutex> g(m->cache.lock);
  apply_settings(m, path, st);
  return 0;
}

int handle_attributes(mount_state* m, fuse_file_info* fi, struct stat* st);

// By the handle when there is one: an unlinked file has no path.
int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  mount_state* m = state();
  if (fi != nullptr) return handle_attributes(m, fi, st);
  return path != nullptr ? attributes(m, path, st) : -EBADF;
}

// A folder's handle is its path: FUSE gives readdir none (nullpath_ok).
int op_opendir(const char* path, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<uint64_t>(new std::string(path));
  return 0;
}

int op_releasedir(const char* /*path*/, fuse_file_info* fi) {
  delete reinterpret_cast<std::string*>(fi->fh);
  return 0;
}

int op_readdir(const char* /*path*/, void* buf, fuse_fill_dir_t fill, off_t /*offset*/,
               fuse_file_info* fi, fuse_readdir_flags flags) {
  mount_state* m = state();
  const std::string& path = *reinterpret_cast<std::string*>(fi->fh);
  cache_folder f;
  int r = listing(m, path, &f);
  if (r != 0) return r;
  auto plus = (flags & FUSE_READDIR_PLUS) != 0 ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
  struct stat dir = stat_of(m, true, 0, m->started, FOLDER_MODE);
  fill(buf, ".", &dir, 0, plus);
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto& e : f.entries) fill(buf, e.name.c_str(), &e.st, 0, plus);
  // Files made here and not sent yet.
  std::vector<std::pair<std::string, std::shared_ptr<cache_copy>>> made;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    for (const auto& [key, copy] : m->cache.copies) {
      std::string folder, name;
      split(key, &folder, &name);
      if (folder == path && !copy->gone && cache_entryOf(&f, name) == nullptr)
        made.emplace_back(name, copy);
    }
  }
  for (const auto& [name, copy] : made) {
    struct stat st {};
    if (copy_stat(m, copy, &st) == 0) fill(buf, name.c_str(), &st, 0, plus);
  }
  return 0;
}

// ---- Fetching ----

struct fetch_sink {
  mount_state* m;
  std::shared_ptr<cache_file> file;
  bool write_failed = false;  // the local disk refused a block
};

// Each block into the cache file, counted and announced to the readers. A
// fetch no one reads any more is ended by its cancel, not here: a cancel
// coming on top of a stop would cut the ABORT short.
int to_cache(void* context, const unsigned char* data, size_t n) {
  auto* sink = static_cast<fetch_sink*>(context);
  cache_file* f = sink->file.get();
  if (os_write_at(f->handle, data, static_cast<uint32_t>(n), f->arrived) != NO_ERROR) {
    sink->write_failed = true;
    return 1;
  }
  std::lock_guard<std::mutex> g(sink->m->cache.lock);
  f->arrived += n;
  sink->m->cache.arrived.notify_all();
  return 0;
}

// One call of the session on `path`'s phone path, under its lock.
template <class Call>
int on_phone(mount_state* m, const std::string& path, Call call) {
  std::string phone;
  int r = phone_path(m, path, &phone);
  if (r != 0) return r;
  std::unique_lock<std::timed_mutex> g;
  if ((r = lock_line(m, &g)) != 0) return r;
  vorn_session* s = nullptr;
  r = phone_begin(&m->link, &s);
  if (r == 0) r = phone_errno(&m->link, call(s, phone.c_str()));
  return told(m, path, r);
}

// One GET of `path`'s phone file into `write`; 0 or the negative errno.
// `token` is what a cancel names (0: none).
int get(mount_state* m, const std::string& path, vorn_write_fn write, fetch_sink* sink,
        uint64_t token) {
  int r = on_phone(m, path, [&](vorn_session* s, const char* phone) {
    if (!phone_callStart(&m->link, token)) return VORN_ERR_CANCELLED;
    int result = vorn_get(s, phone, write, sink);
    phone_callEnd(&m->link, result);
    return result;
  });
  return sink->write_failed ? -EIO : r;  // the cache's disk, not an interrupt
}

void fetcher(mount_state* m, std::shared_ptr<cache_file> f) {
  fetch_sink sink{m, f};
  int r = get(m, f->key, to_cache, &sink, f->id);
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    cache_fetchEnded(&m->cache, f, r);
    m->cache.arrived.notify_all();
  }
  std::lock_guard<std::mutex> g(m->fetchers_lock);
  --m->fetchers;
  m->fetchers_done.notify_all();
}

void start_fetch(mount_state* m, const std::shared_ptr<cache_file>& f) {
  {
    std::lock_guard<std::mutex> g(m->fetchers_lock);
    ++m->fetchers;
  }
  std::thread(fetcher, m, f).detach();
}

// ---- Handles ----

struct mount_handle {
  std::shared_ptr<cache_file> file;  // reading a fetched file, or ...
  std::shared_ptr<cache_copy> copy;  // ... a write copy
  bool writer = false;  // opened for writing: its close sends the copy
};

mount_handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<mount_handle*>(fi->fh); }

int handle_attributes(mount_state* m, fuse_file_info* fi, struct stat* st) {
  mount_handle* h = handle_of(fi);
  if (h->copy != nullptr) {
    int r = copy_stat(m, h->copy, st);
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (r == 0) apply_settings(m, h->copy->key, st);
    return r;
  }
  std::lock_guard<std::mutex> g(m->cache.lock);
  *st = file_stat(m, *h->file);
  apply_settings(m, h->file->key, st);
  return 0;
}

void give(fuse_file_info* fi, mount_handle* h) {
  mount_state* m = state();
  std::lock_guard<std::mutex> g(m->handles_lock);
  m->handles.insert(h);
  fi->fh = reinterpret_cast<uint64_t>(h);
}

// The handle of a released file, no longer counted as open.
std::unique_ptr<mount_handle> take_back(fuse_file_info* fi) {
  mount_state* m = state();
  std::lock_guard<std::mutex> g(m->handles_lock);
  m->handles.erase(handle_of(fi));
  return std::unique_ptr<mount_handle>(handle_of(fi));
}

// What tells a kept file is still the phone's, with its size: its time,
// or, when the listing gives none, the listing it was seen in (negative),
// so that a same-size change shows once the listing is refreshed.
int64_t version_of(mount_state* m, const std::string& path, const struct stat& st) {
  std::string folder, name;
  split(path, &folder, &name);
  std::lock_guard<std::mutex> g(m->cache.lock);
  const cache_folder* f = cache_anyFolderOf(&m->cache, folder);
  const cache_entry* e = f != nullptr ? cache_entryOf(f, name) : nullptr;
  return e != nullptr && e->timeless ? -static_cast<int64_t>(f->number)
                                     : static_cast<int64_t>(st.st_mtime);
}

int open_reading(mount_state* m, const std::string& path, fuse_file_info* fi) {
  struct stat st {};
  int r = attributes(m, path, &st);
  if (r != 0) return r;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  int64_t version = version_of(m, path, st);
  auto h = std::make_unique<mount_handle>();
  bool fetch = false;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    h->copy = cache_copyOf(&m->cache, path);
    if (h->copy != nullptr) {
      ++h->copy->users;
    } else {
      h->file = cache_openFile(&m->cache, path, st.st_size, version);
      if (h->file == nullptr) {
        r = cache_newFile(&m->cache, path, st.st_size, version, &h->file);
        if (r != 0) return -r;
        fetch = true;
      }
    }
  }
  if (fetch) start_fetch(m, h->file);
  give(fi, h.release());
  return 0;
}

bool await_bytes(mount_state* m, const std::shared_ptr<cache_file>& f, uint64_t end);

// The phone's file copied into `to` from the read cache, fetched there
// first when no current one is kept (or joined while it comes): the fetch
// is a reader's, on its own thread and cancelled once no one waits for it,
// so this wait ends when the caller is interrupted. 0 or the negative
// errno (EINTR interrupted, EIO the fetch or the copy failed).
int copy_through_cache(mount_state* m, const std::string& path, const struct stat& st, HFILE to) {
  int64_t version = version_of(m, path, st);
  std::shared_ptr<cache_file> f;
  bool fetch = false;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    f = cache_openFile(&m->cache, path, st.st_size, version);
    if (f == nullptr) {
      int rc = cache_newFile(&m->cache, path, st.st_size, version, &f);
      if (rc != 0) return -rc;
      fetch = true;
    }
  }
  if (fetch) start_fetch(m, f);
  int r = await_bytes(m, f, UINT64_MAX) ? 0 : -EINTR;  // its whole, to the fetch's end
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (r == 0 && f->error != 0) r = f->error == -EINTR ? -EINTR : -EIO;
  }
  std::vector<uint8_t> buf(COPY_CHUNK);
  for (uint64_t at = 0; r == 0 && at < f->arrived;) {
    uint32_t got = 0;
    bool ok = os_read_at(f->handle, buf.data(), COPY_CHUNK, at, &got) == NO_ERROR && got > 0 &&
              os_write_at(to, buf.data(), got, at) == NO_ERROR;
    if (!ok) r = -EIO;
    at += got;
  }
  bool cancel;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    cancel = cache_closeFile(&m->cache, f);
  }
  if (cancel) phone_cancel(&m->link, f->id);
  return r;
}

int make_room(mount_state* m, const std::shared_ptr<cache_copy>& copy, uint64_t end);

// The phone's file into a new write copy, for a write that keeps it; the
// copy's size counted as it came.
int fill_copy(mount_state* m, const std::string& path, const std::shared_ptr<cache_copy>& copy) {
  struct stat st {};
  int r = listed_attributes(m, path, &st);
  if (r == -ENOENT) return 0;  // a new file
  if (r != 0) return r;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (st.st_size == 0) return 0;
  if ((r = make_room(m, copy, static_cast<uint64_t>(st.st_size))) != 0) return r;
  r = copy_through_cache(m, path, st, copy->handle);
  OS_PATH_INFO info{};
  if (r == 0 && os_query_handle(copy->handle, &info) != NO_ERROR) r = -EIO;
  std::lock_guard<std::mutex> g(m->cache.lock);
  if (r == 0) copy->bytes = info.size;
  return r;
}

// A change to a copy: to be sent, and a PUT under way sent an older one.
void changed_copy(cache_copy* copy) {
  copy->dirty = true;
  ++copy->version;
  copy->due_ms = 0;
}

// The phone's bytes into a copy opened without them, at its first use:
// one thread fills it, the others wait for that (and are interrupted as
// any wait). 0, or the fill's error (the copy then stays unfilled).
// Waits (the cache's lock held in `g`) until no fill runs into `copy`;
// false when the caller was interrupted meanwhile.
bool await_fill(mount_state* m, const cache_copy* copy, std::unique_lock<std::mutex>* g) {
  while (copy->filling) {
    m->cache.arrived.wait_for(*g, INTERRUPT_POLL);
    if (fuse_interrupted() != 0) return false;
  }
  return true;
}

int fill_once(mount_state* m, const std::shared_ptr<cache_copy>& copy) {
  {
    std::unique_lock<std::mutex> g(m->cache.lock);
    if (!await_fill(m, copy.get(), &g)) return -EINTR;
    if (copy->filled) return 0;
    copy->filling = true;
  }
  int r = os_set_size(copy->handle, 0) == NO_ERROR ? 0 : -EIO;  // what a failed fill left
  if (r == 0) r = fill_copy(m, copy->key, copy);
  std::lock_guard<std::mutex> g(m->cache.lock);
  copy->filling = false;
  copy->filled = r == 0;
  m->cache.arrived.notify_all();
  return r;
}

// A write copy of `path`, shared with other handles on it; emptied with
// `truncating`, else filled from the phone first, or (`later`) at its
// first read or write (fill_once).
int open_copy(mount_state* m, const std::string& path, bool truncating,
              std::shared_ptr<cache_copy>* out, bool later = false) {
  std::unique_lock<std::mutex> g(m->cache.lock);
  // A fill under way would write the phone's bytes after the truncation:
  // it ends first (and the copy is looked up again, as it may be gone).
  while ((*out = cache_copyOf(&m->cache, path)) != nullptr && truncating && (*out)->filling) {
    if (!await_fill(m, out->get(), &g)) {
      out->reset();
      return -EINTR;
    }
  }
  if (*out != nullptr) {
    ++(*out)->users;
    if (truncating && os_set_size((*out)->handle, 0) == NO_ERROR) {
      (*out)->bytes = 0;
      (*out)->filled = true;
      changed_copy(out->get());
    }
  } else {
    int rc = cache_newCopy(&m->cache, path, out);
    if (rc != 0) return -rc;
    auto t = m->times.find(path);
    if (t != m->times.end()) {
      (*out)->mtime = t->second;
      m->times.erase(t);
    }
    (*out)->filled = truncating;
    (*out)->dirty = truncating;
  }
  g.unlock();
  int r = truncating || later ? 0 : fill_once(m, *out);
  if (r == 0) return 0;
  g.lock();
  cache_closeCopy(&m->cache, *out);
  out->reset();
  return r;
}

// ---- Sending ----

struct put_source {
  HFILE handle;
  uint64_t at;
};

int from_copy(void* context, unsigned char* buffer, size_t want, size_t* got) {
  auto* src = static_cast<put_source*>(context);
  uint32_t n = 0;
  if (os_read_at(src->handle, buffer, static_cast<uint32_t>(want), src->at, &n) != NO_ERROR) return 1;
  src->at += n;
  *got = n;
  return 0;
}

// A failed PUT: EIO, unless the phone said why in a way a caller can use.
int put_errno(int r) {
  return r == -ENOSPC || r == -EFBIG || r == -ENAMETOOLONG || r == -EACCES ? r : -EIO;
}

// One line of what befell `path`, with the cause when `r` names one and
// what the phone or the line said.
void tell(mount_state* m, const std::string& path, const std::string& what, int r = 0,
          const std::string& why = "") {
  if (!m->say) return;
  std::string line = path + " " + what;
  if (r != 0) line += std::string(": ") + os_errorText(-r);
  if (!why.empty()) line += " (" + why + ")";
  m->say(line);
}

int put_copy(mount_state* m, const std::shared_ptr<cache_copy>& copy) {
  std::string folder, name, phone_folder, phone_file;
  uint64_t version;
  int r;
  {
    // Interrupted before it began: nothing sent, the copy still pending.
    std::unique_lock<std::timed_mutex> g;
    if ((r = lock_line(m, &g)) != 0) return r;
    {
      // Another thread may have sent it while this one waited for the line;
      // its path is taken now, as a folder's move may have changed it.
      std::lock_guard<std::mutex> c(m->cache.lock);
      if (!copy->dirty || copy->gone) return 0;
      version = copy->version;
      split(copy->key, &folder, &name);
    }
    r = phone_path(m, folder, &phone_folder);
    if (r == 0) r = phone_name(m, folder, name, &phone_file);
    if (r != 0) return r;
    OS_PATH_INFO info{};
    if (os_query_handle(copy->handle, &info) != NO_ERROR) return -EIO;
    vorn_session* s = nullptr;
    r = phone_begin(&m->link, &s);
    put_source src{copy->handle, 0};
    if (r == 0)
      r = phone_errno(&m->link, vorn_put(s, phone_folder.c_str(), phone_file.c_str(), info.size,
                                         static_cast<time_t>(copy->mtime), from_copy, &src));
    r = r == 0 ? 0 : put_errno(r);
    if (r != 0) tell(m, copy->key, "could not be sent", r, m->link.why);
    // Told before the line is let go, so the next to wait for it sees the
    // copy sent.
    std::lock_guard<std::mutex> c(m->cache.lock);
    cache_dropFolder(&m->cache, folder);
    cache_dropFile(&m->cache, copy->key);
    // A failed one stays dirty: the copy is kept, to be sent again; so
    // does one changed while it was sent.
    copy->dirty = r != 0 || copy->version != version;
    copy->error = r;
    copy->due_ms = 0;
    cache_sentCopy(&m->cache, copy);  // its bytes are the phone's now
    m->cache.arrived.notify_all();     // a writer may wait for room
  }
  return r;
}

int send_if_dirty(mount_state* m, const std::shared_ptr<cache_copy>& copy) {
  bool dirty;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    dirty = copy->dirty && !copy->gone;
  }
  return dirty ? put_copy(m, copy) : 0;
}

// Waits (the cache's lock held in `g`) while the write-back thread sends
// `copy`, asked to at once; false when the caller was interrupted (the PUT
// goes on).
bool await_sent(mount_state* m, const std::shared_ptr<cache_copy>& copy,
                std::unique_lock<std::mutex>* g) {
  copy->due_ms = now_ms();
  m->write_back_wake.notify_all();
  // A copy a writer opened again is not sent until that one closes it.
  while (copy->dirty && copy->error == 0 && !copy->gone && copy->writers == 0 &&
         !m->write_back_stop) {
    m->cache.arrived.wait_for(*g, INTERRUPT_POLL);
    if (fuse_interrupted() != 0) return false;
  }
  return true;
}

// Room for `copy` to grow to `end` bytes within --cache-size: fetched files
// no one uses dropped first, then the oldest pending copies sent, each
// once, by the write-back thread while the writer waits. When every other
// copy is open the bound gives way: the writer's own file is the one past
// it. 0, or -EINTR when the writer was interrupted meanwhile.
int make_room(mount_state* m, const std::shared_ptr<cache_copy>& copy, uint64_t end) {
  std::unique_lock<std::mutex> g(m->cache.lock);
  for (uint64_t after = 0;;) {
    if (end <= copy->bytes) return 0;
    uint64_t grow = end - copy->bytes;
    cache_trim(&m->cache, grow);
    if (cache_heldBytes(&m->cache) + grow <= m->cache.bound) return 0;
    std::shared_ptr<cache_copy> oldest = cache_oldestPending(&m->cache, after);
    if (oldest == nullptr) return 0;
    after = oldest->number;
    if (!await_sent(m, oldest, &g)) return -EINTR;
  }
}

// ---- File operations ----

int open_writing(mount_state* m, const std::string& path, bool truncating, fuse_file_info* fi) {
  auto h = std::make_unique<mount_handle>();
  int r = open_copy(m, path, truncating, &h->copy, true);  // an open unused fetches nothing
  if (r != 0) return r;
  h->writer = true;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    ++h->copy->writers;
  }
  give(fi, h.release());
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  mount_state* m = state();
  if ((fi->flags & O_ACCMODE) == O_RDONLY) return open_reading(m, path, fi);
  return open_writing(m, path, (fi->flags & O_TRUNC) != 0, fi);
}

int name_limit(mount_state* m, uint32_t* max);

// A name the phone cannot take is refused here, not at the PUT: longer
// than NAME_MAX or than the phone's capability object says it takes.
int check_new_name(mount_state* m, const std::string& path) {
  std::string folder, name, phone;
  split(path, &folder, &name);
  int r = phone_name(m, folder, name, &phone);
  if (r != 0) return r;
  uint32_t max = NAME_MAX_BYTES;
  if (phone.size() <= max && (r = name_limit(m, &max)) != 0) return r;
  if (max == 0 || phone.size() <= max) return 0;
  tell(m, path, "is refused", -ENAMETOOLONG,
       "the phone takes names of at most " + std::to_string(max) + " bytes");
  return -ENAMETOOLONG;
}

// The new file shows its create mode under the caller's umask.
int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  mount_state* m = state();
  int r = check_new_name(m, path);
  if (r == 0) r = open_writing(m, path, true, fi);
  if (r != 0) return r;
  std::lock_guard<std::mutex> g(m->cache.lock);
  m->modes[path] = mode & ~fuse_get_context()->umask & ALL_MODE_BITS;
  m->owners.erase(path);
  return 0;
}

// Waits until `f` holds [offset, offset + size) or its fetch ended; false
// when the read was interrupted meanwhile.
bool await_bytes(mount_state* m, const std::shared_ptr<cache_file>& f, uint64_t end) {
  std::unique_lock<std::mutex> g(m->cache.lock);
  while (f->arrived < end && !f->done) {
    m->cache.arrived.wait_for(g, INTERRUPT_POLL);
    if (fuse_interrupted() != 0) return false;
  }
  return true;
}

int read_at(HFILE handle, char* buf, size_t size, off_t offset) {
  uint32_t got = 0;
  APIRET rc = os_read_at(handle, buf, static_cast<uint32_t>(size), static_cast<uint64_t>(offset), &got);
  return rc == NO_ERROR ? static_cast<int>(got) : -static_cast<int>(rc);
}

int op_read(const char* /*path*/, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  mount_state* m = state();
  mount_handle* h = handle_of(fi);
  if (h->copy != nullptr) {
    int r = fill_once(m, h->copy);
    return r != 0 ? r : read_at(h->copy->handle, buf, size, offset);
  }
  const auto& f = h->file;
  uint64_t end = static_cast<uint64_t>(offset) + size;
  if (!await_bytes(m, f, end)) return -EINTR;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (f->error != 0 && f->arrived < end) return f->error == -EINTR ? -EINTR : -EIO;
  }
  return read_at(f->handle, buf, size, offset);
}

int op_write(const char* /*path*/, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  mount_state* m = state();
  mount_handle* h = handle_of(fi);
  if (h->copy == nullptr) return -EBADF;
  uint64_t end = static_cast<uint64_t>(offset) + size;
  int r = fill_once(m, h->copy);
  if (r == 0) r = make_room(m, h->copy, end);
  if (r != 0) return r;
  APIRET rc = os_write_at(h->copy->handle, buf, static_cast<uint32_t>(size),
                          static_cast<uint64_t>(offset));
  if (rc != NO_ERROR) {
    tell(m, h->copy->key, "could not be written", -static_cast<int>(rc), "the cache folder");
    return -static_cast<int>(rc);
  }
  std::lock_guard<std::mutex> g(m->cache.lock);
  h->copy->bytes = std::max(h->copy->bytes, end);
  changed_copy(h->copy.get());
  return static_cast<int>(size);
}

// Only a writer's close sends: a reader's would send what another process
// is still writing. With write-back the close sends nothing, and tells the
// failure of an earlier PUT of the file once.
int op_flush(const char* /*path*/, fuse_file_info* fi) {
  mount_state* m = state();
  mount_handle* h = handle_of(fi);
  if (!h->writer) return 0;
  if (m->write_back_ms == 0) return send_if_dirty(m, h->copy);
  std::lock_guard<std::mutex> g(m->cache.lock);
  return std::exchange(h->copy->error, 0);
}

int op_fsync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi) {
  mount_handle* h = handle_of(fi);
  return h->copy != nullptr ? send_if_dirty(state(), h->copy) : 0;
}

// The last writer gone: write-back sends the copy after its delay.
void schedule(mount_state* m, cache_copy* copy) {
  if (m->write_back_ms == 0) return;  // sent by the close itself
  if (copy->writers > 0 || !copy->dirty || copy->gone) return;
  copy->due_ms = now_ms() + m->write_back_ms;
  m->write_back_wake.notify_all();
}

int op_release(const char* /*path*/, fuse_file_info* fi) {
  mount_state* m = state();
  std::unique_ptr<mount_handle> h = take_back(fi);
  if (h->copy != nullptr) {
    bool retry;
    {
      std::lock_guard<std::mutex> g(m->cache.lock);
      if (h->writer) --h->copy->writers;
      // Written after its flush (through a mapping): sent now. A copy
      // whose PUT failed waits for the next writer or the mount's end.
      retry = h->writer && h->copy->error == 0 && m->write_back_ms == 0;
      if (h->writer && m->write_back_ms != 0) schedule(m, h->copy.get());
    }
    if (retry) (void)send_if_dirty(m, h->copy);
    std::lock_guard<std::mutex> g(m->cache.lock);
    cache_closeCopy(&m->cache, h->copy);
    return 0;
  }
  bool cancel;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    cancel = cache_closeFile(&m->cache, h->file);
  }
  // The last reader left before the file came: the GET is aborted.
  if (cancel) phone_cancel(&m->link, h->file->id);
  return 0;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  mount_state* m = state();
  std::shared_ptr<cache_copy> copy = fi != nullptr ? handle_of(fi)->copy : nullptr;
  bool own = copy == nullptr;
  if (own && path == nullptr) return -EBADF;  // a read handle of an unlinked file
  if (own) {
    int r = open_copy(m, path, size == 0, &copy);
    if (r != 0) return r;
  }
  int r = 0;
  if (!own && size == 0) {
    // Nothing of the phone's is kept; a fill under way, which would write
    // it after the truncation, ends first.
    std::unique_lock<std::mutex> g(m->cache.lock);
    if (!await_fill(m, copy.get(), &g)) return -EINTR;
    copy->filled = true;
  }
  if (!own && size != 0) r = fill_once(m, copy);
  if (r == 0) r = make_room(m, copy, static_cast<uint64_t>(size));
  APIRET rc = r == 0 ? os_set_size(copy->handle, static_cast<uint64_t>(size)) : NO_ERROR;
  if (r == 0 && rc == NO_ERROR) {
    std::lock_guard<std::mutex> g(m->cache.lock);
    copy->bytes = static_cast<uint64_t>(size);
    changed_copy(copy.get());
  }
  if (r == 0) r = rc == NO_ERROR ? 0 : -static_cast<int>(rc);
  if (own) {
    if (r == 0 && m->write_back_ms == 0) r = send_if_dirty(m, copy);
    std::lock_guard<std::mutex> g(m->cache.lock);
    schedule(m, copy.get());
    cache_closeCopy(&m->cache, copy);
  }
  return r;
}

int64_t time_of(const timespec& t) {
  if (t.tv_nsec == UTIME_NOW) return static_cast<int64_t>(std::time(nullptr));
  return static_cast<int64_t>(t.tv_sec);
}

// OBEX sets a time only with the file's PUT: a new time for a file on the
// phone sends it again (write-back makes that the one PUT of a file just
// written). A folder's time cannot be set; it is left as it is.
int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  mount_state* m = state();
  if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) return 0;
  int64_t mtime = tv != nullptr ? time_of(tv[1]) : static_cast<int64_t>(std::time(nullptr));
  std::shared_ptr<cache_copy> copy;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    copy = fi != nullptr ? handle_of(fi)->copy : path != nullptr ? cache_copyOf(&m->cache, path)
                                                                   : nullptr;
  }
  bool own = copy == nullptr;
  int r = 0;
  if (own) {
    if (path == nullptr) return 0;  // an unlinked file read: nothing to keep
    struct stat st {};
    r = attributes(m, path, &st);
    if (r != 0 || S_ISDIR(st.st_mode) || st.st_mtime == mtime) return r;
    r = open_copy(m, path, false, &copy);
    if (r != 0) return r;
  }
  // The next PUT sends the phone's bytes with the time, so they are here.
  if (!own && (r = fill_once(m, copy)) != 0) return r;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (copy->mtime != mtime) {
      copy->mtime = mtime;
      changed_copy(copy.get());
    }
    if (!own) return 0;
    if (m->write_back_ms != 0) schedule(m, copy.get());
  }
  r = m->write_back_ms == 0 ? send_if_dirty(m, copy) : 0;
  std::lock_guard<std::mutex> g(m->cache.lock);
  cache_closeCopy(&m->cache, copy);
  return r;
}

// The phone keeps no modes or owners: they are kept here, for as long as
// the mount lasts, by the path (or, with no path, the handle's).
std::string settings_key(const char* path, fuse_file_info* fi) {
  if (path != nullptr) return path;
  mount_handle* h = handle_of(fi);
  return h->copy != nullptr ? h->copy->key : h->file->key;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  mount_state* m = state();
  struct stat st {};
  int r = fi != nullptr ? handle_attributes(m, fi, &st) : attributes(m, path, &st);
  if (r != 0) return r;
  std::lock_guard<std::mutex> g(m->cache.lock);
  m->modes[settings_key(path, fi)] = mode & ALL_MODE_BITS;
  return 0;
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  mount_state* m = state();
  struct stat st {};
  int r = fi != nullptr ? handle_attributes(m, fi, &st) : attributes(m, path, &st);
  if (r != 0) return r;
  std::lock_guard<std::mutex> g(m->cache.lock);
  m->owners[settings_key(path, fi)] = {uid == static_cast<uid_t>(-1) ? st.st_uid : uid,
                                       gid == static_cast<gid_t>(-1) ? st.st_gid : gid};
  return 0;
}

// No links, devices or FIFOs on a phone.
int op_symlink(const char* /*target*/, const char* /*path*/) { return -EPERM; }
int op_link(const char* /*from*/, const char* /*to*/) { return -EPERM; }
int op_mknod(const char* /*path*/, mode_t /*mode*/, dev_t /*dev*/) { return -EPERM; }

// ---- Folders and deleting ----


int op_mkdir(const char* path, mode_t /*mode*/) {
  mount_state* m = state();
  int r = check_new_name(m, path);
  if (r != 0) return r;
  r = on_phone(m, path, vorn_mkdir);
  changed(m, folder_of(path));
  return r;
}

void unhide(mount_state* m, const std::string& path);

int op_unlink(const char* path) {
  mount_state* m = state();
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (m->hidden.count(path) != 0) {
      unhide(m, path);
      return 0;
    }
  }
  int r = on_phone(m, path, vorn_delete);
  std::lock_guard<std::mutex> g(m->cache.lock);
  cache_dropFolder(&m->cache, folder_of(path));
  cache_dropFile(&m->cache, path);
  // A file made here and not sent yet is not on the phone: its copy goes.
  bool made_here = r == -ENOENT && cache_copyOf(&m->cache, path) != nullptr;
  if (r == 0 || made_here) cache_dropCopy(&m->cache, path);
  if (made_here) r = 0;
  if (r == 0) {
    m->modes.erase(path);
    m->owners.erase(path);
  }
  m->times.erase(path);
  return r;
}

// A file written here and not sent yet, inside `folder`.
bool holds_copies(mount_state* m, const std::string& folder) {
  std::lock_guard<std::mutex> g(m->cache.lock);
  for (const auto& [key, copy] : m->cache.copies)
    if (!copy->gone && inside(key, folder)) return true;
  return false;
}

// A folder that holds copies not sent is not empty, whatever the phone
// has: deleting it there would leave them nowhere to go.
int op_rmdir(const char* path) {
  mount_state* m = state();
  if (holds_copies(m, path)) return -ENOTEMPTY;
  int r = on_phone(m, path, vorn_delete);
  changed(m, folder_of(path));
  changed(m, path);
  if (r == 0 || r == -EIO || r == -ENOENT) return r;
  // A refusal: phones refuse a folder that still holds something.
  cache_folder f;
  if (fetch_listing(m, path, &f) == 0 && !f.entries.empty()) return -ENOTEMPTY;
  return r;
}

// What a path's local settings (time, mode, owner) become under a new name.
template <class Map>
void move_key(Map* map, const std::string& from, const std::string& to) {
  auto it = map->find(from);
  map->erase(to);
  if (it == map->end()) return;
  (*map)[to] = it->second;
  map->erase(from);
}

void move_settings(mount_state* m, const std::string& from, const std::string& to) {
  move_key(&m->times, from, to);
  move_key(&m->modes, from, to);
  move_key(&m->owners, from, to);
}

// The unlink of an open file, as FUSE makes it: the phone's file deleted
// now, the open copy or fetched file kept under the hidden name for its
// handles until FUSE unlinks that name after the last one.
int hide(mount_state* m, const std::string& from, const std::string& to) {
  std::shared_ptr<cache_copy> open;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    open = cache_copyOf(&m->cache, from);
  }
  // An open that kept the phone's bytes still wants them once they are gone.
  int r = open != nullptr ? fill_once(m, open) : 0;
  if (r != 0) return r;
  r = on_phone(m, from, vorn_delete);
  std::lock_guard<std::mutex> g(m->cache.lock);
  cache_dropFolder(&m->cache, folder_of(from));
  std::shared_ptr<cache_copy> copy = cache_copyOf(&m->cache, from);
  if (r != 0 && !(r == -ENOENT && copy != nullptr)) return r;  // not made here either
  if (copy != nullptr) {
    m->cache.copies.erase(from);
    copy->key = to;
    copy->gone = true;
    copy->dirty = false;
    m->cache.copies[to] = copy;
  }
  auto f = m->cache.files.find(from);
  if (f != m->cache.files.end()) {
    m->hidden_files[to] = f->second;
    m->cache.files.erase(f);
  }
  m->hidden.insert(to);
  move_settings(m, from, to);
  return 0;
}

// A hidden name's end: nothing of it is on the phone.
void unhide(mount_state* m, const std::string& path) {
  m->hidden.erase(path);
  m->hidden_files.erase(path);
  cache_dropCopy(&m->cache, path);
}

bool hidden_name(const std::string& path) {
  std::string folder, name;
  split(path, &folder, &name);
  return name.rfind(FUSE_HIDDEN_PREFIX, 0) == 0;
}

// The copy of `from` under the name `to` (a copy there before let go: its
// handles write on into nothing), to be sent under it.
void rekey_copy(mount_state* m, const std::shared_ptr<cache_copy>& copy, const std::string& from,
                const std::string& to) {
  std::shared_ptr<cache_copy> old = cache_copyOf(&m->cache, to);
  if (old != nullptr && old != copy) cache_dropCopy(&m->cache, to);
  m->cache.copies.erase(from);
  copy->key = to;
  m->cache.copies[to] = copy;
  changed_copy(copy.get());
  cache_dropFile(&m->cache, from);
  cache_dropFile(&m->cache, to);
  move_settings(m, from, to);
  cache_dropFolder(&m->cache, folder_of(from));
  cache_dropFolder(&m->cache, folder_of(to));
  schedule(m, copy.get());
}

// A file renamed through the cache: its copy (fetched whole when there is
// none) takes the new name and is sent under it; the phone's old file is
// deleted once the copy holds as many bytes as the phone's listing gave.
int rename_through_copy(mount_state* m, const std::string& from, const std::string& to) {
  struct stat listed {};
  bool on_phone_before = listed_attributes(m, from, &listed) == 0;
  std::shared_ptr<cache_copy> copy;
  int r = open_copy(m, from, false, &copy);
  if (r != 0) return r;
  struct stat held {};
  r = copy_stat(m, copy, &held);
  bool whole = r == 0 && (!on_phone_before || held.st_size == listed.st_size);
  if (whole) {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (copy->mtime == -1 && on_phone_before) copy->mtime = listed.st_mtime;  // kept as it was
    rekey_copy(m, copy, from, to);
  }
  if (whole && m->write_back_ms == 0) r = send_if_dirty(m, copy);
  if (r != 0) whole = false;
  if (whole && on_phone_before) {
    r = on_phone(m, from, vorn_delete);
    if (r == -ENOENT) r = 0;
    if (r != 0) tell(m, from, "was sent as " + to + " but could not be deleted", r);
  }
  std::lock_guard<std::mutex> g(m->cache.lock);
  cache_closeCopy(&m->cache, copy);
  return whole ? r : -EIO;
}

// The keys of `map` inside `from` moved inside `to`.
template <class Map>
void move_inside(Map* map, const std::string& from, const std::string& to) {
  Map moved;
  for (auto it = map->begin(); it != map->end();) {
    if (!inside(it->first, from)) {
      ++it;
      continue;
    }
    moved.emplace(to + it->first.substr(from.size()), std::move(it->second));
    it = map->erase(it);
  }
  for (auto& [key, value] : moved) (*map)[key] = std::move(value);
}

// What the mount keeps inside a folder the phone moved follows it (the
// cache's lock held): the copies, sent under their new paths (those still
// open and those not sent yet alike), the unlinked names, the settings; the
// listings and fetched files inside it are dropped.
void move_folder(mount_state* m, const std::string& from, const std::string& to) {
  move_inside(&m->cache.copies, from, to);
  for (auto& [key, copy] : m->cache.copies)
    if (inside(key, to)) copy->key = key;
  std::vector<std::string> fetched, listed;
  for (const auto& [key, f] : m->cache.files)
    if (inside(key, from)) fetched.push_back(key);
  for (const auto& [key, f] : m->cache.folders)
    if (key == from || inside(key, from)) listed.push_back(key);
  for (const std::string& key : fetched) cache_dropFile(&m->cache, key);
  for (const std::string& key : listed) cache_dropFolder(&m->cache, key);
  std::set<std::string> hidden;
  for (const std::string& key : m->hidden) hidden.insert(inside(key, from) ? to + key.substr(from.size()) : key);
  m->hidden = std::move(hidden);
  move_inside(&m->hidden_files, from, to);
  move_inside(&m->times, from, to);
  move_inside(&m->modes, from, to);
  move_inside(&m->owners, from, to);
}

// The phone moves the file or folder itself (ACTION); a refusal (most
// phones have no ACTION) in *refused.
int move_on_phone(mount_state* m, const std::string& from, const std::string& to, bool* refused,
                  bool folder) {
  std::string phone_to;
  int r = phone_path(m, to, &phone_to);
  if (r != 0) return r;
  r = on_phone(m, from, [&](vorn_session* s, const char* phone_from) {
    int result = vorn_move(s, phone_from, phone_to.c_str());
    *refused = result == VORN_ERR_REFUSED;
    // Under the session's lock still, so no PUT goes to the old path.
    if (result == VORN_OK && folder) {
      std::lock_guard<std::mutex> g(m->cache.lock);
      move_folder(m, from, to);
    }
    return result;
  });
  std::lock_guard<std::mutex> g(m->cache.lock);
  cache_dropFolder(&m->cache, folder_of(from));
  cache_dropFolder(&m->cache, folder_of(to));
  if (r == 0) {
    cache_dropFile(&m->cache, from);
    move_settings(m, from, to);
  }
  return r;
}

int rename_path(mount_state* m, const std::string& from, const std::string& to,
                unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  struct stat st {};
  int r = attributes(m, from, &st);
  if (r != 0) return r;
  struct stat target {};
  bool exists = attributes(m, to, &target) == 0;
  if (exists && (flags & RENAME_NOREPLACE) != 0) return -EEXIST;
  if (!exists && (r = check_new_name(m, to)) != 0) return r;  // a name the phone has it takes
  bool pending;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    pending = cache_copyOf(&m->cache, from) != nullptr;
  }
  if (S_ISDIR(st.st_mode) || (!pending && !exists)) {
    bool refused = false;
    r = move_on_phone(m, from, to, &refused, S_ISDIR(st.st_mode));
    // A folder the phone cannot move: mv copies it.
    if (S_ISDIR(st.st_mode)) return r == 0 ? 0 : refused || exists ? -EXDEV : r;
    if (!refused) return r;
  }
  // Over an existing file the new one replaces it by its PUT, once sent.
  return rename_through_copy(m, from, to);
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  mount_state* m = state();
  return hidden_name(to) ? hide(m, from, to) : rename_path(m, from, to, flags);
}

constexpr char CAPABILITY_TYPE[] = "x-obex/capability";
constexpr size_t MAX_CAPABILITY_BYTES = 1 << 20;

int collect(void* context, const unsigned char* data, size_t n) {
  auto* xml = static_cast<std::string*>(context);
  if (xml->size() + n > MAX_CAPABILITY_BYTES) return 1;
  xml->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// The phone's capability object; 0 or the negative errno.
int fetch_capability(mount_state* m, std::string* xml) {
  std::unique_lock<std::timed_mutex> g;
  int r = lock_line(m, &g);
  vorn_session* s = nullptr;
  if (r == 0) r = phone_begin(&m->link, &s);
  if (r == 0) r = phone_errno(&m->link, vorn_get_object(s, CAPABILITY_TYPE, collect, xml));
  return r;
}

// What the capability object tells of names, kept for the mount (the
// cache's lock held); a lost line tells nothing of the phone.
void learn_names(mount_state* m, int r, const std::string& xml) {
  if (m->names_asked || r == -EIO || r == -EINTR) return;
  m->names_asked = true;
  (void)capability_nameMax(xml, &m->name_max);
}

// The free memory, from the cache or the phone's capability object; false
// when the phone does not say it (no such object, or none that tells).
bool free_memory(mount_state* m, capability_memory_info* out) {
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    if (m->cache.memory_ms != 0 && now_ms() - m->cache.memory_ms < m->cache.ttl_ms) {
      *out = m->cache.memory;
      return m->cache.memory_known;
    }
  }
  std::string xml;
  int r = fetch_capability(m, &xml);
  capability_memory_info info;
  bool known = r == 0 && capability_memory(xml, &info);
  std::lock_guard<std::mutex> g(m->cache.lock);
  if (r != -EIO) {  // a lost line tells nothing of the phone
    m->cache.memory_ms = now_ms();
    m->cache.memory_known = known;
    m->cache.memory = info;
  }
  learn_names(m, r, xml);
  *out = info;
  return known;
}

// The longest name the phone takes (0: none known), asked once.
int name_limit(mount_state* m, uint32_t* max) {
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    *max = m->name_max;
    if (m->names_asked) return 0;
  }
  std::string xml;
  int r = fetch_capability(m, &xml);
  std::lock_guard<std::mutex> g(m->cache.lock);
  learn_names(m, r, xml);
  *max = m->name_max;
  return r == -EINTR ? r : 0;  // a phone without the object has no limit to tell
}

int op_statfs(const char* /*path*/, struct statvfs* st) {
  *st = {};
  st->f_bsize = BLOCK;
  st->f_frsize = BLOCK;
  st->f_namemax = NAME_MAX_BYTES;
  capability_memory_info memory;
  // Unknown: no sizes at all.
  if (!free_memory(state(), &memory)) return 0;
  st->f_bfree = st->f_bavail = memory.free / BLOCK;
  st->f_blocks = (memory.has_total ? memory.total : memory.free) / BLOCK;
  return 0;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // An unlinked open file is renamed to a hidden name (op_rename), by which
  // its fstat finds it; its other operations go by the handle, no path.
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 0;
  // O_TRUNC comes with the open, so an emptied file is never fetched first.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // FUSE ends the session when init's bound differs from the mount's.
  auto* m = static_cast<mount_state*>(fuse_get_context()->private_data);
  if (m->max_read != 0) conn->max_read = m->max_read;
  return m;
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.release = op_release;
  ops.truncate = op_truncate;
  ops.utimens = op_utimens;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.symlink = op_symlink;
  ops.link = op_link;
  ops.mknod = op_mknod;
  ops.statfs = op_statfs;
  return ops;
}

const fuse_operations OPERATIONS = make_operations();

// ---- Recovery ----

// The folder `name` in `at` (made when missing), opened.
APIRET enter_folder(HFILE at, const std::string& name, HFILE* out) {
  APIRET rc = os_make_folder_at(at, name.c_str());
  if (rc != NO_ERROR && rc != EEXIST) return rc;
  return os_open_folder_at(at, name.c_str(), out);
}

// The folders of `names` under the open folder `top` made and entered; the
// last one open in *out (the caller closes it).
APIRET enter_folders(HFILE top, const std::vector<std::string>& names, HFILE* out) {
  HFILE at = top;
  APIRET rc = NO_ERROR;
  for (const std::string& name : names) {
    HFILE next = 0;
    rc = enter_folder(at, name, &next);
    if (at != top) (void)DosClose(at);
    if (rc != NO_ERROR) return rc;
    at = next;
  }
  *out = at;
  return NO_ERROR;
}

APIRET copy_bytes(HFILE from, HFILE to) {
  std::vector<uint8_t> buf(COPY_CHUNK);
  for (uint64_t at = 0;;) {
    uint32_t got = 0;
    APIRET rc = os_read_at(from, buf.data(), COPY_CHUNK, at, &got);
    if (rc != NO_ERROR || got == 0) return rc;
    rc = os_write_at(to, buf.data(), got, at);
    if (rc != NO_ERROR) return rc;
    at += got;
  }
}

// The copy's bytes as the file of its path under the recovery folder (an
// older one of that name replaced); 0 or the errno.
APIRET keep_copy(mount_state* m, const cache_copy& copy, std::string* where) {
  std::vector<std::string> names;
  if (!names_of(m->recovery_dir, &names)) return EINVAL;
  std::vector<std::string> local;
  if (!names_of(copy.key, &local) || local.empty()) return EINVAL;
  std::string name = local.back();
  local.pop_back();
  names.insert(names.end(), local.begin(), local.end());
  HFILE top = 0;
  APIRET rc = os_open_folder("/", &top);
  if (rc != NO_ERROR) return rc;
  HFILE folder = 0;
  rc = enter_folders(top, names, &folder);
  if (rc == NO_ERROR) {
    (void)os_remove_at(folder, name.c_str());
    HFILE file = 0;
    rc = os_open_file_at(folder, name.c_str(), OS_AT_CREATE_NEW, &file);
    if (rc == NO_ERROR) {
      rc = copy_bytes(copy.handle, file);
      if (rc == NO_ERROR && copy.mtime != -1) rc = os_set_modified(file, copy.mtime);
      (void)DosClose(file);
    }
    if (folder != top) (void)DosClose(folder);
  }
  (void)DosClose(top);
  *where = m->recovery_dir + copy.key;
  return rc;
}

void add_name(void* context, const char* entry) {
  std::string name = entry;
  if (name != "." && name != "..") static_cast<std::vector<std::string>*>(context)->push_back(name);
}

// The files under the recovery folder, by their path in the mount.
void recovered_files(const std::string& dir, const std::string& rel,
                     std::vector<std::string>* out) {
  std::vector<std::string> names;
  if (os_list_folder((dir + rel).c_str(), add_name, &names) != NO_ERROR) return;
  for (const std::string& name : names) {
    std::string path = rel + "/" + name;
    OS_PATH_INFO info{};
    if (os_is_link((dir + path).c_str()) || os_query_path((dir + path).c_str(), &info) != NO_ERROR)
      continue;
    if (info.type == OS_PATH_FOLDER) recovered_files(dir, path, out);
    else if (info.type == OS_PATH_FILE) out->push_back(path);
  }
}

int send_recovered(mount_state* m, const std::string& path) {
  std::string folder, name, phone_folder, phone_file;
  split(path, &folder, &name);
  int r = phone_path(m, folder, &phone_folder);
  if (r == 0) r = phone_name(m, folder, name, &phone_file);
  if (r != 0) return r;
  std::string local = m->recovery_dir + path;
  std::unique_lock<std::timed_mutex> g(m->link.lock);
  vorn_session* s = nullptr;
  r = phone_begin(&m->link, &s);
  if (r == 0)
    r = phone_errno(&m->link,
                    vorn_put_file(s, phone_folder.c_str(), local.c_str(), phone_file.c_str()));
  if (r != 0) tell(m, path, "could not be sent again", put_errno(r), m->link.why);
  return r != 0 ? r : DosDelete(local.c_str()) == NO_ERROR ? 0 : -EIO;
}

}  // namespace

size_t mount_recovered(mount_state* m, bool send) {
  std::vector<std::string> files;
  if (!m->recovery_dir.empty()) recovered_files(m->recovery_dir, "", &files);
  size_t left = 0;
  for (const std::string& path : files)
    if (!send || send_recovered(m, path) != 0) ++left;
  return left;
}

namespace {

// The copies write-back sends now, and when it next looks (0: nothing due).
std::vector<std::shared_ptr<cache_copy>> due_copies(mount_state* m, int64_t now,
                                                    int64_t* next) {
  std::vector<std::shared_ptr<cache_copy>> due;
  *next = 0;
  for (const auto& [key, copy] : m->cache.copies) {
    if (copy->due_ms == 0 || copy->writers > 0 || !copy->dirty || copy->gone) continue;
    if (copy->due_ms <= now) due.push_back(copy);
    else if (*next == 0 || copy->due_ms < *next) *next = copy->due_ms;
  }
  return due;
}

// Every copy not sent yet, open or closed.
std::vector<std::shared_ptr<cache_copy>> pending_copies(mount_state* m) {
  std::vector<std::shared_ptr<cache_copy>> pending;
  for (const auto& [key, copy] : m->cache.copies)
    if (copy->dirty && !copy->gone) pending.push_back(copy);
  return pending;
}

// What SIGHUP asks (the cache's lock held in `g`, let go meanwhile).
void refresh(mount_state* m, std::unique_lock<std::mutex>* g) {
  m->refresh_asked = false;
  std::vector<std::shared_ptr<cache_copy>> pending = pending_copies(m);
  g->unlock();
  for (const auto& copy : pending) (void)send_if_dirty(m, copy);
  g->lock();
  cache_dropListings(&m->cache);
}

void write_back(mount_state* m) {
  std::unique_lock<std::mutex> g(m->cache.lock);
  while (!m->write_back_stop) {
    if (m->refresh_asked) {
      refresh(m, &g);
      continue;
    }
    int64_t next = 0;
    std::vector<std::shared_ptr<cache_copy>> due = due_copies(m, now_ms(), &next);
    if (due.empty()) {
      if (m->idle_ms > 0) {
        g.unlock();  // the session's lock comes before the cache's
        (void)phone_idleClose(&m->link, m->idle_ms);
        g.lock();
      }
      auto wait = std::chrono::milliseconds(next == 0 ? IDLE_POLL_MS
                                                      : std::max<int64_t>(next - now_ms(), 1));
      m->write_back_wake.wait_for(g, wait);
      continue;
    }
    g.unlock();
    for (const auto& copy : due) (void)send_if_dirty(m, copy);
    g.lock();
  }
}

}  // namespace

void mount_startWriteBack(mount_state* m) { m->write_back = std::thread(write_back, m); }

void mount_stopWriteBack(mount_state* m) {
  if (!m->write_back.joinable()) return;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    m->write_back_stop = true;
  }
  m->write_back_wake.notify_all();
  m->write_back.join();
}

void mount_askRefresh(mount_state* m) {
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    m->refresh_asked = true;
  }
  m->write_back_wake.notify_all();
}

void mount_sendPending(mount_state* m) {
  std::vector<std::shared_ptr<cache_copy>> pending;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    pending = pending_copies(m);
  }
  for (const auto& copy : pending) {
    if (put_copy(m, copy) == 0) continue;
    std::string where;
    APIRET rc = m->recovery_dir.empty() ? ENOENT : keep_copy(m, *copy, &where);
    if (rc == NO_ERROR) tell(m, copy->key, "is kept in " + where);
    else tell(m, copy->key, "is lost: the recovery folder refused it", -static_cast<int>(rc));
  }
}

const fuse_operations* mount_operations() { return &OPERATIONS; }

void mount_cancelFetches(mount_state* m) {
  std::vector<std::shared_ptr<cache_file>> running;
  {
    std::lock_guard<std::mutex> g(m->cache.lock);
    for (auto& [key, f] : m->cache.files) {
      if (!f->done) {
        f->stop = true;
        running.push_back(f);
      }
    }
  }
  for (const auto& f : running) phone_cancel(&m->link, f->id);
}

void mount_stopFetches(mount_state* m) {
  mount_cancelFetches(m);
  std::unique_lock<std::mutex> g(m->fetchers_lock);
  m->fetchers_done.wait(g, [m] { return m->fetchers == 0; });
}

void mount_freeHandles(mount_state* m) {
  std::lock_guard<std::mutex> g(m->handles_lock);
  for (void* p : m->handles) {
    std::unique_ptr<mount_handle> h(static_cast<mount_handle*>(p));
    // Let go as a release would, so that a file no map holds any more (a
    // copy replaced or unlinked) is removed with the cache folder.
    std::lock_guard<std::mutex> c(m->cache.lock);
    if (h->copy != nullptr) cache_closeCopy(&m->cache, h->copy);
    else (void)cache_closeFile(&m->cache, h->file);
  }
  m->handles.clear();
}
