/*
 * Carries the Dos* and os_* calls on files, folders and standard streams over to POSIX, and
 * returns errno values as result codes. DosOpen decides from its flags whether a name is opened as
 * a port or as a plain file; DosRead and DosWrite later ask is_port which path a descriptor takes,
 * and DosClose releases the port before closing. Plain transfers loop over partial results and
 * pass the fault hook, so a test can make one of them fail. The positioned calls, os_read_at and
 * os_write_at, go straight to the system and leave the file position alone.
 */
#include "common/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/os/calls.h"

using namespace os_internal;

namespace {

constexpr char UNKNOWN_ERROR_TEXT[] = "Unknown error";

// A write to a pipe waits for room this long at a time (then simply writes).
constexpr uint32_t STALL_WAIT_MS = 3600000;

// The fields of the open flags and of the open mode.
constexpr uint32_t OPEN_IF_EXISTS_MASK = 0x000F;
constexpr uint32_t OPEN_IF_NEW_MASK = 0x00F0;
constexpr uint32_t OPEN_ACCESS_MASK = 0x0007;

// An access value that is neither write-only nor read-write opens the file read-only.
int access_flags(uint32_t open_mode) {
  switch (open_mode & OPEN_ACCESS_MASK) {
    case OPEN_ACCESS_WRITEONLY: return O_WRONLY;
    case OPEN_ACCESS_READWRITE: return O_RDWR;
    default: return O_RDONLY;
  }
}

APIRET open_file(const char* name, HFILE* handle, uint32_t* action, uint32_t open_flags,
                 uint32_t open_mode) {
  int flags = access_flags(open_mode) | O_CLOEXEC | O_NOCTTY;
  bool create = (open_flags & OPEN_IF_NEW_MASK) == OPEN_ACTION_CREATE_IF_NEW;
  uint32_t if_exists = open_flags & OPEN_IF_EXISTS_MASK;
  if (create) flags |= O_CREAT;
  if (create && if_exists == OPEN_ACTION_FAIL_IF_EXISTS) flags |= O_EXCL;
  if (if_exists == OPEN_ACTION_REPLACE_IF_EXISTS) flags |= O_TRUNC;
  // An exclusive creation never follows a link, not even a dangling one.
  if (flags & O_EXCL) flags |= O_NOFOLLOW;
  struct stat st;
  // Asked before the open, because afterwards the file exists either way and a creation could not
  // be told from an opening. The answer only feeds *action: with replace-if-exists, a file that
  // was there gives FILE_TRUNCATED and a new one FILE_CREATED.
  bool existed = stat(name, &st) == 0;
  int fd = retry_eintr([&] { return open(name, flags, 0666); });
  if (fd < 0) return errno;
  *handle = handle_of(fd);
  if (action) *action = !existed ? FILE_CREATED : (flags & O_TRUNC) ? FILE_TRUNCATED : FILE_EXISTED;
  return NO_ERROR;
}

// One read may return less than was asked, so it reads on until `want` bytes came or the file
// ended. The end of the file is no error: the caller sees NO_ERROR with *got below `want`. After a
// failure *got still tells how many bytes at the front of `buf` are valid.
APIRET read_file(int fd, uint8_t* buf, uint32_t want, uint32_t* got) {
  uint32_t have = 0;
  while (have < want) {
    ssize_t n = retry_eintr(
        [&] { return faulted(fd, OS_FAULT_READ) ? -1 : read(fd, buf + have, want - have); });
    if (n < 0) {
      *got = have;
      return errno;
    }
    if (n == 0) break;
    have += static_cast<uint32_t>(n);
  }
  *got = have;
  return NO_ERROR;
}

void fill_path_info(const struct stat& st, OS_PATH_INFO* info) {
  info->type = S_ISREG(st.st_mode)   ? OS_PATH_FILE
               : S_ISDIR(st.st_mode) ? OS_PATH_FOLDER
                                     : OS_PATH_OTHER;
  info->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info->modified = static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

APIRET DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t /*size*/,
               uint32_t /*attribute*/, uint32_t open_flags, uint32_t open_mode, void* /*eas*/) {
  if (name == nullptr || handle == nullptr) return EINVAL;
  // Opening an existing name without creating or replacing it means a port, unless
  // OPEN_FLAGS_PLAIN_FILE is given. A caller that just wants to read an existing file must
  // therefore pass that flag.
  bool device = (open_flags & OPEN_FLAGS_PLAIN_FILE) == 0 &&
                (open_flags & OPEN_IF_NEW_MASK) == OPEN_ACTION_FAIL_IF_NEW &&
                (open_flags & OPEN_IF_EXISTS_MASK) == OPEN_ACTION_OPEN_IF_EXISTS;
  return device ? open_port(name, handle, action)
                : open_file(name, handle, action, open_flags, open_mode);
}

APIRET DosClose(HFILE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  // Before the close, while the number still names this device: once closed, it may be handed out
  // again to another open.
  release_port(fd);
  // Never retried: after EINTR the descriptor is gone already.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return NO_ERROR;
}

APIRET DosRead(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  auto* buf = static_cast<uint8_t*>(buffer);
  return is_port(fd) ? read_port(fd, buf, want, got) : read_file(fd, buf, want, got);
}

// The device's raw line returns at once (VMIN and VTIME 0), so one read
// takes what is queued and waits for nothing.
APIRET os_read_queued(HFILE handle, void* buffer, uint32_t want, uint32_t* got) {
  int fd = fd_of(handle);
  if (fd < 0 || got == nullptr) return EBADF;
  *got = 0;
  // A single read with no loop, so fewer bytes than `want` are normal. EAGAIN counts as an empty
  // queue: NO_ERROR with *got 0.
  ssize_t n =
      retry_eintr([&] { return faulted(fd, OS_FAULT_READ) ? -1 : read(fd, buffer, want); });
  if (n < 0) return errno == EAGAIN ? NO_ERROR : static_cast<APIRET>(errno);
  *got = static_cast<uint32_t>(n);
  return NO_ERROR;
}

APIRET DosWrite(HFILE handle, const void* bytes, uint32_t count, uint32_t* written) {
  int fd = fd_of(handle);
  if (fd < 0 || written == nullptr) return EBADF;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (is_port(fd)) return write_port(fd, p, count, written);
  // A pipe or a terminal may take nothing for as long as its reader likes:
  // the write waits for room where an interrupt can end the wait.
  struct stat st;
  // Regular files skip the wait, and so does a descriptor that fstat fails on; the write itself
  // then reports what is wrong.
  bool may_stall = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
  uint32_t done = 0;
  while (done < count) {
    short revents = 0;
    // Only an interrupt ends the write here. Any other outcome of the wait goes on to write(),
    // whose own result decides.
    if (may_stall &&
        poll_for(fd, POLLOUT, STALL_WAIT_MS, &revents) == static_cast<int>(OS_INTERRUPTED)) {
      *written = done;
      return OS_INTERRUPTED;
    }
    ssize_t n = retry_eintr(
        [&] { return faulted(fd, OS_FAULT_WRITE) ? -1 : write(fd, p + done, count - done); });
    // A write that takes nothing is turned into EIO, since the loop would otherwise repeat it
    // without progress. *written counts what went out before.
    if (n <= 0) {
      *written = done;
      return n < 0 ? errno : EIO;
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return NO_ERROR;
}

APIRET os_query_path(const char* name, OS_PATH_INFO* info) {
  if (name == nullptr || info == nullptr) return EINVAL;
  struct stat st;
  // stat follows links, so the type, size and time are those of the target, and a dangling link
  // fails with ENOENT.
  if (stat(name, &st) != 0) return errno;
  fill_path_info(st, info);
  return NO_ERROR;
}

APIRET os_query_handle(HFILE handle, OS_PATH_INFO* info) {
  int fd = fd_of(handle);
  if (fd < 0 || info == nullptr) return EBADF;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  fill_path_info(st, info);
  return NO_ERROR;
}

APIRET os_guard_standard_streams() {
  constexpr int STANDARD_STREAMS = 3;
  for (int fd = 0; fd < STANDARD_STREAMS; ++fd) {
    // F_GETFD changes nothing and fails with EBADF just when the descriptor is closed, so open
    // streams are left as they are.
    if (retry_eintr([&] { return fcntl(fd, F_GETFD); }) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this very one. Read-only, so that output
    // to a closed stream fails as a write error does (EBADF), and reads end
    // at once.
    int got = retry_eintr([&] { return open("/dev/null", O_RDONLY); });
    if (got < 0) return errno;
    // Going up from 0 keeps the lower descriptors filled: with 0 open and 1 closed, open() returns
    // 1. Another number means the slot was taken meanwhile, so the spare descriptor is given back.
    if (got != fd) {
      close(got);
      return EBADF;
    }
  }
  return NO_ERROR;
}

bool os_is_link(const char* name) {
  struct stat st;
  // lstat looks at the link itself, where stat would describe its target. A null or missing name
  // is simply not a link.
  return name != nullptr && lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

bool os_is_terminal(HFILE handle) {
  int fd = fd_of(handle);
  return fd >= 0 && isatty(fd) == 1;
}

uint32_t os_terminal_columns(HFILE handle) {
  winsize size{};
  int fd = fd_of(handle);
  // Some terminals report a width of 0; that gets the default too, so callers never have to lay
  // out text in no columns.
  if (fd < 0 || ioctl_retry(fd, TIOCGWINSZ, &size) != NO_ERROR || size.ws_col == 0)
    return OS_TERMINAL_COLUMNS_DEFAULT;
  return size.ws_col;
}

APIRET DosDelete(const char* name) { return unlink(name) != 0 ? errno : NO_ERROR; }

APIRET DosMove(const char* from, const char* to) {
  // An existing file at `to` is replaced without notice. A move to another file system fails with
  // EXDEV, as nothing is copied here.
  return rename(from, to) != 0 ? errno : NO_ERROR;
}

APIRET DosCreateDir(const char* name, void* /*eas*/) {
  return mkdir(name, 0777) != 0 ? errno : NO_ERROR;
}

APIRET os_make_private_folder(const char* tag, char* path, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
  // The terminating zero needs room as well: tag "x" under "/tmp" gives "/tmp/x.XXXXXX", 13
  // characters, so `size` must be at least 14.
  if (name.size() + 1 > size) return ENAMETOOLONG;
  std::memcpy(path, name.c_str(), name.size() + 1);
  // mkdtemp writes the final name over the six X in the caller's buffer and creates the folder for
  // its owner alone (0700).
  return mkdtemp(path) == nullptr ? errno : NO_ERROR;
}

APIRET os_create_private_file(const char* name, HFILE* handle) {
  // O_EXCL refuses a name that already exists, even as a link, and mode 0600 keeps other users out
  // from the moment of creation.
  int fd = retry_eintr([&] { return open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return errno;
  *handle = handle_of(fd);
  return NO_ERROR;
}

// Reads up to `want` bytes from `offset`, going on after short reads. The end of the file gives
// NO_ERROR with a smaller *got, so the caller must compare the two; on failure *got holds the
// bytes read before it.
APIRET os_read_at(HFILE handle, void* buffer, uint32_t want, uint64_t offset, uint32_t* got) {
  auto* buf = static_cast<uint8_t*>(buffer);
  *got = 0;
  while (*got < want) {
    ssize_t n = retry_eintr([&] {
      return pread(fd_of(handle), buf + *got, want - *got, static_cast<off_t>(offset + *got));
    });
    if (n < 0) return errno;
    if (n == 0) break;
    *got += static_cast<uint32_t>(n);
  }
  return NO_ERROR;
}

APIRET os_write_at(HFILE handle, const void* bytes, uint32_t count, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    ssize_t n = retry_eintr([&] {
      // The pointer and the offset advance together: if 60 of 100 bytes at offset 4096 were taken,
      // the next call writes the other 40 at 4156.
      return pwrite(fd_of(handle), p + done, count - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return errno;
    done += static_cast<uint32_t>(n);
  }
  return NO_ERROR;
}

APIRET os_set_size(HFILE handle, uint64_t size) {
  return errno_of(retry_eintr([&] { return ftruncate(fd_of(handle), static_cast<off_t>(size)); }));
}

APIRET os_remove_folder(const char* name) { return rmdir(name) != 0 ? errno : NO_ERROR; }

APIRET os_set_modified(HFILE handle, int64_t seconds) {
  int fd = fd_of(handle);
  if (fd < 0) return EBADF;
  // Refuses a time that does not survive the conversion to time_t, instead of setting a wrong one.
  if (static_cast<int64_t>(static_cast<time_t>(seconds)) != seconds) return EINVAL;
  struct timespec times[2] = {};
  // Entry 0 is the access time and entry 1 the modification time. Both get the same whole second,
  // their nanoseconds being zeroed above.
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_sec = static_cast<time_t>(seconds);
  return retry_eintr([&] { return futimens(fd, times); }) == 0 ? NO_ERROR : errno;
}

APIRET os_take_mode(const char* from, HFILE to) {
  struct stat st;
  // With no file to take the mode from, `to` keeps its own and the call succeeds.
  if (stat(from, &st) != 0) return errno == ENOENT ? NO_ERROR : errno;
  int fd = fd_of(to);
  if (fd < 0) return EBADF;
  constexpr mode_t PERMISSION_BITS = 07777;
  // The owner first: a change of owner may clear the set-id bits.
  if (geteuid() == 0 && retry_eintr([&] { return fchown(fd, st.st_uid, st.st_gid); }) != 0)
    return errno;
  // st_mode also holds the file type, which the mask removes: 0100644 becomes 0644.
  if (retry_eintr([&] { return fchmod(fd, st.st_mode & PERMISSION_BITS); }) != 0) return errno;
  return NO_ERROR;
}

// Follows links by hand while the last part of the path is one, and copies the first name that is
// not. A name that lstat fails on ends the search as well, so a dangling link yields the missing
// target's path with NO_ERROR. Links among the parent folders stay in the path.
APIRET os_follow_links(const char* path, char* out, size_t size) {
  constexpr int MAX_LINKS = 40;  // as the kernel counts a loop
  std::string at = path;
  // Up to 40 links are followed; a name that is still a link after those gives ELOOP.
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (at.size() + 1 > size) return ENAMETOOLONG;
      std::memcpy(out, at.c_str(), at.size() + 1);
      return NO_ERROR;
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    // readlink adds no terminating zero; its count alone gives the length.
    target.resize(static_cast<size_t>(n));
    size_t slash = at.rfind('/');
    // A relative target counts from the link's own folder: "/a/b" pointing to "c/d" becomes
    // "/a/c/d". An absolute target replaces the whole path.
    at = target[0] == '/' || slash == std::string::npos ? target : at.substr(0, slash + 1) + target;
  }
  return ELOOP;
}

APIRET os_list_folder(const char* name, void (*each)(void* context, const char* entry),
                      void* context) {
  DIR* dir = opendir(name);
  if (dir == nullptr) return errno;
  // The callback also gets "." and "..", and must copy a name it wants to keep, because the next
  // readdir may overwrite it.
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) each(context, e->d_name);
  closedir(dir);
  return NO_ERROR;
}

const char* os_errorText(int code) {
  // Returns null for a number that is no known error, hence the fallback text.
  const char* text = strerrordesc_np(code);
  return text != nullptr ? text : UNKNOWN_ERROR_TEXT;
}
