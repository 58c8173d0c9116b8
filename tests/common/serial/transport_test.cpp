#include "common/serial/transport.h"

#include <sys/ioctl.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "tests/common/serial/port_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TransportTest : PortTest {
  uint8_t area[64] = {};
  obex_packet p{sizeof area, 0, area};
  std::string received() const { return std::string(reinterpret_cast<const char*>(area), p.len); }
};

TEST_F(TransportTest, AHeadOnlyResponseIsAWholePacket) {
  phone_says(from_hex("a0 00 03"));
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 200), 0);
  EXPECT_EQ(p.len, 3u);
  EXPECT_EQ(v24HaveData(port), 0);
}

TEST_F(TransportTest, APacketIsTakenWhole) {
  phone_says(from_hex("a0 00 08 49 00 05 41 42"));
  EXPECT_EQ(vorn_packet_recieve(&p, port), 0);
  EXPECT_EQ(to_hex(received()), "a0 00 08 49 00 05 41 42");
}

TEST_F(TransportTest, AnAnnouncedLengthAboveTheCapacityIsRefused) {
  phone_says(from_hex("a0 00 50") + std::string(0x4d, 'x'));
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 200), -2);
  EXPECT_EQ(p.len, 0x50u);
  EXPECT_EQ(v24HaveData(port), 0x4d);  // the rest stays queued
}

TEST_F(TransportTest, ABufferBelowThreeBytesReadsNothing) {
  phone_says(from_hex("a0 00 03"));
  p.size = 2;
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 200), -2);
  EXPECT_EQ(p.len, 0u);
  EXPECT_EQ(v24HaveData(port), 3);
}

TEST_F(TransportTest, ALengthFieldBelowThreeReadsNoRemainder) {
  phone_says(from_hex("a0 00 02 41"));
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 200), -1);
  EXPECT_EQ(v24HaveData(port), 1);
}

struct LimitCase {
  int32_t limit;
  int64_t at_least_ms;
};

class SilentPhone : public TransportTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(SilentPhone, TheTimedWaitGivesUpAfterItsLimit) {
  auto t0 = Clock::now();
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, GetParam().limit), -3);
  int64_t spent = ms_since(t0);
  EXPECT_GE(spent, GetParam().at_least_ms);
  EXPECT_LT(spent, GetParam().at_least_ms + 5000);
  EXPECT_EQ(p.len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SilentPhone,
                         testing::Values(LimitCase{-1, 0}, LimitCase{0, 100}, LimitCase{4, 500}));

TEST_F(TransportTest, AHeadWithoutItsRestRunsOutWithTheLengthKept) {
  phone_says(from_hex("90 00 10 48"));
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 1), -3);
  EXPECT_EQ(p.len, 0x10u);
}

TEST_F(TransportTest, AResponseArrivingInOneByteChunksIsTakenWhole) {
  std::string packet = from_hex("90 00 0c 48 00 09 01 02 03 04 05 06");
  std::thread phone([&] {
    for (char c : packet) {
      pty_send(&pty, std::string(1, c));
      DosSleep(5);
    }
  });
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 200), 0);
  phone.join();
  EXPECT_EQ(received(), packet);
}

TEST_F(TransportTest, AResponseIsNoticedWithoutWaitingOutAPollStep) {
  std::thread phone([&] {
    DosSleep(20);
    pty_send(&pty, from_hex("a0 00 03"));
  });
  auto t0 = Clock::now();
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 200), 0);
  int64_t spent = ms_since(t0);
  phone.join();
  // A blind 100 ms step would not return before 100 ms.
  EXPECT_LT(spent, static_cast<int64_t>(TRANSPORT_POLL_MS));
}

TEST_F(TransportTest, TheUntimedReceiveWaitsBeyondAnyLimit) {
  std::thread phone([&] {
    DosSleep(400);
    pty_send(&pty, from_hex("a0 00 03"));
  });
  EXPECT_EQ(vorn_packet_recieve(&p, port), 0);
  phone.join();
  EXPECT_EQ(p.len, 3u);
}

TEST_F(TransportTest, AHungUpLineIsWaitedOnWithoutSpinning) {
  // As when a USB adapter is pulled out: the line polls readable for ever
  // with nothing to read.
  ASSERT_EQ(ioctl(pty.slave_keep, TIOCVHANGUP), 0);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  EXPECT_EQ(vorn_packet_recieve_t(&p, port, 4), -3);
  int64_t wall = ms_since(t0);
  getrusage(RUSAGE_SELF, &after);
  auto cpu_ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
  };
  EXPECT_GE(wall, 500 - 10);
  // A spinning wait would use the processor the whole time.
  EXPECT_LT(cpu_ms(after) - cpu_ms(before), wall / 2);
}

TEST_F(TransportTest, SendWritesTheWholePacket) {
  area[0] = 0x81, area[1] = 0x00, area[2] = 0x03;
  p.len = 3;
  EXPECT_EQ(vorn_packet_send(&p, port), 0);
  EXPECT_EQ(to_hex(pty_recv(&pty, 3, 2000)), "81 00 03");
  p.len = 0;
  EXPECT_EQ(vorn_packet_send(&p, port), 0);
  EXPECT_EQ(pty_recv(&pty, 1, 100), "");
  p.len = 3;
  EXPECT_EQ(vorn_packet_send(&p, 0), -1);  // no port
}

}  // namespace
