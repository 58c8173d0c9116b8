// vorn_put against the emulated phone when LOCALFILE cannot be read as it
// was announced during the transfer: the test cuts the file short, or makes
// it longer, while the phone (slow to answer each packet) takes it. The file must not count as
// sent: the read is reported as the put's other reads are, and the PUT is aborted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr size_t FILE_SIZE = 64 * 1024;
// 512-byte packets, each answered after 20 ms: the transfer takes seconds,
// the test cuts the file as soon as the first packet is in.
const std::vector<std::string> SLOW_PHONE = {"--strict-framing", "--max-packet", "512",
                                             "--turnaround", "20"};
constexpr int64_t WATCH_MS = 30000;

using PutRead = ProgramTest;

// The file is changed as soon as the phone took the first packet: cut to
// nothing, or made longer. Either way what was announced cannot be sent.
TEST_F(PutRead, AFileThatChangesSizeUnderTheTransferIsNotSent) {
  const struct {
    const char* what;
    bool (*change)(const std::string& file);
    const char* err;
  } cases[] = {
      {"shrinks", [](const std::string& f) { return truncate(f.c_str(), 0) == 0; },
       "ERR: Could not read local file big.bin. It got shorter while it was sent.\n"},
      {"grows", [](const std::string& f) { return truncate(f.c_str(), 2 * FILE_SIZE) == 0; },
       "ERR: Could not read local file big.bin. It got longer while it was sent.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = cwd_ + "/big.bin";
    ASSERT_TRUE(write_file(file, std::string(FILE_SIZE, 'p')));
    ASSERT_TRUE(start_phone(SLOW_PHONE));
    std::atomic<bool> done{false};
    std::atomic<bool> changed{false};
    std::thread watcher([&] {
      for (int64_t end = harness::now_ms() + WATCH_MS; !done && harness::now_ms() < end;) {
        if (count_lines_starting(transcript(), "req 02") > 0) {
          changed = c.change(file);
          return;
        }
        usleep(2000);
      }
    });
    RunResult r = run(VORN_PUT_PATH, {phone_->device(), "big.bin"});
    done = true;
    watcher.join();
    ASSERT_TRUE(changed) << "the file was not changed during the transfer";
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> o = ops();
    ASSERT_GE(o.size(), 3u);
    EXPECT_EQ(o[o.size() - 2], "ff") << "the PUT under way aborted";
    EXPECT_EQ(o.back(), "81");
    EXPECT_FALSE(file_exists(root_ + "/big.bin")) << "nothing stored on the phone";
    phone_.reset();
  }
}

}  // namespace
