#include "backup/keep.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/tools/transfer.h"

namespace {

constexpr uint32_t COPY_PIECE = 65536;

APIRET write_all(HFILE file, const char* data, size_t n) {
  for (size_t at = 0; at < n;) {
    uint32_t written = 0;
    APIRET rc = DosWrite(file, data + at, static_cast<uint32_t>(n - at), &written);
    if (rc != NO_ERROR) return rc;
    if (written == 0) return ENOSPC;
    at += written;
  }
  return NO_ERROR;
}

void remove_entry(void* context, const char* entry) {
  if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0)
    (void)os_remove_at(*static_cast<HFILE*>(context), entry);
}

}  // namespace

APIRET keep_writeWhole(HFILE folder, const std::string& name, const std::string& bytes) {
  keep_file f;
  APIRET rc = keep_begin(folder, name, &f);
  if (rc != NO_ERROR) return rc;
  keep_add(&f, bytes);
  return keep_finish(&f);
}

APIRET keep_openOrMake(HFILE parent, const char* name, HFILE* folder) {
  APIRET rc = os_make_folder_at(parent, name);
  if (rc != NO_ERROR && rc != EEXIST) return rc;
  return os_open_folder_at(parent, name, folder);
}

APIRET keep_begin(HFILE folder, const std::string& name, keep_file* f) {
  *f = keep_file{};
  f->folder = folder;
  f->name = name;
  f->temp = vtools_tempName(name, DosQueryProcessId());
  (void)os_remove_at(folder, f->temp.c_str());
  f->rc = os_open_file_at(folder, f->temp.c_str(), OS_AT_CREATE_NEW, &f->file);
  if (f->rc != NO_ERROR) f->file = 0;
  return f->rc;
}

void keep_add(keep_file* f, const std::string& bytes) {
  if (f->rc != NO_ERROR) return;
  f->rc = write_all(f->file, bytes.data(), bytes.size());
  if (f->rc == NO_ERROR) f->size += bytes.size();
}

void keep_copy(keep_file* f, HFILE from, uint64_t offset) {
  std::vector<char> piece(COPY_PIECE);
  for (uint32_t got = 1; f->rc == NO_ERROR && got > 0; offset += got) {
    f->rc = os_read_at(from, piece.data(), COPY_PIECE, offset, &got);
    if (f->rc == NO_ERROR) f->rc = write_all(f->file, piece.data(), got);
    if (f->rc == NO_ERROR) f->size += got;
  }
}

APIRET keep_finish(keep_file* f) {
  if (f->file == 0) return f->rc;
  APIRET closed = DosClose(f->file);
  f->file = 0;
  if (f->rc == NO_ERROR) f->rc = closed;
  if (f->rc == NO_ERROR)
    f->rc = os_rename_at(f->folder, f->temp.c_str(), f->folder, f->name.c_str());
  if (f->rc != NO_ERROR) (void)os_remove_at(f->folder, f->temp.c_str());
  return f->rc;
}

void keep_drop(keep_file* f) {
  if (f->file != 0) DosClose(f->file);
  f->file = 0;
  if (!f->temp.empty()) (void)os_remove_at(f->folder, f->temp.c_str());
}

APIRET keep_removeFolder(HFILE parent, const std::string& name) {
  HFILE folder = 0;
  APIRET rc = os_open_folder_at(parent, name.c_str(), &folder);
  if (rc != NO_ERROR) return rc;
  // Removed as they are listed: nothing held per name.
  rc = os_list_folder_at(folder, remove_entry, &folder);
  DosClose(folder);
  return rc == NO_ERROR ? os_remove_folder_at(parent, name.c_str()) : rc;
}
