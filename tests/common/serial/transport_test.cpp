#include "common/serial/transport.h"

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "tests/common/serial/port_fixture.h"
#include "tests/support/counted_waits.h"

namespace {

constexpr size_t LARGEST_PACKET = 65535;

struct TransportTest : PortTest {
  std::vector<uint8_t> area = std::vector<uint8_t>(LARGEST_PACKET);
  obex_packet p{static_cast<uint32_t>(LARGEST_PACKET), 0, area.data()};
  std::string received() const {
    return std::string(reinterpret_cast<const char*>(area.data()), p.len);
  }
};

// A response packet of `length` bytes: code, length, then filler that is
// not the same from byte to byte (a shifted or doubled byte would show).
std::string response(uint8_t code, size_t length) {
  std::string r(length, '\0');
  r[0] = static_cast<char>(code);
  r[1] = static_cast<char>(length >> 8);
  r[2] = static_cast<char>(length & 0xFF);
  for (size_t i = 3; i < length; ++i) r[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return r;
}

int64_t cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

TEST_F(TransportTest, AHeadOnlyResponseIsAWholePacket) {
  phone_says(from_hex("a0 00 03"));
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 200), VR_OK);
  EXPECT_EQ(p.len, 3u);
  EXPECT_EQ(v24HaveData(port), 0);
}

TEST_F(TransportTest, AnAnnouncedLengthAboveTheCapacityIsRefused) {
  phone_says(from_hex("a0 00 50") + std::string(0x4d, 'x'));
  p.size = 64;
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 200), VR_NO_ROOM);
  EXPECT_EQ(p.len, 0x50u);
  EXPECT_EQ(v24HaveData(port), 0x4d);  // the rest stays queued
}

TEST_F(TransportTest, ABufferBelowThreeBytesReadsNothing) {
  phone_says(from_hex("a0 00 03"));
  p.size = 2;
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 200), VR_NO_ROOM);
  EXPECT_EQ(p.len, 0u);
  EXPECT_EQ(v24HaveData(port), 3);
}

TEST_F(TransportTest, ALengthFieldBelowThreeReadsNoRemainder) {
  phone_says(from_hex("a0 00 02 41"));
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 200), VR_FAILED);
  EXPECT_EQ(v24HaveData(port), 1);
}

// Every response code has the final bit: a first byte below 0x80 is no
// response, and the receive ends at once instead of waiting out its limit
// for a length made of text ("<h" would announce 15464 bytes). Also when
// that byte comes alone.
TEST_F(TransportTest, AFirstByteThatCannotStartAResponseEndsTheReceiveAtOnce) {
  const std::string starts[] = {"<",
                                "<html><body>Not here</body></html>\r\n",
                                "\r\n",
                                "OK\r\n",
                                std::string("\0\0\x03", 3),
                                std::string("\x7f\x00\x03", 3)};
  for (const auto& bytes : starts) {
    SCOPED_TRACE(to_hex(bytes));
    phone_says(bytes);
    int64_t t0 = harness::now_ms();
    EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_FAILED);
    EXPECT_LT(ms_since(t0), 5000) << "not the 20 s limit";
    EXPECT_EQ(p.len, 0u);
    v24FlushRxQueue(port);
  }
}

TEST_F(TransportTest, NoPortIsAFailureNotAWait) {
  v24_port closed;
  EXPECT_EQ(vorn_packet_receive_t(&p, &closed, 200), VR_FAILED);
  EXPECT_EQ(vorn_packet_receive_skip(&p, &closed, 200), VR_FAILED);
}

struct LimitCase {
  int32_t limit;
  int64_t at_least_ms;
};

class SilentPhone : public TransportTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(SilentPhone, TheTimedWaitGivesUpAfterItsLimit) {
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_packet_receive_t(&p, port, GetParam().limit), VR_NOTHING);
  int64_t spent = ms_since(t0);
  EXPECT_GE(spent, GetParam().at_least_ms);
  EXPECT_LT(spent, GetParam().at_least_ms + 5000);
  EXPECT_EQ(p.len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SilentPhone,
                         testing::Values(LimitCase{-1, 0}, LimitCase{0, 100}, LimitCase{4, 500}));

TEST_F(TransportTest, AHeadWithoutItsRestRunsOutWithTheLengthKept) {
  phone_says(from_hex("90 00 10 48"));
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 1), VR_NOTHING);
  EXPECT_EQ(p.len, 0x10u);
}

// The terminal holds about 4 KiB, so the largest packet can only be taken
// as it arrives; whatever the pieces, it comes out whole and nothing more.
class LargestPacket : public TransportTest, public testing::WithParamInterface<size_t> {};

TEST_P(LargestPacket, ArrivesWholeWhateverThePieces) {
  std::string packet = response(0x90, LARGEST_PACKET);
  phone_sends(packet + from_hex("a0 00 03"), GetParam(), 0);
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
  EXPECT_EQ(p.len, LARGEST_PACKET);
  EXPECT_TRUE(received() == packet);
  // The next packet was left alone.
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
  EXPECT_EQ(to_hex(received()), "a0 00 03");
}

INSTANTIATE_TEST_SUITE_P(Chunks, LargestPacket, testing::Values(1, 4095, LARGEST_PACKET),
                         [](const testing::TestParamInfo<size_t>& i) {
                           return "chunk" + std::to_string(i.param);
                         });

// A response cut in two at every byte position: the first part is queued
// before the receive starts, the second written when the receive, having
// taken the first, waits on the line. Whatever the cut, the same packet,
// and the answer that follows it left alone; the receive that skips line
// ends in front of a response cuts the same way.
TEST_F(TransportTest, AResponseCutInTwoAnywhereGivesTheSamePacket) {
  // SUCCESS, a Length of 4096 and a Body "abc".
  const std::string packet = from_hex("a0 00 0e c3 00 00 10 00 48 00 06 61 62 63");
  const std::string next = from_hex("a0 00 03");
  for (bool skip : {false, true}) {
    const std::string line = (skip ? std::string("\r\n") : std::string()) + packet;
    for (size_t cut = 1; cut < line.size(); ++cut) {
      SCOPED_TRACE((skip ? "skipping, cut at " : "cut at ") + std::to_string(cut));
      phone_says(line.substr(0, cut));
      CountedWaits waits;
      waits.before = [&](uint32_t fault_class, uint32_t n) {
        if (fault_class == OS_FAULT_PORT && n == 1) {
          ASSERT_TRUE(pty_send(&pty, line.substr(cut) + next));
        }
      };
      int rc = skip ? vorn_packet_receive_skip(&p, port, POLL_LIMIT_DEFAULT)
                    : vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT);
      EXPECT_EQ(rc, VR_OK);
      EXPECT_EQ(to_hex(received()), to_hex(packet));
      EXPECT_EQ(waits.port, 1u) << "the second part came during the one wait";
      ASSERT_TRUE(queued(static_cast<int>(next.size())));
      EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
      EXPECT_EQ(to_hex(received()), "a0 00 03");
    }
  }
}

TEST_F(TransportTest, APhoneThatKeepsTo255GivesOnePacketAReceive) {
  std::string three = response(0x90, 255) + response(0x90, 255) + response(0xA0, 255);
  phone_sends(three, three.size(), 0);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK) << i;
    EXPECT_TRUE(received() == three.substr(i * 255, 255)) << i;
  }
  EXPECT_EQ(v24HaveData(port), 0);
}

// Bytes 25 ms apart, 1 s in all, against a silence limit of 300 ms: the
// limit counts the quiet since the last byte, not the whole receive.
TEST_F(TransportTest, ASlowSteadyLineNeverTimesOutInTheMiddleOfAPacket) {
  std::string packet = response(0xA0, 40);
  phone_sends(packet, 1, 25);
  int64_t cpu_before = cpu_ms();
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 2), VR_OK);
  int64_t wall = ms_since(t0);
  EXPECT_TRUE(received() == packet);
  EXPECT_GT(wall, 3 * static_cast<int64_t>(TRANSPORT_POLL_MS));  // longer than the limit
  // It slept between the bytes instead of spinning.
  EXPECT_LT(cpu_ms() - cpu_before, wall / 2);
}

// A response split into pieces of every size from one byte up, the pieces
// a little apart so that each arrives on its own.
TEST_F(TransportTest, AResponseInPiecesOfEverySize) {
  std::string packet = from_hex(
      "a0 00 1e cb 00 00 00 01 c3 00 00 00 0b 48 00 0e 68 65 6c 6c 6f 20 70 68 6f 6e 65 21 0d 0a");
  ASSERT_EQ(packet.size(), 0x1eu);
  for (size_t chunk = 1; chunk <= packet.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    phone_sends(packet, chunk, 1);
    EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
    phone.join();
    EXPECT_TRUE(received() == packet);
  }
}

struct NoiseCase {
  const char* what;
  std::string noise;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.what; }

class NoiseBeforeTheFirstResponse : public TransportTest,
                                    public testing::WithParamInterface<NoiseCase> {};

// What a phone may send between "CONNECT" and its first response; in every
// split, since the noise and the head may come in one piece or many.
TEST_P(NoiseBeforeTheFirstResponse, IsDropped) {
  std::string packet = from_hex("a0 00 0c 10 00 ff fe cb 00 00 00 01");
  std::string line = GetParam().noise + packet;
  for (size_t chunk = 1; chunk <= line.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    phone_sends(line, chunk, 1);
    EXPECT_EQ(vorn_packet_receive_skip(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
    phone.join();
    EXPECT_TRUE(received() == packet) << to_hex(received());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Noise, NoiseBeforeTheFirstResponse,
    testing::Values(NoiseCase{"none", ""}, NoiseCase{"line end", "\r\n"},
                    NoiseCase{"a blank line", "\r\n\r\n"},
                    NoiseCase{"a repeated result code", "\r\nCONNECT 115200\r\n"},
                    NoiseCase{"every control byte and text", std::string("\0\x01\x7f OK\r\n", 8)}),
    [](const testing::TestParamInfo<NoiseCase>& i) { return "case" + std::to_string(i.index); });

bool ends_at_error(const char* line) { return std::string(line).rfind("ERROR", 0) == 0; }

// With a rule for the dropped lines, the line it names ends the receive at
// once, in every split; other lines are dropped as before, and a line cut
// at its bound is still looked at.
TEST_F(TransportTest, ADroppedLineCanEndTheFirstReceive) {
  const std::string packet = from_hex("a0 00 03");
  const struct {
    std::string line;
    int result;
    std::string kept;
  } cases[] = {
      {"\r\nERROR\r\n", VR_FAILURE_LINE, "ERROR"},
      {"\r\nCONNECT\r\nERROR: 3\n" + packet, VR_FAILURE_LINE, "ERROR: 3"},
      {"\r\nRING\r\n" + packet, VR_OK, ""},
      {"ERROR" + std::string(NOISE_LINE_MAX, 'x') + "\r" + packet, VR_FAILURE_LINE,
       "ERROR" + std::string(NOISE_LINE_MAX - 5, 'x')},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, c.line.size()}) {
      SCOPED_TRACE(c.kept + " chunk " + std::to_string(chunk));
      receive_noise noise;
      noise.ends = ends_at_error;
      phone_sends(c.line, chunk, 1);
      EXPECT_EQ(vorn_packet_receive_skip(&p, port, POLL_LIMIT_DEFAULT, &noise), c.result);
      phone.join();
      if (c.result == VR_FAILURE_LINE) {
        EXPECT_EQ(noise.line, c.kept);
      }
      v24FlushRxQueue(port);
    }
  }
}

// Text that keeps coming is not a response: it does not hold the wait open.
TEST_F(TransportTest, ALineThatSendsOnlyNoiseTimesOutLikeASilentOne) {
  std::string noise;
  for (int i = 0; i < 40; ++i) noise += "\r\n";
  phone_sends(noise, 2, 30);  // 1.2 s of line ends
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_packet_receive_skip(&p, port, 2), VR_NOTHING);
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_EQ(p.len, 0u);
}

struct LostCase {
  const char* what;
  bool close_master;       // else the line is hung up (TIOCVHANGUP)
  std::string said_first;  // what the phone said before it went away
  bool skip;               // the receive that skips noise, else the plain one
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.what; }

class LostLine : public TransportTest, public testing::WithParamInterface<LostCase> {};

// Against a silence limit of 20 s.
TEST_P(LostLine, EndsTheReceiveAtOnce) {
  const LostCase& c = GetParam();
  if (!c.said_first.empty()) phone_says(c.said_first);
  phone_hangs_up(c.close_master, 100);
  int64_t t0 = harness::now_ms();
  int rc = c.skip ? vorn_packet_receive_skip(&p, port, POLL_LIMIT_DEFAULT)
                  : vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT);
  EXPECT_EQ(rc, VR_LINE_LOST);
  EXPECT_LT(ms_since(t0), 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Lost, LostLine,
    testing::Values(LostCase{"master closed", true, "", false},
                    LostCase{"master closed, skipping", true, "\r\n", true},
                    LostCase{"master closed after the head", true, from_hex("a0 00 10"), false},
                    LostCase{"hung up", false, "", false},
                    LostCase{"hung up after part of a packet", false, from_hex("90 00 10 48 00"),
                             false}),
    [](const testing::TestParamInfo<LostCase>& i) { return "case" + std::to_string(i.index); });

// The phone answers while the receive waits on the line; the receive takes
// it as that wait wakes: one wait, no blind sleep of a poll step.
TEST_F(TransportTest, AResponseIsNoticedWithoutWaitingOutAPollStep) {
  CountedWaits waits;
  waits.before = [this](uint32_t fault_class, uint32_t n) {
    if (fault_class == OS_FAULT_PORT && n == 1) {
      ASSERT_TRUE(pty_send(&pty, from_hex("a0 00 03")));
    }
  };
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
  EXPECT_EQ(waits.port, 1u);
  EXPECT_EQ(waits.sleeps, 0u);
}

// An interrupt raised from another thread (a cancel) while a receive waits
// for the rest of a response ends it at once, long before its silence
// limit, with the head kept (len). Once the interrupt is acknowledged, as
// the clean-up does, the next receive takes a whole packet again.
TEST_F(TransportTest, AnInterruptFromAnotherThreadEndsAReceiveThatWaits) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    phone_says(from_hex(skip ? "0d 0a a0 00 10" : "a0 00 10"));
    interrupt_when([this] { return all_taken(); });  // the head is in
    int64_t t0 = harness::now_ms();
    int rc = skip ? vorn_packet_receive_skip(&p, port, POLL_LIMIT_DEFAULT)
                  : vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT);
    phone.join();
    EXPECT_EQ(rc, VR_INTERRUPTED);
    EXPECT_EQ(p.len, 0x10u);
    EXPECT_LT(ms_since(t0), 10000) << "not the 20 s limit";
    EXPECT_EQ(os_interrupted(), SIGINT);

    os_interrupt_acknowledge();
    phone_says(from_hex("a0 00 03"));
    EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
    EXPECT_EQ(to_hex(received()), "a0 00 03");
    os_interrupt_clear();
  }
}

// A request on a line that takes nothing (flow control held): the write
// time-out fails it (-1), and a pending interrupt ends it at once (-9)
// instead; once the line takes bytes again the same request goes out whole.
TEST_F(TransportTest, AnInterruptEndsASendThatCannotGetOut) {
  area[0] = 0x81, area[1] = 0x00, area[2] = 0x03;
  p.len = 3;
  ASSERT_EQ(tcflow(pty.slave_keep, TCOOFF), 0);
  uint32_t old = os_set_port_write_timeout(100);
  EXPECT_EQ(vorn_packet_send(&p, port), VR_FAILED);

  os_set_port_write_timeout(PORT_WRITE_TIMEOUT_MS);
  ASSERT_EQ(os_interrupt_init(), NO_ERROR);
  os_interrupt_raise(SIGINT);
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_packet_send(&p, port), VR_INTERRUPTED);
  EXPECT_LT(ms_since(t0), 10000) << "not the 20 s write time-out";

  os_interrupt_clear();
  os_set_port_write_timeout(old);
  ASSERT_EQ(tcflow(pty.slave_keep, TCOON), 0);
  EXPECT_EQ(vorn_packet_send(&p, port), VR_OK);
  EXPECT_EQ(to_hex(pty_recv(&pty, 3, 2000)), "81 00 03");
  EXPECT_EQ(pty_recv(&pty, 1, 100), "") << "nothing of the failed sends went out";
}

// A packet that is queued whole is taken with two reads, head and rest.
TEST_F(TransportTest, AQueuedPacketTakesTwoReads) {
  std::string packet = response(0xA0, 3000);
  phone_says(packet);
  std::string dir = make_temp_dir("transport-trace");
  RunResult r = run_in_child([&] {
    if (chdir(dir.c_str()) != 0 || log_open() != 0) _exit(2);
    _exit(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT) == VR_OK && received() == packet
              ? 0
              : 3);
  });
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> names = folder_names(dir);
  ASSERT_EQ(names.size(), 1u);
  std::string log = read_file(dir + "/" + names[0]);
  size_t reads = 0;  // of either kind: what is queued, or with a wait
  for (const char* entry : {" v24Read\n\r", " v24ReadQueued\n\r"})
    for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
      ++reads;
  EXPECT_EQ(reads, 2u);
  EXPECT_NE(log.find(" v24read 03 (0x3) bytes"), std::string::npos);
  EXPECT_NE(log.find(" v24read 2997 (0xBB5) bytes"), std::string::npos);
}

TEST_F(TransportTest, SendWritesTheWholePacket) {
  area[0] = 0x81, area[1] = 0x00, area[2] = 0x03;
  p.len = 3;
  EXPECT_EQ(vorn_packet_send(&p, port), VR_OK);
  EXPECT_EQ(to_hex(pty_recv(&pty, 3, 2000)), "81 00 03");
  p.len = 0;
  EXPECT_EQ(vorn_packet_send(&p, port), VR_OK);
  EXPECT_EQ(pty_recv(&pty, 1, 100), "");
  p.len = 3;
  v24_port closed;
  EXPECT_EQ(vorn_packet_send(&p, &closed), VR_FAILED);  // no port
}

}  // namespace

// A receive cut by an interrupt at every kind of place in a packet: in its
// head, just after it, in its middle, before its last byte. It tells how
// many bytes came; once acknowledged, vorn_packet_receive_rest reads that
// packet to its end (the code and the bytes as sent), and the next receive
// starts at the next packet's first byte.
struct CutCase {
  const char* where;
  size_t cut;  // the bytes the phone sends before the interrupt
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.where; }

class CutPacket : public TransportTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CutPacket, TheRestIsReadAfterTheInterrupt) {
  std::string packet = response(0x90, 4096);
  size_t cut = GetParam().cut;
  phone_says(packet.substr(0, cut));
  interrupt_when([this] { return all_taken(); });
  uint32_t arrived = UINT32_MAX;
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT, &arrived), VR_INTERRUPTED);
  phone.join();
  EXPECT_EQ(arrived, cut);

  os_interrupt_acknowledge();
  ASSERT_TRUE(pty_send(&pty, packet.substr(cut) + from_hex("a0 00 03")));
  EXPECT_EQ(vorn_packet_receive_rest(&p, port, arrived, POLL_LIMIT_DEFAULT), VR_OK);
  EXPECT_TRUE(received() == packet);
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
  EXPECT_EQ(to_hex(received()), "a0 00 03");
}

INSTANTIATE_TEST_SUITE_P(Places, CutPacket,
                         testing::Values(CutCase{"first_byte", 1}, CutCase{"in_the_head", 2},
                                         CutCase{"after_the_head", 3},
                                         CutCase{"middle", 2048}, CutCase{"last_byte", 4095}),
                         [](const testing::TestParamInfo<CutCase>& i) { return i.param.where; });

// The rest of a packet whose phone falls silent: the silence limit ends it
// (-3), whatever came before the interrupt; an `arrived` beyond the buffer
// is no receive that was cut (-1, nothing read).
TEST_F(TransportTest, TheRestOfAPacketHasItsBounds) {
  std::string packet = response(0x90, 100);
  phone_says(packet.substr(0, 50));
  uint32_t arrived = 0;
  EXPECT_EQ(vorn_packet_receive_t(&p, port, 0, &arrived), VR_NOTHING);
  EXPECT_EQ(arrived, 50u);
  int64_t t0 = harness::now_ms();
  EXPECT_EQ(vorn_packet_receive_rest(&p, port, arrived, 0), VR_NOTHING);
  EXPECT_LT(ms_since(t0), 5000);
  EXPECT_EQ(vorn_packet_receive_rest(&p, port, p.size + 1, 0), VR_FAILED);
}

// A wake attached to this thread ends its receive as the process's
// interrupt does; one raised for another thread, or not attached here,
// ends nothing: the receive takes its packet.
TEST_F(TransportTest, AWakeEndsTheWaitsOfTheThreadItIsAttachedTo) {
  os_wake mine, other;
  ASSERT_EQ(os_wake_open(&mine), NO_ERROR);
  ASSERT_EQ(os_wake_open(&other), NO_ERROR);
  os_wake_attach(&mine);
  os_wake_raise(&other);
  phone_says(from_hex("a0 00 03"));
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT), VR_OK);
  EXPECT_FALSE(os_interrupt_pending());

  phone_says(from_hex("a0 00 10"));
  phone = std::thread([this, &mine] {
    for (int64_t t0 = harness::now_ms(); !all_taken() && ms_since(t0) < PHONE_WRITE_BOUND_MS;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    os_wake_raise(&mine);
  });
  int64_t t0 = harness::now_ms();
  uint32_t arrived = 0;
  EXPECT_EQ(vorn_packet_receive_t(&p, port, POLL_LIMIT_DEFAULT, &arrived), VR_INTERRUPTED);
  phone.join();
  EXPECT_LT(ms_since(t0), 10000) << "not the 20 s limit";
  EXPECT_EQ(arrived, 3u);
  EXPECT_TRUE(os_wake_raised(&mine));
  EXPECT_EQ(os_interrupted(), 0) << "the process's interrupt is not raised";

  os_wake_acknowledge(&mine);
  EXPECT_TRUE(os_wake_raised(&mine)) << "the record stays";
  os_wake_clear(&mine);
  os_wake_attach(nullptr);
  os_wake_close(&mine);
  os_wake_close(&other);
}
