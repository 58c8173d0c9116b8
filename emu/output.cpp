// The emulated phone's output queue, its pacing and its transcript.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "emu/phone.h"

namespace {

constexpr int PACED_WRITES_PER_S = 100;  // paced output goes in 10 ms bursts

}  // namespace

int64_t ns_for_bytes(const Phone* ph, size_t n) {
  return static_cast<int64_t>(n) * BITS_PER_BYTE * NS_PER_S / ph->opt.rate;
}

int signal_pipe[2] = {-1, -1};

bool stop_requested() {
  pollfd p{signal_pipe[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0;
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

// ---- Output ----

void send_bytes(Phone* ph, std::string bytes, int delay_ms, bool mergeable) {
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

namespace {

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

}  // namespace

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
