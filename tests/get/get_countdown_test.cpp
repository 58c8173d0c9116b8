// Failure countdowns through the fault hook of common/os, in the manner of
// expat's allocation-failure loops: a whole vorn_get (get_main, in a child,
// against the emulated phone) runs again and again, its N-th read, write or
// wait (of the port, a local file or anything else, a sleep included)
// failing, for N = 1, 2, 3, ... until a run completes with no failure
// injected. Every run must end by itself (a failure status or success; no
// crash, no hang), leave each local file as it was or with the whole new
// content, and leave no temporary file. With EINTR in place of a failure,
// every run must simply succeed: the interrupted call is made again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/os/os.h"
#include "get/getter.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it
constexpr int STATUS_NOTHING_INJECTED = 100;
constexpr int RUN_BOUND_MS = 30000;  // far above any of the run's own waits
constexpr uint32_t MAX_CALLS = 5000;  // a run of these has far fewer

struct CountdownCase {
  const char* what;
  std::vector<std::string> args;  // "DEV" where the device goes
  // Local files (below cwd) before the run, and what a run that fetched
  // them leaves there.
  std::vector<std::pair<std::string, std::string>> before, after;
};

void PrintTo(const CountdownCase& c, std::ostream* os) { *os << c.what; }

// Every file below `dir` (relative paths), folders walked into.
void files_below(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  for (const auto& n : folder_names(dir + prefix)) {
    if (n == "." || n == "..") continue;
    std::string rel = prefix + n;
    if (!folder_names(dir + rel).empty()) files_below(dir, rel + "/", out);
    else out->push_back(rel);
  }
}

class GetCountdown : public ProgramFixture<testing::TestWithParam<CountdownCase>> {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    plant(root_, {{"a.txt", pattern(3000)}, {"tree/b.txt", "b, new\n"}, {"tree/c.txt", pattern(700)}});
  }

  // One run with the N-th call failing with `error`; its status, or
  // STATUS_NOTHING_INJECTED when the run had fewer calls than N.
  RunResult run_failing(uint32_t n, int error) {
    const CountdownCase& c = GetParam();
    std::string device = phone_->device();
    return run_in_child(
        [&] {
          if (chdir(cwd_.c_str()) != 0) _exit(101);
          std::vector<std::string> args = {"vorn_get", "-q"};
          for (const auto& a : c.args) args.push_back(a == "DEV" ? device : a);
          std::vector<char*> argv;
          for (auto& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          os_fault_arm({OS_FAULT_ALL_CLASSES, OS_FAULT_ALL_OPS, n, error});
          int status = get_main(static_cast<int>(args.size()), argv.data());
          bool fired = os_fault_fired();
          os_fault_disarm();
          _exit(fired ? status & 0xFF : STATUS_NOTHING_INJECTED);
        },
        RUN_BOUND_MS);
  }

  // Whether every local file is as it was or whole and new, and nothing else is there.
  void expect_clean_local_files(uint32_t n) {
    const CountdownCase& c = GetParam();
    std::vector<std::string> files;
    files_below(cwd_ + "/", "", &files);
    for (const auto& f : files) {
      bool known = false;
      for (const auto& [path, bytes] : c.before) known = known || path == f;
      for (const auto& [path, bytes] : c.after) known = known || path == f;
      EXPECT_TRUE(known) << "N=" << n << ": a stray file " << f;
    }
    for (size_t i = 0; i < c.after.size(); ++i) {
      const auto& [path, fresh] = c.after[i];
      bool ok = false;
      std::string now = read_file(cwd_ + "/" + path, &ok);
      std::string old;
      for (const auto& [p, bytes] : c.before)
        if (p == path) old = bytes;
      if (!ok) {
        EXPECT_TRUE(old.empty()) << "N=" << n << ": " << path << " is gone";
        continue;
      }
      EXPECT_TRUE(now == fresh || (!old.empty() && now == old))
          << "N=" << n << ": " << path << " holds " << now.size() << " bytes, neither old nor new";
    }
  }

  void reset_local_files() {
    std::error_code ec;
    std::filesystem::remove_all(cwd_, ec);
    std::filesystem::create_directories(cwd_, ec);
    plant(cwd_, GetParam().before);
  }
};

TEST_P(GetCountdown, EveryCallFailingInTurnEndsCleanly) {
  uint32_t n = 1;
  int failed = 0;
  int64_t slowest_ms = 0;
  for (; n <= MAX_CALLS; ++n) {
    reset_local_files();
    ASSERT_TRUE(start_phone({"--max-packet", "512"}));
    RunResult r = run_failing(n, EIO);
    phone_.reset();
    if (r.status == STATUS_FAILED) ++failed;
    slowest_ms = std::max(slowest_ms, r.elapsed_ms);
    ASSERT_FALSE(r.timed_out) << "N=" << n << ": the run hung\n" << r.err;
    ASSERT_TRUE(r.status == 0 || r.status == STATUS_FAILED || r.status == STATUS_NOTHING_INJECTED)
        << "N=" << n << ": status " << r.status << "\n" << r.err;
    expect_clean_local_files(n);
    if (HasFailure()) break;
    if (r.status == STATUS_NOTHING_INJECTED) break;
  }
  std::printf("%u runs, %d of them failed, the slowest took %lld ms\n", n, failed,
              static_cast<long long>(slowest_ms));
  EXPECT_LE(n, MAX_CALLS) << "the runs never got through";
  EXPECT_GT(n, 10u) << "a whole run makes more calls than that";
}

TEST_P(GetCountdown, EveryCallInterruptedInTurnIsMadeAgain) {
  for (uint32_t n = 1; n <= MAX_CALLS; ++n) {
    reset_local_files();
    ASSERT_TRUE(start_phone({"--max-packet", "512"}));
    RunResult r = run_failing(n, EINTR);
    phone_.reset();
    if (r.status == STATUS_NOTHING_INJECTED) break;
    ASSERT_EQ(r.status, 0) << "N=" << n << "\n" << r.err;
    for (const auto& [path, bytes] : GetParam().after)
      ASSERT_EQ(read_file(cwd_ + "/" + path), bytes) << "N=" << n << ": " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GetCountdown,
    testing::Values(CountdownCase{"one file over an older copy",
                                  {"DEV", "a.txt"},
                                  {{"a.txt", "the older a.txt\n"}},
                                  {{"a.txt", pattern(3000)}}},
                    CountdownCase{"a tree into a folder with one of its files",
                                  {"-r", "DEV", "tree"},
                                  {{"tree/b.txt", "b, old\n"}},
                                  {{"tree/b.txt", "b, new\n"}, {"tree/c.txt", pattern(700)}}}),
    [](const testing::TestParamInfo<CountdownCase>& i) { return "case" + std::to_string(i.index); });

}  // namespace
