// vorn_open_link: a session over the host's own link, here one end of a
// socketpair whose other end a relay thread joins to the emulated phone's
// TCP line, so that every byte between the two goes through the host's
// three operations. The main paths (a listing, a fetch, a send, a change
// to IrMC and back over the same link), a host operation that fails, a
// table that is none refused before any operation is called, and a
// cancel that wakes the host's wait through its wake descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_support.h"
#include "vorn/vorn.h"

namespace {

constexpr int RELAY_POLL_MS = 100;

// A TCP connection of the test's own to `device` ("tcp:127.0.0.1:PORT");
// -1 when it cannot be made.
int connect_to(const std::string& device) {
  size_t colon = device.rfind(':');
  if (device.rfind("tcp:127.0.0.1:", 0) != 0 || colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(device.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Copies what comes on either of two descriptors to the other until told
// to stop or one of them closes.
class Relay {
 public:
  Relay(int a, int b) : a_(a), b_(b) {
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    char byte = 1;
    (void)!write(stop_[1], &byte, 1);
    thread_.join();
    for (int fd : stop_) ::close(fd);
  }

 private:
  bool copy(int from, int to) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    for (ssize_t done = 0; n > 0 && done < n;) {
      ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return n > 0;
  }
  void run() {
    for (;;) {
      pollfd p[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, RELAY_POLL_MS) < 0 && errno != EINTR) return;
      if (p[2].revents != 0) return;
      if (p[0].revents != 0 && !copy(a_, b_)) return;
      if (p[1].revents != 0 && !copy(b_, a_)) return;
    }
  }
  int a_, b_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

enum Op { NONE, READ, WRITE, WAIT };
const char* op_name(Op op) {
  switch (op) {
    case READ: return "read";
    case WRITE: return "write";
    case WAIT: return "wait";
    default: return "none";
  }
}

// The host's link: its end of the socketpair, the calls of each operation
// counted; `fail` makes the `fail_at`-th call of that operation (counted
// from when it is set) give -1, and every later one too.
struct HostLink {
  int fd = -1;
  std::atomic<int> calls[4] = {};
  std::atomic<int> fail{NONE};
  std::atomic<int> fail_at{0};
  std::atomic<bool> failed{false};
  bool overclaims = false;     // a read or write that fails claims a byte more than asked instead
  std::atomic<int> waking{0};  // waits that returned for the wake descriptor
  std::atomic<int> wake_fds_seen{0};  // waits handed a wake descriptor (>= 0)
  // Run in each wait before it polls (the test's event in the wait).
  std::function<void()> in_wait;
  bool watches_wake = true;  // false: a host's wait that polls its own input alone
  bool socket = true;        // false: a terminal, read and written as a file

  int total() const { return calls[READ] + calls[WRITE] + calls[WAIT]; }
  bool fails(Op op) {
    int n = ++calls[op];
    if (failed) return true;
    if (fail != op || fail_at == 0 || n < fail_at) return false;
    failed = true;
    return true;
  }
  void fail_from_now(Op op, int nth) {
    fail_at = calls[op] + nth;
    fail = op;
  }
};

ptrdiff_t host_read(void* context, unsigned char* buffer, size_t size) {
  auto* h = static_cast<HostLink*>(context);
  if (h->fails(READ)) return h->overclaims ? static_cast<ptrdiff_t>(size + 1) : -1;
  ssize_t n = h->socket ? recv(h->fd, buffer, size, MSG_DONTWAIT) : read(h->fd, buffer, size);
  if (n > 0) return n;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

ptrdiff_t host_write(void* context, const unsigned char* bytes, size_t size) {
  auto* h = static_cast<HostLink*>(context);
  if (h->fails(WRITE)) return h->overclaims ? static_cast<ptrdiff_t>(size + 1) : -1;
  ssize_t n = h->socket ? send(h->fd, bytes, size, MSG_NOSIGNAL) : write(h->fd, bytes, size);
  return n > 0 ? n : -1;
}

int host_wait(void* context, unsigned int ms, int wake_fd) {
  auto* h = static_cast<HostLink*>(context);
  if (h->fails(WAIT)) return -1;
  if (wake_fd >= 0) ++h->wake_fds_seen;
  if (h->in_wait) h->in_wait();
  pollfd p[2] = {{h->fd, POLLIN, 0}, {h->watches_wake ? wake_fd : -1, POLLIN, 0}};
  int r = poll(p, 2, static_cast<int>(ms));
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (p[1].revents & POLLIN) ++h->waking;
  return (p[0].revents & POLLIN) ? 1 : 0;
}

vorn_link table_of(HostLink* h) {
  vorn_link l = vorn_link_init();
  l.context = h;
  l.read = host_read;
  l.write = host_write;
  l.wait = host_wait;
  return l;
}

int keep(void* context, const unsigned char* data, size_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

int names_of(void* context, const vorn_entry* e) {
  static_cast<std::vector<std::string>*>(context)->push_back(e->name);
  return 0;
}

struct Source {
  std::string data;
  size_t at = 0;
};

int give(void* context, unsigned char* buffer, size_t want, size_t* got) {
  auto* s = static_cast<Source*>(context);
  size_t n = std::min(want, s->data.size() - s->at);
  std::memcpy(buffer, s->data.data() + s->at, n);
  s->at += n;
  *got = n;
  return 0;
}

// The phone over TCP, and the socketpair the relay joins to it.
class Link : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
    plant(root_, {{"notes.txt", "hello"},
                  {"Pictures/a.jpg", std::string(1234, 'j')},
                  {"big.bin", pattern(256 * 1024)},
                  {"telecom/pb.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n"}});
  }
  void TearDown() override {
    vorn_close(session_);
    relay_.reset();
    for (int fd : {pair_[0], pair_[1], tcp_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The phone (with `args`), the connection to it and the relay.
  void connect(const std::vector<std::string>& args = {},
               const std::vector<std::string>& script = {}) {
    std::vector<std::string> all = {"--tcp", "0"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(start_phone(all, script));
    tcp_ = connect_to(phone_->device());
    ASSERT_GE(tcp_, 0) << phone_->device();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    host_.fd = pair_[0];
    relay_ = std::make_unique<Relay>(pair_[1], tcp_);
  }
  void open() {
    vorn_link l = table_of(&host_);
    ASSERT_EQ(vorn_open_link(&l, nullptr, &session_), VORN_OK) << vorn_status_text(session_);
  }
  std::vector<std::string> list(const char* folder) {
    std::vector<std::string> names;
    EXPECT_EQ(vorn_list(session_, folder, names_of, &names), VORN_OK) << vorn_status_text(session_);
    return names;
  }

  HostLink host_;
  int pair_[2] = {-1, -1};
  int tcp_ = -1;
  std::unique_ptr<Relay> relay_;
  vorn_session* session_ = nullptr;
};

TEST_F(Link, ListsFetchesSendsAndChangesServiceOverTheHostsLink) {
  connect();
  open();
  EXPECT_EQ(list("Pictures"), (std::vector<std::string>{"a.jpg"}));
  std::string big;
  ASSERT_EQ(vorn_get(session_, "big.bin", keep, &big), VORN_OK) << vorn_status_text(session_);
  EXPECT_TRUE(big == pattern(256 * 1024));
  Source s{"sent through the host"};
  ASSERT_EQ(vorn_put(session_, "Pictures", "new.txt", s.data.size(), -1, give, &s), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(read_file(root_ + "/Pictures/new.txt"), s.data);
  std::string card;
  ASSERT_EQ(vorn_get(session_, "telecom/pb.vcf", keep, &card), VORN_OK)
      << vorn_status_text(session_);
  EXPECT_EQ(card, "BEGIN:VCARD\r\nEND:VCARD\r\n");
  EXPECT_EQ(list("/"), (std::vector<std::string>{"Pictures", "telecom", "big.bin", "notes.txt"}))
      << "browsing again, on the same link";
  EXPECT_GT(host_.wake_fds_seen, 0) << "each wait is handed the wake descriptor";
  vorn_close(session_);
  session_ = nullptr;
  int after_close = host_.total();
  std::vector<std::string> ops_seen = ops();
  ASSERT_FALSE(ops_seen.empty());
  EXPECT_EQ(ops_seen.back(), "81") << "goodbye over the host's link";
  EXPECT_EQ(count_lines_starting(transcript(), "req 80"), 3u) << "browsing, IrMC, browsing";
  char byte = 0;
  EXPECT_EQ(recv(pair_[0], &byte, 1, MSG_DONTWAIT), -1) << "the link is the host's, still open";
  EXPECT_EQ(host_.total(), after_close);
}

struct FailRow {
  Op op;
  int nth;          // the call of it, counted from the fetch's start, that fails
  bool overclaims;  // by a count above the bytes asked for, not below 0
};
void PrintTo(const FailRow& r, std::ostream* os) {
  *os << op_name(r.op) << " #" << r.nth << (r.overclaims ? " overclaiming" : "");
}

class LinkFails : public Link, public testing::WithParamInterface<FailRow> {};

// A host operation that fails in the middle of a fetch (below 0, or a
// count above the bytes asked for): the line is lost, the session closed,
// and none of the host's operations called again.
TEST_P(LinkFails, AFailedOperationIsALostLineAndNothingIsCalledAfter) {
  connect({"--max-packet", "4096"});
  open();
  host_.overclaims = GetParam().overclaims;
  host_.fail_from_now(GetParam().op, GetParam().nth);
  std::string got;
  EXPECT_EQ(vorn_get(session_, "big.bin", keep, &got), VORN_ERR_HANGUP)
      << vorn_status_text(session_);
  EXPECT_TRUE(host_.failed);
  EXPECT_STREQ(vorn_status_text(session_), "The line to the phone was lost: file big.bin in /");
  int after = host_.total();
  EXPECT_EQ(vorn_list(session_, "/", names_of, &got), VORN_ERR_CLOSED);
  vorn_close(session_);
  session_ = nullptr;
  EXPECT_EQ(host_.total(), after) << "nothing called on a lost link";
}

INSTANTIATE_TEST_SUITE_P(Ops, LinkFails,
                         testing::Values(FailRow{READ, 3, false}, FailRow{WRITE, 2, false},
                                         FailRow{WAIT, 2, false}, FailRow{READ, 3, true},
                                         FailRow{WRITE, 2, true}),
                         [](const testing::TestParamInfo<FailRow>& i) {
                           return std::string(op_name(i.param.op)) +
                                  (i.param.overclaims ? "Overclaiming" : "");
                         });

// A host's line that never stops sending noise: each drop of what waits
// reads a bounded amount of it, and noise is no answer to the CONNECT, so
// the open ends by its bounds (the drains' passes, the silence bound)
// instead of reading for ever. The host's read gives up (a lost line) only
// far past them.
struct Flood {
  uint64_t read = 0;
};
constexpr uint64_t FLOOD_GIVES_UP = 1u << 30;

TEST(LinkFlood, ANeverEndingLineEndsTheOpenNotTheDrop) {
  Flood flood;
  vorn_link link = vorn_link_init();
  link.context = &flood;
  link.read = [](void* context, unsigned char* buffer, size_t size) -> ptrdiff_t {
    auto* f = static_cast<Flood*>(context);
    if (f->read >= FLOOD_GIVES_UP) return -1;
    std::memset(buffer, 0x55, size);
    f->read += size;
    return static_cast<ptrdiff_t>(size);
  };
  link.write = [](void*, const unsigned char*, size_t size) -> ptrdiff_t {
    return static_cast<ptrdiff_t>(size);
  };
  link.wait = [](void*, unsigned int, int) { return 1; };
  vorn_options o = vorn_options_init();
  o.answer_wait_ms = 1000;
  vorn_session* s = nullptr;
  int r = vorn_open_link(&link, &o, &s);
  EXPECT_NE(r, VORN_OK);
  EXPECT_NE(r, VORN_ERR_HANGUP) << "the host's read gave up first: " << vorn_status_text(s);
  EXPECT_LT(flood.read, FLOOD_GIVES_UP);
  vorn_close(s);
}

// A table that is none: refused before any of its operations is called,
// with a session all the same that says why.
TEST_F(Link, ATableThatIsNoneIsRefusedBeforeAnythingIsSent) {
  connect();
  struct Larger {
    vorn_link link;
    void* later;  // a field of a later version
  };
  vorn_link full = table_of(&host_);
  vorn_link short_size = full;
  short_size.size = offsetof(vorn_link, wait);
  vorn_link no_read = full, no_write = full, no_wait = full;
  no_read.read = nullptr;
  no_write.write = nullptr;
  no_wait.wait = nullptr;
  Larger larger{full, &host_};
  larger.link.size = sizeof larger;
  Larger larger_zero{full, nullptr};
  larger_zero.link.size = sizeof larger_zero;
  const struct {
    const char* what;
    const vorn_link* link;
    int result;
  } rows[] = {
      {"none", nullptr, VORN_ERR_INVALID},
      {"short", &short_size, VORN_ERR_INVALID},
      {"no read", &no_read, VORN_ERR_INVALID},
      {"no write", &no_write, VORN_ERR_INVALID},
      {"no wait", &no_wait, VORN_ERR_INVALID},
      {"a later field set", &larger.link, VORN_ERR_INVALID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vorn_session* s = nullptr;
    EXPECT_EQ(vorn_open_link(row.link, nullptr, &s), row.result);
    ASSERT_NE(s, nullptr);
    EXPECT_STRNE(vorn_status_text(s), "");
    vorn_close(s);
    EXPECT_EQ(host_.total(), 0);
  }
  EXPECT_EQ(vorn_open_link(&full, nullptr, nullptr), VORN_ERR_INVALID);
  EXPECT_EQ(host_.total(), 0);
  EXPECT_TRUE(requests(transcript()).empty()) << "nothing reached the phone";
  vorn_options rate = vorn_options_init();
  rate.bit_rate = 115200;
  vorn_session* s = nullptr;
  EXPECT_EQ(vorn_open_link(&full, &rate, &s), VORN_ERR_BITRATE);
  vorn_close(s);
  EXPECT_EQ(host_.total(), 0) << "a link without a rate is refused one before it is used";

  // Zeros past the library's table, and a size of 0, are the first version's.
  ASSERT_EQ(vorn_open_link(&larger_zero.link, nullptr, &session_), VORN_OK)
      << vorn_status_text(session_);
  vorn_close(session_);
  vorn_link zero_size = full;
  zero_size.size = 0;
  session_ = nullptr;
  ASSERT_EQ(vorn_open_link(&zero_size, nullptr, &session_), VORN_OK) << vorn_status_text(session_);
  EXPECT_EQ(list("Pictures"), (std::vector<std::string>{"a.jpg"}));
}

// A cancel from another thread while the host's wait runs (the phone
// holds back its answer): the wake descriptor ends that wait, or a wait
// that does not watch it ends by its time; either way the fetch ends
// cancelled, and the session goes on over the same link.
class LinkCancel : public Link, public testing::WithParamInterface<bool> {};

TEST_P(LinkCancel, ACancelInTheHostsWaitEndsTheFetch) {
  host_.watches_wake = GetParam();
  // The answer to the GET comes 1 s late: the cancel finds the fetch in
  // the host's wait, and its clean-up reads that answer.
  const std::string late = "delay=1000 " + to_hex(response(RSP_SUCCESS, {{HI_EOB, "hello"}}));
  connect({}, {"auto", late});
  open();

  // In the first wait after the GET went out, another thread cancels.
  int writes_before = host_.calls[WRITE];
  bool cancelled = false;
  host_.in_wait = [&] {
    if (cancelled || host_.calls[WRITE] == writes_before) return;
    cancelled = true;
    std::thread([&] { vorn_cancel(session_); }).join();
  };
  std::string got;
  int result = vorn_get(session_, "notes.txt", keep, &got);
  host_.in_wait = nullptr;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(result, VORN_ERR_CANCELLED) << vorn_status_text(session_);
  if (GetParam()) {
    EXPECT_GE(host_.waking, 1) << "the wait returned for the wake descriptor";
  }
  EXPECT_EQ(list("Pictures"), (std::vector<std::string>{"a.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(Waits, LinkCancel, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Watching" : "NotWatching");
                         });

// The host's link on the phone's serial line (a pseudo-terminal the host
// opened and made raw itself), with a family named: the AT dialogue goes
// over the host's operations too, and the goodbye takes the phone back to
// command mode.
TEST_F(Link, TheDialogueOfAFamilyGoesOverTheHostsLink) {
  ASSERT_TRUE(start_phone());
  int fd = ::open(phone_->device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << phone_->device();
  termios raw{};
  ASSERT_EQ(tcgetattr(fd, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
  pair_[0] = fd;  // closed with the fixture
  host_.fd = fd;
  host_.socket = false;  // opened without waiting: its reads never wait either
  vorn_link l = table_of(&host_);
  vorn_options o = vorn_options_init();
  o.mode = "ericsson";
  ASSERT_EQ(vorn_open_link(&l, &o, &session_), VORN_OK) << vorn_status_text(session_);
  EXPECT_EQ(list("Pictures"), (std::vector<std::string>{"a.jpg"}));
  vorn_close(session_);
  session_ = nullptr;
  std::vector<std::string> t = transcript();
  EXPECT_EQ(count_lines_starting(t, "at AT*EOBEX"), 1u);
  EXPECT_TRUE(back_in_command_mode(t));
}

}  // namespace
