// What vorn_restore's tests share: a phone test with a backup folder
// (dir_), a run of vorn_restore on the emulated phone and that folder, the
// requests of the last run alone, and the check that none of them deletes.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

class RestoreTest : public ProgramTest {
 protected:
  RunResult restore(std::vector<std::string> options = {}) {
    before_ = transcript().size();
    options.push_back(phone_->device());
    options.push_back(dir_);
    return run(VORN_RESTORE_PATH, options);
  }
  // The requests of the last restore alone.
  std::vector<std::string> last_run() const {
    std::vector<std::string> t = transcript();
    return std::vector<std::string>(t.begin() + static_cast<long>(std::min(before_, t.size())),
                                    t.end());
  }
  std::string dir_;
  size_t before_ = 0;
};

// No request of a run deletes: every PUT carries a body.
inline void expect_nothing_deleted(const std::vector<std::string>& run) {
  for (const std::string& put : puts_of(run)) {
    bool body = false;
    for (uint8_t hi : header_ids(put)) body = body || hi == HI_BODY || hi == HI_EOB;
    EXPECT_TRUE(body) << to_hex(put);
  }
}
