// An earlier run's DIR/manifest.json read back (vorn_backup writes it,
// backup/backer.h): the files it kept, for the next run's gone marks and
// clean-up, the parts a run leaves out kept as they were, and for
// vorn_restore's times.
//
// The manifest is outside input as much as the phone is: a user may edit
// it, a disk may cut it. It is read whole up to MANIFEST_MAX_BYTES, parsed
// without exceptions, and every member is taken only when it has its type;
// an item that lacks one is passed over. Nothing read here names a path to
// act on: the callers look paths up, they never open them.
//
// Results:
//   manifest_read  true with *out filled from DIR's manifest (the folder
//                  open as `dir`); false when there is none, or it is too
//                  big or does not parse (*out then empty)
//   manifest_find  the file item of that path ("files/a.txt"); nullptr
//                  for none
//   manifest_readFile  a file of a backup folder (the manifest, an entry
//                  file) read whole by handle, never through a
//                  link: NO_ERROR with *text the file; EFBIG when it holds
//                  more than `bound` bytes; else the open's or the read's
//                  error (OS_IS_LINK, OS_NOT_A_FILE, EISDIR, ...), *text
//                  then what was read before
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/os/os.h"

inline constexpr char MANIFEST_NAME[] = "manifest.json";
inline constexpr uint64_t MANIFEST_MAX_BYTES = 256ull << 20;

// Another item (a message, an IrMC object or entry) as the manifest gives it.
struct manifest_item {
  std::string kind, path;
  uint64_t size = 0;
  std::string time, sha256;  // "" for none
};

// A part's state as the manifest gives it.
struct manifest_part {
  std::string state, why;  // "" for none
  long count = -1;         // -1 none
  std::string change_counter, database_id;
};

// A file item as the manifest gives it.
struct manifest_file {
  std::string path;  // relative to DIR: "files/Pictures/a.jpg"
  uint64_t size = 0;
  std::string time;  // ISO 8601 as written; "" for none
  std::string sha256;
  std::string gone_since;  // the start of the run that found it gone; "" not gone
};

struct manifest_earlier {
  std::vector<manifest_file> files;  // sorted by path
  long messages = -1;                // the messages part's count; -1 none
  // Each part's "database_id" (an IrMC store's DID), by part name.
  std::map<std::string, std::string> database_ids;
  // The items that are no files, in their order, and each part's state.
  std::vector<manifest_item> others;
  std::map<std::string, manifest_part> parts;
};

bool manifest_read(HFILE dir, manifest_earlier* out);
const manifest_file* manifest_find(const manifest_earlier& m, const std::string& path);
APIRET manifest_readFile(HFILE folder, const char* name, uint64_t bound, std::string* text);
