#include "cli/progress.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/os/os.h"
#include "common/text/codepage.h"
#include "common/tools/listing.h"

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MS_PER_S = 1000;
constexpr uint64_t S_PER_MIN = 60;
constexpr uint64_t S_PER_H = 3600;
constexpr char CLEAR_LINE[] = "\r\x1b[K";
constexpr uint32_t CLEAR_LINE_LEN = sizeof CLEAR_LINE - 1;
constexpr char SEPARATOR[] = "  ";
constexpr uint32_t SEPARATOR_COLUMNS = 2;
constexpr size_t TEXT_SIZE = 64;
constexpr size_t SUMMARY_SIZE = 1024;
// A wider terminal gets a line this wide: no line needs more.
constexpr uint32_t MAX_COLUMNS = 1024;
constexpr size_t UTF8_MAX_BYTES = 4;  // of a character, which takes a column or more

constexpr char CODESET_UTF8[] = "IBM-1208";
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_ASCII = 0x7E;

uint32_t now_ms() {
  uint32_t ms = 0;
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
  return ms;
}

// Bytes per second since the start; 0 (none to show) before
// PROGRESS_RATE_AFTER_MS: the first moments say nothing of the line.
uint64_t rate_of(uint64_t bytes, uint64_t elapsed_ms) {
  return elapsed_ms < PROGRESS_RATE_AFTER_MS ? 0 : bytes * MS_PER_S / elapsed_ms;
}

std::string size_text(uint64_t bytes) {
  char text[TEXT_SIZE];
  progress_formatSize(bytes, text, sizeof text);
  return text;
}

std::string duration_text(uint64_t ms) {
  char text[TEXT_SIZE];
  progress_formatDuration(ms, text, sizeof text);
  return text;
}

// ---- Characters and columns ----

struct character {
  uint32_t code;  // 0xFFFD for a byte that starts no character
  size_t bytes;
};

constexpr uint32_t REPLACEMENT = 0xFFFD;

// The UTF-8 character at `at` (not past the end of `text`).
character char_at(const std::string& text, size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  size_t n = lead < 0x80             ? 1
             : (lead & 0xE0) == 0xC0 ? 2
             : (lead & 0xF0) == 0xE0 ? 3
             : (lead & 0xF8) == 0xF0 ? 4
                                     : 0;
  if (n == 0 || at + n > text.size()) return {REPLACEMENT, 1};
  uint32_t code = n == 1 ? lead : lead & (0x7Fu >> n);
  for (size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return {REPLACEMENT, 1};
    code = (code << 6) | (c & 0x3Fu);
  }
  return {code, n};
}

// The characters a terminal draws two columns wide: the East Asian wide
// and full-width ones, and the emoji. A character counted too wide only
// makes the line shorter.
bool is_wide(uint32_t code) {
  struct range {
    uint32_t first, last;
  };
  // clang-format off
  static const range WIDE[] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  // clang-format on
  for (const range& r : WIDE)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

uint32_t char_columns(uint32_t code) { return is_wide(code) ? 2 : 1; }

// The longest start of `text` that takes at most `columns`.
std::string head_of(const std::string& text, uint32_t columns) {
  size_t at = 0;
  for (uint32_t used = 0; at < text.size();) {
    character c = char_at(text, at);
    if (used + char_columns(c.code) > columns) break;
    used += char_columns(c.code);
    at += c.bytes;
  }
  return text.substr(0, at);
}

// The longest end of `text` that takes at most `columns`, at a character.
std::string tail_of(const std::string& text, uint32_t columns) {
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size(); at += char_at(text, at).bytes) starts.push_back(at);
  size_t from = text.size();
  uint32_t used = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    uint32_t w = char_columns(char_at(text, *it).code);
    if (used + w > columns) break;
    used += w;
    from = *it;
  }
  return text.substr(from);
}

// `name` in `columns`: its start and its end around the ellipsis, the end
// (where the extension is) getting the odd column.
std::string cut_middle(const std::string& name, uint32_t columns, const char* ellipsis) {
  if (progress_columns(name) <= columns) return name;
  uint32_t mark = progress_columns(ellipsis);
  if (columns <= mark) return head_of(name, columns);
  uint32_t keep = columns - mark;
  return head_of(name, keep / 2) + ellipsis + tail_of(name, keep - keep / 2);
}

// ---- The line ----

// The parts of a line around the name, in the order they are left out
// whole when the line does not fit: what the file does now tells most.
enum line_part {
  PART_RATE,
  PART_LEFT,
  PART_RUN_TOTAL,
  PART_NUMBER,
  PART_TOTAL,  // "of 2.0 MiB", joined to the bytes by one blank
  PART_PERCENT,
  PART_COUNT
};
constexpr uint32_t TOTAL_SEPARATOR_COLUMNS = 1;

struct line_parts {
  std::string text[PART_COUNT];
  std::string done;  // always shown
};

line_parts parts_of(const progress_figures* f) {
  line_parts p;
  p.done = size_text(f->done);
  if (f->total >= 0) {
    auto whole = static_cast<uint64_t>(f->total);
    p.text[PART_TOTAL] = "of " + size_text(whole);
    // "0%" tells nothing that "0 B of" does not.
    if (f->done > 0)
      p.text[PART_PERCENT] = std::to_string(f->done >= whole ? 100 : f->done * 100 / whole) + "%";
  }
  uint64_t rate = rate_of(f->done, f->elapsed_ms);
  if (rate > 0) {
    p.text[PART_RATE] = size_text(rate) + "/s";
    if (f->total >= 0 && f->done < static_cast<uint64_t>(f->total))
      p.text[PART_LEFT] =
          duration_text((static_cast<uint64_t>(f->total) - f->done) * MS_PER_S / rate) + " left";
  }
  if (f->index > 0) {
    p.text[PART_NUMBER] = "file " + std::to_string(f->index) + " of " + std::to_string(f->count) +
                          (f->count_final ? "" : "+");
    // Only once other files are in it: on the first it would say the same.
    if (f->run_bytes > f->done) p.text[PART_RUN_TOTAL] = size_text(f->run_bytes) + " in all";
  }
  return p;
}

// The columns of everything but the name, the separators included.
uint32_t columns_besides_name(const line_parts& p) {
  uint32_t n = progress_columns(p.done) + SEPARATOR_COLUMNS;
  for (int k = 0; k < PART_COUNT; ++k) {
    if (p.text[k].empty()) continue;
    n += progress_columns(p.text[k]) +
         (k == PART_TOTAL ? TOTAL_SEPARATOR_COLUMNS : SEPARATOR_COLUMNS);
  }
  return n;
}

std::string joined(const line_parts& p, const std::string& name) {
  std::string line;
  auto add = [&line](const std::string& t, const char* separator) {
    if (t.empty()) return;
    if (!line.empty()) line += separator;
    line += t;
  };
  add(p.text[PART_NUMBER], SEPARATOR);
  add(name, SEPARATOR);
  add(p.done, SEPARATOR);
  add(p.text[PART_TOTAL], " ");
  add(p.text[PART_PERCENT], SEPARATOR);
  add(p.text[PART_RATE], SEPARATOR);
  add(p.text[PART_LEFT], SEPARATOR);
  add(p.text[PART_RUN_TOTAL], SEPARATOR);
  return line;
}

// The columns a line may take on a terminal of `columns`: one less (the
// last stays empty), at most MAX_COLUMNS - 1.
uint32_t line_limit(uint32_t columns) {
  return columns > MAX_COLUMNS ? MAX_COLUMNS - 1 : columns > 1 ? columns - 1 : 1;
}

// Copies `text` into out, cut at a character to fit `size` with the NUL.
void put_text(const std::string& text, char* out, size_t size) {
  if (size == 0) return;
  size_t n = text.size() < size ? text.size() : size - 1;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// ---- The name and the code set ----

bool local_is_utf8() { return std::strcmp(local_codeset, CODESET_UTF8) == 0; }

// Every byte outside printable ASCII as '?': the last resort for a text
// that does not convert.
std::string ascii_only(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < FIRST_PRINTABLE || b > LAST_ASCII) c = '?';
  }
  return out;
}

std::string converted(const char* from, const char* to, const std::string& text) {
  if (text.empty()) return text;
  std::string out;
  return cp_convertText(from, to, text, &out) ? out : ascii_only(text);
}

// A name in the local code set as the line shows it: UTF-8, printable.
std::string shown_name(const char* local) {
  std::string text = local;
  if (!local_is_utf8()) text = converted(local_codeset, CODESET_UTF8, text);
  return listing_printable(text);
}

std::string to_local(const std::string& utf8) {
  return local_is_utf8() ? utf8 : converted(CODESET_UTF8, local_codeset, utf8);
}

void write_stderr(const std::string& text) {
  std::fputs(to_local(text).c_str(), stderr);
  std::fflush(stderr);
}

void draw(progress_meter* m, uint32_t now) {
  progress_figures f;
  f.name = m->name.c_str();
  f.done = m->done;
  f.total = m->total;
  f.elapsed_ms = progress_elapsed(m->start_ms, now);
  const progress_run* run = m->run;
  if (run->several) {
    f.index = run->index;
    f.count = run->count;
    f.count_final = run->count_final;
    f.run_bytes = run->bytes + m->done;
  }
  if (!local_is_utf8()) f.ellipsis = PROGRESS_ELLIPSIS_ASCII;
  uint32_t columns = os_terminal_columns(HANDLE_STDERR);
  size_t shown = columns < MAX_COLUMNS ? columns : MAX_COLUMNS;
  std::vector<char> line(shown * UTF8_MAX_BYTES + 1);
  progress_formatLine(&f, columns, line.data(), line.size());
  write_stderr(std::string("\r") + line.data() + "\x1b[K");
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

void progress_begin(progress_meter* meter, progress_run* run, const char* name, int64_t total) {
  *meter = progress_meter{};
  meter->run = run;
  meter->enabled = run->enabled;
  meter->name = shown_name(name);
  meter->total = total;
  meter->start_ms = now_ms();
  if (!run->started) {
    run->started = true;
    run->start_ms = meter->start_ms;
  }
  if (meter->enabled) draw(meter, meter->start_ms);
}

void progress_update(progress_meter* meter, uint64_t done, int64_t total) {
  meter->done = done;
  if (total >= 0) meter->total = total;
  if (!meter->enabled) return;
  uint32_t now = now_ms();
  if (meter->drawn && progress_elapsed(meter->last_draw_ms, now) < PROGRESS_REDRAW_MS) return;
  draw(meter, now);
}

void progress_end(progress_meter* meter, bool saved) {
  if (saved) {
    ++meter->run->finished;
    meter->run->bytes += meter->done;
  }
  if (!meter->enabled) return;
  if (meter->drawn) std::fputs(CLEAR_LINE, stderr);
  if (saved) {
    write_stderr(progress_fitSummary(meter->name.c_str(), meter->done,
                                     progress_elapsed(meter->start_ms, now_ms()),
                                     os_terminal_columns(HANDLE_STDERR),
                                     local_is_utf8() ? PROGRESS_ELLIPSIS : PROGRESS_ELLIPSIS_ASCII,
                                     meter->run->verb) +
                 "\n");
  }
  std::fflush(stderr);
  meter->drawn = false;
}

void progress_runEnd(const progress_run* run) {
  std::string line = progress_runEndLine(run, progress_elapsed(run->start_ms, now_ms()));
  if (!line.empty()) write_stderr(line + "\n");
}

std::string progress_runEndLine(const progress_run* run, uint64_t elapsed_ms) {
  std::string line;
  if (run->finished > 0 && (run->tally || (run->enabled && run->several))) {
    char summary[SUMMARY_SIZE];
    progress_formatRunSummary(run, elapsed_ms, summary, sizeof summary);
    line = summary;
  }
  if (!run->tally) return line;
  if (!line.empty()) line += "; ";
  return line + run->tally_verb + " " + std::to_string(run->finished) + ", skipped " +
         std::to_string(run->skipped);
}

void progress_hook(void* meter, uint64_t done, int64_t total) {
  progress_update(static_cast<progress_meter*>(meter), done, total);
}

// Subtracted in 32 bits: widened first, a start just below the wrap would
// give a time near 2^32 ms after it.
uint32_t progress_elapsed(uint32_t from, uint32_t to) { return to - from; }

uint32_t progress_columns(const std::string& utf8) {
  uint32_t n = 0;
  for (size_t at = 0; at < utf8.size();) {
    character c = char_at(utf8, at);
    n += char_columns(c.code);
    at += c.bytes;
  }
  return n;
}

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

// The name is cut first; only a name down to PROGRESS_NAME_MIN_COLUMNS
// makes parts go, whole, the least telling first; with every part gone the
// name takes what room is left.
void progress_formatLine(const progress_figures* figures, uint32_t columns, char* out,
                         size_t size) {
  uint32_t limit = line_limit(columns);
  line_parts p = parts_of(figures);
  std::string name = figures->name;
  for (int drop = 0;; ++drop) {
    uint32_t besides = columns_besides_name(p);
    uint32_t room = besides < limit ? limit - besides : 0;
    if (room >= PROGRESS_NAME_MIN_COLUMNS || progress_columns(name) <= room || drop == PART_COUNT) {
      name = cut_middle(name, room, figures->ellipsis);
      break;
    }
    p.text[drop].clear();
  }
  // Only a terminal narrower than the bytes alone cuts them.
  put_text(head_of(joined(p, name), limit), out, size);
}

std::string progress_fitSummary(const char* name, uint64_t bytes, uint64_t elapsed_ms,
                                uint32_t columns, const char* ellipsis, const char* verb) {
  uint32_t limit = line_limit(columns);
  std::string head = std::string(verb) + " ";
  std::string amount = ", " + size_text(bytes) + " in " + duration_text(elapsed_ms);
  uint64_t rate = rate_of(bytes, elapsed_ms);
  std::string rate_part = rate > 0 ? ", " + size_text(rate) + "/s" : "";
  uint32_t fixed = progress_columns(head + amount + rate_part);
  // The rate goes before the name is cut below its least.
  if (!rate_part.empty() && fixed + PROGRESS_NAME_MIN_COLUMNS > limit &&
      progress_columns(name) + fixed > limit) {
    fixed -= progress_columns(rate_part);
    rate_part.clear();
  }
  uint32_t room = fixed < limit ? limit - fixed : 0;
  return head_of(head + cut_middle(name, room, ellipsis) + amount + rate_part, limit);
}

void progress_formatSummary(const char* name, uint64_t bytes, uint64_t elapsed_ms, char* out,
                            size_t size, const char* verb) {
  std::string text =
      std::string(verb) + " " + name + ", " + size_text(bytes) + " in " + duration_text(elapsed_ms);
  uint64_t rate = rate_of(bytes, elapsed_ms);
  if (rate > 0) text += ", " + size_text(rate) + "/s";
  put_text(text, out, size);
}

void progress_formatRunSummary(const progress_run* run, uint64_t elapsed_ms, char* out,
                               size_t size) {
  std::string files = std::to_string(run->finished);
  if (run->finished != run->count || !run->count_final)
    files += " of " + std::to_string(run->count) + (run->count_final ? "" : "+");
  files += run->count == 1 && run->count_final ? " file" : " files";
  progress_formatSummary(files.c_str(), run->bytes, elapsed_ms, out, size, run->verb);
}
