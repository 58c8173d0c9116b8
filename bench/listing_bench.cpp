// The cost of vorn_ls's lines: every form (plain, -l, -lH, --json, -R with
// --json) of as many entries as one tree may hold (WALK_MAX_ENTRIES),
// formatted in memory, without the line. Prints the time per line and the
// bytes made, so that a change to the forms shows what it costs beside the
// line's own time (about 90 us a byte at 115200 bit/s).
//   vorn_listing_bench [--quick]   (--quick: 10000 entries, for the test)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/codepage.h"
#include "cli/folders.h"
#include "common/tools/listing.h"
#include "ls/lister.h"

namespace {

constexpr uint64_t QUICK_ENTRIES = 10000;

// Entries as a phone lists them: names with some characters beyond ASCII
// and a quote, sizes, UTC times and permissions.
std::vector<listing_entry> entries_of(uint64_t n) {
  std::vector<listing_entry> entries;
  entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* kind = i % 7 == 0 ? " caf\xc3\xa9 \"x\".jpg" : ".jpg";
    std::string name = "IMG_" + std::to_string(i) + kind;
    std::string size = std::to_string(i * 7919 % 5000000);
    const char* attributes[] = {"name", name.c_str(), "size", size.c_str(), "modified",
                                "20210304T050607Z", "user-perm", "RWD", nullptr};
    listing_entry e;
    listing_readElement(i % 50 == 0 ? "folder" : "file", attributes, &e);
    entries.push_back(std::move(e));
  }
  return entries;
}

void measure(const char* form, const ls_format& format, const std::vector<listing_entry>& entries) {
  auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  for (const auto& e : entries) bytes += ls_entryLine(&format, &e, "trip/" + e.name).size();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double per_line_us = seconds * 1e6 / static_cast<double>(entries.size());
  std::printf("%-10s %9zu lines  %8.3f s  %6.2f us a line  %7.1f MB  %7.1f MB/s\n", form,
              entries.size(), seconds, per_line_us, static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::snprintf(local_codeset, sizeof local_codeset, "%s", "IBM-1208");
  std::vector<listing_entry> entries = entries_of(quick ? QUICK_ENTRIES : WALK_MAX_ENTRIES);
  ls_format plain, long_form, human, json, tree_json;
  long_form.long_form = true;
  human.long_form = human.human = true;
  json.json = true;
  tree_json.json = tree_json.recursive = true;
  measure("plain", plain, entries);
  measure("-l", long_form, entries);
  measure("-lH", human, entries);
  measure("--json", json, entries);
  measure("-R --json", tree_json, entries);
  return 0;
}
