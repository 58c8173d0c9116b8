/*
 * Makes and compares test files and turns a phone transcript into byte counts, for the benchmark
 * runners. File contents depend only on size and seed, and both file helpers work in blocks of
 * CHUNK bytes, so memory use stays constant for large files. The functions share no state, and the
 * transcript is reread from its start on every call.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/wire.h"

namespace bench {

namespace {

constexpr size_t CHUNK = 64 * 1024;

// The test files' bytes: a fixed pseudo-random stream, so that a copy that
// loses, repeats or shifts a block differs.
void fill_block(uint64_t* state, char* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    buf[i] = static_cast<char>(*state >> 24);
  }
}

}  // namespace

bool make_file(const std::string& path, uint64_t size, uint64_t seed) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f) return false;
  std::vector<char> buf(CHUNK);
  // Xorshift never leaves a zero state and would then write only zero bytes; the + 1 makes seed 0
  // start at 1.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, size - done));
    fill_block(&state, buf.data(), n);
    if (fwrite(buf.data(), 1, n, f) != n) break;
    done += n;
  }
  return fclose(f) == 0;
}

// Compares two files block by block, never holding either whole.
bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(CHUNK), bb(CHUNK);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(CHUNK));
    fb.read(bb.data(), static_cast<std::streamsize>(CHUNK));
    if (fa.gcount() != fb.gcount()) return false;
    // A short read ends in a count of 0 on the next pass: two equal 100-byte files give 100, then
    // 0.
    if (fa.gcount() == 0) return true;
    if (memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

LineCount count_transcript(const std::string& path, size_t from_line) {
  LineCount c;
  std::ifstream in(path);
  uint8_t last_op = 0;
  for (std::string l; std::getline(in, l);) {
    // Skipped lines are counted too, so the returned total can serve as from_line of a later call.
    if (c.lines++ < from_line) continue;
    size_t sp = l.find(' ');
    std::string kind = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : l.substr(sp + 1);
    if (kind == "at") {
      // "at ATZ" adds 2 x (3 + 1) = 8 bytes.
      c.line_bytes += 2 * (rest.size() + 1);
    } else if (kind == "say") {
      c.line_bytes += rest.size() + 4;
    } else if (kind == "req" || kind == "rsp") {
      std::string bytes = wire::from_hex(rest);
      c.line_bytes += bytes.size();
      if (kind == "rsp") ++c.responses;
      // An answer is classed by the latest non-empty request before it, so the opcode outlives
      // this line.
      if (kind == "req" && !bytes.empty()) last_op = static_cast<uint8_t>(bytes[0]);
      bool get = last_op == wire::OP_GET || last_op == wire::OP_GET_FINAL;
      if (kind == "req" && wire::names_a_file(bytes)) ++c.file_gets;
      if (kind == "rsp" && get) c.body_bytes += wire::body_of(bytes).size();
    }
  }
  return c;
}

void reset_peak_memory() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  // Writing 5 makes Linux reset the peak resident size to the current one; a failure is ignored
  // and the old peak stays.
  ssize_t w = write(fd, "5", 1);
  (void)w;
  close(fd);
}

}  // namespace bench
