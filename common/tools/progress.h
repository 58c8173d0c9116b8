// The progress line of a transfer on stderr, and its summary.
//
// A meter draws only when it was begun enabled (stderr is a terminal and no
// -q): one line, rewritten in place ("\r", then the text, then "\x1b[K" to
// clear what is left of a longer line), at most once every
// PROGRESS_REDRAW_MS; the text gives the bytes so far, of the total with
// the percent when the total is known, the rate, and the time left when it
// can be told:
//   a.jpg  1.2 MiB of 2.0 MiB  60%  11.2 KiB/s  1 min 13 s left
// progress_end clears the line and, when the transfer was saved, prints one
// summary line in its place:
//   saved a.jpg, 2.0 MiB in 3 min 3 s, 11.2 KiB/s
// A disabled meter prints nothing at all.
//
// The tools layer calls the transfer's progress hook with its context and
// (done, total) after each body write; progress_hook has that signature and
// feeds the meter given as the context.
//
// Results:
//   progress_begin     the meter, reset to the start of a transfer; enabled
//                      as `enabled` says
//   progress_update    draws when enabled and PROGRESS_REDRAW_MS passed
//                      since the last draw (the first draw at once)
//   progress_end       clears the line; prints the summary when `saved`
//   progress_interrupted  the line of an interrupted run: clears the
//                      progress line when `drawn`, then writes `line`
//   progress_terminalWanted  true when stderr is a terminal and not quiet
//   progress_elapsed   the milliseconds from `from` to `to` of the 32-bit
//                      millisecond counter, right across a wrap of it
//   progress_formatLine/Summary/Size/Duration  the texts above, NUL-ended,
//                      cut to `size` bytes; they draw nothing
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t PROGRESS_REDRAW_MS = 100;  // at most 10 a second

struct progress_meter {
  bool enabled = false;
  const char* name = "";  // shown in the line and the summary
  uint32_t start_ms = 0;  // the system's millisecond counter, which wraps
  uint32_t last_draw_ms = 0;
  bool drawn = false;  // a line is on the terminal now
  uint64_t done = 0;
  int64_t total = -1;  // -1: not known
};

bool progress_terminalWanted(bool quiet);
void progress_interrupted(bool drawn, const char* line);
void progress_begin(progress_meter* meter, const char* name, bool enabled);
void progress_update(progress_meter* meter, uint64_t done, int64_t total);
void progress_end(progress_meter* meter, bool saved);
void progress_hook(void* meter, uint64_t done, int64_t total);
uint32_t progress_elapsed(uint32_t from, uint32_t to);

void progress_formatSize(uint64_t bytes, char* out, size_t size);   // "2.0 MiB", "512 B"
void progress_formatDuration(uint64_t ms, char* out, size_t size);  // "3 min 3 s"
void progress_formatLine(const char* name, uint64_t done, int64_t total, uint64_t elapsed_ms,
                         char* out, size_t size);
void progress_formatSummary(const char* name, uint64_t bytes, uint64_t elapsed_ms, char* out,
                            size_t size);
