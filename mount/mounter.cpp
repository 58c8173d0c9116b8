#include "mount/mounter.h"

#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/os/os.h"
#include "cli/options.h"
#include "mount/ops.h"

namespace {

constexpr char OPT_FOREGROUND = 'f';
constexpr char OPT_DEBUG = 'd';
constexpr char OPT_FUSE = 'o';
// Options with a long name only: letters no one types.
constexpr char OPT_CACHE_TTL = 1;
constexpr char OPT_CACHE_SIZE = 2;
constexpr char OPT_WRITE_BACK = 3;
constexpr char OPT_RESEND = 4;
constexpr char OPT_IDLE = 5;
constexpr char OPT_ANSWER_WAIT = 6;

const cli_option MOUNT_OPTIONS[] = {{OPT_FOREGROUND, "foreground", false},
                                    {OPT_DEBUG, "debug", false},
                                    {OPT_FUSE, "options", true},
                                    {OPT_CACHE_TTL, "cache-ttl", true},
                                    {OPT_CACHE_SIZE, "cache-size", true},
                                    {OPT_WRITE_BACK, "write-back", true},
                                    {OPT_RESEND, "resend-recovered", false},
                                    {OPT_IDLE, "idle-disconnect", true},
                                    {OPT_ANSWER_WAIT, "answer-wait", true},
                                    {0, nullptr, false}};

constexpr int OPERANDS = 2;  // DEVICE and MOUNTPOINT
constexpr int STATUS_FAILED = -1;
constexpr int64_t DEFAULT_TTL_S = 60;
constexpr int64_t DEFAULT_WRITE_BACK_S = 1;
constexpr int64_t DEFAULT_IDLE_S = 300;
constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t DEFAULT_CACHE_MIB = 256;
constexpr int64_t MAX_TTL_S = 365LL * 24 * 3600;
constexpr int64_t MAX_ANSWER_WAIT_S = 600;  // vorn_options.answer_wait_ms's bound
// How often the exit watch looks whether a signal ended the session.
constexpr auto EXIT_POLL = std::chrono::milliseconds(100);

const cli_help MOUNT_HELP = {
    {"[OPTIONS] DEVICE MOUNTPOINT", nullptr, nullptr},
    "Shows the files of the phone on DEVICE as the folder MOUNTPOINT, over one\n"
    "OBEX session, until it is unmounted (fusermount3 -u MOUNTPOINT, umount,\n"
    "SIGTERM or SIGINT); then what was written is sent and the phone is back\n"
    "in command mode. SIGHUP sends what was written and lists every folder\n"
    "again; the mount goes on.\n",
    "  -f, --foreground         stay in the foreground (default: go to the\n"
    "                           background once the mount is ready)\n"
    "  -d, --debug              FUSE's debug output and the trace log (in the\n"
    "                           foreground)\n"
    "  -o, --options OPTIONS    FUSE mount options, separated by commas\n"
    "                           (ro, allow_other, default_permissions, uid=,\n"
    "                           gid=, umask=, ...; reconnect is accepted, it\n"
    "                           is always on)\n"
    "      --cache-ttl SECONDS  how long a folder's listing is kept (default 60)\n"
    "      --cache-size SIZE    the bound on the fetched files and write copies\n"
    "                           kept, in bytes, or with K, M or G (default 256M)\n"
    "      --write-back SECONDS how long a written file is left alone after\n"
    "                           its last writer closed it before it is sent\n"
    "                           (default 1; 0: at the close, which then\n"
    "                           reports a failure)\n"
    "      --answer-wait SECONDS  how long the phone may stay silent before an\n"
    "                           answer it owes (default 20, at most 600)\n"
    "      --idle-disconnect SECONDS  the phone back in command mode after\n"
    "                           that long without an operation (default 300;\n"
    "                           0: never); the next one reconnects\n"
    "      --resend-recovered   send the files an earlier mount of DEVICE kept\n"
    "                           in the recovery folder first\n",
    "accepted; vorn_mount shows no progress"};

const cli_program MOUNT_PROGRAM = {"vorn_mount", MOUNT_OPTIONS, OPERANDS,         OPERANDS,
                                   mount_usage,  "A MOUNTPOINT is needed.", nullptr, CLI_STATUS_USAGE};

// The whole text must be a number from 0 to MAX_TTL_S; "90" gives 90000 ms. On overflow strtoll
// returns the largest or smallest long long, which the range test refuses too.
bool parse_ttl(const char* text, int64_t* ms) {
  char* end = nullptr;
  long long s = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || s < 0 || s > MAX_TTL_S) return false;
  *ms = s * 1000;
  return true;
}

// One unit letter may follow the number, in either case: "256M" is 256 * 1048576 = 268435456
// bytes, while "256MB" is refused for the letter left over.
bool parse_size(const char* text, uint64_t* bytes) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the value round, so a text that starts with one is
  // refused here.
  if (*text == '\0' || *text == '-' || end == text) return false;
  uint64_t unit = 1;
  if (*end == 'K' || *end == 'k') unit = 1024;
  if (*end == 'M' || *end == 'm') unit = MIB;
  if (*end == 'G' || *end == 'g') unit = 1024 * MIB;
  if (unit != 1) ++end;
  // Dividing first finds an overflow before the product is formed.
  if (*end != '\0' || n > UINT64_MAX / unit) return false;
  *bytes = n * unit;
  return true;
}

// --answer-wait into the session's options; false after the "ERR: " line.
bool take_answer_wait(const cli_args* args, mount_state* m) {
  const char* wait = cli_value(args, OPT_ANSWER_WAIT);
  int64_t ms = 0;
  if (wait == nullptr) return true;
  if (!parse_ttl(wait, &ms) || ms == 0 || ms > MAX_ANSWER_WAIT_S * 1000) {
    std::fprintf(stderr, "ERR: Unknown answer wait %s: 1 to %lld seconds are needed.\n", wait,
                 static_cast<long long>(MAX_ANSWER_WAIT_S));
    return false;
  }
  m->link.options.answer_wait_ms = static_cast<uint32_t>(ms);
  return true;
}

// The cache options into the state; false after the "ERR: " line.
bool take_cache_options(const cli_args* args, mount_state* m) {
  mount_cache* c = &m->cache;
  m->write_back_ms = DEFAULT_WRITE_BACK_S * 1000;
  m->idle_ms = DEFAULT_IDLE_S * 1000;
  const char* idle = cli_value(args, OPT_IDLE);
  if (idle != nullptr && !parse_ttl(idle, &m->idle_ms)) {
    std::fprintf(stderr, "ERR: Unknown idle time %s: a number of seconds is needed.\n", idle);
    return false;
  }
  const char* write_back = cli_value(args, OPT_WRITE_BACK);
  if (write_back != nullptr && !parse_ttl(write_back, &m->write_back_ms)) {
    std::fprintf(stderr, "ERR: Unknown write-back time %s: a number of seconds is needed.\n",
                 write_back);
    return false;
  }
  c->ttl_ms = DEFAULT_TTL_S * 1000;
  c->bound = DEFAULT_CACHE_MIB * MIB;
  const char* ttl = cli_value(args, OPT_CACHE_TTL);
  if (ttl != nullptr && !parse_ttl(ttl, &c->ttl_ms)) {
    std::fprintf(stderr, "ERR: Unknown cache time %s: a number of seconds is needed.\n", ttl);
    return false;
  }
  const char* size = cli_value(args, OPT_CACHE_SIZE);
  if (size != nullptr && !parse_size(size, &c->bound)) {
    std::fprintf(stderr, "ERR: Unknown cache size %s: bytes, or a number with K, M or G.\n", size);
    return false;
  }
  return true;
}

bool check_mountpoint(const char* path) {
  OS_PATH_INFO info{};
  APIRET rc = os_query_path(path, &info);
  const char* why = rc != NO_ERROR ? os_errorText(static_cast<int>(rc))
                                   : info.type != OS_PATH_FOLDER ? os_errorText(ENOTDIR) : nullptr;
  if (why == nullptr) return true;
  std::fprintf(stderr, "ERR: Could not mount on %s. %s.\n", path, why);
  return false;
}

// The session's set-up failure in the programs' words, and its status.
int setup_failed(int result, const std::string& text) {
  std::fprintf(stderr, "ERR: %s\n", text.c_str());
  // A device, busy or bit rate failure exits with the status of a wrong command line; any other
  // result gives STATUS_FAILED.
  bool local = result == VORN_ERR_DEVICE || result == VORN_ERR_BUSY || result == VORN_ERR_BITRATE;
  return local ? CLI_STATUS_USAGE : STATUS_FAILED;
}

// The user's mount options without those vorn_mount takes itself:
// "reconnect" (always on) and "debug" (*debug set).
std::string user_options(const char* given, bool* debug) {
  std::string out, word;
  std::string text = given != nullptr ? given : "";
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != ',') {
      word += text[at];
      continue;
    }
    if (word == "debug") *debug = true;
    else if (word != "reconnect" && !word.empty()) out += (out.empty() ? "" : ",") + word;
    word.clear();
  }
  return out;
}

// FUSE's own arguments: the program's name, our mount options (unmounted
// by FUSE's helper should the process die) and the user's.
std::vector<std::string> fuse_words(const char* program, const cli_args* args, bool debug) {
  std::vector<std::string> words = {
      program, "-o", std::string("fsname=vorn:") + args->device + ",subtype=vorn,auto_unmount"};
  bool ignored = false;
  std::string user = user_options(cli_value(args, OPT_FUSE), &ignored);
  if (!user.empty()) words.insert(words.end(), {"-o", user});
  if (debug) words.push_back("-d");
  return words;
}

// The max_read= of the user's mount options (0: none or not a number,
// which FUSE itself then refuses).
unsigned max_read_option(const char* given) {
  const std::string key = "max_read=";
  std::string text = given != nullptr ? given : "";
  unsigned value = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    if (word.rfind(key, 0) == 0)
      value = static_cast<unsigned>(std::strtoul(word.c_str() + key.size(), nullptr, 10));
    at = end + 1;
  }
  return value;
}

bool debugging(const cli_args* args) {
  bool debug = cli_given(args, OPT_DEBUG);
  (void)user_options(cli_value(args, OPT_FUSE), &debug);
  return debug;
}

// FUSE ends its loop only once every operation under way has returned, and
// a read may wait for a fetch that takes minutes on a slow line: once a
// signal tells the session to end, the fetches are cancelled. It also
// passes SIGHUP on (mount_askRefresh), which does not end the mount.
class exit_watch {
 public:
  exit_watch(fuse_session* se, mount_state* m) : thread_([this, se, m] { watch(se, m); }) {}
  ~exit_watch() {
    {
      // Set under the lock, so that the watch cannot test done_, miss the wake-up and then sleep
      // out its full wait.
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  exit_watch(const exit_watch&) = delete;
  exit_watch& operator=(const exit_watch&) = delete;

 private:
  void watch(fuse_session* se, mount_state* m) {
    std::unique_lock<std::mutex> g(lock_);
    while (!done_ && fuse_session_exited(se) == 0) {
      wake_.wait_for(g, EXIT_POLL);
      if (os_take_requests() != 0) mount_askRefresh(m);  // SIGHUP
    }
    if (!done_) mount_cancelFetches(m);
  }
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Where the mount's lines go: standard error, or the system log once the
// mount is in the background, where its standard error goes nowhere.
std::atomic<bool> in_background{false};

void say(const std::string& line) {
  if (in_background.load()) os_syslog(line.c_str());
  else std::fprintf(stderr, "vorn_mount: %s\n", line.c_str());
}

// Mounts, serves until the mount goes, unmounts; the exit status.
int serve(mount_state* m, const cli_args* args, const char* mountpoint, const char* program) {
  bool debug = debugging(args);
  m->max_read = max_read_option(cli_value(args, OPT_FUSE));
  std::vector<std::string> words = fuse_words(program, args, debug);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse* f = fuse_new(&fargs, mount_operations(), sizeof(fuse_operations), m);
  if (f == nullptr) {
    std::fprintf(stderr, "ERR: Could not mount on %s. The FUSE options were refused.\n", mountpoint);
    return STATUS_FAILED;
  }
  int status = STATUS_FAILED;
  if (fuse_mount(f, mountpoint) != 0) {
    std::fprintf(stderr, "ERR: Could not mount on %s. FUSE refused it.\n", mountpoint);
  } else {
    fuse_session* se = fuse_get_session(f);
    // SIGHUP asks for a refresh, in place of FUSE's exit.
    bool foreground = cli_given(args, OPT_FOREGROUND) || debug;
    if (!foreground) os_syslog_open("vorn_mount");
    if (fuse_set_signal_handlers(se) == 0 && os_catch_request(SIGHUP) == NO_ERROR &&
        fuse_daemonize(foreground ? 1 : 0) == 0) {
      in_background = !foreground;
      if (!foreground) cache_claim(&m->cache);  // made by the parent, which is gone
      // The loop gives the number of the signal that ended it: a way to
      // unmount like any other.
      exit_watch watch(se, m);
      mount_startWriteBack(m);
      status = fuse_loop_mt(f, 0) >= 0 ? 0 : STATUS_FAILED;
      fuse_remove_signal_handlers(se);
    }
    fuse_unmount(f);
  }
  mount_stopWriteBack(m);
  mount_stopFetches(m);
  mount_sendPending(m);
  fuse_destroy(f);
  mount_freeHandles(m);
  fuse_opt_free_args(&fargs);
  return status;
}

// Where the copies that cannot be sent at the end are kept: the state
// folder of the user's files (XDG), one folder per device, else beside the
// cache folder.
std::string recovery_folder(const std::string& device, const std::string& cache_dir) {
  std::string tag = device;
  for (char& c : tag)
    if (c == '/' || c == ':') c = '_';
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') base = state;
  else if (home != nullptr && home[0] == '/') base = std::string(home) + "/.local/state";
  if (!base.empty()) return base + "/vorn/recovered/" + tag;
  return cache_dir.substr(0, cache_dir.rfind('/')) + "/vorn-recovered/" + tag;
}

// What an earlier mount could not send: sent now when asked, else told.
void offer_recovered(mount_state* m, bool send) {
  size_t kept = mount_recovered(m, false);
  if (kept == 0) return;
  size_t left = send ? mount_recovered(m, true) : kept;
  if (send && left < kept) say("sent " + std::to_string(kept - left) + " recovered files");
  if (left == 0) return;
  say(std::to_string(left) + " files an earlier mount could not send are kept in " +
      m->recovery_dir + (send ? "" : "; --resend-recovered sends them"));
}

// mount.fuse3 (an fstab line "vorn_mount#DEVICE MOUNTPOINT fuse ...") runs
// "vorn_mount DEVICE MOUNTPOINT -o OPTIONS": the options after the
// operands, where the programs want them before. That one form is turned
// round; anything else is left for the parser to judge.
std::vector<char*> options_first(int argc, char** argv) {
  std::vector<char*> words(argv, argv + argc);
  bool fuse_form = argc >= 5 && (argc - 3) % 2 == 0 && argv[1][0] != '-' && argv[2][0] != '-';
  for (int i = 3; fuse_form && i < argc; i += 2) fuse_form = std::strcmp(argv[i], "-o") == 0;
  if (fuse_form) std::rotate(words.begin() + 1, words.begin() + 3, words.end());
  return words;
}

}  // namespace

void mount_usage() { cli_printHelp("vorn_mount", &MOUNT_HELP); }

int mount_main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  cli_args args;
  int status = 0;
  std::vector<char*> words = options_first(argc, argv);
  if (cli_parse(&MOUNT_PROGRAM, argc, words.data(), &args, &status) == CLI_EXIT) return status;
  auto* m = new mount_state();
  if (!take_cache_options(&args, m) || !take_answer_wait(&args, m)) {
    delete m;
    return CLI_STATUS_USAGE;
  }
  const char* mountpoint = args.operands[0];
  if (!check_mountpoint(mountpoint)) {
    delete m;
    return STATUS_FAILED;
  }
  // The locale's code set: the kernel's names are in it, the session's
  // local names too.
  m->codeset = nl_langinfo(CODESET);
  uint32_t uid = 0, gid = 0;
  os_user_ids(&uid, &gid);
  m->uid = uid;
  m->gid = gid;
  m->started = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> kept;
  cache_removeStale(&kept);
  for (const std::string& dir : kept)
    say(dir + " of a mount that ended without unmounting holds what it was writing; it is left");
  int rc = cache_init(&m->cache);
  if (rc != 0) {
    std::fprintf(stderr, "ERR: Could not create the cache folder. %s.\n", os_errorText(rc));
    delete m;
    return STATUS_FAILED;
  }
  m->link.device = args.device;
  m->recovery_dir = recovery_folder(args.device, m->cache.dir);
  m->say = say;
  m->link.options.bit_rate = args.bit_rate;
  const char* trace = std::getenv("VORN_TRACE");
  m->link.options.trace = debugging(&args) || (trace != nullptr && *trace != '\0' &&
                                               std::strcmp(trace, "0") != 0);
  // Unnamed, the library takes the link's own way in (none on a socket).
  m->link.options.mode = args.mode_name;
  m->link.options.codeset = m->codeset.c_str();
  m->link.on_reconnect = [m] {
    std::lock_guard<std::mutex> g(m->cache.lock);
    cache_dropListings(&m->cache);
  };
  std::string text;
  int r = phone_open(&m->link, &text);
  if (r == VORN_OK && m->link.options.trace != 0)
    std::fprintf(stderr, "Trace log: %s\n", vorn_trace_file());
  if (r == VORN_OK) offer_recovered(m, cli_given(&args, OPT_RESEND));
  status = r == VORN_OK ? serve(m, &args, mountpoint, argv[0]) : setup_failed(r, text);
  phone_close(&m->link);
  cache_remove(&m->cache);
  delete m;
  return status;
}
