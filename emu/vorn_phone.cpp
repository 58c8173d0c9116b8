// vorn_phone: an emulated mobile phone on a pseudo-terminal, for the tests,
// the benchmarks and anyone without a phone at hand.
//
// It opens a pty pair, prints the name of the device to open and serves any
// number of client sessions one after another until SIGTERM, SIGINT or
// SIGHUP. Without --root it serves a copy of the sample folder, made at
// start in a private temporary folder and removed when it stops, so that
// nothing a client does reaches the sample itself. The device line, --link
// and --ready-file come only once the line is open and about to be served:
// whoever waits for one of them finds a phone that answers.
//
// Each session starts in AT command mode (echo, "OK"); the phone's family
// (--family) decides which switch command takes it into OBEX mode and how
// it leaves that mode again:
//   ericsson  AT*EOBEX: CONNECT; after DISCONNECT "OK", command mode
//   cprot     AT+CPROT=0: CONNECT; after DISCONNECT "OK", command mode
//   motorola  AT+MODE=22: OK; after DISCONNECT command mode, without a word
//   siemens   AT^SQWE=0: OK, AT^SQWE=3: OK; after DISCONNECT still OBEX mode
//             until "+++" comes after 1 s of silence: "OK" a second later
// Every family answers AT, ATZ, AT+CBC and the identification commands
// (AT+CGMI, AT+CGMM, AT+CGMR; AT*EOBEX=? for ericsson, AT+CPROT=? for cprot)
// and ERROR to any other command, another family's switch included, as a
// real phone does. --obex-only is a line that speaks OBEX from its first
// byte (a USB OBEX interface, an RFCOMM channel): no AT at all, strict
// framing, and DISCONNECT ends the OBEX session only; --tcp PORT serves such
// a line over TCP on the loopback interface, one client after another. In
// OBEX mode the line carries whole packets framed by their own
// 3-byte head, answered by the folder server, by a script of exact response
// bytes, or by a real OBEX server over TCP. A DISCONNECT takes the phone
// back to command mode with the modem's "OK".
//
// One thread, one poll() loop: input is read as it comes, output is queued
// and written as the master (and the pacing, and a script's delays) allow,
// so a client that is slow to read never stops the phone.
//
// It is as strict as a real phone: before any answer (its own, a script's)
// a request longer than --max-packet gets 0xCD, and once a CONNECT response
// handed out a Connection Id, a request without it as its first header gets
// 0xD3 (with --relay the real server does that check). A DISCONNECT ends the
// OBEX mode whatever its verdict, as the phone's line switches back on it.
// With --strict-framing every byte in OBEX mode belongs to a packet: a
// packet still incomplete after --packet-timeout ms of silence is dropped,
// a head with a length below 3 or a whole packet with an unknown opcode gets
// 0xC0, and nothing falls back to command mode. So AT text sent to a phone
// left in OBEX mode (--start-in-obex) is read as a packet head ("AT" gives a
// length of 0x54..: an incomplete packet) and dropped after the time-out;
// only an OBEX DISCONNECT takes such a phone back, with its response and
// "OK". The phone keeps its connection of the earlier run (Connection Id 1),
// so that DISCONNECT, carrying no id, is answered 0xD3 and still ends it.
//
// The protocol code is the folder server's own, not common/obex, so that the
// phone and the programs check each other instead of sharing a fault.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/folder_server.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr size_t MAX_COMMAND_LEN = 512;  // longer AT lines are cut
constexpr size_t READ_BLOCK = 65536;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr int BITS_PER_BYTE = 10;        // start, 8 data bits, stop
constexpr int PACED_WRITES_PER_S = 100;  // paced output goes in 10 ms bursts
constexpr int64_t RELAY_CONNECT_NS = 5 * NS_PER_S;
constexpr int RELAY_RETRY_MS = 100;
constexpr long DEFAULT_PACKET_TIMEOUT_MS = 1000;
constexpr long MAX_MS_OPTION = 3600000;
// Before hanging up, the client gets the time to read what was sent: the
// line is cut once the slave's queue stayed empty this long, or at most
// after HANGUP_DRAIN_NS.
constexpr int64_t HANGUP_SETTLE_NS = 20 * NS_PER_MS;
constexpr int64_t HANGUP_DRAIN_NS = 2 * NS_PER_S;
constexpr int64_t HANGUP_POLL_NS = 5 * NS_PER_MS;
const char URC_LINE[] = "+CIEV: 1,1";
// Where the sample folder is, relative to the phone's own folder: in the
// build's emu/ (CMake copies emu/sample there) and for an installed phone.
const char* const SAMPLE_PLACES[] = {"sample", "../share/vorn/sample"};

const char USAGE[] =
    "usage: vorn_phone [options]\n"
    "Plays a phone on a pseudo-terminal and prints the device to open. Without\n"
    "--root it serves a temporary copy of the sample folder (emu/sample), made\n"
    "at start and removed when it stops: clients never change the sample.\n"
    "  --root DIR          serve DIR itself (what clients send or delete changes\n"
    "                      it)\n"
    "  --link PATH         also make PATH a symlink to the device, once it answers\n"
    "                      (removed when it stops)\n"
    "  --ready-file FILE   once it answers, write the device name and a newline to\n"
    "                      FILE, whole or not at all (removed when it stops)\n"
    "  --family NAME       the phone's family: ericsson (the default), cprot,\n"
    "                      motorola or siemens (its switch into OBEX mode and\n"
    "                      back, its identification answers)\n"
    "  --obex-only         no AT: OBEX from the first byte, strict framing\n"
    "  --tcp PORT          serve OBEX over TCP on 127.0.0.1:PORT (0: any free\n"
    "                      port) instead of a pty; the device line is\n"
    "                      tcp:127.0.0.1:PORT. Implies --obex-only\n"
    "  --transcript FILE   append one line per event (at, say, req, rsp, and\n"
    "                      drop, closed mid-PUT, hangup)\n"
    "  --rate BITS         pace the line at BITS bit/s (10 bits a byte)\n"
    "  --max-packet N      largest packet it sends or takes, announced in its\n"
    "                      CONNECT response (default 65535); longer requests\n"
    "                      get 0xCD\n"
    "  --silent            never answer in AT mode\n"
    "  --at-silent LIST    AT commands (ATZ,AT+CBC,AT*EOBEX) left unanswered\n"
    "  --no-answer         answer the switch command with NO ANSWER\n"
    "  --no-final-ok       no OK line after the DISCONNECT response\n"
    "  --script FILE       scripted OBEX responses, one line per request\n"
    "  --relay HOST:PORT   relay OBEX packets to a TCP OBEX server\n"
    "  --strict-framing    every byte in OBEX mode belongs to a packet: no way\n"
    "                      back to command mode but DISCONNECT; incomplete\n"
    "                      packets dropped after the packet time-out\n"
    "  --packet-timeout MS silence that drops an incomplete packet (default 1000)\n"
    "  --start-in-obex     start in OBEX mode, as left by an earlier run (its\n"
    "                      connection, Connection Id 1, still open)\n"
    "  --refuse-connect CODE  answer CONNECT with the response code CODE (hex,\n"
    "                      B0 to FF, e.g. C1)\n"
    "  --blank-after-connect  CR LF in front of the first OBEX response\n"
    "  --hangup-after N    close the line (the pty master) after N OBEX responses,\n"
    "                      its --link going first, as a pulled device's node does\n"
    "  --short-body        a file's Length one packet's body more than it sends\n"
    "  --capability FILE   serve FILE as the capability object (x-obex/capability)\n"
    "  --times z|local|none  the listing's modified times: UTC with Z (default),\n"
    "                      the phone's local time (TZ) without Z, or none\n"
    "  --urc-every MS      in command mode an unsolicited +CIEV: 1,1 line every MS\n"
    "                      ms, and no answer to AT commands\n"
    "  --turnaround MS     wait MS ms before answering each OBEX request\n"
    "A script line answers one request (empty lines and lines starting with #\n"
    "are skipped; requests after the last line are answered auto). Tokens:\n"
    "  a0 00 03            bytes to send (two hex digits each)\n"
    "  |                   a chunk boundary: separate writes\n"
    "  delay=MS            wait MS ms before the chunk that follows\n"
    "  chunk=N             write the line's bytes N at a time (with delay=MS\n"
    "                      between the writes)\n"
    "  auto                answer as the folder server would\n"
    "  silent              send nothing for this request\n"
    "  silent-on           send nothing from this request on, AT lines included\n";

enum class Family { Ericsson, Cprot, Motorola, Siemens };

// What a family answers: its names, its switch and the reply to it.
struct FamilyInfo {
  const char* name;
  const char* maker;  // AT+CGMI
  const char* model;  // AT+CGMM
  const char* revision;  // AT+CGMR
  const char* query;  // the test command it answers ("" none)
  const char* query_answer;
  const char* switch_command;  // the last one, into OBEX mode
  const char* switch_reply;
  const char* prepare;  // a command answered OK before the switch ("" none)
};
const FamilyInfo FAMILIES[] = {
    {"ericsson", "Sony Ericsson", "K750i", "R1AA008", "AT*EOBEX=?", "", "AT*EOBEX", "CONNECT",
     ""},
    {"cprot", "Nokia", "6230i", "V 03.88", "AT+CPROT=?", "+CPROT: (0),(\"1.2\"),(8)",
     "AT+CPROT=0", "CONNECT", ""},
    {"motorola", "Motorola CE, Copyright 2000", "V3", "R374_G_0E.41.C3R", "", "", "AT+MODE=22",
     "OK", ""},
    {"siemens", "SIEMENS", "S65", "47", "", "", "AT^SQWE=3", "OK", "AT^SQWE=0"},
};
constexpr int64_t ESCAPE_GUARD_NS = 1000 * 1000000LL;
// A loaded machine may read the line a little early: the guard is taken
// as kept from this much silence on.
constexpr int64_t ESCAPE_GUARD_MIN_NS = 900 * 1000000LL;
const char ESCAPE[] = "+++";

struct Options {
  std::string root;  // empty: a copy of the sample
  std::string link;
  std::string ready_file;
  std::string transcript;
  std::string script;
  std::string relay;
  long rate = 0;
  uint32_t max_packet = MAX_PACKET;
  bool silent = false;
  bool no_answer = false;
  bool no_final_ok = false;
  std::vector<std::string> at_silent;  // upper case
  bool strict_framing = false;
  long packet_timeout_ms = DEFAULT_PACKET_TIMEOUT_MS;
  bool start_in_obex = false;
  uint8_t refuse_connect = 0;
  bool blank_after_connect = false;
  long hangup_after = 0;  // 0: never
  bool short_body = false;
  ListingTimes listing_times = ListingTimes::Utc;
  std::string capability;  // the capability object's bytes; "" none
  long urc_every_ms = 0;  // 0: none
  long turnaround_ms = 0;
  Family family = Family::Ericsson;
  bool obex_only = false;
  long tcp_port = -1;  // -1: a pty
};

// One request's answer in a script.
enum class LineKind { Bytes, Auto, Silent, SilentOn };

struct Chunk {
  int delay_ms = 0;  // waited before this chunk goes out
  std::string bytes;
};

struct ScriptLine {
  LineKind kind = LineKind::Bytes;
  std::vector<Chunk> chunks;
  std::string all;  // every byte of the line, for the transcript
};

// Something to write to the master: one write, unless the master is full or
// the line is paced.
struct OutItem {
  std::string bytes;
  size_t done = 0;
  int delay_ms = 0;
  int64_t ready_at = -1;  // set when it reaches the front of the queue
  bool mergeable = true;  // a script's chunks keep their own writes
};

// Bytes read, with the time their last byte is through the paced line.
struct Arrival {
  uint64_t end;  // absolute input position after them
  int64_t ready_at;
};

enum class Mode { At, Obex };

// What a run made outside the folder it serves, removed when it ends.
struct Made {
  std::string copy;  // the sample's temporary copy; empty: none
  bool link = false;
  bool ready_file = false;
};

struct Phone {
  Options opt;
  int master = -1;
  int slave = -1;
  std::string pty_name;  // the slave device itself
  FILE* transcript = nullptr;
  Mode mode = Mode::At;
  bool muted = false;  // a script's silent-on came
  FolderServer server;
  std::vector<ScriptLine> script;
  size_t script_next = 0;
  // Input.
  std::string in;
  size_t in_pos = 0;       // first unconsumed byte of `in`
  uint64_t in_base = 0;    // absolute position of in[0]
  uint64_t ready_end = 0;  // absolute position up to which input is through the line
  std::deque<Arrival> arrivals;
  int64_t in_line_free = 0;
  // AT mode.
  std::string command;
  std::string echo_held;
  // Output.
  std::deque<OutItem> out;
  int64_t out_line_free = 0;   // paced: when the line has carried what is due
  size_t burst_left = 0;       // paced: bytes of the burst due at out_line_free
  int64_t last_input_at = 0;   // when the last byte came through the line
  bool blank_pending = false;  // --blank-after-connect: before the next response
  long responses = 0;          // OBEX responses sent
  bool hangup_pending = false;
  int64_t hangup_since = -1;  // the queue was empty from then on
  int64_t hangup_started = -1;
  int64_t next_urc = -1;
  int notify_fd = -1;  // closes of the device by a client
  int listen_fd = -1;  // --tcp: the listening socket; master is the client
  int64_t input_gap_ns = 0;  // the silence before the last input
  // Relay.
  int relay_fd = -1;
  bool relay_pending = false;
  uint8_t relay_op = 0;
  std::string relay_in;
  Made made;
};

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  ssize_t ignored = write(signal_pipe[1], &c, 1);
  (void)ignored;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- Transcript ----

void log_text(Phone* ph, const char* kind, const std::string& text) {
  if (!ph->transcript) return;
  fprintf(ph->transcript, "%s %s\n", kind, text.c_str());
  fflush(ph->transcript);
}

void log_hex(Phone* ph, const char* kind, const std::string& bytes) {
  if (!ph->transcript) return;
  static const char digits[] = "0123456789abcdef";
  std::string line(kind);
  line.reserve(line.size() + 3 * bytes.size() + 1);
  for (unsigned char c : bytes) {
    line += ' ';
    line += digits[c >> 4];
    line += digits[c & 0x0F];
  }
  line += '\n';
  fwrite(line.data(), 1, line.size(), ph->transcript);
  fflush(ph->transcript);
}

const FamilyInfo& family_of(const Phone* ph) {
  return FAMILIES[static_cast<int>(ph->opt.family)];
}

// ---- Output ----

void send_bytes(Phone* ph, std::string bytes, int delay_ms = 0, bool mergeable = true) {
  if (ph->muted) return;
  if (mergeable && delay_ms == 0 && !ph->out.empty() && ph->out.back().mergeable &&
      ph->out.back().done == 0 && ph->out.back().ready_at < 0) {
    ph->out.back().bytes += bytes;
    return;
  }
  OutItem it;
  it.bytes = std::move(bytes);
  it.delay_ms = delay_ms;
  it.mergeable = mergeable;
  ph->out.push_back(std::move(it));
}

void say(Phone* ph, const std::string& text) {
  if (ph->muted || ph->opt.silent) return;
  send_bytes(ph, "\r\n" + text + "\r\n");
  log_text(ph, "say", text);
}

// Every OBEX response goes out here, in its chunks: after the turnaround,
// behind a blank line when one is due, counted for --hangup-after.
void queue_response(Phone* ph, std::vector<Chunk> chunks, bool own_writes) {
  if (ph->blank_pending) chunks.front().bytes.insert(0, "\r\n");
  ph->blank_pending = false;
  chunks.front().delay_ms += static_cast<int>(ph->opt.turnaround_ms);
  bool mergeable = !own_writes && ph->opt.turnaround_ms == 0;
  for (auto& ch : chunks) send_bytes(ph, std::move(ch.bytes), ch.delay_ms, mergeable);
  ++ph->responses;
  if (ph->opt.hangup_after > 0 && ph->responses == ph->opt.hangup_after) ph->hangup_pending = true;
}

void respond(Phone* ph, std::vector<Chunk> chunks, const std::string& all, bool own_writes) {
  if (ph->muted || chunks.empty()) return;
  log_hex(ph, "rsp", all);
  queue_response(ph, std::move(chunks), own_writes);
}

// The server's own answer, moved through whole: a 64 KiB packet is copied
// by nothing on its way to the line.
void send_response(Phone* ph, std::string rsp) {
  if (ph->muted) return;
  log_hex(ph, "rsp", rsp);
  std::vector<Chunk> chunks(1);
  chunks.front().bytes = std::move(rsp);
  queue_response(ph, std::move(chunks), false);
}

std::string code_response(uint8_t code) { return std::string{static_cast<char>(code), 0x00, 0x03}; }

int64_t ns_for_bytes(const Phone* ph, size_t n) {
  return static_cast<int64_t>(n) * BITS_PER_BYTE * NS_PER_S / ph->opt.rate;
}

struct FlushResult {
  int64_t wake_at = -1;  // a time to come back, -1 none
  bool want_pollout = false;
};

// Writes what the queue, the delays and the pacing allow now.
FlushResult flush_output(Phone* ph, int64_t now) {
  FlushResult fr;
  if (ph->master < 0) ph->out.clear();  // hung up
  while (!ph->out.empty()) {
    OutItem& it = ph->out.front();
    if (it.ready_at < 0) it.ready_at = std::max(now, ph->out_line_free) + it.delay_ms * NS_PER_MS;
    if (now < it.ready_at) {
      fr.wake_at = it.ready_at;
      return fr;
    }
    size_t n = it.bytes.size() - it.done;
    if (n == 0) {
      ph->out.pop_front();
      continue;
    }
    if (ph->opt.rate > 0) {
      // A burst is written when a real line would have carried its last byte.
      if (ph->burst_left == 0) {
        size_t burst = std::max<size_t>(
            1, static_cast<size_t>(ph->opt.rate / BITS_PER_BYTE / PACED_WRITES_PER_S));
        ph->burst_left = std::min(n, burst);
        // The line starts the burst when it is free, or at once when it was idle. A wake-up
        // that comes late must not slow the line down: bytes that were waiting when it
        // became free went on from that moment (unless the client stalled it for longer).
        int64_t start = std::max(now, ph->out_line_free);
        if (it.ready_at <= ph->out_line_free &&
            now - ph->out_line_free < NS_PER_S / PACED_WRITES_PER_S)
          start = ph->out_line_free;
        ph->out_line_free = start + ns_for_bytes(ph, ph->burst_left);
      }
      if (now < ph->out_line_free) {
        fr.wake_at = ph->out_line_free;
        return fr;
      }
      n = ph->burst_left;
    }
    ssize_t w = write(ph->master, it.bytes.data() + it.done, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) fr.want_pollout = true;
      else perror("vorn_phone: write");
      return fr;
    }
    it.done += static_cast<size_t>(w);
    if (ph->opt.rate > 0) ph->burst_left -= static_cast<size_t>(w);
    if (it.done == it.bytes.size()) ph->out.pop_front();
    else if (static_cast<size_t>(w) < n) {
      fr.want_pollout = true;
      return fr;
    }
  }
  return fr;
}

// ---- Relay to a TCP OBEX server ----

bool stop_requested() {
  pollfd p{signal_pipe[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool relay_connect(Phone* ph) {
  size_t colon = ph->opt.relay.rfind(':');
  std::string host = ph->opt.relay.substr(0, colon);
  std::string port = ph->opt.relay.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  int64_t give_up = now_ns() + RELAY_CONNECT_NS;
  while (!stop_requested()) {
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
          freeaddrinfo(res);
          ph->relay_fd = fd;
          ph->relay_in.clear();
          ph->relay_pending = false;
          return true;
        }
        close(fd);
      }
      freeaddrinfo(res);
    }
    if (now_ns() >= give_up) break;
    poll(nullptr, 0, RELAY_RETRY_MS);
  }
  fprintf(stderr, "vorn_phone: cannot connect to %s\n", ph->opt.relay.c_str());
  return false;
}

void relay_close(Phone* ph) {
  if (ph->relay_fd >= 0) close(ph->relay_fd);
  ph->relay_fd = -1;
  ph->relay_pending = false;
  ph->relay_in.clear();
}

void relay_forward(Phone* ph, const std::string& req) {
  if (ph->relay_fd < 0) {
    fprintf(stderr, "vorn_phone: no relay connection, request dropped\n");
    return;
  }
  size_t done = 0;
  while (done < req.size()) {
    ssize_t w = write(ph->relay_fd, req.data() + done, req.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      perror("vorn_phone: relay write");
      relay_close(ph);
      return;
    }
    done += static_cast<size_t>(w);
  }
  ph->relay_pending = true;
  ph->relay_op = static_cast<uint8_t>(req[0]);
}

// ---- Sessions ----

void enter_obex(Phone* ph) {
  ph->mode = Mode::Obex;
  server_reset(&ph->server);
}

// The end of an OBEX session: command mode again, with the modem's "OK".
void leave_obex(Phone* ph, bool ok_line) {
  ph->mode = Mode::At;
  ph->blank_pending = false;
  ph->command.clear();
  ph->echo_held.clear();
  server_reset(&ph->server);
  relay_close(ph);
  if (ok_line && !ph->opt.no_final_ok) say(ph, "OK");
}

// A DISCONNECT took its answer: the phone leaves OBEX mode as its family
// does (`ok_line`: the modem's "OK", where the family says one).
void obex_session_ended(Phone* ph, bool ok_line) {
  if (ph->opt.obex_only || ph->opt.family == Family::Siemens) {
    server_reset(&ph->server);  // the line stays in OBEX mode
    relay_close(ph);
    if (!ph->opt.relay.empty()) relay_connect(ph);
    return;
  }
  leave_obex(ph, ok_line && ph->opt.family != Family::Motorola);
}

void relay_read(Phone* ph) {
  char buf[READ_BLOCK];
  ssize_t r = read(ph->relay_fd, buf, sizeof buf);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (r <= 0) {
    if (ph->relay_pending) fprintf(stderr, "vorn_phone: the OBEX server closed the connection\n");
    relay_close(ph);
    return;
  }
  ph->relay_in.append(buf, static_cast<size_t>(r));
  while (ph->relay_in.size() >= HEAD_LEN) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(ph->relay_in[1]) << 8 |
                                     static_cast<uint8_t>(ph->relay_in[2]));
    if (len < HEAD_LEN) {
      fprintf(stderr, "vorn_phone: the OBEX server sent garbage\n");
      relay_close(ph);
      return;
    }
    if (ph->relay_in.size() < len) return;
    send_response(ph, ph->relay_in.substr(0, len));
    ph->relay_in.erase(0, len);
    bool was_disconnect = ph->relay_pending && ph->relay_op == OP_DISCONNECT;
    ph->relay_pending = false;
    if (was_disconnect) {
      obex_session_ended(ph, true);
      return;
    }
  }
}

// ---- AT command mode ----

bool at_silent(const Phone* ph, const std::string& cmd) {
  std::string u = upper(cmd);
  return std::find(ph->opt.at_silent.begin(), ph->opt.at_silent.end(), u) !=
         ph->opt.at_silent.end();
}

// While the line typed so far could still become a command that gets no
// echo, its echo is held back.
bool may_be_silent(const Phone* ph, const std::string& typed) {
  std::string u = upper(typed);
  for (const auto& c : ph->opt.at_silent)
    if (c.compare(0, u.size(), u) == 0 && u.size() <= c.size()) return true;
  return false;
}

void release_echo(Phone* ph) {
  if (ph->echo_held.empty()) return;
  send_bytes(ph, ph->echo_held);
  ph->echo_held.clear();
}

// The family's switch command came: its reply, then OBEX mode.
void switch_to_obex(Phone* ph) {
  if (ph->opt.no_answer || (!ph->opt.relay.empty() && !relay_connect(ph))) {
    say(ph, "NO ANSWER");
    return;
  }
  say(ph, family_of(ph).switch_reply);
  enter_obex(ph);
  ph->blank_pending = ph->opt.blank_after_connect;
}

// An identification command's answer line, then OK; false for another.
bool identify(Phone* ph, const std::string& u) {
  const FamilyInfo& f = family_of(ph);
  const char* line = u == "AT+CGMI"   ? f.maker
                     : u == "AT+CGMM" ? f.model
                     : u == "AT+CGMR" ? f.revision
                     : *f.query != '\0' && u == f.query ? f.query_answer
                                                        : nullptr;
  if (line == nullptr) return false;
  if (*line != '\0') say(ph, line);
  say(ph, "OK");
  return true;
}

void at_command(Phone* ph, const std::string& cmd) {
  std::string u = upper(cmd);
  const FamilyInfo& f = family_of(ph);
  if (u == "ATZ" || u == "AT") {
    say(ph, "OK");
  } else if (u == "AT+CBC") {
    say(ph, "+CBC: 0,100");
    say(ph, "OK");
  } else if (identify(ph, u)) {
  } else if (*f.prepare != '\0' && u == f.prepare) {
    say(ph, "OK");
  } else if (u == f.switch_command) {
    switch_to_obex(ph);
  } else {
    say(ph, "ERROR");
  }
}

void at_byte(Phone* ph, char c) {
  if (!ph->opt.silent && !ph->muted) ph->echo_held += c;
  if (c == '\r') {
    std::string cmd;
    cmd.swap(ph->command);
    if (cmd.empty()) {
      release_echo(ph);
      return;
    }
    log_text(ph, "at", cmd);
    if (ph->opt.silent || at_silent(ph, cmd)) {
      ph->echo_held.clear();
      return;
    }
    release_echo(ph);
    at_command(ph, cmd);
    return;
  }
  if (c != '\n' && ph->command.size() < MAX_COMMAND_LEN) ph->command += c;
  if (!may_be_silent(ph, ph->command)) release_echo(ph);
}

// ---- OBEX mode ----

void answer_auto(Phone* ph, const std::string& req) {
  if (ph->muted) return;
  if (!ph->opt.relay.empty()) {
    relay_forward(ph, req);
    return;
  }
  std::string rsp;
  server_answer(&ph->server, req, &rsp);
  send_response(ph, std::move(rsp));
  if (static_cast<uint8_t>(req[0]) == OP_DISCONNECT) obex_session_ended(ph, true);
}

// The phone's own checks, before any answer: the packet limit always, the
// rest where no real server behind it checks. A refused request uses no
// script line.
uint8_t refusal(const Phone* ph, const std::string& req) {
  if (ph->opt.relay.empty()) return server_refusal(&ph->server, req);
  return req.size() > ph->opt.max_packet ? RSP_ENTITY_TOO_LARGE : 0;
}

void answer_request(Phone* ph, const std::string& req) {
  log_hex(ph, "req", req);
  uint8_t op = static_cast<uint8_t>(req[0]);
  if (uint8_t code = refusal(ph, req)) {
    send_response(ph, code_response(code));
    if (op == OP_DISCONNECT) obex_session_ended(ph, true);
    return;
  }
  if (op == OP_CONNECT) server_note_connect(&ph->server, req);
  const ScriptLine* line =
      ph->script_next < ph->script.size() ? &ph->script[ph->script_next++] : nullptr;
  if (!line || line->kind == LineKind::Auto) {
    answer_auto(ph, req);
    if (ph->muted && op == OP_DISCONNECT) obex_session_ended(ph, false);
    return;
  }
  if (line->kind == LineKind::SilentOn) ph->muted = true;
  if (line->kind == LineKind::Bytes && !ph->muted) {
    respond(ph, line->chunks, line->all, true);
    if (op == OP_CONNECT) server_note_connect_response(&ph->server, line->all);
  }
  if (op == OP_DISCONNECT) obex_session_ended(ph, line->kind == LineKind::Bytes);
}

size_t ready_bytes(const Phone* ph) {
  return static_cast<size_t>(ph->ready_end - ph->in_base) - ph->in_pos;
}

// Bytes waiting to be read, or still on their way through a paced line, are
// no silence, however late this process got to look (a loaded machine can
// hold it back longer than the time-out).
bool input_waiting(const Phone* ph) {
  if (!ph->arrivals.empty()) return true;
  pollfd p{ph->master, POLLIN, 0};
  return ph->master >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool packet_timed_out(const Phone* ph, int64_t now) {
  return now - ph->last_input_at >= ph->opt.packet_timeout_ms * NS_PER_MS && !input_waiting(ph);
}

// Strict framing: the bytes of a packet that will not complete are dropped.
void drop_input(Phone* ph, size_t n) {
  log_hex(ph, "drop", ph->in.substr(ph->in_pos, n));
  ph->in_pos += n;
}

// Strict framing: a head or a packet no phone can read gets Bad Request.
void refuse_garbage(Phone* ph, size_t n) {
  log_hex(ph, "req", ph->in.substr(ph->in_pos, n));
  ph->in_pos += n;
  send_response(ph, code_response(RSP_BAD_REQUEST));
}

// One step of OBEX mode on the `avail` bytes ready at `p`; false when it
// must wait for more input.
// Siemens: "+++" after the guard time of silence takes the line back to
// command mode, with "OK" once the guard time after it passed too. True
// when it came (or may still be coming: fewer bytes than it so far).
bool escape_step(Phone* ph, const char* p, size_t avail, bool* wait) {
  *wait = false;
  if (ph->opt.family != Family::Siemens || ph->opt.obex_only || p[0] != ESCAPE[0] ||
      ph->input_gap_ns < ESCAPE_GUARD_MIN_NS)
    return false;
  size_t n = std::min(avail, sizeof ESCAPE - 1);
  if (std::string(p, n) != std::string(ESCAPE, n)) return false;
  if (n < sizeof ESCAPE - 1) {
    *wait = true;
    return true;
  }
  ph->in_pos += n;
  log_text(ph, "at", ESCAPE);
  leave_obex(ph, false);
  send_bytes(ph, "\r\nOK\r\n", static_cast<int>(ESCAPE_GUARD_NS / NS_PER_MS));
  log_text(ph, "say", "OK");
  return true;
}

bool obex_step(Phone* ph, const char* p, size_t avail, int64_t now) {
  bool wait = false;
  if (escape_step(ph, p, avail, &wait)) return !wait;
  bool strict = ph->opt.strict_framing;
  uint8_t op = static_cast<uint8_t>(p[0]);
  if (!strict && !is_request_opcode(op)) {
    leave_obex(ph, false);  // not a packet: the byte is a command byte
    return true;
  }
  size_t len =
      avail >= HEAD_LEN
          ? static_cast<size_t>(static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[2]))
          : 0;
  if (avail >= HEAD_LEN && len < HEAD_LEN) {
    if (strict) {
      refuse_garbage(ph, HEAD_LEN);
    } else {
      ph->in_pos += HEAD_LEN;
      leave_obex(ph, false);
    }
    return true;
  }
  if (avail < HEAD_LEN || avail < len) {
    if (!strict || !packet_timed_out(ph, now)) return false;
    drop_input(ph, avail);
    return true;
  }
  if (!is_request_opcode(op)) {
    refuse_garbage(ph, len);
    return true;
  }
  std::string req(p, len);
  ph->in_pos += len;
  answer_request(ph, req);
  return true;
}

// Consumes the input that is through the line: AT bytes one by one, OBEX
// requests once all their bytes are there.
void process_input(Phone* ph, int64_t now) {
  while (!ph->arrivals.empty() && ph->arrivals.front().ready_at <= now) {
    ph->ready_end = ph->arrivals.front().end;
    ph->last_input_at = ph->arrivals.front().ready_at;
    ph->arrivals.pop_front();
  }
  while (!ph->hangup_pending) {
    size_t avail = ready_bytes(ph);
    if (avail == 0) break;
    const char* p = ph->in.data() + ph->in_pos;
    if (ph->mode == Mode::At) {
      ++ph->in_pos;
      at_byte(ph, p[0]);
      continue;
    }
    if (ph->relay_pending || !obex_step(ph, p, avail, now)) break;
  }
  if (ph->in_pos == ph->in.size() || ph->in_pos > READ_BLOCK) {
    ph->in.erase(0, ph->in_pos);
    ph->in_base += ph->in_pos;
    ph->in_pos = 0;
  }
}

// When an incomplete packet is to be dropped; -1 none.
int64_t packet_deadline(const Phone* ph) {
  if (!ph->opt.strict_framing || ph->mode != Mode::Obex || ph->relay_pending ||
      ph->hangup_pending || ready_bytes(ph) == 0)
    return -1;
  return ph->last_input_at + ph->opt.packet_timeout_ms * NS_PER_MS;
}

// ---- Line events: unsolicited lines, the hang-up, a client closing ----

// The next unsolicited line in command mode; its time, -1 none.
int64_t urc_tick(Phone* ph, int64_t now) {
  if (ph->opt.urc_every_ms <= 0 || ph->mode != Mode::At || ph->master < 0) {
    ph->next_urc = -1;
    return -1;
  }
  int64_t every = ph->opt.urc_every_ms * NS_PER_MS;
  if (ph->next_urc < 0) ph->next_urc = now + every;
  if (now >= ph->next_urc) {
    send_bytes(ph, std::string("\r\n") + URC_LINE + "\r\n");
    log_text(ph, "say", URC_LINE);
    ph->next_urc = std::max(ph->next_urc + every, now + 1);
  }
  return ph->next_urc;
}

// The served folder is put back (a PUT under way dropped) before the line
// goes, so that whoever sees the hang-up sees the folder as it was. The
// link goes first, as a pulled device's node does: the pty's number is
// free once the line is closed, and another phone's line may take it, which
// a link left behind would then name.
void hang_up(Phone* ph) {
  log_text(ph, "hangup", std::to_string(ph->responses) + " responses");
  if (ph->made.link) unlink(ph->opt.link.c_str());
  ph->made.link = false;
  server_reset(&ph->server);
  relay_close(ph);
  if (ph->notify_fd >= 0) close(ph->notify_fd);
  ph->notify_fd = -1;
  close(ph->master);
  close(ph->slave);
  ph->master = ph->slave = -1;
  ph->hangup_pending = false;
  ph->out.clear();
  ph->mode = ph->opt.obex_only ? Mode::Obex : Mode::At;
}

// After the last response is written and read: the line is cut. The time
// to look again, -1 none.
int64_t hangup_tick(Phone* ph, int64_t now) {
  if (!ph->hangup_pending) return -1;
  if (ph->hangup_started < 0) ph->hangup_started = now;
  int unread = 0;
  bool empty = ph->out.empty() &&
               (ph->slave < 0 || (ioctl(ph->slave, TIOCINQ, &unread) == 0 && unread == 0));
  if (!empty) ph->hangup_since = -1;
  else if (ph->hangup_since < 0) ph->hangup_since = now;
  if ((empty && now - ph->hangup_since >= HANGUP_SETTLE_NS) ||
      now - ph->hangup_started >= HANGUP_DRAIN_NS) {
    hang_up(ph);
    return -1;
  }
  return now + HANGUP_POLL_NS;
}

// A client closed the device: a PUT under way is cut. The phone itself
// sees no DTR on a pty, so its mode stays.
void read_notify(Phone* ph) {
  alignas(inotify_event) char buf[4096];
  ssize_t r = read(ph->notify_fd, buf, sizeof buf);
  if (r <= 0) return;
  for (char* at = buf; at < buf + r;) {
    const auto* e = reinterpret_cast<const inotify_event*>(at);
    if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
      // Logged only when it matters, so a transcript still ends with what
      // the phone said.
      if (server_client_gone(&ph->server)) log_text(ph, "closed", "mid-PUT: the object is dropped");
    }
    at += sizeof(inotify_event) + e->len;
  }
}

// --tcp: the client went; the next one is awaited, and finds the phone as
// a new line would.
void client_gone(Phone* ph) {
  log_text(ph, "closed", "the client closed the connection");
  server_client_gone(&ph->server);
  server_reset(&ph->server);
  close(ph->master);
  ph->master = -1;
  ph->out.clear();
  ph->in.clear();
  ph->in_pos = 0;
  ph->arrivals.clear();
  ph->ready_end = ph->in_base;
  enter_obex(ph);
}

void read_master(Phone* ph, int64_t now) {
  char buf[READ_BLOCK];
  ssize_t r = read(ph->master, buf, sizeof buf);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (r <= 0) {
    if (ph->listen_fd >= 0) client_gone(ph);
    return;
  }
  ph->input_gap_ns = now - ph->last_input_at;
  ph->in.append(buf, static_cast<size_t>(r));
  uint64_t end = ph->in_base + ph->in.size();
  if (ph->opt.rate <= 0) {
    ph->ready_end = end;
    ph->last_input_at = now;
    return;
  }
  ph->in_line_free = std::max(now, ph->in_line_free) + ns_for_bytes(ph, static_cast<size_t>(r));
  ph->arrivals.push_back({end, ph->in_line_free});
}

// ---- Start-up ----

bool parse_number(const char* text, long lo, long hi, long* v) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (errno || end == text || *end || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// A refusing response code in hex ("C1", "0xd3"): final bit set, not
// CONTINUE or SUCCESS.
bool parse_code(const char* text, uint8_t* code) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 16);
  if (errno || end == text || *end || n < 0xB0 || n > 0xFF) return false;
  *code = static_cast<uint8_t>(n);
  return true;
}

bool parse_times(const std::string& v, ListingTimes* times) {
  if (v == "z") *times = ListingTimes::Utc;
  else if (v == "local") *times = ListingTimes::Local;
  else if (v == "none") *times = ListingTimes::None;
  else return false;
  return true;
}

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long n = 0;
    if (a == "--silent") o->silent = true;
    else if (a == "--obex-only") o->obex_only = true;
    else if (a == "--tcp" && value(&v) && parse_number(v, 0, 65535, &n)) {
      o->tcp_port = n;
      o->obex_only = true;
    } else if (a == "--family" && value(&v)) {
      bool known = false;
      for (size_t f = 0; f < sizeof FAMILIES / sizeof FAMILIES[0]; ++f) {
        if (std::string(v) != FAMILIES[f].name) continue;
        o->family = static_cast<Family>(f);
        known = true;
      }
      if (!known) return false;
    }
    else if (a == "--no-answer") o->no_answer = true;
    else if (a == "--no-final-ok") o->no_final_ok = true;
    else if (a == "--strict-framing") o->strict_framing = true;
    else if (a == "--start-in-obex") o->start_in_obex = true;
    else if (a == "--blank-after-connect") o->blank_after_connect = true;
    else if (a == "--short-body") o->short_body = true;
    else if (a == "--packet-timeout" && value(&v) && parse_number(v, 1, MAX_MS_OPTION, &n))
      o->packet_timeout_ms = n;
    else if (a == "--refuse-connect" && value(&v) && parse_code(v, &o->refuse_connect)) {
    } else if (a == "--hangup-after" && value(&v) && parse_number(v, 1, 1000000000, &n))
      o->hangup_after = n;
    else if (a == "--urc-every" && value(&v) && parse_number(v, 1, MAX_MS_OPTION, &n))
      o->urc_every_ms = n;
    else if (a == "--turnaround" && value(&v) && parse_number(v, 0, MAX_MS_OPTION, &n))
      o->turnaround_ms = n;
    else if (a == "--root" && value(&v)) o->root = v;
    else if (a == "--link" && value(&v)) o->link = v;
    else if (a == "--ready-file" && value(&v)) o->ready_file = v;
    else if (a == "--transcript" && value(&v)) o->transcript = v;
    else if (a == "--script" && value(&v)) o->script = v;
    else if (a == "--relay" && value(&v)) {
      o->relay = v;
      size_t colon = o->relay.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == o->relay.size()) return false;
    } else if (a == "--rate" && value(&v) && parse_number(v, 0, 1000000000, &n)) {
      o->rate = n;
    } else if (a == "--max-packet" && value(&v) && parse_number(v, MIN_PACKET, MAX_PACKET, &n)) {
      o->max_packet = static_cast<uint32_t>(n);
    } else if (a == "--times" && value(&v) && parse_times(v, &o->listing_times)) {
    } else if (a == "--capability" && value(&v)) {
      std::ifstream in(v, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (!in || bytes.str().empty()) return false;
      o->capability = bytes.str();
    } else if (a == "--at-silent" && value(&v)) {
      std::stringstream list(v);
      for (std::string c; std::getline(list, c, ',');)
        if (!c.empty()) o->at_silent.push_back(upper(c));
    } else {
      return false;
    }
  }
  return true;
}

bool is_hex_byte(const std::string& t) {
  return t.size() == 2 && isxdigit(static_cast<unsigned char>(t[0])) &&
         isxdigit(static_cast<unsigned char>(t[1]));
}

// One script line; false with a message for a token it does not know.
bool parse_script_line(const std::string& text, int number, ScriptLine* line) {
  std::istringstream in(text);
  std::vector<Chunk> chunks(1);
  long chunk_size = 0, line_delay = 0, n = 0;
  for (std::string t; in >> t;) {
    if (is_hex_byte(t)) {
      chunks.back().bytes.push_back(static_cast<char>(std::stoi(t, nullptr, 16)));
    } else if (t == "|") {
      chunks.emplace_back();
    } else if (t.rfind("delay=", 0) == 0 && parse_number(t.c_str() + 6, 0, 3600000, &n)) {
      // The wait comes before what follows this token.
      if (!chunks.back().bytes.empty()) chunks.emplace_back();
      chunks.back().delay_ms += static_cast<int>(n);
      line_delay = n;
    } else if (t.rfind("chunk=", 0) == 0 && parse_number(t.c_str() + 6, 1, MAX_PACKET, &n)) {
      chunk_size = n;
    } else if (t == "auto") {
      line->kind = LineKind::Auto;
    } else if (t == "silent") {
      line->kind = LineKind::Silent;
    } else if (t == "silent-on") {
      line->kind = LineKind::SilentOn;
    } else {
      fprintf(stderr, "vorn_phone: script line %d: unknown token \"%s\"\n", number, t.c_str());
      return false;
    }
  }
  for (auto& c : chunks) {
    line->all += c.bytes;
    if (chunk_size <= 0 || c.bytes.size() <= static_cast<size_t>(chunk_size)) {
      line->chunks.push_back(c);
      continue;
    }
    for (size_t at = 0; at < c.bytes.size(); at += static_cast<size_t>(chunk_size)) {
      int delay = at == 0 ? c.delay_ms : static_cast<int>(line_delay);
      line->chunks.push_back({delay, c.bytes.substr(at, static_cast<size_t>(chunk_size))});
    }
  }
  return true;
}

bool load_script(const std::string& path, std::vector<ScriptLine>* script) {
  std::ifstream f(path);
  if (!f) {
    fprintf(stderr, "vorn_phone: cannot read script %s\n", path.c_str());
    return false;
  }
  int number = 0;
  for (std::string text; std::getline(f, text);) {
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos || text[0] == '#') continue;
    ScriptLine line;
    if (!parse_script_line(text, number, &line)) return false;
    script->push_back(std::move(line));
  }
  return true;
}

void make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

bool open_line(Phone* ph) {
  char name[256] = {};
  if (openpty(&ph->master, &ph->slave, name, nullptr, nullptr) != 0) {
    perror("vorn_phone: openpty");
    return false;
  }
  make_raw(ph->slave);
  make_raw(ph->master);
  fcntl(ph->master, F_SETFL, fcntl(ph->master, F_GETFL) | O_NONBLOCK);
  fcntl(ph->master, F_SETFD, FD_CLOEXEC);
  fcntl(ph->slave, F_SETFD, FD_CLOEXEC);
  ph->pty_name = name;
  return true;
}

// --tcp: a listening socket on the loopback interface; the port it got
// (for 0, the one the system chose) in *port.
bool open_listener(Phone* ph, long* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    perror("vorn_phone: socket");
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(*port));
  socklen_t len = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    perror("vorn_phone: listen");
    close(fd);
    return false;
  }
  *port = ntohs(at.sin_port);
  ph->listen_fd = fd;
  ph->pty_name = "tcp:127.0.0.1:" + std::to_string(*port);
  return true;
}

// --tcp: the next client; its line speaks OBEX from the first byte.
void accept_client(Phone* ph) {
  int fd = accept4(ph->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ph->master = fd;
  ph->last_input_at = now_ns();
  log_text(ph, "client", "connected");
  enter_obex(ph);
}

void install_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) perror("vorn_phone: pipe");
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int64_t earliest(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// Serves until a signal asks it to stop.
void serve(Phone* ph) {
  for (;;) {
    int64_t now = now_ns();
    process_input(ph, now);
    int64_t wake = urc_tick(ph, now);
    FlushResult fr = flush_output(ph, now);
    wake = earliest(wake, fr.wake_at);
    wake = earliest(wake, hangup_tick(ph, now));
    wake = earliest(wake, packet_deadline(ph));
    if (!ph->arrivals.empty()) wake = earliest(wake, ph->arrivals.front().ready_at);
    pollfd fds[5] = {{ph->master, static_cast<short>(POLLIN | (fr.want_pollout ? POLLOUT : 0)), 0},
                     {signal_pipe[0], POLLIN, 0},
                     {ph->notify_fd, POLLIN, 0},
                     {ph->relay_fd, POLLIN, 0},
                     {ph->master < 0 ? ph->listen_fd : -1, POLLIN, 0}};
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake >= 0) {
      int64_t left = std::max<int64_t>(0, wake - now_ns());
      ts.tv_sec = static_cast<time_t>(left / NS_PER_S);
      ts.tv_nsec = static_cast<long>(left % NS_PER_S);
      timeout = &ts;
    }
    // Descriptors below 0 (hung up, no relay) are left out by poll itself.
    int r = ppoll(fds, 5, timeout, nullptr);
    if (r < 0 && errno != EINTR) {
      perror("vorn_phone: poll");
      return;
    }
    if (r <= 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR) && ph->listen_fd >= 0)
      read_master(ph, now_ns());
    else if (fds[0].revents & POLLIN)
      read_master(ph, now_ns());
    if (fds[4].revents & POLLIN) accept_client(ph);
    if (fds[2].revents & POLLIN) read_notify(ph);
    if (ph->relay_fd >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) relay_read(ph);
  }
}

// Closes of the device by a client, seen through inotify; without it the
// phone works on, only a PUT of a client gone stays until the session ends.
void watch_closes(Phone* ph, const std::string& device) {
  ph->notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ph->notify_fd < 0) return;
  if (inotify_add_watch(ph->notify_fd, device.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    close(ph->notify_fd);
    ph->notify_fd = -1;
  }
}

// --start-in-obex: a phone an earlier run left in OBEX mode, its connection
// (Connection Id 1, at the top folder) still open.
bool start_in_obex(Phone* ph) {
  if (!ph->opt.relay.empty() && !relay_connect(ph)) return false;
  enter_obex(ph);
  ph->server.has_connection_id = ph->server.check_connection_id;
  ph->server.connection_id = SERVER_CONNECTION_ID;
  return true;
}

// ---- The served folder ----

namespace fs = std::filesystem;

// The sample folder beside the running program; empty when there is none.
std::string find_sample() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  for (const char* place : SAMPLE_PLACES) {
    fs::path dir = self.parent_path() / place;
    if (fs::is_directory(dir, ec)) return dir.lexically_normal().string();
  }
  return "";
}

// A private folder (mode 0700) below TMPDIR or /tmp; empty on failure.
std::string make_private_dir() {
  const char* base = getenv("TMPDIR");
  std::string name = std::string(base && *base ? base : "/tmp") + "/vorn-phone-sample-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// Copies the folders and regular files below `from` into `to`. Each file is
// its owner's to change, whatever the source's modes: clients write there.
void copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::recursive_directory_iterator it(from, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::path target = to / it->path().lexically_relative(from);
    if (it->is_directory(ec)) {
      fs::create_directory(target, ec);
    } else if (!ec && it->is_regular_file(ec)) {
      fs::copy_file(it->path(), target, ec);
      if (!ec)
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add, ec);
    }
  }
}

// Without --root: the sample found at start is copied, and the copy served.
bool serve_a_copy(Phone* ph) {
  std::string copy = make_private_dir();
  if (copy.empty()) {
    perror("vorn_phone: temporary folder");
    return false;
  }
  ph->made.copy = copy;
  std::error_code ec;
  copy_tree(ph->opt.root, copy, ec);
  if (ec) {
    fprintf(stderr, "vorn_phone: cannot copy %s: %s\n", ph->opt.root.c_str(), ec.message().c_str());
    return false;
  }
  ph->opt.root = copy;
  return true;
}

// ---- Saying it is ready ----

// A name beside `path` for what is renamed onto it.
std::string fresh_name(const std::string& path) {
  return path + "." + std::to_string(getpid()) + ".new";
}

// Reports a failure to make `path` and removes its half-made `fresh`.
bool made_nothing(const char* what, const std::string& path, const std::string& fresh) {
  int err = errno;
  fprintf(stderr, "vorn_phone: cannot make the %s %s: %s\n", what, path.c_str(), strerror(err));
  unlink(fresh.c_str());
  return false;
}

// The link and the ready file are made beside their place and renamed onto
// it, so that whoever looks finds them whole or not at all.
bool make_link(const std::string& device, const std::string& path) {
  std::string fresh = fresh_name(path);
  unlink(fresh.c_str());
  if (symlink(device.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0)
    return made_nothing("link", path, fresh);
  return true;
}

bool write_ready_file(const std::string& device, const std::string& path) {
  std::string fresh = fresh_name(path);
  std::string text = device + "\n";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return made_nothing("ready file", path, fresh);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool written = done == text.size();
  if (close(fd) != 0 || !written || rename(fresh.c_str(), path.c_str()) != 0)
    return made_nothing("ready file", path, fresh);
  return true;
}

// The line is open and about to be served: only now the link, the ready
// file and the device line, in that order (the last two name the link).
bool announce_ready(Phone* ph) {
  std::string device = ph->pty_name;
  if (!ph->opt.link.empty()) {
    if (!make_link(ph->pty_name, ph->opt.link)) return false;
    ph->made.link = true;
    device = ph->opt.link;
  }
  if (!ph->opt.ready_file.empty()) {
    if (!write_ready_file(device, ph->opt.ready_file)) return false;
    ph->made.ready_file = true;
  }
  printf("%s\n", device.c_str());
  fflush(stdout);
  return true;
}

// A link or ready file left by an earlier phone must not say that this one
// is ready before it is.
void remove_leftovers(const Options& o) {
  if (!o.link.empty()) unlink(o.link.c_str());
  if (!o.ready_file.empty()) unlink(o.ready_file.c_str());
}

// ---- The run ----

// Sets up the server, opens the line, says it is ready and serves it until
// a signal; the exit status.
int run(Phone* ph) {
  ph->server.root = ph->opt.root;
  ph->server.own_max = ph->opt.max_packet;
  ph->server.check_connection_id = ph->opt.relay.empty();
  ph->server.refuse_connect = ph->opt.refuse_connect;
  ph->server.short_body = ph->opt.short_body;
  ph->server.listing_times = ph->opt.listing_times;
  ph->server.capability = ph->opt.capability;
  server_reset(&ph->server);
  if (ph->opt.obex_only) ph->opt.strict_framing = true;
  if (ph->opt.tcp_port >= 0) {
    if (!open_listener(ph, &ph->opt.tcp_port)) return 1;
  } else {
    if (!open_line(ph)) return 1;
    watch_closes(ph, ph->pty_name);
  }
  if (ph->opt.obex_only && !ph->opt.relay.empty() && !relay_connect(ph)) return 1;
  if (ph->opt.obex_only) enter_obex(ph);
  if (ph->opt.start_in_obex && !start_in_obex(ph)) return 1;
  if (stop_requested()) return 0;  // stopped while it started
  if (!announce_ready(ph)) return 1;
  serve(ph);
  return 0;
}

// Everything the run made goes, also after a failed start: first what says
// it is ready, then the line, then the copy.
void shut_down(Phone* ph) {
  if (ph->made.ready_file) unlink(ph->opt.ready_file.c_str());
  if (ph->made.link) unlink(ph->opt.link.c_str());
  relay_close(ph);
  server_reset(&ph->server);
  if (ph->transcript) fclose(ph->transcript);
  if (ph->notify_fd >= 0) close(ph->notify_fd);
  if (ph->master >= 0) close(ph->master);
  if (ph->slave >= 0) close(ph->slave);
  if (ph->listen_fd >= 0) close(ph->listen_fd);
  if (ph->made.copy.empty()) return;
  std::error_code ec;
  fs::remove_all(ph->made.copy, ec);
  if (ec)
    fprintf(stderr, "vorn_phone: cannot remove %s: %s\n", ph->made.copy.c_str(),
            ec.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Phone ph;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(USAGE, stdout);
    return 0;
  }
  if (!parse_options(argc, argv, &ph.opt)) {
    fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  bool copy = ph.opt.root.empty();
  if (copy && (ph.opt.root = find_sample()).empty()) {
    fputs(
        "vorn_phone: no sample folder beside the program (a build puts emu/sample there); "
        "give --root DIR\n",
        stderr);
    return EXIT_USAGE;
  }
  struct stat st;
  if (stat(ph.opt.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "vorn_phone: %s is not a folder\n", ph.opt.root.c_str());
    return EXIT_USAGE;
  }
  if (!ph.opt.script.empty() && !load_script(ph.opt.script, &ph.script)) return EXIT_USAGE;
  if (!ph.opt.transcript.empty()) {
    ph.transcript = fopen(ph.opt.transcript.c_str(), "ae");
    if (!ph.transcript) {
      perror("vorn_phone: transcript");
      return EXIT_USAGE;
    }
  }
  if (ph.opt.urc_every_ms > 0) ph.opt.silent = true;  // such a modem answers nothing
  // From here on a signal only asks it to stop, and what it made goes.
  install_signals();
  remove_leftovers(ph.opt);
  int status = copy && !serve_a_copy(&ph) ? 1 : run(&ph);
  shut_down(&ph);
  return status;
}
