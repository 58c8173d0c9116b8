// vorn_put (put_main, in a child) against the emulated phone when LOCALFILE
// cannot be read as it was announced during the transfer: the test cuts the
// file short, or makes it longer, right before the second read of it, when
// the first packet has gone out. The moment is a counted event (the fault
// hook's watch on the local file's reads), not a race with a clock. The
// file must not count as sent: the read is reported as the put's other
// reads are, and the PUT is aborted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/os/os.h"
#include "put/putter.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr size_t FILE_SIZE = 64 * 1024;
// 512-byte packets: the file goes out in many reads of it.
const std::vector<std::string> SMALL_PACKETS = {"--strict-framing", "--max-packet", "512"};
constexpr uint32_t CHANGE_AT_READ = 2;

struct Change {
  std::string file;
  bool (*change)(const std::string& file);
  bool changed = false;
};

void change_before_read(void* context, uint32_t, uint32_t, uint32_t n) {
  auto* c = static_cast<Change*>(context);
  if (n == CHANGE_AT_READ) c->changed = c->change(c->file);
}

using PutRead = ProgramTest;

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
    ASSERT_TRUE(start_phone(SMALL_PACKETS));
    std::string device = phone_->device();
    RunResult r = run_in_child([&] {
      if (chdir(cwd_.c_str()) != 0) _exit(100);
      Change watch{file, c.change};
      os_fault_arm({OS_FAULT_FILE, OS_FAULT_READ, 0, 0, change_before_read, &watch});
      std::vector<std::string> args = {"vorn_put", device, "big.bin"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int status = put_main(static_cast<int>(args.size()), argv.data());
      os_fault_disarm();
      _exit(watch.changed ? status & 0xFF : 101);
    });
    ASSERT_NE(r.status, 101) << "the file was not changed during the transfer";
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
