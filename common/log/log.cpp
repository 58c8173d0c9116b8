#include "common/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/os/os.h"

int32_t trace_on = 0;

namespace {

constexpr uint32_t LOG_OPEN_FLAGS = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;
constexpr uint32_t LOG_OPEN_MODE = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE;
constexpr size_t DUMP_LINE_BYTES = 16;
constexpr size_t DUMP_HEX_WIDTH = 52;
constexpr size_t DUMP_LINE_CHARS = DUMP_HEX_WIDTH + DUMP_LINE_BYTES + 2;  // 70
constexpr size_t LINE_BYTES = 8192;
constexpr size_t TEXT_MAX_BYTES = 1024;  // of a text trace; longer texts end in "..."
constexpr char LINE_END[] = "\n\r";
constexpr char TRACE_VARIABLE[] = "VORN_TRACE";
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr int HEX_BASE = 16;

HFILE log_handle = 0;
uint32_t log_action = 0;
char file_name[32] = "";
DATETIME now;
uint32_t ms_now = 0;
uint32_t ms_before = 0;  // 0: no stamp taken yet
bool buffered = false;

// What is still to be written to the file.
char out[LOG_BUFFER_BYTES];
size_t out_used = 0;

// The line being built: an entry line, a text line, or a transfer trace's
// first line (its dump goes to `out` line by line).
char line[LINE_BYTES];
size_t line_used = 0;

uint32_t write_out(const char* bytes, size_t count) {
  uint32_t written = 0;
  return DosWrite(log_handle, bytes, static_cast<uint32_t>(count), &written);
}

// The file's state is one for the process; the sinks of two threads write
// into it in turns, each line (a transfer trace: its head and dump) whole.
std::mutex file_lock;

uint32_t flush_locked() {
  if (out_used == 0) return NO_ERROR;
  uint32_t rc = write_out(out, out_used);
  out_used = 0;
  return rc;
}

uint32_t put(const char* bytes, size_t count) {
  uint32_t rc = out_used + count > sizeof out ? flush_locked() : NO_ERROR;
  if (count > sizeof out) {
    uint32_t direct = write_out(bytes, count);
    return rc != NO_ERROR ? rc : direct;
  }
  memcpy(out + out_used, bytes, count);
  out_used += count;
  return rc;
}

// A trace is complete: written at once unless the log is buffered.
uint32_t end_trace(uint32_t rc) {
  uint32_t flushed = buffered ? NO_ERROR : flush_locked();
  return rc != NO_ERROR ? rc : flushed;
}

void append(const char* text, size_t count) {
  size_t room = sizeof line - 1 - line_used;
  if (count > room) count = room;
  memcpy(line + line_used, text, count);
  line_used += count;
}

void append(const char* text) { append(text, strlen(text)); }

// Appends the stamp to the line being built and remembers the counter.
void log_stamp() {
  DosGetDateTime(&now);
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms_now, sizeof ms_now);
  char stamp[60];
  if (ms_before != 0) {
    snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%02d%u +%u", now.month, now.day,
             now.hours, now.minutes, now.seconds, now.hundredths, ms_now % 10, ms_now - ms_before);
  } else {
    snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%02d%u", now.month, now.day, now.hours,
             now.minutes, now.seconds, now.hundredths, ms_now % 10);
  }
  append(stamp);
  ms_before = ms_now;
}

void start_line() {
  line_used = 0;
  log_stamp();
}

uint32_t put_line() {
  append(LINE_END);
  return put(line, line_used);
}

constexpr char printable(uint8_t b) {
  bool dot = b <= 0x1F || b == '"' || b == '\'' || b == '/' || b == 0xFF;
  return dot ? '.' : static_cast<char>(b);
}

constexpr size_t hex_column_of(size_t j) { return 3 * j + (j >= 8 ? 2 : 0); }

// Lookup tables for the dump, and a full line's fixed characters: a dump
// of a whole packet is most of a traced run's work.
struct dump_tables {
  char hex[256][2];
  char shown[256];
  char full_line[DUMP_LINE_CHARS];
};

constexpr dump_tables make_dump_tables() {
  dump_tables t{};
  for (size_t b = 0; b < 256; ++b) {
    t.hex[b][0] = HEX_DIGITS[b >> 4];
    t.hex[b][1] = HEX_DIGITS[b & 0x0F];
    t.shown[b] = printable(static_cast<uint8_t>(b));
  }
  for (char& c : t.full_line) c = ' ';
  t.full_line[hex_column_of(8) - 2] = '-';
  t.full_line[DUMP_LINE_CHARS - 2] = LINE_END[0];
  t.full_line[DUMP_LINE_CHARS - 1] = LINE_END[1];
  return t;
}

constexpr dump_tables DUMP = make_dump_tables();

// One dump line of `n` bytes (1 to 16) at `to`; its length.
size_t dump_line(char* to, const uint8_t* bytes, size_t n) {
  if (n == DUMP_LINE_BYTES) {
    memcpy(to, DUMP.full_line, DUMP_LINE_CHARS);
    for (size_t j = 0; j < DUMP_LINE_BYTES; ++j) {
      memcpy(to + hex_column_of(j), DUMP.hex[bytes[j]], 2);
      to[DUMP_HEX_WIDTH + j] = DUMP.shown[bytes[j]];
    }
    return DUMP_LINE_CHARS;
  }
  // A last, short line keeps the separator behind its last value.
  char* o = to;
  for (size_t j = 0; j < n; ++j) {
    memcpy(o, DUMP.hex[bytes[j]], 2);
    o += 2;
    if (j % 8 == 7) *o++ = ' ', *o++ = '-';
    *o++ = ' ';
  }
  while (o < to + DUMP_HEX_WIDTH) *o++ = ' ';
  for (size_t j = 0; j < n; ++j) *o++ = DUMP.shown[bytes[j]];
  *o++ = LINE_END[0];
  *o++ = LINE_END[1];
  return static_cast<size_t>(o - to);
}

// How a text trace shows one byte; its length.
size_t escaped(unsigned char c, char* to) {
  const char* named = c == '\r'   ? "\\r"
                      : c == '\n' ? "\\n"
                      : c == '\t' ? "\\t"
                      : c == '"'  ? "\\\""
                      : c == '\\' ? "\\\\"
                                  : nullptr;
  if (named != nullptr) return static_cast<size_t>(snprintf(to, 5, "%s", named));
  if (c < 0x20 || c == 0x7F) return static_cast<size_t>(snprintf(to, 5, "\\x%02X", c));
  to[0] = static_cast<char>(c);
  return 1;
}

// At exit, and as a second interrupt's last words (in its signal handler,
// where no lock may be waited for): what the buffer holds, as it is.
void flush_at_exit() {
  if (trace_on) (void)flush_locked();
}

}  // namespace

uint32_t log_open() {
  DosGetDateTime(&now);
  APIRET rc = EEXIST;
  for (int n = 1; n <= LOG_NAME_TRIES && rc == EEXIST; ++n) {
    if (n == 1) {
      snprintf(file_name, sizeof file_name, "%02d%02d%02d%02d.log", now.month, now.day, now.hours,
               now.minutes);
    } else {
      snprintf(file_name, sizeof file_name, "%02d%02d%02d%02d-%d.log", now.month, now.day,
               now.hours, now.minutes, n);
    }
    rc = DosOpen(file_name, &log_handle, &log_action, 0, FILE_ARCHIVED, LOG_OPEN_FLAGS,
                 LOG_OPEN_MODE, nullptr);
  }
  if (rc != NO_ERROR) {
    file_name[0] = '\0';
    return rc;
  }
  trace_on = 1;
  log_attach(log_file_sink());
  std::lock_guard<std::mutex> lock(file_lock);
  start_line();
  append(" Log started");
  return end_trace(put_line());
}

uint32_t log_open_buffered() {
  if (trace_on) return NO_ERROR;
  uint32_t rc = log_open();
  if (!trace_on) return rc;
  buffered = true;
  atexit(flush_at_exit);
  os_set_last_words(flush_at_exit);  // one write(2): safe in a signal handler
  return rc;
}

void log_open_if_asked() {
  const char* asked = std::getenv(TRACE_VARIABLE);
  if (trace_on || asked == nullptr || asked[0] == '\0' || strcmp(asked, "0") == 0) return;
  uint32_t rc = log_open_buffered();
  if (!trace_on) {
    fprintf(stderr, "Trace log: not started (%s).\n", os_errorText(static_cast<int>(rc)));
    return;
  }
  fprintf(stderr, "Trace log: %s\n", file_name);
}

const char* log_name() { return file_name; }

uint32_t log_flush() {
  if (!trace_on) return NO_ERROR;
  std::lock_guard<std::mutex> lock(file_lock);
  return flush_locked();
}

namespace {

thread_local const log_sink* attached_sink = nullptr;

// The thread's traces go to its sink (those its level leaves out go
// nowhere); a thread without one traces nothing.
bool sinking() { return attached_sink != nullptr; }

void sink_line(int kind, const char* text) {
  if (kind <= attached_sink->level) attached_sink->fn(attached_sink->context, kind, text);
}

void sink_entry(const char* name) { sink_line(LOG_CALLS, name); }

void sink_text(const char* label, const char* text, uint32_t count) {
  if (LOG_DIALOGUE > attached_sink->level) return;
  // On the stack, as every trace here: an interrupt's clean-up may trace.
  char shown[LINE_BYTES];
  int head = snprintf(shown, sizeof shown, "%s \"", label);
  size_t used = head < 0 ? 0 : static_cast<size_t>(head);
  if (used > sizeof shown - 1) used = sizeof shown - 1;
  char one[5];
  uint32_t n = count < TEXT_MAX_BYTES ? count : static_cast<uint32_t>(TEXT_MAX_BYTES);
  for (uint32_t i = 0; i < n; ++i) {
    size_t len = escaped(static_cast<unsigned char>(text[i]), one);
    if (used + len + sizeof "\"..." > sizeof shown) break;
    memcpy(shown + used, one, len);
    used += len;
  }
  snprintf(shown + used, sizeof shown - used, "%s", n < count ? "\"..." : "\"");
  sink_line(LOG_DIALOGUE, shown);
}

void sink_transfer(const char* name, const uint8_t* bytes, uint32_t count) {
  if (LOG_BYTES > attached_sink->level) return;
  char head[160];
  snprintf(head, sizeof head, "%s %02u (0x%X) bytes", name, count, count);
  sink_line(LOG_BYTES, head);
  char dump[DUMP_LINE_CHARS + 1];
  for (size_t at = 0; at < count; at += DUMP_LINE_BYTES) {
    size_t n = count - at < DUMP_LINE_BYTES ? count - at : DUMP_LINE_BYTES;
    size_t len = dump_line(dump, bytes + at, n) - 2;  // without the line end
    while (len > 0 && dump[len - 1] == ' ') --len;
    dump[len] = '\0';
    sink_line(LOG_BYTES, dump);
  }
}

}  // namespace

// ---- The trace file as a sink ----

namespace {

// The bytes of this thread's transfer trace whose dump lines are still to
// come (the head line says how many): a thread's lines are its own, so
// another thread's between them change nothing.
thread_local uint32_t dump_left = 0;

// The count of a transfer trace's head ("v24read 05 (0x5) bytes").
uint32_t head_count(const char* head) {
  const char* hex = strstr(head, " (0x");
  return hex != nullptr ? static_cast<uint32_t>(strtoul(hex + 4, nullptr, HEX_BASE)) : 0;
}

// A dump line as the file has it: the sink's line has lost the spaces at
// its end (the hex columns' padding, bytes shown as spaces), which the
// number of bytes on it gives back.
void put_dump_line(const char* text) {
  uint32_t n = dump_left < DUMP_LINE_BYTES ? dump_left : static_cast<uint32_t>(DUMP_LINE_BYTES);
  dump_left -= n;
  char padded[DUMP_LINE_CHARS];
  size_t width = DUMP_HEX_WIDTH + n;
  size_t len = strnlen(text, width);
  memcpy(padded, text, len);
  memset(padded + len, ' ', width - len);
  memcpy(padded + width, LINE_END, 2);
  (void)put(padded, width + 2);
  if (dump_left == 0) (void)put(LINE_END, 2);  // a dump ends in an empty line
}

// One line of a thread's log into the file: stamped, but a dump line. A
// transfer trace holds the file from its head to its last dump line, so
// that no other thread's line comes between.
void file_line(void*, int kind, const char* text) {
  if (!trace_on) return;
  if (kind == LOG_BYTES && dump_left > 0) {
    put_dump_line(text);
    end_trace(NO_ERROR);
    if (dump_left == 0) file_lock.unlock();
    return;
  }
  file_lock.lock();
  start_line();
  append(" ");
  append(text);
  if (kind == LOG_BYTES) {
    append(" as:");
    dump_left = head_count(text);
  }
  uint32_t rc = put_line();
  if (kind == LOG_BYTES && dump_left == 0) rc = put(LINE_END, 2);
  end_trace(rc);
  if (dump_left == 0) file_lock.unlock();
}

constexpr log_sink FILE_SINK = {file_line, nullptr, LOG_BYTES};

}  // namespace

const log_sink* log_file_sink() { return &FILE_SINK; }

void log_attach(const log_sink* sink) { attached_sink = sink; }

const log_sink* log_attached() { return attached_sink; }

void trace_entry(const char* name) {
  if (sinking()) sink_entry(name);
}

void trace_transfer(const char* name, const uint8_t* bytes, uint32_t count) {
  if (sinking()) sink_transfer(name, bytes, count);
}

void trace_text(const char* label, const char* text, uint32_t count) {
  if (sinking()) sink_text(label, text, count);
}
