// The progress line of a transfer on stderr, and its summaries.
//
// A meter draws only when its run is enabled (stderr is a terminal and no
// -q): one line, rewritten in place ("\r", then the text, then "\x1b[K" to
// clear what is left of a longer line). It appears as soon as the transfer
// begins and is redrawn at most once every PROGRESS_REDRAW_MS. The tools
// layer feeds it while the packets come (transfer.cpp: the bytes of the
// packet still arriving count too, and the transport's hook also calls it
// while the line is quiet), so it moves at least every TRANSPORT_POLL_MS.
// The text gives the bytes so far, of the total with the percent once bytes
// came when the total is known, and, once a second has passed, the rate
// since the start of the file and the time left:
//   a.jpg  0 B of 2.0 MiB
//   a.jpg  1.2 MiB of 2.0 MiB  60%  11.2 KiB/s  1 min 13 s left
// A file of several (vorn_get with several paths, or -r) says which it is,
// of how many, and, after the first, what the run has come to with it:
//   file 3 of 12  a.jpg  1.2 MiB of 2.0 MiB  60%  11.2 KiB/s  1 min 13 s left  7.4 MiB in all
// A -r walk learns of its files one listing at a time: "of 12+" says 12
// are known and folders it found are still to be listed.
//
// The line fits the terminal: one column less than stderr's width, asked
// at every draw (the last column stays empty: at the edge a terminal holds
// the cursor back, and "\x1b[K" would erase the last character). A long
// name is cut in the middle with "…" ("..." when the locale's code set
// lacks it); once the name is down to PROGRESS_NAME_MIN_COLUMNS, whole
// fields are left out, never cut, in this order: the rate, the time left,
// the run's total, the file's number, the file's total ("of 2.0 MiB"), the
// percent; then the name takes what room is left (none: no name). Only a
// terminal narrower than the bytes alone cuts the line at its edge. The name is
// made printable (listing_printable) when the meter begins: a phone's name
// cannot drive the terminal.
//
// progress_end clears the line and, when the file was saved (or sent), puts
// one summary line in its place, fitted to the width as the line is (the
// name cut in the middle; the rate left out before the name goes below
// PROGRESS_NAME_MIN_COLUMNS); progress_runEnd the total of a run of
// several files, when any came whole. Below a second no rate is given:
//   saved a.jpg, 2.0 MiB in 3 min 3 s, 11.2 KiB/s
//   sent a.txt, 18 B in 0.2 s
//   saved 12 files, 20.1 MiB in 3 min 3 s, 11.2 KiB/s
//   saved 11 of 12 files, 18.3 MiB in 3 min 1 s, 10.4 KiB/s
// A run that tallies what it left alone adds that, for scripts too (the
// total is left out when nothing came):
//   saved 3 files, 1.2 MiB in 2 min 1 s, 10.2 KiB/s; fetched 3, skipped 497
//   fetched 0, skipped 500
// A disabled run draws and prints nothing at all; its figures are kept all
// the same.
//
// The tools layer calls the transfer's progress hook with its context and
// (done, total); progress_hook has that signature and feeds the meter given
// as the context.
//
// Results:
//   progress_begin     the meter, reset to the start of a file of `run`
//                      (`total`: -1 when not known yet); the line drawn at
//                      once when the run is enabled
//   progress_update    the figures; a total of -1 keeps the one known. Draws
//                      when enabled and PROGRESS_REDRAW_MS passed since the
//                      last draw
//   progress_end       clears the line; when `saved`, counts the file in
//                      its run and prints the summary
//   progress_runEnd    the run's summary, for a run of several files of
//                      which any was saved, or a run that tallies
//   progress_interrupted  the line of an interrupted run: clears the
//                      progress line when `drawn`, then writes `line`
//   progress_terminalWanted  true when stderr is a terminal and not quiet
//   progress_elapsed   the milliseconds from `from` to `to` of the 32-bit
//                      millisecond counter, right across a wrap of it
//   progress_columns   the columns a UTF-8 text takes on a terminal (wide
//                      East Asian characters two; a byte that starts no
//                      character one)
//   progress_fitSummary  the summary of one file in `columns` (UTF-8)
//   progress_formatLine/Summary/RunSummary/Size/Duration  the texts above
//                      (UTF-8), NUL-ended, cut to `size` bytes at a
//                      character; they draw nothing
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint64_t PROGRESS_REDRAW_MS = 100;       // at most 10 a second
inline constexpr uint64_t PROGRESS_RATE_AFTER_MS = 1000;  // no rate or time left before
inline constexpr uint32_t PROGRESS_NAME_MIN_COLUMNS = 12;
inline constexpr char PROGRESS_SAVED[] = "saved";
inline constexpr char PROGRESS_SENT[] = "sent";
inline constexpr char PROGRESS_ELLIPSIS[] = "\xe2\x80\xa6";  // "…"
inline constexpr char PROGRESS_ELLIPSIS_ASCII[] = "...";

// The files of one run: whether it draws, what its summaries say, and,
// for a run of several files, which is under way of how many and what the
// saved ones came to. The caller sets index, count and count_final.
struct progress_run {
  bool enabled = false;               // stderr is a terminal and no -q
  const char* verb = PROGRESS_SAVED;  // the summaries' first word
  bool several = false;               // several paths, or -r
  uint32_t index = 0;                 // the file under way, from 1
  uint32_t count = 0;                 // the files known
  bool count_final = true;            // false: a walk may learn of more
  uint32_t finished = 0;              // saved (sent) whole
  uint64_t bytes = 0;                 // their bytes
  // Files left alone (vorn_get -u, --skip-existing; vorn_put -u): not in
  // `count`. With `tally` the run's summary ends with them, and is written
  // also when stderr is no terminal.
  uint32_t skipped = 0;
  bool tally = false;
  const char* tally_verb = "";  // "fetched", "sent"
  bool started = false;
  uint32_t start_ms = 0;  // when its first file began
};

struct progress_meter {
  bool enabled = false;
  progress_run* run = nullptr;
  std::string name;       // printable UTF-8, shown in the line and the summary
  uint32_t start_ms = 0;  // the system's millisecond counter, which wraps
  uint32_t last_draw_ms = 0;
  bool drawn = false;  // a line is on the terminal now
  uint64_t done = 0;
  int64_t total = -1;  // -1: not known
};

// What one line shows.
struct progress_figures {
  const char* name = "";  // printable UTF-8
  uint64_t done = 0;
  int64_t total = -1;  // -1: not known
  uint64_t elapsed_ms = 0;
  // A file of several: its number (0: a file alone), of how many, and the
  // run's bytes with this file's so far.
  uint32_t index = 0;
  uint32_t count = 0;
  bool count_final = true;
  uint64_t run_bytes = 0;
  const char* ellipsis = PROGRESS_ELLIPSIS;  // marks a cut name
};

bool progress_terminalWanted(bool quiet);
void progress_interrupted(bool drawn, const char* line);
void progress_begin(progress_meter* meter, progress_run* run, const char* name, int64_t total);
void progress_update(progress_meter* meter, uint64_t done, int64_t total);
void progress_end(progress_meter* meter, bool saved);
void progress_runEnd(const progress_run* run);
void progress_hook(void* meter, uint64_t done, int64_t total);
uint32_t progress_elapsed(uint32_t from, uint32_t to);
uint32_t progress_columns(const std::string& utf8);

void progress_formatSize(uint64_t bytes, char* out, size_t size);   // "2.0 MiB", "512 B"
void progress_formatDuration(uint64_t ms, char* out, size_t size);  // "3 min 3 s"
void progress_formatLine(const progress_figures* figures, uint32_t columns, char* out, size_t size);
void progress_formatSummary(const char* name, uint64_t bytes, uint64_t elapsed_ms, char* out,
                            size_t size, const char* verb = PROGRESS_SAVED);
void progress_formatRunSummary(const progress_run* run, uint64_t elapsed_ms, char* out,
                               size_t size);
std::string progress_fitSummary(const char* name, uint64_t bytes, uint64_t elapsed_ms,
                                uint32_t columns, const char* ellipsis, const char* verb);
// The whole last line of progress_runEnd, "" for none.
std::string progress_runEndLine(const progress_run* run, uint64_t elapsed_ms);
