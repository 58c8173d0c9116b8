// The harness's bounds hold: a child that outlives its deadline or its
// give-up condition is killed; an interrupt comes when the transcript shows
// the awaited text, also when it arrives in pieces; the phone starts with
// its device line and goes with its transcript.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/support.h"

namespace {

constexpr int SHORT_MS = 200;
constexpr int LONG_S = 30;             // what the children would wait without the harness
constexpr int WELL_BEFORE_MS = 10000;  // far below LONG_S, far above any machine's delay
constexpr int STATUS_KILLED = 128 + SIGKILL;
constexpr int STATUS_INTERRUPTED = 128 + SIGINT;

TEST(Harness, ChildrenEndAtTheirBound) {
  const std::string forever = std::to_string(LONG_S);
  struct Row {
    const char* what;
    bool give_up_soon;
    int64_t deadline_ms;
  } rows[] = {
      {"deadline", false, SHORT_MS},
      {"give-up condition", true, LONG_S * 1000},
  };
  for (const auto& r : rows) {
    int64_t start = harness::now_ms();
    pid_t pid = harness::spawn({"/bin/sleep", forever});
    ASSERT_GT(pid, 0);
    auto soon = [start] { return harness::now_ms() - start >= SHORT_MS; };
    harness::ChildEnd end = harness::wait_child_until(
        pid, start + r.deadline_ms, false, r.give_up_soon ? std::function<bool()>(soon) : nullptr);
    EXPECT_FALSE(end.ended) << r.what;
    EXPECT_EQ(end.status, STATUS_KILLED) << r.what;
    EXPECT_GE(harness::now_ms() - start, SHORT_MS) << r.what;
    EXPECT_LT(harness::now_ms() - start, WELL_BEFORE_MS) << r.what;
  }
  pid_t pid = harness::spawn({"/bin/sh", "-c", "exit 7"});
  harness::ChildEnd end = harness::wait_child_until(pid, harness::now_ms() + LONG_S * 1000);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.status, 7);
}

// The "transcript" is written in two pieces that split the awaited text.
TEST(Harness, InterruptsWhenTheTranscriptShowsTheText) {
  std::string dir = harness::make_temp_dir("harness");
  ASSERT_FALSE(dir.empty());
  harness::PhoneProcess ph;
  ph.transcript = dir + "/transcript";
  ASSERT_TRUE(write_file(ph.transcript, "at ATZ\n"));
  std::string script = "printf 'say OK\\nre' >>" + ph.transcript +
                       "; sleep 0.3; printf 'q 80 00\\n' >>" + ph.transcript + "; exec sleep " +
                       std::to_string(LONG_S);
  RunOptions opt;
  opt.interrupt_when = harness::transcript_has(&ph, "req 80");
  opt.timeout_ms = LONG_S * 1000;
  RunResult r = run_program("/bin/sh", {"-c", script}, opt);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, STATUS_INTERRUPTED);
  EXPECT_GE(r.interrupted_ms, 300 - 50) << "interrupted before the text was whole";
  EXPECT_LT(r.elapsed_ms, WELL_BEFORE_MS);
  unlink(ph.transcript.c_str());
  rmdir(dir.c_str());
}

// Each showing of the text counts once, also when a read cuts it.
TEST(Harness, TranscriptHasCountsTheShowings) {
  std::string dir = harness::make_temp_dir("harness");
  ASSERT_FALSE(dir.empty());
  harness::PhoneProcess ph;
  ph.transcript = dir + "/transcript";
  auto twice = harness::transcript_has(&ph, "req 80", 2);
  EXPECT_FALSE(twice()) << "no transcript yet";
  ASSERT_TRUE(write_file(ph.transcript, "req 80 00\nreq 8"));
  EXPECT_FALSE(twice());
  std::ofstream(ph.transcript, std::ios::app) << "3 00\nreq 8";
  EXPECT_FALSE(twice()) << "req 83 is another request";
  std::ofstream(ph.transcript, std::ios::app) << "0 00\n";
  EXPECT_TRUE(twice());
  unlink(ph.transcript.c_str());
  rmdir(dir.c_str());
}

// On a terminal, the program sees one, and the bytes come as written.
TEST(Harness, StandardErrorOnATerminal) {
  RunOptions opt;
  opt.stderr_on_terminal = true;
  RunResult r = run_program("/bin/sh", {"-c", "test -t 2 && printf 'a\\nb' >&2"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "a\nb");
  r = run_program("/bin/sh", {"-c", "test -t 2"});
  EXPECT_NE(r.status, 0) << "a pipe otherwise";
  opt.terminal_columns = 60;
  r = run_program("/bin/sh", {"-c", "stty size <&2 >&2"}, opt);
  EXPECT_EQ(r.err, "24 60\n") << "as wide as asked";
}

TEST(Harness, ThePhoneStartsAndGoesWithItsTranscript) {
  harness::PhoneProcess ph;
  ASSERT_TRUE(harness::phone_start(&ph, {"--root", VORN_SOURCE_DIR "/emu/sample"}));
  EXPECT_EQ(access(ph.device.c_str(), R_OK | W_OK), 0) << ph.device;
  EXPECT_TRUE(file_exists(ph.transcript));
  std::string transcript = ph.transcript;
  EXPECT_EQ(harness::phone_stop(&ph), 0) << "ends cleanly on SIGTERM";
  EXPECT_FALSE(file_exists(transcript));
  EXPECT_EQ(ph.pid, -1);
}

}  // namespace
