// Two sessions on two emulated phones, each used from a thread of its own
// at the same time (vorn.h, "Threads"): every fetch and listing gets its
// own phone's files, and a session opened and closed over and over in one
// thread leaves the other thread's transfers whole; each session's log
// gets its own thread's lines alone. The ThreadSanitizer
// build (-DVORN_TSAN=ON) runs these to find what the two threads share.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

constexpr int ROUNDS = 20;          // each a listing, a fetch into memory and one into a file
constexpr size_t BIG = 200 * 1024;  // several packets a fetch

int append(void* context, const unsigned char* data, size_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

int names(void* context, const vorn_entry* e) {
  static_cast<std::vector<std::string>*>(context)->push_back(e->name);
  return 0;
}

// The failures of one thread, as texts: the test reads them after join.
struct Worker {
  std::string device;
  std::string root;   // the phone's folder: what the fetches must give
  std::string local;  // a folder of this thread's own for vorn_get_file
  std::string big;    // Pictures/big.bin as planted
  std::vector<std::string> failures;

  void check(int r, vorn_session* s, const char* what) {
    if (r != VORN_OK) failures.push_back(std::string(what) + ": " + vorn_status_text(s));
  }
  // The session's log: each line must come in this worker's thread.
  std::thread::id self;
  size_t log_lines = 0;
  size_t foreign_lines = 0;
  static void logged(void* context, int, const char*) {
    auto* w = static_cast<Worker*>(context);
    ++(std::this_thread::get_id() == w->self ? w->log_lines : w->foreign_lines);
  }
  void rounds() {
    self = std::this_thread::get_id();
    vorn_session* s = nullptr;
    check(vorn_open(device.c_str(), nullptr, &s), s, "open");
    if (vorn_set_log(s, logged, this, VORN_LOG_BYTES) != VORN_OK) failures.push_back("set_log");
    for (int i = 0; i < ROUNDS && failures.empty(); ++i) {
      std::vector<std::string> listed;
      check(vorn_list(s, "Pictures", names, &listed), s, "list");
      if (listed != std::vector<std::string>{"big.bin", "mine.txt"})
        failures.push_back("the listing of another phone");
      std::string got;
      check(vorn_get(s, "Pictures/big.bin", append, &got), s, "get");
      if (got != big) failures.push_back("the bytes of another phone");
      std::string file = local + "/mine.txt";
      check(vorn_get_file(s, "Pictures/mine.txt", file.c_str()), s, "get_file");
      if (read_file(file) != read_file(root + "/Pictures/mine.txt"))
        failures.push_back("the file of another phone");
    }
    vorn_close(s);
  }
};

class Threads : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    other_root_ = temp_.make("other-root");
    for (int i = 0; i < 2; ++i) {
      std::string root = i == 0 ? root_ : other_root_;
      workers_[i].root = root;
      workers_[i].local = temp_.make("local");
      workers_[i].big = pattern_of(static_cast<char>('a' + i));
      plant(root, {{"Pictures/big.bin", workers_[i].big},
                   {"Pictures/mine.txt", "phone " + std::to_string(i)}});
      phones_[i] = std::make_unique<ScopedPhone>(
          std::vector<std::string>{"--root", root, "--strict-framing"});
      ASSERT_TRUE(phones_[i]->ok);
      workers_[i].device = phones_[i]->device();
    }
  }
  static std::string pattern_of(char seed) {
    std::string s(BIG, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
  }
  std::string other_root_;
  Worker workers_[2];
  std::unique_ptr<ScopedPhone> phones_[2];
};

TEST_F(Threads, TwoSessionsFetchAndListAtOnce) {
  std::thread first([this] { workers_[0].rounds(); });
  std::thread second([this] { workers_[1].rounds(); });
  first.join();
  second.join();
  for (const Worker& w : workers_) {
    EXPECT_EQ(w.failures, std::vector<std::string>{}) << w.device;
    EXPECT_GT(w.log_lines, 0u) << "each session's log its own";
    EXPECT_EQ(w.foreign_lines, 0u) << "a line of the other thread's session";
  }
}

// One thread opens and closes its session again and again (its device
// taken and given back, its line settings put back) while the other
// fetches: nothing of the other session is touched.
TEST_F(Threads, OpeningAndClosingOneSessionLeavesTheOtherAlone) {
  std::vector<std::string> churn_failures;
  std::thread churn([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      vorn_session* s = nullptr;
      int r = vorn_open(workers_[1].device.c_str(), nullptr, &s);
      std::vector<std::string> listed;
      if (r == VORN_OK) r = vorn_list(s, "Pictures", names, &listed);
      if (r != VORN_OK) churn_failures.push_back(vorn_status_text(s));
      vorn_close(s);
    }
  });
  std::thread fetch([this] { workers_[0].rounds(); });
  churn.join();
  fetch.join();
  EXPECT_EQ(churn_failures, std::vector<std::string>{});
  EXPECT_EQ(workers_[0].failures, std::vector<std::string>{});
}

}  // namespace
