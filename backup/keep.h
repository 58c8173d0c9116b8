// The backup folder's files, written so that none is ever half there: a
// whole file written beside its place and renamed into it, a folder made
// when missing, and a file streamed piece by piece into a temporary name
// (the temporary files' form of common/tools/transfer.h, so a killed run's
// are removed by the next) and renamed into place at its end.
//
// Results:
//   keep_writeWhole  NO_ERROR with `bytes` as the file `name` of `folder`;
//                    else the system's reason, the file as it was and no
//                    temporary file left
//   keep_openOrMake  NO_ERROR with *folder the folder `name` of `parent`
//                    (made when missing); else the system's reason
//   keep_begin       NO_ERROR with *f open on a new temporary file beside
//                    `name` (one of an earlier run of this process removed
//                    first); else the reason, nothing made
//   keep_add         appends; after the first failure nothing more is
//                    written and f->rc keeps it
//   keep_copy        appends the file `from` (open for reading) from the
//                    byte `offset` on; the first failure in f->rc
//   keep_finish      NO_ERROR with the file renamed into place; else the
//                    first failure, the temporary file removed
//   keep_drop        the temporary file closed and removed
//   keep_removeFolder  NO_ERROR with the folder `name` of `parent` and the
//                    files in it removed (a folder of our own temporary
//                    names, never one of the phone's); else the reason, what
//                    could not be removed left
#pragma once

#include <cstdint>
#include <string>

#include "common/os/os.h"

APIRET keep_writeWhole(HFILE folder, const std::string& name, const std::string& bytes);
APIRET keep_openOrMake(HFILE parent, const char* name, HFILE* folder);

struct keep_file {
  HFILE folder = 0;
  std::string name, temp;
  HFILE file = 0;
  uint64_t size = 0;  // the bytes written
  APIRET rc = NO_ERROR;
};

APIRET keep_begin(HFILE folder, const std::string& name, keep_file* f);
void keep_add(keep_file* f, const std::string& bytes);
void keep_copy(keep_file* f, HFILE from, uint64_t offset);
APIRET keep_finish(keep_file* f);
void keep_drop(keep_file* f);
APIRET keep_removeFolder(HFILE parent, const std::string& name);
