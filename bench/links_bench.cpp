// The links' benchmark: the real programs against the emulated phone over
// the two kinds of link, and the cost of asking the phone for its family.
//
//   vorn_links_bench [--quick] [--runs N]
//
// L1  vorn_get of a 64 MiB file over a pty (the serial link), unpaced
// L2  the same over TCP loopback (vorn_phone --tcp); target: L2's rate at
//     least L1's in the same run
// L3  the whole set-up and tear-down at 115200 bit/s (vorn_ls of an empty
//     folder), for each family with its mode named and with -m auto;
//     target: auto at most 2x the named mode
// L4  vorn_ls on a line that speaks OBEX only (vorn_phone --obex-only) with
//     -m none, the default and -m auto; target: the default and auto done
//     within 5 s, what they spend finding the line's kind
// L5  vorn_ls on a line that answers nothing (--silent), the default and
//     -m auto: the time to the message; target: within 12 s
// Each figure is the median of N runs (5; --quick: 1 run of a 4 MiB file).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr int RUN_TIMEOUT_MS = 300000;
constexpr double US_PER_S = 1e6;

struct Options {
  bool quick = false;
  int runs = 5;
};

bool write_file_of(const std::string& path, uint64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::string block(MIB, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  for (uint64_t done = 0; done < size; done += block.size())
    std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), size - done), f);
  return std::fclose(f) == 0;
}

// The median wall time of `runs` runs of the program, in microseconds; -1
// when a run ended with a status other than `status`.
int64_t median_us(const std::string& program, const std::vector<std::string>& args, int runs,
                  int status = 0) {
  std::vector<int64_t> times;
  harness::RunOptions opt;
  opt.timeout_ms = RUN_TIMEOUT_MS;
  for (int i = 0; i < runs; ++i) {
    int64_t start = harness::now_us();
    harness::RunResult r = harness::run_program(program, args, opt);
    int64_t spent = harness::now_us() - start;
    if (r.status != status) {
      std::fprintf(stderr, "vorn_links_bench: %s failed (%d): %s", program.c_str(), r.status,
                   r.err.c_str());
      return -1;
    }
    times.push_back(spent);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool start_phone(harness::PhoneProcess* ph, std::vector<std::string> args) {
  harness::PhoneOptions po;
  po.transcript = false;  // the transcript would cost the phone more than the line does
  if (harness::phone_start(ph, args, po)) return true;
  std::fprintf(stderr, "vorn_links_bench: the phone did not start\n");
  return false;
}

double ms_of(int64_t us) { return static_cast<double>(us) / 1e3; }

double mib_per_s(uint64_t bytes, int64_t us) {
  return static_cast<double>(bytes) / static_cast<double>(MIB) / (static_cast<double>(us) / US_PER_S);
}

// L1 and L2; false when a target is missed or a run failed.
bool fetch_cases(const Options& o, const std::string& root) {
  uint64_t size = o.quick ? 4 * MIB : 64 * MIB;
  if (!write_file_of(root + "/big.bin", size)) return false;
  harness::PhoneProcess pty, tcp;
  if (!start_phone(&pty, {"--root", root}) || !start_phone(&tcp, {"--root", root, "--tcp", "0"}))
    return false;
  int64_t over_pty =
      median_us(VORN_GET_PATH, {"-q", "-o", "/dev/null", pty.device, "big.bin"}, o.runs);
  int64_t over_tcp =
      median_us(VORN_GET_PATH, {"-q", "-o", "/dev/null", tcp.device, "big.bin"}, o.runs);
  harness::phone_stop(&pty);
  harness::phone_stop(&tcp);
  if (over_pty < 0 || over_tcp < 0) return false;
  double pty_rate = mib_per_s(size, over_pty);
  double tcp_rate = mib_per_s(size, over_tcp);
  bool met = tcp_rate >= pty_rate;
  std::printf("L1  vorn_get %3llu MiB over a pty        %9.1f ms  %7.1f MiB/s\n",
              static_cast<unsigned long long>(size / MIB), ms_of(over_pty), pty_rate);
  std::printf("L2  vorn_get %3llu MiB over TCP loopback %9.1f ms  %7.1f MiB/s  TCP/pty %.2f "
              "(target >= 1: %s)\n",
              static_cast<unsigned long long>(size / MIB), ms_of(over_tcp), tcp_rate,
              tcp_rate / pty_rate, met ? "met" : "MISSED");
  return met;
}

// L3, one family: its mode named, then auto.
bool setup_case(const Options& o, const std::string& root, const std::string& family) {
  harness::PhoneProcess ph;
  if (!start_phone(&ph, {"--root", root, "--rate", "115200", "--family", family})) return false;
  int64_t named = median_us(VORN_LS_PATH, {"-m", family, ph.device, "/"}, o.runs);
  int64_t asked = median_us(VORN_LS_PATH, {"-m", "auto", ph.device, "/"}, o.runs);
  harness::phone_stop(&ph);
  if (named < 0 || asked < 0) return false;
  double ratio = static_cast<double>(asked) / static_cast<double>(named);
  bool met = ratio <= 2.0;
  std::printf("L3  set-up at 115200, %-8s  -m %-8s %8.1f ms  -m auto %8.1f ms  auto/named %.2f "
              "(target <= 2: %s)\n",
              family.c_str(), family.c_str(), ms_of(named), ms_of(asked), ratio,
              met ? "met" : "MISSED");
  return met;
}

constexpr int64_t OBEX_LINE_PROMISED_US = 5000000;
constexpr int64_t SILENT_LINE_PROMISED_US = 12000000;
constexpr int STATUS_FAILED = 255;

// L4 and L5; false when a target is missed or a run went otherwise.
bool other_lines_case(const Options& o, const std::string& root) {
  harness::PhoneProcess obex, silent;
  if (!start_phone(&obex, {"--root", root, "--obex-only"}) ||
      !start_phone(&silent, {"--root", root, "--silent"}))
    return false;
  int64_t none = median_us(VORN_LS_PATH, {"-m", "none", obex.device, "/"}, o.runs);
  int64_t guessed = median_us(VORN_LS_PATH, {obex.device, "/"}, o.runs);
  int64_t asked = median_us(VORN_LS_PATH, {"-m", "auto", obex.device, "/"}, o.runs);
  int64_t quiet = median_us(VORN_LS_PATH, {silent.device, "/"}, o.runs, STATUS_FAILED);
  int64_t quiet_auto =
      median_us(VORN_LS_PATH, {"-m", "auto", silent.device, "/"}, o.runs, STATUS_FAILED);
  harness::phone_stop(&obex);
  harness::phone_stop(&silent);
  if (none < 0 || guessed < 0 || asked < 0 || quiet < 0 || quiet_auto < 0) return false;
  bool obex_met = guessed <= OBEX_LINE_PROMISED_US && asked <= OBEX_LINE_PROMISED_US;
  bool silent_met = quiet <= SILENT_LINE_PROMISED_US && quiet_auto <= SILENT_LINE_PROMISED_US;
  std::printf(
      "L4  OBEX only: -m none %8.1f ms  default %8.1f ms  -m auto %8.1f ms  "
      "(target <= 5 s: %s)\n",
      ms_of(none), ms_of(guessed), ms_of(asked), obex_met ? "met" : "MISSED");
  std::printf(
      "L5  silent:    default %8.1f ms  -m auto %8.1f ms to the message  "
      "(target <= 12 s: %s)\n",
      ms_of(quiet), ms_of(quiet_auto), silent_met ? "met" : "MISSED");
  return obex_met && silent_met;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) o.quick = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) o.runs = std::max(1, std::atoi(argv[++i]));
  }
  if (o.quick) o.runs = 1;
  std::string big = harness::make_temp_dir("links-bench");
  std::string empty = harness::make_temp_dir("links-bench-empty");
  if (big.empty() || empty.empty()) return 2;
  std::printf("The links (%s, median of %d):\n", o.quick ? "quick" : "full", o.runs);
  bool ok = fetch_cases(o, big);
  for (const char* family : {"ericsson", "cprot", "motorola", "siemens"})
    ok = setup_case(o, empty, family) && ok;
  ok = other_lines_case(o, empty) && ok;
  std::error_code ec;
  std::filesystem::remove_all(big, ec);
  std::filesystem::remove_all(empty, ec);
  // A quick run shows that the cases run; only a full run judges the targets.
  return ok || o.quick ? 0 : 1;
}
