#include "common/log/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/os/os.h"

int32_t trace_on = 0;

namespace {

constexpr uint32_t LOG_OPEN_FLAGS = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr uint32_t LOG_OPEN_MODE = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE;
constexpr size_t DUMP_LINE_BYTES = 16;
constexpr size_t DUMP_HEX_WIDTH = 52;
constexpr const char* LINE_END = "\n\r";
constexpr char TRACE_VARIABLE[] = "VORN_TRACE";

HFILE log_handle = 0;
uint32_t log_action = 0;
char log_name[32];
DATETIME now;
uint32_t ms_now = 0;
uint32_t ms_before = 0;  // 0: no stamp taken yet

// The line being built. It grows as needed, so even the dump of a whole
// packet goes into the log uncut.
std::string trace_line;
std::string dump_text;

char printable(uint8_t b) {
  bool dot = b <= 0x1F || b == '"' || b == '\'' || b == '/' || b == 0xFF;
  return dot ? '.' : static_cast<char>(b);
}

void start_line() {
  trace_line.clear();
  log_stamp();
}

void finish_line() {
  trace_line += LINE_END;
  log_write(trace_line.c_str());
}

}  // namespace

uint32_t log_open() {
  DosGetDateTime(&now);
  snprintf(log_name, sizeof log_name, "%02d%02d%02d%02d.log", now.month, now.day, now.hours,
           now.minutes);
  APIRET rc = DosOpen(log_name, &log_handle, &log_action, 0, FILE_ARCHIVED, LOG_OPEN_FLAGS,
                      LOG_OPEN_MODE, nullptr);
  if (rc == NO_ERROR) trace_on = 1;
  if (!trace_on) return rc;
  start_line();
  trace_line += " Log started";
  trace_line += LINE_END;
  return log_write(trace_line.c_str());
}

void log_open_if_asked() {
  const char* asked = std::getenv(TRACE_VARIABLE);
  if (asked != nullptr && asked[0] != '\0') log_open();
}

uint32_t log_write(const char* text) {
  uint32_t written = 0;
  return DosWrite(log_handle, text, static_cast<uint32_t>(strlen(text)), &written);
}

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
  trace_line += stamp;
  ms_before = ms_now;
}

const char* log_hexdump(const uint8_t* bytes, uint16_t count) {
  dump_text.clear();
  std::string hex;
  std::string text;
  auto end_line = [&] {
    hex.resize(std::max(hex.size(), DUMP_HEX_WIDTH), ' ');
    dump_text += hex;
    dump_text += text;
    dump_text += LINE_END;
    hex.clear();
    text.clear();
  };
  for (uint16_t j = 0; j < count; ++j) {
    char digits[4];
    snprintf(digits, sizeof digits, "%02x", bytes[j]);
    hex += digits;
    text += printable(bytes[j]);
    if (j % DUMP_LINE_BYTES == DUMP_LINE_BYTES - 1) {
      end_line();
    } else {
      hex += (j % 8 == 7) ? " - " : " ";
    }
  }
  if (!text.empty()) end_line();
  return dump_text.c_str();
}

void trace_entry(const char* name) {
  if (!trace_on) return;
  start_line();
  trace_line += ' ';
  trace_line += name;
  finish_line();
}

void trace_transfer(const char* name, const uint8_t* bytes, uint32_t count) {
  if (!trace_on) return;
  start_line();
  char piece[64];
  snprintf(piece, sizeof piece, " %s", name);
  trace_line += piece;
  snprintf(piece, sizeof piece, " %02u (0x%X) bytes", count, count);
  trace_line += piece;
  trace_line += " as:";
  trace_line += LINE_END;
  trace_line += log_hexdump(bytes, static_cast<uint16_t>(count));
  finish_line();
}
