// Local trees by folder handle (os.h): every call names one entry of an
// open folder and never follows a link there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os/os.h"
#include "common/os/calls.h"

namespace {

using os_internal::fd_of;
using os_internal::handle_of;
using os_internal::retry_eintr;

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Never the caller's terminal, never a wait for a FIFO's writer.
constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// O_EXCL never follows a link, not even a dangling one.
constexpr int CREATE_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t NEW_FOLDER_MODE = 0777;
constexpr mode_t PERMISSION_BITS = 07777;

APIRET result_of(int r) { return r < 0 ? static_cast<APIRET>(errno) : NO_ERROR; }

// One entry of a folder: anything else could reach past it.
bool is_entry(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The descriptor of a folder handle and an entry name, or false (EINVAL,
// EBADF) with nothing to do.
bool usable(HFILE folder, const char* name, APIRET* rc) {
  *rc = folder == 0 ? static_cast<APIRET>(EBADF) : is_entry(name) ? NO_ERROR : EINVAL;
  return *rc == NO_ERROR;
}

// What an open of a folder without following says for a link: ELOOP, or
// ENOTDIR on systems that test O_DIRECTORY first.
APIRET folder_result(int dirfd, const char* name, int fd) {
  if (fd >= 0) return NO_ERROR;
  APIRET rc = static_cast<APIRET>(errno);
  struct stat st;
  if (rc == ENOTDIR && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return OS_IS_LINK;
  return rc;
}

void fill_info(const struct stat& st, OS_PATH_INFO* info) {
  info->type = S_ISREG(st.st_mode)   ? OS_PATH_FILE
               : S_ISDIR(st.st_mode) ? OS_PATH_FOLDER
               : S_ISLNK(st.st_mode) ? OS_PATH_LINK
                                     : OS_PATH_OTHER;
  info->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info->modified = static_cast<int64_t>(st.st_mtim.tv_sec);
}

// An opened entry that must be a regular file: kept (blocking again), or
// closed with the reason.
APIRET keep_regular(int fd, HFILE* file) {
  struct stat st;
  APIRET rc = fstat(fd, &st) != 0 ? static_cast<APIRET>(errno)
              : S_ISDIR(st.st_mode) ? static_cast<APIRET>(EISDIR)
              : !S_ISREG(st.st_mode) ? OS_NOT_A_FILE
                                     : NO_ERROR;
  int flags = rc == NO_ERROR ? retry_eintr([&] { return fcntl(fd, F_GETFL); }) : -1;
  if (rc == NO_ERROR && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
    rc = static_cast<APIRET>(errno);
  if (rc != NO_ERROR) {
    close(fd);
    return rc;
  }
  *file = handle_of(fd);
  return NO_ERROR;
}

}  // namespace

APIRET os_open_folder(const char* path, HFILE* folder) {
  if (path == nullptr || path[0] == '\0') return ENOENT;
  int fd = retry_eintr([&] { return open(path, FOLDER_FLAGS); });
  if (fd < 0) return folder_result(AT_FDCWD, path, fd);
  *folder = handle_of(fd);
  return NO_ERROR;
}

APIRET os_open_folder_at(HFILE folder, const char* name, HFILE* handle) {
  APIRET rc;
  if (!usable(folder, name, &rc)) return rc;
  int fd = retry_eintr([&] { return openat(fd_of(folder), name, FOLDER_FLAGS); });
  if (fd < 0) return folder_result(fd_of(folder), name, fd);
  *handle = handle_of(fd);
  return NO_ERROR;
}

APIRET os_make_folder_at(HFILE folder, const char* name) {
  APIRET rc;
  if (!usable(folder, name, &rc)) return rc;
  return result_of(mkdirat(fd_of(folder), name, NEW_FOLDER_MODE));
}

APIRET os_open_file_at(HFILE folder, const char* name, uint32_t how, HFILE* file) {
  APIRET rc;
  if (!usable(folder, name, &rc)) return rc;
  if (how != OS_AT_READ && how != OS_AT_CREATE_NEW) return EINVAL;
  int flags = how == OS_AT_READ ? READ_FLAGS : CREATE_FLAGS;
  int fd = retry_eintr([&] { return openat(fd_of(folder), name, flags, NEW_FILE_MODE); });
  if (fd < 0) return static_cast<APIRET>(errno);
  if (how == OS_AT_READ) return keep_regular(fd, file);
  *file = handle_of(fd);
  return NO_ERROR;
}

APIRET os_rename_at(HFILE from_folder, const char* from, HFILE to_folder, const char* to) {
  APIRET rc;
  if (!usable(from_folder, from, &rc) || !usable(to_folder, to, &rc)) return rc;
  return result_of(renameat(fd_of(from_folder), from, fd_of(to_folder), to));
}

APIRET os_remove_at(HFILE folder, const char* name) {
  APIRET rc;
  if (!usable(folder, name, &rc)) return rc;
  return result_of(unlinkat(fd_of(folder), name, 0));
}

APIRET os_remove_folder_at(HFILE folder, const char* name) {
  APIRET rc;
  if (!usable(folder, name, &rc)) return rc;
  return result_of(unlinkat(fd_of(folder), name, AT_REMOVEDIR));
}

APIRET os_query_at(HFILE folder, const char* name, OS_PATH_INFO* info) {
  APIRET rc;
  if (!usable(folder, name, &rc)) return rc;
  if (info == nullptr) return EINVAL;
  struct stat st;
  if (fstatat(fd_of(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  fill_info(st, info);
  return NO_ERROR;
}

APIRET os_take_mode_at(HFILE from_folder, const char* from, HFILE to) {
  APIRET rc;
  if (!usable(from_folder, from, &rc)) return rc;
  struct stat st;
  if (fstatat(fd_of(from_folder), from, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NO_ERROR : errno;
  if (S_ISLNK(st.st_mode)) return NO_ERROR;  // a link's bits are no file's
  int fd = fd_of(to);
  if (fd < 0) return EBADF;
  // The owner first: a change of owner may clear the set-id bits.
  if (geteuid() == 0 && retry_eintr([&] { return fchown(fd, st.st_uid, st.st_gid); }) != 0)
    return errno;
  if (retry_eintr([&] { return fchmod(fd, st.st_mode & PERMISSION_BITS); }) != 0) return errno;
  return NO_ERROR;
}

APIRET os_list_folder_at(HFILE folder, void (*each)(void* context, const char* entry),
                         void* context) {
  if (folder == 0) return EBADF;
  // A copy of the handle: closedir closes what fdopendir was given.
  int fd = retry_eintr([&] { return fcntl(fd_of(folder), F_DUPFD_CLOEXEC, 0); });
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    APIRET rc = static_cast<APIRET>(errno);
    close(fd);
    return rc;
  }
  // The copy shares the position of the handle's reads: from the first.
  rewinddir(dir);
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) each(context, e->d_name);
  closedir(dir);
  return NO_ERROR;
}

bool os_still_entry(HFILE folder, const char* name, HFILE held) {
  struct stat there;
  struct stat open_one;
  APIRET rc = NO_ERROR;
  if (folder != 0 && !usable(folder, name, &rc)) return false;
  int at = folder == 0 ? AT_FDCWD : fd_of(folder);
  if (name == nullptr || fstatat(at, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return fstat(fd_of(held), &open_one) == 0 && there.st_dev == open_one.st_dev &&
         there.st_ino == open_one.st_ino;
}
