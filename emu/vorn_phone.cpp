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
// --obex-only is a line that speaks OBEX from its first byte (a USB OBEX
// interface, an RFCOMM channel): no AT at all, strict framing, and
// DISCONNECT ends the OBEX session only; --tcp PORT serves such a line over
// TCP on the loopback interface, one client after another.
//
// One thread, one poll() loop (this file): input is read as it comes, output
// is queued and written as the master (and the pacing, and a script's
// delays) allow, so a client that is slow to read never stops the phone.
// phone.h holds the state and the output, families.h the AT command mode,
// obex_mode.h the OBEX mode, relay.h the relay, options.h the command line.
//
// The protocol code is the folder server's own, not common/obex, so that the
// phone and the programs check each other instead of sharing a fault.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "emu/families.h"
#include "emu/irmc.h"
#include "emu/obex_mode.h"
#include "emu/options.h"
#include "emu/phone.h"
#include "emu/relay.h"

namespace {

constexpr int EXIT_USAGE = 2;
// Before hanging up, the client gets the time to read what was sent: the
// line is cut once the slave's queue stayed empty this long, or at most
// after HANGUP_DRAIN_NS.
constexpr int64_t HANGUP_SETTLE_NS = 20 * NS_PER_MS;
constexpr int64_t HANGUP_DRAIN_NS = 2 * NS_PER_S;
constexpr int64_t HANGUP_POLL_NS = 5 * NS_PER_MS;
const char URC_LINE[] = "+CIEV: 1,1";
// Where the sample folder is, relative to the phone's own folder: in the
// build's bin/ (CMake copies emu/sample there) and for an installed phone.
const char* const SAMPLE_PLACES[] = {"sample", "../share/vorn/sample"};

void on_signal(int) {
  char c = 1;
  ssize_t ignored = write(signal_pipe[1], &c, 1);
  (void)ignored;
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
    else if (fds[0].revents & POLLIN) read_master(ph, now_ns());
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

// ---- The IrMC stores ----

const char* code_text(uint8_t code) {
  switch (code) {
    case RSP_BAD_REQUEST: return "it does not check";
    case RSP_FORBIDDEN: return "the store has no LUID store (its info.log's IEL)";
    case RSP_NOT_FOUND: return "no entry has that LUID";
    case RSP_ENTITY_TOO_LARGE: return "it is too long";
    case RSP_DATABASE_FULL: return "the store is full (Maximum-Records)";
    default: return "its files could not be written";
  }
}

// --add-entry and --delete-entry, in the served folder, before serving.
bool change_stores(Phone* ph) {
  IrmcChange done;
  for (const std::string& file : ph->opt.add_entries) {
    std::string body, why;
    std::error_code ec;
    uintmax_t size = fs::file_size(file, ec);
    FILE* f = ec || size > IRMC_MAX_ENTRY ? nullptr : fopen(file.c_str(), "rbe");
    if (f) body.resize(static_cast<size_t>(size));
    bool read = f && fread(body.data(), 1, body.size(), f) == body.size();
    if (f) fclose(f);
    const IrmcStore* st = read ? irmc_store_of(body) : nullptr;
    std::string entry;
    if (st) why = irmc_check(st, body, &entry);
    uint8_t code = st ? irmc_put(ph->opt.root, st, "", body, &done) : RSP_BAD_REQUEST;
    if (code != RSP_SUCCESS) {
      fprintf(stderr, "vorn_phone: cannot add %s: %s%s%s\n", file.c_str(),
              !read ? "it cannot be read" : !st ? "no vCard, vCalendar or vNote" : code_text(code),
              why.empty() ? "" : ": ", why.c_str());
      return false;
    }
  }
  for (const std::string& name : ph->opt.delete_entries) {
    size_t slash = name.find('/');
    const IrmcStore* st = slash == std::string::npos ? nullptr : irmc_store_named(name.substr(0, slash));
    uint8_t code = st ? irmc_delete(ph->opt.root, st, name.substr(slash + 1), &done) : RSP_NOT_FOUND;
    if (code != RSP_SUCCESS) {
      fprintf(stderr, "vorn_phone: cannot delete %s: %s\n", name.c_str(),
              st ? code_text(code) : "not STORE/LUID with the store pb, cal or nt");
      return false;
    }
  }
  return true;
}

// ---- The run ----

// Sets up the server, opens the line, says it is ready and serves it until
// a signal; the exit status.
int run(Phone* ph) {
  if (!change_stores(ph)) return 1;
  ph->server.root = ph->opt.root;
  ph->server.own_max = ph->opt.max_packet;
  ph->server.check_connection_id = ph->opt.relay.empty();
  ph->server.refuse_connect = ph->opt.refuse_connect;
  ph->server.short_body = ph->opt.short_body;
  ph->server.trickle = static_cast<size_t>(ph->opt.trickle);
  ph->server.claimed_length = static_cast<uint64_t>(ph->opt.claimed_length);
  ph->server.listing_times = ph->opt.listing_times;
  ph->server.capability = ph->opt.capability;
  ph->server.action = ph->opt.action;
  ph->server.short_store = ph->opt.short_store;
  ph->server.push_only = ph->opt.push_only;
  ph->server.push_refused = ph->opt.push_refused;
  ph->server.irmc_refused = ph->opt.no_irmc;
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
