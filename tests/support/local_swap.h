// A local tree changed under a whole program run (its main, in a child):
// at the N-th read or write of a local file (the fault hook's watch, a
// counted event rather than a race with a clock), a test's swap puts a
// symbolic link where a folder or file of the tree was, the original moved
// aside as NAME.moved.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/os/os.h"
#include "tests/support/support.h"

// The child's status when the swap never came (the run had too few calls).
constexpr int LOCAL_SWAP_NOT_SWAPPED = 101;

struct LocalSwap {
  std::string cwd;      // the folder the program runs in
  std::string outside;  // a folder no run may touch
  bool (*swap)(const LocalSwap& at);
  uint32_t at_call;  // the read or write the swap comes before (from 1)
  bool swapped = false;
};

// `path` below cwd moved aside (when it is there), a link to `target` in
// its place.
inline bool swap_for_link(const LocalSwap& at, const std::string& path, const std::string& target) {
  std::string full = at.cwd + "/" + path;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(full, ec)) &&
      rename(full.c_str(), (full + ".moved").c_str()) != 0)
    return false;
  return symlink(target.c_str(), full.c_str()) == 0;
}

inline void local_swap_watch(void* context, uint32_t, uint32_t, uint32_t n) {
  auto* s = static_cast<LocalSwap*>(context);
  if (n == s->at_call) s->swapped = s->swap(*s);
}

// Runs `main` with `args` (argv[0] first) in a child in swap.cwd, the swap
// armed on the local files' calls of `op` (OS_FAULT_READ or _WRITE); the
// child's status (the program's, as the shell sees it), or
// LOCAL_SWAP_NOT_SWAPPED.
inline RunResult run_swapping(int (*main)(int, char**), std::vector<std::string> args,
                              LocalSwap swap, uint32_t op) {
  return run_in_child([&] {
    if (chdir(swap.cwd.c_str()) != 0) _exit(100);
    os_fault_arm({OS_FAULT_FILE, op, 0, 0, local_swap_watch, &swap});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = main(static_cast<int>(args.size()), argv.data());
    os_fault_disarm();
    _exit(swap.swapped ? status & 0xFF : LOCAL_SWAP_NOT_SWAPPED);
  });
}
