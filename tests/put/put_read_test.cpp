// vorn_put against the emulated phone when LOCALFILE cannot be read whole
// during the transfer: the test cuts the file short while the phone (slow
// to answer each packet) takes it. The file must not count as sent: the
// read is reported as the put's other reads are, and the PUT is aborted.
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

TEST_F(PutRead, AFileThatShrinksUnderTheTransferIsNotSent) {
  const std::string file = cwd_ + "/big.bin";
  ASSERT_TRUE(write_file(file, std::string(FILE_SIZE, 'p')));
  ASSERT_TRUE(start_phone(SLOW_PHONE));
  std::atomic<bool> done{false};
  std::atomic<bool> cut{false};
  std::thread watcher([&] {
    for (int64_t end = harness::now_ms() + WATCH_MS; !done && harness::now_ms() < end;) {
      if (count_lines_starting(transcript(), "req 02") > 0) {
        cut = truncate(file.c_str(), 0) == 0;
        return;
      }
      usleep(2000);
    }
  });
  RunResult r = run(VORN_PUT_PATH, {phone_->device(), "big.bin"});
  done = true;
  watcher.join();
  ASSERT_TRUE(cut) << "the file was not cut during the transfer";
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, "ERR: Could not read local file big.bin. It got shorter while it was sent.\n");
  std::vector<std::string> o = ops();
  ASSERT_GE(o.size(), 3u);
  EXPECT_EQ(o[o.size() - 2], "ff") << "the PUT under way aborted";
  EXPECT_EQ(o.back(), "81");
  EXPECT_FALSE(file_exists(root_ + "/big.bin")) << "nothing stored on the phone";
}

}  // namespace
