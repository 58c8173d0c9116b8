// The mount's bounds on a real FUSE mount: a phone that goes silent in the
// middle of a read fails that read with EIO within the silence bound
// (--answer-wait, lowered here to 1 s, plus the short waits of the goodbye
// to a silent phone), and one that trickles a file in time for each packet
// fails it by the file's own deadline; either way the next operation has
// a session of its own at once (one more CONNECT), within the set-up's
// bounds. What is counted is the phone's requests; each wait is bounded
// well below what the default bound or the whole trickle would take, so a
// mount that kept either fails instead of passing late.
#include <csignal>

#include "tests/mount/mount_fixture.h"

namespace {

// --answer-wait 1: the silence bound. What a read may take after the phone
// fell silent: that second, as long again for the ABORT's answer, about
// 2 s for the goodbye's, and room to spare, yet well below the 20 s of the
// default alone.
constexpr int SILENT_READ_BOUND_MS = 12000;
// The next operation: an AT dialogue and a CONNECT to a phone that answers.
constexpr int RECONNECT_BOUND_MS = 15000;

class MountBoundsTest : public MountTest {
 protected:
  // `name` read through the mount while it lasts; its end within `ms`.
  harness::ChildEnd read_until_end(pid_t reader, int ms) {
    return harness::wait_child_until(reader, harness::now_ms() + ms);
  }
  // The phone's requests of opcode `op` (final bit or not).
  size_t requests(uint8_t op) const {
    size_t n = 0;
    for (const auto& req : request_packets(transcript()))
      if ((static_cast<uint8_t>(req[0]) | wire::FINAL_BIT) == (op | wire::FINAL_BIT)) ++n;
    return n;
  }
  // The next operation works within the set-up's bounds, with one new
  // session: one AT dialogue and one CONNECT more. The set-up comes at
  // once, whatever the phone still says to the old session; an operation
  // that fails is repeated within the bound, and the count of set-ups
  // shows whether one was made in vain.
  void next_operation_reconnects() {
    RunResult r;
    int64_t deadline = harness::now_ms() + RECONNECT_BOUND_MS;
    do {
      r = sh("cat " + path("small.txt"), RECONNECT_BOUND_MS);
    } while (r.status != 0 && harness::now_ms() < deadline && usleep(100000) == 0);
    EXPECT_EQ(r.status, 0) << r.err << read_file(err_);
    EXPECT_EQ(r.out, "small\n");
    EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 2u) << "one new session";
    EXPECT_EQ(count_lines_starting(transcript(), "at ATZ"), 2u) << "no set-up in vain";
  }
};

TEST_F(MountBoundsTest, APhoneSilentMidReadFailsItWithinTheBoundAndTheNextOperationReconnects) {
  plant(root_, {{"big.bin", pattern(400000)}, {"small.txt", "small\n"}});
  start_linked({"--max-packet", "2048", "--rate", "460800"});
  mount({"--answer-wait", "1"});
  ASSERT_EQ(sh("ls " + mnt_).status, 0);  // the listing before the phone falls silent
  auto fetching = transcript_has(&phone_->ph, "req 83", 6);
  pid_t cat = start_reading("big.bin");
  int64_t deadline = harness::now_ms() + 30000;
  bool seen = false;
  while (!(seen = fetching()) && harness::now_ms() < deadline) usleep(5000);
  ASSERT_TRUE(seen) << "the file's GET under way";
  size_t gets_before = requests(wire::OP_GET_FINAL);
  // The line stays, the phone answers nothing more.
  size_t oks = count_lines_starting(transcript(), "say OK");
  ASSERT_EQ(kill(phone_->ph.pid, SIGSTOP), 0);
  harness::ChildEnd end = read_until_end(cat, SILENT_READ_BOUND_MS);
  kill(phone_->ph.pid, SIGCONT);
  if (!end.ended) harness::stop_child(cat, 5000);
  ASSERT_TRUE(end.ended) << "the read outlasted the silence bound";
  // Back, the phone answers what the mount said meanwhile (the ABORT, the
  // goodbye) and is in command mode again (its OK after DISCONNECT).
  auto back = transcript_has(&phone_->ph, "say OK", static_cast<int>(oks) + 1);
  deadline = harness::now_ms() + 10000;
  while (!back() && harness::now_ms() < deadline) usleep(5000);
  ASSERT_TRUE(back()) << "the phone came back";
  EXPECT_NE(end.status, 0) << "EIO";
  EXPECT_NE(read_file(err_).find("big.bin: Input/output error"), std::string::npos)
      << read_file(err_);
  EXPECT_LT(gets_before, 400000u / 2000) << "stopped in the middle of the file";
  EXPECT_EQ(requests(wire::OP_ABORT), 1u) << "the GET aborted";
  EXPECT_EQ(requests(wire::OP_DISCONNECT), 1u) << "the goodbye";
  next_operation_reconnects();
}

// The same silence, and the next operation at once when the phone comes
// back: the phone answers the old session's ABORT and goodbye (their
// responses, its OK) just as the new set-up begins, and that set-up takes
// none of it for its own: one new session, no set-up in vain.
TEST_F(MountBoundsTest, APhoneBackFromSilenceAnswersTheOldSessionAndTheNextOperationReconnects) {
  plant(root_, {{"big.bin", pattern(400000)}, {"small.txt", "small\n"}});
  start_linked({"--max-packet", "2048", "--rate", "460800"});
  mount({"--answer-wait", "1"});
  ASSERT_EQ(sh("ls " + mnt_).status, 0);
  auto fetching = transcript_has(&phone_->ph, "req 83", 6);
  pid_t cat = start_reading("big.bin");
  int64_t deadline = harness::now_ms() + 30000;
  bool seen = false;
  while (!(seen = fetching()) && harness::now_ms() < deadline) usleep(5000);
  ASSERT_TRUE(seen) << "the file's GET under way";
  ASSERT_EQ(kill(phone_->ph.pid, SIGSTOP), 0);
  harness::ChildEnd end = read_until_end(cat, SILENT_READ_BOUND_MS);
  kill(phone_->ph.pid, SIGCONT);
  if (!end.ended) harness::stop_child(cat, 5000);
  ASSERT_TRUE(end.ended) << "the read outlasted the silence bound";
  next_operation_reconnects();
  EXPECT_EQ(requests(wire::OP_ABORT), 1u) << "the GET aborted";
  EXPECT_EQ(requests(wire::OP_DISCONNECT), 1u) << "the goodbye, and no other";
}

// 16 KiB, 16 bytes an answer and 20 ms before each: 20 s for the whole
// file, against a deadline of about 6 s (1 s of silence, twice 17 KiB at
// 115200 bit/s, 100 ms for each of its 1 KiB packets).
TEST_F(MountBoundsTest, APhoneThatTricklesAFileFailsTheReadByItsDeadline) {
  constexpr size_t FILE_BYTES = 16384;
  constexpr size_t ANSWERS = FILE_BYTES / 16;
  constexpr int TRICKLE_READ_BOUND_MS = 15000;
  plant(root_, {{"slow.bin", pattern(FILE_BYTES)}, {"small.txt", "small\n"}});
  start_linked({"--max-packet", "1024", "--trickle", "16", "--turnaround", "20"});
  mount({"--answer-wait", "1", "-b", "115200"});
  pid_t cat = start_reading("slow.bin");
  harness::ChildEnd end = read_until_end(cat, TRICKLE_READ_BOUND_MS);
  if (!end.ended) harness::stop_child(cat, 5000);
  ASSERT_TRUE(end.ended) << "the read outlasted the file's deadline";
  EXPECT_NE(end.status, 0) << "EIO";
  EXPECT_NE(read_file(err_).find("too slowly"), std::string::npos) << read_file(err_);
  size_t gets = requests(wire::OP_GET_FINAL);
  EXPECT_GT(gets, 10u) << "under way";
  EXPECT_LT(gets, ANSWERS / 2) << "given up on long before the end";
  next_operation_reconnects();
}

TEST_F(MountBoundsTest, AnAnswerWaitOutOfItsRangeIsRefused) {
  for (const char* wait : {"0", "601", "soon"}) {
    SCOPED_TRACE(wait);
    RunResult r = run_program(VORN_MOUNT_PATH, {"-f", "--answer-wait", wait, link_, mnt_}, quick());
    EXPECT_EQ(r.status, 1);  // the programs' usage status
    EXPECT_NE(r.err.find(std::string("ERR: Unknown answer wait ") + wait), std::string::npos)
        << r.err;
    EXPECT_FALSE(mounted(mnt_));
  }
}

}  // namespace
