// The library's benchmark: libvorn's calls against the emulated phone.
//
//   vorn_lib_bench [--quick] [--runs N]
//
// S1  vorn_stat of a file in a folder of 500 entries (the first, the
//     last, one that is not there), its GET requests counted against
//     those of a vorn_list of the folder; target: no more than the listing
// S2  two sessions side by side, each fetching a file from a phone of its
//     own on a paced line (921600 bit/s) in a thread of its own, against
//     the slower of the two alone; target: at most 1.1 x
// Each time is the median of N runs (3; --quick: 1 run of a smaller file).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "vorn/vorn.h"

namespace {

constexpr int FOLDER_ENTRIES = 500;
constexpr const char* PACED_RATE = "921600";
constexpr double SIDE_BY_SIDE_TARGET = 1.1;
constexpr size_t KIB = 1024;

struct Options {
  bool quick = false;
  int runs = 3;
};

bool write_file(const std::string& path, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>((i * 7 + i / 251) & 0xFF), f);
  return std::fclose(f) == 0;
}

size_t gets_of(const harness::PhoneProcess& ph) {
  size_t n = 0;
  for (const auto& line : harness::phone_transcript(&ph)) n += line.rfind("req 83", 0) == 0;
  return n;
}

int ignore_entry(void*, const vorn_entry*) { return 0; }
int ignore_bytes(void*, const unsigned char*, size_t) { return 0; }

// S1: the GETs of each stat against the listing's.
bool stat_row(const std::string& work) {
  std::string root = work + "/stat-root";
  for (int i = 0; i < FOLDER_ENTRIES; ++i)
    if (!write_file(root + "/Big/file" + std::to_string(i) + ".txt", 3)) return false;
  harness::PhoneProcess ph;
  if (!harness::phone_start(&ph, {"--root", root, "--max-packet", "4096"})) return false;
  vorn_session* s = nullptr;
  bool ok = vorn_open(ph.device.c_str(), nullptr, &s) == VORN_OK;
  size_t before = gets_of(ph);
  ok = ok && vorn_list(s, "Big", ignore_entry, nullptr) == VORN_OK;
  size_t listing = gets_of(ph) - before;
  std::printf("S1  vorn_stat in a folder of %d entries (GET requests; the listing: %zu)\n",
              FOLDER_ENTRIES, listing);
  bool within = true;
  const std::string last = "Big/file" + std::to_string(FOLDER_ENTRIES - 1) + ".txt";
  for (const std::string& path : {std::string("Big/file0.txt"), last, std::string("Big/none")}) {
    const vorn_entry* e = nullptr;
    before = gets_of(ph);
    int r = vorn_stat(s, path.c_str(), &e);
    size_t gets = gets_of(ph) - before;
    bool expected = path == "Big/none" ? r == VORN_ERR_REFUSED : r == VORN_OK;
    within = within && expected && gets <= listing;
    std::printf("    %-18s %3zu GETs  %s\n", path.c_str(), gets,
                !expected         ? "FAILED"
                : gets <= listing ? "ok"
                                  : "MISSED");
  }
  vorn_close(s);
  harness::phone_stop(&ph);
  return ok && within;
}

// One fetch of big.bin from `device` in its own session; the wall time in
// microseconds, -1 on failure.
int64_t fetch_us(const std::string& device) {
  int64_t start = harness::now_us();
  vorn_session* s = nullptr;
  bool ok = vorn_open(device.c_str(), nullptr, &s) == VORN_OK &&
            vorn_get(s, "big.bin", ignore_bytes, nullptr) == VORN_OK;
  vorn_close(s);
  return ok ? harness::now_us() - start : -1;
}

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// S2: both at once against the slower alone.
bool side_by_side_row(const std::string& work, const Options& o) {
  size_t size = (o.quick ? 64 : 512) * KIB;
  harness::PhoneProcess phones[2];
  for (int i = 0; i < 2; ++i) {
    std::string root = work + "/phone" + std::to_string(i);
    harness::PhoneOptions po;
    po.transcript = false;
    if (!write_file(root + "/big.bin", size) ||
        !harness::phone_start(&phones[i], {"--root", root, "--rate", PACED_RATE}, po))
      return false;
  }
  std::vector<int64_t> alone[2], both;
  for (int run = 0; run < o.runs; ++run) {
    for (int i = 0; i < 2; ++i) alone[i].push_back(fetch_us(phones[i].device));
    int64_t spent[2] = {0, 0};
    int64_t start = harness::now_us();
    std::thread first([&] { spent[0] = fetch_us(phones[0].device); });
    std::thread second([&] { spent[1] = fetch_us(phones[1].device); });
    first.join();
    second.join();
    both.push_back(spent[0] < 0 || spent[1] < 0 ? -1 : harness::now_us() - start);
  }
  for (auto& p : phones) harness::phone_stop(&p);
  int64_t a = median(alone[0]), b = median(alone[1]), t = median(both);
  if (a < 0 || b < 0 || t < 0) return false;
  double ratio = static_cast<double>(t) / static_cast<double>(std::max(a, b));
  std::printf("S2  two sessions side by side, %zu KiB each at %s bit/s\n", size / KIB, PACED_RATE);
  std::printf("    alone %.0f ms and %.0f ms, side by side %.0f ms: %.2f x the slower  %s\n",
              static_cast<double>(a) / 1e3, static_cast<double>(b) / 1e3,
              static_cast<double>(t) / 1e3, ratio, ratio <= SIDE_BY_SIDE_TARGET ? "ok" : "MISSED");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) o.quick = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      o.runs = std::max(1, std::atoi(argv[++i]));
  }
  if (o.quick) o.runs = 1;
  std::string work =
      (std::filesystem::temp_directory_path() / ("vorn-lib-bench." + std::to_string(getpid())))
          .string();
  std::printf("libvorn (%s, median of %d):\n", o.quick ? "quick" : "full", o.runs);
  bool ok = stat_row(work) && side_by_side_row(work, o);
  std::filesystem::remove_all(work);
  if (!ok) std::fprintf(stderr, "vorn_lib_bench: a row failed\n");
  return ok ? 0 : 1;
}
