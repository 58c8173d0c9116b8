#include "bench/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/wire.h"

namespace {

constexpr uint8_t HI_NAME = 0x01;

bool names_a_file(const std::string& request) {
  for (const auto& h : wire::walk(request, wire::start_of(request, false)).headers)
    if (h.hi == HI_NAME) return true;
  return false;
}

}  // namespace

LineCount count_transcript(const std::string& path, size_t from_line) {
  LineCount c;
  std::ifstream in(path);
  uint8_t last_op = 0;
  for (std::string l; std::getline(in, l);) {
    if (c.lines++ < from_line) continue;
    size_t sp = l.find(' ');
    std::string kind = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : l.substr(sp + 1);
    if (kind == "at") {
      c.line_bytes += 2 * (rest.size() + 1);
    } else if (kind == "say") {
      c.line_bytes += rest.size() + 4;
    } else if (kind == "req" || kind == "rsp") {
      std::string bytes = wire::from_hex(rest);
      c.line_bytes += bytes.size();
      if (kind == "rsp") ++c.responses;
      if (kind == "req" && !bytes.empty()) last_op = static_cast<uint8_t>(bytes[0]);
      bool get = last_op == wire::OP_GET || last_op == wire::OP_GET_FINAL;
      if (kind == "req" && get && names_a_file(bytes)) ++c.file_gets;
      if (kind == "rsp" && get) c.body_bytes += wire::body_of(bytes).size();
    }
  }
  return c;
}

void reset_peak_memory() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  ssize_t w = write(fd, "5", 1);
  (void)w;
  close(fd);
}
