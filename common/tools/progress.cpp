#include "common/tools/progress.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/os/os.h"

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MS_PER_S = 1000;
constexpr uint64_t S_PER_MIN = 60;
constexpr uint64_t S_PER_H = 3600;
constexpr char CLEAR_LINE[] = "\r\x1b[K";
constexpr uint32_t CLEAR_LINE_LEN = sizeof CLEAR_LINE - 1;
// Longer names are cut in the line, so that it stays on one terminal row
// and "\r" can redraw it.
constexpr size_t LINE_NAME_BYTES = 32;
constexpr size_t TEXT_SIZE = 64;
constexpr size_t LINE_SIZE = 256;

uint32_t now_ms() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// Bytes per second over the time so far; 0 when no time has passed.
uint64_t rate_of(uint64_t bytes, uint64_t elapsed_ms) {
  return elapsed_ms == 0 ? 0 : bytes * MS_PER_S / elapsed_ms;
}

// The name cut to LINE_NAME_BYTES at a character boundary of UTF-8 (or any
// single-byte set), "..." marking the cut.
void short_name(const char* name, char* out, size_t size) {
  size_t len = std::strlen(name);
  if (len <= LINE_NAME_BYTES) {
    std::snprintf(out, size, "%s", name);
    return;
  }
  size_t keep = LINE_NAME_BYTES - 3;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::snprintf(out, size, "%.*s...", static_cast<int>(keep), name);
}

void draw(progress_meter* m, uint32_t now) {
  char line[LINE_SIZE];
  progress_formatLine(m->name, m->done, m->total, progress_elapsed(m->start_ms, now), line,
                      sizeof line);
  std::fprintf(stderr, "\r%s\x1b[K", line);
  std::fflush(stderr);
  m->drawn = true;
  m->last_draw_ms = now;
}

}  // namespace

void progress_interrupted(bool drawn, const char* line) {
  uint32_t written = 0;
  if (drawn) DosWrite(HANDLE_STDERR, CLEAR_LINE, CLEAR_LINE_LEN, &written);
  DosWrite(HANDLE_STDERR, line, static_cast<uint32_t>(std::strlen(line)), &written);
}

bool progress_terminalWanted(bool quiet) { return !quiet && os_is_terminal(HANDLE_STDERR); }

void progress_begin(progress_meter* meter, const char* name, bool enabled) {
  *meter = progress_meter{};
  meter->enabled = enabled;
  meter->name = name;
  meter->start_ms = now_ms();
}

void progress_update(progress_meter* meter, uint64_t done, int64_t total) {
  meter->done = done;
  meter->total = total;
  if (!meter->enabled) return;
  uint32_t now = now_ms();
  if (meter->drawn && progress_elapsed(meter->last_draw_ms, now) < PROGRESS_REDRAW_MS) return;
  draw(meter, now);
}

void progress_end(progress_meter* meter, bool saved) {
  if (!meter->enabled) return;
  if (meter->drawn) std::fputs(CLEAR_LINE, stderr);
  if (saved) {
    char summary[LINE_SIZE];
    progress_formatSummary(meter->name, meter->done, progress_elapsed(meter->start_ms, now_ms()),
                           summary, sizeof summary);
    std::fprintf(stderr, "%s\n", summary);
  }
  std::fflush(stderr);
  meter->drawn = false;
}

void progress_hook(void* meter, uint64_t done, int64_t total) {
  progress_update(static_cast<progress_meter*>(meter), done, total);
}

// Subtracted in 32 bits: widened first, a start just below the wrap would
// give a time near 2^32 ms after it.
uint32_t progress_elapsed(uint32_t from, uint32_t to) { return to - from; }

void progress_formatSize(uint64_t bytes, char* out, size_t size) {
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < KIB) {
    std::snprintf(out, size, "%" PRIu64 " B", bytes);
    return;
  }
  double value = static_cast<double>(bytes) / KIB;
  size_t unit = 0;
  while (value >= KIB && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    value /= KIB;
    ++unit;
  }
  std::snprintf(out, size, "%.1f %s", value, UNITS[unit]);
}

void progress_formatDuration(uint64_t ms, char* out, size_t size) {
  if (ms < MS_PER_S) {
    std::snprintf(out, size, "%.1f s", static_cast<double>(ms) / MS_PER_S);
    return;
  }
  uint64_t s = (ms + MS_PER_S / 2) / MS_PER_S;
  if (s < S_PER_MIN) {
    std::snprintf(out, size, "%" PRIu64 " s", s);
  } else if (s < S_PER_H) {
    std::snprintf(out, size, "%" PRIu64 " min %" PRIu64 " s", s / S_PER_MIN, s % S_PER_MIN);
  } else {
    std::snprintf(out, size, "%" PRIu64 " h %" PRIu64 " min", s / S_PER_H, s % S_PER_H / S_PER_MIN);
  }
}

void progress_formatLine(const char* name, uint64_t done, int64_t total, uint64_t elapsed_ms,
                         char* out, size_t size) {
  char shown[LINE_NAME_BYTES + 4];
  char so_far[TEXT_SIZE];
  char rate_text[TEXT_SIZE];
  short_name(name, shown, sizeof shown);
  progress_formatSize(done, so_far, sizeof so_far);
  uint64_t rate = rate_of(done, elapsed_ms);
  progress_formatSize(rate, rate_text, sizeof rate_text);
  if (total < 0) {
    std::snprintf(out, size, "%s  %s  %s/s", shown, so_far, rate_text);
    return;
  }
  uint64_t whole = static_cast<uint64_t>(total);
  char of[TEXT_SIZE];
  progress_formatSize(whole, of, sizeof of);
  uint64_t percent = whole == 0 ? 100 : (done >= whole ? 100 : done * 100 / whole);
  if (rate == 0 || done >= whole) {
    std::snprintf(out, size, "%s  %s of %s  %" PRIu64 "%%  %s/s", shown, so_far, of, percent,
                  rate_text);
    return;
  }
  char left[TEXT_SIZE];
  progress_formatDuration((whole - done) * MS_PER_S / rate, left, sizeof left);
  std::snprintf(out, size, "%s  %s of %s  %" PRIu64 "%%  %s/s  %s left", shown, so_far, of, percent,
                rate_text, left);
}

void progress_formatSummary(const char* name, uint64_t bytes, uint64_t elapsed_ms, char* out,
                            size_t size) {
  char amount[TEXT_SIZE];
  char took[TEXT_SIZE];
  char rate_text[TEXT_SIZE];
  progress_formatSize(bytes, amount, sizeof amount);
  progress_formatDuration(elapsed_ms, took, sizeof took);
  progress_formatSize(rate_of(bytes, elapsed_ms), rate_text, sizeof rate_text);
  std::snprintf(out, size, "saved %s, %s in %s, %s/s", name, amount, took, rate_text);
}
